"""Reads tessark-probe output (one JSON object per line) with a real JSON parser and validates
every object against the schema. Prints the number of objects; exits 1 at the first fault."""
import json
import sys

import jsonschema


def main(schema_path, output_path):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    count = 0
    with open(output_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            try:
                obj = json.loads(line)
            except ValueError as e:
                sys.exit(f"line {number}: not JSON: {e}")
            errors = sorted(validator.iter_errors(obj), key=str)
            if errors:
                sys.exit(f"line {number} ({obj.get('file')}): {errors[0].message}")
            count += 1
    print(count)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
