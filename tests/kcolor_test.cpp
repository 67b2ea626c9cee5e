// Linear-light colors, gamma curves, histograms and the nearest-color tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "corpus.h"
#include "kcolor.h"

namespace {

// Restores the sRGB curve whatever a test installed.
struct GammaGuard {
  // The destructor also runs when an ASSERT returns early from a test body, so a failing test
  // cannot leave its numeric curve in the shared gamma_tables for the tests after it.
  ~GammaGuard() { kc_set_gamma(gamma_srgb, 2.2); }
};

TEST(Gamma, SrgbTablesHoldTheRoundedCurves) {
  for (int i = 0; i < 256; ++i) {
    const double v = i / 255.0;
    const double d = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    // Entries are rounded, not truncated. Index 9 gives 9/255/12.92*32767 = 89.51 and is stored as
    // 90. Index 10 gives 99.46 and is stored as 99, which is why the list below steps by 9 there.
    EXPECT_EQ(srgb_gamma_table_256[i], std::lround(32767 * d)) << "forward " << i;
    // The reverse table is indexed in steps of 1/256, not 1/255 as the forward one. Its last entry
    // therefore stands for 255/256 of full light and reaches 32711 rather than 32767.
    const double l = i / 256.0;
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    EXPECT_EQ(srgb_revgamma_table_256[i], std::lround(32767 * e)) << "reverse " << i;
  }
  const std::vector<uint16_t> first(srgb_gamma_table_256, srgb_gamma_table_256 + 12);
  EXPECT_EQ(first, (std::vector<uint16_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 110}));
  EXPECT_EQ(srgb_gamma_table_256[255], 32767);
  EXPECT_EQ(std::vector<uint16_t>(srgb_revgamma_table_256, srgb_revgamma_table_256 + 4),
            (std::vector<uint16_t>{0, 1628, 2776, 3619}));
  EXPECT_EQ(srgb_revgamma_table_256[254], 32654);
  EXPECT_EQ(srgb_revgamma_table_256[255], 32711);
  // Compares pointers, not contents: the sRGB curve must be the one in force when this test runs,
  // so any test that installs another has to put it back.
  EXPECT_EQ(gamma_tables[0], srgb_gamma_table_256);
  EXPECT_EQ(gamma_tables[1], srgb_revgamma_table_256);
}

// Every 8-bit value survives the trip into linear light and back, whatever the curve.
TEST(Gamma, EightBitValuesRoundTrip) {
  GammaGuard guard;
  // The 0.0 is a marker for the sRGB curve and is not passed on as an exponent.
  for (const double g : {0.0, 1.0, 2.2, 1.8, 0.45, 3.5}) {
    if (g == 0)
      kc_set_gamma(gamma_srgb, 2.2);
    else
      kc_set_gamma(gamma_numeric, g);
    for (int v = 0; v < 256; ++v) {
      // The three channels get different values, for example 100, 155 and 50 for v = 100, so
      // swapped channels fail as well as a wrong curve.
      const kcolor k = kc_make8g(v, 255 - v, v / 2);
      const Gif_Color c = kc_togfcg(&k);
      ASSERT_EQ(std::make_tuple(int(c.c.comp.red), int(c.c.comp.green), int(c.c.comp.blue)),
                std::make_tuple(v, 255 - v, v / 2))
          << "gamma " << g << " value " << v;
    }
  }
}

