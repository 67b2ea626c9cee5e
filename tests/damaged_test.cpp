// Damaged and unusual files: the repairs and messages the reader decides, and a byte-flip and
// truncation sweep over small valid files that only has to survive (the sanitizers judge).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "gif.h"
#include "readcalls.h"

namespace {

using testsupport::Call;
using testsupport::calls;
using testsupport::collect;
using testsupport::quiet;

// What one file should give: the image count, and the messages in the order they are reported,
// since the test compares whole vectors.
struct Expected {
  int nimages;
  std::vector<Call> calls;  // without the end-of-read call
};

std::vector<Call> repeat(int n, const Call& c) { return std::vector<Call>(n, c); }

// Joins fixed and repeated messages into one list, keeping the order of the parts, because a
// message out of place fails the comparison as surely as a wrong one.
std::vector<Call> concat(std::initializer_list<std::vector<Call>> parts) {
  std::vector<Call> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both shared messages carry 0 in the last field, so they fit only complaints about the first
// image.
const Call bad_code{1, "image corrupted, code out of range", 0};
const Call small_code{1, "image corrupted, min_code_size too small", 0};

// Every file of the damaged folder; a file missing here fails, so new files get a decision.
const std::map<std::string, Expected>& expectations() {
  // Built on first use and then kept. As an example, the out-of-range file expects 1 + 19 + 3 = 23
  // messages, because the reader stops listing bad codes and says so once. Its last message
  // carries 1 although nimages is 1, so that field is not always an index into the images.
  static const std::map<std::string, Expected> table = {
      {"imagegif-crashtest_issue-117-out-of-range.gif",
       {1, concat({{small_code},
                   repeat(19, bad_code),
                   {{1, "(not reporting more errors)", 0},
                    {1, "missing 130083 pixels of image data", 0},
                    {1, "unknown block type 0 at file offset 541", 1}}})}},
      {"imagegif-crashtest_issue-96-small-codesize-2.gif",
       {1, {{1, "image position and/or dimensions out of range", 0}}}},
      {"imagegif-crashtest_issue-96-small-codesize.gif",
       {1,
        {{1, "image has zero width and/or height", 0},
         {1, "unknown block type 0 at file offset 25", 1}}}},
      {"imagegif-regression_issue-208-block-type-beta.gif", {1, {}}},
      {"imagegif-regression_issue-208-block-type.gif", {1, {}}},
      {"imagegif-regression_issue-209-extension-block-type.gif", {1, {}}},
      // Code size 1 is decoded as 2, which turns the one pixel into three.
      {"imagegif-samples_set_hsts.gif",
       {1, {small_code, {0, "2 superfluous pixels of image data", 0}}}},
      {"imagegif-stall_issue-101-infinite-empty-loop.gif",
       {1, concat({{small_code},
                   repeat(5, bad_code),
                   {{1, "missing 67162078 pixels of image data", 0}}})}},
      {"pillow-background_outside_palette.gif", {2, {}}},
      {"pillow-decompression_bomb.gif",
       {1, {{1, "image position and/or dimensions out of range", 0}}}},
      {"pillow-decompression_bomb_extents.gif",
       {2, {{1, "image position and/or dimensions out of range", 1}}}},
      {"pillow-missing_background.gif", {4, {}}},
      {"pillow-no_palette.gif", {2, {}}},
      {"pillow-no_palette_after_rgb.gif", {3, {}}},
      {"pillow-no_palette_with_background.gif", {2, {}}},
      {"pillow-no_palette_with_transparency.gif", {2, {}}},
      {"pillow-no_palette_with_transparency_after_rgb.gif", {2, {}}},
      {"pillow-zero_width.gif", {1, {{1, "image has zero width and/or height", 0}}}},
      {"wuffs-artificial-gif_empty-palette.gif", {2, {}}},
      {"wuffs-artificial-gif_frame-out-of-bounds.gif", {4, {}}},
      {"wuffs-artificial-gif_no-frames.gif", {0, {}}},
      {"wuffs-artificial-gif_pixel-data-none.gif", {1, {{1, "missing 4 pixels of image data", 0}}}},
      {"wuffs-artificial-gif_pixel-data-not-enough.gif",
       {1, {{1, "missing 3 pixels of image data", 0}}}},
      // Five pixels for four; the bad code is the fifth.
      {"wuffs-artificial-gif_pixel-data-too-much-bad-lzw.gif", {1, {bad_code}}},
      {"wuffs-artificial-gif_pixel-data-too-much-good-lzw.gif", {1, {}}},
      // Width and height 0 take the screen's 2 by 2; the data holds one pixel.
      {"wuffs-artificial-gif_zero-width-frame.gif",
       {1, {{1, "missing 3 pixels of image data", 0}}}},
      {"wuffs-hippopotamus.interlaced.truncated.gif",
       {1, {{1, "missing 762 pixels of image data", 0}}}},
  };
  return table;
}

// Appended to each expected list, so a read that ends without it, or reports something after it,
// fails.
const Call end_call{-1, "", -1};

class Damaged : public testing::TestWithParam<std::filesystem::path> {};

// Reads one file from memory and then through a FILE, expecting the same messages from both.
TEST_P(Damaged, RepairsAndMessages) {
  const std::string name = GetParam().filename().string();
  auto it = expectations().find(name);
  ASSERT_NE(it, expectations().end()) << name << " has no expectation";
  std::vector<Call> want = it->second.calls;
  want.push_back(end_call);
  unsigned want_errors = 0;
  // Only calls with is_error equal to 1 count towards gfs->errors. The hsts file has one such call
  // and one with 0, so it wants 1.
  for (const Call& c : it->second.calls) want_errors += c.is_error == 1;

  std::vector<uint8_t> bytes = testsupport::read_bytes(GetParam());
  // The record points into bytes rather than copying it. bytes is declared before gfs and is
  // therefore destroyed after the stream that was read from it.
  Gif_Record rec{bytes.data(), static_cast<uint32_t>(bytes.size())};
  // The list is shared between reads; without clearing, messages of an earlier read would be
  // compared too.
  calls.clear();
  Gif_StreamPtr gfs(
      Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED | READ_DECODE_PIXELS, "damaged", collect));
  ASSERT_TRUE(gfs);
  EXPECT_EQ(gfs->nimages, it->second.nimages);
  EXPECT_EQ(calls, want);
  EXPECT_EQ(gfs->errors, want_errors);
  // Even an image with missing or refused data must come out with rows, so later code can read
  // img.
  for (int i = 0; i < gfs->nimages; ++i) EXPECT_TRUE(gfs->images[i]->img) << "image " << i;

  // Straight from a file: the same story.
  FILE* f = fopen(GetParam().c_str(), "rb");
  ASSERT_TRUE(f);
  calls.clear();
  gfs.reset(Gif_FullReadFile(f, READ_DECODE_PIXELS, "damaged", collect));
  // Closed before the assertion below, which returns from the test on failure and would leave the
  // file open.
  fclose(f);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(calls, want);
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, testing::ValuesIn(testsupport::corpus_files("damaged")),
                         testsupport::corpus_test_name);

// Reads the bytes every way the program does and decodes what is there. Images are decoded
// only up to a size, since a flipped size byte may ask for gigabytes.
void survive(const std::vector<uint8_t>& bytes) {
  // 1 << 22 is 4194304 pixels, as in 2048 by 2048. Two 16-bit sides can ask for 65535 * 65535,
  // about 4.29 billion.
  constexpr long max_pixels = 1 << 22;
  Gif_Record rec{bytes.data(), static_cast<uint32_t>(bytes.size())};
  // This first read decodes no pixels, so the sizes can be looked at before memory is spent on
  // them. The stream borrows from bytes, which the caller keeps alive.
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_BORROW_DATA, nullptr, quiet));
  // Getting no stream at all is an accepted outcome.
  if (!gfs) return;
  bool small = true;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    // Widened before multiplying, since the product of two 16-bit sides can exceed an int.
    if (long(gfi->width) * gfi->height > max_pixels) {
      small = false;
      continue;
    }
    (void)Gif_FullUncompressImage(gfs.get(), gfi, quiet);
  }
  // Here the decoding happens during the read, for the whole file at once, so a single oversized
  // image rules it out. The loop above can skip such an image and go on.
  if (small) gfs.reset(Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, nullptr, quiet));
}

