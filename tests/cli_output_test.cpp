// Outputs through the built binary: what merge, batch and explode mode write, checked by
// decoding the files with giflib and compositing their frames; output file names; failed
// writes that must leave an existing file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliResult;
using testsupport::OracleGif;

// Needs no constructor argument, so it can be a plain member of the PaintedInputs fixture as well
// as a local variable.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tessark_out") {}
};

void write_file(const fs::path& p, const gifbuild::Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads the file's bytes unchanged, for comparing contents before and after a run. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The extra parentheses around the first argument keep the compiler from reading it as a
  // function declaration.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using testsupport::join;

// The input string is what the binary reads on standard input, for cases that name "-" as a file.
// Relative names in args resolve inside dir.
CliResult run_in(const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& input = "") {
  return testsupport::run_tessark({.args = args, .input = input, .cwd = dir.path().string()});
}

// Sorted, because directory iteration has no defined order and callers compare the whole list.
// Subdirectories are listed by name but not entered.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- fixtures: every frame a full 2x2 screen painted with one palette index, so the index
// names the frame in the output

gifbuild::Bytes painted_gif(const std::vector<int>& paints,
                            const std::vector<std::string>& names = {}) {
  gifbuild::Builder b;
  b.screen(2, 2, 16);
  for (size_t i = 0; i < paints.size(); ++i) {
    // The names list may be shorter than paints, and an empty string also leaves the frame
    // unnamed.
    if (i < names.size() && !names[i].empty()) b.name(names[i]);
    // Four equal pixels fill the 2x2 screen: paint 11 gives "bbbb". Paints wrap at 16, the size of
    // the palette.
    std::string px(4, "0123456789abcdef"[paints[i] % 16]);
    // The delay is 10 plus the frame number, so it tells where a frame came from: frame 2 has
    // delay 12. The first argument is the disposal and -1 means no transparent color.
    b.graphic_control(0, 10 + int(i), -1);
    b.image({.width = 2, .height = 2,
             .min_code_size = 4, .codes = gifbuild::codes_for_pixels(4, gifbuild::pixels(px))});
  }
  return b.trailer().bytes();
}

// Looks at the top left pixel alone, which is enough because painted frames have one color
// throughout. A pixel that is not opaque or not in the palette gives -1, which matches no expected
// paint.
int paint_of(const testsupport::OracleFrame& fr) {
  for (int i = 0; i < 16; ++i) {
    gifbuild::Rgb c = gifbuild::palette_color(i);
    if (fr.rgba[0] == c.r && fr.rgba[1] == c.g && fr.rgba[2] == c.b && fr.rgba[3] == 255)
      return i;
  }
  return -1;
}

// A decoding error is recorded without ending the test, and the frames that were read are still
// returned, so a caller's loop goes on to its next case.
std::vector<int> paints_of(const fs::path& file) {
  OracleGif gif = testsupport::oracle_read_file(file);
  EXPECT_EQ(gif.error, "") << file;
  std::vector<int> out;
  for (const auto& fr : testsupport::composite(gif)) out.push_back(paint_of(fr));
  return out;
}

// Color index of an output pixel, as the index of the input palette with that color.
std::string paint_string(const OracleGif& gif, const testsupport::OracleImage& im) {
  // A local color table replaces the global one for its image. Comparing colors and not raw
  // indices lets the output order its tables as it likes.
  const auto& cm = im.has_local ? im.local : gif.global;
  std::string s;
  for (uint8_t px : im.pixels) {
    // The transparent index is tested before the color lookup, so such a pixel reads 't' whatever
    // color its entry holds.
    if (im.transparent == px) {
      s += 't';
      continue;
    }
    // Stays '?' when the pixel lies outside the color table or its color is not in the input
    // palette. The loop condition keeps cm[px] in range.
    char c = '?';
    for (int i = 0; i < 16 && px < cm.size(); ++i) {
      gifbuild::Rgb p = gifbuild::palette_color(i);
      if (cm[px] == testsupport::OracleColor{p.r, p.g, p.b}) c = "0123456789abcdef"[i];
    }
    s += c;
  }
  return s;
}

// ---- real files: copies and merges show the same frames

// Files giflib cannot read, which cannot serve as the reference.
bool giflib_reads(const OracleGif& gif) { return gif.error.empty() && !gif.images.empty(); }

// Returns an empty string for equal sequences, else the first difference. The counts are compared
// first, so the loop can index both vectors.
std::string compare_frames(const std::vector<testsupport::OracleFrame>& have,
                           const std::vector<testsupport::OracleFrame>& want) {
  if (have.size() != want.size())
    return "frame count: have " + std::to_string(have.size()) + ", want " +
           std::to_string(want.size());
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i].delay != want[i].delay) return "delay of frame " + std::to_string(i);
    if (have[i].rgba != want[i].rgba) return "pixels of frame " + std::to_string(i);
  }
  return "";
}

// Tells whether all images lie inside the screen. On a screen 5 wide, an image at left 3 with
// width 3 ends at 6 and does not fit.
bool images_fit(const OracleGif& gif) {
  for (const auto& im : gif.images)
    if (im.left + im.width > gif.screen_width || im.top + im.height > gif.screen_height)
      return false;
  return true;
}

