// Outputs that every common reader reads: giflib's DGifSlurp always, Pillow where it is
// installed. Each case is a shape of output that this program's own reader takes in its
// stride but other readers lose a frame on, or fail on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
using gifbuild::Bytes;
using testsupport::CliResult;

constexpr const char* python = "/usr/bin/python3";

bool have_pillow() {
  static const bool have =
      access(python, X_OK) == 0 &&
      testsupport::run_program(python, "python3", {.args = {"-c", "import PIL"}}).status == 0;
  return have;
}

// Pillow's frame count after loading every frame, or its complaint.
std::string pillow_frames(const fs::path& p) {
  static const char* script =
      "import sys\n"
      "from PIL import Image\n"
      "try:\n"
      "    im = Image.open(sys.argv[1])\n"
      "    n = 0\n"
      "    while True:\n"
      "        im.seek(n); im.load(); n += 1\n"
      "except EOFError:\n"
      "    print(n)\n"
      "except Exception as e:\n"
      "    print('error:', e)\n";
  CliResult r = testsupport::run_program(python, "python3", {.args = {"-c", script, p.string()}});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out + r.err;
}

// Two frames (or one), 2x1 each, with a delay so that every output is GIF89a.
Bytes frames_fixture(int count) {
  gifbuild::Builder b;
  b.screen(2, 1, 4);
  for (int i = 0; i < count; ++i)
    b.graphic_control(0, 10, -1).image(
        {.width = 2, .height = 1,
         .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(i ? "12" : ".3"))});
  return b.trailer().bytes();
}

struct Workdir {
  testsupport::TempDir dir{"tessark_readers"};
  CliResult run(std::vector<std::string> args) {
    return testsupport::run_tessark({.args = std::move(args), .cwd = dir.path().string()});
  }
};

// A block with no data sub-blocks (21 xx 00) reads as nothing here, yet giflib and Pillow
// take its terminator for a sub-block and lose the next image; so it is not written at all,
// and the output is the one without the option.
TEST(CliReaders, BlocksWithoutDataAreNotWritten) {
  const std::vector<std::vector<std::string>> options = {
      {"--extension", "0", ""}, {"--extension", "254", ""}, {"--extension", "255", ""},
      {"-n", ""},               {"-c", ""}};
  for (int frames : {1, 2}) {
    Workdir r;
    r.dir.write("in.gif", frames_fixture(frames));
    ASSERT_EQ(r.run({"in.gif", "-o", "plain.gif"}).status, 0);
    const Bytes plain = testsupport::read_bytes(r.dir / "plain.gif");
    for (const auto& opt : options) {
      const std::string what = opt[0] + " " + opt[1] + " with " + std::to_string(frames) + " frames";
      std::vector<std::string> args = opt;
      args.insert(args.end(), {"in.gif", "-o", "out.gif"});
      const CliResult res = r.run(args);
      ASSERT_EQ(res.status, 0) << what << ": " << res.err;
      EXPECT_EQ(testsupport::read_bytes(r.dir / "out.gif"), plain) << what;
      const testsupport::OracleGif gif = testsupport::oracle_read_file(r.dir / "out.gif");
      EXPECT_EQ(gif.error, "") << what;
      EXPECT_EQ(gif.images.size(), size_t(frames)) << what;
      if (have_pillow()) {
        EXPECT_EQ(pillow_frames(r.dir / "out.gif"), std::to_string(frames)) << what;
      }
    }
  }
}

// Extensions with data still go out, name and comment included.
TEST(CliReaders, BlocksWithDataAreWritten) {
  Workdir r;
  r.dir.write("in.gif", frames_fixture(1));
  ASSERT_EQ(r.run({"--extension", "254", "x", "-n", "n", "in.gif", "-o", "out.gif"}).status, 0);
  const Bytes out = testsupport::read_bytes(r.dir / "out.gif");
  const std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("\x21\xfe\x01x\x00", 0, 5), std::string::npos);
  EXPECT_NE(text.find("\x21\xce\x01n\x00", 0, 5), std::string::npos);
}

