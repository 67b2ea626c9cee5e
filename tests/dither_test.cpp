// Dither names and matrices, Floyd-Steinberg, and ordered dithering with plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "quantize.h"

namespace {

// A matrix starts with four bytes, width, height, number of levels and color limit, and its cells
// follow row by row. Ints let the result be compared with plain lists and printed as numbers.
std::vector<int> thresholds(const uint8_t* m) {
  return std::vector<int>(m + 4, m + 4 + size_t(m[0]) * m[1]);
}

// Row y starts at byte 4 + y * width: row 3 of an 8 by 8 matrix covers bytes 28 to 35.
std::vector<int> row(const uint8_t* m, int y) {
  return std::vector<int>(m + 4 + size_t(y) * m[0], m + 4 + size_t(y + 1) * m[0]);
}

// Some dither types allocate their matrix. Setting "none" in the destructor releases it even when
// a failed assertion leaves the test early.
struct DitherRecord {
  Gt_OutputData od{};
  ~DitherRecord() { (void)set_dither_type(&od, "none"); }
};

// Each name is applied over a record that already owns a matrix, so replacing and refusing are
// both tried from that state. A refused name must leave dither_none behind, not the earlier type.
TEST(DitherNames, TypesMatricesAndParameters) {
  // A null matrix with a nonzero w means a generated matrix, of which only the header and the
  // range of the cells are checked. With w at 0 the matrix is not looked at.
  struct Case {
    const char* name;
    int type;           // -1: refused
    const uint8_t* matrix;  // the built-in one expected, or none
    int w, h, levels, limit;
  } const cases[] = {
      {"none", dither_none, nullptr, 0, 0, 0, 0},
      {"posterize", dither_none, nullptr, 0, 0, 0, 0},
      {"default", dither_default, nullptr, 0, 0, 0, 0},
      {"fs", dither_floyd_steinberg, nullptr, 0, 0, 0, 0},
      {"floyd-steinberg", dither_floyd_steinberg, nullptr, 0, 0, 0, 0},
      {"FS", -1, nullptr, 0, 0, 0, 0},
      {"o", dither_ordered, dither_matrix_ro64x64, 64, 64, 16, 16},
      {"ordered", dither_ordered, dither_matrix_ro64x64, 64, 64, 16, 16},
      {"o,3", dither_ordered, dither_matrix_o3x3, 3, 3, 9, 9},
      {"o,4", dither_ordered, dither_matrix_o4x4, 4, 4, 16, 16},
      {"o,5", dither_ordered, dither_matrix_ro64x64, 64, 64, 16, 16},
      {"o8,2", dither_ordered, dither_matrix_o8x8, 8, 8, 64, 64},
      {"o8,1,5", dither_ordered_new, nullptr, 8, 8, 64, 5},
      {"o8,1,64", dither_ordered, dither_matrix_o8x8, 8, 8, 64, 64},
      {"o8,1,1", dither_ordered, dither_matrix_o8x8, 8, 8, 64, 64},
      {"o8,1,999", dither_ordered_new, nullptr, 8, 8, 64, 255},
      {"diagonal", dither_ordered, dither_matrix_diagonal45_8, 8, 8, 64, 2},
      {"halftone", dither_ordered_new, nullptr, 6, 10, 60, 2},
      {"halftone,4", dither_ordered_new, nullptr, 4, 7, 28, 2},
      {"halftone,-3", dither_ordered_new, nullptr, 6, 10, 60, 2},
      {"trihalf,10,3", dither_ordered_new, nullptr, 10, 17, 170, 3},
      {"sqhalftone,20,4", dither_ordered_new, nullptr, 20, 20, 255, 4},
      {"sqhalf", dither_ordered_new, nullptr, 6, 6, 36, 2},
      // Matrix sides are bytes; larger screens are limited.
      {"sqhalftone,1000", dither_ordered_new, nullptr, 255, 255, 255, 2},
      {"halftone,200", dither_ordered_new, nullptr, 147, 255, 255, 2},
      {"o8x,2", -1, nullptr, 0, 0, 0, 0},
  };
  // The o8 rows show when a built-in matrix is kept: limits 1 and 64 leave it with its own 64,
  // while 5 needs a new matrix and 999 is held to 255. Halftone heights match the width times the
  // square root of three, rounded: 6 gives 10 and 10 gives 17. Width 147 gives 255, the largest
  // height a byte can hold.
  for (const Case& c : cases) {
    DitherRecord r;
    (void)set_dither_type(&r.od, "o8,1,5");  // an owned matrix to be freed first
    const int rc = set_dither_type(&r.od, c.name);
    if (c.type < 0) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_EQ(r.od.dither_type, dither_none) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name;
    EXPECT_EQ(r.od.dither_type, c.type) << c.name;
    // Pointers are compared, not contents: the record must refer to the built-in matrix itself and
    // not to a copy.
    if (c.matrix) {
      EXPECT_EQ(r.od.dither_data, c.matrix) << c.name;
    }
    if (!c.w) continue;
    const uint8_t* m = r.od.dither_data;
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{c.w, c.h, c.levels, c.limit}))
        << c.name;
    // With 400 cells but 255 levels, as for sqhalftone,20, cells have to share levels and still
    // stay below the count.
    for (const int t : thresholds(m)) ASSERT_LT(t, c.levels) << c.name;
  }
}

