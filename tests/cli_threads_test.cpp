// Worker threads must not change a byte: every corpus file under a few option sets gives the
// same output, messages and exit status with one thread and with several. The sets cover
// images encoded as they are assembled, images encoded as the whole output is written, and
// frames rebuilt after an edit.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "gifwrite.h"
#include "tempdir.h"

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

// Option sets for images encoded as they are assembled, and for passes over the whole
// output. One case per file and set, so that no case runs long.
const std::vector<std::string> option_sets[] = {
    {},
    {"--lossy=80"},
    {"--careful", "--interlace"},
    {"--conserve-memory", "--lossy=20"},
    {"-O2"},
    {"-O3", "--lossy=80"},
    {"-U", "-O2"},
    {"--colors", "16"},
    {"--delete", "#0"},  // rebuilt frames weigh their encodings on workers
};

using ThreadsCase = std::tuple<std::filesystem::path, int>;
class Threads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, OutputsMatchOneThread) {
  const std::filesystem::path& file = std::get<0>(GetParam());
#if defined(TESSARK_SANITIZED)
  // Large files take minutes under the thread checker; the small ones exercise the same queue.
  if (std::filesystem::file_size(file) > 100 * 1024) GTEST_SKIP() << "large file";
#endif
  std::vector<std::string> args = option_sets[std::get<1>(GetParam())];
  args.insert(args.end(), {file.string(), file.string(), "-o", "-"});  // frames from both
  const CliResult one = run_with_threads(args, 1);
  const CliResult many = run_with_threads(args, 3);
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.err, one.err);
  EXPECT_TRUE(many.out == one.out) << "output bytes differ";
}

// Frames decoded ahead on workers report their damage when their turn comes, and only where
// one thread would decode them: in "all.gif" the first frame shows every color, so the later
// frames are decoded only for merging; "some.gif" leaves colors unshown, so every frame is
// decoded for marking colors too, and reports only then. One selection repeats a frame. The
// frames are large enough to be worth a worker.
TEST(ThreadsDecodingAhead, ReportsEachFramesDamageInItsTurn) {
  testsupport::TempDir dir;
  constexpr int side = 128;
  static_assert(side * side >= gif_worker_min_pixels);
  auto damaged = [&dir](const char* name, int colors) {
    gifbuild::Builder b;
    b.screen(side, side, colors);
    std::string all_pixels;
    for (int k = 0; k < side * side; ++k) all_pixels += k % 3 ? '0' : '1';
    for (int i = 0; i <= 6; ++i) {
      // Frame i leaves i pixels undecoded.
      const std::string px = all_pixels.substr(0, all_pixels.size() - size_t(i));
      b.image({.width = side, .height = side,
               .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(px))});
    }
    return dir.write(name, b.trailer().bytes()).string();
  };
  const std::string all = damaged("all.gif", 2), some = damaged("some.gif", 4);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{all, some, "-o", "-"},
        {some, "#0", "#3", "#3", "#2", "#3", all, "-o", "-"},
        {"-O2", some, all, "-o", "-"}}) {
    const CliResult one = run_with_threads(args, 1);
    const CliResult many = run_with_threads(args, 4);
    EXPECT_EQ(many.status, one.status) << args[1];
    EXPECT_EQ(many.err, one.err) << args[1];
    EXPECT_TRUE(many.out == one.out) << args[1] << ": output bytes differ";
    EXPECT_NE(one.err.find("some.gif:#3: read error: missing 3 pixels"), std::string::npos)
        << one.err;
  }
}

// The file's name and the options, as in "sample_O3_lossy_80"; "copy" for none.
std::string case_name(const testing::TestParamInfo<ThreadsCase>& c) {
  std::string options;
  for (const std::string& o : option_sets[std::get<1>(c.param)]) options += o;
  if (options.empty()) options = "copy";
  std::string name = testsupport::corpus_test_name({std::get<0>(c.param), c.index}) + "_";
  for (char ch : options.substr(options.find_first_not_of('-'))) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (name.back() != '_')
      name += '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Threads,
                         testing::Combine(testing::ValuesIn(all_corpus_files()),
                                          testing::Range(0, int(std::size(option_sets)))),
                         case_name);

}  // namespace
