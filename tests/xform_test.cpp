// Crop, flip and rotate on small images whose every pixel is distinct, so a wrong row, column
// or stride shows in the layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "gifbuild.h"
#include "giforacle.h"
#include "tessark.h"

namespace {

// Pixels from hex digits, row after row; '|' separates rows and is ignored.
Gif_ImagePtr make_image(int w, int h, const std::string& px, int left = 0, int top = 0) {
  // The fields go in before Gif_CreateUncompressedImage because the pixel buffer and row table are
  // sized from width and height. The 0 asks for rows in plain top-to-bottom order, so the loop
  // below can fill image_data in sequence.
  Gif_ImagePtr gfi(Gif_NewImage());
  gfi->width = static_cast<uint16_t>(w);
  gfi->height = static_cast<uint16_t>(h);
  gfi->left = static_cast<uint16_t>(left);
  gfi->top = static_cast<uint16_t>(top);
  Gif_CreateUncompressedImage(gfi.get(), 0);
  int i = 0;
  for (char ch : px) {
    if (ch == '|') continue;
    // Each character is parsed alone in base 16, so a pixel value runs from 0 to 15; a character
    // that is not a hex digit makes std::stoi throw.
    gfi->image_data[i++] = static_cast<uint8_t>(std::stoi(std::string(1, ch), nullptr, 16));
  }
  EXPECT_EQ(i, w * h) << "fixture " << px;
  return gfi;
}

// The image's pixels read through its row table, in make_image's notation.
std::string layout(const Gif_Image* gfi) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int y = 0; y < gfi->height; ++y) {
    if (y) s += '|';
    // Going through img rather than image_data makes the result follow the row table, whatever the
    // stride or row order beneath it. The mask keeps the index inside digits, so a pixel of 16
    // would print as 0.
    for (int x = 0; x < gfi->width; ++x) s += digits[gfi->img[y][x] & 15];
  }
  return s;
}

// Stored LZW bytes, borrowed; a pixel edit must drop them.
uint8_t fake_lzw[] = {2, 2, 0x44, 0x01, 0};
// The array is static and shared by the images that borrow it, so free_compressed stays null:
// there is nothing for the image to release.
void give_compressed(Gif_Image* gfi) {
  gfi->compressed = fake_lzw;
  gfi->compressed_len = sizeof fake_lzw;
  gfi->free_compressed = nullptr;
}

Gt_Crop crop_at(int x, int y, int w, int h, int left_offset, int top_offset) {
  Gt_Crop c{};
  c.x = x, c.y = y, c.w = w, c.h = h;
  c.left_offset = left_offset, c.top_offset = top_offset;
  return c;
}

// The result is relative to the image: for "over bottom-right corner", x is 15 - 10 = 5 and w is
// cut from 10 to 8 - 5 = 3. Each axis is clipped on its own, so a miss to the right gives w 0
// while h stays 5, and x stays 20, beyond the image's width.
TEST(CombineCrop, ClipsToTheImage) {
  struct Case {
    const char* name;
    int x, y, w, h;
    int want_x, want_y, want_w, want_h;
  };
  // The image lies at 10,20 and is 8 by 6.
  const Case cases[] = {
      {"inside", 12, 21, 3, 2, 2, 1, 3, 2},
      {"over top-left corner", 5, 15, 10, 10, 0, 0, 5, 5},
      {"over bottom-right corner", 15, 24, 10, 10, 5, 4, 3, 2},
      {"covers the image", 0, 0, 100, 100, 0, 0, 8, 6},
      {"right of the image", 30, 20, 5, 5, 20, 0, 0, 5},
      {"left of the image", 0, 20, 5, 6, 0, 0, 0, 6},
      {"below the image", 10, 40, 8, 6, 0, 20, 8, 0},
      {"zero size", 12, 22, 0, 0, 2, 2, 0, 0},
  };
  Gif_ImagePtr gfi = make_image(8, 6, std::string(48, '1'), 10, 20);
  for (const Case& c : cases) {
    Gt_Crop src = crop_at(c.x, c.y, c.w, c.h, 0, 0);
    // No case expects -7, so a rectangle field that combine_crop left unwritten would fail its
    // check.
    Gt_Crop dst = crop_at(-7, -7, -7, -7, 99, 98);
    combine_crop(&dst, &src, gfi.get());
    EXPECT_EQ(dst.x, c.want_x) << c.name;
    EXPECT_EQ(dst.y, c.want_y) << c.name;
    EXPECT_EQ(dst.w, c.want_w) << c.name;
    EXPECT_EQ(dst.h, c.want_h) << c.name;
    EXPECT_EQ(dst.left_offset, 99) << c.name << ": only the rectangle is written";
    EXPECT_EQ(dst.top_offset, 98) << c.name;
  }
}