TEST(DitherMatrices, BuiltInValues) {
  EXPECT_EQ(thresholds(dither_matrix_o3x3), (std::vector<int>{2, 6, 3, 5, 0, 8, 1, 7, 4}));
  EXPECT_EQ(thresholds(dither_matrix_o4x4),
            (std::vector<int>{0, 8, 3, 10, 12, 4, 14, 6, 2, 11, 1, 9, 15, 7, 13, 5}));
  EXPECT_EQ(row(dither_matrix_o8x8, 0), (std::vector<int>{0, 48, 12, 60, 3, 51, 15, 63}));
  EXPECT_EQ(row(dither_matrix_o8x8, 3), (std::vector<int>{40, 24, 36, 20, 43, 27, 39, 23}));
  EXPECT_EQ(row(dither_matrix_o8x8, 7), (std::vector<int>{42, 26, 38, 22, 41, 25, 37, 21}));
  EXPECT_EQ(row(dither_matrix_diagonal45_8, 0), (std::vector<int>{16, 32, 48, 56, 40, 24, 8, 0}));
  EXPECT_EQ(row(dither_matrix_diagonal45_8, 4), (std::vector<int>{42, 26, 10, 2, 18, 34, 50, 58}));
  EXPECT_EQ(row(dither_matrix_diagonal45_8, 7), (std::vector<int>{7, 23, 39, 55, 63, 47, 31, 15}));
  for (const uint8_t* m : {dither_matrix_o3x3, dither_matrix_o4x4, dither_matrix_o8x8,
                           dither_matrix_diagonal45_8}) {
    // These four matrices have as many cells as levels (9, 16, 64 and 64), so the sorted cells
    // must read 0, 1, 2 and so on. A repeated level would push another one out.
    std::vector<int> t = thresholds(m);
    std::sort(t.begin(), t.end());
    for (int i = 0; i < m[2]; ++i) ASSERT_EQ(t[size_t(i)], i) << "each level once";
  }
}

// Each level 256 times, never two equal neighbours (the screen wraps), and every aligned 8x8
// block holds all sixteen levels: dispersed, without clumps.
TEST(DitherMatrices, RandomOrderedScreenIsDispersed) {
  const uint8_t* m = dither_matrix_ro64x64;
  ASSERT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{64, 64, 16, 16}));
  // Coordinates wrap at 64, so column 63 is compared with column 0 and row 63 with row 0, just as
  // the repeated screen puts them side by side.
  auto at = [m](int x, int y) { return m[4 + (y % 64) * 64 + (x % 64)]; };
  std::vector<int> count(16, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      ++count[at(x, y)];
      ASSERT_NE(at(x, y), at(x + 1, y)) << x << "," << y;
      ASSERT_NE(at(x, y), at(x, y + 1)) << x << "," << y;
    }
  // 64 * 64 cells over 16 levels make 256 of each.
  EXPECT_EQ(count, std::vector<int>(16, 256));
  for (int by = 0; by < 64; by += 8)
    for (int bx = 0; bx < 64; bx += 8) {
      std::set<int> levels;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) levels.insert(at(x, y));
      EXPECT_EQ(levels.size(), 16u) << bx << "," << by;
    }
}

