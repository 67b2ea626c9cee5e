// Animation optimization. The property every case checks: the optimized animation plays the
// same pictures for the same time as the input (giflib decodes the written output); beside it,
// the rectangles, disposals, transparency and colormaps the optimizer chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "animation.h"
#include "corpus.h"
#include "gif.h"
#include "giforacle.h"
#include "optimize.h"
#include "playback.h"
#include "tessark.h"

namespace {

using namespace testsupport;

const std::vector<AnimColor> sixteen = anim_colors(0, 16);

AnimFrame frame(int left, int top, int width, int height, const std::vector<uint8_t>& px,
                int transparent = -1, int disposal = 0, int delay = 5) {
  AnimFrame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.pixels = px;
  f.transparent = transparent;
  f.disposal = disposal;
  f.delay = delay;
  return f;
}

AnimFrame frame(int left, int top, int width, int height, const std::string& px,
                int transparent = -1, int disposal = 0, int delay = 5) {
  return frame(left, top, width, height, anim_pixels(px), transparent, disposal, delay);
}

std::vector<uint8_t> ramp(int count) {
  std::vector<uint8_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[size_t(i)] = uint8_t(i);
  return v;
}

// Optimizes a copy of the animation and checks that it plays as the original under each
// reading given.
Gif_StreamPtr optimized(const Gif_StreamPtr& in, const OracleGif& want, int flags,
                        std::initializer_list<Reading> readings) {
  Gif_StreamPtr out(Gif_CopyStreamImages(in.get()));
  optimize_fragments(out.get(), flags, 0);
  const OracleGif have = oracle_read_bytes(write_to_bytes(out.get()));
  for (Reading r : readings)
    EXPECT_EQ(timeline_difference(have, want, r, (flags & optimize_keep_empty) != 0), "");
  return out;
}

Gif_StreamPtr optimized(const Gif_StreamPtr& in, int flags) {
  return optimized(in, describe_stream(*in), flags, {Reading::background_color});
}

TEST(Optimize, LeavesAStreamWithoutImagesAlone) {
  Gif_StreamPtr gfs = make_animation(3, 2, sixteen, 1, {});
  const OracleGif before = describe_stream(*gfs);
  optimize_fragments(gfs.get(), 3, 0);
  EXPECT_EQ(compare(*gfs, before), "");
}

TEST(Optimize, AFrameThatChangesNothingShrinksOrGoes) {
  const auto in = make_animation(
      4, 2, sixteen, 0,
      {frame(0, 0, 4, 2, "12341234", -1, 0, 10), frame(1, 1, 2, 1, "23", -1, 0, 7),
       frame(0, 0, 1, 1, "5", -1, 0, 3)});
  struct Case {
    int flags;
    int images;
    int delay0;
  };
  for (const Case& c : {Case{1, 3, 10}, Case{2, 2, 17}, Case{3, 2, 17},
                        Case{3 | optimize_keep_empty, 3, 10}}) {
    SCOPED_TRACE(c.flags);
    const auto out = optimized(in, c.flags);
    ASSERT_EQ(out->nimages, c.images);
    EXPECT_EQ(out->images[0]->delay, c.delay0);
    if (c.images == 3) {
      const Gif_Image* empty = out->images[1];
      EXPECT_EQ(empty->left, 1);
      EXPECT_EQ(empty->top, 1);
      EXPECT_EQ(empty->width, 1);
      EXPECT_EQ(empty->height, 1);
      EXPECT_EQ(empty->delay, 7);
    }
  }
}

TEST(Optimize, DisposalClearsOnlyWhatTheNextFrameLeavesTransparent) {
  // The second frame's area becomes transparent by its own disposal; the third frame redraws
  // none of it in one case and all of it in the other.
  struct Case {
    const char* name;
    AnimFrame third;
    int disposal;
  };
  const Case cases[] = {
      {"uncovered", frame(0, 0, 1, 1, "2"), 2},
      {"redrawn", frame(0, 0, 4, 1, "2552"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = make_animation(
        4, 1, sixteen, 0,
        {frame(0, 0, 4, 1, "1111", 0), frame(1, 0, 2, 1, "33", -1, 2), c.third});
    for (int level = 1; level <= 3; ++level) {
      const auto out = optimized(in, level);
      const Gif_Image* second = out->images[1];
      EXPECT_EQ(second->disposal, c.disposal);
      EXPECT_EQ(second->left, 1);
      EXPECT_EQ(second->width, 2);
    }
  }
}

TEST(Optimize, TheFirstFrameUsesTransparencyOnlyOverATransparentBackground) {
  for (int transparent : {-1, 9}) {
    SCOPED_TRACE(transparent);
    const auto in = make_animation(4, 1, sixteen, 2, {frame(1, 0, 2, 1, "12", transparent)},
                                   -1);
    const auto out = optimized(in, 1);
    EXPECT_EQ(out->images[0]->transparent >= 0, transparent >= 0);
    if (transparent >= 0) {
      EXPECT_EQ(out->background, out->images[0]->transparent);
    }
  }
}

TEST(Optimize, ColorsMostFramesNeedComeFirstInOneGlobalColormap) {
  const auto in = make_animation(3, 1, sixteen, 0,
                                 {frame(0, 0, 3, 1, "012"), frame(0, 0, 1, 1, "7"),
                                  frame(1, 0, 1, 1, "7"), frame(2, 0, 1, 1, "7")});
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto out = optimized(in, level);
    ASSERT_EQ(out->nimages, 4);
    for (int i = 0; i < out->nimages; ++i) EXPECT_EQ(out->images[i]->local, nullptr);
    ASSERT_EQ(out->global->ncol, 16);
    const Gif_Color& first = out->global->col[0];
    EXPECT_EQ(first.c.comp.red, anim_color(7).r);
    EXPECT_EQ(first.c.comp.blue, anim_color(7).b);
  }
}

uint32_t rgb(const Gif_Color& c) {
  return uint32_t(c.c.comp.red) << 16 | uint32_t(c.c.comp.green) << 8 | c.c.comp.blue;
}

TEST(Optimize, FramesOutsideTheGlobalColormapGetSortedLocalOnes) {
  // 600 colors in three frames; the background color is used by none of them.
  std::vector<AnimFrame> frames;
  for (int k = 0; k < 3; ++k) {
    AnimFrame f = frame(0, 0, 200, 2, ramp(200));
    f.pixels.resize(400, 0);
    std::reverse_copy(f.pixels.begin(), f.pixels.begin() + 200, f.pixels.begin() + 200);
    f.local = anim_colors(1000 * (k + 1), 200);
    frames.push_back(f);
  }
  const AnimColor bg = anim_color(50000);
  const auto in = make_animation(200, 2, {bg}, 0, frames);
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto out = optimized(in, level);
    int locals = 0;
    for (int i = 0; i < out->nimages; ++i) {
      const Gif_Image* gfi = out->images[i];
      if (!gfi->local) continue;
      ++locals;
      for (int j = 1; j < gfi->local->ncol; ++j)
        EXPECT_LT(rgb(gfi->local->col[j - 1]), rgb(gfi->local->col[j]));
      if (gfi->transparent >= 0) {
        EXPECT_EQ(gfi->transparent, gfi->local->ncol);
      }
    }
    EXPECT_GE(locals, 2);
    ASSERT_LT(out->background, out->global->ncol);
    const Gif_Color& have_bg = out->global->col[out->background];
    EXPECT_EQ(rgb(have_bg), uint32_t(bg.r) << 16 | uint32_t(bg.g) << 8 | bg.b);
  }
}

TEST(Optimize, LaterFramesGainTransparencyFromLevelTwo) {
  // Noise that the second frame keeps except for every eighth column.
  const int w = 64, h = 64;
  std::vector<uint8_t> noise(size_t(w * h)), changed;
  uint32_t seed = 12345;
  for (auto& v : noise) {
    seed = seed * 1103515245u + 12345u;
    v = uint8_t(1 + (seed >> 16) % 15);
  }
  changed = noise;
  for (size_t i = 0; i < changed.size(); i += 8) changed[i] = 0;
  const auto in = make_animation(w, h, sixteen, 0, {frame(0, 0, w, h, noise),
                                                    frame(0, 0, w, h, changed)});
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto out = optimized(in, level);
    Gif_Image* second = out->images[1];
    if (level == 1) {
      EXPECT_EQ(second->transparent, -1);
      continue;
    }
    ASSERT_GE(second->transparent, 0);
    const std::string px = pixel_string(out.get(), second);
    const int tv = second->transparent;
    const char t = tv == 0 ? '.' : tv < 10 ? char('0' + tv) : char('a' + tv - 10);
    EXPECT_GT(std::count(px.begin(), px.end(), t), long(px.size() / 2));
  }
}