class RealCopy : public ::testing::TestWithParam<fs::path> {};

// Copies one file without changes and compares the composited frames and their delays, along with
// screen size and loop count. The file's bytes may differ.
TEST_P(RealCopy, ShowsTheSameFrames) {
  const fs::path& in = GetParam();
  OracleGif want = testsupport::oracle_read_file(in);
  if (!giflib_reads(want)) GTEST_SKIP() << "giflib cannot read " << in;
  TempDir dir;
  CliResult r = run_in(dir, {"-w", in.string(), "-o", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  OracleGif have = testsupport::oracle_read_file(dir / "out.gif");
  ASSERT_EQ(have.error, "");
  // The output's screen grows to hold images that stick out of the input's.
  if (!images_fit(want)) {
    // With a larger output screen the composited pictures differ in size, so only the number of
    // images can be compared.
    EXPECT_EQ(have.images.size(), want.images.size());
    return;
  }
  EXPECT_EQ(have.screen_width, want.screen_width);
  EXPECT_EQ(have.screen_height, want.screen_height);
  EXPECT_EQ(have.loopcount, want.loopcount);
  EXPECT_EQ(compare_frames(testsupport::composite(have), testsupport::composite(want)), "");
}

INSTANTIATE_TEST_SUITE_P(Files, RealCopy, testing::ValuesIn(testsupport::corpus_files("real")),
                         testsupport::corpus_test_name);

// Frames of a merge, from one image on: composited alone on the output's screen they must
// look as the second input's frames do on its own.
OracleGif tail_of(const OracleGif& gif, size_t first) {
  // The copy keeps the screen, the global table and the loop count, which compositing needs. The
  // images are then taken from gif, not from t, because a vector cannot be assigned from its own
  // range. first must not exceed the number of images.
  OracleGif t = gif;
  t.images.assign(gif.images.begin() + long(first), gif.images.end());
  return t;
}

TEST(CliOutput, MergeOfTwoRealFilesShowsBothInputsFrames) {
  // Pairs with equal screens, so that both inputs composite on the output's screen.
  std::map<std::pair<int, int>, std::vector<fs::path>> by_screen;
  // Files that giflib cannot read or whose images leave the screen are dropped here, so the pairs
  // below are valid references on the shared screen.
  for (const fs::path& in : testsupport::corpus_files("real")) {
    OracleGif g = testsupport::oracle_read_file(in);
    if (giflib_reads(g) && images_fit(g)) by_screen[{g.screen_width, g.screen_height}].push_back(in);
  }
  TempDir dir;
  int pairs = 0;
  for (const auto& [screen, files] : by_screen) {
    // Takes separate neighbors: five files with one screen size give the pairs 0 and 1, then 2 and
    // 3, and the fifth is left out. The limit of six pairs is for all screen sizes together.
    for (size_t i = 0; i + 1 < files.size() && pairs < 6; i += 2, ++pairs) {
      const fs::path &a = files[i], &b = files[i + 1];
      CliResult r = run_in(dir, {"-w", a.string(), b.string(), "-o", "out.gif"});
      ASSERT_EQ(r.status, 0) << a << " " << b << "\n" << r.err;
      OracleGif have = testsupport::oracle_read_file(dir / "out.gif");
      OracleGif wa = testsupport::oracle_read_file(a), wb = testsupport::oracle_read_file(b);
      ASSERT_EQ(have.images.size(), wa.images.size() + wb.images.size()) << a << " " << b;
      // The first input's loop count wins if it has one. -1 stands for none, and then the second
      // input's is used.
      EXPECT_EQ(have.loopcount, wa.loopcount >= 0 ? wa.loopcount : wb.loopcount) << a;
      auto frames = testsupport::composite(have);
      // Keeps the frames that came from the first input. Those of the second are composited
      // separately below, since in the merge they start on whatever the first input left on the
      // screen.
      frames.resize(wa.images.size());
      EXPECT_EQ(compare_frames(frames, testsupport::composite(wa)), "") << a << " then " << b;
      EXPECT_EQ(compare_frames(testsupport::composite(tail_of(have, wa.images.size())),
                               testsupport::composite(wb)),
                "")
          << b << " after " << a;
    }
  }
  // Without enough matching files the loop would check little or nothing and still pass.
  EXPECT_GE(pairs, 2);
}

// ---- selections and frame changes: the frames in the order given

class PaintedInputs : public ::testing::Test {
 protected:
  // Paints differ between five.gif, two.gif and one.gif, so a list of paints shows both the source
  // and the order of the output's frames. Frame #2 of five.gif is named "top" for selection by
  // name.
  void SetUp() override {
    write_file(dir / "five.gif", painted_gif({0, 1, 2, 3, 4}, {"", "", "top"}));
    write_file(dir / "two.gif", painted_gif({5, 6}));
    write_file(dir / "one.gif", painted_gif({7}));
    gifbuild::Bytes cat = painted_gif({0, 1, 2, 3, 4}), two = painted_gif({5, 6});
    // cat.gif is two complete GIFs back to back, five frames and then two, as input for
    // --multifile and --nextfile.
    cat.insert(cat.end(), two.begin(), two.end());
    write_file(dir / "cat.gif", cat);
  }
  TempDir dir;
};

TEST_F(PaintedInputs, SelectionsAndFrameChangesGiveFramesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> paints;
  };
  // A selection works on the input before it: #1 after two.gif is paint 6. A range may run
  // backwards, so #3-1 gives 3, 2, 1. --replace takes a single input, so in "#4 one.gif two.gif"
  // paint 7 replaces the frame and 5, 6 follow at the end. With --nextfile the three mentions of
  // cat.gif read its first GIF, its second, where #0 is paint 5, and then the first again, where
  // #4 is paint 4.
  const std::vector<Case> cases = {
      {{"five.gif"}, {0, 1, 2, 3, 4}},
      {{"five.gif", "#3-1"}, {3, 2, 1}},
      {{"five.gif", "#0", "#0"}, {0, 0}},
      {{"five.gif", "#top", "#4"}, {2, 4}},
      {{"five.gif", "two.gif", "#1", "one.gif"}, {0, 1, 2, 3, 4, 6, 7}},
      {{"five.gif", "--delete", "#0", "#2-3"}, {1, 4}},
      // A deletion addresses the current input, not an earlier one.
      {{"five.gif", "two.gif", "--delete", "#0"}, {0, 1, 2, 3, 4, 6}},
      {{"five.gif", "--delete", "#4", "--done", "one.gif"}, {0, 1, 2, 3, 7}},
      {{"five.gif", "--insert-before", "#1", "two.gif", "--done"}, {0, 5, 6, 1, 2, 3, 4}},
      {{"five.gif", "--insert-before", "#0", "one.gif", "--done", "two.gif"},
       {7, 0, 1, 2, 3, 4, 5, 6}},
      {{"five.gif", "--replace", "#1-2", "two.gif"}, {0, 5, 6, 3, 4}},
      {{"five.gif", "--replace", "#4", "one.gif", "two.gif"}, {0, 1, 2, 3, 7, 5, 6}},
      {{"five.gif", "--append", "two.gif", "--done"}, {0, 1, 2, 3, 4, 5, 6}},
      {{"two.gif", "five.gif", "--replace", "#0", "one.gif"}, {5, 6, 7, 1, 2, 3, 4}},
      // Concatenated GIFs: all at once, or one per mention; a selection addresses the last.
      {{"--multifile", "cat.gif"}, {0, 1, 2, 3, 4, 5, 6}},
      {{"--multifile", "cat.gif", "#1"}, {0, 1, 2, 3, 4, 6}},
      {{"--nextfile", "cat.gif", "cat.gif", "#0", "cat.gif", "#4"}, {0, 1, 2, 3, 4, 5, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.gif"});
    CliResult r = run_in(dir, args);
    // Checks that do not stop the loop, so one run reports all failing cases. The joined arguments
    // identify the case.
    EXPECT_EQ(r.status, 0) << join(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << join(args);
    EXPECT_EQ(paints_of(dir / "out.gif"), c.paints) << join(args);
  }
}

// A replacing single frame keeps the delay and name of the frame it replaces unless its own
// options set them; a name given before an input goes to its first frame only.
TEST_F(PaintedInputs, ReplacementInheritsTimingAndOnceOptionsGoToOneFrame) {
  CliResult r = run_in(dir, {"five.gif", "--replace", "#2", "one.gif", "-o", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  OracleGif g = testsupport::oracle_read_file(dir / "out.gif");
  ASSERT_EQ(g.images.size(), 5u);
  // The replaced frame #2 had delay 10 + 2 = 12, while the frame in one.gif has delay 10, so the
  // value shows which of them was kept.
  EXPECT_EQ(g.images[2].delay, 12);
  // The frame's name is read back through the -I report, which prints it after the image number.
  r = run_in(dir, {"-I", "out.gif", "#2"});
  EXPECT_NE(r.out.find("+ image #2 #top 2x2\n"), std::string::npos) << r.out;

  // The selected frames #3 and #4 become images #0 and #1 of the output. The name goes to the
  // first, and the report shows none for the second.
  r = run_in(dir, {"-n", "nm", "five.gif", "#3", "#4", "-o", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_in(dir, {"-I", "out.gif"});
  EXPECT_NE(r.out.find("+ image #0 #nm 2x2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+ image #1 2x2\n"), std::string::npos) << r.out;
}

// ---- frame and output options on one image

// A 3x2 image ".12" over "345" at 1,1 on a 5x4 screen.
gifbuild::Bytes pattern_gif() {
  // Six different pixels, an image off the screen's corner and a screen that is not square make
  // flips, rotations and offsets tell themselves apart. The dot reads back as paint 0.
  return gifbuild::Builder()
      .screen(5, 4, 16)
      .loop(2)
      .graphic_control(1, 7, -1)
      .image({.left = 1, .top = 1, .width = 3, .height = 2,
              .min_code_size = 4, .codes = gifbuild::codes_for_pixels(4, gifbuild::pixels(".12345"))})
      .trailer()
      .bytes();
}

// Looks for a byte sequence anywhere in the file. The needle may contain zero bytes, provided that
// the string was built with an explicit length.
bool contains(const std::vector<uint8_t>& bytes, const std::string& needle) {
  const std::vector<uint8_t> n(needle.begin(), needle.end());
  return std::search(bytes.begin(), bytes.end(), n.begin(), n.end()) != bytes.end();
}

TEST(CliOutput, FrameAndOutputOptionsReachTheOutput) {
  TempDir dir;
  write_file(dir / "p.gif", pattern_gif());
  using Check = std::function<void(const OracleGif&, const std::vector<uint8_t>&,
                                   const std::string&)>;
  struct Case {
    std::vector<std::string> args;
    Check check;
  };
  // The returned check runs after this call has ended, so the lambda captures its values by copy.
  // A failed ASSERT leaves only the lambda, not the test.
  auto image_is = [](int left, int top, int w, int h, const std::string& paints) -> Check {
    return [=](const OracleGif& g, const std::vector<uint8_t>&, const std::string& what) {
      ASSERT_EQ(g.images.size(), 1u) << what;
      const auto& im = g.images[0];
      EXPECT_EQ(std::vector<int>({im.left, im.top, im.width, im.height}),
                std::vector<int>({left, top, w, h}))
          << what;
      EXPECT_EQ(paint_string(g, im), paints) << what;
    };
  };
  auto screen_is = [](int w, int h) -> Check {
    return [=](const OracleGif& g, const std::vector<uint8_t>&, const std::string& what) {
      EXPECT_EQ(g.screen_width, w) << what;
      EXPECT_EQ(g.screen_height, h) << what;
    };
  };
  // For extension blocks, which are checked in the raw file. The needles carry their length
  // because they end in a zero byte: the one for -n has 3 + 7 + 1 = 11 bytes. Splitting a literal
  // after an escape such as \x07 keeps a following letter like f from being read as a hex digit.
  auto has_bytes = [](const std::string& needle) -> Check {
    return [=](const OracleGif&, const std::vector<uint8_t>& bytes, const std::string& what) {
      EXPECT_TRUE(contains(bytes, needle)) << what;
    };
  };
  // The input rows are 012 and 345 at 1,1. Cropping 2x2 at 2,1 keeps the image's last two columns,
  // 12 and 45, and moves them to 0,0. A quarter turn clockwise reads the columns from the bottom
  // up: 30, 41, 52. With -p 3,4 before the input the image goes to 1+3, 1+4 = 4,5, so the screen
  // must reach 4+3 by 5+2 = 7x7; before a selection it sits at 3,4 and 6x6 is enough.
  const std::vector<Case> cases = {
      {{}, image_is(1, 1, 3, 2, "012345")},
      {{"--crop", "2,1+2x2"}, image_is(0, 0, 2, 2, "1245")},
      {{"--crop", "2,1+2x2"}, screen_is(2, 2)},
      {{"--flip-horizontal"}, image_is(1, 1, 3, 2, "210543")},
      {{"--flip-vertical"}, image_is(1, 1, 3, 2, "345012")},
      {{"--rotate-180"}, image_is(1, 1, 3, 2, "543210")},
      {{"--rotate-90"}, image_is(1, 1, 2, 3, "304152")},
      {{"--rotate-90"}, screen_is(4, 5)},
      {{"--rotate-270"}, image_is(1, 1, 2, 3, "251403")},
      // Before an input the position moves it; before a selection it places the frame.
      {{"-p", "3,4"}, image_is(4, 5, 3, 2, "012345")},
      {{"-p", "3,4"}, screen_is(7, 7)},
      {{"p.gif", "-p", "3,4", "#0"}, image_is(3, 4, 3, 2, "012345")},
      {{"p.gif", "-p", "3,4", "#0"}, screen_is(6, 6)},
      {{"-S", "9x8"}, screen_is(9, 8)},
      {{"-t", "2"}, image_is(1, 1, 3, 2, "01t345")},
      {{"-i"}, [](const OracleGif& g, const auto&, const std::string& w) {
         EXPECT_TRUE(g.images.at(0).interlace) << w;
       }},
      {{"-d", "25", "-D", "bg"}, [](const OracleGif& g, const auto&, const std::string& w) {
         EXPECT_EQ(g.images.at(0).delay, 25) << w;
         EXPECT_EQ(g.images.at(0).disposal, 2) << w;
       }},
      {{}, [](const OracleGif& g, const auto&, const std::string& w) {
         // With no options the input's own delay, disposal and loop count come through, so the
         // changed values in the other cases are the work of their options.
         EXPECT_EQ(g.images.at(0).delay, 7) << w;
         EXPECT_EQ(g.images.at(0).disposal, 1) << w;
         EXPECT_EQ(g.loopcount, 2) << w;
       }},
      {{"-l"}, [](const OracleGif& g, const auto&, const std::string& w) {
         // A bare -l gives count 0, not the input's count of 2.
         EXPECT_EQ(g.loopcount, 0) << w;
       }},
      {{"-l=5"}, [](const OracleGif& g, const auto&, const std::string& w) {
         EXPECT_EQ(g.loopcount, 5) << w;
       }},
      {{"--no-loopcount"}, [](const OracleGif& g, const auto&, const std::string& w) {
         // The oracle reports -1 when the file has no loop count at all, which differs from a
         // count of 0.
         EXPECT_EQ(g.loopcount, -1) << w;
       }},
      {{"-B", "4"}, [](const OracleGif& g, const auto&, const std::string& w) {
         // The background is compared as a color, because its index in the output's table need not
         // be 4. The ASSERT keeps the table lookup in range.
         gifbuild::Rgb c = gifbuild::palette_color(4);
         ASSERT_LT(size_t(g.background), g.global.size()) << w;
         EXPECT_EQ(g.global[g.background], (testsupport::OracleColor{c.r, c.g, c.b})) << w;
       }},
      {{"-c", "hello"}, [](const OracleGif& g, const auto&, const std::string& w) {
         EXPECT_EQ(g.images.at(0).comments, std::vector<std::string>{"hello"}) << w;
       }},
      {{"-n", "frame-a"}, has_bytes(std::string("!\xCE\x07" "frame-a\0", 11))},
      {{"-x", "ABCDEFGHIJK", "data"}, has_bytes(std::string("!\xFF\x0B" "ABCDEFGHIJK\x04" "data\0", 20))},
      {{"--extension", "254", "text"}, has_bytes(std::string("!\xFE\x04text\0", 8))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Options normally come before the input, so p.gif is added at the end. Cases that name it
    // themselves do so because their options must follow it.
    if (std::find(args.begin(), args.end(), "p.gif") == args.end()) args.push_back("p.gif");
    args.insert(args.end(), {"-o", "out.gif"});
    CliResult r = run_in(dir, args);
    ASSERT_EQ(r.status, 0) << join(args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << join(args);
    OracleGif g = testsupport::oracle_read_file(dir / "out.gif");
    ASSERT_EQ(g.error, "") << join(args);
    // Checks receive the decoded GIF and the raw bytes, and use whichever shows their property.
    c.check(g, testsupport::read_bytes(dir / "out.gif"), join(args));
  }
}

// ---- explode and batch mode

TEST(CliOutput, ExplodeWritesOneFilePerFrame) {
  TempDir dir;
  std::vector<int> twelve(12);
  for (int i = 0; i < 12; ++i) twelve[i] = i;
  write_file(dir / "twelve.gif", painted_gif(twelve));
  CliResult r = run_in(dir, {"-e", "twelve.gif", "-o", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 12; ++i) {
    char name[32];
    // Numbers are padded to three digits, so frame 11 is in out.gif.011.
    snprintf(name, sizeof name, "out.gif.%03d", i);
    EXPECT_EQ(paints_of(dir / name), std::vector<int>{i}) << name;
  }
  // Twelve frames and the input itself; an extra or leftover file would change the count.
  EXPECT_EQ(dir_entries(dir.path()).size(), 13u);
}

TEST(CliOutput, ExplodedNames) {
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
    std::vector<std::string> files;
  };
  // The first frame has no name, the second a plain one and the third one with slashes, which must
  // become underscores so that the file stays in the directory.
  gifbuild::Bytes named = painted_gif({0, 1, 2}, {"", "inner", "a/../b"});
  const std::vector<Case> cases = {
      // Without -o the name is the input's, without its directory.
      {{"-e", "sub/three.gif"}, "", {"three.gif.000", "three.gif.001", "three.gif.002"}},
      {{"-e", "-"}, std::string(named.begin(), named.end()),
       {"#stdin#.000", "#stdin#.001", "#stdin#.002"}},
      // A set name, then the image's own name (never leading elsewhere), then the number.
      {{"-E", "-n", "given", "sub/three.gif", "-o", "x"}, "", {"x.a_.._b", "x.given", "x.inner"}},
      {{"-E", "sub/three.gif", "#0", "#1", "-o", "x"}, "", {"x.000", "x.inner"}},
      {{"-e", "sub/three.gif", "#2", "#0", "-o", "x"}, "", {"x.000", "x.002"}},
      // A deleted frame has no file.
      {{"-e", "sub/three.gif", "--delete", "#1", "-o", "x"}, "", {"x.000", "x.002"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory because its complete listing is compared, and files of an
    // earlier case would appear in it.
    TempDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "three.gif", named);
    CliResult r = run_in(dir, c.args, c.input);
    EXPECT_EQ(r.status, 0) << join(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, "") << join(c.args);
    std::vector<std::string> want = c.files;
    // The expected files are listed without the input's directory, which is added here. Numbers in
    // them are those of the input's frames: after deleting #1 the files are x.000 and x.002, and
    // selecting #2 before #0 gives the same two names.
    want.push_back("sub");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dir_entries(dir.path()), want) << join(c.args);
  }
}

// The numbers of one explosion sort as text: past 1000 frames they take four digits.
TEST(CliOutput, ExplodedNumbersWidenPastAThousandFrames) {
  TempDir dir;
  // The last of 1001 frames is #1000, which needs four digits. #0 then becomes m.0000 as well,
  // even though only two frames are written; with three digits m.1000 would sort before m.999.
  write_file(dir / "many.gif", painted_gif(std::vector<int>(1001, 3)));
  CliResult r = run_in(dir, {"-e", "many.gif", "#0", "#1000", "-o", "m"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"m.0000", "m.1000", "many.gif"}));
}

TEST(CliOutput, BatchRewritesEachInputKeepingItsPermissions) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0, 1, 2}));
  write_file(dir / "b.gif", painted_gif({5, 6}));
  fs::permissions(dir / "a.gif", fs::perms(0640));
  // Only a privileged run can give the file to someone else, and keep it theirs.
  const bool owner_set = chown((dir / "a.gif").c_str(), 4321, 4321) == 0;
  // Changes and selections belong to the input they follow: a.gif loses paint 0, and b.gif is
  // written back with its two frames swapped.
  CliResult r = run_in(dir, {"-b", "a.gif", "--delete", "#0", "b.gif", "#1", "#0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(paints_of(dir / "a.gif"), (std::vector<int>{1, 2}));
  EXPECT_EQ(paints_of(dir / "b.gif"), (std::vector<int>{6, 5}));
  EXPECT_EQ(fs::status(dir / "a.gif").permissions(), fs::perms(0640));
  struct stat st;
  ASSERT_EQ(stat((dir / "a.gif").c_str(), &st), 0);
  if (owner_set) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  // The inputs were rewritten under their own names, with no further output and no temporary file
  // beside them.
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"a.gif", "b.gif"}));

  // -o in batch mode names the next input's output only.
  r = run_in(dir, {"-b", "-d", "40", "-o", "c.gif", "a.gif", "b.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::oracle_read_file(dir / "c.gif").images.at(0).delay, 40);
  EXPECT_EQ(testsupport::oracle_read_file(dir / "b.gif").images.at(0).delay, 40);
  EXPECT_EQ(paints_of(dir / "a.gif"), (std::vector<int>{1, 2}));
}

TEST(CliOutput, NewFilesGetThePermissionsOfAPlainCreate) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0}));
  // The child inherits the umask: 0666 without the bits of 027 is 0640. It is set for the whole
  // test process and so restored right after the run, before an ASSERT could leave the test.
  mode_t mask = umask(027);
  CliResult r = run_in(dir, {"a.gif", "-o", "new.gif"});
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(dir / "new.gif").permissions(), fs::perms(0640));
}

TEST(CliOutput, StandardOutput) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0, 1}));
  CliResult r = run_in(dir, {"a.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::oracle_read_bytes(std::vector<uint8_t>(r.out.begin(), r.out.end()))
                .images.size(),
            2u);
  // Standard output is closed after one GIF went there; a second cannot follow it.
  gifbuild::Bytes two = painted_gif({0, 1});
  // Inserting a vector's own range into itself is not allowed, so the bytes to append come from a
  // copy.
  const gifbuild::Bytes once = two;
  two.insert(two.end(), once.begin(), once.end());
  // Standard input holds two GIFs and each "-" reads the next one. The first is written, the
  // second is refused with status 1, and the captured output must still be exactly one GIF of two
  // images.
  r = run_in(dir, {"-b", "--nextfile", "-", "-"}, std::string(two.begin(), two.end()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tessark:<stdout>: standard output was closed after an earlier output; nothing "
            "written\n");
  EXPECT_EQ(testsupport::oracle_read_bytes(std::vector<uint8_t>(r.out.begin(), r.out.end()))
                .images.size(),
            2u);
  // Nor can a report, which -I given late turns the second output into.
  two.insert(two.end(), once.begin(), once.end());
  r = run_in(dir, {"-b", "--nextfile", "-", "-", "-I", "-"}, std::string(two.begin(), two.end()));
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests whether the text starts with this string; what follows in the
  // message is left open.
  EXPECT_EQ(r.err.rfind("tessark:<stdout>: standard output was closed after an earlier output; "
                        "nothing written\ntessark: fatal error: '--info' suppresses",
                        0),
            0u)
      << r.err;
  // -I -I reports on standard error beside the GIF.
  r = run_in(dir, {"-I", "-I", "a.gif", "-o", "x.gif"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("* a.gif 2 images\n", 0), 0u) << r.err;
  EXPECT_TRUE(fs::exists(dir / "x.gif"));
  // -I with -o writes the report there and no GIF.
  r = run_in(dir, {"-I", "a.gif", "-o", "report.txt"});
  EXPECT_EQ(r.out, "");
  std::ifstream report(dir / "report.txt");
  std::string line;
  std::getline(report, line);
  EXPECT_EQ(line, "* a.gif 2 images");
}

// The progress line names every input and output as it is done.
TEST(CliOutput, ProgressNamesOutputs) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0, 1}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Inputs appear in angle brackets and outputs in square ones, in the order they are done.
  // Exploding lists one output for each frame.
  const std::vector<Case> cases = {
      {{"-V", "a.gif", "-o", "x.gif"}, "<a.gif> [x.gif]\n"},
      {{"-V", "a.gif"}, "<a.gif> [#stdout#]\n"},
      {{"-V", "-e", "a.gif", "-o", "x"}, "<a.gif> [x.000] [x.001]\n"},
  };
  for (const Case& c : cases) {
    CliResult r = run_in(dir, c.args);
    EXPECT_EQ(r.status, 0) << join(c.args);
    EXPECT_EQ(r.err, c.err) << join(c.args);
  }
}