TEST(DitherMatrices, HalftoneScreens) {
  DitherRecord sq, tri;
  ASSERT_EQ(set_dither_type(&sq.od, "sqhalftone"), 0);
  ASSERT_EQ(set_dither_type(&tri.od, "halftone"), 0);
  // Levels grow outwards from the 0 at row 2, column 2, to 35 in a corner, so the dot swells from
  // the middle of the cell as thresholds are passed.
  const std::vector<std::vector<int>> square = {{32, 25, 17, 18, 26, 33}, {24, 12, 5, 6, 13, 27},
                                                {16, 4, 0, 1, 7, 19},     {23, 11, 3, 2, 8, 20},
                                                {31, 15, 10, 9, 14, 28},  {35, 30, 22, 21, 29, 34}};
  for (int y = 0; y < 6; ++y) EXPECT_EQ(row(sq.od.dither_data, y), square[size_t(y)]) << y;
  // In these two rows the low levels sit at the ends, which touch once the screen repeats sideways
  // and downwards.
  EXPECT_EQ(row(tri.od.dither_data, 0), (std::vector<int>{5, 17, 41, 47, 23, 7}));
  EXPECT_EQ(row(tri.od.dither_data, 9), (std::vector<int>{2, 14, 38, 32, 8, 0}));

  // Past 255 cells the levels are spread over 0..254.
  DitherRecord big;
  ASSERT_EQ(set_dither_type(&big.od, "sqhalftone,20"), 0);
  std::vector<int> t = thresholds(big.od.dither_data);
  EXPECT_EQ(*std::min_element(t.begin(), t.end()), 0);
  // The highest of 400 ranks is 399, and 255 / 400 * 399 is 254.36, cut to 254. That stays below
  // the 255 levels in the header.
  EXPECT_EQ(*std::max_element(t.begin(), t.end()), int(255.0 / 400 * 399));
}

// ---------------------------------------------------------------------------------------------
// Image functions

using Colors = std::vector<std::array<int, 3>>;

// Components must be 0 to 255, as the casts keep only the low eight bits.
Gif_ColormapPtr colormap(const Colors& cs) {
  Gif_ColormapPtr gfcm(Gif_NewFullColormap(int(cs.size()), 256));
  for (size_t i = 0; i < cs.size(); ++i)
    gfcm->col[i].c.comp = {uint8_t(cs[i][0]), uint8_t(cs[i][1]), uint8_t(cs[i][2])};
  return gfcm;
}

// The height follows from the number of pixels: 30 pixels at width 5 make 6 rows. The count must
// be a multiple of the width, because the copy writes all of them into a buffer made for width *
// height.
Gif_ImagePtr image(int width, const std::vector<uint8_t>& pixels, int transparent = -1,
                   int left = 0, int top = 0) {
  Gif_ImagePtr gfi(Gif_NewImage());
  gfi->width = uint16_t(width);
  gfi->height = uint16_t(pixels.size() / size_t(width));
  gfi->left = uint16_t(left);
  gfi->top = uint16_t(top);
  gfi->transparent = int16_t(transparent);
  (void)Gif_CreateUncompressedImage(gfi.get(), 0);
  std::copy(pixels.begin(), pixels.end(), gfi->image_data);
  return gfi;
}

struct Dithered {
  std::vector<uint8_t> pixels;  // 99 where nothing was written
  std::vector<uint32_t> histogram;
};

// Runs one dithering function against a palette, building and releasing the search tree around the
// call. The output starts at 99, which is no index in these small palettes, so an unwritten pixel
// shows. The histogram has 256 entries because output pixels are bytes.
template <typename F>
Dithered run(F func, Gif_Image* gfi, Gif_Colormap* source, const Colors& palette) {
  Gif_ColormapPtr pal = colormap(palette);
  kd3_tree kd3;
  kd3_init_build(&kd3, nullptr, pal.get());
  Dithered d{std::vector<uint8_t>(size_t(gfi->width) * gfi->height, 99),
             std::vector<uint32_t>(256, 0)};
  func(gfi, d.pixels.data(), source, &kd3, d.histogram.data());
  kd3_cleanup(&kd3);
  return d;
}

const Colors bw = {{0, 0, 0}, {255, 255, 255}};