TEST(Gamma, NumericCurves) {
  GammaGuard guard;
  kc_set_gamma(gamma_numeric, 1.0);
  const uint16_t* fwd = gamma_tables[0];
  // A numeric curve must live in storage of its own. Writing it into the sRGB tables would spoil
  // them for the later switch back.
  ASSERT_NE(fwd, srgb_gamma_table_256);
  for (int j = 0; j < 256; ++j) {
    // Numeric curves truncate where the sRGB tables round: entry 2 is 2/255*32767 = 256.996 and is
    // stored as 256.
    EXPECT_EQ(gamma_tables[0][j], int(j / 255.0 * 32767)) << j;
    EXPECT_EQ(gamma_tables[1][j], int(j / 256.0 * 32767)) << j;
  }
  kc_set_gamma(gamma_numeric, 1.0);
  // Asking again for the exponent already in force leaves the table pointer as it was.
  EXPECT_EQ(gamma_tables[0], fwd);

  // The curve starts below one step per entry; the repair makes it climb by one.
  kc_set_gamma(gamma_numeric, 2.2);
  // Entry 4 computes to about 3.5 and truncates to 3, but entry 3 has already been raised to 3, so
  // entry 4 becomes 4. Entry 5 computes to about 5.7, is already above its neighbor and stays 5.
  // Without distinct entries two dark 8-bit values would share one linear value and could not
  // round-trip.
  EXPECT_EQ(std::vector<uint16_t>(gamma_tables[0], gamma_tables[0] + 10),
            (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 8, 12, 16, 20}));
  EXPECT_EQ(gamma_tables[0][255], 32767);

  // With gamma_srgb the exponent has no effect: 1.0 gives the same tables as the 2.2 used
  // elsewhere.
  kc_set_gamma(gamma_srgb, 1.0);
  EXPECT_EQ(gamma_tables[0], srgb_gamma_table_256);
  EXPECT_EQ(gamma_tables[1], srgb_revgamma_table_256);

  // A meaningless exponent falls back to sRGB rather than filling the tables with garbage.
  for (const double g : {0.0, -2.0, double(NAN), double(INFINITY)}) {
    // NaN compares false with every number, so a plain test for g <= 0 would let it through;
    // infinity passes such a test too.
    kc_set_gamma(gamma_numeric, g);
    EXPECT_EQ(gamma_tables[0], srgb_gamma_table_256) << g;
  }
}

TEST(Kcolor, DistanceAndLuminance) {
  const kcolor black = {{0, 0, 0}}, white = {{32767, 32767, 32767}};
  // The distance is a squared one. Its maximum, 3221028867, fits in 32 unsigned bits but not in a
  // signed int, hence the unsigned factors.
  EXPECT_EQ(kc_distance(&black, &white), 3u * 32767u * 32767u);
  EXPECT_EQ(kc_luminance(&white), 32767);
  kcolor red = kc_make8g(255, 0, 0);
  // Red alone weighs 306/1024, so full red gives 10026702 >> 10 = 9791. White coming back
  // unchanged above requires the three weights to add up to 1024.
  EXPECT_EQ(kc_luminance(&red), (306 * 32767) >> 10);
  // The transform overwrites the color in place with its luminance in each channel, so the
  // luminance has to be checked before this call.
  kc_luminance_transform(&red);
  EXPECT_EQ(red.a[0], (306 * 32767) >> 10);
  EXPECT_EQ(red.a[2], red.a[0]);
}

// ---------------------------------------------------------------------------------------------
// Histograms

struct Entry {
  int r, g, b;
  uint32_t count;
  bool operator==(const Entry&) const = default;
  // The count takes part in the order as it does in equality, so sorted lists that hold the same
  // entries compare equal.
  bool operator<(const Entry& o) const {
    return std::tie(r, g, b, count) < std::tie(o.r, o.g, o.b, o.count);
  }
};

// The compressed histogram's items as 8-bit colors, sorted.
std::vector<Entry> entries(const kchist& kch) {
  // Call this only on a compressed histogram. Capacity 0 marks that state, and the loop relies on
  // the n items lying in h[0] to h[n - 1] without gaps.
  EXPECT_EQ(kch.capacity, 0);
  std::vector<Entry> v;
  for (int i = 0; i < kch.n; ++i) {
    EXPECT_EQ(kch.h[i].ka.a[3], 0);
    const Gif_Color c = kc_togfcg(&kch.h[i].ka.k);
    v.push_back({c.c.comp.red, c.c.comp.green, c.c.comp.blue, kch.h[i].count});
  }
  // The order of the items in h is not something the tests rely on; expected lists are written in
  // sorted order instead.
  std::sort(v.begin(), v.end());
  return v;
}

// The second add of 4000000000 would bring the sum to 8000000000, which wraps to 3705032704 in 32
// bits. The count must stop at 4294967295 instead.
TEST(Histogram, AddsSumsAndSaturates) {
  kchist kch;
  kchist_init(&kch);
  kchist_add(&kch, kc_make8g(1, 2, 3), 5);
  kchist_add(&kch, kc_make8g(1, 2, 3), 7);
  kchist_add(&kch, kc_make8g(9, 9, 9), 4000000000u);
  kchist_add(&kch, kc_make8g(9, 9, 9), 4000000000u);
  kchist_compress(&kch);
  EXPECT_EQ(entries(kch), (std::vector<Entry>{{1, 2, 3, 12}, {9, 9, 9, 4294967295u}}));
  // Adding to a compressed histogram opens it again.
  kchist_add(&kch, kc_make8g(1, 2, 3), 1);
  // Compressing set the capacity to 0, so this add has to rebuild the table before it can find the
  // existing color. The count going from 12 to 13 shows that the old items were carried over.
  EXPECT_EQ(kch.capacity, 4093);
  kchist_compress(&kch);
  EXPECT_EQ(entries(kch), (std::vector<Entry>{{1, 2, 3, 13}, {9, 9, 9, 4294967295u}}));
  kchist_cleanup(&kch);
}

