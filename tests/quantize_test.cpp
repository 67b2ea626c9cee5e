// Adaptive palettes on small hand-made histograms, and the remapping of streams onto palettes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "giforacle.h"
#include "quantize.h"

namespace {

struct Item {
  kcolor k;
  uint32_t count;
};

// A compressed histogram of the items. Its item order comes from hashing; every case below
// avoids ties that order would decide.
kchist histogram(const std::vector<Item>& items) {
  kchist kch;
  kchist_init(&kch);
  for (const Item& item : items) kchist_add(&kch, item.k, item.count);
  kchist_compress(&kch);
  return kch;
}

kcolor lin(int r, int g, int b) { return {{int16_t(r), int16_t(g), int16_t(b)}}; }

std::vector<std::array<int, 3>> colors(const Gif_Colormap* gfcm) {
  std::vector<std::array<int, 3>> v;
  for (int i = 0; i < gfcm->ncol; ++i)
    v.push_back({gfcm->col[i].c.comp.red, gfcm->col[i].c.comp.green, gfcm->col[i].c.comp.blue});
  return v;
}

std::array<int, 3> rgb(kcolor k) {
  const Gif_Color c = kc_togfcg(&k);
  return {c.c.comp.red, c.c.comp.green, c.c.comp.blue};
}

Gt_OutputData output_data(int size, int dither = dither_none) {
  Gt_OutputData od{};
  od.colormap_size = size;
  od.dither_type = dither;
  return od;
}

using Palette = std::vector<std::array<int, 3>>;

Palette run_method(Gif_Colormap* (*method)(kchist*, Gt_OutputData*), const std::vector<Item>& items,
                   Gt_OutputData od) {
  kchist kch = histogram(items);
  Gif_ColormapPtr gfcm(method(&kch, &od));
  kchist_cleanup(&kch);
  return colors(gfcm.get());
}

TEST(MedianCut, SplitsAtTheMedianAndGivesBackTheOvershoot) {
  // Along red with counts 3, 5, 1, 1: taking the 5 overshoots the half of 10 by more than
  // leaving it, so the first box keeps the 3 alone; the larger box then splits 5 | 1 1.
  const std::vector<Item> items = {
      {lin(0, 0, 0), 3}, {lin(10000, 0, 0), 5}, {lin(20000, 0, 0), 1}, {lin(30000, 0, 0), 1}};
  EXPECT_EQ(run_method(colormap_median_cut, items, output_data(3)),
            (Palette{rgb(lin(0, 0, 0)), rgb(lin(10000, 0, 0)), rgb(lin(25000, 0, 0))}));

  // Even counts: the first half ends exactly at the median; the means are count-weighted.
  const std::vector<Item> blues = {{lin(1000, 1000, 0), 10},
                                   {lin(1000, 1000, 8000), 30},
                                   {lin(1000, 1000, 16000), 20},
                                   {lin(1000, 1000, 24000), 20}};
  EXPECT_EQ(run_method(colormap_median_cut, blues, output_data(2)),
            (Palette{rgb(lin(1000, 1000, 6000)), rgb(lin(1000, 1000, 20000))}));
}

TEST(MedianCut, EmptyHistogramGivesBlack) {
  EXPECT_EQ(run_method(colormap_median_cut, {}, output_data(16)), (Palette{{0, 0, 0}}));
  EXPECT_EQ(run_method(colormap_flat_diversity, {}, output_data(16)), Palette{});
}

// Far colors win over popular near ones; with dithering off, the first choice is the most
// popular and each next one the farthest from those chosen.
TEST(Diversity, ChoosesThePopularThenTheFarthest) {
  const std::vector<Item> items = {{lin(0, 0, 0), 100},
                                   {lin(1000, 0, 0), 50},
                                   {lin(30000, 0, 0), 10},
                                   {lin(30000, 30000, 30000), 5}};
  EXPECT_EQ(run_method(colormap_flat_diversity, items, output_data(3)),
            (Palette{rgb(lin(0, 0, 0)), rgb(lin(30000, 30000, 30000)), rgb(lin(30000, 0, 0))}));
}

// A popular color P with neighbours leaning red, and three far colors.
std::vector<Item> cluster(int neighbours) {
  std::vector<Item> items = {{lin(10000, 10000, 10000), 100},
                             {lin(30000, 0, 0), 40},
                             {lin(0, 30000, 0), 39},
                             {lin(0, 0, 30000), 38}};
  const kcolor near[] = {lin(10400, 10000, 10000), lin(10400, 10400, 10000),
                         lin(10400, 9600, 10000), lin(10800, 10000, 10000)};
  for (int i = 0; i < neighbours; ++i) items.push_back({near[i], uint32_t(99 - i)});
  return items;
}

TEST(Diversity, BlendsOnlyClustersOfFiveTimesTheColorsOwnCount) {
  const Palette far = {rgb(lin(30000, 0, 0)), rgb(lin(0, 30000, 0)), rgb(lin(0, 0, 30000))};
  auto with_first = [&](kcolor first) {
    Palette p = {rgb(first)};
    p.insert(p.end(), far.begin(), far.end());
    return p;
  };
  // P counts three times: 300 + 99 + 98 + 97 + 96 = 690 >= 500, so P moves to the mean.
  const int red = (3000000 + (99 + 98 + 97) * 10400 + 96 * 10800) / 690;
  EXPECT_EQ(run_method(colormap_blend_diversity, cluster(4), output_data(4)),
            with_first(lin(red, 10000, 10000)));
  EXPECT_EQ(run_method(colormap_flat_diversity, cluster(4), output_data(4)),
            with_first(lin(10000, 10000, 10000)));
  // 300 + 99 + 98 = 497 < 500: P stays.
  EXPECT_EQ(run_method(colormap_blend_diversity, cluster(2), output_data(4)),
            with_first(lin(10000, 10000, 10000)));
  // Three colors or fewer never blend.
  const Palette three = run_method(colormap_blend_diversity, cluster(4), output_data(3));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], rgb(lin(10000, 10000, 10000)));
}