// ---- failures

TEST(CliOutput, FailureMessages) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0, 1}));
  fs::create_directory(dir / "adir");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first run reads it.
  std::ofstream(dir / "cm.txt") << "255 0 0\n0 0 255\n";
  std::ofstream(dir / "a.gif.txt") << "junk\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The cases share one directory and run in order, and the error text is compared in full.
  // Warnings leave the status at 0. The palette warning counts 2 colors because a.gif uses paints
  // 0 and 1. The last case explodes to x.gif.000 and x.gif.001, and the second of these is looked
  // at after the loop.
  const std::vector<Case> cases = {
      {{"a.gif", "-o", "nodir/x.gif"}, 1, "tessark:nodir/x.gif: No such file or directory\n"},
      {{"a.gif", "-o", "adir"}, 1, "tessark:adir: Is a directory\n"},
      {{"-I", "a.gif", "-o", "nodir/r.txt"}, 1, "tessark:nodir/r.txt: No such file or directory\n"},
      {{"a.gif", "--delete", "#0-1", "-o", "x.gif"}, 1,
       "tessark: empty output GIF not written\n"},
      {{"a.gif", "-o", "/dev/full"}, 1, "tessark:/dev/full: No space left on device\n"},
      // The last input was not read, so the output options after the first never took effect.
      {{"-b", "-o", "b.gif", "a.gif", "-l=3", "nofile.gif"}, 1,
       "tessark:nofile.gif: No such file or directory\n"
       "tessark: warning: useless loopcount-related output option\n"
       "  (It didn't affect any output.)\n"},
      {{"--resize", "4x4", "--scale", "2", "a.gif", "a.gif", "-o", "x.gif"}, 0,
       "tessark: warning: redundant resize option\n"
       "  (The resize option was overridden by another resize option\n"
       "  before it had any effect.)\n"},
      {{"-k", "8", "a.gif", "-o", "x.gif"}, 0,
       "tessark: warning: trivial adaptive palette (only 2 colors in source)\n"},
      // The built-in palettes are no file names; other names are colormap files.
      {{"--use-colormap", "web", "a.gif", "-o", "x.gif"}, 0, ""},
      {{"--use-colormap", "grey", "--use-colormap", "bw", "a.gif", "-o", "x.gif"}, 0,
       "tessark: warning: redundant colormap option\n"
       "  (The colormap option was overridden by another colormap option\n"
       "  before it had any effect.)\n"},
      {{"--gray", "a.gif", "-o", "x.gif"}, 0, ""},
      {{"--use-colormap", "cm.txt", "a.gif", "-o", "x.gif"}, 0, ""},
      {{"--use-colormap", "nofile", "a.gif", "-o", "x.gif"}, 1,
       "tessark:nofile: No such file or directory\n"},
      {{"--use-colormap", "a.gif.txt", "a.gif", "-o", "x.gif"}, 1,
       "tessark:a.gif.txt: file not in colormap format\n"},
      {{"-O2", "-e", "a.gif", "-o", "x.gif"}, 0, ""},
  };
  for (const Case& c : cases) {
    CliResult r = run_in(dir, c.args);
    EXPECT_EQ(r.status, c.status) << join(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << join(c.args);
  }
  // The refused output named an existing directory, which must still be one.
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
  EXPECT_EQ(paints_of(dir / "x.gif.001"), std::vector<int>{1});
}