// The new position is where the trimmed crop starts on the screen, less the crop's offsets. For
// "over top-left corner" the crop starts at 8,19 but the image only at 10,20, so the frame lands
// at 10 - 8 = 2 and 20 - 19 = 1.
TEST(CropImage, KeepsTheCroppedPixelsAndPlacesThemAgainstTheOrigin) {
  struct Case {
    const char* name;
    Gt_Crop crop;
    const char* want;
    int want_left, want_top;
  };
  // The image lies at 10,20 and is 4 by 3.
  const Case cases[] = {
      {"inside", crop_at(11, 21, 2, 2, 11, 21), "56|9a", 0, 0},
      {"over top-left corner", crop_at(8, 19, 4, 3, 8, 19), "71|45", 2, 1},
      {"over bottom-right corner", crop_at(12, 22, 10, 10, 12, 22), "ab", 0, 0},
      {"whole image", crop_at(0, 0, 640, 480, 0, 0), "7123|4567|89ab", 10, 20},
      {"origin left of the trimmed crop", crop_at(12, 20, 2, 1, 10, 20), "23", 2, 0},
  };
  for (const Case& c : cases) {
    Gif_ImagePtr gfi = make_image(4, 3, "7123|4567|89ab", 10, 20);
    give_compressed(gfi.get());
    EXPECT_NE(crop_image(gfi.get(), &c.crop, 0), 0) << c.name;
    EXPECT_EQ(layout(gfi.get()), c.want) << c.name;
    EXPECT_EQ(gfi->left, c.want_left) << c.name;
    EXPECT_EQ(gfi->top, c.want_top) << c.name;
    // The row table must end in a null entry at the new height, also when the crop removed rows.
    EXPECT_EQ(gfi->img[gfi->height], nullptr) << c.name;
    EXPECT_EQ(gfi->compressed, nullptr) << c.name << ": stale LZW data kept";
  }
}

TEST(CropImage, NothingLeft) {
  // The image covers columns 10 to 13 and rows 20 to 22, so this rectangle misses it on both axes.
  // The last argument of crop_image then decides between a 0 by 0 image with a zero return and a
  // single kept pixel.
  const Gt_Crop outside = crop_at(30, 30, 2, 2, 30, 30);

  Gif_ImagePtr dropped = make_image(4, 3, "7123|4567|89ab", 10, 20);
  EXPECT_EQ(crop_image(dropped.get(), &outside, 0), 0);
  EXPECT_EQ(dropped->width, 0);
  EXPECT_EQ(dropped->height, 0);

  // Preserved as one transparent pixel in place: the frame keeps its delay in the animation.
  Gif_ImagePtr kept = make_image(4, 3, "7123|4567|89ab", 10, 20);
  EXPECT_NE(crop_image(kept.get(), &outside, 1), 0);
  EXPECT_EQ(kept->width, 1);
  EXPECT_EQ(kept->height, 1);
  // The position stays the image's own; subtracting the crop's offsets would give 10 - 30 = -20,
  // which the unsigned field cannot hold.
  EXPECT_EQ(kept->left, 10);
  EXPECT_EQ(kept->top, 20);
  // The remaining pixel has the value of the old top-left one, and the transparent index must name
  // that same value for it to be invisible.
  EXPECT_EQ(kept->transparent, 7);
  EXPECT_EQ(layout(kept.get()), "7");

  // An image without pixels has no value to carry over, so the check only asks that the new pixel
  // and the transparent index agree.
  Gif_ImagePtr empty = make_image(0, 0, "");
  EXPECT_NE(crop_image(empty.get(), &outside, 1), 0);
  EXPECT_EQ(empty->width, 1);
  EXPECT_EQ(empty->height, 1);
  EXPECT_EQ(empty->transparent, empty->img[0][0]);
}