TEST(FloydSteinberg, TransparentPixelsNeitherTakeNorPassError) {
  // Pixel 2 follows a transparent gap: whatever pixel 0 is, pixel 2 comes out the same.
  auto source = colormap({{0, 0, 0}, {160, 160, 160}, {255, 255, 255}, {180, 180, 180}});
  std::set<int> after_gap, no_gap;
  for (const int first : {0, 1, 2, 3}) {
    // Index 9 has no entry in the four-color source, so the transparent pixel must be skipped
    // before any color is looked up.
    auto gap = image(3, {uint8_t(first), 9, 1}, 9);
    const Dithered d = run(colormap_image_floyd_steinberg, gap.get(), source.get(), bw);
    EXPECT_EQ(d.pixels[1], 99) << "transparent pixel written";
    after_gap.insert(d.pixels[2]);
    // Two of the three pixels are opaque, and only those may be counted.
    EXPECT_EQ(d.histogram[0] + d.histogram[1], 2u);
    auto plain = image(2, {uint8_t(first), 1});
    // The same two colors without the gap: here the error left by the first pixel must change the
    // second one for some of the four choices.
    no_gap.insert(run(colormap_image_floyd_steinberg, plain.get(), source.get(), bw).pixels[1]);
  }
  EXPECT_EQ(after_gap.size(), 1u);
  EXPECT_EQ(no_gap.size(), 2u) << "without the gap the error does reach the pixel";
}

// Mid gray over black and white comes out as an even mixture, the same every time.
TEST(FloydSteinberg, MixesAndRepeats) {
  auto source = colormap({{188, 188, 188}});  // about half of white in linear light
  auto gfi = image(32, std::vector<uint8_t>(32 * 32, 0));
  const Dithered a = run(colormap_image_floyd_steinberg, gfi.get(), source.get(), bw);
  // The source colormap is the same one as in the first run, so marks left in it must not alter
  // the second result.
  const Dithered b = run(colormap_image_floyd_steinberg, gfi.get(), source.get(), bw);
  EXPECT_EQ(a.pixels, b.pixels);
  // The image has 1024 pixels, so between 461 and 563 of them may be white.
  EXPECT_NEAR(double(a.histogram[1]) / 1024, 0.5, 0.05);
  // The run marks the source colors it met.
  EXPECT_EQ(source->col[0].haspixel, 1);
}

// Gives the ordered function the five-argument form that run calls. Only the pointer is captured,
// so the matrix must outlive the returned lambda.
auto ordered(const uint8_t* matrix) {
  return [matrix](Gif_Image* gfi, uint8_t* out, Gif_Colormap* cm, kd3_tree* kd3, uint32_t* h) {
    colormap_image_ordered(gfi, out, cm, kd3, h, matrix);
  };
}

TEST(OrderedDither, PlansFollowTheThresholds) {
  auto source = colormap({{188, 188, 188}, {255, 255, 255}, {0, 0, 0}});
  // Mid gray over 8x8: about half black, dark first, so low thresholds show black.
  auto gfi = image(8, std::vector<uint8_t>(64, 0));
  const Dithered d = run(ordered(dither_matrix_o8x8), gfi.get(), source.get(), bw);
  int black = 0;
  for (int i = 0; i < 64; ++i) black += d.pixels[size_t(i)] == 0;
  EXPECT_NEAR(black, 32, 2);
  // Each threshold from 0 to 63 occurs once, so with 32 black pixels exactly the cells below 32
  // are black: cell 0 with threshold 0 is, cell 1 with 48 is not. The image sits at 0,0, so pixel
  // i meets cell i.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(d.pixels[size_t(i)] == 0, dither_matrix_o8x8[4 + i] < black) << i;
  // A palette color stays itself everywhere.
  auto white = image(8, std::vector<uint8_t>(64, 1));
  EXPECT_EQ(run(ordered(dither_matrix_o8x8), white.get(), source.get(), bw).pixels,
            std::vector<uint8_t>(64, 1));
}

