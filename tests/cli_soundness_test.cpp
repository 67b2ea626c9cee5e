// Soundness through the built binary: a failure is never reported as success, and no GIF is
// written that cannot be read back. Each case gives the exit status, the messages, and either
// no output (an existing file left byte for byte) or an output that giflib and this program
// both read without an error.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gif.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;
using testsupport::OracleGif;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tessark_sound") {}
};

void write_file(const fs::path& p, const gifbuild::Bytes& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using testsupport::join;

CliResult run_in(const TempDir& dir, const std::vector<std::string>& args) {
  return testsupport::run_tessark({.args = args, .cwd = dir.path().string()});
}

// ---- reading outputs back

std::string read_messages;

void collect_read_error(Gif_Stream*, Gif_Image*, int is_error, const char* message) {
  if (is_error > 0 && message) read_messages += std::string(message) + "\n";
}

// What keeps the file from being read back cleanly, by giflib or by this program's reader;
// empty when both read it without an error.
std::string readback_problem(const fs::path& p) {
  OracleGif gif = testsupport::oracle_read_file(p);
  if (!gif.error.empty()) return "giflib: " + gif.error;
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return "cannot open " + p.string();
  read_messages.clear();
  Gif_Stream* gfs = Gif_FullReadFile(f, READ_DECODE_PIXELS, nullptr, collect_read_error);
  fclose(f);
  if (!gfs) return "not a GIF";
  Gif_DeleteStream(gfs);
  return read_messages;
}

// ---- fixtures

// Frames of a 2x2 screen, each painted with one index.
gifbuild::Bytes painted_gif(int nframes) {
  gifbuild::Builder b;
  b.screen(2, 2, 16);
  for (int i = 0; i < nframes; ++i) {
    b.graphic_control(0, 10, -1);
    b.image({.width = 2, .height = 2, .min_code_size = 4,
             .codes = gifbuild::codes_for_pixels(4, gifbuild::pixels(std::string(4, char('1' + i))))});
  }
  return b.trailer().bytes();
}

// One size x size image at left, top on a screen that just holds it.
gifbuild::Bytes placed_gif(int left, int top, int size) {
  gifbuild::Builder b;
  b.screen(left + size, top + size, 4);
  b.image({.left = left, .top = top, .width = size, .height = size,
           .codes = gifbuild::codes_for_pixels(2, gifbuild::Bytes(size_t(size) * size, 1))});
  return b.trailer().bytes();
}

const std::string kOld = "the file that was here before\n";

enum class Output { none, readable };

struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;
  Output output;   // of out.gif, which holds kOld before each run
  int nimages = -1;  // of a readable output; -1: not checked
};

void check_cases(const TempDir& dir, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    write_file(dir / "out.gif", gifbuild::Bytes(kOld.begin(), kOld.end()));
    CliResult r = run_in(dir, c.args);
    const std::string what = join(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    if (c.output == Output::none) {
      EXPECT_EQ(file_text(dir / "out.gif"), kOld) << what;
      continue;
    }
    EXPECT_EQ(readback_problem(dir / "out.gif"), "") << what;
    if (c.nimages >= 0) {
      EXPECT_EQ(int(testsupport::oracle_read_file(dir / "out.gif").images.size()), c.nimages)
          << what;
    }
  }
}

class Soundness : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "anim.gif", painted_gif(4));
    write_file(dir / "big.gif", placed_gif(0, 0, 32));
    write_file(dir / "off.gif", placed_gif(10, 10, 30));
    write_file(dir / "none.gif", gifbuild::Builder().screen(1, 1, 4).trailer().bytes());
    fs::create_directory(dir / "adir");
  }
  TempDir dir;
};

// ---- positions and numbers that the file cannot hold

