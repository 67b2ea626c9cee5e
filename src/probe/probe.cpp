// tessark-probe: prints one JSON object per input GIF, one per line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gif.h"
#include "probe.h"

#ifndef TESSARK_VERSION
// Used when the build does not define the version.
#define TESSARK_VERSION "unknown"
#endif

namespace {

// This is a printf format with one %s for the program name; a literal percent sign added here must
// be doubled.
constexpr const char* usage_text =
    "'Tessark-probe' describes GIF files as JSON: one object per file, one per line,\n"
    "with the damage the reader finds and the playback hazards that make a GIF look\n"
    "different in different viewers.\n"
    "\n"
    "Usage: %s [--pretty] [FILE | -]...\n"
    "\n"
    "      --pretty                  Indent each object over several lines.\n"
    "  -h, --help                    Print this message and exit.\n"
    "      --version                 Print version number and exit.\n"
    "\n"
    "With no FILE, or when FILE is -, read standard input. The exit status is 1 when\n"
    "a file could not be read as a GIF, else 0.\n";

// Standard output that cannot take what was printed fails the run.
int finish_stdout(int status) {
  // Output is buffered, so a full disk may show up only at the flush, while ferror remembers a
  // write that failed earlier. If errno is 0 by then, EIO gives the message a reason.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s:<stdout>: %s\n", program_name, std::strerror(errno ? errno : EIO));
    return 1;
  }
  return status;
}

void short_usage() {
  std::fprintf(stderr, "Usage: %s [--pretty] [FILE | -]...\nTry '%s --help' for more information.\n",
               program_name, program_name);
}

// Reads all of f; false with errno set when reading failed.
[[nodiscard]] bool read_all(FILE* f, std::vector<uint8_t>& bytes) {
  uint8_t buf[65536];
  // A count of 0 means either end of file or an error, and only ferror tells them apart. Bytes
  // read before an error stay in the vector, and probe_input reports how many there were.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  return !std::ferror(f);
}

// Turns each input into a report, even one that cannot be opened or read, so main can go on to the
// next file.
ProbeReport probe_input(const std::string& name) {
  const bool is_stdin = name == "-";
  const std::string landmark = is_stdin ? "<stdin>" : name;
  // Stops at once instead of waiting for someone to type a GIF.
  if (is_stdin && isatty(STDIN_FILENO)) return probe_failure(name, 0, landmark + ": is a terminal");
  FILE* f = is_stdin ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) return probe_failure(name, 0, landmark + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  const bool ok = read_all(f, bytes);
  // Saved before fclose, which may change errno.
  const int err = errno;
  if (!is_stdin) std::fclose(f);
  if (!ok) return probe_failure(name, bytes.size(), landmark + ": " + std::strerror(err));
  return probe_gif(bytes.data(), bytes.size(), name, landmark);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything can print, because the usage and error messages all use it.
  program_name = "tessark-probe";
  // Called when operator new cannot get memory, before std::bad_alloc would be thrown.
  std::set_new_handler([] { Gif_OutOfMemory(0); });

  bool pretty = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as file names. After "--" everything does, even
    // "--pretty".
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      files.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--pretty") {
      // Files are probed only after this loop, so the option applies to those named before it too.
      pretty = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(usage_text, program_name);
      return finish_stdout(0);
    } else if (arg == "--version") {
      std::printf("tessark-probe (ORVA Tessark) %s\n", TESSARK_VERSION);
      return finish_stdout(0);
    } else {
      std::fprintf(stderr, "%s: unrecognized option '%s'\n", program_name, arg.c_str());
      short_usage();
      return 1;
    }
  }
  if (files.empty()) files.push_back("-");

  int status = 0;
  for (const std::string& name : files) {
    const ProbeReport report = probe_input(name);
    // An unreadable file still gets its JSON line below, so output objects match inputs one to
    // one. Errors in a readable file appear only in the JSON and leave the status alone.
    if (!report.readable) {
      status = 1;
      // As tessark prints them: a message without a landmark after a space.
      for (const std::string& e : report.errors)
        std::fprintf(stderr, "%s:%s%s\n", program_name, e[0] == '(' ? " " : "", e.c_str());
    }
    const std::string json = probe_json(report, pretty);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
  }
  return finish_stdout(status);
}