TEST(Histogram, GrowsOnTheAddMadeWhileHolding768Colors) {
  kchist kch;
  kchist_init(&kch);
  // The first component is i itself, so a color can be traced back to its number from a[0] alone.
  // This holds for i below 32768, the int16_t limit; the other two components are reduced to stay
  // in range.
  auto color = [](int i) { return kcolor{{int16_t(i), int16_t(i % 13), int16_t(i * 3 % 32768)}}; };
  for (int i = 0; i < 768; ++i) kchist_add(&kch, color(i), 1);
  // The add that brings the number of colors to 768 does not grow the table; the one after it
  // does, even though it brings no new color.
  EXPECT_EQ(kch.capacity, 4093);
  kchist_add(&kch, color(0), 1);  // already present: the check still runs first
  EXPECT_EQ(kch.capacity, 16381);
  EXPECT_EQ(kch.n, 768);

  // Enough colors for several growths, each seen twice.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 20000; ++i) kchist_add(&kch, color(i), 1);
  EXPECT_EQ(kch.capacity, 262139);
  kchist_compress(&kch);
  ASSERT_EQ(kch.n, 20000);
  std::vector<int> seen(20000, 0);
  for (int i = 0; i < kch.n; ++i) {
    const int k = kch.h[i].ka.k.a[0];
    // Colors 0 to 767 were added once by the first loop and twice by the rounds, which makes 3.
    // Color 0 had one more add, which makes 4. The others were seen in the two rounds alone.
    ASSERT_EQ(kch.h[i].count, k < 768 ? 4u - (k != 0) : 2u) << k;
    ++seen[size_t(k)];
  }
  // Exactly one item per color: growing must neither lose a color nor leave it in two slots.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 20000);
  kchist_cleanup(&kch);
}

Gif_Colormap* colormap(const std::vector<std::array<int, 3>>& colors) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(int(colors.size()), 256);
  for (size_t i = 0; i < colors.size(); ++i) {
    gfcm->col[i] = Gif_Color{};
    gfcm->col[i].c.comp = {uint8_t(colors[i][0]), uint8_t(colors[i][1]), uint8_t(colors[i][2])};
  }
  // This is the reference of whoever receives the map: a stream's global, an image's local or a
  // Gif_ColormapPtr. Callers here must not add another for that owner.
  gfcm->refcount = 1;
  return gfcm;
}

struct ImageDesc {
  std::string pixels;  // one digit per pixel, one row
  // An index into the image's colormap; -1 means that no pixel is transparent.
  int transparent = -1;
  int disposal = 0;
  std::vector<std::array<int, 3>> local;
};

Gif_StreamPtr make_stream(const std::vector<std::array<int, 3>>& global, int background,
                          const std::vector<ImageDesc>& images) {
  Gif_StreamPtr gfs(Gif_NewStream());
  if (!global.empty()) gfs->global = colormap(global);
  // The index is stored without a range check, since one of the cases needs a background past the
  // end of the colormap.
  gfs->background = uint8_t(background);
  for (const ImageDesc& image : images) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->width = uint16_t(image.pixels.size());
    gfi->height = 1;
    gfi->transparent = int16_t(image.transparent);
    gfi->disposal = uint8_t(image.disposal);
    if (!image.local.empty()) gfi->local = colormap(image.local);
    (void)Gif_CreateUncompressedImage(gfi, 0);
    // Digits limit the test images to indices 0 to 9: "0112" becomes 0, 1, 1, 2.
    for (size_t x = 0; x < image.pixels.size(); ++x) gfi->img[0][x] = uint8_t(image.pixels[x] - '0');
    Gif_AddImage(gfs.get(), gfi);
  }
  return gfs;
}

