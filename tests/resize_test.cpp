// Resizing: the target geometry, point sampling as an index copy, the filter weights worked out
// by hand, and the filtering methods on small streams whose right answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "resize.h"
#include "tessark.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// The 256 slots of room, beyond the colors actually counted, let a test add entries to the map
// later. The reference count is left to the caller.
Gif_Colormap* make_colormap(const std::vector<Rgb>& colors) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(int(colors.size()), 256);
  for (size_t i = 0; i < colors.size(); ++i) {
    gfcm->col[i].c.comp.red = colors[i].r;
    gfcm->col[i].c.comp.green = colors[i].g;
    gfcm->col[i].c.comp.blue = colors[i].b;
  }
  return gfcm;
}

// Tests fill this by position: left, top, width, height, pixels, transparent, disposal. A
// transparent value of -1 means the frame has no transparent index.
struct FrameSpec {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<uint8_t> pixels;  // width * height
  int transparent = -1;
  int disposal = 0;
};

// A stream with a global colormap and the frames given; the screen covers them all.
Gif_StreamPtr make_stream(const std::vector<Rgb>& colors, const std::vector<FrameSpec>& frames,
                          int screen_width = 0, int screen_height = 0) {
  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->global = make_colormap(colors);
  // The stream holds the one reference to this map, which make_colormap does not count itself.
  gfs->global->refcount = 1;
  gfs->screen_width = uint16_t(screen_width);
  gfs->screen_height = uint16_t(screen_height);
  for (const FrameSpec& f : frames) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->left = uint16_t(f.left), gfi->top = uint16_t(f.top);
    gfi->width = uint16_t(f.width), gfi->height = uint16_t(f.height);
    gfi->transparent = int16_t(f.transparent);
    gfi->disposal = uint8_t(f.disposal);
    (void)Gif_CreateUncompressedImage(gfi, 0);
    // The copy below runs for the length of the pixel list, not the size of the image, so the list
    // must hold exactly width * height entries. This is an EXPECT because an ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_EQ(f.pixels.size(), size_t(f.width) * f.height);
    std::copy(f.pixels.begin(), f.pixels.end(), gfi->image_data);
    (void)Gif_AddImage(gfs.get(), gfi);
  }
  // Most tests leave the screen size at 0 by 0 and rely on this call to derive it from the frames,
  // so it has to come after the last frame is added.
  Gif_CalculateScreenSize(gfs.get(), 0);
  return gfs;
}

// Reads through the row pointers, so the image must be uncompressed. A frame that holds only
// compressed data has to be decoded first.
std::vector<uint8_t> pixels_of(const Gif_Image* gfi) {
  std::vector<uint8_t> px;
  for (int y = 0; y < gfi->height; ++y) px.insert(px.end(), gfi->img[y], gfi->img[y] + gfi->width);
  return px;
}

// Each pixel's value is its own position, so an output pixel names the source pixel it came from.
// This holds for n up to 256; beyond that the byte wraps and positions are no longer unique.
std::vector<uint8_t> iota_pixels(int n) {
  std::vector<uint8_t> px(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) px[size_t(i)] = uint8_t(i);
  return px;
}

// Entry i has gray level i, which makes index and color interchangeable for n up to 256.
std::vector<Rgb> gray_ramp(int n) {
  std::vector<Rgb> colors;
  for (int i = 0; i < n; ++i) colors.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
  return colors;
}

// Indexed by method number, so the order here must follow the resize_ constants from point to
// mitchell.
const char* const method_names[] = {"point",    "box",      "mix",     "catrom",
                                    "lanczos2", "lanczos3", "mitchell"};

// ---------------------------------------------------------------------------------- geometry

TEST(ResizeTarget, SizesForEachForm) {
  // A side given as 0 is derived from the other one: 100x50 with width 30 gives 50 * 30 / 100 =
  // 15. With fit set, the tighter side decides: 200x25 on 100x50 is limited by the height, so the
  // width is 100 * 25 / 50 = 50. For 1000x1 at width 10 the height would be 0.01, which is raised
  // to 1.
  struct Case {
    const char* name;
    int sw, sh;
    double w, h;
    int fit;
    bool changes;
    int nw, nh;
  } cases[] = {
      {"both below one half", 100, 50, 0.4, 0.4, 0, false, 0, 0},
      {"width only keeps the aspect", 100, 50, 30, 0, 0, true, 30, 15},
      {"height only keeps the aspect", 100, 50, 0, 10, 0, true, 20, 10},
      {"both given", 100, 50, 7, 90, 0, true, 7, 90},
      {"fractions round", 100, 50, 49.5, 24.4, 0, true, 50, 24},
      {"fit never enlarges", 100, 50, 200, 200, 1, false, 0, 0},
      {"fit keeps the aspect inside the box", 100, 50, 50, 50, 1, true, 50, 25},
      {"fit on the other side", 50, 100, 50, 50, 1, true, 25, 50},
      {"fit with one side too large", 100, 50, 200, 25, 1, true, 50, 25},
      {"a zero side becomes 1", 1000, 1, 10, 0, 0, true, 10, 1},
      {"largest accepted", 10, 10, 65535, 1, 0, true, 65535, 1},
  };
  for (const Case& c : cases) {
    // The -1 values can't pass for a real size. They are compared only when a change is reported,
    // so the cases without one say nothing about what is left in out.
    resize_size out{-1, -1};
    EXPECT_EQ(resize_target_size(c.sw, c.sh, c.w, c.h, c.fit, &out), c.changes) << c.name;
    if (c.changes) {
      EXPECT_EQ(out.width, c.nw) << c.name;
      EXPECT_EQ(out.height, c.nh) << c.name;
    }
  }
}

TEST(ResizeTarget, TooLargeIsFatal) {
  resize_size out;
  // Death tests run the statement in a child process, so the exit does not end the test program.
  // 65536 is one past the largest side a 16-bit field holds. In the second case height 2 doubles a
  // screen of height 1, so the width becomes 65535 * 2 = 131070.
  EXPECT_EXIT((void)resize_target_size(10, 10, 65536, 0, 0, &out), testing::ExitedWithCode(1),
              "new image is too large \\(max size 65535x65535\\)");
  // A proportional side past the limit, from a very narrow screen.
  EXPECT_EXIT((void)resize_target_size(65535, 1, 0, 2, 0, &out), testing::ExitedWithCode(1),
              "new image is too large");
}