std::vector<Item> distinct_items(int n) {
  std::vector<Item> items;
  for (int i = 0; i < n; ++i)
    items.push_back({lin(i * 100, (i * 37) % 32768, 32767 - i * 50), uint32_t(1000 + i)});
  return items;
}

TEST(AdaptivePalette, SizeSlotForTransparencyAndWarnings) {
  struct Case {
    int n, size;
    bool transparency;
    int want;
  } const cases[] = {{100, 256, true, 100}, {300, 64, true, 64}, {200, 64, true, 63},
                     {200, 64, false, 64},  {3, 2, true, 2},    {4, 3, true, 2}};
  for (const Case& c : cases)
    for (auto method : {colormap_flat_diversity, colormap_blend_diversity, colormap_median_cut}) {
      Gt_OutputData od = output_data(c.size);
      od.colormap_needs_transparency = c.transparency;
      testsupport::StderrCapture capture;
      EXPECT_EQ(int(run_method(method, distinct_items(c.n), od).size()), c.want)
          << c.n << " colors, size " << c.size;
    }

  // A source with exactly as many colors as asked: median cut calls it trivial, diversity
  // does not; a fixed colormap in force silences both.
  auto warns = [](auto method, bool fixed) {
    Gt_OutputData od = output_data(8);
    Gif_ColormapPtr cm(Gif_NewFullColormap(2, 256));
    if (fixed) od.colormap_fixed = cm.get();
    testsupport::StderrCapture capture;
    (void)run_method(method, distinct_items(8), od);
    return capture.text().find("trivial adaptive palette (only 8 colors in source)") !=
           std::string::npos;
  };
  EXPECT_TRUE(warns(colormap_median_cut, false));
  EXPECT_FALSE(warns(colormap_flat_diversity, false));
  EXPECT_FALSE(warns(colormap_median_cut, true));
}

TEST(AdaptivePaletteDeathTest, SizeOutsideTwoTo256IsFatal) {
  for (const int size : {1, 257})
    EXPECT_EXIT(run_method(colormap_median_cut, distinct_items(4), output_data(size)),
                testing::ExitedWithCode(1), "adaptive palette size must be between 2 and 256");
}

// ---------------------------------------------------------------------------------------------
// Remapping streams

using Colors = std::vector<std::array<int, 3>>;

Gif_Colormap* colormap(const Colors& cs) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(int(cs.size()), 256);
  for (size_t i = 0; i < cs.size(); ++i)
    gfcm->col[i].c.comp = {uint8_t(cs[i][0]), uint8_t(cs[i][1]), uint8_t(cs[i][2])};
  return gfcm;
}

Gif_Image* add_image(Gif_Stream* gfs, int width, const std::vector<uint8_t>& pixels,
                     int transparent = -1, const Colors& local = {}) {
  Gif_Image* gfi = Gif_NewImage();
  gfi->width = uint16_t(width);
  gfi->height = uint16_t(pixels.size() / size_t(width));
  gfi->transparent = int16_t(transparent);
  if (!local.empty()) {
    gfi->local = colormap(local);
    gfi->local->refcount++;
  }
  (void)Gif_CreateUncompressedImage(gfi, 0);
  std::copy(pixels.begin(), pixels.end(), gfi->image_data);
  Gif_AddImage(gfs, gfi);
  return gfi;
}