// A flip mirrors the frame within the screen as well as its pixels: left becomes 10 - (1 + 3) = 6,
// or top becomes 8 - (2 + 2) = 4, and the other coordinate stays.
TEST(FlipImage, ExactLayoutsAndPositions) {
  // 3 by 2 at 1,2 on a 10 by 8 screen.
  Gif_ImagePtr h = make_image(3, 2, "012|345", 1, 2);
  give_compressed(h.get());
  flip_image(h.get(), 10, 8, 0);
  EXPECT_EQ(layout(h.get()), "210|543");
  EXPECT_EQ(h->left, 6);
  EXPECT_EQ(h->top, 2);
  EXPECT_EQ(h->compressed, nullptr);

  Gif_ImagePtr v = make_image(3, 2, "012|345", 1, 2);
  flip_image(v.get(), 10, 8, 1);
  EXPECT_EQ(layout(v.get()), "345|012");
  EXPECT_EQ(v->left, 1);
  EXPECT_EQ(v->top, 4);

  // Partly off the screen: the position wraps as a 16-bit value.
  Gif_ImagePtr off = make_image(3, 2, "012|345", 8, 0);
  flip_image(off.get(), 10, 8, 0);
  // The mirrored position is 10 - (8 + 3) = -1, stored as 65535.
  EXPECT_EQ(off->left, 65535);
}

TEST(FlipImage, TwiceRestoresAlsoOnACroppedView) {
  for (int is_vert = 0; is_vert <= 1; ++is_vert) {
    Gif_ImagePtr gfi = make_image(4, 3, "0123|4567|89ab", 3, 1);
    // The crop keeps columns 1 and 2 of each row, leaving a view 2 wide over rows stored 4 apart.
    // A flip that took the width for the stride would mix up rows.
    const Gt_Crop crop = crop_at(4, 1, 2, 3, 0, 0);
    ASSERT_NE(crop_image(gfi.get(), &crop, 0), 0);
    ASSERT_EQ(layout(gfi.get()), "12|56|9a");
    flip_image(gfi.get(), 20, 10, is_vert);
    EXPECT_EQ(layout(gfi.get()), is_vert ? "9a|56|12" : "21|65|a9");
    flip_image(gfi.get(), 20, 10, is_vert);
    EXPECT_EQ(layout(gfi.get()), "12|56|9a") << "is_vert " << is_vert;
    // Horizontally, left goes 4, 20 - (4 + 2) = 14, then 20 - (14 + 2) = 4; vertically, top goes
    // 1, 6, 1.
    EXPECT_EQ(gfi->left, 4);
    EXPECT_EQ(gfi->top, 1);
    // Pixels outside the view are untouched.
    EXPECT_EQ(gfi->image_data[0], 0);
    EXPECT_EQ(gfi->image_data[3], 3);
  }
}

// Rotation 1 is clockwise: the first column read upwards, 3 then 0, becomes the first row, left is
// 8 - (2 + 2) = 4 and top takes the old left, 1. Rotation 3 is the reverse: left takes the old
// top, 2, and top is 10 - (1 + 3) = 6.
TEST(RotateImage, ExactLayoutsAndPositions) {
  struct Case {
    int rotation;
    const char* want;
    int want_left, want_top;
  };
  // 3 by 2 at 1,2 on a 10 by 8 screen; a quarter turn makes the screen 8 by 10.
  const Case cases[] = {
      {1, "30|41|52", 4, 1},
      {3, "25|14|03", 2, 6},
  };
  for (const Case& c : cases) {
    Gif_ImagePtr gfi = make_image(3, 2, "012|345", 1, 2);
    gfi->interlace = 1;
    give_compressed(gfi.get());
    EXPECT_NE(rotate_image(gfi.get(), 10, 8, c.rotation), 0);
    EXPECT_EQ(gfi->width, 2);
    EXPECT_EQ(gfi->height, 3);
    EXPECT_EQ(layout(gfi.get()), c.want) << "rotation " << c.rotation;
    EXPECT_EQ(gfi->left, c.want_left) << "rotation " << c.rotation;
    EXPECT_EQ(gfi->top, c.want_top) << "rotation " << c.rotation;
    EXPECT_EQ(gfi->img[0], gfi->image_data) << "new pixels are stored in row order";
    EXPECT_EQ(gfi->compressed, nullptr);
  }
}

