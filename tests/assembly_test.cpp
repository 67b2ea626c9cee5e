// Output stream assembly: frames of a frame set, with their options, become one new stream.
// Inputs are built in code with palette entry i standing for "color i"; output pixels are
// read back as those color numbers ('_' for transparent) so that remapped indexes do not
// matter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "animation.h"
#include "capture.h"
#include "corpus.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tessark.h"

namespace {

// Global maps made by stream() hold colors 0 to 15 and local ones hold colors 8 to 23, so the two
// share colors 8 to 15 at different indexes. shown() searches color numbers below twice this
// value.
constexpr int palette_size = 16;

// The result starts zeroed, so haspixel and pixel are 0. Tests that use it as an option value must
// set those two fields after the assignment, because assigning a whole Gif_Color overwrites them.
Gif_Color rgb_of(int i) {
  const gifbuild::Rgb c = gifbuild::palette_color(i);
  Gif_Color g{};
  g.c.comp = {c.r, c.g, c.b};
  return g;
}

// With salt 8, entry 1 is color 9. The map is returned without a reference of the caller's own:
// both callers raise refcount once they have stored it.
Gif_Colormap* make_palette(int n = palette_size, int salt = 0) {
  Gif_Colormap* cm = Gif_NewFullColormap(n, 256);
  for (int i = 0; i < n; ++i) cm->col[i] = rgb_of(i + salt);
  return cm;
}

// A designated initializer may leave out whatever a test does not care about. The defaults
// describe a single opaque pixel at the origin with no delay, no disposal and no name, but px must
// still be given with width times height digits.
struct Img {
  int left = 0, top = 0, width = 1, height = 1;
  std::string px;  // rows joined by '|', digits as in gifbuild::pixels
  int transparent = -1;
  int delay = 0;
  int disposal = 0;
  const char* name = nullptr;
  bool local = false;  // a local colormap whose entry i is color i + 8
};

// Turns the description into a testsupport frame and lets add_frame attach it to gfs. The name and
// the local colormap are set afterwards, since the testsupport frame is given neither. The size
// check is an EXPECT because an ASSERT needs a function that returns void.
Gif_Image* add_image(Gif_Stream* gfs, const Img& d) {
  testsupport::AnimFrame f{.left = d.left, .top = d.top, .width = d.width, .height = d.height,
                           .pixels = testsupport::anim_pixels(d.px), .transparent = d.transparent,
                           .disposal = d.disposal, .delay = d.delay};
  EXPECT_EQ(f.pixels.size(), size_t(d.width) * d.height) << d.px;
  Gif_Image* gfi = testsupport::add_frame(gfs, f);
  gfi->identifier = Gif_CopyString(d.name);
  if (d.local) {
    gfi->local = make_palette(palette_size, 8);
    gfi->local->refcount++;
  }
  return gfi;
}

// Compares by color value, so the index an entry ended up at in the output plays no part.
bool is_color(const Gif_Color& c, int i) {
  const Gif_Color want = rgb_of(i);
  return Gif_ColorEq(&c, &want) != 0;
}

// Pixels of an output image as input color numbers, rows joined by '|'.
std::string shown(const Gif_Stream* gfs, const Gif_Image* gfi) {
  // A local colormap takes precedence over the global one, as GIF prescribes, so one output may
  // mix both kinds of image and still be read back correctly.
  const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
  std::string s;
  for (int y = 0; y < gfi->height; ++y) {
    if (y) s += '|';
    for (int x = 0; x < gfi->width; ++x) {
      const int p = gfi->img[y][x];
      // Tested before the color lookup, because the transparent index may also have a color in the
      // map. With transparent = 1, the pixels 0123 read as 0_23.
      if (p == gfi->transparent) {
        s += '_';
        continue;
      }
      // A '?' remains when there is no colormap, when the index lies past its end, or when the
      // color is none of the 32 known ones. A broken remapping therefore shows up as a text
      // difference.
      char c = '?';
      for (int i = 0; cm && p < cm->ncol && i < 2 * palette_size; ++i)
        if (is_color(cm->col[p], i)) {
          // The string has 32 digits, matching the loop bound 2 * palette_size. Raising
          // palette_size without lengthening it would index past its end.
          c = "0123456789abcdefghijklmnopqrstuv"[i];
          break;
        }
      s += c;
    }
  }
  return s;
}

using CapturedStderr = testsupport::AsciiStderrCapture;

// Counts matches that do not overlap, as each search resumes behind the previous hit. The searched
// text must not be empty: it would be found at the same place forever.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A test builds inputs with stream(), sets options in def_frame or active_output_data, adds the
// frames to fset with add_input() and then calls merge(), which leaves the result in out. The
// options live in globals shared with the driver, so start() resets them before a case and
// finish() releases what the case owned.
class AssemblyTest : public testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }
  // Each case of a table starts afresh, as its own test would; same_run keeps what a run
  // remembers, for a case that is the next output of the same run.
  void next_case(bool same_run = false) {
    // Releases the output, the frame set and the input streams of the previous case, so pointers
    // into them must not be used after this call. Options set earlier are gone as well and have to
    // be set again.
    finish();
    start(same_run);
  }

  void start(bool same_run = false) {
    // Here the defaults for frames and for the output are renewed, and the counters and warning
    // switches are put back by hand so that a test can check error_count for one output. What the
    // run has already explained to the user stays remembered, which a full reset would wipe out.
    if (same_run) {
      initialize_def_frame();
      initialize_def_output_data();
      error_count = 0;
      no_warnings = 0;
      warn_local_colormaps = 1;
    } else {
      reset_driver_state();
    }
    // The 16 is just the initial room: the huge output test adds more than 200000 frames to such a
    // set.
    fset = new_frameset(16);
  }
  void finish() {
    // out is null here when merge() refused to build an output. It is cleared afterwards, since
    // finish() runs again at the next case or at tear-down.
    Gif_DeleteStream(out);
    out = nullptr;
    blank_frameset(fset, 0, 0, 1);
    fset = nullptr;
    // The test's own references go last, after the output and the frames that may still refer to
    // these streams.
    for (Gif_Stream* s : held) Gif_DeleteStream(s);
    held.clear();
  }

  // A stream the test keeps a reference to, so that it outlives its frames.
  Gif_Stream* stream(int sw, int sh, const std::vector<Img>& images, int background = 0,
                     bool global = true) {
    Gif_Stream* gfs = Gif_NewStream();
    gfs->refcount++;
    held.push_back(gfs);
    // The casts keep the low 16 bits of the screen size and the low 8 bits of the background
    // index, so tests have to pass values in range.
    gfs->screen_width = uint16_t(sw);
    gfs->screen_height = uint16_t(sh);
    gfs->background = uint8_t(background);
    // The same name is given to input_filename in add_input(), and the tests look for it in
    // messages.
    gfs->landmark = "in.gif";
    if (global) {
      gfs->global = make_palette();
      gfs->global->refcount++;
    }
    for (const Img& d : images) add_image(gfs, d);
    return gfs;
  }

  // One frame per image of gfs, as for a whole input; returns the first frame's index.
  int add_input(Gt_Frameset* set, Gif_Stream* gfs, bool whole_input = true) {
    const int first = set->count;
    for (int i = 0; i < gfs->nimages; ++i) {
      Gt_Frame* fr = add_frame(set, gfs, gfs->images[i]);
      // This flag decides two things that tests below rely on: position options are added to the
      // image's own position instead of replacing it, and a crop refers to the input's screen
      // instead of the images' rectangles.
      fr->position_is_offset = whole_input;
      fr->input_filename = "in.gif";
    }
    return first;
  }

  // The defaults take the whole set, with f2 = -1 standing for the last frame. Pixels stay
  // available to shown() as long as compress_immediately is 0 and the output is not huge. out is
  // overwritten without being released, so a test that merges twice must delete the first output
  // itself.
  Gif_Stream* merge(int f1 = 0, int f2 = -1, int compress_immediately = 0) {
    out = merge_frame_interval(fset, f1, f2, &active_output_data, compress_immediately, &huge);
    return out;
  }

  // Owned by the fixture, like out. Merging consumes the selected frames but leaves the set itself
  // in place, so a test can still look at it afterwards.
  Gt_Frameset* fset = nullptr;
  Gif_Stream* out = nullptr;
  // Begins at -1, a value that merge_frame_interval does not report in these tests, so a later 0
  // or 1 shows that the call has written it.
  int huge = -1;
  // Streams on which the test holds a reference; finish() gives up one reference per entry, so a
  // stream must be entered once per reference taken.
  std::vector<Gif_Stream*> held;
};