TEST(ResizeMethod, BoxAndMixBecomePointWhereTheyWouldOnlyCopy) {
  // Box stays box as soon as one side shrinks, as in 10x10 to 25x9, and becomes point when neither
  // does. Mix becomes point only for whole multiples: 30x20 is 3 and 2 times the source, while 25
  // is 2.5 times and needs blending. Numbers outside the known methods, here 7 and -1, fall back
  // to point.
  struct Case {
    int method, sw, sh, nw, nh, want;
  } cases[] = {
      {resize_box, 10, 10, 10, 10, resize_point},  {resize_box, 10, 10, 25, 20, resize_point},
      {resize_box, 10, 10, 25, 9, resize_box},     {resize_mix, 10, 10, 30, 20, resize_point},
      {resize_mix, 10, 10, 25, 20, resize_mix},    {resize_mix, 10, 10, 5, 5, resize_mix},
      {resize_lanczos3, 10, 10, 30, 20, resize_lanczos3},
      {7, 10, 10, 5, 5, resize_point},             {-1, 10, 10, 5, 5, resize_point},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resize_effective_method(c.method, c.sw, c.sh, c.nw, c.nh), c.want)
        << "method " << c.method << " " << c.sw << "x" << c.sh << " to " << c.nw << "x" << c.nh;
}

TEST(ResizeFrameRect, RectanglesOnTheNewScreen) {
  // At scale 0.3 a frame over columns 10 to 25 covers 3 to 7.5, which rounds outward to 3 to 8,
  // width 5. Point sampling instead asks which outputs sample inside: output 3 reads column 11 and
  // output 6 reads 21, but output 7 reads 25, just outside, so the width is 4. In the 100 to 10
  // case the samples are 5, 15, 25 and so on, so column 3 is missed and the width is 0.
  struct Case {
    const char* name;
    resize_rect in;
    int sw, sh, nw, nh, method;
    resize_rect want;
  } cases[] = {
      {"a frame at the right edge ends at the new edge", {70, 0, 30, 10}, 100, 10, 33, 10,
       resize_mix, {23, 0, 10, 10}},
      {"inner frames round outward", {10, 10, 15, 15}, 100, 100, 30, 30, resize_mix,
       {3, 3, 5, 5}},
      {"point sampling keeps only sample points inside", {10, 10, 15, 15}, 100, 100, 30, 30,
       resize_point, {3, 3, 4, 4}},
      {"a 1-pixel column between sample points", {3, 0, 1, 10}, 100, 10, 10, 10, resize_point,
       {0, 0, 0, 10}},
      {"the same column filtered keeps a pixel", {3, 0, 1, 10}, 100, 10, 10, 10, resize_box,
       {0, 0, 1, 10}},
  };
  for (const Case& c : cases) {
    const resize_rect r = resize_frame_rect(c.in, c.sw, c.sh, c.nw, c.nh, c.method);
    EXPECT_EQ(r.left, c.want.left) << c.name;
    EXPECT_EQ(r.top, c.want.top) << c.name;
    EXPECT_EQ(r.width, c.want.width) << c.name;
    EXPECT_EQ(r.height, c.want.height) << c.name;
  }
}

// ---------------------------------------------------------------------------------- point

// Source column of output x is (int)((x + 0.5) * sw / nw), row likewise: worked out by hand.
TEST(ResizePoint, CopiesTheIndexAtEachSamplePoint) {
  // For 5 to 3 the columns are 0.83, 2.5 and 4.17, cut to 0, 2 and 4; for 3 to 2 the rows are 0.75
  // and 2.25, cut to 0 and 2. Row 2 starts at pixel 10, which gives 10, 12 and 14.
  struct Case {
    const char* name;
    int sw, sh, nw, nh;
    std::vector<uint8_t> want;  // source pixel numbers y * sw + x
  } cases[] = {
      {"shrink 5x3 to 3x2", 5, 3, 3, 2, {0, 2, 4, 10, 12, 14}},
      {"grow 2x2 to 5x3", 2, 2, 5, 3, {0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 2, 2, 3, 3, 3}},
      {"mixed 4x1 to 2x3", 4, 1, 2, 3, {1, 3, 1, 3, 1, 3}},
  };
  for (const Case& c : cases) {
    // The ramp has 256 entries so that each pixel number used here is a valid index.
    auto gfs = make_stream(gray_ramp(256), {{0, 0, c.sw, c.sh, iota_pixels(c.sw * c.sh)}});
    resize_stream(gfs.get(), c.nw, c.nh, 0, resize_point, 0);
    EXPECT_EQ(gfs->screen_width, c.nw) << c.name;
    EXPECT_EQ(gfs->screen_height, c.nh) << c.name;
    EXPECT_EQ(pixels_of(gfs->images[0]), c.want) << c.name;
  }
}

TEST(ResizePoint, OffsetFramesSampleTheirOwnPixels) {
  // A 3x2 frame at (2, 1) on a 6x4 screen, halved.
  auto gfs = make_stream(gray_ramp(256), {{0, 0, 6, 4, std::vector<uint8_t>(24, 0)},
                                          {2, 1, 3, 2, iota_pixels(6)}});
  // The first frame makes the screen 6x4. The sample columns are (x + 0.5) * 2, that is 1, 3 and
  // 5, and the second frame covers columns 2 to 4, so only column 3 falls inside it.
  resize_stream(gfs.get(), 3, 2, 0, resize_point, 0);
  const Gif_Image* f = gfs->images[1];
  // Output column 1 samples screen column 3 (frame column 1); column 2 samples screen column
  // 5, outside the frame, so it is trimmed. Row 0 samples screen row 1 (frame row 0); row 1
  // samples screen row 3, outside.
  EXPECT_EQ(f->left, 1);
  EXPECT_EQ(f->top, 0);
  EXPECT_EQ(f->width, 1);
  EXPECT_EQ(f->height, 1);
  EXPECT_EQ(pixels_of(f), std::vector<uint8_t>({1}));
}

