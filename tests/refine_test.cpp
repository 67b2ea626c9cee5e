// The refined palette: its Lloyd rounds on random histograms against a brute-force error, the
// whole method on streams (color count, transparency, dithered averages), and the binary's
// output across thread counts and gamma settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "animation.h"
#include "cli.h"
#include "corpus.h"
#include "giforacle.h"
#include "quantize.h"
#include "refine.h"
#include "tempdir.h"

namespace {

using testsupport::AnimColor;
using testsupport::AnimFrame;
using Rgb = std::array<int, 3>;

// Checks palette refinement at three levels. Seeded random histograms go through a starting
// palette method and then refinement, with the error before and after measured by exhaustive
// search; small animations go through the whole color reduction and have their pixels read back;
// and the command-line program runs under several settings with its output bytes compared. The
// gamma setting is state shared by the whole process, so histogram tests hold a guard that sets it
// before any color is converted and puts back sRGB 2.2 at scope end. Building the histogram, the
// palette and the error under different gammas would compare distances from different color
// spaces.
struct GammaGuard {
  GammaGuard(int type, double gamma) { kc_set_gamma(type, gamma); }
  ~GammaGuard() { kc_set_gamma(gamma_srgb, 2.2); }
};

Rgb rgb(const Gif_Color& c) { return {c.c.comp.red, c.c.comp.green, c.c.comp.blue}; }

// Random 8-bit colors around a few centers (spread 0: uniform over the cube), with counts.
kchist random_histogram(unsigned seed, int ncolors, int centers, int spread) {
  // Raw generator output with modulo, not a standard distribution, gives the same colors for a
  // seed on every standard library.
  std::mt19937 rng(seed);
  // The uniform case passes 0 centers; keeping one anyway prevents a modulo by zero when a center
  // is drawn below.
  std::vector<Rgb> middle(size_t(std::max(centers, 1)));
  for (Rgb& m : middle)
    for (int& v : m) v = int(rng() % 256);
  kchist kch;
  kchist_init(&kch);
  for (int i = 0; i < ncolors; ++i) {
    const Rgb& m = middle[rng() % middle.size()];
    // With spread 30, rng() % 61 gives 0 to 60, and subtracting 30 makes an offset of -30 to 30;
    // clamping then keeps the channel a valid byte.
    Rgb c;
    for (int k = 0; k < 3; ++k)
      c[size_t(k)] = spread ? std::clamp(m[size_t(k)] + int(rng() % unsigned(2 * spread + 1)) - spread, 0, 255)
                            : int(rng() % 256);
    // Counts run from 1 to 1000, so no color is added with zero weight.
    kchist_add(&kch, kc_make8g(c[0], c[1], c[2]), kchist_count_t(1 + rng() % 1000));
  }
  kchist_compress(&kch);
  return kch;
}

// Squared error by exhaustive search, independent of the k-d tree.
double brute_error(const kchist& kch, const Gif_Colormap* gfcm) {
  double sum = 0;
  for (int i = 0; i < kch.n; ++i) {
    // Starting at the largest value lets the first entry always win or tie. An empty palette would
    // leave it there and charge that much for each item.
    uint32_t best = UINT32_MAX;
    for (int p = 0; p < gfcm->ncol; ++p) {
      // The entry is converted with the gamma now in force, which must be the one the histogram's
      // colors were made with.
      const kcolor k = kc_makegfcg(&gfcm->col[p]);
      best = std::min(best, kc_distance(&k, &kch.h[i].ka.k));
    }
    // The sum is a double because a 32-bit distance times a count, added over thousands of items,
    // would not fit in 32 bits.
    sum += double(best) * kch.h[i].count;
  }
  return sum;
}

bool has_repeats(const Gif_Colormap* gfcm) {
  // Compares the stored 8-bit channels, so two entries count as repeated only when they would be
  // written as the same color.
  std::set<Rgb> seen;
  for (int p = 0; p < gfcm->ncol; ++p)
    if (!seen.insert(rgb(gfcm->col[p])).second) return true;
  return false;
}

// One random histogram and the palette size asked of it. The gamma type is always combined with a
// gamma value of 1, and centers and spread both 0 mean uniform colors.
struct HistogramCase {
  const char* name;
  unsigned seed;
  int ncolors, centers, spread, size, gamma_type;
};

const HistogramCase histogram_cases[] = {
    {"few clusters", 1, 400, 5, 30, 16, gamma_numeric},
    {"uniform", 2, 3000, 0, 0, 64, gamma_numeric},
    {"tight clusters", 3, 2000, 40, 6, 32, gamma_numeric},
    {"many colors, full palette", 4, 20000, 12, 60, 256, gamma_numeric},
    {"two colors", 5, 300, 2, 40, 2, gamma_numeric},
    {"linear light", 6, 1500, 8, 25, 24, gamma_srgb},
};

using Builder = Gif_Colormap* (*)(kchist*, Gt_OutputData*);

TEST(RefinePalette, BeatsEveryStartWithDistinctEntries) {
  for (const HistogramCase& c : histogram_cases)
    for (const Builder start : {colormap_blend_diversity, colormap_median_cut, colormap_flat_diversity}) {
      SCOPED_TRACE(c.name);
      GammaGuard gamma(c.gamma_type, 1);
      kchist kch = random_histogram(c.seed, c.ncolors, c.centers, c.spread);
      // The start method receives the histogram through a non-const pointer and may alter it, so
      // refinement and both error measurements use a copy taken beforehand.
      std::vector<kchistitem> original(kch.h, kch.h + kch.n);
      Gt_OutputData od{};
      od.colormap_size = c.size;
      Gif_ColormapPtr gfcm(start(&kch, &od));
      // A view onto the vector's storage: the vector owns these items, so this histogram must not
      // be given to kchist_cleanup.
      kchist pristine = {original.data(), int(original.size()), 0};
      const int ncol = gfcm->ncol;
      const double before = brute_error(pristine, gfcm.get());
      refine_palette(&pristine, gfcm.get(), refine_max_rounds, refine_swaps);
      EXPECT_EQ(gfcm->ncol, ncol);
      EXPECT_FALSE(has_repeats(gfcm.get()));
      // Strictly less, so each case must leave its starting palette room to improve; a start that
      // was already optimal would fail here.
      EXPECT_LT(brute_error(pristine, gfcm.get()), before);
      kchist_cleanup(&kch);
    }
}

TEST(RefinePalette, KeepsAnExactPaletteAndRemovesRepeats) {
  GammaGuard gamma(gamma_numeric, 1);
  kchist kch;
  kchist_init(&kch);
  const Rgb colors[] = {{0, 0, 0}, {255, 255, 255}, {200, 10, 10}, {10, 200, 10}, {10, 10, 200}};
  for (const Rgb& c : colors) kchist_add(&kch, kc_make8g(c[0], c[1], c[2]), 10);
  kchist_compress(&kch);

  // Three entries, one repeated: the repeat is replaced and the error falls.
  Gif_ColormapPtr start(Gif_NewFullColormap(3, 256));
  // Entries 0 and 1 are both black, so one of them does no work, while red, green and blue have no
  // entry of their own.
  start->col[0] = Gif_Color{0, {{0, 0, 0}}, 0};
  start->col[1] = Gif_Color{0, {{0, 0, 0}}, 0};
  start->col[2] = Gif_Color{0, {{255, 255, 255}}, 0};
  const double before = brute_error(kch, start.get());
  refine_palette(&kch, start.get(), refine_max_rounds, refine_swaps);
  EXPECT_FALSE(has_repeats(start.get()));
  EXPECT_LT(brute_error(kch, start.get()), before);

  // As many entries as colors: nothing to improve, nothing changes.
  Gif_ColormapPtr exact(Gif_NewFullColormap(5, 256));
  for (int i = 0; i < 5; ++i)
    exact->col[i] = Gif_Color{0, {{uint8_t(colors[i][0]), uint8_t(colors[i][1]), uint8_t(colors[i][2])}}, 0};
  refine_palette(&kch, exact.get(), refine_max_rounds, refine_swaps);
  // Compared index by index, so reordering the entries would fail too, even with the same set of
  // colors.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rgb(exact->col[i]), colors[i]);
  kchist_cleanup(&kch);
}

// ---------------------------------------------------------------------------------------------
// The method on streams

Gt_OutputData refine_output(int size, int dither) {
  // Value initialization zeroes each field not set below, so a test gets no leftover options.
  Gt_OutputData od{};
  od.colormap_size = size;
  od.colormap_algorithm = 3;
  od.colormap_gamma_type = gamma_srgb;
  od.colormap_gamma = 2.2;
  od.dither_type = dither;
  return od;
}

std::vector<AnimColor> spread_colors(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<AnimColor> v(static_cast<size_t>(count));
  // Each cast keeps the low 8 bits. Braces evaluate their elements left to right, so red, green
  // and blue take the draws in a fixed order; nothing prevents two equal colors.
  for (AnimColor& c : v) c = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  return v;
}

TEST(RefineMethod, RespectsTheCountAndTheTransparentSlot) {
  struct Case {
    const char* name;
    int ncolors, size;
  };
  // 200 colors keep a slot free for transparency; 256 leave it to palette application.
  for (const Case c : {Case{"few colors", 200, 16}, Case{"many colors", 256, 64}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    AnimFrame first{0, 0, 32, 32, {}, -1, 1, 0, {}};
    AnimFrame second{0, 0, 32, 32, {}, 0, 1, 0, {}};
    for (int i = 0; i < 32 * 32; ++i) {
      first.pixels.push_back(uint8_t(rng() % unsigned(c.ncolors)));
      // Every third pixel, counted across rows, is the transparent index 0. The others draw from 1
      // upward (1 to 199 for 200 colors), so no opaque pixel can become transparent by chance.
      second.pixels.push_back(i % 3 ? uint8_t(1 + rng() % unsigned(c.ncolors - 1)) : uint8_t(0));
    }
    Gif_StreamPtr gfs = testsupport::make_animation(32, 32, spread_colors(11, c.ncolors), 0, {first, second});
    const Gt_OutputData od = refine_output(c.size, dither_none);
    reduce_output_colors(gfs.get(), &od);

    const Gif_Colormap* cm = gfs->global;
    ASSERT_NE(cm, nullptr);
    EXPECT_LE(cm->ncol, c.size);
    const Gif_Image* gfi = gfs->images[1];
    ASSERT_GE(gfi->transparent, 0);
    std::set<Rgb> opaque;
    std::set<int> used;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const int v = gfi->img[y][x];
        // The hole pattern is recomputed from the position, so this catches both lost holes and
        // opaque pixels mapped to the transparent slot.
        EXPECT_EQ(v == gfi->transparent, (y * 32 + x) % 3 == 0) << x << "," << y;
        used.insert(v);
      }
    // Only entries that some pixel of the second frame uses are compared, and the transparent slot
    // is skipped because its color may equal an opaque one.
    for (int v : used) {
      if (v == gfi->transparent) continue;
      EXPECT_TRUE(opaque.insert(rgb(cm->col[v])).second) << "repeated entry " << v;
    }
  }
}

TEST(RefineMethod, WeighsColorsByTheFramesThatShowThem) {
  // The top stays still in two dark colors while 20 frames repaint a bottom strip in two light
  // ones. The images hold more light pixels, the frames show far more dark ones: with three
  // entries, the dark colors keep one each and the light ones share one.
  const AnimColor dark1{0, 0, 0}, dark2{40, 40, 40}, light1{255, 255, 255}, light2{215, 215, 215};
  AnimFrame first{0, 0, 16, 20, {}, -1, 1, 0, {}};
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 16; ++x) first.pixels.push_back(uint8_t(y >= 16 ? 2 : x < 8 ? 0 : 1));
  std::vector<AnimFrame> frames = {first};
  // The images hold 21 * 64 = 1344 light pixels against 256 dark ones. Counted by what each of the
  // 21 frames shows, the dark ones come to 21 * 256 = 5376 and the light ones stay at 1344.
  for (int i = 1; i <= 20; ++i)
    frames.push_back({0, 16, 16, 4, std::vector<uint8_t>(64, uint8_t(i % 2 ? 3 : 2)), -1, 1, 0, {}});
  Gif_StreamPtr gfs = testsupport::make_animation(16, 20, {dark1, dark2, light1, light2}, 0, frames);
  const Gt_OutputData od = refine_output(3, dither_none);
  reduce_output_colors(gfs.get(), &od);