// A missing identifier becomes "(none)", so that names can be compared as plain strings without a
// null check in the tests.
std::vector<std::string> names_of(const Gif_Stream* gfs) {
  std::vector<std::string> v;
  for (int i = 0; i < gfs->nimages; ++i)
    v.push_back(gfs->images[i]->identifier ? gfs->images[i]->identifier : "(none)");
  return v;
}

// ---- selection and nesting

TEST_F(AssemblyTest, NestedSetsComeBeforeTheirFrameOrReplaceIt) {
  Gif_Stream* a = stream(1, 1, {{.px = "1", .name = "a0"}, {.px = "2", .name = "a1"},
                                {.px = "3", .name = "a2"}, {.px = "4", .name = "a3"}});
  Gif_Stream* x = stream(1, 1, {{.px = "5", .name = "x0"}, {.px = "6", .name = "x1"}});
  add_input(fset, a);
  // Frame 1 keeps its default use, so it is still output after its nested frames: x0, x1, a1.
  // Frame 2 is marked -1 and gives way to its nested frames, and frame 3, marked 0, is left out.
  // Together with a0 this makes six images.
  fset->f[1].nest = new_frameset(8);
  add_input(fset->f[1].nest, x);
  // A replaced frame with two nested frames passes nothing on.
  fset->f[2].use = -1;
  fset->f[2].nest = new_frameset(8);
  add_input(fset->f[2].nest, x);
  fset->f[3].use = 0;

  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"a0", "x0", "x1", "a1", "x0", "x1"}));
  EXPECT_EQ(huge, 0);
  for (int i = 0; i < fset->count; ++i)
    if (fset->f[i].use > 0) {
      // Merged frames let go of their image, which is what allows its pixels to be released early.
      EXPECT_EQ(fset->f[i].image, nullptr) << "frame " << i;
    }
}

// The replaced image a1 has delay 7 and disposal 2, while the replacing image x0 has 9 and 3. As
// the values all differ, the result tells where it came from: an unset option (-1 or null) takes
// the value of a1, not that of x0. Suppressing the name with no_name wins over inheriting it.
TEST_F(AssemblyTest, SingleReplacingFrameInheritsWhatItDoesNotSet) {
  struct Case {
    const char* what;
    int delay, disposal;
    const char* name;
    int no_name;
    int want_delay, want_disposal;
    const char* want_name;
  };
  const Case cases[] = {
      {"inherits all", -1, -1, nullptr, 0, 7, 2, "a1"},
      {"own delay and disposal", 3, 1, nullptr, 0, 3, 1, "a1"},
      {"own name", -1, -1, "mine", 0, 7, 2, "mine"},
      {"no name", -1, -1, nullptr, 1, 7, 2, "(none)"},
  };
  for (const Case& c : cases) {
    // Called before the first case too, where it merely swaps the empty set from SetUp for
    // another, so that the cases start alike.
    next_case();
    Gif_Stream* a = stream(1, 1, {{.px = "1", .name = "a0"},
                                  {.px = "2", .delay = 7, .disposal = 2, .name = "a1"}});
    Gif_Stream* x = stream(1, 1, {{.px = "5", .delay = 9, .disposal = 3, .name = "x0"}});
    add_input(fset, a);
    fset->f[1].use = -1;
    fset->f[1].nest = new_frameset(8);
    add_input(fset->f[1].nest, x);
    Gt_Frame& nf = fset->f[1].nest->f[0];
    nf.delay = c.delay;
    nf.disposal = c.disposal;
    nf.name = c.name;
    nf.no_name = c.no_name;

    ASSERT_NE(merge(), nullptr) << c.what;
    ASSERT_EQ(out->nimages, 2) << c.what;
    const Gif_Image* gfi = out->images[1];
    EXPECT_EQ(shown(out, gfi), "5") << c.what;
    EXPECT_EQ(gfi->delay, c.want_delay) << c.what;
    EXPECT_EQ(gfi->disposal, c.want_disposal) << c.what;
    EXPECT_EQ(names_of(out)[1], c.want_name) << c.what;
  }
}

TEST_F(AssemblyTest, NothingSelectedIsAnErrorAndNoStream) {
  Gif_Stream* a = stream(1, 1, {{.px = "1"}, {.px = "2"}});
  add_input(fset, a);
  // Both frames are deselected by hand. The set is not empty, so this covers a selection that
  // leaves nothing rather than an input without frames.
  fset->f[0].use = 0;
  fset->f[1].use = 0;
  // Capturing has to begin before merge(), as the message is written during the call.
  CapturedStderr err;
  EXPECT_EQ(merge(), nullptr);
  EXPECT_NE(err.text().find("empty output GIF not written\n"), std::string::npos);
  EXPECT_EQ(error_count, 1);
}

TEST_F(AssemblyTest, RangeSelectsOnlyItsFramesAndConsumesThem) {
  Gif_Stream* a = stream(1, 1, {{.px = "1", .name = "a0"}, {.px = "2", .name = "a1"},
                                {.px = "3", .name = "a2"}});
  add_input(fset, a);
  // Both ends of the range are included, so 1, 1 selects just the second frame.
  ASSERT_NE(merge(1, 1), nullptr);
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"a1"}));
  // A consumed frame loses its stream, while frame 0 outside the range stays ready for a later
  // output.
  EXPECT_EQ(fset->f[1].stream, nullptr);
  EXPECT_NE(fset->f[0].stream, nullptr);
  // Only the input stream holds the merged image now, and nothing needs its pixels.
  EXPECT_EQ(a->images[1]->refcount, 1);
  // The stream outlives the merge, but its image has given up the pixels: no other frame is
  // waiting for them. Image 0 still has a frame in the set, and so keeps its own.
  EXPECT_EQ(a->images[1]->img, nullptr);
  EXPECT_NE(a->images[0]->img, nullptr);
}

TEST_F(AssemblyTest, ImageSharedWithALaterOutputKeepsItsPixels) {
  Gif_Stream* a = stream(2, 1, {{.width = 2, .px = "12"}});
  add_input(fset, a);
  // The same image now belongs to two frames, so the first merge must leave its pixels alone. They
  // go with the second merge, when no frame needs them any more.
  add_input(fset, a);
  ASSERT_NE(merge(0, 0), nullptr);
  EXPECT_NE(a->images[0]->img, nullptr);
  // merge() would overwrite out and lose the first output, so it is released here.
  Gif_DeleteStream(out);
  ASSERT_NE(merge(1, 1), nullptr);
  EXPECT_EQ(shown(out, out->images[0]), "12");
  EXPECT_EQ(a->images[0]->img, nullptr);
}

// ---- crops

