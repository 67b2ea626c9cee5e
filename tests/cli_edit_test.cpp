// Frame edits through the built binary: every kept frame of an optimized animation shows the
// picture it showed in its input, whatever the edit; and crops that flip and turn in place.
// Outputs are decoded and composited with giflib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "corpus.h"
#include "animation.h"
#include "gif.h"
#include "giforacle.h"
#include "playback.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

using testsupport::join;

// Runs tessark in dir; expects the status given (a damaged input's read errors give 1).
CliResult run_ok(const TempDir& dir, const std::vector<std::string>& args, int status = 0) {
  CliResult r = run_tessark({.args = args, .cwd = dir.path().string()});
  EXPECT_EQ(r.status, status) << join(args) << "\n" << r.err;
  return r;
}

// The input's pictures in any order: all kept when they fit in a little memory, else replayed
// from the start to go back.
class Pictures {
 public:
  Pictures(const OracleGif& gif, Reading reading) : gif_(gif), reading_(reading) {
    if (size_t(gif.screen_width) * size_t(gif.screen_height) * 4 * gif.images.size() <= kKept) {
      Playback p(gif, reading);
      while (p.next()) kept_.push_back(p.picture());
    }
  }
  const std::vector<uint8_t>& at(int j) {
    if (size_t(j) < kept_.size()) return kept_[size_t(j)];
    if (!play_ || j < at_) {
      play_ = std::make_unique<Playback>(gif_, reading_);
      at_ = -1;
    }
    while (at_ < j && play_->next()) ++at_;
    return play_->picture();
  }

 private:
  const OracleGif& gif_;
  Reading reading_;
  static constexpr size_t kKept = size_t(64) << 20;
  std::vector<std::vector<uint8_t>> kept_;
  std::unique_ptr<Playback> play_;
  int at_ = -1;
};

// The output's frames against the input's pictures of the frames it should show.
std::string shows_frames(const OracleGif& have, const OracleGif& input, const std::vector<int>& want,
                         Reading reading) {
  if (!have.error.empty()) return "have error: " + have.error;
  if (have.images.size() != want.size())
    return "frame count: have " + std::to_string(have.images.size()) + ", want " +
           std::to_string(want.size());
  if (have.screen_width != input.screen_width || have.screen_height != input.screen_height)
    return "screen differs";
  Pictures pictures(input, reading);
  Playback out(have, reading);
  for (size_t i = 0; i < want.size() && out.next(); ++i) {
    const std::vector<uint8_t>& w = pictures.at(want[i]);
    if (out.picture() != w)
      return "frame " + std::to_string(i) + " (input #" + std::to_string(want[i]) + ") " +
             first_pixel_difference(out.picture(), w, have.screen_width);
  }
  return "";
}

struct Edit {
  std::string name;
  std::vector<std::string> args;  // "IN" stands for the input
  std::vector<int> want;          // input frames the output shows, in order
};