  std::set<Rgb> palette;
  for (int i = 0; i < gfs->global->ncol; ++i) palette.insert(rgb(gfs->global->col[i]));
  EXPECT_TRUE(palette.count({0, 0, 0}) && palette.count({40, 40, 40}));
  // Fails only when both light colors survive exactly; one of them, or a blend, is accepted.
  EXPECT_FALSE(palette.count({255, 255, 255}) && palette.count({215, 215, 215}));
}

// Whether error diffusion can make p: p equals a palette color or lies inside a tetrahedron of
// four near it. Diffusion picks the color nearest to the wanted one plus the error so far, so
// it mixes neighbours; a mixture of colors far apart makes errors that clamping cuts short.
bool reachable(const Rgb& p, const std::vector<Rgb>& all, int radius) {
  std::vector<Rgb> palette;
  for (const Rgb& c : all) {
    // Squared integer distance against the squared radius, which needs no square root or rounding.
    const int d0 = c[0] - p[0], d1 = c[1] - p[1], d2 = c[2] - p[2];
    if (d0 * d0 + d1 * d1 + d2 * d2 <= radius * radius) palette.push_back(c);
  }
  if (std::find(palette.begin(), palette.end(), p) != palette.end()) return true;
  const size_t n = palette.size();
  auto sub = [](const Rgb& a, const Rgb& b) {
    return std::array<double, 3>{double(a[0] - b[0]), double(a[1] - b[1]), double(a[2] - b[2])};
  };
  // The triple product of three edge vectors: six times the signed volume of their tetrahedron.
  auto det = [](const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  };
  // Increasing indices visit each set of four once. Fewer than four nearby colors run no inner
  // step and give false.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      for (size_t k = j + 1; k < n; ++k)
        for (size_t l = k + 1; l < n; ++l) {
          const auto a = sub(palette[j], palette[i]), b = sub(palette[k], palette[i]),
                     c = sub(palette[l], palette[i]), q = sub(p, palette[i]);
          const double d = det(a, b, c);
          // Coordinates are whole numbers, so the determinant is too; below 1 it is 0, the four
          // points lie in one plane, and the division would fail.
          if (std::abs(d) < 1) continue;
          // Cramer's rule solves q = u*a + v*b + w*c. With corners black and 90 on each axis, p =
          // (18, 18, 18) gives 0.2 three times; the sum 0.6 leaves black a share of 0.4, so p is
          // inside.
          const double u = det(q, b, c) / d, v = det(a, q, c) / d, w = det(a, b, q) / d;
          if (u >= 0 && v >= 0 && w >= 0 && u + v + w <= 1) return true;
        }
  return false;
}

