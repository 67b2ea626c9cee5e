// Command-line option parser: option tables, short and long options, unique-prefix
// abbreviation, negation, typed values, word lists and message formatting.
//
// The parser never exits the process and never throws: allocation failure is reported by
// return value (null or -1).
#ifndef TESSARK_OPTR_H
#define TESSARK_OPTR_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct Optr_Parser;
struct Optr_Internal;  // private scanning state, defined in src/optr_internal.h

// One row of the caller's option table. The parser keeps a pointer to the caller's array;
// the array must outlive the parser.
struct Optr_Option {
  const char* long_name;  // without dashes; null or "" = no long form; "no-x" = negated-only x
  int short_name;         // character code; 0 = no short form
  int option_id;          // returned by Optr_Next; >= 0; rows sharing an id are synonyms
  int val_type;           // <= 0: no value; > 0: id of a registered value type
  int flags;              // Optr_Flag* bits
};

enum : int {
  Optr_FlagValueRequired = 1,
  Optr_FlagValueOptional = 2,
  Optr_FlagNegatable = 4,
  Optr_FlagNegatedOnly = 8,
  Optr_FlagPreferPrefix = 16,
};

// Results of Optr_Next besides a matched row's option_id (>= 0).
enum : int {
  Optr_ResultArgument = 0,
  Optr_ResultDone = -1,
  Optr_ResultInvalid = -2,
  Optr_ResultNoType = -3,
};

// Option-character classes.
enum : int {
  Optr_CharPlain = 0,
  Optr_CharShort = 1,
  Optr_CharLong = 2,
  Optr_CharShortNo = 4,
  Optr_CharLongNo = 8,
  Optr_CharBareLong = 16,
};

// Built-in value types (id 9 is unused; program types start at 10).
enum : int {
  Optr_TypeString = 1,
  Optr_TypeNonOptionString = 2,
  Optr_TypeBool = 3,
  Optr_TypeInt = 4,
  Optr_TypeUnsigned = 5,
  Optr_TypeLong = 6,
  Optr_TypeUnsignedLong = 7,
  Optr_TypeDouble = 8,
};

// Value-type flags.
enum : int {
  Optr_TypeRefusesOptions =
      1,  // a required value from the next argument must not look like an option
};

// Word-list flags.
enum : int {
  Optr_ListAcceptsIntegers = 1,
  Optr_ListLongValues = 2,  // values stored (and passed to the variadic form) as long
};

// Compiled matching data, one per table row (also per word of a word list).
struct Optr_InternOption {
  unsigned ilong : 1;
  unsigned ishort : 1;
  unsigned imandatory : 1;
  unsigned ioptional : 1;
  unsigned ipos : 1;
  unsigned ineg : 1;
  unsigned iprefmatch : 1;
  unsigned lmmpos_short : 1;  // first character of the long name is another row's short name
  unsigned lmmneg_short : 1;
  unsigned char ilongoff;  // 3 for names beginning "no-", else 0
  int lmmpos;              // minimum abbreviation length in bytes, positive form
  int lmmneg;              // the same, negated form
};

// One option-character class entry; c == 0 marks the default entry.
struct Optr_Oclass {
  int c;
  int type;
};

enum : int { Optr_MaxOclass = 10 };

// Value parser: stores into parser->val, returns > 0 on success, 0 on failure (reporting
// through Optr_OptionError first when complain is nonzero).
using Optr_ValParseFunc = int (*)(Optr_Parser* parser, const char* arg, int complain,
                                  void* user_data);

// One value-type registry entry.
struct Optr_ValType {
  int val_type;
  Optr_ValParseFunc func;
  int flags;
  void* user_data;
};

// Data of a word-list value type (the user_data of its registry entry).
struct Optr_StringList {
  Optr_Option* items;  // long_name = word, option_id = value, flags = 0
  Optr_InternOption* iopt;
  int nitems;
  unsigned char allow_int;
  unsigned char val_long;
  int nitems_invalid_report;  // possibilities listed by the "invalid" message
};

// Receives a complete message, program-name prefix and final newline included.
using Optr_ErrorHandler = void (*)(Optr_Parser* parser, const char* message);