std::vector<Edit> edits(int n, long screen_pixels, bool bench) {
  std::vector<Edit> all;
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int j = from; j <= to; ++j) v.push_back(j);
    return v;
  };
  const int mid = n / 2;
  std::vector<int> but_mid = range(0, n - 1);
  but_mid.erase(but_mid.begin() + mid);
  // Long animations: edits early on, and the frames after them stand for the rest.
  const int some = bench ? std::min(n, 30) : n;
  if (n >= 5)
    all.push_back({"pick", {"IN", "#0", "#2-3", "#" + std::to_string(some - 1)}, {0, 2, 3, some - 1}});
  if (bench) {
    std::vector<int> window = range(0, some - 1);
    window.erase(window.begin() + 1);
    all.push_back({"drop one of the first", {"IN", "#0", "#2-" + std::to_string(some - 1)}, window});
    // Every frame is unoptimized, the first stand for the rest; the longest, which have no
    // local tables, take too long for a test.
    if (long(n) * screen_pixels <= (20L << 20))
      all.push_back({"-U", {"-U", "IN", "#0-" + std::to_string(some - 1)}, range(0, some - 1)});
    return all;
  }
  all.push_back({"delete middle", {"IN", "--delete", "#" + std::to_string(mid)}, but_mid});
  all.push_back({"delete first", {"IN", "--delete", "#0"}, range(1, n - 1)});
  all.push_back({"delete last", {"IN", "--delete", "#-1"}, range(0, n - 2)});
  Edit odd{"every other", {"IN"}, {}};
  for (int j = 0; j < n; j += 2) {
    odd.args.push_back("#" + std::to_string(j));
    odd.want.push_back(j);
  }
  all.push_back(odd);
  std::vector<int> back = range(0, n - 1);
  std::reverse(back.begin(), back.end());
  if (n <= 100) all.push_back({"reverse", {"IN", "#" + std::to_string(n - 1) + "-0"}, back});
  // Full frames need clearing disposals chosen for their new order.
  if (n <= 100) all.push_back({"-U reverse", {"-U", "IN", "#" + std::to_string(n - 1) + "-0"}, back});
  // Frame 1 of the same file read again: a frame of another input drawn over this one's.
  std::vector<int> inserted = range(0, mid - 1);
  inserted.push_back(1);
  for (int j = mid; j < n; ++j) inserted.push_back(j);
  all.push_back({"insert", {"IN", "--insert-before", "#" + std::to_string(mid), "IN", "#1",
                            "--done"}, inserted});
  return all;
}

const std::vector<std::string> real_cases = {
    "delete middle", "delete first", "delete last", "every other", "reverse",
    "-U reverse",    "insert",       "pick",        "explode"};
const std::vector<std::string> bench_cases = {"pick", "drop one of the first", "-U"};

// One test per file and edit, each fast enough alone.
class CliEdit : public testing::TestWithParam<std::tuple<fs::path, std::string>> {
 protected:
  void check(bool bench) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const fs::path& in = std::get<0>(GetParam());
    const std::string& edit = std::get<1>(GetParam());
    const std::string name = in.filename().string();
    TempDir dir("tessark_edit");
    // Pictures drawn from several local tables, of more colors than one frame can hold.
    static const std::set<std::string> too_colorful = {"imagegif-samples_sample_big.gif",
                                                       "pillow-iss634.gif"};
    if (too_colorful.count(name)) {
      if (edit != "pick") GTEST_SKIP() << "frames too colorful to rebuild";
      // Frame 1 alone shows the colors of frames 0 and 1.
      const CliResult r = run_ok(dir, {in.string(), "#1", "-o", "out.gif"});
      EXPECT_NE(r.err.find("colors to keep its picture; kept as stored"), std::string::npos)
          << r.err;
      return;
    }
    // The bench files are whole and large: giflib reads them fastest.
    const OracleGif input = bench ? oracle_read_file(in) : describe_file(in);
    ASSERT_EQ(input.error, "");
    const int n = int(input.images.size());
    if (n < 2) GTEST_SKIP() << "not an animation";
    // A damaged input's read errors give status 1, edited or not.
    const int status =
        bench ? 0 : run_tessark({.args = {in.string(), "-o", (dir / "plain.gif").string()}}).status;
    if (edit == "explode") return check_explode(dir, in, input, status);
    const std::vector<Edit> all =
        edits(n, long(input.screen_width) * input.screen_height, bench);
    const auto e =
        std::find_if(all.begin(), all.end(), [&](const Edit& x) { return x.name == edit; });
    if (e == all.end()) GTEST_SKIP() << "too few frames";
    std::vector<std::string> args;
    for (const auto& a : e->args) args.push_back(a == "IN" ? in.string() : a);
    args.insert(args.end(), {"-o", "out.gif"});
    run_ok(dir, args, status);
    const OracleGif have = oracle_read_file(dir / "out.gif");
    const bool readings_differ = background_reading_only.count(name) > 0;
    // Where the input's first frame is opaque, only a first output frame without transparency
    // can show its background color reading; these need transparent holes inside it to show the
    // clearing reading.
    static const std::set<std::pair<std::string, std::string>> clearing_only = {
        {"pillow-dispose_bgnd.gif", "reverse"},
        {"pillow-test_extents.gif", "delete first"},
        {"pillow-test_extents.gif", "reverse"},
    };
    // Unoptimizing fills what the background color reading shows.
    const bool full = e->args[0] == "-U";
    if (!full || !readings_differ) {
      EXPECT_EQ(shows_frames(have, input, e->want, Reading::clear), "") << "clearing reading";
    }
    if (full || !clearing_only.count({name, edit})) {
      EXPECT_EQ(shows_frames(have, input, e->want, Reading::background_color), "")
          << "background color reading";
    }
  }

  static void check_explode(const TempDir& dir, const fs::path& in, const OracleGif& input,
                            int status) {
    // The first frames stand for the rest: each file is written alike.
    const int exploded = std::min(int(input.images.size()), 40);
    run_ok(dir, {"--explode", in.string(), "#0-" + std::to_string(exploded - 1), "-o", "x.gif"},
           status);
    Pictures pictures(input, Reading::clear);
    for (int j = 0; j < exploded; ++j) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%03d", j);
      const OracleGif one = oracle_read_file(dir / ("x.gif" + std::string(suffix)));
      ASSERT_EQ(one.error, "") << j;
      Playback p(one, Reading::clear);
      ASSERT_TRUE(p.next());
      EXPECT_EQ(p.picture() == pictures.at(j) ? "" :
                first_pixel_difference(p.picture(), pictures.at(j), one.screen_width), "")
          << "frame " << j;
    }
  }
};