// A 6x4 picture whose pixel at (x, y) is color x + y.
const Img ramp6x4{.width = 6, .height = 4, .px = "012345|123456|234567|345678"};

// Sizes count from the crop's corner. On the 6x4 picture, zero sizes at 2,1 give 6 - 2 = 4 by 4 -
// 1 = 3, and sizes -1 and -2 at the origin give 5 by 2. Width 5 at column 4 finds two columns, so
// the image is clipped to "45|56" while the screen keeps the requested 5. At x = 2147483647,
// adding the width in int would overflow.
TEST_F(AssemblyTest, CropsResolveAgainstTheFramesArea) {
  struct Case {
    const char* what;
    int x, y, w, h;
    std::string want;
    int screen_w, screen_h;
    bool fits;
  };
  const Case cases[] = {
      {"inside", 1, 1, 3, 2, "234|345", 3, 2, true},
      {"zero sizes reach the far edges", 2, 1, 0, 0, "3456|4567|5678", 4, 3, true},
      {"negative sizes stop short of them", 0, 0, -1, -2, "01234|12345", 5, 2, true},
      {"too wide is clipped", 4, 0, 5, 2, "45|56", 5, 2, false},
      {"huge offsets cannot overflow", 2147483647, 0, 2, 2, "_", 2, 2, false},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(6, 4, {ramp6x4});
    // copy_crop(nullptr) supplies a blank crop, which is then filled in. It must be in place
    // before add_input(), so that the added frames carry it.
    def_frame.crop = copy_crop(nullptr);
    *def_frame.crop = Gt_Crop{.spec_x = c.x, .spec_y = c.y, .spec_w = c.w, .spec_h = c.h};
    add_input(fset, a);
    CapturedStderr err;
    ASSERT_NE(merge(), nullptr) << c.what;
    const std::string text = err.text();
    EXPECT_EQ(count_of(text, "cropping dimensions don't fit image"), c.fits ? 0 : 1)
        << c.what << ": " << text;
    EXPECT_NE(text.find(c.fits ? "" : "in.gif: cropping"), std::string::npos) << c.what;
    ASSERT_EQ(out->nimages, 1) << c.what;
    const Gif_Image* gfi = out->images[0];
    // Here "_" marks a case where the crop misses the picture. Its pixels are not compared, just
    // its position and the screen size.
    if (c.want != "_") {
      EXPECT_EQ(shown(out, gfi), c.want) << c.what;
    }
    EXPECT_EQ(gfi->left, 0) << c.what;
    EXPECT_EQ(gfi->top, 0) << c.what;
    EXPECT_EQ(out->screen_width, c.screen_w) << c.what;
    EXPECT_EQ(out->screen_height, c.screen_h) << c.what;
  }
}

// The image covers 3x2 of a 6x4 screen, and the crop drops one row and one column. For a whole
// input, 5x3 of the screen remains; for a selected image, 2x1 of its rectangle. The surviving
// pixels, 45, are the same either way, so the screen size is what tells the two apart.
TEST_F(AssemblyTest, CropAreaIsTheScreenForWholeInputsAndTheImageOtherwise) {
  for (const bool whole_input : {true, false}) {
    next_case();
    Gif_Stream* a = stream(6, 4, {{.width = 3, .height = 2, .px = "012|345"}});
    def_frame.crop = copy_crop(nullptr);
    *def_frame.crop = Gt_Crop{.spec_x = 1, .spec_y = 1};
    add_input(fset, a, whole_input);
    ASSERT_NE(merge(), nullptr);
    EXPECT_EQ(shown(out, out->images[0]), "45") << whole_input;
    EXPECT_EQ(out->screen_width, whole_input ? 5 : 2) << whole_input;
    EXPECT_EQ(out->screen_height, whole_input ? 3 : 1) << whole_input;
  }
}

TEST_F(AssemblyTest, SharedCropPlacesEachFrameAgainstTheCropOrigin) {
  // Separately selected frames: their own rectangles form the area.
  Gif_Stream* a = stream(8, 8, {{.width = 4, .height = 4, .px = "1111|1111|1122|1122"},
                                {.left = 4, .top = 4, .width = 4, .height = 4,
                                 .px = "3344|3344|4444|4444"}});
  // The two rectangles together span 8x8, and the crop takes columns and rows 2 to 5. The first
  // image contributes its lower right 2x2 at the crop's origin. The second begins at 4,4, which is
  // 2,2 from that origin, and contributes its upper left 2x2.
  def_frame.crop = copy_crop(nullptr);
  *def_frame.crop = Gt_Crop{.spec_x = 2, .spec_y = 2, .spec_w = 4, .spec_h = 4};
  add_input(fset, a, false);
  ASSERT_NE(merge(), nullptr);
  ASSERT_EQ(out->nimages, 2);
  EXPECT_EQ(shown(out, out->images[0]), "22|22");
  EXPECT_EQ(out->images[0]->left, 0);
  EXPECT_EQ(out->images[1]->left, 2);
  EXPECT_EQ(out->images[1]->top, 2);
  EXPECT_EQ(shown(out, out->images[1]), "33|33");
  EXPECT_EQ(out->screen_width, 4);
  EXPECT_EQ(out->screen_height, 4);
}

// The middle image lies at 6,6, outside the 4x4 crop. With delay 5 it disappears and the first
// image shows for 10 + 5 = 15. With delay 0 there is no time to pass on, and it stays as a blank
// pixel, giving the delays 10, 0, 20.
TEST_F(AssemblyTest, FrameCroppedAwayFoldsIntoItsNeighbours) {
  struct Case {
    const char* what;
    int middle_delay;
    std::vector<int> want_delays;
  };
  const Case cases[] = {
      {"its delay goes to the previous image", 5, {15, 20}},
      {"a frame without delay stays as one transparent pixel", 0, {10, 0, 20}},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(8, 8, {{.width = 2, .height = 2, .px = "11|11", .delay = 10},
                                  {.left = 6, .top = 6, .width = 2, .height = 2,
                                   .px = "22|22", .delay = c.middle_delay},
                                  {.width = 2, .height = 2, .px = "33|33", .delay = 20}});
    // The length is passed separately and has to match the text. This comment belongs to the input
    // image, the ones below to frames, so the result shows how both sources are joined.
    Gif_AddComment(a->images[1]->comment = Gif_NewComment(), "kept", 4);
    def_frame.crop = copy_crop(nullptr);
    *def_frame.crop = Gt_Crop{.spec_w = 4, .spec_h = 4};
    add_input(fset, a, false);
    Gif_AddComment(fset->f[1].comment = Gif_NewComment(), "given", 5);
    Gif_AddComment(fset->f[2].comment = Gif_NewComment(), "own", 3);

    ASSERT_NE(merge(), nullptr) << c.what;
    ASSERT_EQ(out->nimages, int(c.want_delays.size())) << c.what;
    for (size_t i = 0; i < c.want_delays.size(); ++i)
      EXPECT_EQ(out->images[i]->delay, c.want_delays[i]) << c.what << " image " << i;
    const Gif_Comment* last = out->images[out->nimages - 1]->comment;
    ASSERT_NE(last, nullptr) << c.what;
    std::vector<std::string> comments;
    for (int i = 0; i < last->count; ++i) comments.emplace_back(last->str[i], last->len[i]);
    if (c.middle_delay) {
      EXPECT_TRUE(fset->f[1].total_crop) << c.what;
      // The comments of the folded frame move to the image after it, behind that image's own one:
      // first what the folded image carried, then what its frame was given.
      EXPECT_EQ(comments, (std::vector<std::string>{"own", "kept", "given"})) << c.what;
    } else {
      EXPECT_EQ(shown(out, out->images[1]), "_") << c.what;
      EXPECT_EQ(comments, (std::vector<std::string>{"own"})) << c.what;
    }
  }
}

