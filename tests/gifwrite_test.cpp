// The GIF writer: exact bytes where the format fixes them, and round trips checked by giflib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "animation.h"
#include "corpus.h"
#include "gif.h"
#include "giforacle.h"
#include "gifwrite.h"
#include "readcalls.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::compare;
using testsupport::oracle_read_bytes;
using testsupport::quiet;

std::string hex(const Bytes& b, size_t from = 0, size_t count = 48) {
  std::string s;
  char buf[4];
  for (size_t i = from; i < b.size() && i < from + count; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", b[i]);
    s += buf;
  }
  return s;
}

// Have/want with the first differing offset.
std::string diff_bytes(const Bytes& have, const Bytes& want) {
  size_t i = 0;
  while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
  if (i == have.size() && i == want.size()) return {};
  size_t from = i > 8 ? i - 8 : 0;
  return "first difference at offset " + std::to_string(i) + "\n have: " + hex(have, from) +
         "\n want: " + hex(want, from);
}

Gif_Colormap* make_colormap(int ncol) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(ncol, std::max(ncol, 1));
  for (int i = 0; i < ncol; ++i) {
    gfcm->col[i] = Gif_Color{};
    gfcm->col[i].c.comp = {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)};
  }
  return gfcm;
}

Gif_Image* add_image(Gif_Stream* gfs, int width, int height, const Bytes& pixels,
                     bool interlace = false) {
  Gif_Image* gfi = testsupport::add_frame(
      gfs, {.width = width, .height = height, .pixels = pixels});
  gfi->interlace = interlace;
  return gfi;
}

// A stream with a global colormap and one image of the given pixels.
Gif_StreamPtr one_image_stream(int width, int height, const Bytes& pixels, int ncol = 4) {
  Gif_StreamPtr gfs(Gif_NewStream());
  if (ncol > 0) {
    gfs->global = make_colormap(ncol);
    gfs->global->refcount++;
  }
  add_image(gfs.get(), width, height, pixels);
  return gfs;
}

Bytes write_file(Gif_Stream* gfs, const Gif_CompressInfo* info = nullptr, int* result = nullptr) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  int r = Gif_FullWriteFile(gfs, info, f);
  std::fclose(f);
  if (result) *result = r;
  Bytes out(data, data + size);
  std::free(data);
  return out;
}

Gif_CompressInfo info_with(int flags, int loss = 0) {
  Gif_CompressInfo info{};
  info.flags = flags;
  info.loss = loss;
  return info;
}

Bytes compressed_of(const Gif_Image* gfi) {
  return Bytes(gfi->compressed, gfi->compressed + gfi->compressed_len);
}

Bytes noise(size_t n, int colors, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes p(n);
  for (auto& v : p) v = uint8_t(rng() % unsigned(colors));
  return p;
}

// The codes of LZW data read with a decoder's width rules (tests need to see clears).
std::vector<int> read_codes(const Bytes& lzw) {
  Bytes packed;
  size_t i = 1;
  while (i < lzw.size() && lzw[i]) {
    packed.insert(packed.end(), lzw.begin() + long(i) + 1, lzw.begin() + long(i) + 1 + lzw[i]);
    i += lzw[i] + 1u;
  }
  const int m = lzw[0], clear = 1 << m;
  int bits = m + 1, next = clear + 1;
  std::vector<int> codes;
  size_t bitpos = 0;
  while (bitpos + size_t(bits) <= packed.size() * 8) {
    int code = 0;
    for (int b = 0; b < bits; ++b, ++bitpos)
      code |= ((packed[bitpos / 8] >> (bitpos % 8)) & 1) << b;
    codes.push_back(code);
    if (code == clear) {
      bits = m + 1;
      next = clear + 1;
    } else if (code == clear + 1) {
      break;
    } else if (next < 4096 && ++next == (1 << bits) && bits < 12) {
      ++bits;
    }
  }
  return codes;
}

// ---------------------------------------------------------------------------------------------
// LZW data, byte for byte

TEST(LzwBytes, WorkedExamples) {
  struct Case {
    const char* name;
    int width, height;
    Bytes pixels;
    Bytes want;
  } cases[] = {
      {"no pixels: clear and end in one sub-block", 0, 0, {}, {0x02, 0x01, 0x2C, 0x00}},
      {"1x1 pixel 0", 1, 1, {0}, {0x02, 0x02, 0x44, 0x01, 0x00}},
      // Codes 4 0 1 2 in 3 bits, then 3 6 8 5 in 4 bits once next_code passes 8.
      {"width grows after the third code", 4, 2, {0, 1, 2, 3, 0, 1, 2, 3},
       {0x02, 0x04, 0x44, 0x34, 0x86, 0x05, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gfs = one_image_stream(c.width, c.height, c.pixels);
    Gif_Image* gfi = gfs->images[0];
    EXPECT_TRUE(Gif_CompressImage(gfs.get(), gfi));
    EXPECT_EQ(diff_bytes(compressed_of(gfi), c.want), "");
  }
}

TEST(LzwBytes, CodeWidthsFollowTheDecoder) {
  // A long run grows the table one entry per code through every width up to 12 bits.
  for (int m = 2; m <= 8; ++m) {
    SCOPED_TRACE("min code size " + std::to_string(m));
    const int width = 300, height = 200;
    Bytes pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7 + i / 13) % (1u << m));
    auto gfs = one_image_stream(width, height, pixels, 1 << m);
    EXPECT_TRUE(Gif_CompressImage(gfs.get(), gfs->images[0]));
    Bytes lzw = compressed_of(gfs->images[0]);
    ASSERT_EQ(lzw[0], m);
    std::vector<int> codes = read_codes(lzw);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 1 << m);
    EXPECT_EQ(codes.back(), (1 << m) + 1);
    auto want = oracle_read_bytes(write_file(gfs.get()));
    EXPECT_EQ(compare(*gfs, want), "");
  }
}