// On a square screen both calls can pass the same size; otherwise the second would need width and
// height swapped. With rotation 1 the position goes from 7,2 to 12 - (2 + 2) = 8,7, and rotation 3
// brings it back to 7, 12 - (8 + 2) = 2.
TEST(RotateImage, QuarterTurnsBackAndForthRestoreOnASquareScreen) {
  Gif_ImagePtr gfi = make_image(5, 4, "01234|56789|abcde|f0123", 0, 0);
  const Gt_Crop crop = crop_at(1, 1, 3, 2, 0, 0);  // a view with the original row stride
  ASSERT_NE(crop_image(gfi.get(), &crop, 0), 0);
  gfi->left = 7;
  gfi->top = 2;
  const std::string before = layout(gfi.get());
  ASSERT_EQ(before, "678|bcd");

  ASSERT_NE(rotate_image(gfi.get(), 12, 12, 1), 0);
  EXPECT_EQ(layout(gfi.get()), "b6|c7|d8");
  ASSERT_NE(rotate_image(gfi.get(), 12, 12, 3), 0);
  EXPECT_EQ(layout(gfi.get()), before);
  EXPECT_EQ(gfi->left, 7);
  EXPECT_EQ(gfi->top, 2);

  ASSERT_NE(rotate_image(gfi.get(), 12, 12, 3), 0);
  ASSERT_NE(rotate_image(gfi.get(), 12, 12, 1), 0);
  EXPECT_EQ(layout(gfi.get()), before);
  EXPECT_EQ(gfi->left, 7);
  EXPECT_EQ(gfi->top, 2);
}

// A decoded frame in make_image's notation, naming each pixel by the fixture palette entry
// that has its color ('?' for any other color, '.' for transparent).
std::string decoded_layout(const testsupport::OracleGif& gif, size_t i) {
  static const char digits[] = "0123456789abcdef";
  const testsupport::OracleImage& im = gif.images[i];
  // A frame's local color table takes precedence over the global one.
  const auto& cm = im.has_local ? im.local : gif.global;
  std::string s;
  for (int y = 0; y < im.height; ++y) {
    if (y) s += '|';
    for (int x = 0; x < im.width; ++x) {
      const int p = im.pixels[size_t(y) * im.width + x];
      char ch = '?';
      // Transparency is tested before the color, since a transparent index may also have an entry
      // in the table.
      if (p == im.transparent) {
        ch = '.';
      } else if (size_t(p) < cm.size()) {
        for (int k = 0; k < 16; ++k) {
          const gifbuild::Rgb c = gifbuild::palette_color(k);
          // Matching by color instead of index keeps the expected strings valid if the program
          // writes its color table in another order.
          if (cm[p] == testsupport::OracleColor{c.r, c.g, c.b}) ch = digits[k];
        }
      }
      s += ch;
    }
  }
  return s;
}

// The options through the program: its output read back by giflib.
TEST(XformCommandLine, CropFlipAndRotateTheFrame) {
  const gifbuild::Bytes gif =
      gifbuild::Builder()
          .screen(3, 2, 8)
          .image({.width = 3,
                  .height = 2,
                  .min_code_size = 3,
                  .codes = gifbuild::codes_for_pixels(3, gifbuild::pixels("012345"))})
          .trailer()
          .bytes();
  struct Case {
    std::vector<std::string> options;
    const char* want;
    int screen_w, screen_h;
  };
  // The empty option list is the baseline: the frame must pass through unchanged. The frame fills
  // the screen, so quarter turns swap the screen to 2 by 3, and the crop shrinks it to 2 by 2 with
  // the frame back at 0,0.
  const Case cases[] = {
      {{}, "012|345", 3, 2},
      {{"--flip-horizontal"}, "210|543", 3, 2},
      {{"--flip-vertical"}, "345|012", 3, 2},
      {{"--rotate-90"}, "30|41|52", 2, 3},
      {{"--rotate-180"}, "543|210", 3, 2},
      {{"--rotate-270"}, "25|14|03", 2, 3},
      {{"--crop", "1,0+2x2"}, "12|45", 2, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    // The "-" argument stands for standard input, where the GIF bytes are supplied.
    args.push_back("-");
    std::string label;
    for (const std::string& a : c.options) label += a + " ";
    const testsupport::CliResult r =
        testsupport::run_tessark({.args = args, .input = std::string(gif.begin(), gif.end())});
    ASSERT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.err, "") << label;
    // The size is passed along with the pointer because GIF data contains zero bytes.
    const testsupport::OracleGif out = testsupport::oracle_read_bytes(
        reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size());
    ASSERT_EQ(out.error, "") << label;
    // This must hold before images[0] is read below; a failed ASSERT ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(out.images.size(), 1u) << label;
    EXPECT_EQ(decoded_layout(out, 0), c.want) << label;
    EXPECT_EQ(out.screen_width, c.screen_w) << label;
    EXPECT_EQ(out.screen_height, c.screen_h) << label;
    EXPECT_EQ(out.images[0].left, 0) << label;
    EXPECT_EQ(out.images[0].top, 0) << label;
  }
}

}  // namespace
