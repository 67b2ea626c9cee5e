// GIF writer: file layout, color tables and extension blocks; the LZW encoder is in
// gifwrite_encoder.cpp, the lossy string search in gifwrite_lossy.cpp.
#include "gifwrite.h"
#include "gifwrite_encoder.h"
#include "gifwrite_lossy.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr uint32_t kBlockPiece = 28672;  // stored data goes out in pieces of this size

// ---------------------------------------------------------------------------------------------
// Sinks

void file_byte_putter(uint8_t byte, Gif_Writer* grr) {
  if (std::fputc(byte, grr->f) == EOF) grr->errors = 1;
}

void file_block_putter(const uint8_t* data, uint16_t length, Gif_Writer* grr) {
  if (std::fwrite(data, 1, length, grr->f) != length) grr->errors = 1;
}

// Grows the memory buffer until it holds more than `need` bytes.
void memory_grow(Gif_Writer* grr, uint64_t need) {
  uint64_t cap = grr->cap ? grr->cap : 1024;
  while (cap <= need) cap *= 2;
  if (cap > UINT32_MAX) Gif_OutOfMemory(1);
  Gif_ReArray(grr->v, uint8_t, size_t(cap));
  grr->cap = static_cast<uint32_t>(cap);
}

void memory_byte_putter(uint8_t byte, Gif_Writer* grr) {
  if (grr->pos >= grr->cap) memory_grow(grr, grr->pos);
  grr->v[grr->pos++] = byte;
}

void memory_block_putter(const uint8_t* data, uint16_t length, Gif_Writer* grr) {
  if (uint64_t(grr->pos) + length >= grr->cap) memory_grow(grr, uint64_t(grr->pos) + length);
  std::memcpy(grr->v + grr->pos, data, length);
  grr->pos += length;
}

}  // namespace

void put_byte(Gif_Writer* grr, uint8_t b) { grr->byte_putter(b, grr); }

// Sub-blocks of a byte string, then the block terminator.
void put_subblocks(Gif_Writer* grr, const uint8_t* data, size_t length) {
  while (length) {
    auto n = static_cast<uint8_t>(std::min<size_t>(length, 255));
    put_byte(grr, n);
    grr->block_putter(data, n, grr);
    data += n;
    length -= n;
  }
  put_byte(grr, 0);
}

