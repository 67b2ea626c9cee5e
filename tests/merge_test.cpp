// Merging images and colormaps. The property every case checks: each output pixel shows the
// same color (or transparency) as the input pixel it came from; beside it, the layout of the
// output colormaps and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "animation.h"
#include "capture.h"
#include "cli.h"
#include "corpus.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tempdir.h"
#include "tessark.h"

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Distinct colors for distinct (i, salt) with i below 256 and salt below 8.
Rgb color(int i, int salt) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(salt * 31),
          static_cast<uint8_t>(255 - i)};
}

// The map is returned without a reference for its future owner; whoever attaches it to a stream or
// an image adds one with refcount++.
Gif_Colormap* make_colormap(const std::vector<Rgb>& colors) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(static_cast<int>(colors.size()), 256);
  for (size_t i = 0; i < colors.size(); ++i) {
    gfcm->col[i] = Gif_Color{};
    gfcm->col[i].c.comp = {colors[i].r, colors[i].g, colors[i].b};
  }
  return gfcm;
}

// Entry i depends on i and salt alone, so a shorter palette equals the start of a longer one with
// the same salt. Tests use this to name the first 100 colors of a 160-color map.
std::vector<Rgb> palette(int n, int salt) {
  std::vector<Rgb> v;
  for (int i = 0; i < n; ++i) v.push_back(color(i, salt));
  return v;
}

// The upper end is excluded: ramp(250, 256) gives 250 to 255. Values past 255 would wrap in the
// cast.
std::vector<uint8_t> ramp(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

Gif_StreamPtr make_stream(const std::vector<Rgb>& global) {
  Gif_StreamPtr gfs(Gif_NewStream());
  // An empty list leaves global null, which is how the tests build an input without any colormap.
  if (!global.empty()) {
    gfs->global = make_colormap(global);
    gfs->global->refcount++;
  }
  gfs->landmark = "in.gif";
  return gfs;
}

// One row of pixels; the stream owns the image.
Gif_Image* add_image(Gif_Stream* gfs, const std::vector<uint8_t>& px, int transparent = -1,
                     Gif_Colormap* local = nullptr) {
  Gif_Image* gfi = testsupport::add_frame(
      gfs, {.width = int(px.size()), .pixels = px, .transparent = transparent});
  if (local) {
    gfi->local = local;
    local->refcount++;
  }
  return gfi;
}

// Both pointers are borrowed; the stream they come from has to outlive the Source.
struct Source {
  Gif_Stream* gfs;
  Gif_Image* gfi;
};

Gif_StreamPtr new_output() {
  Gif_StreamPtr out(Gif_NewStream());
  // The map starts with no colors but with room for 256, so merging can append entries to it.
  out->global = Gif_NewFullColormap(0, 256);
  out->global->refcount++;
  return out;
}

// The three phases as output assembly runs them, without crops.
std::vector<Gif_Image*> merge_into(Gif_Stream* out, const std::vector<Source>& frames,
                                   int same_compressed_ok = 0) {
  std::vector<Gif_Stream*> streams;
  for (const Source& s : frames)
    if (std::find(streams.begin(), streams.end(), s.gfs) == streams.end()) {
      // Each input stream is merged once, however many of its frames are listed. merge_stream
      // clears the marks and places kept in the stream's colormaps.
      streams.push_back(s.gfs);
      merge_stream(out, s.gfs, 0);
    }
  // All frames are marked before the first one is merged, so a colormap shared by several frames
  // already carries the colors of all of them. Marking must follow merge_stream, which would wipe
  // the marks.
  for (const Source& s : frames) mark_used_colors(s.gfs, s.gfi, nullptr, 0);
  Gt_Frame fr{};
  fr.input_filename = "in.gif";
  std::vector<Gif_Image*> made;
  for (const Source& s : frames)
    made.push_back(merge_image(out, s.gfs, s.gfi, &fr, same_compressed_ok));
  return made;
}

// Shown color per pixel as 0xRRGGBB, -1 for transparent, -2 for a value past the colormap.
std::vector<long> shown(const Gif_Stream* gfs, const Gif_Image* gfi) {
  // A local colormap replaces the global one for its image; the two are not combined.
  const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
  std::vector<long> v;
  for (int y = 0; y < gfi->height; ++y)
    for (int x = 0; x < gfi->width; ++x) {
      const int p = gfi->img[y][x];
      // Transparency is tested before the range because a transparent index may lie just past the
      // counted colors. With ncol 2 and transparent 2, a pixel of 2 is -1 and not -2.
      if (p == gfi->transparent)
        v.push_back(-1);
      else if (!cm || p >= cm->ncol)
        v.push_back(-2);
      else
        v.push_back(cm->col[p].c.comp.red << 16 | cm->col[p].c.comp.green << 8 |
                    cm->col[p].c.comp.blue);
    }
  return v;
}

void expect_same_picture(const Gif_Stream* out, const Gif_Image* made, const Source& src,
                         const char* what) {
  // An image that reuses compressed data has no decoded pixels, so it cannot be checked with this
  // function.
  ASSERT_NE(made->img, nullptr) << what;
  // Each side is looked up in its own colormap, so renumbered pixels are fine as long as the
  // colors agree.
  EXPECT_EQ(shown(out, made), shown(src.gfs, src.gfi)) << what;
}

// Covers the ncol counted entries; a transparent entry kept just past them does not appear.
std::vector<Rgb> colors_of(const Gif_Colormap* gfcm) {
  std::vector<Rgb> v;
  for (int i = 0; i < gfcm->ncol; ++i)
    v.push_back({gfcm->col[i].c.comp.red, gfcm->col[i].c.comp.green, gfcm->col[i].c.comp.blue});
  return v;
}

// Order matters: the tests use this to check the layout of a colormap, not just its set of colors.
bool same(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].r != b[i].r || a[i].g != b[i].g || a[i].b != b[i].b) return false;
  return true;
}