TEST_F(Soundness, ImagesNeverReachPast65535) {
  const std::string limit = " would reach past the limit of 65535\n";
  check_cases(dir, {
      {{"--position", "65530,65530", "big.gif", "-o", "out.gif"}, 1,
       "tessark:big.gif:#0: frame at 65530,65530 of size 32x32" + limit, Output::none},
      {{"-p", "65503,65503", "big.gif", "-o", "out.gif"}, 0, "", Output::readable, 1},
      // Before an input the position moves the whole input, after a selection it places.
      {{"-p", "65500,0", "off.gif", "-o", "out.gif"}, 1,
       "tessark:off.gif:#0: frame at 65510,10 of size 30x30" + limit, Output::none},
      {{"-p", "65500,0", "off.gif", "#0", "-o", "out.gif"}, 0, "", Output::readable, 1},
      // One frame that cannot be placed spoils the whole output.
      {{"anim.gif", "-p", "0,65535", "big.gif", "#0", "-o", "out.gif"}, 1,
       "tessark:big.gif:#0: frame at 0,65535 of size 32x32" + limit, Output::none},
      {{"-b", "-p", "65530,0", "big.gif"}, 1,
       "tessark:big.gif:#0: frame at 65530,0 of size 32x32" + limit, Output::none},
      // Values past the field are refused, not wrapped: the frames keep their own positions.
      {{"--position", "70000,70000", "big.gif", "-o", "out.gif"}, 1,
       "tessark: --position values must be between 0 and 65535\n", Output::readable, 1},
      {{"--logical-screen", "70000x10", "big.gif", "-o", "out.gif"}, 1,
       "tessark: --logical-screen values must be between 0 and 65535\n", Output::readable, 1},
      {{"-d", "99999999", "anim.gif", "-o", "out.gif"}, 1,
       "tessark: argument to -d must be between 0 and 65535\n", Output::readable, 4},
      {{"--delay", "65536", "anim.gif", "-o", "out.gif"}, 1,
       "tessark: argument to --delay must be between 0 and 65535\n", Output::readable, 4},
      {{"--loopcount=65536", "anim.gif", "-o", "out.gif"}, 1,
       "tessark: argument to --loopcount must be between 0 and 65535\n", Output::readable, 4},
      {{"-d", "65535", "-l65535", "anim.gif", "-o", "out.gif"}, 0, "", Output::readable, 4},
  });
  // The big.gif of the batch case is left as it was too.
  EXPECT_EQ(readback_problem(dir / "big.gif"), "");
  EXPECT_EQ(testsupport::oracle_read_file(dir / "big.gif").images.at(0).left, 0);
}

TEST_F(Soundness, RefusedValuesKeepTheirFallbackAndFailTheRun) {
  check_cases(dir, {
      {{"anim.gif", "#9", "-o", "out.gif"}, 1,
       "tessark: frame '#9' out of range, image has 4 frames\n", Output::readable, 4},
      {{"--loopcount=3x", "anim.gif", "-o", "out.gif"}, 1,
       "tessark: option '--loopcount=3x' is invalid\n"
       "tessark: (Possibilities are 'infinite', 'forever', and 'any integer'.)\n",
       Output::readable, 4},
      {{"--colors", "300", "anim.gif", "-o", "out.gif"}, 1,
       "tessark: argument to --colors must be between 2 and 256\n", Output::readable, 4},
  });
}

TEST_F(Soundness, OpenRangesRunToTheLastFrame) {
  check_cases(dir, {
      {{"anim.gif", "#0-", "-o", "out.gif"}, 0, "", Output::readable, 4},
      {{"anim.gif", "#2-", "-o", "out.gif"}, 0, "", Output::readable, 2},
      {{"anim.gif", "#3-", "#0-", "-o", "out.gif"}, 0, "", Output::readable, 5},
  });
}

// ---- inputs that hold no images

