// The reader and decoder against hand-built fixtures (exact messages, pixels and records) and
// against giflib on the real corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "gif.h"
#include "gifread.h"
#include "readcalls.h"
#include "gifbuild.h"
#include "giforacle.h"

namespace {

using gifbuild::Builder;
using gifbuild::Bytes;
using gifbuild::Frame;

using testsupport::Call;
using testsupport::calls;
using testsupport::collect;

// The closing call that a read makes after its problems: kind -1, no text, no image. Real problems
// have kind 1 for errors and 0 for warnings.
const Call end_call{-1, "", -1};

// Clears the shared call log first, so that calls afterwards holds just this read's messages. The
// record points into gif without copying, so with READ_BORROW_DATA the bytes must outlive the
// returned stream.
Gif_StreamPtr read_record(const Bytes& gif, int flags) {
  calls.clear();
  Gif_Record rec{gif.data(), static_cast<uint32_t>(gif.size())};
  return Gif_StreamPtr(Gif_FullReadRecord(&rec, flags, "test", collect));
}

// Indexes in screen row order as "row/row", '.' for 0, hex digits otherwise.
std::string rows(const Gif_Image* gfi) {
  static const char digits[] = ".123456789abcdef";
  std::string s;
  for (int y = 0; y < gfi->height; ++y) {
    if (y) s += '/';
    for (int x = 0; x < gfi->width; ++x) {
      uint8_t p = gfi->img[y][x];
      // A value of 16 or more has no digit and shows as '?', so tests with larger values compare
      // img directly.
      s += p < 16 ? digits[p] : '?';
    }
  }
  return s;
}

// A 4-color GIF with one image of the given codes.
Bytes one_image(int width, int height, int min_code_size, const std::vector<int>& codes,
                bool interlace = false) {
  // The codes go in as given, so a test can write streams that no proper encoder would produce.
  // The palette has 4 colors whatever the code size; decoding yields indexes and does not depend
  // on it.
  return Builder()
      .screen(width, height, 4)
      .image({.width = width, .height = height, .interlace = interlace,
              .min_code_size = min_code_size, .codes = codes})
      .trailer()
      .bytes();
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct DecodeCase {
  const char* name;
  int width, height, min_code_size;
  // Raw LZW codes, including clear and end. In string_of_strings, 1 and 2 define 6 as "12", and 6
  // after 2 defines 7 as "21", so 1, 2, 6, 7 decode to 1 2 12 21.
  std::vector<int> codes;
  std::string pixels;  // as rows(); empty: not checked
  // Without the closing call, which the test appends itself.
  std::vector<Call> calls;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// A code may name the entry that is just being defined. In kwkwk, 6 follows 1 and so means 1 plus
// its own first pixel, "11", which gives "111" in total. In long_string_clipped the strings have 1
// to 9 pixels, 45 in sum, so 5 fall beyond the width of 40.
TEST_P(Decode, PixelsAndMessages) {
  const DecodeCase& c = GetParam();
  Bytes gif = one_image(c.width, c.height, c.min_code_size, c.codes);
  // Straight from the source and from kept compressed bytes: the same result.
  for (int flags : {int(READ_DECODE_PIXELS), READ_DECODE_PIXELS | READ_KEEP_COMPRESSED}) {
    Gif_StreamPtr gfs = read_record(gif, flags);
    ASSERT_TRUE(gfs);
    ASSERT_EQ(gfs->nimages, 1);
    if (!c.pixels.empty()) {
      EXPECT_EQ(rows(gfs->images[0]), c.pixels) << "flags " << flags;
    }
    // A read ends with the closing call even when there was nothing to report.
    std::vector<Call> want = c.calls;
    want.push_back(end_call);
    EXPECT_EQ(calls, want) << "flags " << flags;
  }
}

// Codes with m = 2: clear 4, end 5, first free code 6.
const DecodeCase decode_cases[] = {
    {"one_pixel", 1, 1, 2, {4, 0, 5}, ".", {}},
    {"kwkwk", 3, 1, 2, {4, 1, 6, 5}, "111", {}},
    {"string_of_strings", 6, 1, 2, {4, 1, 2, 6, 7, 5}, "121221", {}},
    {"clear_midway_restarts_table", 4, 1, 2, {4, 3, 2, 4, 1, 6, 5}, "3211", {}},
    // 16 bits exactly, so no padding bits can form another code.
    {"ends_at_zero_block_without_end_code", 4, 1, 2, {4, 1, 2, 3, 0}, "123.", {}},
    {"missing", 4, 1, 2, {4, 1, 5}, "", {{1, "missing 3 pixels of image data", 0}}},
    {"no_codes_at_all", 2, 1, 2, {}, "", {{1, "missing 2 pixels of image data", 0}}},
    {"one_superfluous_is_silent", 2, 1, 2, {4, 1, 1, 1, 5}, "11", {}},
    {"two_superfluous", 2, 1, 2, {4, 1, 1, 1, 1, 5}, "11",
     {{0, "2 superfluous pixels of image data", 0}}},
    {"superfluous_string_clipped", 2, 1, 2, {4, 3, 2, 6, 5}, "32",
     {{0, "2 superfluous pixels of image data", 0}}},
    // Strings of 1 to 9 ones (each code the one being defined); the last crosses the end.
    {"long_string_clipped", 40, 1, 2, {4, 1, 6, 7, 8, 9, 10, 11, 12, 13, 5}, std::string(40, '1'),
     {{0, "5 superfluous pixels of image data", 0}}},
    // Strings of 1 to 20 ones, copied from the string before each: the copies overlap their
    // source by less than one word up to 16 pixels and by more beyond.
    {"long_strings_then_missing", 240, 1, 2,
     {4, 1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 5},
     std::string(210, '1') + std::string(30, '.'), {{1, "missing 30 pixels of image data", 0}}},
    {"code_out_of_range_becomes_0", 2, 1, 2, {4, 7, 1, 5}, ".1",
     {{1, "image corrupted, code out of range", 0}}},
    {"first_code_after_clear_must_be_a_root", 1, 1, 2, {4, 6, 5}, ".",
     {{1, "image corrupted, code out of range", 0}}},
    {"min_code_size_1", 1, 1, 1, {4, 3, 5}, "3",
     {{1, "image corrupted, min_code_size too small", 0}}},
    {"min_code_size_0", 1, 1, 0, {4, 2, 5}, "2",
     {{1, "image corrupted, min_code_size too small", 0}}},
    // 12 is decoded as 11: 12-bit codes from the start, clear 2048.
    {"min_code_size_12", 2, 1, 12, {2048, 7, 2047, 2049}, "",
     {{1, "image corrupted, min_code_size too big", 0}}},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lzw, Decode, testing::ValuesIn(decode_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Checked apart from the table because 2047 is stored as 255, which rows() can only show as '?'.
// Clear is 2048 and end is 2049, both of which fit the 12-bit codes used from the start.
TEST(Decode, MinCodeSize12PixelsUse12BitCodes) {
  Gif_StreamPtr gfs = read_record(one_image(2, 1, 12, {2048, 7, 2047, 2049}), READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(gfs->images[0]->img[0][0], 7);
  EXPECT_EQ(gfs->images[0]->img[0][1], 2047 & 0xFF);  // a root above 255 keeps its low byte
}

TEST(Decode, ThirtyBadCodesReportTwentyThenOneNotice) {
  // m = 8: 30 codes of 511 stay above the next free code.
  std::vector<int> codes{256};
  // 511 is the largest 9-bit code. Free codes start at 258, and 30 codes can add at most 30
  // entries, so the next free code stays far below 511 and the code width stays at 9 bits.
  codes.insert(codes.end(), 30, 511);
  codes.push_back(257);
  Bytes gif = Builder()
                  .screen(30, 1, 256)
                  .image({.width = 30, .height = 1, .min_code_size = 8, .codes = codes})
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  // Twenty messages pass, the twenty-first is replaced by the notice, and the rest are silent.
  std::vector<Call> want(20, {1, "image corrupted, code out of range", 0});
  want.push_back({1, "(not reporting more errors)", 0});
  want.push_back(end_call);
  EXPECT_EQ(calls, want);
  // Each bad code still yields one pixel 0, so the row is filled and no pixels are reported as
  // missing.
  EXPECT_EQ(rows(gfs->images[0]), std::string(30, '.'));
  // The notice counts as an error too, 20 + 1; the suppressed ones are not counted.
  EXPECT_EQ(gfs->errors, 21u);
}

TEST(Decode, FullTableFreezesUntilClear) {
  // m = 8: entry 257 + k is (code k - 1, code k) for k >= 1, so 3839 literals fill the table
  // through 4095. Then 12-bit codes go on without new entries, and a clear restarts at 9 bits.
  std::vector<int> codes{256};
  Bytes want;
  // k % 200 keeps the literals below the clear code 256. The last one, k = 3838, defines entry 257
  // + 3838 = 4095.
  for (int k = 0; k < 3839; ++k) {
    codes.push_back(k % 200);
    want.push_back(static_cast<uint8_t>(k % 200));
  }
  // 4095 stands for literals 3837 and 3838, and 258 for literals 0 and 1. The second 4095 must
  // give the same two pixels as the first, so codes read with a full table may not alter its
  // entries. After the clear, 5 has to be read at 9 bits again.
  codes.insert(codes.end(), {4095, 258, 4095, 256, 5, 257});
  // The seven pixels of those codes: two each for 4095, 258 and 4095, then the single 5.
  for (int k : {3837, 3838, 0, 1, 3837, 3838, 5}) want.push_back(static_cast<uint8_t>(k % 200));
  int width = static_cast<int>(want.size());
  Bytes gif = Builder()
                  .screen(width, 1, 256)
                  .image({.width = width, .height = 1, .min_code_size = 8, .codes = codes})
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(calls, std::vector<Call>{end_call});
  EXPECT_EQ(Bytes(gfs->images[0]->img[0], gfs->images[0]->img[0] + width), want);
}

TEST(Decode, InterlacedRowsLandOnScreenRows) {
  // Stored row k holds the value k; interlace order for height 5 is rows 0, 4, 2, 1, 3.
  Bytes stored = gifbuild::pixels(".1234");
  // Value 4 would be the clear code at a minimum code size of 2, so this image uses 4.
  Bytes gif = one_image(1, 5, 4, gifbuild::codes_for_pixels(4, stored), true);
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  // Stored row 1 lands on screen row 4, stored row 3 on row 1 and stored row 4 on row 3.
  EXPECT_EQ(rows(gfs->images[0]), "./3/2/4/1");
}

// Codes are at least 3 bits wide and do not line up with bytes. With one data byte per sub-block,
// a code often has a length byte in its middle, and the decoder must carry its bits across.
TEST(Decode, CodesSplitAcrossOneByteSubBlocks) {
  Bytes px = gifbuild::pixels("3210123");
  Bytes gif = Builder()
                  .screen(7, 1, 4)
                  .image({.width = 7, .height = 1, .codes = gifbuild::codes_for_pixels(2, px),
                          .block_size = 1})
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(rows(gfs->images[0]), "321.123");
  EXPECT_EQ(calls, std::vector<Call>{end_call});
}

TEST(Decode, EndCodeSkipsRestOfData) {
  // Sub-blocks after the end code belong to the image; the next block is still found.
  Bytes data = gifbuild::lzw_data(2, {4, 1, 5});
  // lzw_data ends with the zero terminator. It is taken off so that another sub-block can follow
  // the one with the end code, and a new terminator closes the image.
  data.pop_back();
  data.insert(data.end(), {3, 'x', 'y', 'z', 0});
  Bytes gif = Builder()
                  .screen(1, 1, 4)
                  .image({.raw_data = true, .data = data})
                  .comment("after")
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(calls, std::vector<Call>{end_call});
  // The comment is found only if the reader skipped "xyz" and stopped exactly after the
  // terminator.
  ASSERT_TRUE(gfs->comment);
  EXPECT_EQ(std::string(gfs->comment->str[0], gfs->comment->len[0]), "after");
}

// ---------------------------------------------------------------------------------------------
// Gif_FullUncompressImage

TEST(Uncompress, ReturnValuesAndEndCall) {
  struct Case {
    const char* name;
    std::vector<int> codes;  // 2x1 image, m = 2
    // 1 when decoding had no errors, even with warnings, and 0 after an error.
    int result;
    // Unlike a read, decoding a single image makes the closing call only if it reported something,
    // so "clean" expects no calls at all.
    std::vector<Call> calls;
  } cases[] = {
      {"clean", {4, 1, 2, 5}, 1, {}},
      {"missing", {4, 1, 5}, 0, {{1, "missing 1 pixels of image data", 0}, end_call}},
      {"superfluous_warning_only", {4, 1, 2, 3, 3, 5}, 1,
       {{0, "2 superfluous pixels of image data", 0}, end_call}},
  };
  for (const Case& c : cases) {
    Gif_StreamPtr gfs = read_record(one_image(2, 1, 2, c.codes), READ_KEEP_COMPRESSED);
    ASSERT_TRUE(gfs);
    Gif_Image* gfi = gfs->images[0];
    ASSERT_FALSE(gfi->img);
    // The read has already logged its own closing call, which must not count here.
    calls.clear();
    EXPECT_EQ(Gif_FullUncompressImage(gfs.get(), gfi, collect), c.result) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    // Pixels are kept even when the result is 0, so a caller can still show a damaged image.
    ASSERT_TRUE(gfi->img) << c.name;
    // Pixels there: a second call has nothing to do and says nothing.
    calls.clear();
    EXPECT_EQ(Gif_FullUncompressImage(gfs.get(), gfi, collect), 2) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
  }
}

TEST(Uncompress, NothingToDecode) {
  Gif_ImagePtr gfi(Gif_NewImage());
  calls.clear();
  // A new image has neither pixels nor compressed data, which gives 0 and no calls. The stream may
  // be null here.
  EXPECT_EQ(Gif_FullUncompressImage(nullptr, gfi.get(), collect), 0);
  // A buffer without a row table is not decoded over.
  gfi->width = gfi->height = 1;
  // image_data is set while img stays null. The image owns this buffer and frees it along with
  // itself.
  gfi->image_data = Gif_NewArray(uint8_t, 1);
  EXPECT_EQ(Gif_FullUncompressImage(nullptr, gfi.get(), collect), 0);
  EXPECT_TRUE(calls.empty());
}

// Pixel buffers are recycled, so what damaged data leaves unwritten must be cleared by the
// decoder, not left from the buffer's last use.
TEST(Uncompress, UnwrittenPixelsAreZeroInRecycledMemory) {
  // Both ways of decoding are tried, as each one has to clear the rest of the image itself.
  constexpr int width = 400, height = 200;
  for (int flags : {int(READ_DECODE_PIXELS), READ_DECODE_PIXELS | READ_KEEP_COMPRESSED}) {
    for (int round = 0; round < 8; ++round) {
      // Fill buffers of the same size with 0xAB and give them back, so that the decoder is likely
      // to be handed one of them.
      uint8_t* dirty = Gif_NewPixels(size_t(width) * height);
      std::memset(dirty, 0xAB, size_t(width) * height);
      Gif_FreePixels(dirty);
    }
    Gif_StreamPtr gfs = read_record(one_image(width, height, 2, {4, 1, 6, 7, 5}), flags);
    ASSERT_TRUE(gfs);
    const Gif_Image* gfi = gfs->images[0];
    // Codes 1, 6 and 7 give strings of 1, 2 and 3 ones, so 6 pixels are written. The other 79,994
    // must be zero.
    for (int x = 0; x < width; ++x) ASSERT_EQ(gfi->img[0][x], x < 6 ? 1 : 0) << x;
    for (int y = 1; y < height; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(gfi->img[y][x], 0) << x << "," << y;
  }
}

TEST(Uncompress, TruncatedRecordKeepsWhatIsThere) {
  // One-byte sub-blocks; the cut drops the last one, the terminator and the trailer, so the
  // kept data ends where the record ends and decoding finds the end of data there.
  Bytes gif = Builder()
                  .screen(4, 1, 4)
                  .image({.width = 4,
                          .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels("1111")),
                          .block_size = 1})
                  .trailer()
                  .bytes();
  // Four bytes: the trailer, the terminator, and the last sub-block with its length byte and one
  // data byte.
  gif.resize(gif.size() - 4);
  Gif_StreamPtr gfs = read_record(gif, READ_KEEP_COMPRESSED);
  ASSERT_TRUE(gfs);
  Gif_Image* gfi = gfs->images[0];
  const size_t data_offset = 13 + 4 * 3 + 10;  // header, screen, palette, image descriptor
  // The descriptor's 10 bytes end before the minimum code size, so the kept data begins with that
  // byte and goes on to the end of the record.
  EXPECT_EQ(gfi->compressed_len, gif.size() - data_offset);
  calls.clear();
  // Reading raised no failure; the loss shows up only when the image is decoded.
  EXPECT_EQ(Gif_FullUncompressImage(gfs.get(), gfi, collect), 0);
  EXPECT_EQ(calls, (std::vector<Call>{{1, "missing 1 pixels of image data", 0}, end_call}));
  // The first three pixels were complete before the cut; the fourth is the one reported.
  EXPECT_EQ(rows(gfi).substr(0, 3), "111");
}

// ---------------------------------------------------------------------------------------------
// Stream grammar

TEST(Stream, ScreenOnly) {
  Gif_StreamPtr gfs = read_record(Builder().screen(3, 2, 2, 1).bytes(), READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(gfs->nimages, 0);
  EXPECT_EQ(gfs->screen_width, 3);
  EXPECT_EQ(gfs->screen_height, 2);
  EXPECT_EQ(gfs->background, 1);
  ASSERT_TRUE(gfs->global);
  EXPECT_EQ(gfs->global->ncol, 2);
  // The stream is the sole holder of its colormap.
  EXPECT_EQ(gfs->global->refcount, 1);
  EXPECT_EQ(gfs->global->col[1].c.comp.red, gifbuild::palette_color(1).r);
  EXPECT_EQ(gfs->global->col[1].c.comp.green, gifbuild::palette_color(1).g);
  // -1 means that no loop extension was seen. It must differ from 0, which the NETSCAPE extension
  // uses for looping forever.
  EXPECT_EQ(gfs->loopcount, -1);
  EXPECT_STREQ(gfs->landmark, "test");
  EXPECT_EQ(calls, std::vector<Call>{end_call});
}

TEST(Stream, NotAGif) {
  // Input that is empty, too short or wrongly signed gives null. Such a read makes no closing call
  // either, so a null result is the one sign of it.
  for (Bytes bytes : {Bytes{}, Bytes{'G', 'I'}, Bytes{'G', 'I', 'X', '8', '9', 'a'}}) {
    EXPECT_FALSE(read_record(bytes, READ_DECODE_PIXELS));
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_FALSE(Gif_FullReadFile(nullptr, 0, nullptr, collect));
}

TEST(Stream, AnyVersionAccepted) {
  // Only the three letters "GIF" decide; the version "00z" is accepted.
  Gif_StreamPtr gfs = read_record(Builder().screen(1, 1, 0, 0, "GIF00z").trailer().bytes(), 0);
  EXPECT_TRUE(gfs);
}

// The pixel is written directly as a root code, so it must be 0 to 3: 4 is clear and 5 is end.
Bytes small_gif(int pixel) {
  return Builder()
      .screen(1, 1, 4)
      .image({.codes = {4, pixel, 5}})
      .trailer()
      .bytes();
}

// Rewound so that reading starts at the first byte. The caller closes the file, and closing a
// tmpfile also deletes it.
FILE* file_of(const Bytes& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

TEST(Stream, ConcatenatedGifsOneAtATime) {
  Bytes both = small_gif(1);
  Bytes second = small_gif(2);
  both.insert(both.end(), second.begin(), second.end());
  FILE* f = file_of(both);
  calls.clear();
  // READ_NO_TRAILER_CHECK keeps the bytes after the trailer from being reported; here they are the
  // next GIF.
  Gif_StreamPtr a(Gif_FullReadFile(f, READ_DECODE_PIXELS | READ_NO_TRAILER_CHECK, "a", collect));
  ASSERT_TRUE(a);
  // The reader must stop right behind the trailer. A single byte read too far would spoil the
  // signature that the next read expects.
  EXPECT_EQ(ftell(f), static_cast<long>(both.size() - second.size()));
  Gif_StreamPtr b(Gif_FullReadFile(f, READ_DECODE_PIXELS | READ_NO_TRAILER_CHECK, "b", collect));
  ASSERT_TRUE(b);
  fclose(f);
  EXPECT_EQ(rows(a->images[0]), "1");
  EXPECT_EQ(rows(b->images[0]), "2");
  EXPECT_EQ(calls, (std::vector<Call>{end_call, end_call}));
}

TEST(Stream, TrailingGarbageWarning) {
  Bytes both = small_gif(1);
  Bytes second = small_gif(2);
  both.insert(both.end(), second.begin(), second.end());
  // The warning belongs to no image, hence -1.
  const std::vector<Call> warned{{0, "trailing garbage after GIF ignored", -1}, end_call};
  Gif_StreamPtr gfs = read_record(both, READ_DECODE_PIXELS);
  EXPECT_EQ(calls, warned);
  // Warnings are not counted in errors.
  EXPECT_EQ(gfs->errors, 0u);
  FILE* f = file_of(both);
  calls.clear();
  gfs.reset(Gif_FullReadFile(f, READ_DECODE_PIXELS, "f", collect));
  fclose(f);
  EXPECT_EQ(calls, warned);
  // After an error the check is not made.
  Bytes bad = Builder().screen(1, 1).raw({7}).trailer().raw({1}).bytes();
  read_record(bad, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{1, "unknown block type 7 at file offset 13", 0}, end_call}));
}

TEST(Stream, UnknownBlockTypeReportedOncePerRead) {
  Bytes gif = Builder()
                  .screen(1, 1, 4)
                  .raw({0x00, 0x99})
                  .image({.codes = {4, 3, 5}})
                  .raw({0x42})
                  .trailer()
                  .bytes();
  // The second round shows that the "already reported" state belongs to one read: the same message
  // has to come again.
  for (int round = 0; round < 2; ++round) {
    Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
    ASSERT_TRUE(gfs);
    EXPECT_EQ(gfs->nimages, 1);
    EXPECT_EQ(rows(gfs->images[0]), "3");
    // Offset 25 is 13 bytes of header and screen plus 4 colors of 3 bytes. The later bytes 0x99
    // and 0x42 are skipped without a message.
    EXPECT_EQ(calls,
              (std::vector<Call>{{1, "unknown block type 0 at file offset 25", 0}, end_call}));
    // The repeats are not counted either.
    EXPECT_EQ(gfs->errors, 1u);
  }
}

TEST(Stream, MissingTrailerIsNotAnError) {
  Bytes gif = small_gif(3);
  // Removes the trailer, leaving the file to end right after the image's terminator.
  gif.pop_back();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(rows(gfs->images[0]), "3");
  EXPECT_EQ(calls, std::vector<Call>{end_call});
}

// A zero size is first replaced by that of the screen, then the edges are checked. An edge may
// reach 65535 at most: 65534 + 1 fits, while 65535 + 2 and 65000 + 600 do not. On a 0x0 screen a
// zero width stays zero, so the image is replaced.
TEST(Stream, ImageDescriptorRepairs) {
  struct Case {
    const char* name;
    int screen_w, screen_h;
    Frame frame;
    int width, height;  // after reading
    std::vector<Call> calls;
  } cases[] = {
      {"zero_width_takes_screen_width", 320, 2, {.width = 0, .height = 1}, 320, 1, {}},
      {"zero_height_takes_screen_height", 2, 5, {.width = 2, .height = 0}, 2, 5, {}},
      {"still_zero", 0, 0, {.left = 9, .top = 65000, .width = 0, .height = 3}, 1, 1,
       {{1, "image has zero width and/or height", 0}}},
      {"right_edge_out_of_range", 10, 10, {.left = 65535, .width = 2}, 1, 1,
       {{1, "image position and/or dimensions out of range", 0}}},
      {"bottom_edge_out_of_range", 10, 10, {.top = 65000, .height = 600}, 1, 1,
       {{1, "image position and/or dimensions out of range", 0}}},
      {"edge_at_65535_fits", 10, 10, {.left = 65534, .width = 1}, 1, 1, {}},
  };
  for (const Case& c : cases) {
    Frame f = c.frame;
    // Clear and end without any pixels. The data is kept and not decoded here, so the lack of
    // pixels raises no message that would mix with those under test.
    f.codes = {4, 5};
    Bytes gif = Builder()
                    .screen(c.screen_w, c.screen_h, 4)
                    .graphic_control(0, 0, 2)
                    .image(f)
                    .image({.codes = {4, 1, 5}})
                    .trailer()
                    .bytes();
    Gif_StreamPtr gfs = read_record(gif, READ_KEEP_COMPRESSED);
    ASSERT_TRUE(gfs) << c.name;
    ASSERT_EQ(gfs->nimages, 2) << c.name;  // the image's data was consumed either way
    Gif_Image* gfi = gfs->images[0];
    EXPECT_EQ(gfi->width, c.width) << c.name;
    EXPECT_EQ(gfi->height, c.height) << c.name;
    std::vector<Call> want = c.calls;
    // A case that expects no message is also one whose image keeps its data and its transparent
    // index 2 from the graphic control.
    if (want.empty()) {
      EXPECT_TRUE(gfi->compressed) << c.name;
      EXPECT_EQ(gfi->transparent, 2) << c.name;
    } else {
      // Made empty: one transparent pixel 0 at the origin, where it cannot widen the screen;
      // no data kept.
      EXPECT_EQ(gfi->left, 0) << c.name;
      EXPECT_EQ(gfi->top, 0) << c.name;
      EXPECT_FALSE(gfi->compressed) << c.name;
      ASSERT_TRUE(gfi->img) << c.name;
      EXPECT_EQ(gfi->img[0][0], 0) << c.name;
      // Replaces the index 2 that the graphic control had set, since the one pixel of the emptied
      // image is 0.
      EXPECT_EQ(gfi->transparent, 0) << c.name;
      EXPECT_EQ(gfs->errors, 1u) << c.name;
    }
    want.push_back(end_call);
    EXPECT_EQ(calls, want) << c.name;
  }
}

TEST(Stream, GraphicControl) {
  struct Case {
    const char* name;
    // A length of 4, then the flags, the delay with its low byte first, and the transparent index.
    // Flags 0x09 have the transparency bit set and disposal 2 in bits 2 to 4; 0x1C is disposal 7
    // without that bit, so index 9 is ignored.
    Bytes ext;  // after "!\xF9"
    int transparent, delay, disposal;
    // extra_blocks has two sub-blocks after the good one, and each is reported, but the values
    // already read stay. A short block sets none of them.
    int bad;  // "bad graphic extension" errors
  } cases[] = {
      {"full", {4, 0x09, 0x34, 0x12, 7, 0}, 7, 0x1234, 2, 0},
      {"index_without_flag", {4, 0x1C, 5, 0, 9, 0}, -1, 5, 7, 0},
      {"empty", {0}, -1, 0, 0, 0},
      {"short_block", {3, 1, 2, 3, 0}, -1, 0, 0, 1},
      {"extra_blocks", {4, 1, 10, 0, 3, 2, 'a', 'b', 1, 'c', 0}, 3, 10, 0, 2},
  };
  for (const Case& c : cases) {
    Bytes gif = Builder()
                    .screen(1, 1, 4)
                    .raw({0x21, 0xF9})
                    .raw(c.ext)
                    .image({.codes = {4, 1, 5}})
                    .trailer()
                    .bytes();
    Gif_StreamPtr gfs = read_record(gif, READ_KEEP_COMPRESSED);
    ASSERT_TRUE(gfs) << c.name;
    ASSERT_EQ(gfs->nimages, 1) << c.name;
    Gif_Image* gfi = gfs->images[0];
    // -1 stands for no transparent index, since 0 is a valid one.
    EXPECT_EQ(gfi->transparent, c.transparent) << c.name;
    EXPECT_EQ(gfi->delay, c.delay) << c.name;
    EXPECT_EQ(gfi->disposal, c.disposal) << c.name;
    // Reported for the image the extension precedes.
    std::vector<Call> want(c.bad, {1, "bad graphic extension", 0});
    want.push_back(end_call);
    EXPECT_EQ(calls, want) << c.name;
  }
}

std::vector<std::string> comment_texts(const Gif_Comment* com) {
  std::vector<std::string> out;
  // The length is passed on because a comment may contain zero bytes, which would cut off a C
  // string. A null comment gives an empty list.
  for (int i = 0; com && i < com->count; ++i) out.emplace_back(com->str[i], com->len[i]);
  return out;
}

TEST(Stream, CommentsBelongToTheNextImage) {
  // Longer than the 255 bytes a sub-block can hold, so the reader has to join the pieces into one
  // comment.
  std::string longer(300, 'x');
  longer[100] = '\0';  // any byte is kept
  Bytes gif = Builder()
                  .screen(1, 1, 4)
                  .comment("first")
                  .comment(longer)
                  .raw({0x21, 0xFE, 0})  // no sub-blocks: no comment
                  .image({.codes = {4, 1, 5}})
                  .image({.codes = {4, 1, 5}})
                  .comment("last")
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, 0);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(comment_texts(gfs->images[0]->comment), (std::vector<std::string>{"first", longer}));
  // Comments are handed over, not shared: the second image has none of its own.
  EXPECT_FALSE(gfs->images[1]->comment);
  // With no image after it, the last comment goes to the stream.
  EXPECT_EQ(comment_texts(gfs->comment), std::vector<std::string>{"last"});
}

TEST(Stream, NamesGoToTheNextImage) {
  Bytes gif = Builder()
                  .screen(1, 1, 4)
                  .image({.codes = {4, 1, 5}})
                  .name("walk")
                  .raw({0x21, 0xCE, 0})  // no sub-blocks: the pending name stays
                  .image({.codes = {4, 1, 5}})
                  .name("dropped")
                  .name(std::string(260, 'n'))
                  .image({.codes = {4, 1, 5}})
                  .name("leftover")
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, 0);
  ASSERT_TRUE(gfs);
  // A name after an image is not applied backwards to that image.
  EXPECT_FALSE(gfs->images[0]->identifier);
  EXPECT_STREQ(gfs->images[1]->identifier, "walk");
  // The later of two names in a row wins. At 260 bytes it also spans two sub-blocks that must be
  // joined.
  EXPECT_EQ(std::string(gfs->images[2]->identifier), std::string(260, 'n'));
  // Names are taken out of the extension list altogether, even the one left over at the end.
  EXPECT_EQ(Gif_GetExtension(gfs.get(), 0xCE, nullptr), nullptr);
  // The name that no image took is not passed to the next read.
  Gif_StreamPtr next = read_record(small_gif(1), 0);
  EXPECT_FALSE(next->images[0]->identifier);
}

TEST(Stream, LoopExtensions) {
  struct Case {
    const char* name;
    Bytes ext;  // after "!\xFF"
    // Stored with the low byte first, so the bytes 5, 1 in "animexts" mean 5 + 256 = 261.
    long loopcount;
    // One error is expected for an extension, but it need not cost the count: "no_terminator" has
    // a valid block with 9 before the surplus one, and 9 is kept. "bad_length" never yields a
    // count.
    bool bad;
  } cases[] = {
      {"forever", {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0}, 0,
       false},
      {"animexts", {11, 'A', 'N', 'I', 'M', 'E', 'X', 'T', 'S', '1', '.', '0', 3, 1, 5, 1, 0},
       261, false},
      {"bad_length",
       {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 2, 1, 7, 4, 1, 2, 3, 4, 0}, -1,
       true},
      {"no_data_block", {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0}, -1, true},
      {"no_terminator",
       {11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 9, 0, 2, 1, 1, 0}, 9,
       true},
  };
  for (const Case& c : cases) {
    Bytes gif = Builder()
                    .screen(1, 1, 4)
                    .raw({0x21, 0xFF})
                    .raw(c.ext)
                    .image({.codes = {4, 1, 5}})
                    .trailer()
                    .bytes();
    Gif_StreamPtr gfs = read_record(gif, 0);
    ASSERT_TRUE(gfs) << c.name;
    EXPECT_EQ(gfs->loopcount, c.loopcount) << c.name;
    // The image is found only if the sub-blocks of a bad extension were skipped up to their
    // terminator.
    EXPECT_EQ(gfs->nimages, 1) << c.name;
    // Loop extensions live on in loopcount alone, so a writer that goes through the list will not
    // meet them there.
    EXPECT_FALSE(gfs->extensions) << c.name;
    std::vector<Call> want;
    if (c.bad) want.push_back({1, "bad loop extension", 0});
    want.push_back(end_call);
    EXPECT_EQ(calls, want) << c.name;
  }
  EXPECT_EQ(read_record(small_gif(0), 0)->loopcount, -1);
}

TEST(Stream, OtherExtensionsStoredPacketized) {
  // For kind 0xFF the first sub-block is the application name and is kept apart from the data. It
  // need not have the usual 11 bytes, as "SHORT" shows.
  Bytes gif = Builder()
                  .screen(1, 1, 4)
                  .extension(0xFF, {{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P'},
                                    {'a', 'b'},
                                    {'c'}})
                  .image({.codes = {4, 1, 5}})
                  .extension(0x01, {{1, 2, 3}})
                  .extension(0x02, {})  // without sub-blocks: not stored
                  .raw({0x21, 0xFF, 0})  // no identifier either
                  .image({.codes = {4, 1, 5}})
                  .extension(0xFF, {{'S', 'H', 'O', 'R', 'T'}, {'z'}})
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, 0);
  ASSERT_TRUE(gfs);
  EXPECT_EQ(calls, std::vector<Call>{end_call});
  struct Want {
    int kind;
    const char* appname;
    // Packetized data keeps each sub-block's length byte, so {'a','b'} and {'c'} become 2 a b 1 c.
    // The final zero is not part of it.
    Bytes data;
    // The number of images read before the extension, which preserves its place in the file.
    int position;
  } want[] = {
      {0xFF, "XMP DataXMP", {2, 'a', 'b', 1, 'c'}, 0},
      {0x01, nullptr, {3, 1, 2, 3}, 1},
      {0xFF, "SHORT", {1, 'z'}, 2},
  };
  // The list is in file order, across images.
  const Gif_Extension* gfex = gfs->extensions;
  for (const Want& w : want) {
    ASSERT_TRUE(gfex);
    EXPECT_EQ(gfex->kind, w.kind);
    if (w.appname) {
      EXPECT_STREQ(gfex->appname, w.appname);
      EXPECT_EQ(gfex->applength, static_cast<int>(strlen(w.appname)));
    } else {
      EXPECT_FALSE(gfex->appname);
    }
    EXPECT_EQ(Bytes(gfex->data, gfex->data + gfex->length), w.data);
    // One zero byte follows the data and is not counted in length.
    EXPECT_EQ(gfex->data[gfex->length], 0);
    EXPECT_EQ(gfex->packetized, 1);
    EXPECT_EQ(gfex->position, w.position);
    EXPECT_EQ(gfex->stream, gfs.get());
    // The data is a copy that the extension owns, so it does not depend on the record.
    EXPECT_TRUE(gfex->free_data);
    gfex = gfex->next;
  }
  EXPECT_FALSE(gfex);
}

TEST(Stream, KeptCompressedData) {
  // Sub-blocks of 2 bytes, so the comparison covers several length bytes: compressed data is kept
  // with its framing, from the minimum code size to the terminator.
  Bytes data = gifbuild::lzw_data(2, gifbuild::codes_for_pixels(2, gifbuild::pixels("1230")), 2);
  Bytes gif = Builder()
                  .screen(4, 1, 4)
                  .image({.width = 4, .raw_data = true, .data = data})
                  .trailer()
                  .bytes();
  const uint8_t* begin = gif.data();
  const uint8_t* end = gif.data() + gif.size();
  for (int flags : {int(READ_KEEP_COMPRESSED), int(READ_BORROW_DATA),
                    READ_KEEP_COMPRESSED | READ_DECODE_PIXELS}) {
    Gif_StreamPtr gfs = read_record(gif, flags);
    ASSERT_TRUE(gfs);
    Gif_Image* gfi = gfs->images[0];
    ASSERT_TRUE(gfi->compressed);
    EXPECT_EQ(Bytes(gfi->compressed, gfi->compressed + gfi->compressed_len), data);
    bool inside = gfi->compressed >= begin && gfi->compressed < end;
    // Borrowed data points into the record itself and has no free function. Such a stream must not
    // be used for its compressed bytes once the record's memory is gone.
    EXPECT_EQ(inside, flags == READ_BORROW_DATA) << flags;
    EXPECT_EQ(gfi->free_compressed == nullptr, flags == READ_BORROW_DATA) << flags;
    EXPECT_EQ(gfi->img != nullptr, (flags & READ_DECODE_PIXELS) != 0) << flags;
  }
  // From a file the bytes are copied block by block, the same bytes.
  FILE* f = file_of(gif);
  // A file has no memory to borrow from, so READ_BORROW_DATA still gives a copy that the image
  // owns and that remains valid after fclose.
  Gif_StreamPtr gfs(Gif_FullReadFile(f, READ_KEEP_COMPRESSED | READ_BORROW_DATA, "f", collect));
  fclose(f);
  ASSERT_TRUE(gfs);
  Gif_Image* gfi = gfs->images[0];
  EXPECT_EQ(Bytes(gfi->compressed, gfi->compressed + gfi->compressed_len), data);
  EXPECT_TRUE(gfi->free_compressed);
  EXPECT_FALSE(gfi->img);
}

TEST(Stream, LargeCompressedDataFromFile) {
  // More than the initial buffer: several doublings.
  Bytes px(300 * 40);
  // Cycles through the 16 values, so that a lost or repeated block would shift the pattern.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 % 16);
  Bytes data = gifbuild::lzw_data(4, gifbuild::codes_for_pixels(4, px));
  Bytes gif = Builder()
                  .screen(300, 40, 16)
                  .image({.width = 300, .height = 40, .raw_data = true, .data = data})
                  .trailer()
                  .bytes();
  FILE* f = file_of(gif);
  calls.clear();
  Gif_StreamPtr gfs(Gif_FullReadFile(f, READ_KEEP_COMPRESSED | READ_DECODE_PIXELS, "f", collect));
  fclose(f);
  ASSERT_TRUE(gfs);
  Gif_Image* gfi = gfs->images[0];
  EXPECT_EQ(Bytes(gfi->compressed, gfi->compressed + gfi->compressed_len), data);
  // Reads 12,000 pixels from the first row pointer on, which relies on the rows lying one after
  // another without gaps.
  EXPECT_EQ(Bytes(gfi->img[0], gfi->img[0] + px.size()), px);
  EXPECT_EQ(calls, std::vector<Call>{end_call});
}

TEST(Stream, WithoutDataFlagsImagesAreSkipped) {
  // Flags of 0 ask for neither pixels nor compressed bytes; the data is passed over and its codes
  // are not judged.
  Gif_StreamPtr gfs = read_record(small_gif(2), 0);
  ASSERT_TRUE(gfs);
  EXPECT_FALSE(gfs->images[0]->img);
  EXPECT_FALSE(gfs->images[0]->compressed);
  EXPECT_EQ(calls, std::vector<Call>{end_call});
}

// The second image has 8 colors, so clear is 8 and end is 9. Its single code 7 leaves one of two
// pixels unset, and the message must carry image index 1.
TEST(Stream, LocalColorTableAndProblemsInLaterImages) {
  Bytes gif = Builder()
                  .screen(2, 1)
                  .image({.width = 2, .codes = {4, 1, 2, 5}})
                  .image({.width = 2, .local_colors = 8, .min_code_size = 3, .codes = {8, 7, 9}})
                  .trailer()
                  .bytes();
  Gif_StreamPtr gfs = read_record(gif, READ_DECODE_PIXELS);
  ASSERT_TRUE(gfs);
  // Without a global table, and with no local one in the first image, both colormaps stay null and
  // the image is still decoded.
  EXPECT_FALSE(gfs->global);
  EXPECT_FALSE(gfs->images[0]->local);
  ASSERT_TRUE(gfs->images[1]->local);
  EXPECT_EQ(gfs->images[1]->local->ncol, 8);
  EXPECT_EQ(gfs->images[1]->local->refcount, 1);
  EXPECT_EQ(calls, (std::vector<Call>{{1, "missing 1 pixels of image data", 1}, end_call}));
}

TEST(Stream, DefaultHandler) {
  Bytes gif = Builder().screen(1, 1).raw({5}).bytes();
  // Gif_ReadRecord takes no handler argument and uses this process-wide one. It is reset right
  // after the read so that later tests do not log through it.
  Gif_SetErrorHandler(collect);
  calls.clear();
  Gif_Record rec{gif.data(), static_cast<uint32_t>(gif.size())};
  Gif_StreamPtr gfs(Gif_ReadRecord(&rec));
  Gif_SetErrorHandler(nullptr);
  EXPECT_EQ(calls, (std::vector<Call>{{1, "unknown block type 5 at file offset 13", 0}, end_call}));
  // With no handler at all, errors are still counted.
  calls.clear();
  gfs.reset(Gif_ReadRecord(&rec));
  EXPECT_TRUE(calls.empty());
  // errors is kept by the stream, so a caller without a handler can still tell that something was
  // wrong.
  EXPECT_EQ(gfs->errors, 1u);
}

}  // namespace

// Assembly trusts these values in place of a scan, so they must be exactly the pixels' set,
// also where damaged data stops short, runs past the image or holds bad codes. Decoding the
// values alone must find the same set and report the same problems with the same result.
TEST(Uncompress, ValuesAreExactlyThoseOfThePixels) {
  for (const char* folder : {"real", "damaged"}) {
    for (const auto& path : testsupport::corpus_files(folder)) {
      const std::vector<uint8_t> bytes = testsupport::read_bytes(path);
      Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
      Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, collect));
      // Some damaged files are not recognized as a GIF at all and have no images to check.
      if (!gfs) continue;
      for (int i = 0; i < gfs->nimages; ++i) {
        Gif_Image* gfi = gfs->images[i];
        // 2^24 is about 16.8 million pixels. The factors are widened first because 65535 x 65535
        // does not fit an int.
        if (size_t(gfi->width) * gfi->height > (size_t(1) << 24)) continue;  // the bombs
        // Pixels that are already there would make the decode below return 2 without decoding
        // anything.
        Gif_ReleaseUncompressedImage(gfi);
        uint8_t values_only[256];
        calls.clear();
        // Runs before the pixel decode, while the image has no pixels. Its calls are copied
        // because the log is cleared for the second run.
        const int values_result = gif_decode_values(gfs.get(), gfi, collect, values_only);
        const std::vector<Call> values_calls = calls;
        uint8_t shown[256];
        // Filled with a value that is neither 0 nor 1, so an entry the decoder forgets to write
        // cannot pass by chance.
        std::memset(shown, 0xEE, sizeof shown);
        calls.clear();
        const int result = Gif_UncompressImageValues(gfs.get(), gfi, collect, shown);
        // An image without pixels offers nothing to scan.
        if (!gfi->img) continue;
        ASSERT_EQ(values_result, result) << path.filename() << " #" << i;
        // The messages must match in text, order and image index, so a caller may choose either
        // way of decoding without changing what the user sees.
        ASSERT_EQ(values_calls, calls) << path.filename() << " #" << i;
        ASSERT_EQ(std::memcmp(values_only, shown, sizeof shown), 0) << path.filename() << " #" << i;
        // Flags are exactly 0 or 1. An entry set for a value that no pixel has fails just as an
        // unset one does, for example when the value occurs only in surplus pixels that were cut
        // off.
        uint8_t scanned[256] = {};
        for (int y = 0; y < gfi->height; ++y)
          for (int x = 0; x < gfi->width; ++x) scanned[gfi->img[y][x]] = 1;
        for (int v = 0; v < 256; ++v)
          ASSERT_EQ(shown[v], scanned[v]) << path.filename() << " #" << i << " value " << v;
      }
    }
  }
}