TEST(ResizePoint, AFrameWithoutSamplePointsBecomesOneTransparentPixel) {
  auto gfs = make_stream(gray_ramp(4), {{0, 0, 100, 1, std::vector<uint8_t>(100, 1)},
                                        {3, 0, 1, 1, {2}, -1, 2}});
  // Height 0 keeps the aspect: 1 * 10 / 100 is 0.1, raised to 1. The sample columns are 5, 15, 25
  // and so on, so the one-pixel frame at column 3 is never read.
  resize_stream(gfs.get(), 10, 0, 0, resize_point, 0);
  const Gif_Image* f = gfs->images[1];
  EXPECT_EQ(f->width, 1);
  EXPECT_EQ(f->height, 1);
  EXPECT_EQ(f->transparent, 0);
  // The frame came in with disposal 2, which would clear the area under the placeholder pixel to
  // the background. Disposal 1 leaves the screen as it was.
  EXPECT_EQ(f->disposal, 1);
  EXPECT_EQ(pixels_of(f), std::vector<uint8_t>({0}));
}

TEST(ResizePoint, CompressedFramesStayCompressed) {
  auto gfs = make_stream(gray_ramp(256), {{0, 0, 4, 4, iota_pixels(16)}});
  Gif_Image* gfi = gfs->images[0];
  ASSERT_TRUE(Gif_FullCompressImage(gfs.get(), gfi, &gif_write_info));
  // Dropping the pixels leaves the frame with compressed data only, the state this test is about.
  Gif_ReleaseUncompressedImage(gfi);
  resize_stream(gfs.get(), 2, 2, 0, resize_point, 0);
  // The same image object is looked at before and after, so the resize must change the frame in
  // place. It has to hand it back compressed and without pixels, hence the decoding below before
  // the pixels can be read.
  ASSERT_EQ(gfi->img, nullptr);
  ASSERT_NE(gfi->compressed, nullptr);
  ASSERT_TRUE(Gif_FullUncompressImage(gfs.get(), gfi, nullptr));
  EXPECT_EQ(pixels_of(gfi), std::vector<uint8_t>({5, 7, 13, 15}));
}

// ---------------------------------------------------------------------------------- weights

struct W {
  double w;
  int ipos, opos;
};

// Copies the closing entry as well, so a list of expected weights must end with it.
std::vector<W> weights_of(const scale_weightset& ws) {
  std::vector<W> out;
  for (const scale_weight& w : ws.ws) out.push_back({w.w, w.ipos, w.opos});
  return out;
}

// Catmull-Rom from 4 to 2: the kernel stretched by 2, centers at 0.5 and 2.5, weights at
// offsets ±0.25, ±0.75, ±1.25, ±1.75 are 0.8671875, 0.2265625, -0.0703125, -0.0234375, total 2;
// clamping folds the four left taps of output 0 into input 0.
TEST(ScaleWeights, CatromHalvingWorkedOut) {
  scale_weightset ws;
  scale_weightset_create(&ws, 4, 2, scale_weight_catrom, 2);
  // The right side folds too: input 3 of output 0 takes its own tap at 1.25 and the one at 1.75
  // from beyond the edge, (-0.0703125 - 0.0234375) / 2 = -0.046875. The last entry carries no
  // weight; its positions are the two sizes, which closes the list.
  const std::vector<W> want = {{0.5, 0, 0},         {0.43359375, 1, 0}, {0.11328125, 2, 0},
                               {-0.046875, 3, 0},   {-0.046875, 0, 1},  {0.11328125, 1, 1},
                               {0.43359375, 2, 1},  {0.5, 3, 1},        {0, 4, 2}};
  const std::vector<W> have = weights_of(ws);
  ASSERT_EQ(have.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Exact comparison works because these weights are sums of binary fractions that a double
    // holds without rounding.
    EXPECT_EQ(have[i].w, want[i].w) << "weight " << i;
    EXPECT_EQ(have[i].ipos, want[i].ipos) << "weight " << i;
    EXPECT_EQ(have[i].opos, want[i].opos) << "weight " << i;
  }
}

TEST(ScaleWeights, Lanczos3ShrinkingBy3StoresSeventeenTaps) {
  // Center 16 for output 5: candidates 7..25; the two at ±9 weigh exactly 0.
  scale_weightset ws;
  scale_weightset_create(&ws, 30, 10, scale_weight_lanczos3, 3);
  // The center is (5 + 0.5) * 3 - 0.5 = 16 and the reach 3 * 3 = 9 pixels. Inputs 8 to 24 are 17
  // taps, so the ones at distance 3 and 6 are counted too: there the sine is zero on paper but
  // leaves a tiny remainder in floating point.
  std::vector<int> ipos;
  for (const scale_weight& w : ws.ws)
    if (w.opos == 5) ipos.push_back(w.ipos);
  ASSERT_EQ(ipos.size(), 17U);
  EXPECT_EQ(ipos.front(), 8);
  EXPECT_EQ(ipos.back(), 24);
}

TEST(ScaleWeights, EveryOutputPositionSumsToOne) {
  const struct {
    scale_weightf f;
    double radius;
  } kernels[] = {{scale_weight_catrom, 2},
                 {scale_weight_mitchell, 2},
                 {scale_weight_lanczos2, 2},
                 {scale_weight_lanczos3, 3}};
  // The pairs cover equal, growing and shrinking sizes. With a side of 1, taps beyond the edges
  // must fold back into the single input pixel.
  const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {10, 3}, {3, 10}, {100, 33}, {33, 100}};
  for (const auto& k : kernels)
    for (const auto& s : sizes) {
      scale_weightset ws;
      scale_weightset_create(&ws, s[0], s[1], k.f, k.radius);
      std::vector<double> total(static_cast<size_t>(s[1]));
      int last_opos = 0;
      // Stops one short of the end, because the closing entry's output position is s[1] and would
      // index past total.
      for (size_t i = 0; i + 1 < ws.ws.size(); ++i) {
        const scale_weight& w = ws.ws[i];
        ASSERT_GE(w.opos, last_opos) << "weights ordered by output position";
        ASSERT_GE(w.ipos, 0);
        ASSERT_LT(w.ipos, s[0]);
        last_opos = w.opos;
        total[size_t(w.opos)] += w.w;
      }
      // The closing entry lies one past the last input and output position, so a loop that walks
      // the weights by output position can stop on it without a separate bounds check.
      EXPECT_EQ(ws.ws.back().ipos, s[0]);
      EXPECT_EQ(ws.ws.back().opos, s[1]);
      for (int o = 0; o < s[1]; ++o)
        EXPECT_NEAR(total[size_t(o)], 1.0, 1e-12) << s[0] << " to " << s[1] << " at " << o;
    }
}