// Written table entries: 2 << (packed & 7) when the packed byte announces a table.
int written_table_size(uint8_t packed) { return packed & 0x80 ? 2 << (packed & 7) : 0; }

// Applying a palette to images of fewer than 8 pixels once gave the transparent slot no usage
// and cut it from the table, leaving the transparent and background indexes past its end.
TEST(CliReaders, PaletteKeepsTheTransparentSlotOfTinyImages) {
  struct Case {
    const char* name;
    Bytes gif;
  };
  const Case cases[] = {
      // Two opaque colors that the web palette keeps apart, so the slot would come third.
      {"two opaque pixels and a transparent one",
       gifbuild::Builder()
           .screen(3, 1, 8)
           .graphic_control(2, 10, 3)
           .image({.width = 3, .height = 1, .min_code_size = 3,
                   .codes = gifbuild::codes_for_pixels(3, gifbuild::pixels(".53"))})
           .trailer()
           .bytes()},
      {"corpus file", testsupport::read_bytes(testsupport::corpus_dir("real") /
                                              "pillow-transparent_dispose.gif")},
  };
  for (const Case& c : cases) {
    Workdir r;
    r.dir.write("in.gif", c.gif);
    const CliResult res = r.run({"--use-colormap", "web", "in.gif", "-o", "out.gif"});
    ASSERT_EQ(res.status, 0) << c.name << ": " << res.err;
    const Bytes out = testsupport::read_bytes(r.dir / "out.gif");
    ASSERT_GT(out.size(), 13u) << c.name;
    const int table = written_table_size(out[10]);
    EXPECT_LT(out[11], table) << c.name << ": background past the table";
    const testsupport::OracleGif gif = testsupport::oracle_read_file(r.dir / "out.gif");
    ASSERT_EQ(gif.error, "") << c.name;
    for (size_t i = 0; i < gif.images.size(); ++i)
      EXPECT_LT(gif.images[i].transparent, table) << c.name << " frame " << i;
    if (have_pillow()) {
      EXPECT_EQ(pillow_frames(r.dir / "out.gif"), std::to_string(gif.images.size())) << c.name;
    }
  }
}

// A minimum code size byte below 2 is read as 2, so values 2 and 3 can follow 0 and 1; the
// colors an image uses must include them, or merging maps those pixels to the first color.
// The first input uses color 3 alone, so that merging has to move every color of the second.
TEST(CliReaders, CodeSizeBelowTwoKeepsValuesTwoAndThree) {
  const auto image_with_code_size = [](int code_size, const char* indexes) {
    return gifbuild::Builder()
        .screen(2, 2, 4)
        .image({.width = 2, .height = 2, .raw_data = true,
                .data = gifbuild::lzw_data(
                    code_size, gifbuild::codes_for_pixels(2, gifbuild::pixels(indexes)))})
        .trailer()
        .bytes();
  };
  const testsupport::OracleGif want = testsupport::oracle_read_bytes(image_with_code_size(2, ".123"));
  for (int code_size : {0, 1}) {
    Workdir r;
    r.dir.write("first.gif", image_with_code_size(2, "3333"));
    r.dir.write("in.gif", image_with_code_size(code_size, ".123"));
    const CliResult res = r.run({"first.gif", "in.gif", "-o", "out.gif"});
    EXPECT_NE(res.err.find("min_code_size too small"), std::string::npos) << res.err;
    const testsupport::OracleGif have = testsupport::oracle_read_file(r.dir / "out.gif");
    ASSERT_EQ(have.error, "") << code_size;
    ASSERT_EQ(have.images.size(), 2u);
    const testsupport::OracleImage& frame = have.images[1];
    const auto& cm = frame.has_local ? frame.local : have.global;
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t v = frame.pixels.at(i);
      ASSERT_LT(v, cm.size()) << "code size " << code_size << " pixel " << i;
      EXPECT_EQ(cm[v], want.global.at(want.images[0].pixels.at(i)))
          << "code size " << code_size << " pixel " << i;
    }
  }
}

}  // namespace