struct Optr_Parser {
  const Optr_Option* option;  // matched row, or a sentinel row for the non-option results
  int negated;
  int have_val;
  const char* vstr;  // value text (points into argv) or the non-option argument
  union {
    int i;
    unsigned u;
    long l;
    unsigned long ul;
    double d;
    const char* s;
    void* pv;
    char cs[40];
    unsigned char ucs[40];
    int is[10];
    unsigned us[10];
  } val;
  void* user_data;  // free for the caller
  Optr_Internal* internal;
};

// A saved scanning position.
struct Optr_ParserState {
  const char* const* argv;
  int argc;
  char option_chars[5];
  const char* xtext;
  int option_processing;
  int opt_generation;
  int current_option;
  int is_short;
  int whole_negated;
  int current_short;
  int negated_by_no;
};

// Growable message buffer; starts in the inline area. All three pointers null = failed.
struct Optr_BuildString {
  char* data;
  char* pos;
  char* end_data;
  char buf[256];
};

// Parser lifecycle and scanning.
[[nodiscard]] Optr_Parser* Optr_NewParser(int argc, const char* const* argv, int nopt,
                                          const Optr_Option* opt);
void Optr_DeleteParser(Optr_Parser* p);
[[nodiscard]] int Optr_SetOptions(Optr_Parser* p, int nopt, const Optr_Option* opt);
[[nodiscard]] int Optr_SetOptionChar(Optr_Parser* p, int c, int type);
int Optr_OptionChar(const Optr_Parser* p, int c);
int Optr_SetUTF8(Optr_Parser* p, int utf8);
void Optr_SetArguments(Optr_Parser* p, int argc, const char* const* argv);
int Optr_SetOptionProcessing(Optr_Parser* p, int on);
int Optr_Next(Optr_Parser* p);
const char* Optr_Shift(Optr_Parser* p, int allow_options);

[[nodiscard]] Optr_ParserState* Optr_NewParserState();
void Optr_DeleteParserState(Optr_ParserState* state);
void Optr_SaveParser(const Optr_Parser* p, Optr_ParserState* state);
void Optr_RestoreParser(Optr_Parser* p, const Optr_ParserState* state);

int Optr_CurOptionNameBuf(const Optr_Parser* p, char* buf, int len);
const char* Optr_CurOptionName(const Optr_Parser* p);  // one static buffer, shared
int Optr_IsLong(const Optr_Parser* p, const char* long_name);
int Optr_IsShort(const Optr_Parser* p, int short_name);

// Value types.
[[nodiscard]] int Optr_AddType(Optr_Parser* p, int val_type, int flags, Optr_ValParseFunc func,
                               void* user_data);
// Pairs (const char* word, int value), or (word, long value) with Optr_ListLongValues,
// ended by a null word.
[[nodiscard]] int Optr_AddStringListType(Optr_Parser* p, int val_type, int flags, ...);
[[nodiscard]] int Optr_AddStringListTypeVec(Optr_Parser* p, int val_type, int flags, int nstrs,
                                            const char* const* strs, const int* vals);

// Messages. Directives: %s %d %c %C %O %V %< %> %, %%.
int Optr_OptionError(Optr_Parser* p, const char* format, ...);
Optr_ErrorHandler Optr_SetErrorHandler(Optr_Parser* p, Optr_ErrorHandler handler);
const char* Optr_ProgramName(const Optr_Parser* p);
const char* Optr_SetProgramName(Optr_Parser* p, const char* name);
int Optr_fprintf(const Optr_Parser* p, FILE* f, const char* format, ...);
int Optr_vfprintf(const Optr_Parser* p, FILE* f, const char* format, va_list val);
int Optr_vsnprintf(const Optr_Parser* p, char* str, size_t size, const char* format, va_list val);

// Build strings: Optr_vbsprintf appends formatted text; Optr_BuildStringCleanup releases
// any heap storage.
void Optr_BuildStringInit(Optr_BuildString* bs);
void Optr_BuildStringCleanup(Optr_BuildString* bs);
void Optr_vbsprintf(const Optr_Parser* p, Optr_BuildString* bs, const char* format, va_list val);

#endif  // TESSARK_OPTR_H