uint32_t next_random(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

// Blocks of four pixels of one color, then the same with each block's first pixel changed:
// the unchanged runs are one color each, which level 2 keeps and level 3 also tries as
// transparency, shorter here.
TEST(Optimize, LevelThreeWritesKeptColorRunsAsTransparencyWhenThatIsShorter) {
  const int w = 64, h = 16;
  std::vector<uint8_t> blocks(size_t(w * h)), changed;
  uint32_t seed = 777;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) blocks[size_t(y * w + x)] = uint8_t(1 + (x / 4 + y * 3) % 15);
  changed = blocks;
  for (size_t i = 0; i < changed.size(); i += 4) {
    auto v = uint8_t(1 + next_random(seed) % 15);
    changed[i] = v == blocks[i] ? uint8_t(v % 15 + 1) : v;
  }
  const auto in = make_animation(w, h, sixteen, 0, {frame(0, 0, w, h, blocks),
                                                    frame(0, 0, w, h, changed)});
  uint32_t length[4] = {};
  for (int level = 2; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto out = optimized(in, level);
    Gif_Image* second = out->images[1];
    ASSERT_GE(second->transparent, 0);
    length[level] = second->compressed_len;
    const std::string px = pixel_string(out.get(), second);
    ASSERT_EQ(px.size(), size_t(second->width * second->height));
    const int tv = second->transparent;
    const char t = tv == 0 ? '.' : tv < 10 ? char('0' + tv) : char('a' + tv - 10);
    for (int y = 0; y < second->height; ++y)
      for (int x = 0; x < second->width; ++x) {
        if ((second->left + x) % 4 == 0) continue;
        const char have = px[size_t(y * second->width + x)];
        if (level == 2)
          ASSERT_NE(have, t) << x << "," << y;
        else
          ASSERT_EQ(have, t) << x << "," << y;
      }
  }
  EXPECT_LT(length[3], length[2]);
}

