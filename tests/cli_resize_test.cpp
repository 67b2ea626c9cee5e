// Resizing through the built binary: the size each option form gives, what an animation keeps
// (frames, delays, loop, transparency), optimized inputs against their composited frames, and
// the color limit. Outputs are decoded and composited with giflib.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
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
using testsupport::OracleFrame;
using testsupport::OracleGif;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tessark_resize") {}
};

fs::path real(const std::string& name) { return testsupport::corpus_dir("real") / name; }

using testsupport::join;

// Runs tessark with args + in -o out; expects success without a word on resizing (inputs may
// still draw warnings of their own).
OracleGif resized(const std::vector<std::string>& args, const fs::path& in, const fs::path& out) {
  std::vector<std::string> all = args;
  all.push_back(in.string());
  all.push_back("-o");
  all.push_back(out.string());
  CliResult r = testsupport::run_tessark({.args = all});
  EXPECT_EQ(r.status, 0) << join(all) << "\n" << r.err;
  EXPECT_EQ(r.err.find("resizing"), std::string::npos) << join(all) << "\n" << r.err;
  return testsupport::oracle_read_file(out);
}

// Frame count, delays, loop; every frame inside the screen.
void expect_animation_kept(const OracleGif& have, const OracleGif& want, const std::string& what) {
  ASSERT_EQ(have.error, "") << what;
  ASSERT_EQ(have.images.size(), want.images.size()) << what;
  EXPECT_EQ(have.loopcount, want.loopcount) << what;
  for (size_t i = 0; i < have.images.size(); ++i) {
    const auto& im = have.images[i];
    EXPECT_EQ(im.delay, want.images[i].delay) << what << " frame " << i;
    EXPECT_LE(im.left + im.width, have.screen_width) << what << " frame " << i;
    EXPECT_LE(im.top + im.height, have.screen_height) << what << " frame " << i;
  }
}

const char* const methods[] = {"point",  "sample",   "fast",     "box",      "mix",    "good",
                               "catrom", "lanczos2", "lanczos3", "lanczos", "mitchell"};

TEST(CliResize, EveryFormGivesItsSize) {
  // wuffs-muybridge is 30x20, 15 frames.
  struct Case {
    std::vector<std::string> args;
    int w, h;
  } cases[] = {
      {{"--resize", "15x10"}, 15, 10},
      {{"--resize", "_x10"}, 15, 10},
      {{"--resize", "45x_"}, 45, 30},
      {{"--resize", "7x40"}, 7, 40},
      {{"--resize-width", "45"}, 45, 30},
      {{"--resize-height", "5"}, 8, 5},
      {{"--resize-fit", "100x100"}, 30, 20},
      {{"--resize-fit", "15x15"}, 15, 10},
      {{"--resize-fit", "_x4"}, 6, 4},
      {{"--resize-fit-width", "10"}, 10, 7},
      {{"--resize-fit-height", "4"}, 6, 4},
      {{"--resize-fit-width", "300"}, 30, 20},
      {{"--scale", "2"}, 60, 40},
      {{"--scale", "0.5x2"}, 15, 40},
      {{"--scale", "1/3"}, 10, 7},
      {{"--res", "3x3"}, 3, 3},
  };
  TempDir dir;
  const fs::path in = real("wuffs-muybridge.gif");
  const OracleGif want = testsupport::oracle_read_file(in);
  for (const Case& c : cases) {
    const OracleGif have = resized(c.args, in, dir / "out.gif");
    EXPECT_EQ(have.screen_width, c.w) << join(c.args);
    EXPECT_EQ(have.screen_height, c.h) << join(c.args);
    expect_animation_kept(have, want, join(c.args));
  }
}