TEST_F(Soundness, InputsWithoutImages) {
  check_cases(dir, {
      {{"adir", "-o", "out.gif"}, 1, "tessark:adir: Is a directory\n", Output::none},
      {{"none.gif", "-o", "out.gif"}, 1, "tessark: empty output GIF not written\n", Output::none},
      {{"-e", "none.gif", "-o", "out.gif"}, 1, "tessark: empty output GIF not written\n",
       Output::none},
      // The empty input takes no place among the others' frames.
      {{"anim.gif", "none.gif", "-o", "out.gif"}, 0, "", Output::readable, 4},
  });
  const std::string none_before = file_text(dir / "none.gif");
  CliResult r = run_in(dir, {"-b", "none.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:none.gif: empty output GIF not written\n");
  EXPECT_EQ(file_text(dir / "none.gif"), none_before);

  r = run_in(dir, {"-I", "none.gif", "anim.gif", "#1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "* none.gif 0 images\n"
            "  logical screen 1x1\n"
            "  global color table [4]\n"
            "  background 0\n"
            "* anim.gif 4 images\n"
            "  logical screen 2x2\n"
            "  global color table [16]\n"
            "  background 0\n"
            "  + image #1 2x2\n"
            "    delay 0.10s\n");
}

// ---- texts that cannot be written

TEST_F(Soundness, LostTextsFailTheRun) {
  struct TextCase {
    std::vector<std::string> args;
  };
  const std::vector<TextCase> cases = {
      {{"-I", "anim.gif"}}, {{"--help"}}, {{"--version"}}, {{"--cinfo", "anim.gif", "-o", "-"}}};
  for (const TextCase& c : cases) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full",
                                     testsupport::tessark_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = testsupport::run_program("/bin/sh", "sh",
                                           {.args = args, .cwd = dir.path().string()});
    EXPECT_EQ(r.status, 1) << join(c.args);
    EXPECT_EQ(r.err, "tessark:<stdout>: No space left on device\n") << join(c.args);
  }
}


// ---- damaged inputs

void ignore_read_error(Gif_Stream*, Gif_Image*, int, const char*) {}

// The screen a copy may need: the input's own, or what its images as read reach.
std::pair<int, int> screen_needed(const fs::path& p) {
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return {0, 0};
  Gif_Stream* gfs = Gif_FullReadFile(f, READ_KEEP_COMPRESSED, nullptr, ignore_read_error);
  fclose(f);
  if (!gfs) return {0, 0};
  int w = gfs->screen_width, h = gfs->screen_height;
  for (int i = 0; i < gfs->nimages; ++i) {
    w = std::max(w, gfs->images[i]->left + gfs->images[i]->width);
    h = std::max(h, gfs->images[i]->top + gfs->images[i]->height);
  }
  Gif_DeleteStream(gfs);
  return {w, h};
}

class DamagedCopy : public ::testing::TestWithParam<fs::path> {};

// Repaired images must not carry the damage into the output: what is written reads back
// cleanly, and its screen is no larger than the input's images need, whichever passes run.
TEST_P(DamagedCopy, ReadsBackWithinTheScreenItNeeds) {
  const fs::path& in = GetParam();
  const auto [need_w, need_h] = screen_needed(in);
  TempDir dir;
  const std::vector<std::vector<std::string>> passes = {
      {}, {"-O2"}, {"--colors", "16"}, {"--scale", "0.5"}, {"-U"},
      {"--transform-colormap", "cat"}};
  for (const auto& pass : passes) {
    std::vector<std::string> args = pass;
    args.insert(args.end(), {in.string(), "-o", "out.gif"});
    std::error_code ec;
    fs::remove(dir / "out.gif", ec);
    CliResult r = run_in(dir, args);
    if (!fs::exists(dir / "out.gif")) {
      EXPECT_EQ(r.status, 1) << join(args);
      continue;
    }
    EXPECT_EQ(readback_problem(dir / "out.gif"), "") << join(args);
    OracleGif out = testsupport::oracle_read_file(dir / "out.gif");
    EXPECT_LE(out.screen_width, need_w) << join(args);
    EXPECT_LE(out.screen_height, need_h) << join(args);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedCopy,
                         testing::ValuesIn(testsupport::corpus_files("damaged")),
                         testsupport::corpus_test_name);

// ---- crops that leave a frame nothing

struct Shown {
  std::vector<uint8_t> rgba;
  int delay;
};

// What a viewer shows and for how long, with equal pictures in a row joined; the pictures are
// the rectangle x, y, w, h of the composited frames.
std::vector<Shown> timeline(const OracleGif& gif, int x, int y, int w, int h) {
  std::vector<Shown> out;
  for (const auto& fr : testsupport::composite(gif)) {
    std::vector<uint8_t> px;
    for (int row = y; row < y + h; ++row) {
      const auto* start = fr.rgba.data() + (size_t(row) * gif.screen_width + x) * 4;
      px.insert(px.end(), start, start + size_t(w) * 4);
    }
    if (!out.empty() && out.back().rgba == px)
      out.back().delay += fr.delay;
    else
      out.push_back({px, fr.delay});
  }
  return out;
}

std::string compare_timelines(const std::vector<Shown>& have, const std::vector<Shown>& want) {
  if (have.size() != want.size())
    return "pictures: have " + std::to_string(have.size()) + ", want " +
           std::to_string(want.size());
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i].rgba != want[i].rgba) return "picture " + std::to_string(i);
    if (have[i].delay != want[i].delay)
      return "time of picture " + std::to_string(i) + ": have " +
             std::to_string(have[i].delay) + ", want " + std::to_string(want[i].delay);
  }
  return "";
}