TEST(RefineMethod, DitheredFlatAreasKeepTheirAverage) {
  // Flat 64x64 areas of 36 colors, dithered onto 16: every 16x16 block of an area whose color
  // nearby palette colors can mix averages to that color.
  constexpr int side = 64, across = 6, width = side * across;
  const std::vector<AnimColor> colors = spread_colors(5, across * across);
  AnimFrame frame{0, 0, width, width, std::vector<uint8_t>(size_t(width) * width), -1, 0, 0, {}};
  // Pixel (200, 70) lies in area 70 / 64 * 6 + 200 / 64 = 9, and the area number is also its color
  // index.
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) frame.pixels[size_t(y * width + x)] = uint8_t(y / side * across + x / side);
  Gif_StreamPtr gfs = testsupport::make_animation(width, width, colors, 0, {frame});
  const Gt_OutputData od = refine_output(16, dither_floyd_steinberg);
  reduce_output_colors(gfs.get(), &od);

  const Gif_Colormap* cm = gfs->global;
  std::vector<Rgb> palette;
  for (int i = 0; i < cm->ncol; ++i) palette.push_back(rgb(cm->col[i]));
  const Gif_Image* gfi = gfs->images[0];
  constexpr int reach = 96;
  int checked = 0;
  for (int area = 0; area < across * across; ++area) {
    const Rgb want = {colors[size_t(area)].r, colors[size_t(area)].g, colors[size_t(area)].b};
    if (!reachable(want, palette, reach)) continue;
    for (int by = 0; by < side; by += 16)
      for (int bx = 0; bx < side; bx += 16) {
        std::array<int, 3> sum = {0, 0, 0};
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) {
            // Turns the area number back into its origin: area 9 is row 1, column 3, so it starts
            // at x 192, y 64.
            const Rgb c = rgb(cm->col[gfi->img[area / across * side + by + y][area % across * side + bx + x]]);
            for (int k = 0; k < 3; ++k) sum[size_t(k)] += c[size_t(k)];
          }
        // The mean is over 256 pixels of 8-bit values. Diffused error crosses block edges, so a
        // block may miss its color slightly; 4 levels are allowed.
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(sum[size_t(k)] / 256.0, want[size_t(k)], 4.0)
              << "area " << area << " block " << bx << "," << by << " channel " << k;
        ++checked;
      }
  }
  // Each area has 16 blocks, so at least four areas must qualify; otherwise the test could pass
  // having compared almost nothing.
  EXPECT_GE(checked, 16 * 4) << "too few areas the palette can mix";
}