TEST(LzwBytes, ClearWhenFullClearsAtTheFirstFullTable) {
  // Noise never finds long strings, so the table fills after a fixed number of codes: one
  // entry per code from clear + 2 up to 4094, and the code that would define 4094 becomes the
  // clear instead.
  for (int m : {2, 8}) {
    SCOPED_TRACE("min code size " + std::to_string(m));
    Bytes pixels = noise(200 * 200, 1 << m, 7);
    auto gfs = one_image_stream(200, 200, pixels, 1 << m);
    Gif_CompressInfo info = info_with(Gif_CompressClearWhenFull);
    EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfs->images[0], &info));
    std::vector<int> codes = read_codes(compressed_of(gfs->images[0]));
    const int clear = 1 << m;
    std::vector<size_t> clears;
    for (size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == clear) clears.push_back(i);
    ASSERT_GE(clears.size(), 3u);
    for (size_t k = 1; k < clears.size(); ++k)
      EXPECT_EQ(clears[k] - clears[k - 1] - 1, size_t(4094 - (clear + 2))) << "clear " << k;
    auto want = oracle_read_bytes(write_file(gfs.get()));
    EXPECT_EQ(compare(*gfs, want), "");
  }
}

// Runs of one value are crossed along their chain of strings, one, two, three... pixels long,
// which must give the codes the pixel-by-pixel walk gives, up to and past the longest chain
// kept for jumping, with few and with many values, and through clears.
TEST(LzwBytes, RunsOfOneValueFollowTheirChain) {
  // 1 + 2 + ... + 40 pixels of value 1 code as one string each, codes 6, 7, ... after the
  // first; then a 2 ends the last string.
  {
    Bytes pixels(820, 1);
    pixels.push_back(2);
    auto gfs = one_image_stream(int(pixels.size()), 1, pixels);
    ASSERT_EQ(Gif_CompressImage(gfs.get(), gfs->images[0]), 1);
    std::vector<int> codes = read_codes(compressed_of(gfs->images[0]));
    std::vector<int> want = {4, 1};
    for (int k = 2; k <= 40; ++k) want.push_back(4 + k);
    want.insert(want.end(), {2, 5});
    EXPECT_EQ(codes, want);
  }
  std::mt19937 random(11);
  for (int ncol : {2, 4, 16, 256}) {
    SCOPED_TRACE(std::to_string(ncol) + " colors");
    const int width = 1500, height = 400;
    Bytes pixels;
    while (pixels.size() < size_t(width) * height) {
      // Mostly long runs, some far past 256 pixels, with noise between them.
      const size_t run = random() % 4 == 0 ? random() % 3000 : random() % 300;
      pixels.insert(pixels.end(), run, uint8_t(random() % unsigned(ncol)));
      for (auto k = random() % 5; k > 0; --k) pixels.push_back(uint8_t(random() % unsigned(ncol)));
    }
    pixels.resize(size_t(width) * height);
    for (bool interlace : {false, true}) {
      auto gfs = one_image_stream(width, height, pixels, ncol);
      gfs->images[0]->interlace = interlace;
      ASSERT_EQ(Gif_CompressImage(gfs.get(), gfs->images[0]), 1);
      EXPECT_EQ(compare(*gfs, oracle_read_bytes(write_file(gfs.get()))), "");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Clearing heuristic, through the encoder entry

struct EncodeResult {
  Bytes lzw;
  int cleared;
};

EncodeResult encode(Gif_Stream* gfs, Gif_Image* gfi, int min_code_bits, int flags,
                    Gif_CodeTable* shared = nullptr) {
  Gif_CodeTable own;
  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  grr.gcinfo = info_with(flags);
  write_compressed_data(gfs, gfi, min_code_bits, shared ? shared : &own, &grr);
  EncodeResult r{Bytes(grr.v, grr.v + grr.pos), grr.cleared};
  Gif_Free(grr.v);
  return r;
}

// Writes the stream's one image with these borrowed LZW bytes and compares giflib's reading of
// the file with the image's pixels; empty when they agree.
std::string decodes_back(Gif_Stream* gfs, Bytes& lzw) {
  Gif_Image* gfi = gfs->images[0];
  gfi->compressed = lzw.data();
  gfi->compressed_len = uint32_t(lzw.size());
  Bytes file = write_file(gfs);
  gfi->compressed = nullptr;
  gfi->compressed_len = 0;
  return compare(*gfs, oracle_read_bytes(file));
}

// A table serves image after image. Strings left from a full image wait for the next
// image's start to be wiped; a few are cleared one by one at the image's end. Either way the
// next image must code as with a fresh table.
TEST(LzwTable, CarriedFromImageToImageKeepsNothing) {
  struct Case {
    int width, height, colors;
  };
  const Case cases[] = {
      {300, 200, 256},  // clears and rewinds, ends with a full table
      {16, 16, 200},    // a few strings
      {40, 30, 256},    // near the count cleared one by one
      {16, 16, 200},    // the same place again, other pixels
      {50, 50, 3},      // few values: the direct table
      {300, 200, 256},
      {1, 1, 2},
      {17, 13, 256},
  };
  Gif_CodeTable shared;
  unsigned seed = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto gfs = one_image_stream(c.width, c.height, noise(size_t(c.width) * c.height, c.colors,
                                                         ++seed), 256);
    const EncodeResult fresh = encode(gfs.get(), gfs->images[0], 8, 0);
    // Coded twice: a string left over from the first time would be found before its turn.
    for (int time = 0; time < 2; ++time) {
      const EncodeResult reused = encode(gfs.get(), gfs->images[0], 8, 0, &shared);
      EXPECT_EQ(diff_bytes(reused.lzw, fresh.lzw), "");
    }
  }
}

TEST(LzwHeuristic, ShortRunsClearEarlyAndRewind) {
  Bytes pixels = noise(500 * 400, 256, 11);
  auto gfs = one_image_stream(500, 400, pixels, 256);
  EncodeResult r = encode(gfs.get(), gfs->images[0], 8, 0);
  EXPECT_EQ(r.cleared, 1);
  // The heuristic picks its clear points; the pixels must survive every rewind.
  EXPECT_EQ(decodes_back(gfs.get(), r.lzw), "");
}

TEST(LzwHeuristic, FullTableKeptNearTheEnd) {
  // Four values under 8-bit codes: strings average above 36 / 8 pixels, and once the table is
  // full the rest of the image is too short to pay for a clear, so the table stays frozen.
  Bytes pixels = noise(300 * 100, 4, 1);
  auto gfs = one_image_stream(300, 100, pixels, 256);
  EncodeResult r = encode(gfs.get(), gfs->images[0], 8, 0);
  EXPECT_EQ(r.cleared, 0);
  std::vector<int> codes = read_codes(r.lzw);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 256), 1);
  EXPECT_GT(codes.size(), size_t(4096 - 258 + 1000));
  EXPECT_EQ(decodes_back(gfs.get(), r.lzw), "");
}