Gif_StreamPtr stream(const Colors& global, int background = 0) {
  Gif_StreamPtr gfs(Gif_NewStream());
  if (!global.empty()) {
    gfs->global = colormap(global);
    gfs->global->refcount++;
  }
  gfs->background = uint8_t(background);
  return gfs;
}

std::array<int, 3> color_at(const Gif_Stream* gfs, int index) {
  const Gif_Color& c = gfs->global->col[index];
  return {c.c.comp.red, c.c.comp.green, c.c.comp.blue};
}

// Every opaque pixel shows a palette color, and the stream ends with one global colormap.
void expect_mapped(const Gif_Stream* gfs, const Colors& palette) {
  const std::set<std::array<int, 3>> allowed(palette.begin(), palette.end());
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    EXPECT_FALSE(gfi->local);
    for (int p = 0; p < gfi->width * gfi->height; ++p) {
      const int v = gfi->image_data[p];
      if (v == gfi->transparent) continue;
      ASSERT_LT(v, gfs->global->ncol);
      ASSERT_TRUE(allowed.count(color_at(gfs, v))) << "image " << i << " pixel " << p;
    }
  }
}

TEST(ColormapStream, ReusesAnUnusedSlotOfTheTransparentColor) {
  const Colors palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  Gif_StreamPtr gfs = stream({{255, 0, 0}, {0, 255, 0}, {0, 0, 0}, {7, 7, 7}});
  add_image(gfs.get(), 4, {0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0}, 2);
  Gif_ColormapPtr cm(colormap(palette));
  Gt_OutputData od = output_data(0);
  colormap_stream(gfs.get(), cm.get(), &od);

  const Gif_Image* gfi = gfs->images[0];
  // Black, unused by opaque pixels, takes the transparent pixels rather than the unused blue;
  // entries are sorted by use (red 9, green 2, transparent 16 >> 3) and blue, unused, is gone.
  EXPECT_EQ(colors(gfs->global), (Colors{{255, 0, 0}, {0, 255, 0}, {0, 0, 0}}));
  EXPECT_EQ(gfi->transparent, 2);
  EXPECT_EQ(std::vector<uint8_t>(gfi->image_data, gfi->image_data + 16),
            (std::vector<uint8_t>{0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(gfs->background, 2) << "a transparent first image gives its transparent index";
}

TEST(ColormapStream, AppendsASlotWhenEveryEntryIsUsed) {
  Colors palette;
  for (int i = 0; i < 255; ++i) palette.push_back({i, 255 - i, i / 2});
  Gif_StreamPtr gfs = stream(palette);
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 255; ++i) pixels.push_back(uint8_t(i));
  pixels.insert(pixels.end(), 65, 255);  // transparent
  gfs->global->col[255].c.comp = {1, 2, 3};
  gfs->global->ncol = 256;
  add_image(gfs.get(), 32, pixels, 255);
  Gif_ColormapPtr cm(colormap(palette));
  Gt_OutputData od = output_data(0);
  colormap_stream(gfs.get(), cm.get(), &od);

  EXPECT_EQ(cm->ncol, 256) << "the caller's palette keeps the added slot";
  ASSERT_EQ(gfs->global->ncol, 256);
  const Gif_Image* gfi = gfs->images[0];
  // The transparent slot is used most (320 >> 3 = 40) and sorts first.
  EXPECT_EQ(gfi->transparent, 0);
  EXPECT_EQ(color_at(gfs.get(), 0), (std::array<int, 3>{1, 2, 3}));
  expect_mapped(gfs.get(), palette);
  for (int p = 0; p < 255; ++p)
    EXPECT_EQ(color_at(gfs.get(), gfi->image_data[p]), palette[size_t(p)]) << p;
}

// Ordered dithering of colors between grays uses both neighbours, so every slot of a gray
// palette is used: the least used one is freed and the image dithered again without it.
TEST(ColormapStream, FreesTheLeastUsedSlotOfAFullPalette) {
  Colors grays;
  for (int i = 0; i < 256; ++i) grays.push_back({i, i, i});
  Colors source;
  for (int k = 0; k < 255; ++k) source.push_back({k, k, k + 1});
  source.push_back({9, 9, 9});
  Gif_StreamPtr gfs = stream(source);
  std::vector<uint8_t> pixels;
  const int width = 8 * 255;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(uint8_t(x / 8));
  pixels.insert(pixels.end(), size_t(width), 255);
  add_image(gfs.get(), width, pixels, 255);

  Gif_ColormapPtr cm(colormap(grays));
  Gt_OutputData od = output_data(0, dither_ordered);
  od.dither_data = dither_matrix_o8x8;
  colormap_stream(gfs.get(), cm.get(), &od);

  const Gif_Image* gfi = gfs->images[0];
  ASSERT_GE(gfi->transparent, 0);
  EXPECT_EQ(cm->ncol, 256);
  for (size_t p = 0; p < pixels.size(); ++p)
    ASSERT_EQ(gfi->image_data[p] == gfi->transparent, pixels[p] == 255) << p;
  expect_mapped(gfs.get(), grays);
}

TEST(ColormapStream, BackgroundLocalColormapsAndImagesWithoutColormap) {
  // Opaque first image: the background becomes the palette color nearest the old one.
  Gif_StreamPtr gfs = stream({{250, 10, 10}, {10, 10, 250}}, 1);
  add_image(gfs.get(), 2, {0, 0});
  add_image(gfs.get(), 3, {0, 1, 1}, -1, {{250, 10, 10}, {0, 200, 0}});
  Gif_ColormapPtr cm(colormap({{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}));
  Gt_OutputData od = output_data(0);
  colormap_stream(gfs.get(), cm.get(), &od);
  EXPECT_EQ(color_at(gfs.get(), gfs->background), (std::array<int, 3>{0, 0, 255}));
  EXPECT_FALSE(gfs->images[1]->local);
  // Red 3, green 2, blue 1 (the background): sorted by use.
  EXPECT_EQ(colors(gfs->global), (Colors{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
  EXPECT_EQ(std::vector<uint8_t>(gfs->images[1]->image_data, gfs->images[1]->image_data + 3),
            (std::vector<uint8_t>{0, 1, 1}));

  // An image with no colormap at all stays as it is, and the palette keeps its order.
  Gif_StreamPtr bare = stream({});
  add_image(bare.get(), 2, {5, 6});
  add_image(bare.get(), 2, {0, 1}, -1, {{255, 0, 0}, {0, 255, 0}});
  Gif_ColormapPtr cm2(colormap({{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}));
  colormap_stream(bare.get(), cm2.get(), &od);
  EXPECT_EQ(std::vector<uint8_t>(bare->images[0]->image_data, bare->images[0]->image_data + 2),
            (std::vector<uint8_t>{5, 6}));
  EXPECT_EQ(colors(bare->global), (Colors{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}}));
  EXPECT_EQ(std::vector<uint8_t>(bare->images[1]->image_data, bare->images[1]->image_data + 2),
            (std::vector<uint8_t>{2, 1}));
}

// Images held only compressed are expanded one at a time and compressed again; the pixels
// come out as on the uncompressed path.
TEST(ColormapStream, CompressedImagesGiveTheSamePixels) {
  auto make = [](bool compressed) {
    Colors source;
    for (int i = 0; i < 64; ++i) source.push_back({i * 4, 255 - i * 4, (i * 37) % 256});
    Gif_StreamPtr gfs = stream(source);
    for (int f = 0; f < 3; ++f) {
      std::vector<uint8_t> pixels;
      for (int p = 0; p < 16 * 16; ++p) pixels.push_back(uint8_t((p * 7 + f * 13) % 64));
      Gif_Image* gfi = add_image(gfs.get(), 16, pixels, f == 1 ? 5 : -1);
      if (compressed) {
        EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfi, &gif_write_info));
        Gif_ReleaseUncompressedImage(gfi);
      }
    }
    return gfs;
  };
  for (const int dither : {dither_none, dither_floyd_steinberg, dither_ordered}) {
    Gif_StreamPtr plain = make(false), packed = make(true);
    Gt_OutputData od = output_data(0, dither);
    od.dither_data = dither_matrix_o4x4;
    Gif_ColormapPtr cm1(colormap({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 128, 255}}));
    Gif_ColormapPtr cm2(colormap({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 128, 255}}));
    colormap_stream(plain.get(), cm1.get(), &od);
    colormap_stream(packed.get(), cm2.get(), &od);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(packed->images[i]->img) << "pixels released";
      EXPECT_TRUE(packed->images[i]->compressed);
    }
    EXPECT_EQ(testsupport::compare(testsupport::describe_stream(*packed),
                                   testsupport::describe_stream(*plain)),
              "")
        << "dither " << dither;
  }
}

}  // namespace