TEST(CliResize, MethodWordsAndAliasesAllWork) {
  TempDir dir;
  const fs::path in = real("pillow-iss634.gif");
  const OracleGif want = testsupport::oracle_read_file(in);
  for (const char* m : methods)
    for (const char* opt : {"--resize-method", "--scale-method"}) {
      const OracleGif have = resized({opt, m, "--scale", "0.5"}, in, dir / "out.gif");
      EXPECT_EQ(have.screen_width, 123) << m;
      EXPECT_EQ(have.screen_height, 123) << m;
      expect_animation_kept(have, want, m);
    }
}

TEST(CliResize, ErrorsAndLimits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--resize", "65536x1"}, 1,
       "tessark: fatal error: new image is too large (max size 65535x65535)\n"},
      {{"--resize-method", "point", "--resize", "65535x1"}, 0, ""},
      {{"--scale", "7000"}, 1,
       "tessark: fatal error: new image is too large (max size 65535x65535)\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {real("imagegif-samples_sample_1.gif").string(), "-o",
                             (dir / "out.gif").string()});
    const CliResult r = testsupport::run_tessark({.args = args});
    EXPECT_EQ(r.status, c.status) << join(args);
    EXPECT_EQ(r.err, c.err) << join(args);
  }
}

// The screen an output starts from: the input's, widened to cover every frame.
std::pair<int, int> covering_screen(const OracleGif& g) {
  int w = g.screen_width, h = g.screen_height;
  for (const auto& im : g.images) w = std::max(w, im.left + im.width), h = std::max(h, im.top + im.height);
  return {w, h};
}

// Every real GIF, halved by the default method and (the smaller ones, to keep the suite
// quick) by Lanczos-3: readable by giflib, sized as asked, its animation kept.
TEST(CliResize, CorpusHalved) {
  TempDir dir;
  for (const fs::path& in : testsupport::corpus_files("real")) {
    const OracleGif want = testsupport::oracle_read_file(in);
    const auto size = fs::file_size(in);
    if (!want.error.empty() || size > 400000) continue;
    const auto [sw, sh] = covering_screen(want);
    for (const char* m : {"mix", "lanczos3"}) {
      if (size > 100000 && std::string(m) != "mix") continue;
      const std::string what = in.filename().string() + " " + m;
      const OracleGif have = resized({"--resize-method", m, "--scale", "0.5"}, in, dir / "o.gif");
      EXPECT_EQ(have.screen_width, std::max(1, int(sw * 0.5 + 0.5))) << what;
      EXPECT_EQ(have.screen_height, std::max(1, int(sh * 0.5 + 0.5))) << what;
      expect_animation_kept(have, want, what);
    }
  }
}

TEST(CliResize, BenchAnimationHalved) {
  TempDir dir;
  const fs::path in = testsupport::corpus_dir("bench") / "testsrc2-480x270-150f.gif";
  const OracleGif want = testsupport::oracle_read_file(in);
  const OracleGif have = resized({"--scale", "0.5"}, in, dir / "out.gif");
  EXPECT_EQ(have.screen_width, 240);
  EXPECT_EQ(have.screen_height, 135);
  expect_animation_kept(have, want, in.filename().string());
}

// Counts opaque pixels of any input rectangle of one frame in constant time.
class OpacityCounts {
 public:
  OpacityCounts(const OracleFrame& fr, int w, int h) : w_(w), h_(h), sum_(size_t(w + 1) * (h + 1)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        at(x + 1, y + 1) = at(x, y + 1) + at(x + 1, y) - at(x, y) +
                           (fr.rgba[size_t((y * w + x) * 4 + 3)] != 0);
  }
  // Opaque pixels in [x0, x1) x [y0, y1), clipped to the screen.
  long count(int x0, int y0, int x1, int y1) const {
    x0 = std::clamp(x0, 0, w_), x1 = std::clamp(x1, 0, w_);
    y0 = std::clamp(y0, 0, h_), y1 = std::clamp(y1, 0, h_);
    return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
  }

 private:
  long& at(int x, int y) { return sum_[size_t(y * (w_ + 1) + x)]; }
  long at(int x, int y) const { return sum_[size_t(y * (w_ + 1) + x)]; }
  int w_, h_;
  std::vector<long> sum_;
};