// There is no earlier image that could take over the delay of 5, so the frame is kept even though
// it has a delay. Dropping it would shorten the animation.
TEST_F(AssemblyTest, FirstFrameCroppedAwayStaysAsOneTransparentPixel) {
  Gif_Stream* a = stream(8, 8, {{.left = 6, .top = 6, .width = 2, .height = 2,
                                 .px = "22|22", .delay = 5},
                                {.width = 2, .height = 2, .px = "33|33", .delay = 20}});
  def_frame.crop = copy_crop(nullptr);
  *def_frame.crop = Gt_Crop{.spec_w = 4, .spec_h = 4};
  add_input(fset, a, false);
  ASSERT_NE(merge(), nullptr);
  ASSERT_EQ(out->nimages, 2);
  EXPECT_EQ(shown(out, out->images[0]), "_");
  EXPECT_EQ(out->images[0]->delay, 5);
}

TEST_F(AssemblyTest, CropTransparencyKeepsTheContentOfAllFrames) {
  // Transparent index 0 around the content.
  Gif_Stream* a = stream(6, 4, {{.width = 6, .height = 4, .px = "000000|011000|000000|000000",
                                 .transparent = 0},
                                {.width = 6, .height = 4, .px = "000000|002200|000200|000000",
                                 .transparent = 0}});
  // The first frame's content covers columns 1 and 2 of row 1. The second adds column 3 and row 2.
  // The trimmed area is thus x = 1, y = 1, 3 wide and 2 high, and both frames are cut to it, even
  // where one of them is transparent at an edge.
  def_frame.crop = copy_crop(nullptr);
  *def_frame.crop = Gt_Crop{.transparent_edges = 1};
  add_input(fset, a);
  // Merging fills in the resolved rectangle and the ready mark, so the pointer is fetched
  // beforehand and read through once merge() has returned.
  const Gt_Crop* crop = fset->f[0].crop;
  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(crop->ready, 1);
  EXPECT_EQ((std::vector<int>{crop->x, crop->y, crop->w, crop->h}),
            (std::vector<int>{1, 1, 3, 2}));
  ASSERT_EQ(out->nimages, 2);
  EXPECT_EQ(shown(out, out->images[0]), "11_|___");
  EXPECT_EQ(shown(out, out->images[1]), "_22|__2");
  // Against the untrimmed origin, so frames keep their place.
  EXPECT_EQ(out->images[0]->left, 1);
  EXPECT_EQ(out->images[0]->top, 1);
  // Since the trimmed images stay at 1,1, the screen reaches to 1 + 3 = 4 by 1 + 2 = 3.
  EXPECT_EQ(out->screen_width, 4);
  EXPECT_EQ(out->screen_height, 3);
}

// With both pictures fully transparent, trimming shrinks the crop to 0x0. A GIF image of no size
// could not show anything, so the frames come out as single transparent pixels on a 1x1 screen.
TEST_F(AssemblyTest, CropTransparencyOfNothingLeavesOnePixelFrames) {
  Gif_Stream* a = stream(3, 2, {{.width = 3, .height = 2, .px = "444|444", .transparent = 4},
                                {.width = 3, .height = 2, .px = "444|444", .transparent = 4}});
  def_frame.crop = copy_crop(nullptr);
  *def_frame.crop = Gt_Crop{.transparent_edges = 1};
  add_input(fset, a);
  const Gt_Crop* crop = fset->f[0].crop;
  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(crop->w, 0);
  EXPECT_EQ(crop->h, 0);
  ASSERT_EQ(out->nimages, 2);
  EXPECT_EQ(shown(out, out->images[0]), "_");
  EXPECT_EQ(out->screen_width, 1);
  EXPECT_EQ(out->screen_height, 1);
  // No color is shown, yet images without a local colormap need a global one.
  ASSERT_EQ(out->global->ncol, 2);
  EXPECT_EQ(out->global->col[0].c.comp.red, 0);
  EXPECT_EQ(out->global->col[1].c.comp.blue, 255);
}

