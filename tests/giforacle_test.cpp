// The oracle must notice a difference in every field it claims to compare, and composite
// frames the way a viewer does.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "corpus.h"
#include "gif.h"
#include "giforacle.h"
#include "readcalls.h"

namespace {

using namespace testsupport;

// Each case decodes the record afresh, damages one field and checks that compare names that field.
// A shared stream would carry the damage of one case into the next.
TEST(OracleCompare, ReportsTheFirstDifferingField) {
  const auto path = corpus_dir("real") / "pillow-dispose_prev.gif";
  const OracleGif want = oracle_read_file(path);
  ASSERT_EQ(want.error, "");
  // The cases below reach up to images[2], so fewer images would make them index out of range.
  ASSERT_GE(want.images.size(), 3u);
  const auto bytes = read_bytes(path);
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};

  struct Case {
    const char* name;
    std::function<void(Gif_Stream*)> damage;
    // Only the start is compared, as some messages go on with values that depend on the file.
    // Empty means that no difference may be found.
    std::string want_prefix;
  };
  // img is indexed by row first, so damage to img[3][4] is reported as x,y: (4,3).
  const Case cases[] = {
      {"unchanged", [](Gif_Stream*) {}, ""},
      {"pixel", [](Gif_Stream* s) { s->images[1]->img[3][4] ^= 1; },
       "image 1 pixel (4,3): have "},
      {"transparent", [](Gif_Stream* s) { s->images[2]->transparent = 5; },
       "image 2 transparent: have 5, want -1"},
      {"disposal", [](Gif_Stream* s) { s->images[1]->disposal = 1; },
       "image 1 disposal: have 1, want 3"},
      {"delay", [](Gif_Stream* s) { s->images[0]->delay = 3; }, "image 0 delay: have 3, want 0"},
      {"local colormap", [](Gif_Stream* s) { s->images[1]->local->col[0].c.comp.red ^= 0xFF; },
       "image 1 local colormap entry 0: have #"},
      {"position", [](Gif_Stream* s) { s->images[2]->left += 1; }, "image 2 rectangle: have "},
      {"loop count", [](Gif_Stream* s) { s->loopcount = 7; }, "loop count: have 7, want 0"},
      {"image count", [](Gif_Stream* s) { Gif_RemoveImage(s, s->nimages - 1); },
       "image count: have "},
      {"comment", [](Gif_Stream* s) {
         s->comment = Gif_NewComment();
         Gif_AddComment(s->comment, "x", 1);
       },
       "trailing comment count: have 1, want 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, nullptr, quiet));
    ASSERT_TRUE(gfs);
    c.damage(gfs.get());
    const std::string d = compare(*gfs, want);
    EXPECT_EQ(d.substr(0, c.want_prefix.size()), c.want_prefix) << d;
    // An empty prefix matches any text in the check above, so "unchanged" depends on this one.
    EXPECT_EQ(d.empty(), c.want_prefix.empty()) << d;
  }
}

TEST(OracleCompare, CompressedOnlyImagesAreDecodedOnACopy) {
  const auto path = corpus_dir("real") / "wuffs-hippopotamus.interlaced.gif";
  const auto bytes = read_bytes(path);
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet));
  ASSERT_TRUE(gfs);
  EXPECT_EQ(compare(*gfs, oracle_read_file(path)), "");
  // compare had to decode to check the pixels, yet the caller's image must still hold none.
  EXPECT_EQ(gfs->images[0]->img, nullptr);
}

TEST(OracleRead, ErrorsAreDifferences) {
  // A bare signature, with no screen descriptor after it.
  const uint8_t junk[] = {'G', 'I', 'F', '8', '9', 'a'};
  const OracleGif bad = oracle_read_bytes(junk, sizeof junk);
  EXPECT_NE(bad.error, "");
  // rfind from position 0 tests for a prefix. The error sits in the second argument, hence "want".
  EXPECT_EQ(compare(OracleGif{}, bad).rfind("want error: ", 0), 0u);
}

// Colors as letters so that a canvas reads as a short string; '.' shows nothing.
std::string letters(const OracleFrame& f) {
  std::string out;
  for (size_t p = 0; p + 3 < f.rgba.size(); p += 4) {
    const uint8_t* c = &f.rgba[p];
    // White is tested before red because it also has a red of 255. Channels must be exactly 255,
    // so a color with none at 255 reads as 'K'.
    if (c[3] == 0) out += '.';
    else if (c[0] == 255 && c[1] == 255 && c[2] == 255) out += 'W';
    else if (c[0] == 255) out += 'R';
    else if (c[1] == 255) out += 'G';
    else if (c[2] == 255) out += 'B';
    else out += 'K';
  }
  return out;
}

// Frame 2 puts W over RGB and is then undone. Frame 3 draws W at x = 1 and leaves B visible
// through its transparent pixel, then both its columns are cleared, so frame 4 shows only its own
// pixel.
TEST(OracleComposite, DisposalTransparencyAndColormaps) {
  OracleGif gif;
  gif.screen_width = 3;
  gif.screen_height = 1;
  gif.has_global = true;
  gif.global = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  auto image = [](int left, int width, std::vector<uint8_t> px, int disposal, int transp) {
    OracleImage im;
    im.left = left;
    im.width = width;
    im.height = 1;
    im.pixels = std::move(px);
    im.disposal = disposal;
    im.transparent = transp;
    return im;
  };
  gif.images.push_back(image(0, 3, {0, 1, 2}, 1, -1));
  gif.images.push_back(image(1, 1, {3}, 3, -1));       // restored afterwards
  gif.images.push_back(image(1, 2, {3, 0}, 2, 0));     // 0 transparent; cleared afterwards
  gif.images.push_back(image(0, 1, {5}, 0, -1));       // index past its colormap
  gif.images.back().has_local = true;
  gif.images.back().local = {{0, 255, 0}};
  // Columns 2 to 4 on a screen 3 wide: one pixel lands and the other two must be dropped.
  gif.images.push_back(image(2, 3, {1, 1, 1}, 0, -1));  // reaches past the screen
  gif.images.back().delay = 4;

  const auto frames = composite(gif);
  std::vector<std::string> have;
  for (const auto& f : frames) have.push_back(letters(f));
  EXPECT_EQ(have, (std::vector<std::string>{"RGB", "RWB", "RWB", "K..", "K.G"}));
  // index keeps the raw value 5 even though the local colormap has one entry and the color falls
  // back to black; -1 marks places where nothing shows.
  EXPECT_EQ(frames[3].index, (std::vector<int>{5, -1, -1}));
  EXPECT_EQ(frames[4].delay, 4);
}

}  // namespace