TEST(LzwHeuristic, TryBothKeepsTheShorterEncoding) {
  Bytes pixels = noise(300 * 300, 16, 3);
  // Smooth areas between the noise make the two strategies differ.
  for (size_t i = 0; i < pixels.size(); i += 2000) std::fill_n(pixels.begin() + long(i), 900, 1);
  auto gfs = one_image_stream(300, 300, pixels, 16);
  Gif_Image* gfi = gfs->images[0];
  size_t heuristic = encode(gfs.get(), gfi, 4, 0).lzw.size();
  size_t when_full = encode(gfs.get(), gfi, 4, Gif_CompressClearWhenFull).lzw.size();
  Gif_CompressInfo info = info_with(Gif_CompressTryBoth);
  EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfi, &info));
  EXPECT_EQ(gfi->compressed_len, std::min(heuristic, when_full));
  // The kept encoding is what a plain write reuses; it must hold the same pixels.
  EXPECT_EQ(compare(*gfs, oracle_read_bytes(write_file(gfs.get()))), "");
}

TEST(LzwHeuristic, KeepSmallerLeavesShorterStoredData) {
  auto gfs = one_image_stream(40, 40, noise(1600, 4, 5));
  Gif_Image* gfi = gfs->images[0];
  EXPECT_TRUE(Gif_CompressImage(gfs.get(), gfi));
  const uint32_t fresh_len = gfi->compressed_len;
  // A stored form shorter than any fresh one stays; without the flag it is replaced.
  static uint8_t tiny[] = {0x02, 0x01, 0x2C, 0x00};
  Gif_ReleaseCompressedImage(gfi);
  gfi->compressed = tiny;
  gfi->compressed_len = sizeof tiny;
  Gif_CompressInfo keep = info_with(Gif_CompressKeepSmaller);
  EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfi, &keep));
  EXPECT_EQ(gfi->compressed, tiny);
  EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfi, nullptr));
  EXPECT_NE(gfi->compressed, tiny);
  EXPECT_EQ(gfi->compressed_len, fresh_len);
  EXPECT_TRUE(gfi->free_compressed != nullptr);
}

// ---------------------------------------------------------------------------------------------
// Stream layout

TEST(StreamLayout, VersionChoice) {
  struct Case {
    const char* name;
    std::function<void(Gif_Stream*)> change;
    const char* want;
  } cases[] = {
      {"plain image", [](Gif_Stream*) {}, "GIF87a"},
      {"delay 1", [](Gif_Stream* s) { s->images[0]->delay = 1; }, "GIF89a"},
      {"disposal 2", [](Gif_Stream* s) { s->images[0]->disposal = 2; }, "GIF89a"},
      {"transparent 0", [](Gif_Stream* s) { s->images[0]->transparent = 0; }, "GIF89a"},
      {"loop forever", [](Gif_Stream* s) { s->loopcount = 0; }, "GIF89a"},
      {"image name", [](Gif_Stream* s) { s->images[0]->identifier = Gif_CopyString("a"); },
       "GIF89a"},
      {"image comment",
       [](Gif_Stream* s) {
         s->images[0]->comment = Gif_NewComment();
         Gif_AddComment(s->images[0]->comment, "c", 1);
       },
       "GIF89a"},
      {"stream comment",
       [](Gif_Stream* s) {
         s->comment = Gif_NewComment();
         Gif_AddComment(s->comment, "c", 1);
       },
       "GIF89a"},
      {"extension alone",
       [](Gif_Stream* s) {
         static uint8_t body[] = {'x'};
         Gif_Extension* e = Gif_NewExtension(0x77, nullptr, 0);
         e->data = body;
         e->length = 1;
         EXPECT_TRUE(Gif_AddExtension(s, e, 0));
       },
       "GIF87a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gfs = one_image_stream(2, 1, {0, 1});
    c.change(gfs.get());
    Bytes file = write_file(gfs.get());
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), c.want);
    EXPECT_EQ(oracle_read_bytes(file).error, "");
  }
}