using CapturedStderr = testsupport::AsciiStderrCapture;

class MergeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The merge code keeps state between calls, such as warn_local_colormaps. Resetting it makes
    // the expected messages independent of the order of the tests.
    reset_driver_state();
  }
};

TEST_F(MergeTest, TwoGlobalColormapsBecomeOneHoldingOnlyShownColors) {
  std::vector<Rgb> b_colors = palette(6, 2);
  b_colors[1] = color(2, 1);  // also in the first input
  Gif_StreamPtr a = make_stream(palette(8, 1));
  Gif_StreamPtr b = make_stream(b_colors);
  const Source sa{a.get(), add_image(a.get(), {0, 2, 5, 2})};
  const Source sb{b.get(), add_image(b.get(), {1, 3, 3})};

  Gif_StreamPtr out = new_output();
  CapturedStderr err;
  const auto made = merge_into(out.get(), {sa, sb});
  EXPECT_EQ(err.text(), "");

  // The first input shows its entries 0, 2 and 5, which become 0, 1 and 2. The second one's entry
  // 1 equals the color at output index 1 and reuses it, and its entry 3 is appended as index 3.
  EXPECT_TRUE(same(colors_of(out->global), {color(0, 1), color(2, 1), color(5, 1), color(3, 2)}));
  for (Gif_Image* gfi : made) EXPECT_EQ(gfi->local, nullptr);
  expect_same_picture(out.get(), made[0], sa, "first input");
  expect_same_picture(out.get(), made[1], sb, "second input");
  EXPECT_EQ(made[1]->img[0][0], 1) << "a color both inputs show has one entry";
}

TEST_F(MergeTest, ColorsPast256GoToLocalColormapsWithOneWarningPerOutput) {
  Gif_StreamPtr a = make_stream(palette(200, 1));
  Gif_StreamPtr b = make_stream(palette(160, 2));
  Gif_StreamPtr c = make_stream(palette(120, 3));
  // This image fills 200 entries. The second input would add 100 more and the third 70, so each of
  // them overflows 256 on its own.
  const Source sa{a.get(), add_image(a.get(), ramp(0, 200))};
  std::vector<uint8_t> b_px = ramp(0, 100);
  b_px.push_back(150);  // transparent, beyond the colors b shows
  const Source sb{b.get(), add_image(b.get(), b_px, 150)};
  const Source sc{c.get(), add_image(c.get(), ramp(50, 120))};

  Gif_StreamPtr out = new_output();
  CapturedStderr err;
  const auto made = merge_into(out.get(), {sa, sb, sc});
  EXPECT_EQ(err.text(),
            "tessark: warning: too many colors, using local colormaps\n"
            "  (You may want to try '--colors 256'.)\n");
  // The 2 records that this output has had its warning, which is why the third input, also given a
  // local colormap, adds no second message.
  EXPECT_EQ(warn_local_colormaps, 2);

  EXPECT_EQ(out->global->ncol, 200) << "failed attempts leave the global count alone";
  EXPECT_EQ(made[0]->local, nullptr);
  ASSERT_NE(made[1]->local, nullptr);
  EXPECT_TRUE(same(colors_of(made[1]->local), palette(100, 2)))
      << "exactly the shown colors, in source order";
  EXPECT_EQ(made[1]->transparent, 100) << "transparent index one past the local colors";
  // Entry 100 lies past ncol, yet it still holds the color that the transparent index had in the
  // source.
  EXPECT_EQ(made[1]->local->col[100].c.comp.red, color(150, 2).r);
  ASSERT_NE(made[2]->local, nullptr);
  EXPECT_EQ(made[2]->local->ncol, 70);
  for (size_t i = 0; i < made.size(); ++i)
    expect_same_picture(out.get(), made[i], std::vector<Source>{sa, sb, sc}[i], "frame");

  // The next output warns again, in the short form.
  warn_local_colormaps = 1;
  Gif_StreamPtr out2 = new_output();
  CapturedStderr err2;
  // With 1 at the start the warning comes without the hint line; with 0, as below, there is no
  // message at all.
  merge_into(out2.get(), {sa, sb});
  EXPECT_EQ(err2.text(), "tessark: warning: too many colors, using local colormaps\n");

  // Not at all when a color reduction follows.
  warn_local_colormaps = 0;
  Gif_StreamPtr out3 = new_output();
  CapturedStderr err3;
  merge_into(out3.get(), {sa, sb});
  EXPECT_EQ(err3.text(), "");
}