// The crop covers columns 2 and 3 over the full height of 4. Alone, it is trimmed to the one
// opaque pixel at 3,1. The added image fills columns 0 and 1, outside the crop, and is opaque; its
// presence leaves the crop at 2,0 with size 2x4.
TEST_F(AssemblyTest, OpaqueFrameBesideTheCropStopsTrimming) {
  struct Case {
    const char* what;
    bool with_beside;
    std::vector<int> want;  // x, y, w, h
  };
  const Case cases[] = {
      {"alone", false, {3, 1, 1, 1}},
      {"beside", true, {2, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    next_case();
    std::vector<Img> images{{.width = 6, .height = 4, .px = "000000|000100|000000|000000",
                             .transparent = 0}};
    if (c.with_beside) images.push_back({.width = 2, .height = 4, .px = "55|55|55|55"});
    Gif_Stream* a = stream(6, 4, images);
    def_frame.crop = copy_crop(nullptr);
    *def_frame.crop = Gt_Crop{.transparent_edges = 1, .spec_x = 2, .spec_w = 2};
    add_input(fset, a, false);
    const Gt_Crop* crop = fset->f[0].crop;
    ASSERT_NE(merge(), nullptr) << c.what;
    EXPECT_EQ((std::vector<int>{crop->x, crop->y, crop->w, crop->h}), c.want) << c.what;
  }
}

// ---- per-frame options

TEST_F(AssemblyTest, FlipsComeBeforeRotationAndRotationTurnsTheScreen) {
  struct Case {
    const char* what;
    bool flip_h, flip_v;
    unsigned rotation;
    std::string want;
    int left, top, screen_w, screen_h;
  };
  const Case cases[] = {
      {"horizontal", true, false, 0, "210|543", 1, 0, 4, 3},
      {"vertical", false, true, 0, "345|012", 0, 1, 4, 3},
      {"90", false, false, 1, "30|41|52", 1, 0, 3, 4},
      {"180", false, false, 2, "543|210", 1, 1, 4, 3},
      {"270", false, false, 3, "25|14|03", 0, 1, 3, 4},
      {"horizontal then 90", true, false, 1, "52|41|30", 1, 1, 3, 4},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(4, 3, {{.width = 3, .height = 2, .px = "012|345"}});
    def_frame.flip_horizontal = c.flip_h;
    def_frame.flip_vertical = c.flip_v;
    def_frame.rotation = c.rotation;
    add_input(fset, a);
    ASSERT_NE(merge(), nullptr) << c.what;
    const Gif_Image* gfi = out->images[0];
    EXPECT_EQ(shown(out, gfi), c.want) << c.what;
    EXPECT_EQ(gfi->left, c.left) << c.what;
    EXPECT_EQ(gfi->top, c.top) << c.what;
    EXPECT_EQ(out->screen_width, c.screen_w) << c.what;
    EXPECT_EQ(out->screen_height, c.screen_h) << c.what;
  }
}

// The image stands at 1,1. As part of a whole input it moves by 2,1 to 3,2; as a selected frame it
// is put at 2,1 itself. Position 65534 still works for a one pixel image, because its far edge
// lands exactly on 65535. A position of -1 means not set.
TEST_F(AssemblyTest, PositionMovesWholeInputsAndPlacesSelectedFrames) {
  struct Case {
    const char* what;
    bool whole_input;
    int left, top;
    int want_left, want_top;
  };
  const Case cases[] = {
      {"whole input is moved", true, 2, 1, 3, 2},
      {"selected frame is placed", false, 2, 1, 2, 1},
      {"up to the limit", false, 65534, 65534, 65534, 65534},
      {"unset keeps the image's", false, -1, -1, 1, 1},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(4, 4, {{.left = 1, .top = 1, .px = "1"}});
    def_frame.left = c.left;
    def_frame.top = c.top;
    add_input(fset, a, c.whole_input);
    ASSERT_NE(merge(), nullptr) << c.what;
    EXPECT_EQ(out->images[0]->left, c.want_left) << c.what;
    EXPECT_EQ(out->images[0]->top, c.want_top) << c.what;
  }
}

// An image past 65535 cannot be read back: the output is refused, never wrapped.
TEST_F(AssemblyTest, PositionsPastTheLimitRefuseTheOutput) {
  struct Case {
    const char* what;
    bool whole_input;
    int left, top;
    const char* message;
  };
  const Case cases[] = {
      {"offset moves the image past the limit", true, 65535, 0,
       "tessark:in.gif:#0: frame at 65536,1 of size 1x1 would reach past the limit of 65535\n"},
      {"placed past the limit", false, 0, 65535,
       "tessark:in.gif:#0: frame at 0,65535 of size 1x1 would reach past the limit of 65535\n"},
  };
  for (const Case& c : cases) {
    next_case();
    // With the image at 1,1, the offset 65535 leads to 65536. Placed at 65535 the corner still
    // fits, but the pixel ends at 65536. The far edge therefore has to be checked, not just the
    // corner.
    Gif_Stream* a = stream(4, 4, {{.left = 1, .top = 1, .px = "1"}});
    def_frame.left = c.left;
    def_frame.top = c.top;
    add_input(fset, a, c.whole_input);
    CapturedStderr err;
    EXPECT_EQ(merge(), nullptr) << c.what;
    // The complete text is compared, so an additional warning or a second report of the same frame
    // would fail the test too.
    EXPECT_EQ(err.text(), c.message) << c.what;
  }
}

// haspixel selects the kind of option: 0 keeps the image's index, 1 looks up a color, 2 names an
// index and 255 removes transparency. Index 40 lies beyond the 16 entries and color 20 is not
// among colors 0 to 15, so both fall back to the image's own index 1 with a warning.
TEST_F(AssemblyTest, TransparencyOptionFindsItsIndexOrReportsOnce) {
  struct Case {
    const char* what;
    uint8_t haspixel;
    uint32_t pixel;
    int color;  // color number looked up when haspixel is 1
    std::string want;
    const char* message;
  };
  const Case cases[] = {
      {"by index", 2, 2, 0, "01_3", nullptr},
      {"by color", 1, 0, 3, "012_", nullptr},
      {"removed", 255, 0, 0, "0123", nullptr},
      {"kept", 0, 0, 0, "0_23", nullptr},
      {"index out of range", 2, 40, 0, "0_23", "in.gif: warning: transparent color out of range"},
      {"color not in colormap", 1, 0, 20, "0_23",
       "in.gif: warning: transparent color not in colormap"},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(4, 1, {{.width = 4, .px = "0123", .transparent = 1}});
    // The color is assigned first, because it replaces the whole struct. Setting haspixel or pixel
    // before it would have no effect.
    def_frame.transparent = rgb_of(c.color);
    def_frame.transparent.haspixel = c.haspixel;
    def_frame.transparent.pixel = c.pixel;
    add_input(fset, a);
    CapturedStderr err;
    ASSERT_NE(merge(), nullptr) << c.what;
    const std::string text = err.text();
    EXPECT_EQ(shown(out, out->images[0]), c.want) << c.what;
    EXPECT_EQ(count_of(text, "transparent color"), c.message ? 1 : 0) << c.what << ": " << text;
    if (c.message) {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    }
    // Other frames may hold the color: a frame without it is no failure.
    EXPECT_EQ(error_count, 0) << c.what;
    // The input keeps its own index.
    EXPECT_EQ(a->images[0]->transparent, 1) << c.what;
  }
}

TEST_F(AssemblyTest, NamesCommentsAndExtensionsFollowTheirFrames) {
  Gif_Stream* a = stream(1, 1, {{.px = "1", .name = "own0"}, {.px = "2", .name = "own1"},
                                {.px = "3", .name = "own2"}});
  Gif_AddComment(a->images[0]->comment = Gif_NewComment(), "image", 5);
  Gif_AddComment(a->images[1]->comment = Gif_NewComment(), "dropped", 7);
  // Gives the kinds 0xFE, 0xFD, 0xFD and 0xFC at positions 0, 1, 1 and 2. The last one is missing
  // from the result, because frame 2 refuses its input's extensions while still passing on the one
  // it was given itself.
  for (int pos : {0, 1, 1, 2}) {
    Gif_Extension* e = Gif_NewExtension(0xFE - pos, nullptr, 0);
    (void)Gif_AddExtension(a, e, pos);
  }
  add_input(fset, a);
  fset->f[0].name = "given";
  Gif_AddComment(fset->f[0].comment = Gif_NewComment(), "added", 5);
  fset->f[1].no_comments = 1;
  fset->f[1].no_name = 1;
  fset->f[2].no_extensions = 1;
  // Static storage, since the extension merely points at these bytes and does not copy them here.
  static char data[] = "payload";
  Gif_Extension* fe = Gif_NewExtension(255, "TESTAPPL1.0", 11);
  fe->data = reinterpret_cast<uint8_t*>(data);
  fe->length = 7;
  fset->f[2].extensions = fe;

  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"given", "(none)", "own2"}));
  const Gif_Comment* c0 = out->images[0]->comment;
  ASSERT_NE(c0, nullptr);
  ASSERT_EQ(c0->count, 2);
  EXPECT_EQ(std::string(c0->str[1], c0->len[1]), "added");
  EXPECT_EQ(out->images[1]->comment, nullptr);
  // The given comment has moved into the output, and the frame's pointer is cleared so that it is
  // not released twice. The frame's extensions below are handled alike.
  EXPECT_EQ(fset->f[0].comment, nullptr);

  std::vector<std::pair<int, int>> exts;  // position, kind
  for (const Gif_Extension* e = out->extensions; e; e = e->next) exts.push_back({e->position, e->kind});
  EXPECT_EQ(exts, (std::vector<std::pair<int, int>>{{0, 0xFE}, {1, 0xFD}, {1, 0xFD}, {2, 255}}));
  EXPECT_EQ(fset->f[2].extensions, nullptr);
  // Copies own their data; the input keeps its extensions.
  EXPECT_NE(a->extensions, nullptr);
}

// Frames taken out of order, and one twice, each bring the extensions that stood before their
// image, however often their stream's extensions are looked up.
TEST_F(AssemblyTest, ExtensionsFollowFramesTakenInAnyOrder) {
  // An extension's position is the index of the image it precedes. Taking the images as 2, 0, 1, 1
  // therefore puts 0xF2 first, then 0xF0, then the 0xF1 pair twice. The one at position 3 stands
  // behind the last image, so no selected frame brings it along.
  Gif_Stream* a = stream(1, 1, {{.px = "1"}, {.px = "2"}, {.px = "3"}});
  for (int pos : {0, 1, 1, 2, 3})
    (void)Gif_AddExtension(a, Gif_NewExtension(0xF0 + pos, nullptr, 0), pos);
  for (int i : {2, 0, 1, 1}) add_frame(fset, a, a->images[i]);

  ASSERT_NE(merge(), nullptr);
  std::vector<std::pair<int, int>> exts;  // position, kind
  for (const Gif_Extension* e = out->extensions; e; e = e->next)
    exts.push_back({e->position, e->kind});
  EXPECT_EQ(exts, (std::vector<std::pair<int, int>>{
                      {0, 0xF2}, {1, 0xF0}, {2, 0xF1}, {2, 0xF1}, {3, 0xF1}, {3, 0xF1}}));
}