TEST(StreamLayout, ColorTableSizes) {
  struct Case {
    const char* name;
    int ncol, flags, transparent;
    int want_size;
  } cases[] = {
      {"3 colors pad to 4", 3, 0, -1, 4},
      {"1 color gives 2", 1, 0, -1, 2},
      {"300 colors cap at 256", 300, 0, -1, 256},
      {"transparent beyond the table, not careful", 4, 0, 6, 4},
      {"careful grows to hold the transparent index", 4, Gif_CompressCareful, 6, 8},
      {"no colors, no table", 0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gfs = one_image_stream(1, 1, {0}, c.ncol);
    gfs->images[0]->transparent = int16_t(c.transparent);
    Gif_CompressInfo info = info_with(c.flags);
    Bytes file = write_file(gfs.get(), &info);
    const uint8_t packed = file[10];
    if (c.want_size == 0) {
      EXPECT_EQ(packed, 0x70);
      continue;
    }
    EXPECT_EQ(packed & 0x80, 0x80);
    EXPECT_EQ(2 << (packed & 7), c.want_size);
    // Colors as given, then black up to the table size.
    for (int i = 0; i < c.want_size; ++i) {
      const uint8_t* rgb = &file[13 + 3 * size_t(i)];
      Gif_Color want{};
      if (i < c.ncol) want = gfs->global->col[i];
      EXPECT_EQ(rgb[0], want.c.comp.red) << "entry " << i;
      EXPECT_EQ(rgb[1], want.c.comp.green) << "entry " << i;
      EXPECT_EQ(rgb[2], want.c.comp.blue) << "entry " << i;
    }
    EXPECT_EQ(file[13 + 3 * size_t(c.want_size)], 0x21 * (c.transparent >= 0) +
                                                       0x2C * (c.transparent < 0));
  }
}

TEST(StreamLayout, LocalTableAndInterlaceBits) {
  auto gfs = one_image_stream(3, 5, {0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2});
  Gif_Image* gfi = gfs->images[0];
  gfi->local = make_colormap(8);
  gfi->local->refcount++;
  gfi->interlace = 1;
  gfi->left = 7;
  Bytes file = write_file(gfs.get());
  // Header 6, screen 7, global table 12, then the descriptor.
  const Bytes want_descriptor = {0x2C, 7, 0, 0, 0, 3, 0, 5, 0, 0x80 | 0x40 | 2};
  EXPECT_EQ(diff_bytes(Bytes(file.begin() + 25, file.begin() + 35), want_descriptor), "");
  EXPECT_EQ(compare(*gfs, oracle_read_bytes(file)), "");
}

// Top-level blocks of a GIF file after the screen and global table: "ext:XX" with the
// extension label, "image", "trailer".
std::vector<std::string> block_sequence(const Bytes& f) {
  std::vector<std::string> seq;
  size_t i = 13;
  if (f[10] & 0x80) i += 3 * (2u << (f[10] & 7));
  auto skip_subblocks = [&] {
    while (i < f.size() && f[i]) i += f[i] + 1u;
    ++i;
  };
  while (i < f.size()) {
    if (f[i] == 0x21) {
      char label[8];
      std::snprintf(label, sizeof label, "ext:%02X", f[i + 1]);
      seq.emplace_back(label);
      i += 2;
      skip_subblocks();
    } else if (f[i] == 0x2C) {
      seq.emplace_back("image");
      uint8_t packed = f[i + 9];
      i += 10;
      if (packed & 0x80) i += 3 * (2u << (packed & 7));
      ++i;  // minimum code size
      skip_subblocks();
    } else {
      seq.emplace_back(f[i] == 0x3B ? "trailer" : "junk");
      ++i;
    }
  }
  return seq;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(StreamLayout, ExtensionsCommentsAndNamesInPlace) {
  auto gfs = one_image_stream(1, 1, {0});
  add_image(gfs.get(), 1, 1, {1});
  gfs->loopcount = 3;
  // giflib mis-reads extensions without sub-blocks, so each carries one byte.
  static uint8_t body[] = {'x'};
  auto add_ext = [&](int kind, int pos) {
    Gif_Extension* e = Gif_NewExtension(kind, nullptr, 0);
    e->data = body;
    e->length = 1;
    EXPECT_TRUE(Gif_AddExtension(gfs.get(), e, pos));
  };
  add_ext(0x01, 0);
  add_ext(0x02, 1);
  add_ext(0x03, 2);
  Gif_Image* second = gfs->images[1];
  second->comment = Gif_NewComment();
  Gif_AddComment(second->comment, "hello", 5);
  second->identifier = Gif_CopyString("two");
  second->delay = 5;
  gfs->comment = Gif_NewComment();
  Gif_AddComment(gfs->comment, "end", 3);
  Bytes file = write_file(gfs.get());
  EXPECT_EQ(join(block_sequence(file)),
            "ext:FF ext:01 image ext:02 ext:FE ext:CE ext:F9 image ext:03 ext:FE trailer");
  const Bytes loop = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                      'E',  '2',  '.',  '0', 0x03, 0x01, 0x03, 0x00, 0x00};
  EXPECT_EQ(diff_bytes(Bytes(file.begin() + 25, file.begin() + 44), loop), "");
  auto want = oracle_read_bytes(file);
  EXPECT_EQ(compare(*gfs, want), "");
}

TEST(StreamLayout, UnsortedExtensionsGoAfterTheLastImage) {
  auto gfs = one_image_stream(1, 1, {0});
  add_image(gfs.get(), 1, 1, {1});
  Gif_Extension* a = Gif_NewExtension(0x05, nullptr, 0);
  Gif_Extension* b = Gif_NewExtension(0x06, nullptr, 0);
  static uint8_t byte[] = {7};
  a->data = b->data = byte;
  a->length = b->length = 1;
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), a, 1));
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), b, 1));
  b->position = 0;  // the list is no longer sorted
  EXPECT_EQ(join(block_sequence(write_file(gfs.get()))),
            "image ext:05 image ext:06 trailer");
}

