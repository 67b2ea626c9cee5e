// -O and -U through the built binary: every corpus animation plays the same after
// optimization at every level, after unoptimization, with --careful, in a merge and in batch
// mode; the refusal and the fatal error; damaged inputs give outputs that giflib reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "animation.h"
#include "cli.h"
#include "corpus.h"
#include "gif.h"
#include "giforacle.h"
#include "playback.h"
#include "tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// Hides the testsupport class of the same name inside this namespace. str() gives run_in the
// directory as the plain string that the cwd field takes.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tessark_opt") {}
  std::string str() const { return path().string(); }
};

// The stream closes when the function returns, so the bytes are on disk before a test starts the
// binary on the file. Binary mode keeps the GIF bytes unchanged.
void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using testsupport::join;

// Runs the binary inside dir, so relative names in args such as out.gif land there and go away
// with it. Corpus inputs are passed by their own path instead.
CliResult run_in(const TempDir& dir, const std::vector<std::string>& args) {
  return run_tessark({.args = args, .cwd = dir.str()});
}

// Returns an empty string when both files play the same, else a description of a difference, so
// that callers can compare the result with "" and have the reason printed on failure.
std::string plays_like(const OracleGif& have, const OracleGif& want, const std::string& name,
                       bool frame_by_frame = false) {
  std::string d = timeline_difference(have, want, Reading::background_color, frame_by_frame);
  // A mismatch under the background reading is not final: agreeing under the clear reading is
  // enough too, unless the file is listed in background_reading_only. When both readings disagree,
  // the text returned is that of the clear one.
  if (d.empty() && !background_reading_only.count(name))
    d = timeline_difference(have, want, Reading::clear, frame_by_frame);
  return d;
}

// Split in two so that no case runs long.
const std::vector<std::vector<std::string>> option_groups[] = {
    {{"-O1"}, {"-O2"}, {"-O3"}},
    {{"-U", "-O1"}, {"-U", "-O3"}, {"--careful", "-O3"}, {"-O3", "--optimize=keep-empty"}},
};
// Indexed by the same group number as option_groups, so the order must match. A new group also
// needs its number in the testing::Values list below.
const char* const group_names[] = {"levels", "variants"};

// Cases per corpus file, so that the files run in parallel.
using RealCase = std::tuple<fs::path, int>;
// The parameter is a corpus file and an index into option_groups. One case runs all option sets of
// its group, one after the other.
class CliOptimizeReal : public testing::TestWithParam<RealCase> {};

TEST_P(CliOptimizeReal, PlaysTheSame) {
  const auto& [path, group] = GetParam();
#if defined(TESSARK_SANITIZED)
  // The one true-color mosaic takes minutes under the sanitizers; the optimizer tests build
  // a smaller one.
  if (fs::file_size(path) > 512 * 1024) GTEST_SKIP() << "large file";
#endif
  TempDir dir;
  const std::string name = path.filename().string();
  // The reference is decoded once from the untouched input and serves for all option sets of the
  // group.
  const OracleGif want = describe_file(path);
  for (const auto& opts : option_groups[group]) {
    // A copy, because the file arguments are appended to it while option_groups stays constant.
    std::vector<std::string> args = opts;
    args.insert(args.end(), {path.string(), "-o", "out.gif"});
    SCOPED_TRACE(join(args));
    const CliResult r = run_in(dir, args);
    // A read error counts, but the output is written all the same.
    ASSERT_EQ(r.status, r.err.find("read error") != std::string::npos ? 1 : 0) << r.err;
    // Looks at the last option, so --optimize=keep-empty has to stay at the end of its set. Only
    // this variant is held to a frame by frame comparison; the others are compared as timelines.
    const bool keep_empty = opts.back() == "--optimize=keep-empty";
    EXPECT_EQ(plays_like(oracle_read_file(dir / "out.gif"), want, name, keep_empty), "");
  }
}

// Appends the group name to the corpus name, giving an ending such as "_levels" or "_variants", so
// the two cases of one file can be told apart in the test list.
std::string real_case_name(const testing::TestParamInfo<RealCase>& c) {
  return corpus_test_name({std::get<0>(c.param), c.index}) + "_" +
         group_names[std::get<1>(c.param)];
}

// Combine pairs each real file with both group numbers, so ten files would give twenty cases.
INSTANTIATE_TEST_SUITE_P(Files, CliOptimizeReal,
                         testing::Combine(testing::ValuesIn(corpus_files("real")),
                                          testing::Values(0, 1)),
                         real_case_name);

// The bench files are large: one case per file and level.
struct BenchCase {
  fs::path path;
  // Points at a string literal from bench_cases, which lives as long as the program, so copying
  // the struct is harmless.
  const char* level;
};

// Makes three cases for a file, so two bench files would give six. With no bench files the list is
// empty and the suite has no cases.
std::vector<BenchCase> bench_cases() {
  std::vector<BenchCase> cases;
  for (const auto& path : corpus_files("bench"))
    for (const char* level : {"-O1", "-O2", "-O3"}) cases.push_back({path, level});
  return cases;
}

class CliOptimizeBench : public testing::TestWithParam<BenchCase> {};