// The colormap commands run on the output's colormaps.
TEST(CliOutput, ColormapCommandTransformsTheOutput) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({2}));
  // The command receives the colormap as text, and sed turns each line into 9 8 7. Whatever entry
  // the pixel uses must then have that color.
  CliResult r = run_in(dir, {"--transform-colormap", "sed 's/.*/9 8 7/'", "a.gif", "-o", "x.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  OracleGif g = testsupport::oracle_read_file(dir / "x.gif");
  ASSERT_EQ(g.images.size(), 1u);
  // The pixel is about to index the global table, so the range is checked first.
  ASSERT_LT(size_t(g.images[0].pixels.at(0)), g.global.size());
  EXPECT_EQ(g.global[g.images[0].pixels[0]], (testsupport::OracleColor{9, 8, 7}));
}

// Read errors belong to the input, not to each use of its images: an image decoded again for
// the same output does not report them again.
TEST(CliOutput, ReadErrorsOncePerOutput) {
  TempDir dir;
  // Both images lack three of their four pixels.
  gifbuild::Builder b;
  b.screen(2, 2, 2);
  // With a minimum code size of 2, code 4 is the clear code and 5 the end code, so the data holds
  // the single pixel 1 and lacks 4 - 1 = 3 of them.
  for (int i = 0; i < 2; ++i)
    b.image({.width = 2, .height = 2, .codes = {4, 1, 5}});
  write_file(dir / "d.gif", b.trailer().bytes());
  // Image #1 comes first because the selections name it first, and it has one line although it is
  // used twice.
  const std::string once =
      "tessark:d.gif:#1: read error: missing 3 pixels of image data\n"
      "tessark:d.gif:#0: read error: missing 3 pixels of image data\n";
  // These options are meant to vary whether an image is kept or decoded again; the report must
  // come out the same for all four.
  for (const char* extra : {"--no-conserve-memory", "--conserve-memory", "-O1", "--crop=0,0+2x1"}) {
    CliResult r = run_in(dir, {"-w", extra, "d.gif", "#1", "#1", "#0", "-o", "x.gif"});
    EXPECT_EQ(r.status, 1) << extra;
    EXPECT_EQ(r.err, once) << extra;
    // Read errors set the status to 1 but do not stop the output, which holds all three selected
    // images.
    EXPECT_EQ(testsupport::oracle_read_file(dir / "x.gif").images.size(), 3u) << extra;
  }
}

// All processing runs, but no GIF goes to a terminal.
TEST(CliOutput, TerminalOnStandardOutput) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({0}));
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal available";
  // Copied into a string, because ptsname returns a buffer that a later call may overwrite.
  std::string slave = ptsname(master);
  fs::path err_file = dir / "tty.err";
  // The test forks by itself, since run_tessark captures standard output and here it has to be a
  // terminal.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves with _exit, so it does not run the test program's exit handlers or flush
    // its copied buffers. 126 and 127 mark a failed setup or exec and cannot be taken for the
    // expected status 1.
    if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    unsetenv("LANG");
    std::string exe = testsupport::tessark_path();
    // The argument list of execl must end in a null pointer of type char*, and a bare nullptr in a
    // variadic call is not one.
    execl(exe.c_str(), "tessark", "a.gif", "-d", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // The master side stays open until the child has ended; closing it earlier would hang up the
  // terminal under it.
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The frame option after the input was checked too: the run went to its end.
  EXPECT_EQ(file_text(err_file),
            "tessark:<stdout>: is a terminal\n"
            "tessark: warning: useless delay-related frame option\n"
            "  (It didn't affect any frame.)\n");
}