TEST(ScaleWeights, Kernels) {
  EXPECT_EQ(scale_weight_catrom(0), 1);
  EXPECT_EQ(scale_weight_catrom(1), 0);
  EXPECT_EQ(scale_weight_catrom(-0.5), 0.5625);  // (9/8 - 15/4 + 6) / 6
  EXPECT_EQ(scale_weight_catrom(2), 0);
  EXPECT_DOUBLE_EQ(scale_weight_mitchell(0), 8.0 / 9);
  EXPECT_NEAR(scale_weight_mitchell(1), 1.0 / 18, 1e-14);
  EXPECT_EQ(scale_weight_mitchell(2.5), 0);
  EXPECT_EQ(sinc(0), 1);
  // The true value is about 1 - (pi * 4e-9)^2 / 6, or 1 - 2.6e-17, which is closer to 1 than to
  // the next smaller double.
  EXPECT_EQ(sinc(4e-9), 1);
  EXPECT_DOUBLE_EQ(sinc(0.5), 2 / 3.141592653589793);
  EXPECT_EQ(scale_weight_lanczos3(0), 1);
  // Only near 0, since the sine of a rounded pi is not exactly 0. At the edge of the kernel,
  // distance 3 here and 2 for lanczos2, the result is cut to exactly 0, so those checks can be
  // strict.
  EXPECT_NEAR(scale_weight_lanczos3(1), 0, 1e-15);
  EXPECT_EQ(scale_weight_lanczos3(3), 0);
  EXPECT_EQ(scale_weight_lanczos2(-2), 0);
  EXPECT_DOUBLE_EQ(scale_weight_lanczos2(0.5), sinc(0.5) * sinc(0.25));
}

TEST(PixelRanges, RangesAndOverlaps) {
  // Bounds are cut to whole pixels: 1 * 2.5 = 2.5 gives 2 and 2 * 2.5 = 5 gives 5.
  const pixel_range a = make_pixel_range(1, 10, 4, 2.5);
  EXPECT_EQ(a.lo, 2);
  EXPECT_EQ(a.hi, 5);
  // 4 * 2.4 is 9.6, which would cut to 9 and lose the last input pixel, so the final range is
  // pulled out to 10.
  const pixel_range last = make_pixel_range(3, 10, 4, 2.4);  // the last reaches the end
  EXPECT_EQ(last.lo, 7);
  EXPECT_EQ(last.hi, 10);
  // Both 0 and 0.4 cut to 0; the upper bound is raised so that at least one pixel is read.
  const pixel_range grown = make_pixel_range(0, 2, 5, 0.4);  // never empty
  EXPECT_EQ(grown.lo, 0);
  EXPECT_EQ(grown.hi, 1);

  // Here the exact bounds are kept and the pixel range rounds outward, so the partly covered pixel
  // 4 at the end is included.
  const pixel_range2 b = make_pixel_range2(1, 10, 4, 2.25);
  EXPECT_EQ(b.bounds[0], 2.25);
  EXPECT_EQ(b.bounds[1], 4.5);
  EXPECT_EQ(b.lo, 2);
  EXPECT_EQ(b.hi, 5);

  // The factor is the part of the pixel that the span covers: pixel 2 is covered from 2.25 to 3,
  // pixel 3 from 3 to 3.5. A span inside one pixel counts its own length, and a pixel fully inside
  // the span counts 1.
  const double span[2] = {2.25, 3.5};
  EXPECT_EQ(mix_factor(2, span), 0.75);
  EXPECT_EQ(mix_factor(3, span), 0.5);
  const double inside[2] = {4.25, 4.75};
  EXPECT_EQ(mix_factor(4, inside), 0.5);
  const double across[2] = {1.5, 4.5};
  EXPECT_EQ(mix_factor(3, across), 1);
}

// ---------------------------------------------------------------------------------- filters

TEST(ResizeFilters, OneColorStaysThatColorAtEverySizeAndMethod) {
  // Index 2 of a palette that also holds its neighbours in color.
  const std::vector<Rgb> colors = {{0, 0, 0}, {90, 40, 200}, {100, 50, 210}, {110, 60, 220}};
  // Against the 13x7 source these sizes shrink both sides, keep the width while the height grows,
  // and grow one side while the other shrinks.
  const int sizes[][2] = {{1, 1}, {3, 2}, {7, 5}, {13, 29}, {40, 3}};
  for (int method = 0; method <= resize_mitchell; ++method)
    for (const auto& s : sizes) {
      auto gfs = make_stream(colors, {{0, 0, 13, 7, std::vector<uint8_t>(91, 2)}});
      // With a color limit of 0 the palette gets no new entries, so a rounding error large enough
      // to reach a neighbouring color would show as index 1 or 3.
      resize_stream(gfs.get(), s[0], s[1], 0, method, 0);
      const Gif_Image* f = gfs->images[0];
      EXPECT_EQ(f->width, s[0]) << method_names[method];
      EXPECT_EQ(f->height, s[1]) << method_names[method];
      EXPECT_EQ(pixels_of(f), std::vector<uint8_t>(size_t(s[0]) * s[1], 2))
          << method_names[method] << " to " << s[0] << "x" << s[1];
    }
}

TEST(ResizeFilters, ScaleOneKeepsTheFrame) {
  // Mitchell blurs even at scale 1 (its kernel is not 0 at distance 1), so it is left out.
  const int methods[] = {resize_point, resize_box,      resize_mix,
                         resize_catrom, resize_lanczos2, resize_lanczos3};
  const std::vector<uint8_t> px = iota_pixels(48);
  for (int method : methods) {
    auto gfs = make_stream(gray_ramp(256), {{0, 0, 8, 6, px}});
    // Spread the ramp so that neighbouring colors stay far apart.
    for (int i = 0; i < 48; ++i) {
      // Only the 48 entries the frame uses are changed, up to level 47 * 5 = 235. Level 50 then
      // sits at index 10 and at index 50, and the expected pixels ask for the lower one.
      Gif_Color& c = gfs->global->col[i];
      c.c.comp.red = c.c.comp.green = c.c.comp.blue = uint8_t(i * 5);
    }
    resize_stream(gfs.get(), 8, 6, 0, method, 0);
    EXPECT_EQ(pixels_of(gfs->images[0]), px) << method_names[method];
  }
}