TEST_P(CliOptimizeBench, PlaysTheSame) {
#if defined(TESSARK_SANITIZED)
  // Minutes of large frames under the sanitizers would find nothing the small files do not.
  GTEST_SKIP() << "bench files are checked in the unsanitized build";
#endif
  TempDir dir;
  const fs::path& path = GetParam().path;
  const std::string name = path.filename().string();
  const CliResult r = run_in(dir, {GetParam().level, path.string(), "-o", "out.gif"});
  // A read error is not tolerated here, unlike in the real files' test: the status must be 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(plays_like(oracle_read_file(dir / "out.gif"), describe_file(path), name), "");
}

// The level is taken from its second character on, so "-O2" becomes "O2". A dash is not allowed in
// a googletest parameter name.
std::string bench_case_name(const testing::TestParamInfo<BenchCase>& c) {
  return corpus_test_name({c.param.path, c.index}) + "_" + std::string(c.param.level + 1);
}

INSTANTIATE_TEST_SUITE_P(Files, CliOptimizeBench, testing::ValuesIn(bench_cases()),
                         bench_case_name);
// The bench folder may be absent.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CliOptimizeBench);

// What merging, cropping or flipping make of the inputs, optimization must keep.
TEST(CliOptimize, OptimizedOutputsPlayAsTheirPlainCopies) {
  TempDir dir;
  const fs::path real = corpus_dir("real");
  const std::string a = (real / "pillow-dispose_prev.gif").string();
  const std::string b = (real / "wuffs-animated-red-blue.gif").string();
  const std::string c = (real / "pillow-dispose_bgnd_transparency.gif").string();
  const std::string d = (real / "wuffs-muybridge.gif").string();
  const std::vector<std::vector<std::string>> cases = {
      {a, c},
      {b, d, c},
      {"-U", c, d},
      {"--crop", "10,10+40x30", a},
      {"--flip-horizontal", b, "--flip-vertical", a},
      {"--rotate-90", a},
  };
  for (const auto& inputs : cases) {
    std::vector<std::string> plain = inputs;
    plain.insert(plain.end(), {"-o", "plain.gif"});
    // Stops the test when the plain run fails, since out.gif would have nothing to be measured
    // against.
    ASSERT_EQ(run_in(dir, plain).status, 0) << join(plain);
    const OracleGif want = oracle_read_file(dir / "plain.gif");
    for (const char* level : {"-O1", "-O2", "-O3"}) {
      // The level goes before the inputs and their options, which keep the order they had in the
      // plain run.
      std::vector<std::string> args = {level};
      args.insert(args.end(), inputs.begin(), inputs.end());
      args.insert(args.end(), {"-o", "out.gif"});
      SCOPED_TRACE(join(args));
      const CliResult r = run_in(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      // Only the background reading is tried here, with no second chance under the clear reading
      // as plays_like gives.
      EXPECT_EQ(timeline_difference(oracle_read_file(dir / "out.gif"), want,
                                    Reading::background_color),
                "");
    }
  }
}

// Both batch inputs are copies of one file, so each must end up byte for byte equal to a separate
// -O3 run on it. That also shows that the first file leaves nothing behind that changes the
// second.
TEST(CliOptimize, BatchModeOptimizesEachFileInPlace) {
  TempDir dir;
  const fs::path src = corpus_dir("real") / "pillow-dispose_bgnd_transparency.gif";
  for (const char* name : {"a.gif", "b.gif"}) fs::copy_file(src, dir / name);
  ASSERT_EQ(run_in(dir, {"-O3", src.string(), "-o", "merged.gif"}).status, 0);
  const CliResult r = run_in(dir, {"-b", "-O3", "a.gif", "b.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"a.gif", "b.gif"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_bytes(dir / name), read_bytes(dir / "merged.gif"));
  }
}

// Lossy compression may change pixels, so the pictures are not compared. The image count must stay
// the same and the output must be smaller than the source.
TEST(CliOptimize, LossyOutputKeepsTheTimeline) {
  TempDir dir;
  const fs::path src = corpus_dir("real") / "wuffs-gifplayer-muybridge.gif";
  const OracleGif in = describe_file(src);
  const CliResult r = run_in(dir, {"--lossy=80", "-O3", src.string(), "-o", "out.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const OracleGif out = oracle_read_file(dir / "out.gif");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.images.size(), in.images.size());
  EXPECT_LT(fs::file_size(dir / "out.gif"), fs::file_size(src));
}

// Unoptimizing happens as the input is read, so a selected frame is the whole picture.
TEST(CliOptimize, UnoptimizedInputsGiveFullFramesToSelections) {
  TempDir dir;
  const fs::path src = corpus_dir("real") / "pillow-dispose_bgnd_transparency.gif";
  const OracleGif in = describe_file(src);
  const auto pictures = composite(in, Reading::clear);
  // The selection below is compared with pictures[2], which needs at least three composited
  // frames.
  ASSERT_GE(pictures.size(), 3u);

  const CliResult all = run_in(dir, {"-U", src.string(), "-o", "all.gif"});
  ASSERT_EQ(all.status, 0) << all.err;
  const OracleGif full = oracle_read_file(dir / "all.gif");
  EXPECT_EQ(plays_like(full, in, src.filename().string(), true), "");
  // After -U every image has the size of the screen, whatever part of it the input's frame
  // covered.
  for (const OracleImage& im : full.images) {
    EXPECT_EQ(im.width, full.screen_width);
    EXPECT_EQ(im.height, full.screen_height);
  }

  // Frame numbers start at 0, so #2 is the third frame and must match pictures[2]. Composited
  // alone, a partial frame would leave the rest of the screen clear; equality shows that the
  // selection got the full picture.
  const CliResult one = run_in(dir, {"-U", src.string(), "#2", "-o", "one.gif"});
  ASSERT_EQ(one.status, 0) << one.err;
  const OracleGif sel = oracle_read_file(dir / "one.gif");
  ASSERT_EQ(sel.images.size(), 1u);
  EXPECT_EQ(composite(sel, Reading::clear)[0].rgba, pictures[2].rgba);
}

// Two small animations are built to need 257 colors in one frame, each in its own way, and the
// exact messages and exit status are checked.
TEST(CliOptimize, RefusalsAndTheFatalError) {
  TempDir dir;
  // The second frame adds a 257th color from its own table.
  AnimFrame plain, local;
  // Columns 0 to 255 use all 256 global colors. The local frame then adds column 256 in a color of
  // its own table, so the picture after frame #1 shows 256 + 1 = 257 colors.
  plain.width = 256;
  for (int i = 0; i < 256; ++i) plain.pixels.push_back(uint8_t(i));
  local.left = 256;
  local.pixels = {0};
  local.local = anim_colors(300, 1);
  auto locals = make_animation(257, 1, anim_colors(0, 256), 0, {plain, local});
  write_file(dir / "local.gif", write_to_bytes(locals.get()));

  // 256 colors in the last frame and one untouched transparent pixel, once the middle frame's
  // "previous" disposal is dropped, with no local colormap to retry with.
  AnimFrame first, middle, last;
  first.pixels = {5};
  first.transparent = 0;
  middle.pixels = {6};
  middle.disposal = 3;
  // The last frame covers columns 2 to 257 with all 256 colors. Column 0 was painted earlier and
  // column 1 by no frame, so it is still transparent: 256 + 1 = 257 entries.
  last.left = 2;
  last.width = 256;
  for (int i = 0; i < 256; ++i) last.pixels.push_back(uint8_t(i));
  auto crowded = make_animation(258, 1, anim_colors(0, 256), 0, {first, middle, last});
  write_file(dir / "crowded.gif", write_to_bytes(crowded.get()));

  const std::string long_refusal =
      "tessark:local.gif: warning: GIF too complex to unoptimize\n"
      "  (Frame #1 shows 257 colors counting transparency, and a frame holds 256.\n"
      "  Try running the GIF through 'tessark --colors=255' first.)\n";
  const std::string local_tables =
      "tessark: warning: too many colors, using local colormaps\n"
      "  (You may want to try '--colors 256'.)\n";
  // err is the whole of standard error, so missing, extra or reordered messages fail the case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Giving local.gif twice repeats the refusal without its explanation, while the warning about
  // local colormaps comes once at the end. A refusal leaves the status at 0; the fatal error sets
  // it to 1.
  const Case cases[] = {
      {{"-U", "local.gif", "-o", "x.gif"}, 0, long_refusal + local_tables},
      {{"-U", "local.gif", "local.gif", "-o", "xx.gif"}, 0,
       long_refusal + "tessark:local.gif: warning: GIF too complex to unoptimize\n" +
           local_tables},
      {{"-O1", "crowded.gif", "-o", "y.gif"}, 1,
       "tessark: fatal error: 257 colors required in a frame (256 is max)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    const CliResult r = run_in(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // A refused input is written as it was.
  EXPECT_EQ(plays_like(oracle_read_file(dir / "x.gif"), describe_file(dir / "local.gif"),
                       "local.gif", true),
            "");
  // The fatal error must come before any output file is made.
  EXPECT_FALSE(fs::exists(dir / "y.gif"));
}

// A damaged input may fail, but in an orderly way: status 0 or 1, which a crash would not give. An
// output need not exist, yet one that does must decode without an error.
TEST(CliOptimize, DamagedInputsGiveReadableOutputs) {
  TempDir dir;
  for (const auto& path : corpus_files("damaged")) {
    for (const std::vector<std::string>& opts :
         {std::vector<std::string>{"-O3"}, std::vector<std::string>{"-U", "-O3"}}) {
      std::vector<std::string> args = opts;
      args.insert(args.end(), {path.string(), "-o", "out.gif"});
      SCOPED_TRACE(join(args));
      std::error_code ec;
      // Removes the result of the previous run, which would otherwise be taken for this one's when
      // no output is written. The error_code form does not throw.
      fs::remove(dir / "out.gif", ec);
      const CliResult r = run_in(dir, args);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
      if (fs::exists(dir / "out.gif")) {
        EXPECT_EQ(oracle_read_file(dir / "out.gif").error, "");
      }
    }
  }
}

}  // namespace
