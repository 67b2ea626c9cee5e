// Frame edits through the built binary: crops that flip and turn in place. Outputs are decoded
// and composited with giflib.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "giforacle.h"
#include "playback.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs tessark in dir; expects success.
void run_ok(const TempDir& dir, const std::vector<std::string>& args) {
  const CliResult r = run_tessark({.args = args, .cwd = dir.path().string()});
  EXPECT_EQ(r.status, 0) << join(args) << "\n" << r.err;
}

class CliCropTurn : public testing::TestWithParam<fs::path> {};

// A crop flipped or turned in the same run is the crop alone, flipped or turned afterwards.
TEST_P(CliCropTurn, TurnsTheCroppedPicture) {
  const std::vector<std::vector<std::string>> turns = {
      {"--flip-horizontal"}, {"--flip-vertical"}, {"--rotate-90"},
      {"--rotate-180"},      {"--rotate-270"},    {"--flip-horizontal", "--rotate-90"},
      {"--flip-vertical", "--rotate-270"},
  };
  TempDir dir("tessark_edit");
  const std::string in = GetParam().string();
  // Not square, so that a turn shows in the screen's shape.
  run_ok(dir, {"--crop", "4,3+20x12", in, "-o", "crop.gif"});
  for (const auto& turn : turns) {
    SCOPED_TRACE(join(turn));
    std::vector<std::string> one = {"--crop", "4,3+20x12"};
    one.insert(one.end(), turn.begin(), turn.end());
    one.insert(one.end(), {in, "-o", "one.gif"});
    run_ok(dir, one);
    std::vector<std::string> two = turn;
    two.insert(two.end(), {"crop.gif", "-o", "two.gif"});
    run_ok(dir, two);
    const OracleGif have = oracle_read_file(dir / "one.gif");
    const bool sideways = turn.back() == "--rotate-90" || turn.back() == "--rotate-270";
    EXPECT_EQ(have.screen_width, sideways ? 12 : 20);
    EXPECT_EQ(have.screen_height, sideways ? 20 : 12);
    EXPECT_EQ(timeline_difference(have, oracle_read_file(dir / "two.gif"), Reading::clear, true),
              "");
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CliCropTurn,
                         testing::Values(corpus_dir("real") / "wuffs-muybridge.gif",
                                         corpus_dir("real") / "pillow-hopper.gif",
                                         corpus_dir("real") / "imagegif-samples_anim-gr.gif"),
                         corpus_test_name);

}  // namespace