// Input pixels [lo, hi) that output position o draws on, halving n input positions: the
// area under it for box and mix, the stretched kernel's support for the others.
struct Reach {
  int lo, hi;
};
Reach reach(int o, int n, int nout, double radius) {
  const double f = double(n) / nout;
  if (radius == 0) return {int(std::floor(o * f)), int(std::ceil((o + 1) * f))};
  const double c = (o + 0.5) * f - 0.5;
  return {int(std::ceil(c - radius * f - 0.0001)), int(std::floor(c + radius * f + 0.0001)) + 1};
}

// Where everything an output pixel draws on is transparent on the composited input, the
// output shows nothing there; where everything shows a color, the output shows one too.
TEST(CliResize, TransparentAreasStayTransparent) {
  const struct {
    const char* method;
    double radius;  // 0: area methods
  } kinds[] = {{"box", 0}, {"mix", 0}, {"catrom", 2}, {"lanczos3", 3}, {"mitchell", 2}};
  TempDir dir;
  std::map<std::string, long> clear_seen, shown_seen;
  for (const char* name :
       {"pillow-iss634.gif", "wuffs-animated-red-blue.gif", "pillow-dispose_bgnd_transparency.gif",
        "pillow-transparent.gif", "pillow-star.gif", "pillow-dispose_prev_first_frame.gif"})
    for (const auto& k : kinds) {
      const std::string what = std::string(name) + " " + k.method;
      const OracleGif src = testsupport::oracle_read_file(real(name));
      const OracleGif out = resized({"--resize-method", k.method, "--scale", "0.5"}, real(name),
                                    dir / "out.gif");
      const auto in_frames = testsupport::composite(src);
      const auto out_frames = testsupport::composite(out);
      ASSERT_EQ(in_frames.size(), out_frames.size()) << what;
      const int sw = src.screen_width, sh = src.screen_height;
      const int nw = out.screen_width, nh = out.screen_height;
      long& checked_clear = clear_seen[k.method];
      long& checked_shown = shown_seen[k.method];
      for (size_t f = 0; f < in_frames.size(); ++f) {
        const OpacityCounts counts(in_frames[f], sw, sh);
        for (int y = 0; y < nh; ++y)
          for (int x = 0; x < nw; ++x) {
            Reach rx = reach(x, sw, nw, k.radius), ry = reach(y, sh, nh, k.radius);
            rx.lo = std::max(rx.lo, 0), rx.hi = std::min(rx.hi, sw);
            ry.lo = std::max(ry.lo, 0), ry.hi = std::min(ry.hi, sh);
            const long opaque = counts.count(rx.lo, ry.lo, rx.hi, ry.hi);
            const bool shown = out_frames[f].rgba[size_t((y * nw + x) * 4 + 3)] != 0;
            if (opaque == 0) {
              ASSERT_FALSE(shown) << what << " frame " << f << " at " << x << "," << y;
              ++checked_clear;
            } else if (opaque == long(rx.hi - rx.lo) * (ry.hi - ry.lo)) {
              ASSERT_TRUE(shown) << what << " frame " << f << " at " << x << "," << y;
              ++checked_shown;
            }
          }
      }
    }
  for (const auto& k : kinds) {
    EXPECT_GT(clear_seen[k.method], 0) << k.method;
    EXPECT_GT(shown_seen[k.method], 0) << k.method;
  }
}

// ---- optimized inputs against their composited frames

void put16(gifbuild::Bytes& b, int v) {
  b.push_back(uint8_t(v & 255));
  b.push_back(uint8_t(v >> 8));
}

