// Messages a user can act on, through the built binaries: one line for a message that would
// repeat per frame, a stop where every later file would fail alike, refusals that say why, and
// hazards the probe names.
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
using testsupport::CliResult;

// `frames` 2x2 frames on the builder's 4-color palette, each with a local table when `local`.
gifbuild::Bytes animation(int frames, bool local = false) {
  gifbuild::Builder b;
  b.screen(2, 2, local ? 0 : 4);
  for (int i = 0; i < frames; ++i)
    b.graphic_control(1, 10, -1).image(
        {.width = 2,
         .height = 2,
         .local_colors = local ? 4 : 0,
         .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0123"))});
  return b.trailer().bytes();
}

// A frame without the --transparent color is no failure, since other frames may hold it.
TEST(CliMessages, TransparentColorMissingFromFramesIsOneWarning) {
  testsupport::TempDir dir("tessark_messages");
  dir.write("a.gif", animation(3));
  CliResult r = testsupport::run_tessark(
      {.args = {"--transparent", "#123456", "a.gif", "-o", "out.gif"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tessark:a.gif: warning: transparent color not in colormap (3 times)\n");
  EXPECT_TRUE(fs::exists(dir / "out.gif"));

  r = testsupport::run_tessark(
      {.args = {"-w", "--transparent", "#123456", "a.gif", "-o", "out.gif"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CliMessages, ExplodeStopsWhereEveryLaterFileWouldFail) {
  testsupport::TempDir dir("tessark_messages");
  dir.write("a.gif", animation(5));
  for (const char* name : {"out.000", "out.001", "out.002", "out.003", "out.004"})
    fs::create_symlink("/dev/full", dir / name);
  CliResult r =
      testsupport::run_tessark({.args = {"--explode", "a.gif", "-o", "out"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tessark:out.000: No space left on device\n"
            "tessark: explode stopped: 4 more frames not written\n");
}

TEST(CliMessages, ExplodeRefusesStandardOutput) {
  testsupport::TempDir dir("tessark_messages");
  dir.write("a.gif", animation(2));
  CliResult r =
      testsupport::run_tessark({.args = {"--explode", "a.gif", "-o", "-"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tessark: explode mode can't write to standard output\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.gif"});
}

TEST(CliMessages, UnoptimizeNamesTheRealReason) {
  testsupport::TempDir dir("tessark_messages");
  gifbuild::Builder huge;
  huge.screen(8000, 8000, 4);
  for (int i = 0; i < 2; ++i)
    huge.image({.width = 1, .height = 1, .codes = gifbuild::codes_for_pixels(2, {1})});
  dir.write("huge.gif", huge.trailer().bytes());
  dir.write("local.gif", animation(2, true));
  const struct {
    const char* file;
    std::string reason;
  } cases[] = {
      {"huge.gif",
       "  (The reason was the logical screen: every frame would become a full\n"
       "  screen of 8000x8000 pixels, more than unoptimizing holds.)\n"},
      // Local color tables are no reason: their frames unoptimize.
      {"local.gif", ""},
  };
  for (const auto& c : cases) {
    CliResult r =
        testsupport::run_tessark({.args = {"-U", c.file, "-o", "out.gif"}, .cwd = dir.path()});
    const std::string want =
        c.reason.empty() ? ""
                         : std::string("tessark:") + c.file +
                               ": warning: GIF too complex to unoptimize\n" + c.reason;
    EXPECT_EQ(r.err, want) << c.file;
  }
}

// The first frame is opaque but smaller than the screen, and disposed to the background.
TEST(CliMessages, ProbeWarnsOfBackgroundDisposalAfterAnOpaqueFirstFrame) {
  const fs::path file =
      testsupport::corpus_dir("real") / "wuffs-artificial-gif_background-color.gif";
  if (!fs::exists(file)) GTEST_SKIP() << "no corpus";
  CliResult r = testsupport::run_program(testsupport::probe_path(), "tessark-probe",
                                         {.args = {file.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"background_disposal\""), std::string::npos) << r.out;
}

}  // namespace