TEST(Histogram, OfStreams) {
  const std::vector<std::array<int, 3>> global = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  struct Case {
    const char* name;
    int background;
    std::vector<ImageDesc> images;
    // Must be listed in the order entries() produces, by red, then green, then blue.
    std::vector<Entry> want;
    // Disposal 2 adds the image's area once more to the counts. In the third case two disposed
    // pixels and then three give 5 of the background's green, and the 3 transparent ones are the
    // second image's own. In the fourth, 1 transparent pixel plus areas of 2 and 3 make 6.
    uint32_t ntransparent;
  } const cases[] = {
      {"transparent pixels never counted, the same index opaque elsewhere is",
       0,
       {{"0112", 1}, {"1113"}},
       {{0, 0, 0, 1}, {0, 0, 255, 1}, {0, 255, 0, 1}, {255, 0, 0, 3}},
       2},
      {"local colors join the global ones",
       0,
       {{"0011"}, {"0122", 2, 0, {{0, 0, 0}, {9, 9, 9}, {255, 0, 0}}}},
       {{0, 0, 0, 3}, {9, 9, 9, 1}, {255, 0, 0, 2}},
       2},
      {"opaque first image: disposed areas show the background color",
       2,
       {{"11", -1, 2}, {"333", 3, 2}},
       {{0, 255, 0, 5}, {255, 0, 0, 2}},
       3},
      {"transparent first image: disposed areas are transparent",
       2,
       {{"10", 0, 2}, {"333", -1, 2}},
       {{0, 0, 255, 3}, {255, 0, 0, 1}},
       6},
      {"background index past the colormap",
       7,
       {{"11", -1, 2}},
       {{255, 0, 0, 2}},
       2},
  };
  for (const Case& c : cases) {
    Gif_StreamPtr gfs = make_stream(global, c.background, c.images);
    kchist kch;
    // A value that no case expects, so the test fails if kchist_make leaves the counter unset or
    // adds to it.
    uint32_t ntransp = 12345;
    // The histogram comes back already compressed, as entries() requires.
    kchist_make(&kch, gfs.get(), &ntransp);
    EXPECT_EQ(entries(kch), c.want) << c.name;
    EXPECT_EQ(ntransp, c.ntransparent) << c.name;
    kchist_cleanup(&kch);
  }
}

// ---------------------------------------------------------------------------------------------
// Nearest-color tree

// A repeated color exists only as its first copy, so disabling that copy hides the color.
std::vector<bool> later_copies(const kd3_tree& kd3) {
  std::vector<bool> later(size_t(kd3.nitems), false);
  // Compares the colors as the tree stores them, after its transform. Two different palette colors
  // with the same luminance are therefore copies in a gray tree.
  for (int i = 0; i < kd3.nitems; ++i)
    for (int j = 0; j < i && !later[size_t(i)]; ++j)
      later[size_t(i)] = kc_distance(&kd3.ks[j], &kd3.ks[i]) == 0;
  return later;
}

// Equal distances may be resolved either way; the distance, and a repeated color's first
// index, may not.
void expect_nearest(kd3_tree* kd3, const std::vector<bool>& later, const kcolor& q,
                    const std::string& where) {
  int want = -1;
  // The largest possible distance is below UINT32_MAX, so any eligible item beats this start
  // value. With no eligible item it stays, which is also the distance the tree reports along with
  // index -1.
  uint32_t want_dist = UINT32_MAX, dist;
  for (int i = 0; i < kd3->nitems; ++i)
    if (i != kd3->disabled && !later[size_t(i)] && kc_distance(&kd3->ks[i], &q) < want_dist) {
      want_dist = kc_distance(&kd3->ks[i], &q);
      want = i;
    }
  const int got = kd3_closest_transformed(kd3, &q, &dist);
  // Distance is compared before anything about the index: with two items equally far from q, the
  // scan keeps the first while the tree may return the other.
  ASSERT_EQ(dist, want_dist) << where << " query " << kc_debug_str(q);
  ASSERT_EQ(got < 0, want < 0) << where;
  // Both sides found nothing; indexing ks with -1 below would read outside the array.
  if (got < 0) return;
  ASSERT_NE(got, kd3->disabled) << where;
  ASSERT_EQ(kc_distance(&kd3->ks[got], &q), dist) << where;
  ASSERT_FALSE(later[size_t(got)]) << where;
}