// Level 3 also encodes with the table cleared only when full and keeps the shorter.
TEST(Optimize, LevelThreeKeepsTheShorterOfBothClearingChoices) {
  // Noise of 32 colors, then of 2 others: the encoder's own choice keeps the first table too
  // long, and clearing it as soon as it is full is shorter.
  const int w = 200, h = 200;
  std::vector<uint8_t> noise(size_t(w * h));
  uint32_t seed = 9;
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = uint8_t(i < 20000 ? next_random(seed) % 32 : 100 + next_random(seed) % 2);
  const auto in = make_animation(w, h, anim_colors(0, 200), 0, {frame(0, 0, w, h, noise)});
  uint32_t by_rule[2] = {}, kept[4] = {};
  for (int level = 2; level <= 3; ++level) {
    const auto out = optimized(in, level);
    Gif_Image* gfi = out->images[0];
    kept[level] = gfi->compressed_len;
    ASSERT_EQ(Gif_FullUncompressImage(out.get(), gfi, nullptr), 1);
    for (int clear_when_full : {0, 1}) {
      Gif_CompressInfo info;
      Gif_InitCompressInfo(&info);
      info.flags = clear_when_full ? Gif_CompressClearWhenFull : 0;
      ASSERT_EQ(Gif_FullCompressImage(out.get(), gfi, &info), 1);
      by_rule[clear_when_full] = gfi->compressed_len;
    }
  }
  ASSERT_LT(by_rule[1], by_rule[0]) << "the fixture no longer shows the choice";
  EXPECT_EQ(kept[2], by_rule[0]);
  EXPECT_EQ(kept[3], by_rule[1]);
}

// Frames that change nothing are dropped wherever they stand, their delays going to the frame
// before, and extensions keep their place between the frames around them.
TEST(Optimize, DroppedFramesKeepTimingAndExtensionPlaces) {
  const auto gfs = make_animation(
      4, 2, sixteen, 0,
      {frame(0, 0, 4, 2, "12341234", -1, 0, 10), frame(0, 0, 4, 2, "12341234", -1, 0, 20),
       frame(0, 0, 4, 2, "56785678", -1, 0, 30), frame(0, 0, 4, 2, "56785678", -1, 0, 40),
       frame(0, 0, 4, 2, "56785678", -1, 0, 50), frame(0, 0, 4, 2, "11112222", -1, 0, 60)});
  for (int pos = 0; pos <= 6; ++pos) {
    const std::string name = "EXTNSION" + std::to_string(pos);
    ASSERT_TRUE(Gif_AddExtension(gfs.get(), Gif_NewExtension(0xFF, name.c_str(), 9), pos));
  }
  optimize_fragments(gfs.get(), 2, 0);
  ASSERT_EQ(gfs->nimages, 3);
  EXPECT_EQ(gfs->images[0]->delay, 30);
  EXPECT_EQ(gfs->images[1]->delay, 120);
  EXPECT_EQ(gfs->images[2]->delay, 60);
  std::vector<int> positions;
  for (const Gif_Extension* gfex = gfs->extensions; gfex; gfex = gfex->next)
    positions.push_back(gfex->position);
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 1, 2, 2, 2, 3}));
}