TEST_F(AssemblyTest, ExtensionsOfAFoldedFrameStandBeforeTheNextImage) {
  Gif_Stream* a = stream(8, 8, {{.width = 2, .height = 2, .px = "11|11", .delay = 10},
                                {.left = 6, .top = 6, .width = 2, .height = 2, .px = "22|22",
                                 .delay = 5},
                                {.width = 2, .height = 2, .px = "33|33", .delay = 20}});
  (void)Gif_AddExtension(a, Gif_NewExtension(0xF0, nullptr, 0), 1);
  (void)Gif_AddExtension(a, Gif_NewExtension(0xF1, nullptr, 0), 2);
  def_frame.crop = copy_crop(nullptr);
  *def_frame.crop = Gt_Crop{.spec_w = 4, .spec_h = 4};
  add_input(fset, a, false);
  ASSERT_NE(merge(), nullptr);
  ASSERT_EQ(out->nimages, 2);
  std::vector<std::pair<int, int>> exts;
  for (const Gif_Extension* e = out->extensions; e; e = e->next) exts.push_back({e->position, e->kind});
  // The folded middle image leaves two output images, and the last input image becomes number 1.
  // Both extensions stand before it, in their input order.
  EXPECT_EQ(exts, (std::vector<std::pair<int, int>>{{1, 0xF0}, {1, 0xF1}}));
}

// Nine rows give each of the four GIF interlace passes at least one row (0 and 8, then 4, then 2
// and 6, then the odd ones). As each row has a color of its own, a row stored in the wrong order
// is noticed after reading back.
TEST_F(AssemblyTest, TimingDisposalAndInterlaceSurviveWriting) {
  Gif_Stream* a = stream(3, 9, {{.width = 3, .height = 9,
                                 .px = "000|111|222|333|444|555|666|777|888",
                                 .delay = 4, .disposal = 1}});
  def_frame.delay = 70;
  def_frame.disposal = 2;
  def_frame.interlacing = 1;
  add_input(fset, a);
  // Immediate compression leaves just the encoded bytes, so the writer has to use those, and the
  // options must already be applied when they are made.
  ASSERT_NE(merge(0, -1, 1), nullptr);
  const Gif_Image* gfi = out->images[0];
  EXPECT_EQ(gfi->img, nullptr);
  EXPECT_NE(gfi->compressed, nullptr);

  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_TRUE(Gif_FullWriteFile(out, &gif_write_info, f));
  // The stream has to be closed before buf and len are read, as open_memstream sets them on flush
  // or close. The buffer then belongs to the test and is freed below.
  std::fclose(f);
  const testsupport::OracleGif gif =
      testsupport::oracle_read_bytes(reinterpret_cast<uint8_t*>(buf), len);
  std::free(buf);
  ASSERT_EQ(gif.error, "");
  ASSERT_EQ(gif.images.size(), 1u);
  const testsupport::OracleImage& im = gif.images[0];
  EXPECT_TRUE(im.interlace);
  EXPECT_EQ(im.delay, 70);
  EXPECT_EQ(im.disposal, 2);
  for (int y = 0; y < 9; ++y) {
    const testsupport::OracleColor c = gif.global.at(im.pixels[y * 3]);
    const gifbuild::Rgb want = gifbuild::palette_color(y);
    EXPECT_EQ(c, (testsupport::OracleColor{want.r, want.g, want.b})) << "row " << y;
  }
}

// px must hold width times height digits. The minimum code size of 4 goes with the 16 entry
// palette, so digits 0 to f can be encoded.
gifbuild::Bytes small_gif(const std::string& px, int width, int height) {
  return gifbuild::Builder()
      .screen(width, height, 16)
      .image({.width = width, .height = height, .min_code_size = 4,
              .codes = gifbuild::codes_for_pixels(4, gifbuild::pixels(px))})
      .trailer()
      .bytes();
}

// The input's LZW bytes are kept only when a later whole-output pass rewrites the stream
// anyway and nothing changed the pixels; otherwise the output is encoded afresh.
TEST_F(AssemblyTest, CompressedBytesAreReusedOnlyForUnchangedImages) {
  struct Case {
    const char* what;
    int optimizing;
    bool flip, interlace, crop;
    bool want_same;
  };
  const Case cases[] = {
      {"no later pass", 0, false, false, false, false},
      {"optimized later", 1, false, false, false, true},
      {"flipped", 1, true, false, false, false},
      {"interlace changed", 1, false, true, false, false},
      {"cropped", 1, false, false, true, false},
  };
  const gifbuild::Bytes bytes = small_gif("0123456789abcdef", 4, 4);
  for (const Case& c : cases) {
    next_case();
    // The record just points into bytes, so that array has to stay alive while it is read.
    const Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
    Gif_Stream* a = Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "in.gif", nullptr);
    ASSERT_NE(a, nullptr);
    a->refcount++;
    held.push_back(a);
    // The bytes are copied out before merging, because the input image may give up its data when
    // its frame is consumed.
    const std::vector<uint8_t> in(a->images[0]->compressed,
                                  a->images[0]->compressed + a->images[0]->compressed_len);
    active_output_data.optimizing = c.optimizing;
    def_frame.flip_horizontal = c.flip;
    // A value of -1 leaves interlacing as in the input, so just the case that sets 1 changes it.
    def_frame.interlacing = c.interlace ? 1 : -1;
    if (c.crop) {
      def_frame.crop = copy_crop(nullptr);
      *def_frame.crop = Gt_Crop{.spec_x = 1};
    }
    add_input(fset, a);
    ASSERT_NE(merge(0, -1, 1), nullptr) << c.what;
    const Gif_Image* gfi = out->images[0];
    ASSERT_NE(gfi->compressed, nullptr) << c.what;
    const std::vector<uint8_t> have(gfi->compressed, gfi->compressed + gfi->compressed_len);
    // Equal bytes stand for reuse. This works because the library's own encoding of the same
    // picture differs from what the builder wrote, as the first case, which expects a difference
    // without altering the image, confirms.
    EXPECT_EQ(have == in, c.want_same) << c.what;
  }

  // Without immediate compression the later pass gets pixels, decoded from the reused bytes.
  next_case();
  const Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  Gif_Stream* a = Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "in.gif", nullptr);
  ASSERT_NE(a, nullptr);
  a->refcount++;
  held.push_back(a);
  active_output_data.optimizing = 1;
  add_input(fset, a);
  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(out->images[0]->compressed, nullptr);
  ASSERT_NE(out->images[0]->img, nullptr);
  EXPECT_EQ(shown(out, out->images[0]), "0123|4567|89ab|cdef");
}

// ---- whole output

TEST_F(AssemblyTest, LoopCountComesFromTheOptionOrTheFirstLoopingInput) {
  struct Case {
    int option;
    long want;
  };
  for (const Case c : {Case{-2, 5}, Case{-1, -1}, Case{0, 0}, Case{3, 3}}) {
    next_case();
    Gif_Stream* a = stream(1, 1, {{.px = "1"}});
    Gif_Stream* b = stream(1, 1, {{.px = "2"}});
    b->loopcount = 5;
    add_input(fset, a);
    add_input(fset, b);
    active_output_data.loopcount = c.option;
    ASSERT_NE(merge(), nullptr);
    EXPECT_EQ(out->loopcount, c.want) << "option " << c.option;
  }
}