// The distinct palettes of a stream: animations often repeat one local palette per frame.
std::vector<const Gif_Colormap*> palettes(const Gif_Stream* gfs) {
  std::vector<const Gif_Colormap*> v;
  auto same = [](const Gif_Colormap* a, const Gif_Colormap* b) {
    if (a->ncol != b->ncol) return false;
    for (int i = 0; i < a->ncol; ++i)
      if (!Gif_ColorEq(&a->col[i], &b->col[i])) return false;
    return true;
  };
  auto add = [&](const Gif_Colormap* gfcm) {
    // Palettes are compared by their colors, not their addresses. The result borrows its pointers
    // from the stream, so it must not outlive it.
    if (std::none_of(v.begin(), v.end(), [&](const Gif_Colormap* x) { return same(x, gfcm); }))
      v.push_back(gfcm);
  };
  if (gfs->global) add(gfs->global);
  for (int i = 0; i < gfs->nimages; ++i)
    if (gfs->images[i]->local) add(gfs->images[i]->local);
  return v;
}

TEST(Kd3, MatchesBruteForceOnCorpusPalettes) {
  // A fixed seed repeats the same queries on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> component(0, 32767);
  int checked = 0;
  for (const auto& path : testsupport::corpus_files("real")) {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f) << path;
    Gif_StreamPtr gfs(Gif_FullReadFile(f, 0, path.c_str(), nullptr));
    fclose(f);
    if (!gfs) continue;
    // A few files carry hundreds of frame palettes; a spread of them keeps the test quick.
    std::vector<const Gif_Colormap*> all = palettes(gfs.get());
    // Keeps at most 12 palettes per file: 11 palettes give stride 1 and all are used, while 300
    // give stride 26 and 12 are used.
    const size_t stride = all.size() / 12 + 1;
    for (size_t pi = 0; pi < all.size(); pi += stride) {
      const Gif_Colormap* gfcm = all[pi];
      // The cast gives both list elements the same pointer type, without which the list's type
      // could not be deduced.
      for (auto transform : {static_cast<void (*)(kcolor*)>(nullptr), kc_luminance_transform}) {
        kd3_tree kd3;
        kd3_init_build(&kd3, transform, gfcm);
        const std::string where = path.filename().string() + (transform ? " gray" : "");
        std::vector<kcolor> queries;
        for (int i = 0; i < 200; ++i) {
          kcolor q = {{int16_t(component(rng)), int16_t(component(rng)), int16_t(component(rng))}};
          // kd3_closest_transformed takes a query that is already in the tree's color space, so
          // the test has to transform it first.
          if (transform) transform(&q);
          queries.push_back(q);
        }
        // Items themselves and points between two items sit on or near pivots.
        for (int i = 0; i + 1 < kd3.nitems; ++i) {
          queries.push_back(kd3.ks[i]);
          kcolor m;
          // The sum can reach 65534, so it is formed as int and halved before it is narrowed to
          // int16_t.
          for (int c = 0; c < 3; ++c) m.a[c] = int16_t((kd3.ks[i].a[c] + kd3.ks[i + 1].a[c]) >> 1);
          queries.push_back(m);
        }
        const std::vector<bool> later = later_copies(kd3);
        for (const kcolor& q : queries) expect_nearest(&kd3, later, q, where);
        if (kd3.nitems > 0) {
          // If this item is the first copy of a repeated color, the reference scan skips the later
          // copies too, so both sides lose that color together.
          kd3_disable(&kd3, kd3.nitems / 2);
          for (const kcolor& q : queries) expect_nearest(&kd3, later, q, where + " disabled");
          kd3_enable_all(&kd3);
        }

        // Inside an item's exclusive radius that item is the nearest.
        kd3_build_xradius(&kd3);
        // Distances are squared, so half the way to the nearest other item is a quarter of the
        // value: a squared distance of 400 gives a radius of 100, that is 10 out of 20. A repeated
        // color has radius 0, which no query can be inside.
        for (int i = 0; i < kd3.nitems; ++i) {
          uint32_t want = UINT32_MAX;
          for (int j = 0; j < kd3.nitems; ++j)
            if (j != i) want = std::min(want, kc_distance(&kd3.ks[i], &kd3.ks[j]) >> 2);
          ASSERT_EQ(kd3.xradius[i], want) << where << " item " << i;
        }
        for (const kcolor& q : queries) {
          uint32_t dist;
          const int nearest = kd3_closest_transformed(&kd3, &q, &dist);
          for (int i = 0; i < kd3.nitems; ++i) {
            // If q is closer to item i than half of i's distance to any other item, the triangle
            // inequality puts every other item farther away. The comparison is strict because at
            // exactly half the way two items could tie.
            if (kc_distance(&kd3.ks[i], &q) < kd3.xradius[i]) {
              ASSERT_EQ(kc_distance(&kd3.ks[i], &q), dist) << where << " item " << i << " "
                                                           << nearest;
            }
          }
        }
        kd3_cleanup(&kd3);
        ++checked;
      }
    }
  }
  // Each palette counts twice, plain and gray. The bound keeps the test from passing when the
  // corpus is empty or its files fail to load.
  EXPECT_GT(checked, 50);
}

