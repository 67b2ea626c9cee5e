// Runs the built tessark binary for command-line tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct CliResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct CliRun {
  std::vector<std::string> args;  // without the program name
  std::string input;              // standard input
  std::vector<std::string> env;   // extra "NAME=value" entries; LANG is unset unless given
  std::string cwd;                // working directory; empty: the current one
};

// Runs the binary (argv[0] is "tessark") and collects its output.
CliResult run_tessark(const CliRun& run);

// Runs any program by its path, with argv0 as its own name.
CliResult run_program(const std::string& path, const std::string& argv0, const CliRun& run);

// Arguments as a command line shows them, for test messages.
std::string join(const std::vector<std::string>& args);

// Paths of the binaries under test.
std::string tessark_path();
std::string probe_path();

}  // namespace testsupport