TEST_F(MergeTest, FailedAttemptForgetsPlacesPastTheGlobalCount) {
  // a fills 250 entries; b's ten colors do not fit, but its first six are appended before
  // the attempt fails. c then puts b's last four colors and two others at 250..255, so the
  // places b's first six colors had during the failed attempt now hold other colors.
  std::vector<Rgb> c_colors = {color(6, 2), color(7, 2), color(8, 2), color(9, 2),
                               color(0, 3), color(1, 3)};
  Gif_StreamPtr a = make_stream(palette(250, 1));
  Gif_StreamPtr b = make_stream(palette(10, 2));
  Gif_StreamPtr c = make_stream(c_colors);
  const Source sa{a.get(), add_image(a.get(), ramp(0, 250))};
  const Source sb1{b.get(), add_image(b.get(), ramp(0, 10))};
  const Source sc{c.get(), add_image(c.get(), ramp(0, 6))};
  // Uses the same stream as sb1, so it meets whatever the failed attempt left in that stream's
  // colormap.
  const Source sb2{b.get(), add_image(b.get(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};

  Gif_StreamPtr out = new_output();
  CapturedStderr err;
  // 250 + 10 does not fit, so the second frame goes local, while 250 + 6 fills the map exactly. A
  // kept place would send b's color 0 to entry 250, which now holds b's color 6.
  const auto made = merge_into(out.get(), {sa, sb1, sc, sb2});
  EXPECT_EQ(out->global->ncol, 256);
  EXPECT_NE(made[1]->local, nullptr);
  EXPECT_EQ(made[2]->local, nullptr);
  // The last four colors are in the global map by now, but the first six are not and no entry is
  // free, so the frame goes local again.
  EXPECT_NE(made[3]->local, nullptr);
  const Source srcs[] = {sa, sb1, sc, sb2};
  for (int i = 0; i < 4; ++i) expect_same_picture(out.get(), made[i], srcs[i], "frame");
}

TEST_F(MergeTest, TransparentIndexPlacement) {
  struct Case {
    const char* name;
    std::vector<uint8_t> px;
    int transparent;
    int want_transparent;
    // Counts an entry used for transparency when the map keeps it between or right after the shown
    // colors. An index that is just the next free entry is left out, as with 2 colors and
    // transparent index 2.
    int want_global_count;
  };
  // Colormap of 8 colors; nothing merged before.
  const Case cases[] = {
      // Right after the colors placed so far: the entry is kept so the map stays trivial.
      {"right after the shown colors", {0, 1, 2, 1}, 2, 2, 3},
      // Farther out: the output's transparent index is the (uncounted) next entry.
      {"beyond the shown colors", {0, 1, 5, 0}, 5, 2, 2},
      {"among the shown colors", {0, 2, 1, 3}, 1, 1, 4},
      {"never shown at all", {0, 1, 2}, 6, 3, 3},
      {"no pixel value can hold it", {0, 1}, 300, -1, 2},
  };
  for (const Case& c : cases) {
    // Marks and places are stored in the input's colormap, so each case needs a fresh stream.
    Gif_StreamPtr a = make_stream(palette(8, 1));
    const Source s{a.get(), add_image(a.get(), c.px, c.transparent)};
    Gif_StreamPtr out = new_output();
    Gif_Image* made = merge_into(out.get(), {s})[0];
    EXPECT_EQ(made->transparent, c.want_transparent) << c.name;
    EXPECT_EQ(out->global->ncol, c.want_global_count) << c.name;
    expect_same_picture(out.get(), made, s, c.name);
  }
}

TEST_F(MergeTest, NonTrivialMapTakesTheLowestFreeIndexForTransparency) {
  Gif_StreamPtr a = make_stream({color(0, 1), color(1, 1)});
  Gif_StreamPtr b = make_stream({color(1, 1), color(5, 5), color(6, 5)});
  const Source sa{a.get(), add_image(a.get(), {0, 1})};
  const Source sb{b.get(), add_image(b.get(), {0, 1, 2, 0}, 2)};
  Gif_StreamPtr out = new_output();
  const auto made = merge_into(out.get(), {sa, sb});
  // b's 0 -> 1 and 1 -> 2 in the output; 0 is free in this image.
  EXPECT_EQ(made[1]->transparent, 0);
  // Only color(5, 5) is added to the first input's two. The transparent color itself gets no
  // entry, because index 0 is reused for it.
  EXPECT_EQ(out->global->ncol, 3);
  expect_same_picture(out.get(), made[1], sb, "second input");
}

TEST_F(MergeTest, FullColormapWithTransparencyFitsAndLendsItsEntryLater) {
  // 255 colors plus a transparent index fill the 256 entries exactly...
  Gif_StreamPtr a = make_stream(palette(256, 1));
  std::vector<uint8_t> a_px = ramp(0, 256);
  // Pixel value 255 is transparent, so the image shows 255 colors and needs one more index for
  // transparency.
  const Source sa{a.get(), add_image(a.get(), a_px, 255)};
  // ...and a later color takes over the transparent-only entry instead of a local colormap.
  Gif_StreamPtr b = make_stream({color(0, 1), color(9, 4)});
  const Source sb{b.get(), add_image(b.get(), {0, 1, 1})};

  Gif_StreamPtr out = new_output();
  CapturedStderr err;
  const auto made = merge_into(out.get(), {sa, sb});
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out->global->ncol, 256);
  EXPECT_EQ(made[0]->transparent, 255);
  EXPECT_EQ(made[0]->local, nullptr);
  EXPECT_EQ(made[1]->local, nullptr);
  // The new color lands in entry 255, the one the first image uses as transparent. That image
  // still looks the same because transparency is a property of each image, not of the colormap.
  EXPECT_EQ(made[1]->img[0][1], 255);
  expect_same_picture(out.get(), made[0], sa, "first input");
  expect_same_picture(out.get(), made[1], sb, "second input");
}

TEST_F(MergeTest, CompressedDataIsReusedOnlyForAnUnchangedMapWhenAllowed) {
  // Static storage, because free_compressed is null below: the input image does not own these
  // bytes and they have to outlive it.
  static uint8_t lzw[] = {2, 3, 0x84, 0x1d, 0x05, 0};
  auto with_lzw = [](Gif_Image* gfi) {
    gfi->compressed = lzw;
    gfi->compressed_len = sizeof lzw;
    gfi->free_compressed = nullptr;
    return gfi;
  };
  struct Case {
    const char* name;
    // That input takes entry 0, so the four colors of the image under test move to 1 to 4. Its
    // stored data would still say 0 to 3 and show wrong colors, so it must not be reused.
    bool other_colors_first;  // a different input takes index 0 first
    int same_compressed_ok;
    bool want_reuse;
  };
  const Case cases[] = {
      {"trivial map, allowed", false, 1, true},
      {"trivial map, not allowed", false, 0, false},
      {"remapped colors, allowed", true, 1, false},
  };
  for (const Case& c : cases) {
    Gif_StreamPtr first = make_stream({color(7, 7)});
    Gif_StreamPtr a = make_stream(palette(4, 1));
    const Source sa{a.get(), with_lzw(add_image(a.get(), {0, 1, 2, 3}))};
    std::vector<Source> frames;
    if (c.other_colors_first) frames.push_back({first.get(), add_image(first.get(), {0})});
    frames.push_back(sa);

    Gif_StreamPtr out = new_output();
    Gif_Image* made = merge_into(out.get(), frames, c.same_compressed_ok).back();
    if (c.want_reuse) {
      ASSERT_NE(made->compressed, nullptr) << c.name;
      // The copy must be separate because input and output are released independently; its own
      // free_compressed goes with it.
      EXPECT_NE(made->compressed, lzw) << c.name << ": the output owns a copy";
      EXPECT_NE(made->free_compressed, nullptr) << c.name;
      ASSERT_EQ(made->compressed_len, sizeof lzw) << c.name;
      EXPECT_EQ(std::memcmp(made->compressed, lzw, sizeof lzw), 0) << c.name;
      // A reused image carries the compressed form alone, so the bytes are compared instead of the
      // picture.
      EXPECT_EQ(made->img, nullptr) << c.name;
    } else {
      EXPECT_EQ(made->compressed, nullptr) << c.name;
      expect_same_picture(out.get(), made, sa, c.name);
    }
  }
}

// Faults of the caller or of the data must not send pixels to a wrong color silently.
TEST_F(MergeTest, EveryValueGetsItsColorEvenWhenHintsAreWrong) {
  // Stored data claiming a 1-bit code size while the pixels hold 5: a scan that trusts the
  // bound stops after the first row and never sees the 1 below.
  static uint8_t lzw[] = {1, 0};
  Gif_StreamPtr a = make_stream(palette(8, 1));
  Gif_Image* stale = Gif_NewImage();
  stale->width = 2;
  stale->height = 2;
  Gif_CreateUncompressedImage(stale, 0);
  // The rows are 0, 5 and 1, 1, so the value 1 appears only after the 5 that exceeds the claimed
  // range.
  const uint8_t px[] = {0, 5, 1, 1};
  std::memcpy(stale->image_data, px, 4);
  stale->compressed = lzw;
  stale->compressed_len = sizeof lzw;
  Gif_AddImage(a.get(), stale);

  Gif_StreamPtr out = new_output();
  Gif_Image* made = merge_into(out.get(), {{a.get(), stale}})[0];
  // The picture is compared through the decoded pixels, so it shows whether the 1 in the second
  // row received its proper place.
  expect_same_picture(out.get(), made, {a.get(), stale}, "stale code size");

  // Marking saw only part of the image (a crop the merge did not apply).
  Gif_StreamPtr b = make_stream(palette(8, 2));
  Gif_Image* part = add_image(b.get(), {3, 4, 6});
  Gif_StreamPtr out2 = new_output();
  merge_stream(out2.get(), b.get(), 0);
  Gt_Crop crop{};
  crop.w = 1, crop.h = 1;
  // The crop covers the first pixel, so index 3 is marked while 4 and 6 are not. The merge below
  // sees the whole image and has to find places for those two as well.
  mark_used_colors(b.get(), part, &crop, 0);
  Gif_Image* made2 = merge_image(out2.get(), b.get(), part, nullptr, 0);
  expect_same_picture(out2.get(), made2, {b.get(), part}, "partly marked");
}

// Renumbering works through blocks of pixels and runs of 16 values; every pixel must come out
// as the map says wherever it falls: in a partial block at a row's end, in a run whose other
// values all map to 0, copied or moved in place.
TEST_F(MergeTest, RenumberedPixelsKeepTheirColorsWhereverTheyFall) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<uint8_t> values;  // cycled over the pixels
    // Passed on as the last argument of merge_image: when true, the merge may take over the
    // source's pixels instead of copying them.
    bool take;
  };
  const Case cases[] = {
      {"two runs, rows of a block and a bit", 37, 3, {200, 3, 17}, false},
      {"two runs, moved in place", 37, 3, {200, 3, 17}, true},
      {"every value, short rows", 5, 60, ramp(0, 256), false},
      {"every value, long rows, in place", 300, 4, ramp(0, 256), true},
      {"a run whose only value maps to 0", 40, 2, {250, 3, 17}, false},
      {"one value per run", 64, 2, {0, 16, 33, 50, 67, 84, 101, 118, 135, 152, 169, 186, 203,
                                    220, 237, 254}, true},
  };
  for (const Case& c : cases) {
    // A first image places colors 255 down to 250, so the second's values all move.
    Gif_StreamPtr first = make_stream(palette(256, 1));
    // Both inputs use the same palette, so these six colors occupy output entries 0 to 5 before
    // the second image comes. Its value 250 then maps to 0, which the case named for that relies
    // on.
    const Source s1{first.get(), add_image(first.get(), ramp(250, 256))};
    Gif_StreamPtr second = make_stream(palette(256, 1));
    std::vector<uint8_t> px(size_t(c.width) * c.height);
    // The added i / 3 shifts the cycle every three pixels: with three values the order is 0, 1, 2
    // and then 1, 2, 0. A value therefore does not stay tied to one position within a block.
    for (size_t i = 0; i < px.size(); ++i) px[i] = c.values[(i * 7 + i / 3) % c.values.size()];
    Gif_Image* src = testsupport::add_frame(
        second.get(), {.width = c.width, .height = c.height, .pixels = px});
    // Computed before merging, since a merge that takes the pixels may leave none in the source to
    // compare with.
    const std::vector<long> expected = shown(second.get(), src);

    Gif_StreamPtr out = new_output();
    merge_stream(out.get(), first.get(), 0);
    mark_used_colors(first.get(), s1.gfi, nullptr, 0);
    (void)merge_image(out.get(), first.get(), s1.gfi, nullptr, 0);
    merge_stream(out.get(), second.get(), 0);
    mark_used_colors(second.get(), src, nullptr, 0);
    Gif_Image* made = merge_image(out.get(), second.get(), src, nullptr, 0, c.take);
    ASSERT_NE(made->img, nullptr) << c.name;
    EXPECT_EQ(shown(out.get(), made), expected) << c.name;
  }
}