// The image ends at column 1 + 3 = 4 and row 1 + 2 = 3. An option of -1 keeps the input's 5x6,
// 10x2 grows to 10x3 so that the image fits, and 0x0 shrinks to the 4x3 that the image needs.
TEST_F(AssemblyTest, ScreenOptionIsWidenedToCoverTheImages) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const Case c : {Case{-1, -1, 5, 6}, Case{10, 2, 10, 3}, Case{0, 0, 4, 3}}) {
    next_case();
    Gif_Stream* a = stream(5, 6, {{.left = 1, .top = 1, .width = 3, .height = 2,
                                   .px = "111|111"}});
    add_input(fset, a);
    active_output_data.screen_width = c.w;
    active_output_data.screen_height = c.h;
    ASSERT_NE(merge(), nullptr);
    EXPECT_EQ(out->screen_width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out->screen_height, c.want_h) << c.w << "x" << c.h;
  }
}

// An index is taken over as it stands, with no remapping. A color is searched in the output's map,
// where it may sit at any index, hence the comparison by color. Color 9 is not in the picture:
// that counts as an error and leaves index 0, but the output is still produced.
TEST_F(AssemblyTest, BackgroundOptionIsAnIndexOrAColorOfTheOutput) {
  struct Case {
    const char* what;
    uint8_t haspixel;
    uint32_t pixel;
    int color;
    int want;  // color number, or an index when haspixel is 2
    const char* message;
  };
  const Case cases[] = {
      {"index", 2, 7, 0, 7, nullptr},
      {"color", 1, 0, 3, 3, nullptr},
      {"color not shown", 1, 0, 9, -1, "background color not in colormap"},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(2, 2, {{.width = 2, .height = 2, .px = "12|34"}});
    add_input(fset, a);
    active_output_data.background = rgb_of(c.color);
    active_output_data.background.haspixel = c.haspixel;
    active_output_data.background.pixel = c.pixel;
    active_output_data.active_output_name = "out.gif";
    CapturedStderr err;
    ASSERT_NE(merge(), nullptr) << c.what;
    const std::string text = err.text();
    if (c.haspixel == 2) {
      EXPECT_EQ(out->background, c.want) << c.what;
    } else if (c.want >= 0) {
      EXPECT_TRUE(Gif_ColorEq(&out->global->col[out->background], &active_output_data.background))
          << c.what;
    } else {
      EXPECT_EQ(out->background, 0) << c.what;
    }
    EXPECT_EQ(error_count, c.message ? 1 : 0) << c.what;
    if (c.message) {
      EXPECT_NE(text.find(std::string("out.gif: ") + c.message), std::string::npos) << text;
    }
  }
}

TEST_F(AssemblyTest, BackgroundColorBesideATransparentFirstImageIsIrrelevant) {
  std::string texts;
  for (int round = 0; round < 2; ++round) {
    // The second round is another output of the same run, so the warning comes again while its
    // explanation does not. The texts are gathered outside the loop because each round has its own
    // capture.
    if (round) next_case(true);
    Gif_Stream* a = stream(2, 1, {{.width = 2, .px = "12", .transparent = 1}});
    add_input(fset, a);
    active_output_data.background = rgb_of(2);
    active_output_data.background.haspixel = 1;
    CapturedStderr err;
    ASSERT_NE(merge(), nullptr);
    texts += err.text();
  }
  // The explanation is given once per run.
  EXPECT_EQ(count_of(texts, "warning: irrelevant background color\n"), 2) << texts;
  // The two spaces after "because" are part of the expected text.
  EXPECT_EQ(count_of(texts, "(The background will appear transparent because  the first "
                            "image contains transparency.)"),
            1);
  EXPECT_EQ(error_count, 0);
}

TEST_F(AssemblyTest, BackgroundIsDerivedFromTheInputsThatShowIt) {
  struct Case {
    const char* what;
    bool a_transparent;
    int b_disposal;
    bool b_transparent;
    bool conflict;
    int want_color;  // -1: index 0
  };
  const Case cases[] = {
      {"second input does not show its background", false, 0, false, false, 6},
      {"second input's background differs", false, 2, false, true, 6},
      {"second input's background is transparent", false, 2, true, true, 6},
      {"a color after a transparent background", true, 2, false, true, -1},
      {"transparent throughout", true, 2, true, false, -1},
  };
  for (const Case& c : cases) {
    next_case();
    // The first image does not cover the screen, so input a's background (color 6) shows.
    Gif_Stream* a = stream(4, 4, {{.width = 2, .height = 2, .px = "11|11",
                                   .transparent = c.a_transparent ? 3 : -1}},
                           6);
    Gif_Stream* b = stream(4, 4, {{.width = 4, .height = 4, .px = "2222|2222|2222|2222",
                                   .transparent = c.b_transparent ? 3 : -1,
                                   .disposal = c.b_disposal}},
                           7);
    add_input(fset, a);
    add_input(fset, b);
    CapturedStderr err;
    ASSERT_NE(merge(), nullptr) << c.what;
    const std::string text = err.text();
    EXPECT_EQ(count_of(text, "input images have conflicting background colors\n"),
              c.conflict ? 1 : 0)
        << c.what << ": " << text;
    if (c.want_color >= 0) {
      EXPECT_TRUE(is_color(out->global->col[out->background], c.want_color)) << c.what;
    } else {
      EXPECT_EQ(out->background, 0) << c.what;
    }
    EXPECT_EQ(error_count, 0) << c.what;
  }
}

// Entry 1 of the local map is color 1 + 8 = 9, which explains the pixels. The background index 5
// refers to the input's global map and so means color 5. No pixel uses it, yet it shows around the
// 2x2 image and needs an entry in the output.
TEST_F(AssemblyTest, DerivedBackgroundFromALocalColormapInputIsAddedToTheOutput) {
  Gif_Stream* a = stream(4, 4, {{.width = 2, .height = 2, .px = "11|11", .local = true}}, 5);
  add_input(fset, a);
  CapturedStderr err;
  ASSERT_NE(merge(), nullptr);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(error_count, 0);
  EXPECT_TRUE(is_color(out->global->col[out->background], 5));
  EXPECT_EQ(shown(out, out->images[0]), "99|99");
}

TEST_F(AssemblyTest, InputBackgroundJoinsTheColormapOnlyWhereItCanShow) {
  struct Case {
    const char* what;
    bool covers;
    int disposal;
    uint8_t transparency;  // the frame's option: 0 keep, 255 remove
    bool want_in;
  };
  const Case cases[] = {
      {"covered and kept", true, 0, 0, false},
      {"covered but disposed to background", true, 2, 0, true},
      {"not covered", false, 0, 0, true},
      {"transparency removed", false, 0, 255, false},
  };
  for (const Case& c : cases) {
    next_case();
    Gif_Stream* a = stream(c.covers ? 2 : 3, 1, {{.width = 2, .px = "12", .disposal = c.disposal}},
                           6);
    def_frame.transparent.haspixel = c.transparency;
    add_input(fset, a);
    // An explicit background, so that choosing one adds nothing.
    active_output_data.background.haspixel = 2;
    ASSERT_NE(merge(), nullptr) << c.what;
    const Gif_Color six = rgb_of(6);
    EXPECT_EQ(Gif_FindColor(out->global, &six) >= 0, c.want_in) << c.what;
    // Colors 1 and 2 come from the pixels, and color 6 is the third if the background can show.
    // The count also catches a color added without need.
    EXPECT_EQ(out->global->ncol, c.want_in ? 3 : 2) << c.what;
  }
}

// ---- memory and read errors

gifbuild::Bytes damaged_gif() {
  // Two rows of pixels promised, one delivered: the decoder reports missing pixels.
  return gifbuild::Builder()
      .screen(4, 2, 4)
      .graphic_control(0, 0, 0)
      .image({.width = 4, .height = 2,
              .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("0120"))})
      .trailer()
      .bytes();
}