TEST(StreamLayout, ExtensionBodies) {
  auto gfs = one_image_stream(1, 1, {0});
  // A plain application body: identifier block, then the body as sub-blocks.
  Gif_Extension* app = Gif_NewExtension(0xFF, "ABCDEFGH1.0", 11);
  static uint8_t body[300];
  for (int i = 0; i < 300; ++i) body[i] = uint8_t(i);
  app->data = body;
  app->length = sizeof body;
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), app, 0));
  // Packetized data as read goes out unchanged.
  Gif_Extension* pk = Gif_NewExtension(0x99, nullptr, 0);
  static uint8_t packets[] = {2, 'h', 'i', 1, '!'};
  pk->data = packets;
  pk->length = sizeof packets;
  pk->packetized = 1;
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), pk, 0));
  // Broken packets would break the file; they go out as a plain body.
  Gif_Extension* bad = Gif_NewExtension(0x98, nullptr, 0);
  static uint8_t broken[] = {9, 'x'};
  bad->data = broken;
  bad->length = sizeof broken;
  bad->packetized = 1;
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), bad, 0));
  // Not written at all: a negative kind, or no data (other readers lose the next image).
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), Gif_NewExtension(-1, nullptr, 0), 0));
  EXPECT_TRUE(Gif_AddExtension(gfs.get(), Gif_NewExtension(0x97, nullptr, 0), 0));

  Bytes file = write_file(gfs.get());
  Bytes want = {0x21, 0xFF, 11, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '1', '.', '0', 255};
  want.insert(want.end(), body, body + 255);
  want.push_back(45);
  want.insert(want.end(), body + 255, body + 300);
  want.insert(want.end(), {0, 0x21, 0x99, 2, 'h', 'i', 1, '!', 0, 0x21, 0x98, 2, 9, 'x', 0, 0x2C});
  EXPECT_EQ(diff_bytes(Bytes(file.begin() + 25, file.begin() + 25 + long(want.size())), want), "");
  EXPECT_EQ(oracle_read_bytes(file).error, "");
}

TEST(StreamLayout, CommentSubBlocksAndGraphicControl) {
  struct Case {
    int length;
    std::vector<int> blocks;
  } cases[] = {{600, {255, 255, 90}}, {255, {255}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("comment of " + std::to_string(c.length));
    auto gfs = one_image_stream(1, 1, {0});
    Gif_Image* gfi = gfs->images[0];
    gfi->comment = Gif_NewComment();
    Gif_AddCommentTake(gfi->comment, static_cast<char*>(std::calloc(c.length + 1, 1)), c.length);
    gfi->transparent = 1;
    gfi->disposal = 3;
    gfi->delay = 0x1234;
    Bytes file = write_file(gfs.get());
    size_t i = 25;
    // An empty comment is not written: other readers lose the next image over 21 FE 00.
    if (c.length > 0) {
      ASSERT_EQ(file[i], 0x21);
      ASSERT_EQ(file[i + 1], 0xFE);
      i += 2;
      for (int b : c.blocks) {
        EXPECT_EQ(file[i], b);
        i += size_t(b) + 1;
      }
      EXPECT_EQ(file[i++], 0);
    }
    const Bytes gce = {0x21, 0xF9, 0x04, (3 << 2) | 1, 0x34, 0x12, 0x01, 0x00};
    EXPECT_EQ(diff_bytes(Bytes(file.begin() + long(i), file.begin() + long(i) + 8), gce), "");
  }
}

TEST(StreamLayout, ScreenCompletedFromImages) {
  auto gfs = one_image_stream(100, 10, Bytes(1000, 1));
  gfs->images[0]->left = 600;
  gfs->screen_width = 640;
  gfs->screen_height = 480;
  Bytes file = write_file(gfs.get());
  EXPECT_EQ(file[6] | file[7] << 8, 700);
  EXPECT_EQ(file[8] | file[9] << 8, 480);
}

// ---------------------------------------------------------------------------------------------
// Minimum code size and reuse of stored data

TEST(ImageData, MinimumCodeSize) {
  struct Case {
    const char* name;
    uint8_t largest;
    int ncol, flags;
    int want;
  } cases[] = {
      {"largest 1", 1, 256, 0, 2},
      {"largest 4", 4, 256, 0, 3},
      {"largest 200", 200, 256, 0, 8},
      {"careful follows the table", 1, 16, Gif_CompressCareful, 4},
      // A damaged image can hold values past its table; they still need codes.
      {"careful pixel beyond the table", 9, 2, Gif_CompressCareful, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gfs = one_image_stream(3, 1, {0, c.largest, 1}, c.ncol);
    Gif_CompressInfo info = info_with(c.flags);
    EXPECT_TRUE(Gif_FullCompressImage(gfs.get(), gfs->images[0], &info));
    EXPECT_EQ(gfs->images[0]->compressed[0], c.want);
    Gif_ReleaseCompressedImage(gfs->images[0]);
    Bytes file = write_file(gfs.get(), &info);
    EXPECT_EQ(compare(*gfs, oracle_read_bytes(file)), "");
  }
}

TEST(ImageData, StoredDataReuse) {
  // Stored data of code size 8 that decodes to the same 4 pixels the rows hold.
  auto gfs = one_image_stream(4, 1, {0, 1, 2, 3}, 16);
  Gif_Image* gfi = gfs->images[0];
  gfi->local = make_colormap(16);
  gfi->local->refcount++;
  Gif_CodeTable gfc;
  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  write_compressed_data(gfs.get(), gfi, 8, &gfc, &grr);
  Bytes stored(grr.v, grr.v + grr.pos);
  Gif_Free(grr.v);
  gfi->compressed = stored.data();
  gfi->compressed_len = uint32_t(stored.size());

  auto data_section = [](const Bytes& file) {
    // Header, screen, 16-entry global table, descriptor, 16-entry local table.
    size_t start = 6 + 7 + 48 + 10 + 48;
    return Bytes(file.begin() + long(start), file.end() - 1);
  };
  EXPECT_EQ(diff_bytes(data_section(write_file(gfs.get())), stored), "");
  Gif_CompressInfo careful = info_with(Gif_CompressCareful);
  Bytes recoded = data_section(write_file(gfs.get(), &careful));
  EXPECT_EQ(recoded[0], 4);

  // Stored data cut short would swallow the rest of the file; the rows are coded instead.
  Bytes cut(stored.begin(), stored.end() - 2);
  gfi->compressed = cut.data();
  gfi->compressed_len = uint32_t(cut.size());
  Bytes file = write_file(gfs.get());
  EXPECT_EQ(data_section(file)[0], 2);
  EXPECT_EQ(compare(*gfs, oracle_read_bytes(file)), "");
  gfi->compressed = nullptr;
  gfi->compressed_len = 0;
}

TEST(ImageData, CompressedOnlyImageIsDecodedAndReleased) {
  auto gfs = one_image_stream(20, 20, noise(400, 4, 9));
  Gif_Image* gfi = gfs->images[0];
  EXPECT_TRUE(Gif_CompressImage(gfs.get(), gfi));
  Bytes stored = compressed_of(gfi);
  Bytes want_pixels(gfi->image_data, gfi->image_data + 400);
  Gif_ReleaseUncompressedImage(gfi);
  // Careful mode and a 16-entry table: the stored size 2 no longer fits, so it is re-coded.
  Gif_Colormap* big = make_colormap(16);
  Gif_DeleteColormap(gfs->global);
  gfs->global = big;
  big->refcount++;
  Gif_CompressInfo careful = info_with(Gif_CompressCareful);
  Bytes file = write_file(gfs.get(), &careful);
  EXPECT_EQ(gfi->img, nullptr);
  EXPECT_EQ(compressed_of(gfi), stored);
  auto got = oracle_read_bytes(file);
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].pixels, want_pixels);
}