// Box 4x4 to 2x2: each output pixel is the mean of a 2x2 block, alpha included.
TEST(ResizeFilters, BoxAveragesBlocksWithTheirTransparency) {
  // Index 3 is transparent. Blocks: top left all red; top right two blue, two transparent;
  // bottom left one green and three transparent; bottom right all transparent.
  const std::vector<Rgb> colors = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  const std::vector<uint8_t> px = {0, 0, 1, 3,  //
                                   0, 0, 3, 1,  //
                                   3, 3, 3, 3,  //
                                   2, 3, 3, 3};
  auto gfs = make_stream(colors, {{0, 0, 4, 4, px, 3}});
  resize_stream(gfs.get(), 2, 2, 0, resize_box, 0);
  // A block with a single opaque pixel in four still comes out as green, so a quarter of coverage
  // is enough for a pixel to be drawn. Only the block with no opaque pixel gets the transparent
  // index.
  EXPECT_EQ(pixels_of(gfs->images[0]), std::vector<uint8_t>({0, 1, 2, 3}));
}

TEST(ResizeFilters, MixOfTwoColorsNeedsResizeColorsToShow) {
  // Red and blue columns averaged pairwise give purple, far from both.
  const std::vector<Rgb> colors = {{255, 0, 0}, {0, 0, 255}};
  const std::vector<uint8_t> px = {0, 1, 0, 1, 0, 1, 0, 1};
  // Limits 0 and 2 leave no room beyond the two colors present. Limits 3 and 64 give the same
  // result, because the output needs just one new color however much room there is.
  for (int limit : {0, 2, 3, 64}) {
    auto gfs = make_stream(colors, {{0, 0, 8, 1, px}});
    resize_stream(gfs.get(), 4, 1, 0, resize_box, limit);
    const Gif_Colormap* gfcm = gfs->global;
    if (limit <= 2) {
      EXPECT_EQ(gfcm->ncol, 2) << "limit " << limit;
      // Without a third color the purple has to become red or blue, and which of them is left
      // open.
      continue;
    }
    ASSERT_EQ(gfcm->ncol, 3) << "limit " << limit;
    const Gif_Color& added = gfcm->col[2];
    // Averaging the stored bytes would give about 128. Averaging in linear light and converting
    // back gives about 188, which is what the bound of 150 tells apart.
    EXPECT_GT(added.c.comp.red, 150) << "limit " << limit;
    EXPECT_EQ(added.c.comp.green, 0) << "limit " << limit;
    EXPECT_GT(added.c.comp.blue, 150) << "limit " << limit;
    EXPECT_EQ(pixels_of(gfs->images[0]), std::vector<uint8_t>(4, 2)) << "limit " << limit;
  }
}

TEST(ResizeFilters, ManyColorsNeverGrowPastTheLimit) {
  // 64 spread colors in a 16x16 checker of 2x2 cells: shrinking by 4 mixes four cells each.
  std::vector<Rgb> colors;
  // The index is split into three 2-bit digits, each scaled to 0, 85, 170 or 255. For i = 27 the
  // digits are 3, 2 and 1, giving 255, 170 and 85, so no two entries share a color.
  for (int i = 0; i < 64; ++i)
    colors.push_back({uint8_t((i & 3) * 85), uint8_t(((i >> 2) & 3) * 85), uint8_t((i >> 4) * 85)});
  std::vector<uint8_t> px(256);
  // Steps of 7 across and 13 down put different colors in neighbouring cells, so the averages fall
  // between palette entries and ask for new ones.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px[size_t(y * 16 + x)] = uint8_t(((x / 2) * 7 + (y / 2) * 13) % 64);
  for (int limit : {64, 70, 100}) {
    auto gfs = make_stream(colors, {{0, 0, 16, 16, px}});
    resize_stream(gfs.get(), 4, 4, 0, resize_lanczos3, limit);
    // The first limit equals the palette size, so nothing may be added. The other two must add
    // something, or the upper bound would hold even if no color were ever added.
    EXPECT_LE(gfs->global->ncol, limit);
    if (limit > 64) {
      EXPECT_GT(gfs->global->ncol, 64) << "limit " << limit;
    }
  }
}

TEST(ResizeFilters, TransparentSlotPastTheColorsIsNotReused) {
  // Transparent index 2 sits one past the two colors; added colors must go around it.
  const std::vector<Rgb> colors = {{255, 0, 0}, {0, 0, 255}};
  const std::vector<uint8_t> px = {0, 1, 0, 1, 2, 2, 2, 2};
  auto gfs = make_stream(colors, {{0, 0, 4, 2, px, 2}});
  resize_stream(gfs.get(), 2, 2, 0, resize_box, 16);
  const Gif_Image* f = gfs->images[0];
  // Red and blue take 0 and 1, index 2 stays reserved for transparency, and the purple lands at 3,
  // so the map must count at least 4 entries. Had the purple taken slot 2, the top row would have
  // turned transparent.
  ASSERT_GE(gfs->global->ncol, 4);
  EXPECT_EQ(pixels_of(f), std::vector<uint8_t>({3, 3, 2, 2}));
}

