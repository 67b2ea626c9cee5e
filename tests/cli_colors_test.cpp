// Color reduction through the built binary: outputs decoded with giflib and compared image by
// image with their inputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
using testsupport::OracleColor;
using testsupport::OracleGif;
using testsupport::OracleImage;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tessark_colors") {}
};

using testsupport::join;

using Rgb = std::array<int, 3>;

Rgb rgb(const OracleColor& c) { return {c.r, c.g, c.b}; }

const std::vector<OracleColor>& palette_of(const OracleGif& g, const OracleImage& im) {
  return im.has_local ? im.local : g.global;
}

// The opaque colors a palette would be chosen from, as the histogram counts them: every
// opaque pixel, and the background color where frames are disposed to it.
std::set<Rgb> source_colors(const OracleGif& g) {
  std::set<Rgb> colors;
  bool disposed = false;
  for (const OracleImage& im : g.images) {
    const auto& cm = palette_of(g, im);
    std::vector<bool> seen(256, false);
    for (const uint8_t p : im.pixels) seen[p] = true;
    for (size_t k = 0; k < cm.size() && k < 256; ++k)
      if (seen[k] && int(k) != im.transparent) colors.insert(rgb(cm[k]));
    disposed |= im.disposal == 2;
  }
  if (disposed && !g.images.empty() && g.images[0].transparent < 0 &&
      size_t(g.background) < g.global.size())
    colors.insert(rgb(g.global[size_t(g.background)]));
  return colors;
}

bool has_local(const OracleGif& g) {
  for (const OracleImage& im : g.images)
    if (im.has_local) return true;
  return false;
}

struct Expect {
  int max_colors = 256;                // opaque colors per image
  const std::set<Rgb>* allowed = nullptr;  // every opaque pixel's color, when given
  bool same_colors = false;            // every opaque pixel keeps its color
};

// Same frames, timing, loop and transparency; at most max_colors opaque colors per image.
void expect_reduced(const OracleGif& in, const OracleGif& out, const Expect& e,
                    const std::string& what) {
  ASSERT_EQ(out.error, "") << what;
  ASSERT_EQ(out.images.size(), in.images.size()) << what;
  EXPECT_EQ(out.loopcount, in.loopcount) << what;
  for (size_t i = 0; i < in.images.size(); ++i) {
    const OracleImage &a = in.images[i], &b = out.images[i];
    const std::string where = what + " image " + std::to_string(i);
    ASSERT_EQ(b.pixels.size(), a.pixels.size()) << where;
    EXPECT_EQ(b.delay, a.delay) << where;
    using Rect = std::array<int, 4>;
    EXPECT_EQ((Rect{b.left, b.top, b.width, b.height}), (Rect{a.left, a.top, a.width, a.height}))
        << where;
    const auto &acm = palette_of(in, a), &bcm = palette_of(out, b);
    // Per output index, whether it is used and may be used; pixels are checked by index.
    std::vector<bool> used_index(256, false), allowed(256, true);
    for (size_t k = 0; k < bcm.size() && e.allowed; ++k) allowed[k] = e.allowed->count(rgb(bcm[k]));
    // Plain comparisons per pixel: assertion macros would dominate the run time.
    for (size_t p = 0; p < a.pixels.size(); ++p) {
      const uint8_t u = a.pixels[p], v = b.pixels[p];
      const bool was_transparent = a.transparent == u;
      if ((b.transparent == v) != was_transparent)
        FAIL() << where << " pixel " << p << ": transparency changed";
      if (was_transparent) continue;
      if (v >= bcm.size() || !allowed[v]) FAIL() << where << " pixel " << p << ": index " << int(v);
      used_index[v] = true;
      if (e.same_colors && u < acm.size() && !(bcm[v] == acm[u]))
        FAIL() << where << " pixel " << p << " changed color";
    }
    std::set<Rgb> used;
    for (size_t k = 0; k < bcm.size(); ++k)
      if (used_index[k]) used.insert(rgb(bcm[k]));
    EXPECT_LE(int(used.size()), e.max_colors) << where;
  }
}