TEST(Sinks, FailedWriteIsReported) {
  auto gfs = one_image_stream(64, 64, noise(4096, 4, 1));
  FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Gif_FullWriteFile(gfs.get(), nullptr, f), 0);
  std::fclose(f);
  int result = 0;
  write_file(gfs.get(), nullptr, &result);
  EXPECT_EQ(result, 1);
}

// ---------------------------------------------------------------------------------------------
// Round trips through giflib

Gif_StreamPtr read_pixels(const Bytes& file) {
  Gif_Record rec{file.data(), uint32_t(file.size())};
  return Gif_StreamPtr(Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, nullptr, quiet));
}

// Keeps about `budget` pixels of a big stream's images, evenly spread, so sanitizer builds
// stay quick while every file is covered.
void sample_images(Gif_Stream* gfs, uint64_t budget) {
  uint64_t total = 0;
  for (int i = 0; i < gfs->nimages; ++i)
    total += uint64_t(gfs->images[i]->width) * gfs->images[i]->height;
  if (total <= budget) return;
  int keep_every = int((total + budget - 1) / budget);
  for (int i = gfs->nimages - 1; i > 0; --i)
    if (i % keep_every) Gif_RemoveImage(gfs, i);
}

void expect_lossless_round_trip(const std::filesystem::path& path, uint64_t budget) {
  SCOPED_TRACE(path.filename().string());
  Gif_StreamPtr gfs = read_pixels(testsupport::read_bytes(path));
  ASSERT_TRUE(gfs);
  sample_images(gfs.get(), budget);
  Bytes file = write_file(gfs.get());
  EXPECT_EQ(compare(*gfs, oracle_read_bytes(file)), "");
}

TEST(RoundTrip, RealCorpus) {
  for (const auto& path : testsupport::corpus_files("real"))
    expect_lossless_round_trip(path, UINT64_MAX);
}

TEST(RoundTrip, BenchCorpus) {
  for (const auto& path : testsupport::corpus_files("bench"))
    expect_lossless_round_trip(path, 3'000'000);
}