// Cropped, the output shows what the original showed in that rectangle, for as long.
TEST(TotalCrop, OutputShowsTheCroppedOriginalsTimeline) {
  TempDir dir;
  const int x = 10, y = 5, w = 20, h = 15;
  for (const char* name :
       {"pillow-dispose_prev.gif", "pillow-dispose_bgnd.gif", "pillow-multiple_comments.gif"}) {
    const fs::path in = testsupport::corpus_dir("real") / name;
    CliResult r = run_in(dir, {"--crop", "10,5+20x15", in.string(), "-o", "c.gif"});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    ASSERT_EQ(readback_problem(dir / "c.gif"), "") << name;
    OracleGif have = testsupport::oracle_read_file(dir / "c.gif");
    EXPECT_EQ(have.screen_width, w) << name;
    EXPECT_EQ(have.screen_height, h) << name;
    EXPECT_EQ(compare_timelines(timeline(have, 0, 0, w, h),
                                timeline(testsupport::oracle_read_file(in), x, y, w, h)),
              "")
        << name;
  }
}

// Folding adds a frame's time to the image before it; past what a delay holds it keeps its own.
TEST(TotalCrop, JoinedTimesThatDoNotFitStayApart) {
  TempDir dir;
  auto square = [](int left, int side, int index) {
    return gifbuild::Frame{.left = left, .top = left, .width = side, .height = side,
                           .codes = gifbuild::codes_for_pixels(
                               2, gifbuild::Bytes(size_t(side) * side, uint8_t(index)))};
  };
  gifbuild::Builder b;
  b.screen(100, 100, 4);
  b.graphic_control(0, 40000, -1).image(square(0, 100, 1));
  b.graphic_control(0, 40000, -1).image(square(60, 10, 2));
  b.graphic_control(0, 10, -1).image(square(0, 100, 3));
  write_file(dir / "in.gif", b.trailer().bytes());
  CliResult r = run_in(dir, {"--crop", "0,0+20x20", "in.gif", "-o", "c.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(readback_problem(dir / "c.gif"), "");
  EXPECT_EQ(compare_timelines(timeline(testsupport::oracle_read_file(dir / "c.gif"), 0, 0, 20, 20),
                              timeline(testsupport::oracle_read_file(dir / "in.gif"), 0, 0, 20, 20)),
            "");
}

// A frame the crop leaves nothing of keeps its place as one transparent pixel inside the crop,
// which neither widens the screen nor clears a pixel of the picture.
TEST(TotalCrop, KeptFramesStayInsideTheCrop) {
  TempDir dir;
  auto full = [](int index) {
    return gifbuild::Frame{.width = 100, .height = 100, .min_code_size = 4,
                           .codes = gifbuild::codes_for_pixels(
                               4, gifbuild::Bytes(100 * 100, uint8_t(index)))};
  };
  gifbuild::Builder b;
  b.screen(100, 100, 16);
  b.graphic_control(0, 50, -1).image(full(1));
  b.graphic_control(2, 0, -1)
      .image({.left = 60, .top = 60, .width = 10, .height = 10, .min_code_size = 4,
              .codes = gifbuild::codes_for_pixels(4, gifbuild::Bytes(100, 2))});
  b.graphic_control(0, 50, -1).image(full(3));
  write_file(dir / "in.gif", b.trailer().bytes());
  for (const std::vector<std::string>& crop : {std::vector<std::string>{"--crop", "0,0+20x20"},
                                               {"--crop", "5,5+20x20", "-t", "3"}}) {
    std::vector<std::string> args = crop;
    args.insert(args.end(), {"in.gif", "-o", "c.gif"});
    CliResult r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << join(args) << "\n" << r.err;
    ASSERT_EQ(readback_problem(dir / "c.gif"), "") << join(args);
    OracleGif have = testsupport::oracle_read_file(dir / "c.gif");
    EXPECT_EQ(have.screen_width, 20) << join(args);
    EXPECT_EQ(have.screen_height, 20) << join(args);
    ASSERT_EQ(have.images.size(), 3u) << join(args);
    const auto& kept = have.images[1];
    EXPECT_EQ(kept.left, 0) << join(args);
    EXPECT_EQ(kept.top, 0) << join(args);
    EXPECT_EQ(kept.disposal, 0) << join(args);
    ASSERT_EQ(kept.pixels.size(), 1u) << join(args);
    EXPECT_EQ(kept.transparent, kept.pixels[0]) << join(args);
  }
}

// ---- replacing files keeps what protects them

// Permission cases run the binary as an unprivileged user, since root ignores file modes; the
// binary is copied into the directory, which that user may enter. False when no such run is
// possible.
bool can_run_unprivileged() {
  if (geteuid() != 0) return true;
  static const bool works =
      access("/usr/bin/setpriv", X_OK) == 0 &&
      testsupport::run_program("/usr/bin/setpriv", "setpriv",
                               {.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/bin/true"}})
              .status == 0;
  return works;
}

// Cases that do not depend on file modes still run as root where no other user can be had.
CliResult run_unprivileged(const TempDir& dir, const std::vector<std::string>& args) {
  if (geteuid() != 0 || !can_run_unprivileged()) return run_in(dir, args);
  const fs::path exe = dir / "tessark";
  if (!fs::exists(exe)) fs::copy_file(testsupport::tessark_path(), exe);
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::run_program("/usr/bin/setpriv", "setpriv",
                                  {.args = all, .cwd = dir.path().string()});
}

class Replacing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms::all);
    original = painted_gif(2);
    for (const char* name : {"a.gif", "ro.gif", "h1.gif"}) write_file(dir / name, original);
    fs::create_hard_link(dir / "h1.gif", dir / "h2.gif");
    fs::create_directory(dir / "rodir");
    write_file(dir / "rodir" / "in.gif", original);
    fs::create_symlink("made.gif", dir / "dangling.gif");
    for (const char* name : {"a.gif", "h1.gif", "rodir/in.gif"})
      fs::permissions(dir / name, fs::perms(0666));
    fs::permissions(dir / "ro.gif", fs::perms(0444));
    fs::permissions(dir / "rodir", fs::perms(0555));
  }
  TempDir dir;
  gifbuild::Bytes original;
};

TEST_F(Replacing, TargetsTheUserMayNotWriteAreLeftAlone) {
  if (!can_run_unprivileged()) GTEST_SKIP() << "cannot run as an unprivileged user here";
  const std::string before(original.begin(), original.end());
  struct PermCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<PermCase> cases = {
      {{"-d", "5", "a.gif", "-o", "ro.gif"}, "tessark:ro.gif: Permission denied\n"},
      {{"-b", "-d", "5", "ro.gif"}, "tessark:ro.gif: Permission denied\n"},
      // The directory refuses the temporary file; the message says so.
      {{"-b", "-d", "5", "rodir/in.gif"}, "tessark:rodir: Permission denied\n"},
      {{"a.gif", "-o", "rodir/new.gif"}, "tessark:rodir: Permission denied\n"},
  };
  for (const PermCase& c : cases) {
    CliResult r = run_unprivileged(dir, c.args);
    EXPECT_EQ(r.status, 1) << join(c.args);
    EXPECT_EQ(r.err, c.err) << join(c.args);
  }
  EXPECT_EQ(file_text(dir / "ro.gif"), before);
  EXPECT_EQ(file_text(dir / "rodir" / "in.gif"), before);
  EXPECT_FALSE(fs::exists(dir / "rodir" / "new.gif"));
  EXPECT_EQ(fs::status(dir / "ro.gif").permissions(), fs::perms(0444));
}

// A 128x128 image of noise in four colors: its output needs some kilobytes.
gifbuild::Bytes noise_gif() {
  gifbuild::Bytes px(128 * 128);
  uint32_t x = 12345;
  for (auto& p : px) {
    x = x * 1103515245u + 12345u;
    p = uint8_t((x >> 16) & 3);
  }
  gifbuild::Builder b;
  b.screen(128, 128, 4);
  b.image({.width = 128, .height = 128, .codes = gifbuild::codes_for_pixels(2, px)});
  return b.trailer().bytes();
}

// The child inherits the soft file size limit; this process writes nothing large meanwhile.
CliResult run_unprivileged_with_file_limit(const TempDir& dir,
                                           const std::vector<std::string>& args, rlim_t limit) {
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lower = old;
  lower.rlim_cur = limit;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &lower);
  CliResult r = run_unprivileged(dir, args);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  return r;
}