TEST(ResizeFilters, UnchangedPixelsOfALaterFrameBecomeTransparent) {
  // Two full frames; the second repeats the first except in one corner. The checker averages
  // to the gray entry.
  const std::vector<Rgb> colors = {
      {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {188, 188, 188}, {0, 0, 0}};
  std::vector<uint8_t> a(64), b(64);
  for (int i = 0; i < 64; ++i) a[size_t(i)] = b[size_t(i)] = uint8_t((i / 8 + i % 8) % 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b[size_t(y * 8 + x)] = 2;
  // Point sampling is left out: it reads odd rows and columns only, where the checker is index 0,
  // and would never show the gray.
  for (int method = resize_box; method <= resize_mitchell; ++method) {
    auto gfs = make_stream(colors, {{0, 0, 8, 8, a, 4}, {0, 0, 8, 8, b, 4}});
    resize_stream(gfs.get(), 4, 4, 0, method, 0);
    const std::vector<uint8_t> second = pixels_of(gfs->images[1]);
    // Far from the red corner the second frame shows what the first did.
    EXPECT_EQ(pixels_of(gfs->images[0])[15], 3) << method_names[method];
    // Output 3 is centered on input 6.5, and lanczos3 reaches 6 input pixels when halving, so it
    // still has small weights on columns 1 to 3 of the red corner. That slight influence must not
    // count as a change.
    EXPECT_EQ(second[15], 4) << method_names[method];
    EXPECT_EQ(second[0], 2) << method_names[method];
  }
}

TEST(ResizeFilters, DisposalsReplayOnTheInputScreen) {
  // Frame 1 paints white over black and is restored to the (transparent) background; frame 2
  // is all transparent, so nothing shows. Resized, frame 2 must not pick up frame 1's white.
  const std::vector<Rgb> colors = {{0, 0, 0}, {255, 255, 255}, {0, 0, 0}};
  auto gfs = make_stream(colors, {{0, 0, 8, 8, std::vector<uint8_t>(64, 0), 2},
                                  {0, 0, 8, 8, std::vector<uint8_t>(64, 1), 2, 2},
                                  {0, 0, 8, 8, std::vector<uint8_t>(64, 2), 2}});
  // The screen is transparent by the time frame 2 is drawn, so each of its 16 pixels must be the
  // transparent index.
  resize_stream(gfs.get(), 4, 4, 0, resize_mix, 0);
  EXPECT_EQ(pixels_of(gfs->images[2]), std::vector<uint8_t>(16, 2));
}

}  // namespace

// ------------------------------------------------------------------ work kept between frames

namespace {

// Fills in the sizes and scale factors by hand so the scaling functions can be called directly.
// oxf and oyf are input pixels per output pixel, ixf and iyf the reverse: 48 to 20 gives 2.4 and
// about 0.417. The context only borrows the stream, which must outlive it.
void setup_context(scale_context* sctx, Gif_Stream* gfs, int nw, int nh) {
  sctx->gfs = gfs;
  sctx->sw = gfs->screen_width;
  sctx->sh = gfs->screen_height;
  sctx->nw = nw;
  sctx->nh = nh;
  sctx->oxf = double(sctx->sw) / nw;
  sctx->oyf = double(sctx->sh) / nh;
  sctx->ixf = double(nw) / sctx->sw;
  sctx->iyf = double(nh) / sctx->sh;
}

// Rounds a horizontal sum and shifts it down by 8192 to fit 16 bits: 0 becomes -8192 and 32767
// becomes 24575. The shift makes room for sums up to 40959, since kernels with negative weights
// overshoot full intensity. Values beyond that are clamped.
int16_t stored(double s) { return int16_t(std::clamp(int(s + 0.5) - 8192, -32768, 32767)); }

// Every output pixel of a screen computed tap by tap, with no work kept.
std::vector<kacolor> full_filter(const kcscreen& scr, const scale_weightset& xw,
                                 const scale_weightset& yw, int nw, int nh) {
  const int sh = int(scr.height);
  std::vector<int16_t> h(size_t(sh) * size_t(nw) * 4);
  for (int r = 0; r < sh; ++r)
    for (int x = 0; x < nw; ++x) {
      double s[4] = {0, 0, 0, 0};
      for (const scale_weight& w : xw.ws)
        if (w.opos == x)
          for (int i = 0; i < 4; ++i)
            s[i] += scr.at(unsigned(w.ipos), unsigned(r)).a[i] * w.w;
      int16_t* out = h.data() + (size_t(r) * size_t(nw) + size_t(x)) * 4;
      for (int i = 0; i < 4; ++i) out[i] = stored(s[i]);
    }
  std::vector<kacolor> out(size_t(nw) * size_t(nh));
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      double s[4] = {0, 0, 0, 0};
      for (const scale_weight& w : yw.ws)
        if (w.opos == y)
          for (int i = 0; i < 4; ++i)
            s[i] += (h[(size_t(w.ipos) * size_t(nw) + size_t(x)) * 4 + size_t(i)] + 8192) * w.w;
      kacolor k = kac_transparent();
      if (s[3] > 8191) {
        const double unmul = s[3] <= 31743 ? 32767 / s[3] : 1;
        for (int i = 0; i < 3; ++i)
          k.a[i] = int16_t(std::clamp(int(s[i] * unmul + 0.5), 0, 32767));
        k.a[3] = 32767;
      }
      out[size_t(y) * size_t(nw) + size_t(x)] = k;
    }
  return out;
}

// Frames of random colors and holes over a 48 x 36 screen, mostly small, with every disposal.
Gif_StreamPtr patchy_animation(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Rgb> colors;
  for (int i = 0; i < 7; ++i)
    colors.push_back({uint8_t(rng() % 256), uint8_t(rng() % 256), uint8_t(rng() % 256)});
  auto random_frame = [&rng](int left, int top, int width, int height, int disposal) {
    // Index 6 is transparent and pixels are drawn from 0 to 6, so roughly one in seven is a hole.
    FrameSpec f{left, top, width, height, {}, 6, disposal};
    for (int i = 0; i < width * height; ++i) f.pixels.push_back(uint8_t(rng() % 7));
    return f;
  };
  // The full-size first frame fixes the screen at 48x36, as make_stream takes the size from the
  // frames.
  std::vector<FrameSpec> frames = {random_frame(0, 0, 48, 36, 0)};
  for (int i = 0; i < 10; ++i) {
    // Sizes are 1 to 20 by 1 to 15. The offsets below run from 0 to 48 - w and 0 to 36 - h, so a
    // frame may touch the edge but never crosses it.
    const int w = 1 + int(rng() % 20), h = 1 + int(rng() % 15);
    frames.push_back(random_frame(int(rng() % unsigned(49 - w)), int(rng() % unsigned(37 - h)), w,
                                  h, int(rng() % 4)));
  }
  return make_stream(colors, frames);
}

// An output frame for gfi at r, with room for its pixels, as resizing makes one.
Gif_ImagePtr output_frame(const Gif_Image* gfi, const resize_rect& r) {
  Gif_ImagePtr gfo(Gif_NewImage());
  gfo->left = uint16_t(r.left), gfo->top = uint16_t(r.top);
  gfo->width = uint16_t(r.width), gfo->height = uint16_t(r.height);
  gfo->transparent = gfi->transparent;
  (void)Gif_CreateUncompressedImage(gfo.get(), 0);
  return gfo;
}

}  // namespace