// ---------------------------------------------------------------------------------------------
// The binary

struct TempDir : testsupport::TempDir {
  // The base needs its qualified name, since the plain one means this struct here.
  TempDir() : testsupport::TempDir("tessark_refine") {}
};

std::vector<uint8_t> run_bytes(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               const std::string& out) {
  const testsupport::CliResult r = testsupport::run_tessark({.args = args, .env = env});
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(r.status, 0) << r.err;
  return testsupport::read_bytes(out);
}

TEST(RefineCli, SameBytesWhateverTheThreadsAndTheGamma) {
  // Eight frames with palettes of their own: enough colors for both starts, and frames large
  // enough for the writer's workers.
  std::mt19937 rng(3);
  std::vector<AnimFrame> frames;
  for (int i = 0; i < 8; ++i) {
    AnimFrame f{0, 0, 160, 120, std::vector<uint8_t>(160 * 120), -1, 1, 5, spread_colors(unsigned(i), 256)};
    // Each row uses four neighbouring entries: row 70 gives 70 % 64 * 4 = 24, so indices 24 to 27.
    // The 120 rows reach all 64 groups, and the highest index is 255.
    for (size_t p = 0; p < f.pixels.size(); ++p) f.pixels[p] = uint8_t(p / 160 % 64 * 4 + rng() % 4);
    frames.push_back(f);
  }
  Gif_StreamPtr gfs = testsupport::make_animation(160, 120, {}, 0, frames);
  TempDir dir;
  const std::vector<uint8_t> bytes = testsupport::write_to_bytes(gfs.get());
  const std::string in = dir.write("in.gif", bytes).string();
  const std::string out = (dir.path() / "out.gif").string();
  for (const char* dither : {"--no-dither", "--dither"}) {
    SCOPED_TRACE(dither);
    const std::vector<std::string> args = {"-O2", "--colors", "48", "--color-method", "refine", dither, in, "-o", out};
    // The single-threaded result is the reference. All runs write the same path, so each result is
    // read into memory before the next run replaces it.
    const std::vector<uint8_t> one = run_bytes(args, {"TESSARK_THREADS=1"}, out);
    // Without this, runs that all produced nothing would compare equal.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(run_bytes(args, {"TESSARK_THREADS=4"}, out), one);
    std::vector<std::string> gamma = args;
    // Goes into a copy, at the front, so the option comes before the input file and the next pass
    // is unaffected.
    gamma.insert(gamma.begin(), {"--gamma", "1.8"});
    EXPECT_EQ(run_bytes(gamma, {"TESSARK_THREADS=3"}, out), one);
  }
}

}  // namespace