TEST_F(AssemblyTest, ReadErrorsOfAnImageAreReportedOncePerOutput) {
  const gifbuild::Bytes bytes = damaged_gif();
  const Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  Gif_Stream* a = Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, "bad.gif", gifread_error);
  ASSERT_NE(a, nullptr);
  // The image is still undecoded after reading, so the damage is noticed when merging first needs
  // the pixels. The handler installed below receives those later errors; the one passed to the
  // reader served the read itself.
  ASSERT_EQ(a->images[0]->img, nullptr);
  a->refcount++;
  held.push_back(a);
  Gif_SetErrorHandler(gifread_error);
  // Crop analysis, color marking and merging each need the pixels, and conserving memory
  // releases them in between.
  def_frame.crop = copy_crop(nullptr);
  def_frame.crop->transparent_edges = 1;
  add_input(fset, a);
  CapturedStderr err;
  ASSERT_NE(merge(0, -1, 1), nullptr);
  const std::string text = err.text();
  // The handler is a library-wide setting, so it is removed again before other tests run.
  Gif_SetErrorHandler(nullptr);
  EXPECT_EQ(count_of(text, "missing 4 pixels"), 1) << text;
  EXPECT_NE(text.find("bad.gif: read error: missing 4 pixels of image data"), std::string::npos)
      << text;
  ASSERT_EQ(out->nimages, 1);
  // Of the delivered row 0120, the transparent edge columns are trimmed and columns 1 and 2
  // remain. The missing second row does not widen the result.
  EXPECT_EQ(out->images[0]->width, 2);
}

// The limit is crossed between 204800 and 204801 units. The warning announces a change of method,
// so it is omitted when the caller asked for immediate compression anyway; huge is reported in
// both cases.
TEST_F(AssemblyTest, HugeOutputIsBuiltCompressed) {
  struct Case {
    int frames;
    int compress_immediately;
    bool want_huge, want_warning;
  };
  const Case cases[] = {
      {204800, 0, false, false},
      {204801, 0, true, true},
      {204801, 1, true, false},
  };
  for (const Case& c : cases) {
    next_case();
    // Every selected frame counts at least one unit, also one whose crop leaves nothing;
    // such frames keep the test fast, since they make no output image.
    Gif_Stream* a = stream(8, 8, {{.px = "1"}, {.left = 5, .top = 5, .px = "2", .delay = 1}});
    def_frame.crop = copy_crop(nullptr);
    *def_frame.crop = Gt_Crop{.spec_w = 1, .spec_h = 1};
    add_frame(fset, a, a->images[0]);
    for (int i = 0; i < c.frames - 2; ++i) add_frame(fset, a, a->images[1]);
    // The first and last frames lie inside the 1x1 crop, so there is an image for the folded time
    // to go to and a final one whose storage can be checked.
    add_frame(fset, a, a->images[0]);
    CapturedStderr err;
    ASSERT_NE(merge(0, -1, c.compress_immediately), nullptr) << c.frames;
    EXPECT_EQ(count_of(err.text(), "warning: huge GIF, conserving memory (processing may take "
                                   "a while)\n"),
              c.want_warning ? 1 : 0)
        << c.frames;
    EXPECT_EQ(huge, c.want_huge ? 1 : 0) << c.frames;
    // Folded time joins until a delay is full; then a blank pixel keeps the rest apart.
    ASSERT_EQ(out->nimages, 2 + (c.frames - 2) / 65536) << c.frames;
    const Gif_Image* last = out->images[out->nimages - 1];
    const bool compressed = c.want_huge || c.compress_immediately;
    EXPECT_EQ(last->img == nullptr, compressed) << c.frames;
    EXPECT_EQ(last->compressed != nullptr, compressed) << c.frames;
  }
}

// ---- real files

// Merging one real GIF by itself must show the same frames as the file does.
// One case per corpus file, so that the files run in parallel.
class AssemblyCorpus : public testing::TestWithParam<std::filesystem::path> {};

// The file is decoded once directly and once after being merged and written by the library, both
// times with the same reader. The two results are composited before they are compared, so
// colormaps, indexes and encoding are free to differ as long as the picture stays the same.
TEST_P(AssemblyCorpus, MergedFileShowsTheSameFrames) {
  const std::filesystem::path& path = GetParam();
  const std::string name = path.filename().string();
  const testsupport::OracleGif want = testsupport::oracle_read_file(path);
  // Without a reference picture there is nothing to compare with, so such a file is skipped
  // instead of failing.
  if (!want.error.empty() || want.images.empty()) GTEST_SKIP() << "giflib cannot show it";
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr) << name;
  Gif_Stream* gfs = Gif_FullReadFile(in, READ_KEEP_COMPRESSED, name.c_str(), nullptr);
  std::fclose(in);
  ASSERT_NE(gfs, nullptr) << name;

  warn_local_colormaps = 0;
  Gt_Frameset* set = new_frameset(16);
  for (int i = 0; i < gfs->nimages; ++i) add_frame(set, gfs, gfs->images[i])->position_is_offset = 1;
  int huge = 0;
  Gif_Stream* out = merge_frame_interval(set, 0, -1, &active_output_data, 1, &huge);
  // The output has to stand on its own from here on: the set is gone before it is written, and the
  // test took no reference on gfs that would keep the input alive.
  blank_frameset(set, 0, 0, 1);
  ASSERT_NE(out, nullptr) << name;

  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_TRUE(Gif_FullWriteFile(out, &gif_write_info, f)) << name;
  std::fclose(f);
  Gif_DeleteStream(out);
  const testsupport::OracleGif have =
      testsupport::oracle_read_bytes(reinterpret_cast<uint8_t*>(buf), len);
  std::free(buf);
  ASSERT_EQ(have.error, "") << name;
  // An ASSERT, because the loop below indexes both frame lists with the same k.
  ASSERT_EQ(have.images.size(), want.images.size()) << name;
  EXPECT_EQ(have.loopcount, want.loopcount) << name;

  const auto have_frames = testsupport::composite(have);
  const auto want_frames = testsupport::composite(want);
  // The output's screen may be larger, as it is widened to cover the images. The common area is
  // compared, and the two checks that follow rule out a smaller screen.
  const int w = std::min(have.screen_width, want.screen_width);
  const int h = std::min(have.screen_height, want.screen_height);
  EXPECT_GE(have.screen_width, want.screen_width) << name;
  EXPECT_GE(have.screen_height, want.screen_height) << name;
  for (size_t k = 0; k < want_frames.size(); ++k) {
    EXPECT_EQ(have_frames[k].delay, want_frames[k].delay) << name << " frame " << k;
    int bad_row = -1;
    for (int y = 0; y < h && bad_row < 0; ++y) {
      // The row offsets use each picture's own width, as the rows are of different length when the
      // screens differ. A pixel takes 4 bytes.
      const uint8_t* hr = &have_frames[k].rgba[size_t(y) * have.screen_width * 4];
      const uint8_t* wr = &want_frames[k].rgba[size_t(y) * want.screen_width * 4];
      // The loop stops at the first row that differs, so a bad frame yields one message with a row
      // number instead of one per row.
      if (std::memcmp(hr, wr, size_t(w) * 4) != 0) bad_row = y;
    }
    EXPECT_EQ(bad_row, -1) << name << " frame " << k << " differs in row " << bad_row;
  }
}

// The folder is listed while the tests are being registered, before the first one runs, and
// corpus_test_name supplies the name of each case.
INSTANTIATE_TEST_SUITE_P(Files, AssemblyCorpus,
                         testing::ValuesIn(testsupport::corpus_files("real")),
                         testsupport::corpus_test_name);

}  // namespace