OracleGif reduce(const fs::path& in, const std::vector<std::string>& options, const TempDir& dir,
                 std::string* err = nullptr) {
  std::vector<std::string> args = options;
  args.push_back(in.string());
  args.push_back("-o");
  args.push_back((dir / "out.gif").string());
  const testsupport::CliResult r = testsupport::run_tessark({.args = args});
  EXPECT_EQ(r.status, 0) << join(args) << "\n" << r.err;
  EXPECT_EQ(r.err.find("not supported yet"), std::string::npos) << r.err;
  if (err) *err = r.err;
  return testsupport::oracle_read_file(dir / "out.gif");
}

// Animations with transparency and disposal, a photograph and a file of frame palettes.
const char* const matrix_files[] = {"pillow-dispose_bgnd_transparency.gif", "wuffs-muybridge.gif",
                                    "pillow-different_transparency.gif", "pillow-hopper.gif"};

TEST(CliColors, EveryMethodAndDitherKeepsTheLimitAndTransparency) {
  TempDir dir;
  for (const char* name : matrix_files) {
    const fs::path in = testsupport::corpus_dir("real") / name;
    const OracleGif src = testsupport::oracle_read_file(in);
    ASSERT_EQ(src.error, "") << name;
    const size_t ncolors = source_colors(src).size();
    for (const int n : {2, 16, 64, 256})
      for (const char* method : {"diversity", "blend-diversity", "median-cut"})
        for (const char* dither : {"none", "floyd-steinberg", "o8", "halftone"}) {
          const std::vector<std::string> opts = {"--colors", std::to_string(n), "--color-method",
                                                 method, "--dither=" + std::string(dither)};
          // Within the limit the colors stay, unless a frame palette forces a new palette
          // that dithering may then spread.
          const bool keeps = ncolors <= size_t(n) &&
                             (!has_local(src) || std::string(dither) == "none");
          expect_reduced(src, reduce(in, opts, dir), {.max_colors = n, .same_colors = keeps},
                         std::string(name) + " " + join(opts));
        }
  }
}

// One case per file, so that the files run in parallel.
class CliColorsCorpus : public testing::TestWithParam<fs::path> {};

TEST_P(CliColorsCorpus, ReducedWithinTheLimit) {
  TempDir dir;
  const fs::path& in = GetParam();
  const OracleGif src = testsupport::oracle_read_file(in);
  if (!src.error.empty()) GTEST_SKIP() << "giflib cannot read it";
  for (const auto& opts : {std::vector<std::string>{"--colors", "64"},
                           std::vector<std::string>{"-k16", "--dither", "--color-method=median-cut"}}) {
    const int n = opts[0] == "-k16" ? 16 : 64;
    // The largest files once: dithering them again would only add minutes under sanitizers.
    if (n == 16 && fs::file_size(in) > 500000) continue;
    expect_reduced(src, reduce(in, opts, dir),
                   {.max_colors = n, .same_colors = source_colors(src).size() <= size_t(n) &&
                                                    !has_local(src) && opts.size() == 2},
                   in.filename().string() + " " + join(opts));
  }
}

std::vector<fs::path> colors_corpus() {
  std::vector<fs::path> files = testsupport::corpus_files("real");
  // One bench animation: many frames, every frame's colors reduced together.
  files.push_back(testsupport::corpus_dir("bench") / "testsrc2-480x270-150f.gif");
  return files;
}

INSTANTIATE_TEST_SUITE_P(Files, CliColorsCorpus, testing::ValuesIn(colors_corpus()),
                         testsupport::corpus_test_name);

std::set<Rgb> web_colors() {
  std::set<Rgb> s;
  for (int i = 0; i < 216; ++i) s.insert({i / 36 * 51, i / 6 % 6 * 51, i % 6 * 51});
  return s;
}