Gif_ColormapPtr palette_of(const std::vector<std::array<int, 3>>& colors) {
  return Gif_ColormapPtr(colormap(colors));
}

TEST(Kd3, EdgeCases) {
  kd3_tree kd3;
  unsigned int dist = 0;

  kd3_init(&kd3, nullptr);
  const kcolor q = kc_make8g(1, 2, 3);
  EXPECT_EQ(kd3_closest_transformed(&kd3, &q, &dist), -1);
  EXPECT_EQ(dist, UINT32_MAX);
  // The search above already ran on the empty tree, so this add must make the next search take the
  // new item into account.
  kd3_add8g(&kd3, 200, 10, 10);
  EXPECT_EQ(kd3_closest8g(&kd3, 0, 0, 0), 0) << "an item added after a search is seen";
  kd3_build_xradius(&kd3);
  // With no other item there is nothing to limit the radius.
  EXPECT_EQ(kd3.xradius[0], UINT32_MAX);
  kd3_disable(&kd3, 0);
  // An exact match does not override disabling: the tree's one item is disabled, so nothing is
  // found.
  EXPECT_EQ(kd3_closest8g(&kd3, 200, 10, 10), -1);
  kd3_enable_all(&kd3);
  kd3_add8g(&kd3, 0, 0, 0);
  EXPECT_EQ(kd3_closest8g(&kd3, 0, 0, 0), 1);
  kd3_disable(&kd3, 1);
  EXPECT_EQ(kd3_closest8g(&kd3, 0, 0, 0), 0) << "the disabled item is never returned";
  kd3_cleanup(&kd3);

  // A repeated color is found at its first index.
  auto pal = palette_of({{0, 0, 0}, {50, 50, 50}, {9, 200, 9}, {120, 30, 60}, {255, 255, 255},
                         {200, 0, 0}, {0, 0, 200}, {120, 30, 60}});
  // Indices 3 and 7 hold the same color. The second query is one step off in red, so the rule is
  // checked for a near match as well as an exact one.
  kd3_init_build(&kd3, nullptr, pal.get());
  EXPECT_EQ(kd3_closest8g(&kd3, 120, 30, 60), 3);
  EXPECT_EQ(kd3_closest8g(&kd3, 121, 30, 60), 3);
  kd3_cleanup(&kd3);

  // A gray palette searched by luminance: red goes to the gray of nearest luminance.
  auto grays = palette_of({{0, 0, 0}, {64, 64, 64}, {128, 128, 128}, {255, 255, 255}});
  kd3_init_build(&kd3, kc_luminance_transform, grays.get());
  kcolor red = kc_make8g(255, 0, 0);
  // Red's luminance is 9791. Gray 128 lies at about 7073 in linear light and gray 64 at about
  // 1680, so index 2 is expected. kd3_closest8g applies the tree's transform itself, so it is
  // given the plain red.
  const int lum = kc_luminance(&red);
  int want = 0;
  for (int i = 1; i < 4; ++i)
    if (std::abs(kd3.ks[i].a[0] - lum) < std::abs(kd3.ks[want].a[0] - lum)) want = i;
  EXPECT_EQ(kd3_closest8g(&kd3, 255, 0, 0), want);
  kd3_cleanup(&kd3);
}

// Many items sharing two components: the build must stay shallow enough for the search.
TEST(Kd3, DegenerateAxesStayWithinTheStack) {
  kd3_tree kd3;
  kd3_init(&kd3, nullptr);
  // Red and green have no spread at all, so splitting on either of them would leave all items on
  // one side.
  for (int i = 0; i < 256; ++i) kd3_add8g(&kd3, 7, 7, i);
  const std::vector<bool> later = later_copies(kd3);
  for (int i = 0; i < 256; ++i) expect_nearest(&kd3, later, kc_make8g(0, 200, i), "blues");
  // Checked after the searches because this test makes no build call of its own. Halving 256 items
  // takes about 8 levels; peeling them off one at a time would take far more than 32.
  EXPECT_LT(kd3.maxdepth, 32);
  kd3_cleanup(&kd3);
}

}  // namespace