// The weighted filters recompute only what changed input pixels reach. After every frame the
// desired colors over its rectangle must be those of a full computation over the input
// screen as replayed independently.
struct KeptWorkCase {
  int method, nw, nh;
  unsigned seeds = 3;  // animations tried
};

class ResizeKeptWork : public testing::TestWithParam<KeptWorkCase> {};

TEST_P(ResizeKeptWork, MatchesAFullComputation) {
  const KeptWorkCase& c = GetParam();
  for (unsigned seed = 1; seed <= c.seeds; ++seed) {
    SCOPED_TRACE(std::string(method_names[c.method]) + " seed " + std::to_string(seed));
    auto gfs = patchy_animation(seed);
    scale_context sctx;
    setup_context(&sctx, gfs.get(), c.nw, c.nh);
    kcscreen replay;
    kcscreen_init(&replay, gfs.get(), sctx.sw, sctx.sh);
    kcolor pal[256] = {};
    for (int i = 0; i < gfs->global->ncol; ++i) pal[i] = kc_makegfcg(&gfs->global->col[i]);
    for (int i = 0; i < gfs->nimages; ++i) {
      Gif_Image* gfi = gfs->images[i];
      sctx.gfi = gfi;
      sctx.imageno = i;
      const resize_rect r = resize_frame_rect({gfi->left, gfi->top, gfi->width, gfi->height},
                                              sctx.sw, sctx.sh, c.nw, c.nh, c.method);
      Gif_ImagePtr gfo = output_frame(gfi, r);
      gfo->disposal = gfi->disposal;
      scale_image_data(&sctx, c.method, gfo.get());
      kcscreen_apply(&replay, gfi, pal);
      const std::vector<kacolor> want =
          full_filter(replay, sctx.xweights, sctx.yweights, c.nw, c.nh);
      int wrong = 0;
      for (int y = r.top; y < r.top + r.height; ++y)
        for (int x = r.left; x < r.left + r.width; ++x) {
          const size_t p = size_t(y) * size_t(c.nw) + size_t(x);
          wrong += std::memcmp(want[p].a, sctx.xscr.at(unsigned(x), unsigned(y)).a,
                               sizeof want[p].a) != 0;
        }
      EXPECT_EQ(wrong, 0) << "frame " << i;
      kcscreen_dispose(&replay, gfi);
    }
    kcscreen_cleanup(&replay);
  }
}

std::string kept_work_name(const testing::TestParamInfo<KeptWorkCase>& c) {
  return std::string(method_names[c.param.method]) + "_" + std::to_string(c.param.nw) + "x" +
         std::to_string(c.param.nh);
}

// The last is large enough for workers, and slow enough under the thread checker for one
// animation.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeKeptWork,
                         testing::Values(KeptWorkCase{resize_lanczos3, 20, 15},
                                         KeptWorkCase{resize_catrom, 70, 50},
                                         KeptWorkCase{resize_mitchell, 31, 36},
                                         KeptWorkCase{resize_lanczos2, 48, 9},
                                         KeptWorkCase{resize_catrom, 200, 100, 1}),
                         kept_work_name);

// The color search behind the mapping (cache, neighbour shortcut, candidate cells) must give
// the tree's own answer, also for equal colors, a disabled item and colors halfway between two
// items.
TEST(ResizeFilters, MappedColorsAreTheTreesNearest) {
  std::mt19937 rng(7);
  std::vector<Rgb> colors;
  for (int i = 0; i < 120; ++i)
    colors.push_back({uint8_t(rng() % 256), uint8_t(rng() % 256), uint8_t(rng() % 256)});
  colors[9] = colors[4];
  colors[30] = colors[31];
  const int disabled_cases[] = {-1, 4, 31, 77};
  for (int disabled : disabled_cases) {
    SCOPED_TRACE("disabled " + std::to_string(disabled));
    constexpr int side = 64;
    auto gfs = make_stream(colors, {{0, 0, side, side, std::vector<uint8_t>(side * side, 0),
                                     disabled}});
    scale_context sctx;
    setup_context(&sctx, gfs.get(), side, side);
    sctx.gfi = gfs->images[0];
    scale_image_prepare(&sctx);
    const kd3_tree* tree = sctx.kd3;
    std::vector<kcolor> queries;
    for (int i = 0; i < 120 && queries.size() < size_t(side * side / 2); ++i)
      for (int j = i + 1; j < 120; ++j) {
        const kcolor &a = tree->ks[i], &b = tree->ks[j];
        if ((a.a[0] + b.a[0]) % 2 || (a.a[1] + b.a[1]) % 2 || (a.a[2] + b.a[2]) % 2) continue;
        queries.push_back({{int16_t((a.a[0] + b.a[0]) / 2), int16_t((a.a[1] + b.a[1]) / 2),
                            int16_t((a.a[2] + b.a[2]) / 2)}});
      }
    ASSERT_GT(queries.size(), 20u);
    while (queries.size() < size_t(side * side)) {
      // Runs of nearby colors, as filtered pictures have.
      const kcolor base = {
          {int16_t(rng() % 32768), int16_t(rng() % 32768), int16_t(rng() % 32768)}};
      for (int i = 0; i < 8; ++i) {
        kcolor k = base;
        for (int16_t& v : k.a) v = int16_t(std::clamp(v + int(rng() % 401) - 200, 0, 32767));
        queries.push_back(k);
      }
    }
    queries.resize(size_t(side * side));
    for (size_t p = 0; p < queries.size(); ++p) {
      kacolor& c = sctx.xscr.row_for_writing(unsigned(p / size_t(side)))[p % size_t(side)];
      c.k = queries[p];
      c.a[3] = 32767;
    }
    Gif_ImagePtr gfo(Gif_NewImage());
    gfo->width = gfo->height = side;
    gfo->transparent = int16_t(disabled);
    (void)Gif_CreateUncompressedImage(gfo.get(), 0);
    scale_image_complete(&sctx, gfo.get());
    int wrong = 0;
    for (size_t p = 0; p < queries.size(); ++p)
      wrong += gfo->image_data[p] !=
               kd3_closest_transformed(&sctx.global_kd3, &queries[p], nullptr);
    EXPECT_EQ(wrong, 0);
  }
}

