// Unoptimization: every frame becomes a full-screen picture of what the animation showed at
// that point, checked pixel by pixel on small animations and through giflib on the corpus.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "animation.h"
#include "corpus.h"
#include "gif.h"
#include "gif_internal.h"
#include "giforacle.h"
#include "playback.h"

namespace {

using namespace testsupport;

const std::vector<AnimColor> four = anim_colors(0, 4);

// Builds a frame of the global table placed at left, top; -1 means no transparent index. The delay
// is the same for each frame so that the tests can check it survives.
AnimFrame frame(int left, int top, int width, int height, const std::string& px,
                int transparent = -1, int disposal = 0) {
  AnimFrame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.pixels = anim_pixels(px);
  f.transparent = transparent;
  f.disposal = disposal;
  f.delay = 5;
  return f;
}

// Index 0 comes back as '.' in these strings even in an opaque picture: "01233210" is expected as
// ".123321." with transparent -1. The transparent index is therefore checked on its own.
struct Expected {
  std::string pixels;
  int transparent;
};

TEST(Unoptimize, FramesBecomeFullScreenPictures) {
  struct Case {
    const char* name;
    int width, height, background;
    std::vector<AnimFrame> frames;
    std::vector<Expected> want;
  };
  // In the first case "22" lands on columns 1 and 2 of the top row, turning 0123 into 0223 and
  // leaving 3210 below. With disposal previous, "2211" goes back to "1111" before the 3 is drawn,
  // giving "1113". With an opaque background of 3, the cleared row is 3333 and the next frame
  // makes it "2333".
  const Case cases[] = {
      {"a small second frame shows the first outside its rectangle", 4, 2, 0,
       {frame(0, 0, 4, 2, "01233210"), frame(1, 0, 2, 1, "22")},
       {{".123321.", -1}, {".223321.", -1}}},
      {"disposal previous leaves the screen as it was", 4, 1, 0,
       {frame(0, 0, 4, 1, "1111"), frame(0, 0, 2, 1, "22", -1, 3), frame(3, 0, 1, 1, "3")},
       {{"1111", -1}, {"2211", -1}, {"1113", -1}}},
      {"disposal background clears to transparency in a transparent animation", 4, 1, 0,
       {frame(0, 0, 2, 1, "11", 0, 2), frame(2, 0, 1, 1, "2", 0)},
       {{"11..", 0}, {"..2.", 0}}},
      {"disposal background fills the background color in an opaque animation", 4, 1, 3,
       {frame(0, 0, 4, 1, "1212", -1, 2), frame(0, 0, 1, 1, "2")},
       {{"1212", -1}, {"2333", -1}}},
      {"the transparent index is the lowest free one", 3, 1, 0,
       {frame(0, 0, 3, 1, "2.1", 0), frame(0, 0, 1, 1, "3")},
       {{"2.1", 0}, {"3.1", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif_StreamPtr gfs = make_animation(c.width, c.height, four, c.background, c.frames);
    ASSERT_EQ(Gif_FullUnoptimize(gfs.get(), 1), 1);
    // The loop below indexes both lists with one counter, so their lengths must agree first.
    ASSERT_EQ(gfs->nimages, int(c.want.size()));
    for (int i = 0; i < gfs->nimages; ++i) {
      SCOPED_TRACE(i);
      Gif_Image* gfi = gfs->images[i];
      EXPECT_EQ(gfi->left, 0);
      EXPECT_EQ(gfi->top, 0);
      EXPECT_EQ(gfi->width, c.width);
      EXPECT_EQ(gfi->height, c.height);
      // Compressed data of the old, smaller picture must not outlive the new pixels.
      EXPECT_EQ(gfi->compressed, nullptr);
      EXPECT_EQ(pixel_string(gfs.get(), gfi), c.want[size_t(i)].pixels);
      EXPECT_EQ(gfi->transparent, c.want[size_t(i)].transparent);
      EXPECT_EQ(gfi->delay, 5);
    }
  }
}

// Two colors take indices 0 and 1, so transparent index 2 lies outside the table and it must grow
// to three entries. Index 0 stays an opaque color here.
TEST(Unoptimize, GrowsTheGlobalColormapForATransparentIndexPastItsEnd) {
  Gif_StreamPtr gfs = make_animation(3, 1, anim_colors(0, 2), 0, {frame(0, 0, 3, 1, "012", 2)});
  ASSERT_EQ(Gif_FullUnoptimize(gfs.get(), 1), 1);
  EXPECT_EQ(gfs->global->ncol, 3);
  EXPECT_EQ(gfs->images[0]->transparent, 2);
  EXPECT_EQ(pixel_string(gfs.get(), gfs->images[0]), ".12");
  // The added entry is black, as a written table's padding would show it.
  EXPECT_EQ(gfs->global->col[2].c.comp.red | gfs->global->col[2].c.comp.green |
                gfs->global->col[2].c.comp.blue,
            0);
}

TEST(Unoptimize, ClearsOnlyBeforeFramesThatUncoverOpaquePixels) {
  // Frame 1 uncovers what frame 0 painted; frame 2 keeps frame 1's transparency.
  const std::vector<AnimFrame> frames = {frame(0, 0, 2, 1, "11", 0, 2),
                                         frame(0, 0, 1, 1, "2", 0), frame(0, 0, 1, 1, "3")};
  struct Case {
    int flags;
    std::vector<int> disposals;
  };
  // The pictures are "11", "2." and "3.". Only the step from the first to the second turns an
  // opaque pixel transparent, so with flag 1 only frame 0 needs disposal 2. With flags 0 each
  // frame clears after itself.
  for (const Case& c : {Case{0, {2, 2, 2}}, Case{1, {2, 0, 0}}}) {
    SCOPED_TRACE(c.flags);
    Gif_StreamPtr gfs = make_animation(2, 1, four, 0, frames);
    ASSERT_EQ(Gif_FullUnoptimize(gfs.get(), c.flags), 1);
    std::vector<int> have;
    for (int i = 0; i < gfs->nimages; ++i) have.push_back(gfs->images[i]->disposal);
    EXPECT_EQ(have, c.disposals);
    EXPECT_EQ(pixel_string(gfs.get(), gfs->images[1]), "2.");
  }
}

TEST(Unoptimize, RefusesOnlyAPictureOfMoreThan256Colors) {
  // 256 colors from the global table, then one more from a local one.
  AnimFrame wide = frame(0, 0, 256, 1, "");
  for (int i = 0; i < 256; ++i) wide.pixels.push_back(uint8_t(i));
  // Sits in column 256, beside the 256 columns of the wide frame, so that both are on screen
  // together and frame 1 shows 257 colors.
  AnimFrame extra = frame(256, 0, 1, 1, "0");
  extra.local = anim_colors(300, 1);
  AnimFrame hole = frame(0, 0, 1, 1, "0", 0);
  struct Case {
    const char* name;
    std::vector<AnimColor> global;
    std::vector<AnimFrame> frames;
    int frame, colors;  // the refusal's; frame -1: none
  };
  const Case cases[] = {
      {"257th color", anim_colors(0, 256), {wide, extra}, 1, 257},
      {"256 colors and transparency", {}, {[&] {
                                             // This frame uses up 256 colors but leaves column 256
                                             // of the screen uncovered. That transparent pixel
                                             // counts as one more, so the refusal already names
                                             // frame 0.
                                             AnimFrame f = wide;
                                             f.local = anim_colors(0, 256);
                                             return f;
                                           }(),
                                           [&] {
                                             AnimFrame f = hole;
                                             f.left = 256;
                                             f.local = anim_colors(0, 1);
                                             return f;
                                           }()},
       0, 257},
      {"no images", {}, {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif_StreamPtr gfs = make_animation(257, 1, c.global, 0, c.frames);
    const OracleGif before = describe_stream(*gfs);
    // Read after a success too, where it must hold frame -1 and 0 colors.
    Gif_UnoptimizeRefusal why;
    EXPECT_EQ(gif_unoptimize(gfs.get(), 1, &why), c.frame < 0);
    EXPECT_EQ(why.frame, c.frame);
    EXPECT_EQ(why.colors, c.colors);
    // A refusal must leave the whole stream as it was, not just the frame it names.
    EXPECT_EQ(compare(*gfs, before), "");
  }
}

TEST(Unoptimize, LocalTablesGiveFullFramesInTheTablesThatHoldThem) {
  // Frame 1 draws from its own table; frame 2 only uncovers global colors again.
  AnimFrame second = frame(1, 0, 1, 1, "0");
  second.local = anim_colors(20, 1);
  second.disposal = 2;
  // Frame 1 shows global colors 0 and 2 around its own color, hence a local table of three
  // entries. Its disposal then clears column 1 to the background, index 0, so frame 2 fits the
  // global table again as "..3".
  Gif_StreamPtr gfs = make_animation(
      3, 1, four, 0, {frame(0, 0, 3, 1, "012"), second, frame(2, 0, 1, 1, "3")});
  // Taken before the call, which rewrites the stream in place.
  const OracleGif want = describe_stream(*gfs);
  ASSERT_EQ(Gif_FullUnoptimize(gfs.get(), 1), 1);
  EXPECT_TRUE(gfs->images[0]->local == nullptr);
  ASSERT_TRUE(gfs->images[1]->local != nullptr);
  EXPECT_EQ(gfs->images[1]->local->ncol, 3);
  EXPECT_TRUE(gfs->images[2]->local == nullptr);
  EXPECT_EQ(pixel_string(gfs.get(), gfs->images[2]), "..3");
  const OracleGif have = oracle_read_bytes(write_to_bytes(gfs.get()));
  EXPECT_EQ(timeline_difference(have, want, Reading::background_color, true), "");
}

// Column 0 is still transparent when the full frame puts all 256 indices in columns 1 to 256, so
// no index is left for the hole.
TEST(Unoptimize, LeavesAFrameThatNeedsA257thIndexAsItWas) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  AnimFrame full;
  full.left = 1;
  full.width = 256;
  full.pixels = all;
  Gif_StreamPtr gfs = make_animation(257, 1, anim_colors(0, 256), 0,
                                     {frame(0, 0, 2, 1, ".1", 0), full, frame(0, 0, 1, 1, "5")});
  // The result is 0 although the frames on both sides are converted; only the middle one keeps its
  // place and size.
  EXPECT_EQ(Gif_FullUnoptimize(gfs.get(), 1), 0);
  EXPECT_EQ(gfs->images[0]->width, 257);
  EXPECT_EQ(gfs->images[1]->left, 1);
  EXPECT_EQ(gfs->images[1]->width, 256);
  EXPECT_EQ(gfs->images[1]->img[0][200], 200);
  EXPECT_EQ(gfs->images[2]->width, 257);
  EXPECT_EQ(gfs->images[2]->img[0][0], 5);
  // The last frame paints 5 over the hole in column 0, so its picture is opaque and fits in 256
  // indices.
  EXPECT_EQ(gfs->images[2]->transparent, -1);
}

// Message handler that drops what the reader reports about corpus files.
void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

TEST(Unoptimize, KeepsEveryPictureOfTheCorpus) {
  for (const auto& path : corpus_files("real")) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = read_bytes(path);
    // The record only points into bytes, which stays alive until this file is done.
    Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet));
    ASSERT_TRUE(gfs);
    // Frames reaching past the screen widen it, as writing would.
    Gif_CalculateScreenSize(gfs.get(), 0);
    const OracleGif want = describe_stream(*gfs);
    Gif_UnoptimizeRefusal why;
    const int result = gif_unoptimize(gfs.get(), 1, &why);
    // Pictures of more colors than a frame holds.
    static const std::set<std::string> refused = {"imagegif-samples_sample_big.gif",
                                                  "pillow-iss634.gif"};
    // The files listed must be refused for their color count and left untouched; the checks below
    // are for converted streams.
    if (refused.count(name)) {
      EXPECT_EQ(result, 0);
      EXPECT_GT(why.colors, 256);
      EXPECT_EQ(compare(*gfs, want), "");
      continue;
    }
    ASSERT_EQ(result, 1);
    for (int i = 0; i < gfs->nimages; ++i) {
      const Gif_Image* gfi = gfs->images[i];
      // The size is that of the widened screen, not the one the file declares.
      ASSERT_EQ(gfi->width, gfs->screen_width);
      ASSERT_EQ(gfi->height, gfs->screen_height);
    }
    const OracleGif have = oracle_read_bytes(write_to_bytes(gfs.get()));
    EXPECT_EQ(timeline_difference(have, want, Reading::background_color, true), "");
    // Files in background_reading_only are held to the background_color reading alone; the others
    // must match under both.
    if (!background_reading_only.count(name)) {
      EXPECT_EQ(timeline_difference(have, want, Reading::clear, true), "");
    }
  }
}

}  // namespace