// The frames as shown, each a full-screen frame with its own palette of exactly the colors it
// shows, cleared before the next; index 255 is transparent. Empty when a frame shows more than 255 colors.
gifbuild::Bytes full_frames(const OracleGif& g) {
  gifbuild::Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put16(b, g.screen_width);
  put16(b, g.screen_height);
  b.insert(b.end(), {0, 0, 0});
  if (g.loopcount >= 0) {
    b.insert(b.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1});
    put16(b, int(g.loopcount));
    b.push_back(0);
  }
  for (const OracleFrame& fr : testsupport::composite(g)) {
    std::map<uint32_t, uint8_t> index;
    std::vector<uint8_t> palette(256 * 3), pixels;
    for (size_t p = 0; p < fr.rgba.size(); p += 4) {
      if (fr.rgba[p + 3] == 0) {
        pixels.push_back(255);
        continue;
      }
      const uint32_t key = uint32_t(fr.rgba[p]) << 16 | uint32_t(fr.rgba[p + 1]) << 8 | fr.rgba[p + 2];
      auto [it, added] = index.emplace(key, uint8_t(index.size()));
      if (added) {
        if (index.size() > 255) return {};
        std::copy(&fr.rgba[p], &fr.rgba[p] + 3, &palette[size_t(it->second) * 3]);
      }
      pixels.push_back(it->second);
    }
    b.insert(b.end(), {0x21, 0xF9, 4, 0x09});  // cleared after showing; transparency on
    put16(b, fr.delay);
    b.insert(b.end(), {255, 0, 0x2C});
    put16(b, 0);
    put16(b, 0);
    put16(b, g.screen_width);
    put16(b, g.screen_height);
    b.push_back(0x87);  // local table of 256 entries
    b.insert(b.end(), palette.begin(), palette.end());
    const gifbuild::Bytes lzw = gifbuild::lzw_data(8, gifbuild::codes_for_pixels(8, pixels));
    b.insert(b.end(), lzw.begin(), lzw.end());
  }
  b.push_back(0x3B);
  return b;
}

// Resizing an optimized animation resamples the same composited screens as resizing its full
// frames, so the two may differ only
// - within filter reach of a frame's rectangle, where the frame's own palette lacks a color
//   that the full frame's palette has;
// - where a pixel kept the previous frame's color for being at least as close as any palette
//   entry (both stay near the same desired color: a few levels);
// - along frames restored to the background: such a frame clears its whole output rectangle,
//   which rounds outward by up to one pixel, so a sliver next to it shows nothing.
// Measured on these files: at most 1.1% of shown pixels differ in color, 1.1% in coverage,
// by a mean of 0.31 levels per channel. The bounds leave room for rounding, not for a wrong
// screen replay, which moves whole frames' worth of pixels.
TEST(CliResize, OptimizedInputMatchesItsCompositedFrames) {
  TempDir dir;
  int compared = 0;
  for (const char* name : {"wuffs-animated-red-blue.gif", "pillow-dispose_prev.gif",
                           "pillow-dispose_bgnd.gif", "pillow-dispose_bgnd_transparency.gif",
                           "pillow-dispose_none_load_end.gif", "pillow-transparent_dispose.gif"})
    for (const char* m : {"mix", "lanczos3", "mitchell"}) {
      const std::string what = std::string(name) + " " + m;
      const OracleGif src = testsupport::oracle_read_file(real(name));
      const gifbuild::Bytes full = full_frames(src);
      if (full.empty()) continue;  // a frame shows more colors than one palette holds
      ++compared;
      {
        std::ofstream f(dir / "full.gif", std::ios::binary);
        f.write(reinterpret_cast<const char*>(full.data()), std::streamsize(full.size()));
      }
      const std::vector<std::string> args = {"--resize-method", m, "--scale", "0.5"};
      const auto a = testsupport::composite(resized(args, real(name), dir / "a.gif"));
      const auto b = testsupport::composite(resized(args, dir / "full.gif", dir / "b.gif"));
      ASSERT_EQ(a.size(), b.size()) << what;
      long shown = 0, differ = 0, sum = 0, clear_differ = 0;
      for (size_t f = 0; f < a.size(); ++f)
        for (size_t p = 0; p < a[f].rgba.size(); p += 4) {
          const bool a_shows = a[f].rgba[p + 3] != 0, b_shows = b[f].rgba[p + 3] != 0;
          if (!a_shows && !b_shows) continue;
          ++shown;
          if (a_shows != b_shows) {
            ++clear_differ;
            continue;
          }
          int d = 0;
          for (int c = 0; c < 3; ++c) d += std::abs(a[f].rgba[p + c] - b[f].rgba[p + c]);
          differ += d != 0;
          sum += d;
        }
      ASSERT_GT(shown, 0) << what;
      EXPECT_LE(double(differ) / double(shown), 0.03) << what;
      EXPECT_LE(double(clear_differ) / double(shown), 0.02) << what;
      EXPECT_LE(double(sum) / double(shown) / 3, 1.0) << what;
    }
  EXPECT_GE(compared, 15);
}