TEST_F(MergeTest, ValuesWithoutAColormapEntryWarnAndBecomeZero) {
  struct Case {
    const char* name;
    std::vector<Rgb> global;
    // The raw output indices. The picture comparison does not fit here, as an undefined value has
    // no color in the source but a defined one in the output.
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"no colormap at all", {}, {0, 0, 0, 0}},
      {"value past the colormap", {color(0, 1), color(1, 1), color(2, 1)}, {0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    Gif_StreamPtr a = make_stream(c.global);
    const Source s{a.get(), add_image(a.get(), {0, 1, 2, 3})};
    Gif_StreamPtr out = new_output();
    CapturedStderr err;
    Gif_Image* made = merge_into(out.get(), {s})[0];
    // One message per image, even when all four pixels are undefined.
    EXPECT_EQ(err.text(), "tessark:in.gif: warning: some colors undefined by colormap\n")
        << c.name;
    EXPECT_EQ(std::vector<uint8_t>(made->img[0], made->img[0] + 4), c.want) << c.name;
  }
}

TEST_F(MergeTest, OutputImageCarriesTheFrameFields) {
  Gif_StreamPtr a = make_stream(palette(2, 1));
  Gif_Image* src = add_image(a.get(), {1, 0});
  src->identifier = Gif_CopyString("face");
  src->delay = 12;
  src->disposal = 2;
  src->left = 3;
  src->top = 4;
  src->interlace = 1;
  src->comment = Gif_NewComment();
  Gif_AddComment(src->comment, "hello", 5);
  // Hands over a one-byte array with length 0, so the comment has a valid pointer but no text.
  // Copying code that treats length 0 as no comment would drop it.
  Gif_AddCommentTake(src->comment, Gif_NewArray(char, 1), 0);

  Gif_StreamPtr out = new_output();
  Gif_Image* made = merge_into(out.get(), {{a.get(), src}})[0];
  ASSERT_EQ(out->nimages, 1);
  EXPECT_STREQ(made->identifier, "face");
  // The strings are equal but the pointers must differ, because each image releases its own
  // identifier.
  EXPECT_NE(made->identifier, src->identifier);
  EXPECT_EQ(made->delay, 12);
  EXPECT_EQ(made->disposal, 2);
  EXPECT_EQ(made->left, 3);
  EXPECT_EQ(made->top, 4);
  EXPECT_EQ(made->interlace, 1);
  ASSERT_NE(made->comment, nullptr);
  ASSERT_EQ(made->comment->count, 2) << "an empty comment is kept too";
  // The text is built from the stored length, since a comment is counted data and may contain zero
  // bytes.
  EXPECT_EQ(std::string(made->comment->str[0], made->comment->len[0]), "hello");
  EXPECT_EQ(made->comment->len[1], 0);
  expect_same_picture(out.get(), made, {a.get(), src}, "interlaced copy");
}

TEST_F(MergeTest, MarkingLooksOnlyInsideTheCrop) {
  Gif_StreamPtr a = make_stream(palette(6, 1));
  Gif_Image* gfi = add_image(a.get(), {0, 1, 2, 3, 4, 5}, 4);
  // The pixels cover screen columns 10 to 15. The crop is in screen coordinates too, so columns 11
  // and 12 are the pixels with values 1 and 2.
  gfi->left = 10;
  // Called for its effect on the input, whose marks it clears. The temporary output is gone after
  // this statement, but the cleared marks live in the stream's own colormap.
  merge_stream(new_output().get(), a.get(), 0);
  Gt_Crop crop{};
  crop.x = 11, crop.y = 0, crop.w = 2, crop.h = 1;  // screen columns 11 and 12
  mark_used_colors(a.get(), gfi, &crop, 0);
  // 1 marks a shown color and 2 the transparent index, which is marked here although its pixel
  // lies outside the crop.
  const int want[] = {0, 1, 1, 0, 2, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a->global->col[i].haspixel, want[i]) << "entry " << i;
  EXPECT_NE(gfi->img, nullptr) << "pixels that were present stay";
}

TEST_F(MergeTest, StreamsResetMarksAndPassLoopCountsAndComments) {
  Gif_StreamPtr a = make_stream(palette(3, 1));
  Gif_Image* img = add_image(a.get(), {0}, -1, make_colormap(palette(2, 2)));
  a->loopcount = 3;
  a->comment = Gif_NewComment();
  Gif_AddComment(a->comment, "end", 3);
  // Sets marks and places by hand, as an earlier merge could have left them. Taken as valid they
  // would send pixels to entries that mean nothing in the new output.
  a->global->col[1].haspixel = 3;
  a->global->col[1].pixel = 7;
  img->local->col[0].haspixel = 1;
  img->local->col[0].pixel = 0;
  Gif_StreamPtr b = make_stream(palette(1, 1));
  // A different count from the first input's, to show that a later stream does not replace it.
  b->loopcount = 0;

  Gif_StreamPtr out = new_output();
  merge_stream(out.get(), a.get(), 0);
  merge_stream(out.get(), b.get(), 0);
  EXPECT_EQ(out->loopcount, 3) << "the first input with a loop count wins";
  ASSERT_NE(out->comment, nullptr);
  ASSERT_EQ(out->comment->count, 1);
  EXPECT_EQ(std::string(out->comment->str[0], 3), "end");
  EXPECT_EQ(a->global->col[1].haspixel, 0);
  // Places in a colormap run from 0 to 255, so 256 can stand for no place yet.
  EXPECT_EQ(a->global->col[1].pixel, 256u);
  EXPECT_EQ(img->local->col[0].pixel, 256u) << "local colormaps of every image";

  Gif_StreamPtr quiet = new_output();
  // The last argument leaves out the stream's comments.
  merge_stream(quiet.get(), a.get(), 1);
  EXPECT_EQ(quiet->comment, nullptr);
}

TEST_F(MergeTest, MarkingDecodesCompressedOnlyImagesAndReleasesThemWhenAsked) {
  // The pixels are 1, 0, 1, 0, so entries 0 and 1 of the four colors are shown and entry 2 is not.
  const gifbuild::Bytes gif =
      gifbuild::Builder()
          .screen(4, 1, 4)
          .image({.width = 4,
                  .height = 1,
                  .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("1.1."))})
          .trailer()
          .bytes();
  for (int compress_immediately = 0; compress_immediately <= 1; ++compress_immediately) {
    const Gif_Record rec{gif.data(), static_cast<uint32_t>(gif.size())};
    // Read afresh for each setting, because marking can leave the image decoded and the next pass
    // has to start without pixels.
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "in.gif", nullptr));
    ASSERT_NE(gfs, nullptr);
    Gif_Image* gfi = gfs->images[0];
    ASSERT_EQ(gfi->img, nullptr);
    merge_stream(new_output().get(), gfs.get(), 0);
    mark_used_colors(gfs.get(), gfi, nullptr, compress_immediately);
    EXPECT_EQ(gfs->global->col[0].haspixel, 1);
    EXPECT_EQ(gfs->global->col[1].haspixel, 1);
    EXPECT_EQ(gfs->global->col[2].haspixel, 0);
    // The pixels decoded for marking are dropped again when compress_immediately is set; otherwise
    // they stay for the merge that follows.
    EXPECT_EQ(gfi->img == nullptr, compress_immediately == 1);
  }
}