// ------------------------------------------------------------------ stills made band by band

namespace {

struct StillCase {
  const char* name;
  int method;
  int screen_w, screen_h;  // 0: the frame's size
  FrameSpec frame;         // pixels filled at random
  int nw, nh;
  int band_rows;           // 0: chosen by size
  int scale_colors = 0;
  bool local = false;      // the colors as the frame's own table
};

struct Resized {
  std::vector<uint8_t> pixels;
  std::vector<Rgb> colors;
};

// One still resized either from the whole screens or band by band from its pixels.
Resized resize_still(const StillCase& c, bool streamed) {
  std::mt19937 rng(11);
  // Few colors far apart, so that the filters' mixes are far from all of them.
  std::vector<Rgb> colors;
  for (int i = 0; i < 6; ++i)
    colors.push_back({uint8_t(rng() % 256), uint8_t(rng() % 256), uint8_t(rng() % 256)});
  FrameSpec f = c.frame;
  f.pixels.resize(size_t(f.width) * size_t(f.height));
  // Runs of one value, so that flat areas, edges and holes all occur.
  for (size_t p = 0; p < f.pixels.size(); ++p)
    f.pixels[p] = p % 5 ? f.pixels[p - 1] : uint8_t(rng() % colors.size());
  auto gfs = make_stream(colors, {f}, c.screen_w, c.screen_h);
  gfs->background = 1;
  if (c.local) gfs->images[0]->local = std::exchange(gfs->global, nullptr);
  scale_context sctx;
  setup_context(&sctx, gfs.get(), c.nw, c.nh);
  sctx.scale_colors = c.scale_colors;
  sctx.stream = streamed;
  sctx.band_rows = c.band_rows;
  Gif_Image* gfi = gfs->images[0];
  sctx.gfi = gfi;
  const resize_rect r = resize_frame_rect({gfi->left, gfi->top, gfi->width, gfi->height},
                                          sctx.sw, sctx.sh, c.nw, c.nh, c.method);
  Gif_ImagePtr gfo = output_frame(gfi, r);
  scale_image_data(&sctx, c.method, gfo.get());
  Resized out{pixels_of(gfo.get()), {}};
  const Gif_Colormap* gfcm = c.local ? gfi->local : gfs->global;
  for (int i = 0; i < gfcm->ncol; ++i) {
    const Gif_Color& col = gfcm->col[i];
    out.colors.push_back({col.c.comp.red, col.c.comp.green, col.c.comp.blue});
  }
  return out;
}

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class ResizeStreamed : public testing::TestWithParam<StillCase> {};

// A still made band by band must come out byte for byte as made from whole screens, colors
// added included.
TEST_P(ResizeStreamed, MatchesTheWholeScreens) {
  const StillCase& c = GetParam();
  const Resized whole = resize_still(c, false), streamed = resize_still(c, true);
  ASSERT_FALSE(whole.pixels.empty());
  EXPECT_EQ(whole.pixels, streamed.pixels);
  ASSERT_EQ(whole.colors.size(), streamed.colors.size());
  for (size_t i = 0; i < whole.colors.size(); ++i)
    EXPECT_TRUE(std::memcmp(&whole.colors[i], &streamed.colors[i], sizeof(Rgb)) == 0)
        << "color " << i;
  if (c.scale_colors > 0) {
    EXPECT_GT(streamed.colors.size(), 6u) << "no color was added";
  }
}

std::string still_name(const testing::TestParamInfo<StillCase>& c) { return c.param.name; }

// Bands of 1, 3 and 7 rows leave the frame's own edges inside a band; a 2-row band is far
// narrower than what lanczos3 reads when shrinking by 3; past 128 output columns a row is made
// in several pieces; the last case's bands are large enough for workers.
INSTANTIATE_TEST_SUITE_P(
    Stills, ResizeStreamed,
    testing::Values(
        StillCase{"box_offset_band3", resize_box, 60, 50, {7, 5, 40, 33, {}, 3}, 23, 19, 3},
        StillCase{"mix_offset_band1", resize_mix, 60, 50, {7, 5, 40, 33, {}, 3}, 23, 19, 1},
        StillCase{"mix_growing_band7", resize_mix, 0, 0, {0, 0, 13, 11, {}, -1}, 37, 30, 7},
        StillCase{"catrom_offset_band3", resize_catrom, 60, 50, {9, 11, 41, 30, {}, 2}, 31, 27, 3},
        StillCase{"lanczos3_third_band2", resize_lanczos3, 0, 0, {0, 0, 90, 60, {}, 4}, 30, 20, 2},
        StillCase{"mitchell_growing_band1", resize_mitchell, 30, 20, {3, 4, 20, 12, {}, -1}, 71, 45,
                  1},
        StillCase{"lanczos2_one_row", resize_lanczos2, 0, 0, {0, 0, 50, 9, {}, 1}, 23, 1, 0},
        StillCase{"box_one_row", resize_box, 0, 0, {0, 0, 50, 9, {}, -1}, 23, 1, 0},
        StillCase{"lanczos3_pieces_band5", resize_lanczos3, 0, 0, {0, 0, 600, 40, {}, -1}, 300, 23,
                  5},
        StillCase{"catrom_colors_band4", resize_catrom, 0, 0, {0, 0, 48, 40, {}, -1}, 20, 17, 4, 64},
        StillCase{"box_colors_band1", resize_box, 60, 50, {7, 5, 40, 33, {}, 3}, 20, 17, 1, 40},
        StillCase{"lanczos3_local_colors_band3", resize_lanczos3, 60, 50, {7, 5, 40, 33, {}, -1},
                  25, 21, 3, 64, true},
        StillCase{"lanczos3_workers", resize_lanczos3, 0, 0, {0, 0, 700, 200, {}, 5}, 350, 100,
                  60}),
    still_name);

}  // namespace