TEST(CliColors, FixedPalettes) {
  TempDir dir;
  const std::set<Rgb> web = web_colors();
  std::set<Rgb> gray, bw = {{0, 0, 0}, {255, 255, 255}};
  for (int i = 0; i < 256; ++i) gray.insert({i, i, i});
  FILE* f = fopen((dir / "cm.txt").c_str(), "w");
  ASSERT_TRUE(f);
  fputs("255 0 0\n0 0 255\n# a comment\n0x80 0x80 0x80\n", f);
  fclose(f);
  const std::set<Rgb> file_colors = {{255, 0, 0}, {0, 0, 255}, {128, 128, 128}};
  struct Case {
    std::vector<std::string> opts;
    const std::set<Rgb>* allowed;
    int max_colors;
  } const cases[] = {
      {{"--use-colormap", "web"}, &web, 216},
      {{"--use-colormap", "web", "--dither"}, &web, 216},
      {{"--use-colormap", "gray", "--dither=o4"}, &gray, 256},
      {{"--use-colormap", "grey"}, &gray, 256},
      {{"--gray"}, &gray, 256},
      {{"--use-colormap", "bw", "--dither=diagonal"}, &bw, 2},
      {{"--use-colormap", (dir / "cm.txt").string(), "--dither=ro64"}, &file_colors, 3},
      // Mapped to the web colors, then reduced to 32 of them.
      {{"--use-colormap", "web", "--colors", "32"}, &web, 32},
      {{"--use-colormap", "web", "--colors", "32", "--gamma", "1.8", "--dither"}, &web, 32},
  };
  for (const char* name : {"pillow-dispose_bgnd_transparency.gif", "pillow-hopper.gif",
                           "pillow-iss634.gif"}) {
    const fs::path in = testsupport::corpus_dir("real") / name;
    const OracleGif src = testsupport::oracle_read_file(in);
    for (const Case& c : cases)
      expect_reduced(src, reduce(in, c.opts, dir), {.max_colors = c.max_colors, .allowed = c.allowed},
                     std::string(name) + " " + join(c.opts));
  }
}

// sRGB decoding on the 0..32767 scale, independent of the program's tables.
double linear(int v) {
  const double x = v / 255.0;
  return 32767 * (x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
}

TEST(CliColors, GrayMapsByLuminance) {
  TempDir dir;
  // Pure red, green and blue, then white, as a 4x1 image.
  const std::vector<Rgb> colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  gifbuild::Bytes gif = gifbuild::Builder()
                            .screen(4, 1, 4)
                            .image({.width = 4, .height = 1,
                                    .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(".123"))})
                            .trailer()
                            .bytes();
  for (size_t i = 0; i < 4; ++i)
    for (size_t k = 0; k < 3; ++k) gif[13 + 3 * i + k] = uint8_t(colors[i][k]);
  FILE* f = fopen((dir / "rgb.gif").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(gif.data(), 1, gif.size(), f);
  fclose(f);
  const OracleGif src = testsupport::oracle_read_file(dir / "rgb.gif");
  ASSERT_EQ(src.error, "");
  ASSERT_EQ(src.images.at(0).pixels, (std::vector<uint8_t>{0, 1, 2, 3}));

  const OracleGif out = reduce(dir / "rgb.gif", {"--use-colormap", "gray"}, dir);
  ASSERT_EQ(out.error, "");
  const OracleImage& im = out.images.at(0);
  const int weights[3] = {306, 601, 117};
  for (int i = 0; i < 4; ++i) {
    double lum = 0;
    for (int k = 0; k < 3; ++k) lum += weights[k] * linear(colors[size_t(i)][size_t(k)]);
    lum /= 1024;
    int want = 0;
    for (int g = 1; g < 256; ++g)
      if (std::fabs(linear(g) - lum) < std::fabs(linear(want) - lum)) want = g;
    const Rgb have = rgb(out.global.at(im.pixels.at(size_t(i))));
    EXPECT_EQ(have, (Rgb{want, want, want})) << "color " << i;
  }
}

TEST(CliColors, Messages) {
  TempDir dir;
  const fs::path in = testsupport::corpus_dir("real") / "pillow-dispose_bgnd.gif";
  std::string err;
  (void)reduce(in, {"--colors", "256"}, dir, &err);
  EXPECT_NE(err.find("warning: trivial adaptive palette (only "), std::string::npos) << err;

  const testsupport::CliResult r =
      testsupport::run_tessark({.args = {"--dither=FS", in.string(), "-o", (dir / "x.gif").string()}});
  // Reported by the option parser; the output is written undithered, and the rejection fails
  // the run.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("FS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not a valid dither"), std::string::npos) << r.err;
}

}  // namespace
