// Memory bounded by what a file holds, through both binaries under an address-space limit:
// a tiny file that declares a huge picture ends with its result or a message naming the
// size, never a signal or a message-less kill, and a resize whose output frames do not fit
// compresses them one by one instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using gifbuild::Bytes;
using testsupport::CliResult;

#if defined(TESSARK_SANITIZED)
// The sanitizers reserve terabytes of address space up front.
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "address-space limits do not apply to sanitizers"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

constexpr long probe_limit_kb = 256 * 1024;
constexpr long tessark_limit_kb = 1024 * 1024;

// Runs program under `ulimit -v limit_kb`, one thread, in dir.
CliResult run_limited(const std::string& program, long limit_kb, const std::vector<std::string>& args,
                      const fs::path& dir) {
  std::vector<std::string> all = {"-c", "ulimit -v " + std::to_string(limit_kb) + " && exec \"$@\"",
                                  "sh", program};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::run_program("/bin/sh", "sh",
                                  {.args = all, .env = {"TESSARK_THREADS=1"}, .cwd = dir.string()});
}

Bytes one_pixel_frames_on(int side) {
  gifbuild::Builder b;
  b.screen(side, side, 4);
  const int far = side - 1;
  const int corners[4][2] = {{0, 0}, {far, 0}, {0, far}, {far, far}};
  for (int i = 0; i < 4; ++i)
    b.graphic_control(0, 10, -1).image(
        {.left = corners[i][0], .top = corners[i][1], .width = 1, .height = 1,
         .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(i % 2 ? "1" : "2"))});
  return b.trailer().bytes();
}

// 30x20, 15 frames of different pixels.
Bytes small_animation() {
  gifbuild::Builder b;
  b.screen(30, 20, 4);
  for (int i = 0; i < 15; ++i) {
    Bytes px(600);
    for (size_t p = 0; p < px.size(); ++p) px[p] = uint8_t((p * 7 + p / 30 + size_t(i)) % 4);
    b.graphic_control(0, 10, -1).image(
        {.width = 30, .height = 20, .codes = gifbuild::codes_for_pixels(2, px)});
  }
  return b.trailer().bytes();
}

// A 65535x65535 image with three bytes of data and no trailer.
Bytes huge_image() {
  return gifbuild::Builder()
      .screen(1, 1, 2)
      .image({.width = 65535, .height = 65535, .raw_data = true, .data = {2, 1, 0x44}})
      .bytes();
}

struct Case {
  const char* name;
  Bytes (*fixture)();
  std::vector<std::string> args;  // before the input's name
  int status;
  std::string message;  // in standard error; empty: none
};

TEST(MemoryLimit, TinyFilesEndWithTheirResultOrAMessage) {
  SKIP_UNDER_SANITIZERS();
  const Case cases[] = {
      {"16000x16000 screen of 1x1 frames halved", [] { return one_pixel_frames_on(16000); },
       {"--scale", "0.5"}, 0, ""},
      {"65535x65535 screen of 1x1 frames halved", [] { return one_pixel_frames_on(65535); },
       {"--scale", "0.5"}, 0, ""},
      {"same with lanczos3", [] { return one_pixel_frames_on(16000); },
       {"--scale", "0.5", "--resize-method", "lanczos3"}, 0, ""},
      {"widest resize", small_animation, {"--resize-width", "65535"}, 1,
       "tessark: fatal error: not enough memory to resize to 65535x43690 (about "},
      {"scale 2000", small_animation, {"--scale", "2000"}, 1,
       "tessark: fatal error: not enough memory to resize to 60000x40000 (about "},
      {"huge image", huge_image, {}, 1, "tessark:"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("tessark_memory");
    dir.write("in.gif", c.fixture());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"in.gif", "-o", "out.gif"});
    const CliResult r = run_limited(testsupport::tessark_path(), tessark_limit_kb, args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(fs::exists(dir / "out.gif")) << c.name;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// Output frames that do not fit together are compressed one by one, which gives the bytes of
// a run with memory to spare.
TEST(MemoryLimit, ResizeOutputThatCannotBeHeldIsCompressedFrameByFrame) {
  SKIP_UNDER_SANITIZERS();
  testsupport::TempDir dir("tessark_memory");
  dir.write("in.gif", small_animation());
  const std::vector<std::string> args = {"--scale", "200", "--resize-method", "point", "in.gif",
                                         "-o"};
  auto with_output = [&](const char* name) {
    std::vector<std::string> a = args;
    a.push_back(name);
    return a;
  };
  const CliResult roomy = testsupport::run_tessark({.args = with_output("roomy.gif"),
                                                    .cwd = dir.path().string()});
  ASSERT_EQ(roomy.status, 0) << roomy.err;
  // 15 frames of 6000x4000 take 360 MB; one takes 24 MB.
  const CliResult tight = run_limited(testsupport::tessark_path(), 256 * 1024,
                                      with_output("tight.gif"), dir.path());
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(tight.err, "");
  EXPECT_TRUE(testsupport::read_bytes(dir / "tight.gif") == testsupport::read_bytes(dir / "roomy.gif"));
}

TEST(MemoryLimit, ProbeReportsAHugeImageOfThreeBytes) {
  SKIP_UNDER_SANITIZERS();
  testsupport::TempDir dir("tessark_memory");
  dir.write("in.gif", huge_image());
  const CliResult r = run_limited(testsupport::probe_path(), probe_limit_kb, {"in.gif"}, dir.path());
  EXPECT_LT(r.status, 2) << r.err;
  EXPECT_EQ(r.out.substr(0, 1), "{") << r.err;
  EXPECT_NE(r.out.find("\"width\":65535"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("missing "), std::string::npos) << r.out;
}

class DamagedUnderLimit : public testing::TestWithParam<fs::path> {};

TEST_P(DamagedUnderLimit, ProbeGivesItsJson) {
  SKIP_UNDER_SANITIZERS();
  const CliResult r = run_limited(testsupport::probe_path(), probe_limit_kb,
                                  {GetParam().string()}, fs::temp_directory_path());
  EXPECT_LT(r.status, 2) << r.err;
  ASSERT_FALSE(r.out.empty()) << r.err;
  EXPECT_EQ(r.out.front(), '{') << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one object on one line";
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedUnderLimit,
                         testing::ValuesIn(testsupport::corpus_files("damaged")),
                         testsupport::corpus_test_name);

}  // namespace