// ---- a write that fails part-way leaves the file it was to replace as it was

// The child inherits the soft file size limit; this process writes nothing large meanwhile.
CliResult run_with_file_limit(const TempDir& dir, const std::vector<std::string>& args,
                              rlim_t limit) {
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lower = old;
  // Only the soft limit is lowered. An unprivileged process can raise it back up to the hard
  // limit, but could not undo a lowered hard limit.
  lower.rlim_cur = limit;
  // Going over the limit would kill the writer with SIGXFSZ. An ignored signal stays ignored
  // across exec, so the write in the child fails with "File too large" instead and the program can
  // report it.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &lower);
  CliResult r = run_in(dir, args);
  // Limit and signal handler are put back before returning, so a failed check in the caller cannot
  // leave them changed for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  return r;
}

TEST(CliOutput, FailedWriteLeavesTheOriginal) {
  TempDir dir;
  std::vector<int> many(64);
  for (int i = 0; i < 64; ++i) many[i] = i % 16;
  write_file(dir / "big.gif", painted_gif(many));
  write_file(dir / "keep.gif", painted_gif({3}));
  const std::string original = file_text(dir / "keep.gif");

  // The output has to exceed 1024 bytes for the write to fail: an 8-byte graphic control and a
  // 10-byte image descriptor for each of 64 frames already make 1152.
  CliResult r = run_with_file_limit(dir, {"big.gif", "-o", "keep.gif"}, 1024);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:keep.gif: File too large\n");
  EXPECT_EQ(file_text(dir / "keep.gif"), original);

  // Batch mode writes an input back over itself.
  r = run_with_file_limit(dir, {"-b", "-d", "5", "big.gif"}, 1024);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:big.gif: File too large\n");
  // All 64 frames are still there, so the input was not cut short by the attempt to write over it.
  EXPECT_EQ(paints_of(dir / "big.gif"), many);

  // No temporary file is left behind.
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"big.gif", "keep.gif"}));
}

// Writing through a symbolic link replaces the file it names and keeps the link; a link to a
// device writes to the device.
TEST(CliOutput, SymbolicLinkTargets) {
  TempDir dir;
  write_file(dir / "a.gif", painted_gif({4}));
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "t.gif", painted_gif({1}));
  // The link's target is relative to the directory holding the link, so it names real/t.gif inside
  // dir.
  fs::create_symlink("real/t.gif", dir / "link.gif");
  CliResult r = run_in(dir, {"a.gif", "-o", "link.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.gif"));
  // The target changed from paint 1 to the 4 of a.gif. Its directory must list nothing else, so no
  // temporary file stays beside it.
  EXPECT_EQ(paints_of(dir / "real" / "t.gif"), std::vector<int>{4});
  EXPECT_EQ(dir_entries(dir / "real"), std::vector<std::string>{"t.gif"});

  // Writes to /dev/full fail with "No space left on device", so this message shows that the data
  // went to the device. The link must survive and not be replaced by a regular file.
  fs::create_symlink("/dev/full", dir / "full.gif");
  r = run_in(dir, {"a.gif", "-o", "full.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark:full.gif: No space left on device\n");
  EXPECT_TRUE(fs::is_symlink(dir / "full.gif"));
}

}  // namespace