TEST(OrderedDither, MatrixIsAlignedToTheScreen) {
  auto source = colormap({{188, 188, 188}});
  auto whole = image(16, std::vector<uint8_t>(16 * 16, 0));
  const Dithered full = run(ordered(dither_matrix_o8x8), whole.get(), source.get(), bw);
  auto part = image(5, std::vector<uint8_t>(5 * 6, 0), -1, 3, 7);
  const Dithered d = run(ordered(dither_matrix_o8x8), part.get(), source.get(), bw);
  // Pixel 0,0 of the part lies at 3,7 on the screen, which is entry 7 * 16 + 3 = 115 of the full
  // image. Rows 7 to 12 cross the edge of the 8 by 8 matrix. Were the matrix laid from the image's
  // own corner, small frames would not match the picture around them.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 5; ++x)
      ASSERT_EQ(d.pixels[size_t(y * 5 + x)], full.pixels[size_t((y + 7) * 16 + x + 3)]);
}

TEST(OrderedDither, ColorLimitSimplifiesPlans) {
  // Orange over red, yellow and black: the 8x8 plan mixes three colors; the diagonal
  // matrix allows two.
  const Colors palette = {{255, 0, 0}, {255, 255, 0}, {0, 0, 0}, {255, 255, 255}};
  auto source = colormap({{200, 100, 0}});
  auto gfi = image(8, std::vector<uint8_t>(64, 0));
  // Counts how many palette entries the output really uses.
  auto distinct = [](const Dithered& d) { return std::set<uint8_t>(d.pixels.begin(), d.pixels.end()).size(); };
  // The limit is the fourth header byte, 64 for o8x8 and 2 for the diagonal matrix, so the same
  // color and palette give a richer or a poorer mixture.
  EXPECT_GE(distinct(run(ordered(dither_matrix_o8x8), gfi.get(), source.get(), palette)), 3u);
  EXPECT_LE(distinct(run(ordered(dither_matrix_diagonal45_8), gfi.get(), source.get(), palette)),
            2u);
}

TEST(OrderedDither, Geometry) {
  const kcolor p0 = {{0, 0, 0}}, p1 = {{1000, 0, 0}}, p2 = {{0, 1000, 0}};
  double t;
  unsigned int dist;
  // The nearest point on the segment is 500,0,0, halfway along, and the distance is squared: 100 *
  // 100 = 10000.
  const kcolor ref = {{500, 100, 0}};
  ASSERT_EQ(kc_line_closest(&p0, &p1, &ref, &t, &dist), 1);
  EXPECT_DOUBLE_EQ(t, 0.5);
  EXPECT_EQ(dist, 10000u);
  // This point projects to 1.5, past the end of the segment, so the answer is 0 and the caller has
  // to consider the endpoints instead.
  const kcolor beyond = {{1500, 0, 0}};
  EXPECT_EQ(kc_line_closest(&p0, &p1, &beyond, &t, &dist), 0);
  // A segment of no length has no direction to project on and is refused too.
  EXPECT_EQ(kc_line_closest(&p0, &p0, &ref, &t, &dist), 0);

  double uv[2];
  // The triangle lies in the plane where the third component is 0. The point is 0.2 along one side
  // and 0.3 along the other, 50 above it, so the squared distance is 2500.
  const kcolor above = {{200, 300, 50}};
  ASSERT_EQ(kc_plane_closest(&p0, &p1, &p2, &above, uv, &dist), 1);
  EXPECT_NEAR(uv[0], 0.2, 1e-12);
  EXPECT_NEAR(uv[1], 0.3, 1e-12);
  EXPECT_EQ(dist, 2500u);
  // Here the shares would be 0.9 and 0.9; together they exceed 1, which puts the point outside the
  // triangle.
  const kcolor outside = {{900, 900, 0}};
  EXPECT_EQ(kc_plane_closest(&p0, &p1, &p2, &outside, uv, &dist), 0);
  EXPECT_EQ(kc_plane_closest(&p0, &p1, &p1, &above, uv, &dist), 0) << "degenerate";

  uint8_t plan[10];
  // The weights add up to 32768. Over ten cells the running totals are 3.33, 6.67 and 10, so the
  // changes come after cells 3, 6 and 10, and the last color gets the cell left over.
  const odselect_planitem cp[] = {{4, 10923}, {7, 10923}, {9, 10922}};
  plan_from_cplan(plan, 10, cp, 3, 32768);
  EXPECT_EQ(std::vector<int>(plan, plan + 10), (std::vector<int>{4, 4, 4, 7, 7, 7, 9, 9, 9, 9}));
}

}  // namespace