// Shown colors per image as an independent decoder sees the written file.
std::vector<long> shown(const testsupport::OracleGif& gif, size_t i) {
  // Uses the same codes as the other overload, -1 for transparent and -2 for past the colormap, so
  // the two results can be compared directly.
  const testsupport::OracleImage& im = gif.images[i];
  const std::vector<testsupport::OracleColor>& cm = im.has_local ? im.local : gif.global;
  std::vector<long> v;
  for (uint8_t p : im.pixels) {
    if (p == im.transparent)
      v.push_back(-1);
    else if (p >= cm.size())
      v.push_back(-2);
    else
      v.push_back(cm[p].r << 16 | cm[p].g << 8 | cm[p].b);
  }
  return v;
}

std::vector<uint8_t> write_to_memory(Gif_Stream* gfs) {
  FILE* f = std::tmpfile();
  Gif_CompressInfo info;
  Gif_InitCompressInfo(&info);
  // EXPECT is used because ASSERT returns without a value and so cannot appear in a function that
  // returns one.
  EXPECT_TRUE(Gif_FullWriteFile(gfs, &info, f));
  // The file was written from its start, so the position after writing is its size.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
  // C requires repositioning between writing to and reading from the same stream; this also goes
  // back to the first byte.
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// The real files merged two by two (reusing compressed data where allowed), written, and read
// back by giflib: every pixel must show its input color or stay transparent.
TEST_F(MergeTest, CorpusPairsKeepEveryPixelsColorThroughTheWriter) {
  // Many pairs overflow 256 colors or may do so; 0 turns off the warning about local colormaps,
  // which is not under test here.
  warn_local_colormaps = 0;
  const auto files = testsupport::corpus_files("real");
  ASSERT_GE(files.size(), 2u);
  size_t compared = 0;
  for (size_t k = 0; k < files.size(); k += 2) {
    const auto& fa = files[k];
    // The remainder matters for an odd number of files: with five, the last one is paired with the
    // first.
    const auto& fb = files[(k + 1) % files.size()];
    const std::string what = fa.filename().string() + " + " + fb.filename().string();
    std::vector<Gif_StreamPtr> inputs;
    std::vector<Source> frames;
    std::vector<std::vector<uint8_t>> bytes;
    bool giflib_reads_inputs = true;
    for (const auto& path : {fa, fb}) {
      bytes.push_back(testsupport::read_bytes(path));
      giflib_reads_inputs &= testsupport::oracle_read_bytes(bytes.back()).error.empty();
      const Gif_Record rec{bytes.back().data(), static_cast<uint32_t>(bytes.back().size())};
      // Both forms are needed: the compressed data so that merging can reuse it, and the decoded
      // pixels for shown() and for marking.
      inputs.emplace_back(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED | READ_DECODE_PIXELS,
                                             "in.gif", nullptr));
      ASSERT_NE(inputs.back(), nullptr) << path;
      for (int i = 0; i < inputs.back()->nimages; ++i)
        frames.push_back({inputs.back().get(), inputs.back()->images[i]});
    }
    // Reused data is copied as it is, so an input giflib rejects gives an output it rejects.
    if (!giflib_reads_inputs) continue;
    // The one long film of the corpus would make this test slow under the sanitizers.
    long area = 0;
    // Widened to long before the multiplication, since width times height of two 16-bit values can
    // exceed int.
    for (const Source& s : frames) area += long{s.gfi->width} * s.gfi->height;
    if (area > 8'000'000) continue;
    ++compared;

    Gif_StreamPtr out = new_output();
    const auto made = merge_into(out.get(), frames, 1);
    // An image without a local colormap relies on the global table. If no color was placed there
    // at all, the table would have no entries to write.
    bool needs_global = false;
    for (Gif_Image* gfi : made) needs_global |= gfi->local == nullptr;
    if (out->global->ncol == 0 && needs_global) out->global->ncol = 2;  // as assembly does

    const testsupport::OracleGif back = testsupport::oracle_read_bytes(write_to_memory(out.get()));
    ASSERT_EQ(back.error, "") << what;
    ASSERT_EQ(back.images.size(), frames.size()) << what;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Read from the source after merging, which works because this merge was not asked to take
      // the pixels over.
      std::vector<long> want = shown(frames[i].gfs, frames[i].gfi);
      std::vector<long> have = shown(back, i);
      ASSERT_EQ(have.size(), want.size()) << what << " frame " << i;
      for (size_t p = 0; p < want.size(); ++p)
        if (want[p] == -2) have[p] = -2;  // undefined in the input: any color will do
      EXPECT_EQ(have, want) << what << " frame " << i;
    }
  }
  // About half as many pairs as files are formed, so 30 files give 15 pairs and at least 10 must
  // be compared. Skipping unreadable or large inputs therefore cannot empty the test.
  EXPECT_GE(compared, files.size() / 3) << "most pairs must be checked";
}