class Sweep : public testing::TestWithParam<const char*> {};

// A file of n bytes costs 3n flipped and n shortened inputs, each read up to twice, which is why
// the list below holds small files.
TEST_P(Sweep, FlipEachByteThenTruncate) {
  const std::vector<uint8_t> original =
      testsupport::read_bytes(testsupport::corpus_dir("real") / GetParam());
  // An empty file would run neither loop and pass without testing anything.
  ASSERT_FALSE(original.empty());
  for (size_t i = 0; i < original.size(); ++i) {
    // The masks invert all bits, the top bit and the bottom bit: a byte of 0x02 becomes 0xFD, 0x82
    // and 0x03.
    for (int mask : {0xFF, 0x80, 0x01}) {
      std::vector<uint8_t> flipped = original;
      flipped[i] = uint8_t(flipped[i] ^ mask);
      survive(flipped);
    }
  }
  // Lengths run from 0 to one less than the full size, so the reader also meets a record with no
  // bytes.
  for (size_t n = 0; n < original.size(); ++n)
    survive(std::vector<uint8_t>(original.begin(), original.begin() + n));
}

INSTANTIATE_TEST_SUITE_P(Small, Sweep,
                         testing::Values("wuffs-artificial-gif_metadata-full.gif",
                                         "imagegif-samples_anim-gr.gif",
                                         "wuffs-artificial-gif_transparent-index.gif",
                                         "wuffs-pjw-thumbnail.gif",
                                         "imagegif-samples_alpha_gif_a.gif",
                                         "wuffs-hippopotamus.interlaced.gif"),
                         [](const auto& test_info) {
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // names must differ. Cutting at the first dot turns
                           // wuffs-hippopotamus.interlaced.gif into wuffs_hippopotamus, so two
                           // files that differ only after that dot would clash.
                           std::string name = test_info.param;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