// ---- added colors

int max_colormap(const OracleGif& g) {
  int n = g.has_global ? int(g.global.size()) : 0;
  for (const auto& im : g.images) n = std::max(n, int(im.local.size()));
  return n;
}

TEST(CliResize, ResizeColorsStaysWithinItsLimit) {
  TempDir dir;
  int grew = 0;
  for (const char* name : {"pillow-text_mono.gif", "wuffs-animated-red-blue.gif", "pillow-star.gif",
                           "imagegif-samples_anim-gr.gif", "pillow-dispose_bgnd.gif", "wuffs-hat.gif"})
    for (const char* limit : {"16", "64"}) {
      const std::string what = std::string(name) + " " + limit;
      const OracleGif plain =
          resized({"--resize-method", "lanczos3", "--scale", "0.3"}, real(name), dir / "p.gif");
      const OracleGif more = resized({"--resize-method", "lanczos3", "--scale", "0.3",
                                      "--resize-colors", limit},
                                     real(name), dir / "m.gif");
      const int n = std::stoi(limit);
      EXPECT_GE(max_colormap(more), max_colormap(plain)) << what;
      EXPECT_LE(max_colormap(more), std::max(n, max_colormap(plain))) << what;
      grew += max_colormap(more) > max_colormap(plain);
    }
  EXPECT_GT(grew, 0);
}

// Large frames are filtered on worker threads, each row as one thread would compute it: the
// output must not change with the thread count.
struct ThreadsCase {
  const char* file;
  std::vector<std::string> options;
};

class CliResizeThreads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(CliResizeThreads, OutputsMatchOneThread) {
  const ThreadsCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {real(c.file).string(), "-o", "-"});
  CliResult runs[2];
  for (int i = 0; i < 2; ++i)
    runs[i] = testsupport::run_tessark(
        {.args = args, .env = {"TESSARK_THREADS=" + std::to_string(i ? 3 : 1)}});
  EXPECT_EQ(runs[0].status, 0) << c.file << "\n" << runs[0].err;
  EXPECT_EQ(runs[1].status, runs[0].status) << c.file;
  EXPECT_EQ(runs[1].err, runs[0].err) << c.file;
  EXPECT_TRUE(runs[1].out == runs[0].out) << c.file << ": output bytes differ";
}

const ThreadsCase resize_threads_cases[] = {
    {"wuffs-gifplayer-muybridge.gif", {"--resize-method", "lanczos3", "--scale", "0.6"}},
    {"pillow-iss634.gif", {"--resize-method", "catrom", "--scale", "1.2"}},
    {"wuffs-harvesters.gif", {"--resize-method", "mitchell", "--resize", "600x_"}},
};

std::string method_name(const testing::TestParamInfo<ThreadsCase>& c) {
  return c.param.options[1];
}

INSTANTIATE_TEST_SUITE_P(Files, CliResizeThreads, testing::ValuesIn(resize_threads_cases),
                         method_name);

}  // namespace