namespace {

void put_u16(Gif_Writer* grr, unsigned x) {
  put_byte(grr, uint8_t(x));
  put_byte(grr, uint8_t(x >> 8));
}

// Any length: the block sink takes at most 65535 bytes per call.
void put_bytes(Gif_Writer* grr, const uint8_t* data, size_t length, size_t piece = 65535) {
  while (length) {
    auto n = static_cast<uint16_t>(std::min(length, piece));
    grr->block_putter(data, n, grr);
    data += n;
    length -= n;
  }
}

// Pixels of gfi in output order (interlaced images: rows in pass order), without a copy when
// the rows already lie one after the other.
const uint8_t* output_order_pixels(const Gif_Image* gfi, std::vector<uint8_t>* scratch) {
  const size_t w = gfi->width, h = gfi->height;
  bool contiguous = !gfi->interlace && h > 0;
  for (size_t y = 1; contiguous && y < h; ++y) contiguous = gfi->img[y] == gfi->img[0] + y * w;
  if (contiguous) return gfi->img[0];
  scratch->resize(w * h + 1);
  uint8_t* out = scratch->data();
  for (size_t k = 0; k < h; ++k) {
    size_t y = gfi->interlace ? size_t(Gif_InterlaceLine(int(k), int(h))) : k;
    std::memcpy(out + k * w, gfi->img[y], w);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers

void gif_make_file_writer(Gif_Writer* grr, FILE* f) {
  *grr = Gif_Writer{};
  grr->f = f;
  grr->byte_putter = file_byte_putter;
  grr->block_putter = file_block_putter;
}

void gif_make_memory_writer(Gif_Writer* grr) {
  *grr = Gif_Writer{};
  grr->byte_putter = memory_byte_putter;
  grr->block_putter = memory_block_putter;
}

void write_compressed_data(Gif_Stream* gfs, Gif_Image* gfi, int min_code_bits,
                           Gif_CodeTable* gfc, Gif_Writer* grr) {
  assert(min_code_bits >= 2 && min_code_bits <= 8);
  assert(gfi->img || gfi->width == 0 || gfi->height == 0);
  const uint64_t npixels = uint64_t(gfi->width) * gfi->height;
  const uint8_t* pixels = npixels ? output_order_pixels(gfi, &gfc->pixels) : nullptr;
  LzwEncoder encoder(gfc, grr, pixels, npixels, min_code_bits);
  if (grr->gcinfo.loss > 0) {
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs ? gfs->global : nullptr;
    // Without colors there is nothing to compare, so such images are coded exactly.
    if (gfcm && gfcm->ncol > 0)
      encoder.set_lossy(gfcm, gfi->transparent, uint64_t(grr->gcinfo.loss) * 10);
  }
  encoder.run();
}

// ---------------------------------------------------------------------------------------------
// Stream layout

namespace {

// Transparent indexes beyond one byte cannot be written; they match no pixel either.
int written_transparent(const Gif_Image* gfi) {
  return gfi->transparent >= 0 && gfi->transparent <= 255 ? gfi->transparent : -1;
}

bool has_comments(const Gif_Comment* gfcom) { return gfcom && gfcom->count > 0; }

bool needs_graphic_control(const Gif_Image* gfi) {
  return written_transparent(gfi) >= 0 || gfi->delay != 0 || gfi->disposal != 0;
}

bool needs_gif89a(const Gif_Stream* gfs) {
  if (has_comments(gfs->comment) || gfs->loopcount >= 0) return true;
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    if (gfi->identifier || has_comments(gfi->comment) || needs_graphic_control(gfi)) return true;
  }
  return false;
}

int table_size_for(int n) {
  n = std::min(n, 256);
  int size = 2;
  while (size < n) size *= 2;
  return size;
}

// Entries of the color table written for gfcm: 0 for none. Careful output makes room for the
// transparent index of `gfi`, or of every image when gfi is none (the global table).
int color_table_size(const Gif_Stream* gfs, const Gif_Colormap* gfcm, const Gif_Image* gfi,
                     int flags) {
  if (!gfcm || gfcm->ncol <= 0) return 0;
  int n = gfcm->ncol;
  if (flags & Gif_CompressCareful) {
    auto cover = [&n](const Gif_Image* image) { n = std::max(n, written_transparent(image) + 1); };
    if (gfi) {
      cover(gfi);
    } else {
      for (int i = 0; i < gfs->nimages; ++i) cover(gfs->images[i]);
    }
  }
  return table_size_for(n);
}

int bits_for_size(int size) {
  int bits = 0;
  while ((1 << bits) < size) ++bits;
  return bits;
}

void write_color_table(Gif_Writer* grr, const Gif_Colormap* gfcm, int size) {
  std::array<uint8_t, 3 * 256> bytes{};
  int n = std::min(gfcm->ncol, size);
  for (int i = 0; i < n; ++i) {
    bytes[3 * i] = gfcm->col[i].c.comp.red;
    bytes[3 * i + 1] = gfcm->col[i].c.comp.green;
    bytes[3 * i + 2] = gfcm->col[i].c.comp.blue;
  }
  put_bytes(grr, bytes.data(), size_t(3) * size);
}

// Whole sub-blocks ending exactly at `length`; anything else cannot go out as it is.
bool is_subblock_sequence(const uint8_t* data, uint32_t length) {
  uint64_t i = 0;
  while (i < length) {
    if (data[i] == 0) return false;
    i += uint64_t(data[i]) + 1;
  }
  return i == length;
}

// Bytes of stored image data that form one well-formed data section: the minimum code size
// byte through the first terminator. 0 when the data is cut short.
uint32_t stored_data_length(const Gif_Image* gfi) {
  const uint8_t* data = gfi->compressed;
  uint64_t i = 1;
  while (i < gfi->compressed_len) {
    if (data[i] == 0) return uint32_t(i + 1);
    i += uint64_t(data[i]) + 1;
  }
  return 0;
}

// A block with no data sub-blocks at all (21 xx 00) is legal, yet common decoders read its
// terminator as a sub-block and lose the image that follows: such blocks are not written.
// They carry nothing, and this reader ignores them, so nothing is lost.
bool has_app_name(const Gif_Extension* gfex) {
  return gfex->kind == 0xFF && gfex->applength > 0 && gfex->appname;
}

void write_generic_extension(Gif_Writer* grr, const Gif_Extension* gfex) {
  if (gfex->kind < 0) return;
  if (gfex->length == 0 && !has_app_name(gfex)) return;
  put_byte(grr, 0x21);
  put_byte(grr, uint8_t(gfex->kind));
  if (has_app_name(gfex)) {
    auto n = static_cast<uint8_t>(std::min(gfex->applength, 255));
    put_byte(grr, n);
    put_bytes(grr, reinterpret_cast<const uint8_t*>(gfex->appname), n);
  }
  // Packetized data that is not a proper block sequence would break the file's structure,
  // so it goes out as a plain body instead.
  if (gfex->packetized && is_subblock_sequence(gfex->data, gfex->length)) {
    put_bytes(grr, gfex->data, gfex->length);
    put_byte(grr, 0);
  } else {
    put_subblocks(grr, gfex->data, gfex->length);
  }
}

void write_comments(Gif_Writer* grr, const Gif_Comment* gfcom) {
  if (!gfcom) return;
  for (int i = 0; i < gfcom->count; ++i) {
    if (gfcom->len[i] <= 0) continue;  // no data: see write_generic_extension
    put_byte(grr, 0x21);
    put_byte(grr, 0xFE);
    put_subblocks(grr, reinterpret_cast<const uint8_t*>(gfcom->str[i]),
                  size_t(std::max(gfcom->len[i], 0)));
  }
}

void write_name(Gif_Writer* grr, const char* identifier) {
  put_byte(grr, 0x21);
  put_byte(grr, 0xCE);
  put_subblocks(grr, reinterpret_cast<const uint8_t*>(identifier), std::strlen(identifier));
}

void write_graphic_control(Gif_Writer* grr, const Gif_Image* gfi) {
  int transparent = written_transparent(gfi);
  const uint8_t block[] = {0x21,
                           0xF9,
                           0x04,
                           uint8_t(((gfi->disposal & 7) << 2) | (transparent >= 0 ? 1 : 0)),
                           uint8_t(gfi->delay),
                           uint8_t(gfi->delay >> 8),
                           uint8_t(transparent >= 0 ? transparent : 0xFF),
                           0x00};
  put_bytes(grr, block, sizeof block);
}

void write_loop_block(Gif_Writer* grr, long loopcount) {
  // Counts past 16 bits would wrap to other counts (65536 to "forever"); keep the longest.
  unsigned count = unsigned(std::min(loopcount, 65535L));
  const uint8_t block[] = {0x21, 0xFF, 0x0B, 'N',  'E',  'T',           'S',
                           'C',  'A',  'P',  'E',  '2',  '.',           '0',
                           0x03, 0x01, uint8_t(count), uint8_t(count >> 8), 0x00};
  put_bytes(grr, block, sizeof block);
}

// Color count the pixel rows need: one more than the largest value, 256 once past 127. Only
// its bit length matters, and the OR of all values has the largest value's top bit, so the
// rows are OR-ed a word at a time.
int pixel_color_count(const Gif_Image* gfi) {
  const size_t w = gfi->width;
  unsigned all = 0;
  for (int y = 0; y < gfi->height && all <= 127; ++y) {
    const uint8_t* row = gfi->img[y];
    uint64_t words = 0;
    size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      uint64_t word;
      std::memcpy(&word, row + x, 8);
      words |= word;
    }
    for (; x < w; ++x) words |= row[x];
    for (int shift = 0; shift < 64; shift += 8) all |= unsigned(words >> shift) & 0xFF;
  }
  return all > 127 ? 256 : int(all) + 1;
}

int min_code_size_for(int count) { return std::max(2, bits_for_size(count)); }

int compute_min_code_size(const Gif_Writer* grr, const Gif_Image* gfi) {
  if (grr->gcinfo.flags & Gif_CompressCareful) {
    int size = grr->local_size ? grr->local_size : grr->global_size;
    return min_code_size_for(size ? size : 4);
  }
  if (gfi->img) return min_code_size_for(pixel_color_count(gfi));
  if (gfi->compressed && gfi->compressed_len > 0) {
    // Pixels are bytes: a stored size past 8 still needs no more than 256 colors.
    const uint64_t stored = uint64_t(1) << (gfi->compressed[0] & 31);
    return min_code_size_for(int(std::min<uint64_t>(stored, 256)));
  }
  return 8;
}

// Gives gfi pixel rows for encoding when it has none: decoded from its stored data, or all
// index 0 for an image with no pixel data at all. True when the caller must release them.
[[nodiscard]] bool ensure_rows(Gif_Stream* gfs, Gif_Image* gfi) {
  if (gfi->img) return false;
  // Damaged data still decodes to rows; the check below covers data that gave none.
  if (gfi->compressed) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  if (!gfi->img) {
    Gif_CreateUncompressedImage(gfi, gfi->interlace);
    std::memset(gfi->image_data, 0, size_t(gfi->width) * gfi->height);
  }
  return true;
}

// Careful sizes follow the color table; pixels beyond it (damaged input) still need codes of
// their own, or the file would decode to other pixels than were written.
int covering_min_code_size(const Gif_Image* gfi, int min_code_bits) {
  return std::max(min_code_bits, min_code_size_for(pixel_color_count(gfi)));
}

void write_image_data(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr) {
  int min_code_bits = compute_min_code_size(grr, gfi);
  if (gfi->compressed && gfi->compressed_len > 0 &&
      (!(grr->gcinfo.flags & Gif_CompressCareful) || gfi->compressed[0] == min_code_bits)) {
    if (uint32_t length = stored_data_length(gfi)) {
      put_bytes(grr, gfi->compressed, length, kBlockPiece);
      return;
    }
  }
  // A count taken from the rows already covers every pixel.
  bool counted = gfi->img && !(grr->gcinfo.flags & Gif_CompressCareful);
  bool made_rows = ensure_rows(gfs, gfi);
  if (!counted) min_code_bits = covering_min_code_size(gfi, min_code_bits);
  write_compressed_data(gfs, gfi, min_code_bits, gfc, grr);
  if (made_rows) Gif_ReleaseUncompressedImage(gfi);
}

void write_image_descriptor(Gif_Writer* grr, const Gif_Image* gfi) {
  put_byte(grr, 0x2C);
  put_u16(grr, gfi->left);
  put_u16(grr, gfi->top);
  put_u16(grr, gfi->width);
  put_u16(grr, gfi->height);
  uint8_t packed = gfi->interlace ? 0x40 : 0;
  if (grr->local_size) packed |= uint8_t(0x80 | (bits_for_size(grr->local_size) - 1));
  put_byte(grr, packed);
}

// ahead, or encoded: the image's data section, already encoded; neither: it is encoded here.
void write_image(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr,
                 const Gif_Writer* ahead, LzwEncoder* encoded = nullptr) {
  write_comments(grr, gfi->comment);
  if (gfi->identifier && *gfi->identifier) write_name(grr, gfi->identifier);
  if (needs_graphic_control(gfi)) write_graphic_control(grr, gfi);
  grr->local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  write_image_descriptor(grr, gfi);
  if (grr->local_size) write_color_table(grr, gfi->local, grr->local_size);
  if (ahead)
    put_bytes(grr, ahead->v, ahead->pos, kBlockPiece);
  else if (encoded)
    encoded->finish();
  else
    write_image_data(gfs, gfi, gfc, grr);
}

// Images whose data write_image_data would encode losslessly from their own rows.
bool pairable(const Gif_Writer* grr, const Gif_Image* gfi) {
  return gfi->img && !gfi->compressed && grr->gcinfo.loss <= 0;
}

// Makes and starts the encoder of a pairable image as write_image_data would.
LzwEncoder& start_encoder(std::optional<LzwEncoder>& encoder, Gif_Stream* gfs, Gif_Image* gfi,
                          Gif_CodeTable* gfc, Gif_Writer* grr) {
  Gif_Writer settings = *grr;
  settings.local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  int min_code_bits = compute_min_code_size(&settings, gfi);
  if (grr->gcinfo.flags & Gif_CompressCareful)
    min_code_bits = covering_min_code_size(gfi, min_code_bits);
  const uint64_t npixels = uint64_t(gfi->width) * gfi->height;
  const uint8_t* pixels = npixels ? output_order_pixels(gfi, &gfc->pixels) : nullptr;
  encoder.emplace(gfc, grr, pixels, npixels, min_code_bits);
  encoder->start();
  return *encoder;
}

void write_screen(Gif_Stream* gfs, Gif_Writer* grr) {
  Gif_CalculateScreenSize(gfs, 0);
  const char* version = needs_gif89a(gfs) ? "GIF89a" : "GIF87a";
  put_bytes(grr, reinterpret_cast<const uint8_t*>(version), 6);
  put_u16(grr, gfs->screen_width);
  put_u16(grr, gfs->screen_height);
  grr->global_size = color_table_size(gfs, gfs->global, nullptr, grr->gcinfo.flags);
  uint8_t packed = 0x70;
  if (grr->global_size) packed |= uint8_t(0x80 | (bits_for_size(grr->global_size) - 1));
  put_byte(grr, packed);
  put_byte(grr, gfs->background);
  put_byte(grr, 0);
  if (grr->global_size) write_color_table(grr, gfs->global, grr->global_size);
}

}  // namespace

void write_gif(Gif_Stream* gfs, Gif_Writer* grr, bool encode_ahead) {
  Gif_CodeTable gfc;
  std::unique_ptr<Gif_CodeTable> gfc2;  // the second image's of a pair
  write_screen(gfs, grr);
  if (gfs->loopcount >= 0) write_loop_block(grr, gfs->loopcount);
  std::optional<Gif_EncodeAhead> ahead;
  if (encode_ahead) ahead.emplace(gfs, *grr);
  // One walk over the list, which is sorted by position; whatever it cannot place before an
  // image follows the last one.
  const Gif_Extension* gfex = gfs->extensions;
  auto extensions_before = [&](int i) {
    for (; gfex && gfex->position == i; gfex = gfex->next) write_generic_extension(grr, gfex);
  };
  for (int i = 0; i < gfs->nimages; ++i) {
    extensions_before(i);
    Gif_Image* gfi = gfs->images[i];
    Gif_Image* next = i + 1 < gfs->nimages ? gfs->images[i + 1] : nullptr;
    if (!ahead && next && pairable(grr, gfi) && pairable(grr, next)) {
      std::optional<LzwEncoder> ea, eb;
      LzwEncoder& a = start_encoder(ea, gfs, gfi, &gfc, grr);
      if (!a.may_pair()) {
        a.encode();
        write_image(gfs, gfi, &gfc, grr, nullptr, &a);
        continue;
      }
      if (!gfc2) gfc2 = std::make_unique<Gif_CodeTable>();
      LzwEncoder& b = start_encoder(eb, gfs, next, gfc2.get(), grr);
      LzwEncoder::encode_pair(&a, &b);
      write_image(gfs, gfi, &gfc, grr, nullptr, &a);
      extensions_before(++i);
      write_image(gfs, next, gfc2.get(), grr, nullptr, &b);
      continue;
    }
    write_image(gfs, gfi, &gfc, grr, ahead ? ahead->take(i) : nullptr);
  }
  for (; gfex; gfex = gfex->next) write_generic_extension(grr, gfex);
  write_comments(grr, gfs->comment);
  put_byte(grr, 0x3B);
}

int Gif_FullWriteFile(Gif_Stream* gfs, const Gif_CompressInfo* gcinfo, FILE* f) {
  if (!gfs || !f) return 0;
  Gif_Writer grr;
  gif_make_file_writer(&grr, f);
  if (gcinfo) grr.gcinfo = *gcinfo;
  write_gif(gfs, &grr, gif_worker_count() > 1);
  // A failure must not pass for success: data still buffered may fail to go out too.
  if (std::fflush(f) != 0) grr.errors = 1;
  return grr.errors ? 0 : 1;
}

int Gif_WriteFile(Gif_Stream* gfs, FILE* f) { return Gif_FullWriteFile(gfs, nullptr, f); }

namespace {

// Stores the memory writer's result in gfi under the rules of the settings in force.
void store_compressed(Gif_Image* gfi, Gif_Writer* grr) {
  bool store = true;
  if (grr->gcinfo.flags & Gif_CompressKeepSmaller) {
    store = !gfi->compressed || gfi->compressed_len > grr->pos;
  } else {
    Gif_ReleaseCompressedImage(gfi);
  }
  if (store) {
    Gif_ReleaseCompressedImage(gfi);
    gfi->compressed = grr->v;
    gfi->compressed_len = grr->pos;
    gfi->free_compressed = Gif_Free;
    grr->v = nullptr;
    grr->cap = 0;
  }
  grr->pos = 0;
}

}  // namespace

void gif_write_image_data(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr) {
  grr->local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  write_image_data(gfs, gfi, gfc, grr);
}

void gif_write_image_data_pair(Gif_Stream* gfs, Gif_Image* gfi, Gif_Image* next,
                               Gif_Writer* grr, Gif_Writer* next_grr) {
  Gif_CodeTable gfc, next_gfc;
  std::optional<LzwEncoder> ea, eb;
  LzwEncoder& a = start_encoder(ea, gfs, gfi, &gfc, grr);
  LzwEncoder& b = start_encoder(eb, gfs, next, &next_gfc, next_grr);
  LzwEncoder::encode_pair(&a, &b);
  a.finish();
  b.finish();
}

int gif_global_table_size(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo) {
  return gfs ? color_table_size(gfs, gfs->global, nullptr, gcinfo ? gcinfo->flags : 0) : 0;
}

int Gif_GrowingTableSize::operator()(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo) {
  if (!gfs || !gcinfo || !(gcinfo->flags & Gif_CompressCareful))
    return gif_global_table_size(gfs, gcinfo);
  for (; seen_ < gfs->nimages; ++seen_)
    cover_ = std::max(cover_, written_transparent(gfs->images[seen_]) + 1);
  const Gif_Colormap* gfcm = gfs->global;
  const int size = gfcm && gfcm->ncol > 0 ? table_size_for(std::max(gfcm->ncol, cover_)) : 0;
  assert(size == gif_global_table_size(gfs, gcinfo));
  return size;
}

int gif_compress_image(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo,
                       int global_size) {
  if (!gfi) return 0;
  Gif_CodeTable gfc;
  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  if (gcinfo) grr.gcinfo = *gcinfo;
  grr.global_size = global_size;
  grr.local_size = color_table_size(gfs, gfi->local, gfi, grr.gcinfo.flags);
  int min_code_bits = compute_min_code_size(&grr, gfi);
  bool counted = gfi->img && !(grr.gcinfo.flags & Gif_CompressCareful);
  // Both encodings start from the same pixels, decoded once.
  bool made_rows = ensure_rows(gfs, gfi);
  if (!counted) min_code_bits = covering_min_code_size(gfi, min_code_bits);

  write_compressed_data(gfs, gfi, min_code_bits, &gfc, &grr);
  store_compressed(gfi, &grr);

  const int flags = grr.gcinfo.flags;
  if ((flags & Gif_CompressTryBoth) && !(flags & Gif_CompressClearWhenFull) && grr.cleared) {
    grr.gcinfo.flags |= Gif_CompressClearWhenFull | Gif_CompressKeepSmaller;
    write_compressed_data(gfs, gfi, min_code_bits, &gfc, &grr);
    store_compressed(gfi, &grr);
  }
  if (made_rows) Gif_ReleaseUncompressedImage(gfi);
  Gif_Free(grr.v);
  return 1;
}

int Gif_FullCompressImage(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo) {
  return gif_compress_image(gfs, gfi, gcinfo, gif_global_table_size(gfs, gcinfo));
}

int Gif_CompressImage(Gif_Stream* gfs, Gif_Image* gfi) {
  return Gif_FullCompressImage(gfs, gfi, nullptr);
}
