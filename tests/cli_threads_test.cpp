// Worker threads must not change a byte: every corpus file under a few option sets gives the
// same output, messages and exit status with one thread and with several.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"

namespace {

using testsupport::CliResult;
using testsupport::CliRun;

CliResult run_with_threads(const std::vector<std::string>& args, int threads) {
  CliRun run;
  run.args = args;
  run.env = {"TESSARK_THREADS=" + std::to_string(threads)};
  return testsupport::run_tessark(run);
}

std::vector<std::filesystem::path> all_corpus_files() {
  std::vector<std::filesystem::path> files = testsupport::corpus_files("real");
  for (const auto& f : testsupport::corpus_files("damaged")) files.push_back(f);
  return files;
}

class Threads : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(Threads, OutputsMatchOneThread) {
  const std::string in = GetParam().string();
#if defined(TESSARK_SANITIZED)
  // Large files take minutes under the thread checker; the small ones exercise the same queue.
  if (std::filesystem::file_size(GetParam()) > 100 * 1024) GTEST_SKIP() << "large file";
#endif
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--lossy=80"}, {"--careful", "--interlace"},
        {"--conserve-memory", "--lossy=20"}, {"-O2"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {in, in, "-o", "-"});  // two inputs: frames from both
    const CliResult one = run_with_threads(args, 1);
    const CliResult many = run_with_threads(args, 3);
    const std::string label = options.empty() ? "plain copy" : options[0];
    EXPECT_EQ(many.status, one.status) << label;
    EXPECT_EQ(many.err, one.err) << label;
    EXPECT_TRUE(many.out == one.out) << label << ": output bytes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Threads, testing::ValuesIn(all_corpus_files()),
                         testsupport::corpus_test_name);

}  // namespace