std::string edit_test_name(const testing::TestParamInfo<std::tuple<fs::path, std::string>>& info) {
  std::string s = std::get<0>(info.param).stem().string() + "_" + std::get<1>(info.param);
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

class CliEditReal : public CliEdit {};
class CliEditBench : public CliEdit {};
TEST_P(CliEditReal, KeptFramesShowTheirPictures) { check(false); }
TEST_P(CliEditBench, KeptFramesShowTheirPictures) { check(true); }
INSTANTIATE_TEST_SUITE_P(Corpus, CliEditReal,
                         testing::Combine(testing::ValuesIn(corpus_files("real")),
                                          testing::ValuesIn(real_cases)),
                         edit_test_name);
INSTANTIATE_TEST_SUITE_P(Corpus, CliEditBench,
                         testing::Combine(testing::ValuesIn(corpus_files("bench")),
                                          testing::ValuesIn(bench_cases)),
                         edit_test_name);

// 4x1: a full frame, two small ones drawn over what came before, and a full one again.
void write_steps(const TempDir& dir) {
  using testsupport::AnimFrame;
  auto frame = [](int left, int width, const std::string& px) {
    AnimFrame f;
    f.left = left;
    f.width = width;
    f.pixels = anim_pixels(px);
    f.delay = 10;
    return f;
  };
  auto gfs = make_animation(4, 1, anim_colors(0, 4), 0,
                            {frame(0, 4, "0123"), frame(1, 1, "2"), frame(2, 2, "01"),
                             frame(0, 4, "3210")});
  (void)dir.write("steps.gif", write_to_bytes(gfs.get()));
}

const OracleImage& image(const OracleGif& gif, size_t i) {
  static const OracleImage none;
  return i < gif.images.size() ? gif.images[i] : none;
}

TEST(CliEdit, RebuildsOnlyFramesWhosePredecessorChanged) {
  TempDir dir("tessark_edit");
  write_steps(dir);
  const CliResult r = run_ok(dir, {"steps.gif", "--delete", "#1", "-o", "out.gif"});
  EXPECT_EQ(r.err, "tessark:steps.gif: warning: frames redrawn to keep their pictures after "
                   "frame changes\n");
  run_ok(dir, {"steps.gif", "-o", "plain.gif"});
  const OracleGif have = oracle_read_file(dir / "out.gif");
  const OracleGif plain = oracle_read_file(dir / "plain.gif");
  ASSERT_EQ(have.images.size(), 3u);
  // Frame 2 over frame 0: only what differs from "0123" on the way to "0201".
  const OracleImage& rebuilt = image(have, 1);
  EXPECT_EQ(rebuilt.left, 1);
  EXPECT_EQ(rebuilt.width, 3);
  // The frames around it are stored as before.
  for (auto [at, was] : {std::pair<size_t, size_t>{0, 0}, {2, 3}}) {
    EXPECT_EQ(image(have, at).pixels, image(plain, was).pixels) << at;
    EXPECT_EQ(image(have, at).left, image(plain, was).left) << at;
    EXPECT_EQ(image(have, at).width, image(plain, was).width) << at;
  }
  // A single frame written alone shows its picture where its options place it; info describes
  // it as stored.
  run_ok(dir, {"-p", "3,4", "steps.gif", "#2", "-o", "one.gif"});
  const OracleGif one = oracle_read_file(dir / "one.gif");
  EXPECT_EQ(image(one, 0).left, 3);
  EXPECT_EQ(image(one, 0).top, 4);
  EXPECT_EQ(image(one, 0).width, 4);
  const CliResult info = run_ok(dir, {"-I", "steps.gif", "#2"});
  EXPECT_NE(info.out.find("+ image #2 2x1 at 2,0"), std::string::npos) << info.out;
  EXPECT_EQ(info.err, "");
}

TEST(CliEdit, KeepsFramesSpreadOverAHugeScreenAsStored) {
  TempDir dir("tessark_edit");
  using testsupport::AnimFrame;
  AnimFrame near, far, next;
  near.pixels = {1};
  far.left = far.top = 5000;
  far.pixels = {2};
  next.left = 1;
  next.pixels = {3};
  auto gfs = make_animation(2, 1, anim_colors(0, 4), 0, {near, far, next});
  (void)dir.write("far.gif", write_to_bytes(gfs.get()));
  const CliResult r = run_ok(dir, {"far.gif", "--delete", "#1", "-o", "out.gif"});
  EXPECT_EQ(r.err, "tessark:far.gif: warning: frames kept as stored: a 5001x5001 screen is too "
                   "large to redraw them\n");
  EXPECT_EQ(oracle_read_file(dir / "out.gif").images.size(), 2u);
}

// Rebuilt frames come out about as small as unoptimizing and optimizing the edit would make
// them: a disposal that keeps the next frame small, and the optimizer's transparency.
TEST(CliEdit, RebuiltFramesAreAboutAsSmallAsOptimized) {
  struct Case {
    fs::path in;
    std::vector<std::string> edit;
  };
  const std::vector<Case> cases = {
      // Frames that restore what was before them: the rebuilt first must not.
      {corpus_dir("real") / "pillow-dispose_prev.gif", {"--delete", "#0"}},
      {corpus_dir("real") / "pillow-multiple_comments.gif", {"#4-0"}},
      // Full frames where only some pixels change, one color over long runs.
      {corpus_dir("bench") / "cellauto-800x600-100f.gif", {"#0", "#2-3", "#-1"}},
  };
  TempDir dir("tessark_edit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.filename().string() + " " + join(c.edit));
    std::vector<std::string> edit = {c.in.string()};
    edit.insert(edit.end(), c.edit.begin(), c.edit.end());
    std::vector<std::string> ours = edit, optimized = {"-U"};
    ours.insert(ours.end(), {"-o", "ours.gif"});
    optimized.insert(optimized.end(), edit.begin(), edit.end());
    optimized.insert(optimized.end(), {"-O2", "-o", "optimized.gif"});
    run_ok(dir, ours);
    run_ok(dir, optimized);
    EXPECT_LE(fs::file_size(dir.path() / "ours.gif"),
              fs::file_size(dir.path() / "optimized.gif") * 11 / 10);
  }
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