// Inputs with separate palettes through the program: one global colormap while the colors fit,
// a local colormap and one warning for the output once they do not.
TEST(MergeCommandLine, InputsShareAGlobalColormapUntilItOverflows) {
  const testsupport::TempDir dir("tessark-merge");
  auto write_input = [&](const char* name, int ncolors, int salt) {
    Gif_StreamPtr gfs = make_stream(palette(ncolors, salt));
    // One pixel per color, so every entry counts as shown and the sums below are exact.
    add_image(gfs.get(), ramp(0, ncolors));
    const std::string path = (dir / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(Gif_FullWriteFile(gfs.get(), nullptr, f));
    std::fclose(f);
    return path;
  };
  // 120 + 100 = 220 colors fit in one global map; 70 more make 290 and do not.
  const std::string a = write_input("a.gif", 120, 1), b = write_input("b.gif", 100, 2),
                    c = write_input("c.gif", 70, 3);
  struct Case {
    std::vector<std::string> inputs;
    // A color table in a GIF has a power of two entries, so the 70 colors are written as 128.
    std::vector<int> want_local;  // local table size per frame as written, 0: none
    const char* want_err;
  };
  const Case cases[] = {
      {{a, b}, {0, 0}, ""},
      {{a, b, c, c},
       {0, 0, 128, 128},  // 70 colors
       "tessark: warning: too many colors, using local colormaps\n"
       "  (You may want to try '--colors 256'.)\n"},
  };
  for (const Case& k : cases) {
    const testsupport::CliResult r = testsupport::run_tessark({.args = k.inputs});
    ASSERT_EQ(r.status, 0) << r.err;
    // The third input is given twice and both its frames go local, yet the expected text holds the
    // warning once.
    EXPECT_EQ(r.err, k.want_err);
    const testsupport::OracleGif out = testsupport::oracle_read_bytes(
        reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size());
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.images.size(), k.inputs.size());
    // Salts by position on the command line; the case with two inputs uses the first two.
    const int salts[] = {1, 2, 3, 3};
    for (size_t i = 0; i < out.images.size(); ++i) {
      const testsupport::OracleImage& im = out.images[i];
      EXPECT_EQ(im.has_local ? int(im.local.size()) : 0, k.want_local[i]) << "frame " << i;
      std::vector<long> want;
      // Each input is a ramp, so pixel v shows color v of its palette, and the width equals the
      // number of colors.
      for (int v = 0; v < im.width; ++v) {
        const Rgb rgb = color(v, salts[i]);
        want.push_back(rgb.r << 16 | rgb.g << 8 | rgb.b);
      }
      EXPECT_EQ(shown(out, i), want) << "frame " << i;
    }
  }
}

}  // namespace