// More distinct colors than 16-bit codes hold: 16x16 frames of 256 colors each, side by side
// in turn, one of them repeating the frame before.
TEST(Optimize, StreamsWithMoreColorsThanSixteenBitCodesAreOptimizedToo) {
  std::vector<AnimFrame> frames;
  for (int k = 0; k < 257; ++k) {
    AnimFrame f = frame((k % 2) * 16, 0, 16, 16, ramp(256));
    for (int j = 0; j < 256; ++j) {
      const int c = k * 256 + j;
      f.local.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
    frames.push_back(f);
  }
  frames.insert(frames.begin() + 5, frames[3]);
  const auto in = make_animation(32, 16, sixteen, 0, frames);
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const auto out = optimized(in, level);
    // The repeat changes nothing: a 1 by 1 frame at level 1, dropped from level 2 on.
    ASSERT_EQ(out->nimages, level == 1 ? 258 : 257);
    if (level == 1) {
      EXPECT_EQ(out->images[5]->width, 1);
      EXPECT_EQ(out->images[5]->height, 1);
    }
  }
}

// What each frame needs of every color would take too much memory at this many frames and
// colors, so the stream is left as it is.
TEST(Optimize, LeavesStreamsWithTooManyFramesTimesColorsAlone) {
  std::vector<AnimFrame> frames;
  for (int k = 0; k < 1100; ++k) {
    AnimFrame f = frame(0, 0, 16, 16, ramp(256));
    for (int j = 0; j < 256; ++j) {
      const int c = k * 256 + j;
      f.local.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
    frames.push_back(f);
  }
  const auto gfs = make_animation(16, 16, sixteen, 0, frames);
  const OracleGif before = describe_stream(*gfs);
  testing::internal::CaptureStderr();
  optimize_fragments(gfs.get(), 3, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tessark: warning: too many colors to optimize; output not optimized\n");
  EXPECT_EQ(compare(*gfs, before), "");
}

// Three frames over a transparent background whose last needs 256 colors plus the
// transparency of an untouched pixel once the middle frame's "previous" disposal is dropped.
std::vector<AnimFrame> crowded_frames(bool local) {
  AnimFrame last = frame(2, 0, 256, 1, ramp(256));
  if (local) last.local = anim_colors(0, 256);
  return {frame(0, 0, 1, 1, "5", 0), frame(0, 0, 1, 1, "6", -1, 3), last};
}

TEST(Optimize, RetriesWithThePreviousFramesOwnDisposalBeforeGivingUp) {
  const auto in = make_animation(258, 1, anim_colors(0, 256), 0, crowded_frames(true));
  const auto out = optimized(in, 1);
  EXPECT_EQ(out->images[1]->disposal, 3);
}

TEST(OptimizeDeathTest, TooManyColorsInOneFrameIsFatal) {
  const auto in = make_animation(258, 1, anim_colors(0, 256), 0, crowded_frames(false));
  EXPECT_EXIT(optimize_fragments(in.get(), 1, 0), testing::ExitedWithCode(1),
              "257 colors required in a frame \\(256 is max\\)");
}

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

// One case per corpus file, so that the files run in parallel.
class OptimizeCorpus : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(OptimizeCorpus, PlaysTheSameAtEveryLevel) {
#if defined(TESSARK_SANITIZED)
  // Minutes each under the sanitizers; the smaller files reach the same worker paths.
  if (std::filesystem::file_size(GetParam()) > 300 * 1024) GTEST_SKIP() << "large file";
#endif
  const std::string name = GetParam().filename().string();
  const auto bytes = read_bytes(GetParam());
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  Gif_StreamPtr in(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet));
  ASSERT_TRUE(in);
  Gif_CalculateScreenSize(in.get(), 0);
  const OracleGif want = describe_stream(*in);
  for (int flags : {1, 2, 3, 3 | optimize_keep_empty}) {
    SCOPED_TRACE(flags);
    if (background_reading_only.count(name))
      (void)optimized(in, want, flags, {Reading::background_color});
    else
      (void)optimized(in, want, flags, {Reading::background_color, Reading::clear});
  }
}

INSTANTIATE_TEST_SUITE_P(Files, OptimizeCorpus, testing::ValuesIn(corpus_files("real")),
                         corpus_test_name);

}  // namespace