// A failed write leaves every name of a linked file as it was, and no temporary file.
TEST_F(Replacing, FailedWriteLeavesLinkedFilesAlone) {
  write_file(dir / "noise.gif", noise_gif());
  fs::permissions(dir / "noise.gif", fs::perms(0666));
  const std::string before = file_text(dir / "h1.gif");
  (void)run_unprivileged(dir, {"--version"});  // puts the binary in place before the limit
  CliResult r = run_unprivileged_with_file_limit(dir, {"noise.gif", "-o", "h1.gif"}, 1024);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:h1.gif: File too large\n");
  EXPECT_EQ(file_text(dir / "h1.gif"), before);
  EXPECT_EQ(file_text(dir / "h2.gif"), before);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".tessark", 0), std::string::npos) << e.path();
}

TEST_F(Replacing, HardLinksAndDanglingLinksSeeTheNewContent) {
  CliResult r = run_unprivileged(dir, {"-b", "-d", "7", "h1.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::equivalent(dir / "h1.gif", dir / "h2.gif"));
  EXPECT_EQ(fs::hard_link_count(dir / "h1.gif"), 2u);
  EXPECT_EQ(readback_problem(dir / "h2.gif"), "");
  EXPECT_EQ(testsupport::oracle_read_file(dir / "h2.gif").images.at(1).delay, 7);

  r = run_unprivileged(dir, {"a.gif", "-o", "dangling.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.gif"));
  EXPECT_EQ(readback_problem(dir / "made.gif"), "");

  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"a.gif",  "dangling.gif", "h1.gif", "h2.gif",
                                   "made.gif", "ro.gif",       "rodir"};
  if (fs::exists(dir / "tessark")) want.push_back("tessark");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