TEST(RoundTrip, SyntheticImages) {
  struct Case {
    const char* name;
    int width, height, colors;
    bool interlace;
    int flags;
    std::function<uint8_t(int x, int y, uint32_t r)> pixel;
  } cases[] = {
      {"noise of every byte value", 700, 9, 256, false, 0,
       [](int, int, uint32_t r) { return uint8_t(r); }},
      {"heuristic rewinds: large noisy image", 1000, 700, 64, false, 0,
       [](int x, int, uint32_t r) { return uint8_t(x % 97 < 60 ? r % 64 : 5); }},
      {"clear when full", 600, 400, 8, false, Gif_CompressClearWhenFull,
       [](int, int, uint32_t r) { return uint8_t(r % 8); }},
      {"interlaced gradient", 333, 77, 256, true, 0,
       [](int x, int y, uint32_t) { return uint8_t(x / 3 + y); }},
      {"careful, values past a small table", 50, 50, 2, false, Gif_CompressCareful,
       [](int, int, uint32_t r) { return uint8_t(r % 7); }},
      {"three spread-out values, a fourth only in the last pixel", 700, 9, 256, false, 0,
       [](int x, int y, uint32_t r) { return uint8_t(x == 699 && y == 8 ? 251 : r % 3 * 100); }},
      {"four values, a fifth appearing late", 1000, 700, 256, false, 0,
       [](int, int y, uint32_t r) { return uint8_t(y == 650 && r % 5 == 0 ? 9 : r % 4 * 60); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    Bytes pixels(size_t(c.width) * c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) pixels[size_t(y) * c.width + x] = c.pixel(x, y, unsigned(rng()));
    auto gfs = one_image_stream(c.width, c.height, pixels, c.colors);
    gfs->images[0]->interlace = c.interlace;
    Gif_CompressInfo info = info_with(c.flags);
    EXPECT_EQ(compare(*gfs, oracle_read_bytes(write_file(gfs.get(), &info))), "");
  }
  for (int m = 2; m <= 8; ++m) {
    SCOPED_TRACE("every value below 2^" + std::to_string(m));
    Bytes pixels = noise(120 * 90, 1 << m, unsigned(m));
    pixels[17] = uint8_t((1 << m) - 1);
    auto gfs = one_image_stream(120, 90, pixels, 1 << m);
    Bytes file = write_file(gfs.get());
    EXPECT_EQ(file[13 + 3 * (size_t(1) << m) + 10], m);
    EXPECT_EQ(compare(*gfs, oracle_read_bytes(file)), "");
  }
}

// Consecutive images with few values are encoded together on one thread; the bytes must be
// those of encoding each alone, whichever image of a pair ends first and whatever paths the
// images around them take.
TEST(PairedImages, SameBytesAsOneByOne) {
  struct Frame {
    const char* what;
    int width, height;
    bool interlace;
    std::function<uint8_t(int x, int y, uint32_t r)> pixel;
  } frames[] = {
      {"three values, noise", 200, 150, false,
       [](int, int, uint32_t r) { return uint8_t(r % 3 * 90 + 7); }},
      {"two values, noise, ending first", 90, 40, false,
       [](int, int, uint32_t r) { return uint8_t(r % 2 * 5); }},
      {"four values in long runs, interlaced", 300, 200, true,
       [](int x, int y, uint32_t) { return uint8_t((x / 37 + y / 11) % 4 * 3); }},
      {"three values in long runs, interlaced", 250, 120, true,
       [](int x, int y, uint32_t) { return uint8_t((x / 23 + y / 7) % 3 + 1); }},
      {"many values", 100, 80, false, [](int, int, uint32_t r) { return uint8_t(r % 200); }},
      {"four values, noise: clears and rewinds", 1000, 700, false,
       [](int, int, uint32_t r) { return uint8_t(r % 4); }},
      {"one pixel, ending at once", 1, 1, false, [](int, int, uint32_t) { return uint8_t(2); }},
      {"three values, ending first", 64, 64, false,
       [](int x, int, uint32_t r) { return uint8_t(r % 3 + x % 2 * 3 > 2 ? 9 : 4); }},
      {"two values, noise", 200, 100, false,
       [](int, int, uint32_t r) { return uint8_t(r % 2 + 1); }},
      {"empty", 0, 0, false, nullptr},
      {"three values, last", 150, 100, false, [](int, int, uint32_t r) { return uint8_t(r % 3); }},
  };
  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->global = make_colormap(256);
  gfs->global->refcount++;
  std::mt19937 rng(5);
  for (const Frame& f : frames) {
    Bytes pixels(size_t(f.width) * f.height);
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) pixels[size_t(y) * f.width + x] = f.pixel(x, y, uint32_t(rng()));
    add_image(gfs.get(), f.width, f.height, pixels, f.interlace);
  }
  auto write = [&](int flags, bool ahead) {
    Gif_Writer grr;
    gif_make_memory_writer(&grr);
    grr.gcinfo = info_with(flags);
    write_gif(gfs.get(), &grr, ahead);
    Bytes out(grr.v, grr.v + grr.pos);
    Gif_Free(grr.v);
    return out;
  };
  const int flag_sets[] = {0, Gif_CompressClearWhenFull, Gif_CompressCareful};
  for (int flags : flag_sets) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const Bytes together = write(flags, false);
    EXPECT_EQ(diff_bytes(write(flags, true), together), "") << "encoded ahead";
    // Each image compressed alone; the writer then copies the stored data.
    Gif_CompressInfo info = info_with(flags);
    for (int i = 0; i < gfs->nimages; ++i)
      ASSERT_EQ(Gif_FullCompressImage(gfs.get(), gfs->images[i], &info), 1);
    EXPECT_EQ(diff_bytes(together, write(flags, false)), "") << "one by one";
    for (int i = 0; i < gfs->nimages; ++i) Gif_ReleaseCompressedImage(gfs->images[i]);
  }
  // giflib reads no empty image.
  Gif_RemoveImage(gfs.get(), 9);
  for (int flags : flag_sets) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    EXPECT_EQ(compare(*gfs, oracle_read_bytes(write(flags, false))), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Lossy mode

// Colors of a written image's pixel as giflib shows it and as the stream holds it.
const Gif_Colormap* colormap_of(const Gif_Stream* gfs, const Gif_Image* gfi) {
  return gfi->local ? gfi->local : gfs->global;
}

TEST(Lossy, ToleranceOfOnePixel) {
  // Pixels 0 0 1: the third pixel can join the string "00" when color 1 is close enough to
  // color 0, and the decoder then shows 0 there.
  struct Case {
    const char* name;
    Gif_Color one;
    int transparent;
    int loss;
    uint8_t want_third;
  } cases[] = {
      {"squared distance 200 accepted at loss 20", {0, {{10, 10, 0}}, 0}, -1, 20, 0},
      {"squared distance 201 rejected at loss 20", {0, {{10, 10, 1}}, 0}, -1, 20, 1},
      {"loss 0 is exact", {0, {{10, 10, 0}}, 0}, -1, 0, 1},
      {"transparent pixel never replaced", {0, {{0, 0, 0}}, 0}, 1, 1000, 1},
      {"negative loss is lossless", {0, {{10, 10, 0}}, 0}, -1, -5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gfs = one_image_stream(3, 1, {0, 0, 1}, 2);
    gfs->global->col[0].c.comp = {0, 0, 0};
    gfs->global->col[1] = c.one;
    gfs->images[0]->transparent = int16_t(c.transparent);
    Gif_CompressInfo info = info_with(0, c.loss);
    auto got = oracle_read_bytes(write_file(gfs.get(), &info));
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.images[0].pixels, (Bytes{0, 0, c.want_third}));
  }
}

TEST(Lossy, OneColorImageIsCodedExactly) {
  auto gfs = one_image_stream(200, 100, Bytes(20000, 3));
  Gif_CompressInfo lossless = info_with(0), lossy = info_with(0, 200);
  EXPECT_EQ(write_file(gfs.get(), &lossy), write_file(gfs.get(), &lossless));
}

// Largest color distance a lossy string can put on a pixel: with a tolerance of M on the
// squared difference after the carried error, the error stays within 4/3 sqrt(M) and the
// shown color within 7/3 sqrt(M) of the true one.
double lossy_bound(int loss) { return 7.0 / 3.0 * std::sqrt(10.0 * loss) + 4.0; }

TEST(Lossy, BenchAnimationsStayWithinTolerance) {
  size_t lossless_total = 0, lossy_total[2] = {0, 0};
  for (const auto& path : testsupport::corpus_files("bench")) {
    Gif_StreamPtr gfs = read_pixels(testsupport::read_bytes(path));
    ASSERT_TRUE(gfs);
    if (gfs->nimages < 2) continue;  // the animations
    sample_images(gfs.get(), 1'500'000);
    const size_t lossless_size = write_file(gfs.get()).size();
    lossless_total += lossless_size;
    for (int loss : {20, 80}) {
      SCOPED_TRACE(path.filename().string() + " loss " + std::to_string(loss));
      Gif_CompressInfo info = info_with(0, loss);
      Bytes file = write_file(gfs.get(), &info);
      // Animations whose colors lie far apart have nothing to trade; none may grow.
      EXPECT_LE(file.size(), lossless_size);
      lossy_total[loss == 80] += file.size();
      auto got = oracle_read_bytes(file);
      ASSERT_EQ(got.error, "");
      ASSERT_EQ(got.images.size(), size_t(gfs->nimages));
      double worst = 0;
      size_t bad_transparency = 0;
      for (int i = 0; i < gfs->nimages; ++i) {
        const Gif_Image* gfi = gfs->images[i];
        const Gif_Colormap* gfcm = colormap_of(gfs.get(), gfi);
        const Bytes& shown = got.images[size_t(i)].pixels;
        ASSERT_EQ(shown.size(), size_t(gfi->width) * gfi->height);
        for (int y = 0; y < gfi->height; ++y)
          for (int x = 0; x < gfi->width; ++x) {
            uint8_t want = gfi->img[y][x], have = shown[size_t(y) * gfi->width + x];
            if ((want == gfi->transparent) != (have == gfi->transparent)) ++bad_transparency;
            if (want == gfi->transparent || want >= gfcm->ncol || have >= gfcm->ncol) continue;
            const auto& a = gfcm->col[want].c.comp;
            const auto& b = gfcm->col[have].c.comp;
            double dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
            worst = std::max(worst, std::sqrt(dr * dr + dg * dg + db * db));
          }
      }
      EXPECT_EQ(bad_transparency, 0u);
      EXPECT_LE(worst, lossy_bound(loss));
    }
  }
  EXPECT_LT(lossy_total[0], lossless_total * 95 / 100);
  EXPECT_LT(lossy_total[1], lossy_total[0]);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Compression on worker threads

// Queued images get the bytes Gif_FullCompressImage gives at the moment of queueing, though
// the stream's global colormap grows meanwhile (changing the code size of later images) and
// lossy matching reads it; their pixels are released once compressed. Small images are
// compressed on the spot, the others on workers.
TEST(CompressLater, SameBytesAsCompressingAtOnce) {
  std::mt19937 random(7);
  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->global = make_colormap(2);
  gfs->global->refcount++;
  std::vector<Bytes> want;
  std::vector<Gif_Image*> queued;
  for (int i = 0; i < 24; ++i) {
    const int ncol = gfs->global->ncol;
    const int width = i % 4 ? 160 : 60, height = i % 4 ? 120 : 40;
    static_assert(160 * 120 >= gif_worker_min_pixels && 60 * 40 < gif_worker_min_pixels);
    Bytes pixels(size_t(width) * height);
    for (uint8_t& p : pixels) p = uint8_t(random() % unsigned(ncol));
    Gif_Image* gfi = add_image(gfs.get(), width, height, pixels, i % 3 == 0);
    Gif_CompressInfo info;
    Gif_InitCompressInfo(&info);
    info.loss = i % 2 ? 80 : 0;
    Gif_ImagePtr copy(Gif_CopyImage(gfi));
    ASSERT_EQ(Gif_FullCompressImage(gfs.get(), copy.get(), &info), 1);
    want.emplace_back(copy->compressed, copy->compressed + copy->compressed_len);
    gif_compress_later(gfs.get(), gfi, &info);
    queued.push_back(gfi);
    // Grow the global colormap: the next image gets more colors and a larger table.
    Gif_Color c{};
    c.c.comp = {uint8_t(40 * i), uint8_t(255 - 9 * i), uint8_t(i)};
    if (gfs->global->ncol < 256) Gif_AddColor(gfs->global, &c, -1);
  }
  gif_wait_all();
  for (size_t i = 0; i < queued.size(); ++i) {
    const Gif_Image* gfi = queued[i];
    EXPECT_EQ(Bytes(gfi->compressed, gfi->compressed + gfi->compressed_len), want[i]) << i;
    EXPECT_EQ(gfi->img, nullptr) << i;
  }
}

}  // namespace
