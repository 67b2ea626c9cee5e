// The GIF reader: block grammar of a stream, tolerant of damage, and the LZW decoder.
#include "gifread.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

Gif_ReadErrorHandler default_error_handler = nullptr;

// A name extension's text waits here for the next image descriptor. Process-wide by design;
// every read drops a leftover so that it never names an image of a later read.
std::string last_name;
bool have_last_name = false;

// ---------------------------------------------------------------------------------------------
// Byte sources. Reading past the end yields zeros, which the block grammar reads as
// terminators: that is how truncated files end cleanly.

uint8_t file_byte_getter(Gif_Reader* grr) {
  int c = getc(grr->f);
  return c == EOF ? 0 : static_cast<uint8_t>(c);
}

uint32_t file_block_getter(uint8_t* p, uint32_t s, Gif_Reader* grr) {
  size_t n = s ? fread(p, 1, s, grr->f) : 0;
  if (n < s) memset(p + n, 0, s - n);
  return static_cast<uint32_t>(n);
}

uint32_t file_offseter(Gif_Reader* grr) { return static_cast<uint32_t>(ftell(grr->f)); }

int file_eofer(Gif_Reader* grr) {
  int c = getc(grr->f);
  if (c == EOF) return 1;
  ungetc(c, grr->f);
  return 0;
}

uint8_t record_byte_getter(Gif_Reader* grr) {
  if (grr->w == 0) return 0;
  --grr->w;
  return *grr->v++;
}

uint32_t record_block_getter(uint8_t* p, uint32_t s, Gif_Reader* grr) {
  uint32_t n = std::min(s, grr->w);
  if (n) memcpy(p, grr->v, n);
  if (n < s) memset(p + n, 0, s - n);
  grr->v += n;
  grr->w -= n;
  return n;
}

uint32_t record_offseter(Gif_Reader* grr) { return grr->length - grr->w; }

int record_eofer(Gif_Reader* grr) { return grr->w == 0; }

void make_file_reader(Gif_Reader* grr, FILE* f) {
  *grr = Gif_Reader{};
  grr->f = f;
  grr->byte_getter = file_byte_getter;
  grr->block_getter = file_block_getter;
  grr->offseter = file_offseter;
  grr->eofer = file_eofer;
}

uint8_t get_byte(Gif_Reader* grr) { return grr->byte_getter(grr); }

uint16_t get_u16(Gif_Reader* grr) {
  uint8_t lo = get_byte(grr);
  uint8_t hi = get_byte(grr);
  return static_cast<uint16_t>(lo | hi << 8);
}

void skip_bytes(Gif_Reader* grr, uint32_t n) {
  if (grr->is_record) {
    n = std::min(n, grr->w);
    grr->v += n;
    grr->w -= n;
    return;
  }
  uint8_t scratch[256];
  while (n > 0) {
    uint32_t step = std::min<uint32_t>(n, sizeof scratch);
    grr->block_getter(scratch, step, grr);
    n -= step;
  }
}

void skip_sub_blocks(Gif_Reader* grr) {
  while (uint8_t len = get_byte(grr)) skip_bytes(grr, len);
}

// A growing buffer from the library allocator, so that its bytes can be handed to records that
// free them with Gif_Free.
struct GrowBuffer {
  Gif_Buffer<uint8_t> data;
  size_t length = 0;
  size_t capacity = 0;

  void reserve_more(size_t extra) {
    if (length + extra <= capacity) return;
    size_t cap = capacity ? capacity : 256;
    while (cap < length + extra) {
      if (!gif_checked_mul(cap, 2, &cap)) cap = SIZE_MAX;  // too big: Gif_Realloc says so
    }
    data.reset(static_cast<uint8_t*>(Gif_Realloc(data.release(), 1, cap, __FILE__, __LINE__)));
    capacity = cap;
  }
  uint8_t* append(size_t n) {
    reserve_more(n);
    uint8_t* p = data.get() + length;
    length += n;
    return p;
  }
};

// Appends every sub-block up to the terminator; packetized keeps each block's length byte.
// Returns whether there was at least one sub-block.
bool read_sub_blocks(Gif_Reader* grr, GrowBuffer& buf, bool packetized) {
  bool any = false;
  while (uint8_t len = get_byte(grr)) {
    any = true;
    if (packetized) *buf.append(1) = len;
    grr->block_getter(buf.append(len), len, grr);
  }
  return any;
}

// ---------------------------------------------------------------------------------------------
// LZW codes from sub-blocks. Sub-block bytes are unpacked into the context's stage a few
// kilobytes at a time, and codes come out of a 64-bit bit buffer refilled from there, so the
// hot loop sees neither sub-block boundaries nor the byte source.

// Sub-block bytes staged a few kilobytes at a time, so that the hot loop sees neither sub-block
// boundaries nor the byte source.
struct CodeStage {
  Gif_Reader* grr;
  uint8_t* bytes;
  size_t pos = 0, end = 0;  // unread staged bytes
  bool ended = false;       // the terminator has been read

  void stage_sub_blocks();
  // Consumes what is left of the data through its terminator.
  void finish() {
    if (!ended) skip_sub_blocks(grr);
    ended = true;
  }
};

void CodeStage::stage_sub_blocks() {
  size_t left = end - pos;
  memmove(bytes, bytes + pos, left);
  pos = 0;
  end = left;
  while (!ended && end + 255 + 8 <= Gif_Context::stage_size) {
    uint8_t len = get_byte(grr);
    if (len == 0) {
      ended = true;
      break;
    }
    grr->block_getter(bytes + end, len, grr);
    end += len;
  }
}

// The bit buffer holds bytes in memory order within 64-bit words.
static_assert(std::endian::native == std::endian::little, "the decoder assumes little-endian");

inline uint64_t load8(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline void store8(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Tops up the bit buffer from whole staged bytes. Bits above nbits are zero or copies of the
// next staged bytes, so a whole word can be or-ed in. False when the data ended first.
[[gnu::noinline]] bool refill_slow(CodeStage& st, uint64_t& bits, unsigned& nbits, unsigned n) {
  for (;;) {
    if (st.end - st.pos >= 8) {
      bits |= load8(st.bytes + st.pos) << nbits;
      st.pos += (63 - nbits) >> 3;
      nbits |= 56;
      return true;
    }
    while (nbits <= 56 && st.pos < st.end) {
      bits |= static_cast<uint64_t>(st.bytes[st.pos++]) << nbits;
      nbits += 8;
    }
    if (nbits >= n) return true;
    if (st.ended) return false;
    st.stage_sub_blocks();
  }
}

// ---------------------------------------------------------------------------------------------
// LZW decoding

[[gnu::noinline]] void report_bad_code(Gif_Context* gfc) {
  if (gfc->errors[1] < 20)
    gif_read_error(gfc, 1, "image corrupted, code out of range");
  else if (gfc->errors[1] == 20)
    gif_read_error(gfc, 1, "(not reporting more errors)");
}

// Copies a long string from its earlier occurrence, front to back. The source lies at least 8
// bytes back, so every word read was written before; the last word may run up to 15 bytes
// past the string, where later strings overwrite it.
inline void copy_string(uint8_t* dst, const uint8_t* src, unsigned n) {
  if (dst - src >= 16) {
    for (unsigned i = 0; i < n; i += 16) {
      uint8_t chunk[16];
      memcpy(chunk, src + i, 16);
      memcpy(dst + i, chunk, 16);
    }
  } else {
    for (unsigned i = 0; i < n; i += 8) store8(dst + i, load8(src + i));
  }
}

// A string that runs past the buffer end: pixels at or past npixels are dropped.
[[gnu::noinline]] void write_clipped_string(const Gif_Context* gfc, unsigned code, uint64_t pos,
                                            uint64_t npixels) {
  const unsigned n = gfc->length[code];
  uint8_t* image = gfc->image;
  for (unsigned k = 0; k < n && pos + k < npixels; ++k)
    image[pos + k] = n <= 8 ? static_cast<uint8_t>(gfc->tail[code] >> (8 * k))
                            : image[gfc->offset[code] + k];
}

// The hot loop: codes to pixels until the end code or the end of the data. A code's string is
// the string of the code before it plus one pixel, so in the output it sits just before that
// code's own string: long strings are copied from there, short ones stored whole from tail.
// Without Pixels only the count of pixels and the values shown come out, as they would with.
template <bool Pixels>
void decode_codes(Gif_Context* gfc, CodeStage& st, unsigned min_code_size) {
  const unsigned clear_code = 1u << min_code_size;
  const unsigned eoi_code = clear_code + 1;
  unsigned bits_needed = min_code_size + 1;
  // Starting at eoi_code makes the first code after a clear fill a throw-away slot, so that
  // code needs no special case.
  unsigned next_code = eoi_code;
  unsigned old_code = clear_code;
  uint8_t* const image = gfc->image;
  const uint64_t npixels = Pixels ? static_cast<uint64_t>(gfc->maximage - gfc->image)
                                  : uint64_t(gfc->width) * gfc->height;
  uint16_t* const length = gfc->length;
  uint8_t* const first = gfc->first;
  uint64_t* const tail = gfc->tail;
  uint32_t* const offset = gfc->offset;
  uint8_t* const shown = gfc->shown;
  uint64_t pos = gfc->decodepos;
  uint64_t bits = 0;
  unsigned nbits = 0;

  for (;;) {
    if (nbits < bits_needed) {
      if (st.end - st.pos >= 8) {
        bits |= load8(st.bytes + st.pos) << nbits;
        st.pos += (63 - nbits) >> 3;
        nbits |= 56;
      } else if (!refill_slow(st, bits, nbits, bits_needed)) {
        break;
      }
    }
    unsigned code = static_cast<unsigned>(bits) & ((1u << bits_needed) - 1);
    bits >>= bits_needed;
    nbits -= bits_needed;

    if (code == clear_code) {
      bits_needed = min_code_size + 1;
      next_code = eoi_code;
      old_code = clear_code;
      continue;
    }
    if (code == eoi_code) {
      st.finish();
      break;
    }
    // A frozen table (next_code == clear_code) accepts every 12-bit code.
    if (code > next_code && next_code != clear_code) [[unlikely]] {
      gfc->decodepos = pos;
      report_bad_code(gfc);
      code = 0;
    }

    // The new entry is the previous string plus this string's first pixel; for the code
    // being defined right now, that is the previous string's first pixel. While frozen the
    // entry lands in the clear code's slot, which is never output. An offset computed past
    // the buffer end is never read: nothing is written there.
    const unsigned old_length = length[old_code];
    const uint8_t f = first[code == next_code ? old_code : code];
    length[next_code] = static_cast<uint16_t>(old_length + 1);
    first[next_code] = first[old_code];
    if constexpr (!Pixels) {
      if (pos < npixels) shown[f] = 1;
      pos += length[code];
    } else {
      offset[next_code] = static_cast<uint32_t>(pos - old_length);
      if (old_length < 8) tail[next_code] = tail[old_code] | uint64_t(f) << (8 * old_length);

      const unsigned n = length[code];
      if (n <= 8 && pos + 8 <= npixels) {
        store8(image + pos, tail[code]);  // the zero bytes past the string get overwritten later
        shown[f] = 1;
      } else if (n > 8 && pos + n + 16 <= npixels) {
        copy_string(image + pos, image + offset[code], n);
        shown[f] = 1;
      } else {
        write_clipped_string(gfc, code, pos, npixels);
        if (pos < npixels) shown[f] = 1;
      }
      pos += n;
    }

    if (next_code != clear_code) {
      ++next_code;
      if (next_code == 1u << bits_needed) {
        // The deferred clear: a full table stays as it is until the encoder sends a clear.
        if (bits_needed == 12)
          next_code = clear_code;
        else
          ++bits_needed;
      }
    }
    old_code = code;
  }
  gfc->decodepos = pos;
}

void check_pixel_count(Gif_Context* gfc) {
  long total = static_cast<long>(gfc->width) * gfc->height;
  long delta = total - static_cast<long>(gfc->decodepos);
  char message[96];
  if (delta > 0) {
    snprintf(message, sizeof message, "missing %ld pixels of image data", delta);
    gif_read_error(gfc, 1, message);
  } else if (delta < -1) {
    // One extra pixel is common enough in the wild to pass silently.
    snprintf(message, sizeof message, "%ld superfluous pixels of image data", -delta);
    gif_read_error(gfc, 0, message);
  }
}

// ---------------------------------------------------------------------------------------------
// Stream grammar

struct ReadState {
  Gif_Reader* grr;
  int flags;
  Gif_Stream* gfs;
  Gif_Context* gfc;
  Gif_ImagePtr spare;  // collects what precedes the next image descriptor
  bool unknown_block_reported = false;
  Gif_Extension* last_extension = nullptr;  // the last one stored, where the next one goes
};

Gif_Colormap* read_color_table(Gif_Reader* grr, int ncol) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(ncol, ncol);
  gfcm->refcount = 1;
  uint8_t rgb[256 * 3];
  assert(ncol <= 256);
  grr->block_getter(rgb, static_cast<uint32_t>(3 * ncol), grr);
  for (int i = 0; i < ncol; ++i) {
    Gif_Color& c = gfcm->col[i];
    c.haspixel = 0;
    c.c.comp.red = rgb[3 * i];
    c.c.comp.green = rgb[3 * i + 1];
    c.c.comp.blue = rgb[3 * i + 2];
    c.pixel = 0;
  }
  return gfcm;
}

void read_logical_screen(ReadState& st) {
  Gif_Stream* gfs = st.gfs;
  gfs->screen_width = get_u16(st.grr);
  gfs->screen_height = get_u16(st.grr);
  uint8_t packed = get_byte(st.grr);
  gfs->background = get_byte(st.grr);
  get_byte(st.grr);  // pixel aspect ratio, ignored
  if (packed & 0x80) gfs->global = read_color_table(st.grr, 2 << (packed & 7));
}

// Finds the image data's end in the record without copying, stopping at the record's end.
void take_compressed_from_record(ReadState& st, Gif_Image* gfi) {
  Gif_Reader* grr = st.grr;
  const uint8_t* start = grr->v;
  uint32_t left = grr->w;
  uint64_t pos = 1;  // past the minimum code size byte
  while (pos < left) {
    uint8_t len = start[pos];
    pos += 1 + len;
    if (len == 0) break;
  }
  uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(pos, left));
  if (span > 0) {
    if (st.flags & READ_BORROW_DATA) {
      gfi->compressed = const_cast<uint8_t*>(start);
      gfi->free_compressed = nullptr;
    } else {
      gfi->compressed = Gif_NewArray(uint8_t, span);
      memcpy(gfi->compressed, start, span);
      gfi->free_compressed = Gif_Free;
    }
    gfi->compressed_len = span;
  }
  grr->v += span;
  grr->w -= span;
}

void copy_compressed_from_file(ReadState& st, Gif_Image* gfi) {
  Gif_Reader* grr = st.grr;
  size_t capacity = 1024;
  Gif_Buffer<uint8_t> buf(Gif_NewArray(uint8_t, capacity));
  size_t len = 0;
  buf.get()[len++] = get_byte(grr);
  while (uint8_t block = get_byte(grr)) {
    if (len + 1 + block + 2 > capacity) {
      if (capacity > UINT32_MAX / 2) {  // compressed_len is 32 bits; drop what will not fit
        skip_bytes(grr, block);
        continue;
      }
      capacity *= 2;
      buf.reset(static_cast<uint8_t*>(Gif_Realloc(buf.release(), 1, capacity, __FILE__, __LINE__)));
    }
    buf.get()[len++] = block;
    grr->block_getter(buf.get() + len, block, grr);
    len += block;
  }
  buf.get()[len++] = 0;
  // Images stay compressed for the whole run: do not keep the doubling slack.
  buf.reset(static_cast<uint8_t*>(Gif_Realloc(buf.release(), 1, len, __FILE__, __LINE__)));
  gfi->compressed = buf.release();
  gfi->compressed_len = static_cast<uint32_t>(len);
  gfi->free_compressed = Gif_Free;
}

void read_image_pixels(ReadState& st, Gif_Image* gfi, bool skip) {
  Gif_Reader* grr = st.grr;
  if (skip || !(st.flags & (READ_KEEP_COMPRESSED | READ_DECODE_PIXELS))) {
    get_byte(grr);
    skip_sub_blocks(grr);
    return;
  }
  if (!(st.flags & READ_KEEP_COMPRESSED)) {
    (void)uncompress_image(st.gfc, gfi, grr);
    return;
  }
  if (grr->is_record)
    take_compressed_from_record(st, gfi);
  else
    copy_compressed_from_file(st, gfi);
  if (st.flags & READ_DECODE_PIXELS) {
    Gif_Reader stored;
    gif_make_record_reader(&stored, gfi->compressed, gfi->compressed_len);
    (void)uncompress_image(st.gfc, gfi, &stored);
  }
}

void read_image(ReadState& st) {
  Gif_Reader* grr = st.grr;
  Gif_Image* gfi = st.spare.get();
  if (have_last_name) {
    gfi->identifier = Gif_CopyString(last_name.c_str());
    have_last_name = false;
  }
  Gif_AddImage(st.gfs, st.spare.release());

  gfi->left = get_u16(grr);
  gfi->top = get_u16(grr);
  gfi->width = get_u16(grr);
  gfi->height = get_u16(grr);
  if (gfi->width == 0) gfi->width = st.gfs->screen_width;
  if (gfi->height == 0) gfi->height = st.gfs->screen_height;
  bool empty = false;
  if (gfi->width == 0 || gfi->height == 0) {
    gif_read_error(st.gfc, 1, "image has zero width and/or height");
    Gif_MakeImageEmpty(gfi);
    empty = true;
  }
  if (gfi->left + gfi->width > 0xFFFF || gfi->top + gfi->height > 0xFFFF) {
    gif_read_error(st.gfc, 1, "image position and/or dimensions out of range");
    Gif_MakeImageEmpty(gfi);
    empty = true;
  }
  // The placeholder must not stretch the screen to where the damaged descriptor pointed.
  if (empty) gfi->left = gfi->top = 0;

  uint8_t packed = get_byte(grr);
  if (packed & 0x80) gfi->local = read_color_table(grr, 2 << (packed & 7));
  gfi->interlace = (packed & 0x40) != 0;

  read_image_pixels(st, gfi, empty);

  st.spare.reset(Gif_NewImage());
  st.gfc->gfi = st.spare.get();
}

void read_graphic_control(ReadState& st) {
  Gif_Reader* grr = st.grr;
  Gif_Image* gfi = st.spare.get();
  uint8_t len = get_byte(grr);
  if (len == 0) return;
  if (len == 4) {
    uint8_t packed = get_byte(grr);
    gfi->disposal = (packed >> 2) & 7;
    gfi->delay = get_u16(grr);
    uint8_t transparent = get_byte(grr);
    gfi->transparent = (packed & 1) ? transparent : -1;
  } else {
    gif_read_error(st.gfc, 1, "bad graphic extension");
    skip_bytes(grr, len);
  }
  while ((len = get_byte(grr)) != 0) {
    gif_read_error(st.gfc, 1, "bad graphic extension");
    skip_bytes(grr, len);
  }
}

void read_comment(ReadState& st) {
  GrowBuffer buf;
  if (!read_sub_blocks(st.grr, buf, false)) return;
  Gif_Image* gfi = st.spare.get();
  if (!gfi->comment) gfi->comment = Gif_NewComment();
  int len = static_cast<int>(std::min<size_t>(buf.length, INT32_MAX));
  Gif_AddCommentTake(gfi->comment, reinterpret_cast<char*>(buf.data.release()), len);
}

void read_name(ReadState& st) {
  Gif_Reader* grr = st.grr;
  uint8_t len = get_byte(grr);
  if (len == 0) return;  // keeps an earlier pending name
  last_name.clear();
  do {
    size_t old = last_name.size();
    last_name.resize(old + len);
    grr->block_getter(reinterpret_cast<uint8_t*>(last_name.data() + old), len, grr);
  } while ((len = get_byte(grr)) != 0);
  have_last_name = true;
}

void read_loop_extension(ReadState& st) {
  Gif_Reader* grr = st.grr;
  uint8_t len = get_byte(grr);
  if (len == 3) {
    get_byte(grr);  // sub-block identifier
    st.gfs->loopcount = get_u16(grr);
    len = get_byte(grr);
    if (len == 0) return;
  }
  gif_read_error(st.gfc, 1, "bad loop extension");
  if (len != 0) {
    skip_bytes(grr, len);
    skip_sub_blocks(grr);
  }
}

// Stored before the next image.
void read_unknown_extension(ReadState& st, int kind, const char* appname, int applength) {
  GrowBuffer buf;
  Gif_Reader* grr = st.grr;
  if (!read_sub_blocks(grr, buf, true)) return;
  *buf.append(1) = 0;  // a terminator for readers of the body; not counted
  Gif_ExtensionPtr gfex(Gif_NewExtension(kind, appname, applength));
  gfex->length = static_cast<uint32_t>(buf.length - 1);
  gfex->data = buf.data.release();
  gfex->free_data = Gif_Free;
  gfex->packetized = 1;
  if (Gif_AddExtensionAfter(st.gfs, gfex.get(), st.gfs->nimages, &st.last_extension))
    gfex.release();
}

void read_application_extension(ReadState& st) {
  Gif_Reader* grr = st.grr;
  uint8_t len = get_byte(grr);
  if (len == 0) return;  // the terminator came first: nothing to store
  char id[256];
  grr->block_getter(reinterpret_cast<uint8_t*>(id), len, grr);
  if (len == 11 && (memcmp(id, "NETSCAPE2.0", 11) == 0 || memcmp(id, "ANIMEXTS1.0", 11) == 0))
    read_loop_extension(st);
  else
    read_unknown_extension(st, 0xFF, id, len);
}

void read_extension(ReadState& st) {
  uint8_t label = get_byte(st.grr);
  switch (label) {
    case 0xF9: read_graphic_control(st); break;
    case 0xFE: read_comment(st); break;
    case 0xCE: read_name(st); break;
    case 0xFF: read_application_extension(st); break;
    default: read_unknown_extension(st, label, nullptr, 0); break;
  }
}

void report_unknown_block(ReadState& st, uint8_t block) {
  if (st.unknown_block_reported) return;
  st.unknown_block_reported = true;
  char message[96];
  snprintf(message, sizeof message, "unknown block type %d at file offset %d", block,
           static_cast<int>(st.grr->offseter(st.grr) - 1));
  gif_read_error(st.gfc, 1, message);
}

void read_blocks(ReadState& st) {
  Gif_Reader* grr = st.grr;
  while (!grr->eofer(grr)) {
    uint8_t block = get_byte(grr);
    if (block == ',')
      read_image(st);
    else if (block == ';')
      return;
    else if (block == '!')
      read_extension(st);
    else
      report_unknown_block(st, block);
  }
}

void finish_read(ReadState& st) {
  st.gfs->comment = st.spare->comment;
  st.spare->comment = nullptr;
  st.spare.reset();
  st.gfc->gfi = nullptr;
  last_name.clear();
  have_last_name = false;
  st.gfs->errors = static_cast<unsigned>(st.gfc->errors[1]);
  if (!(st.flags & READ_NO_TRAILER_CHECK) && st.gfc->errors[1] == 0 && !st.grr->eofer(st.grr))
    gif_read_error(st.gfc, 0, "trailing garbage after GIF ignored");
  gif_read_error(st.gfc, -1, nullptr);
}

Gif_Stream* read_gif(Gif_Reader* grr, int flags, const char* landmark,
                     Gif_ReadErrorHandler handler) {
  uint8_t signature[3];
  grr->block_getter(signature, 3, grr);
  if (memcmp(signature, "GIF", 3) != 0) return nullptr;
  skip_bytes(grr, 3);  // version: any is accepted

  Gif_StreamPtr gfs(Gif_NewStream());
  gfs->landmark = landmark;
  // A name left by an earlier read that failed half-way must not name this read's images.
  last_name.clear();
  have_last_name = false;
  // Not value-initialised: the tables are set up per image, and zeroing them per call would
  // cost more than decoding a small image.
  std::unique_ptr<Gif_Context> gfc(new Gif_Context);
  gfc->stream = gfs.get();
  gfc->handler = handler;
  ReadState st{grr, flags, gfs.get(), gfc.get(), Gif_ImagePtr(Gif_NewImage())};
  gfc->gfi = st.spare.get();

  read_logical_screen(st);
  read_blocks(st);
  finish_read(st);
  return gfs.release();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void gif_read_error(Gif_Context* gfc, int is_error, const char* message) {
  gfc->errors[is_error == 1 ? 1 : 0]++;
  Gif_ReadErrorHandler handler = gfc->handler ? gfc->handler : default_error_handler;
  if (handler) handler(gfc->stream, is_error < 0 ? nullptr : gfc->gfi, is_error, message);
}

void gif_make_record_reader(Gif_Reader* grr, const uint8_t* data, uint32_t length) {
  *grr = Gif_Reader{};
  grr->v = data;
  grr->w = data ? length : 0;
  grr->length = grr->w;
  grr->is_record = 1;
  grr->byte_getter = record_byte_getter;
  grr->block_getter = record_block_getter;
  grr->offseter = record_offseter;
  grr->eofer = record_eofer;
}

template <bool Pixels>
void read_image_data_as(Gif_Context* gfc, Gif_Reader* grr) {
  gfc->decodepos = 0;
  std::memset(gfc->shown, 0, sizeof gfc->shown);
  unsigned min_code_size = get_byte(grr);
  if (min_code_size > 11) {
    gif_read_error(gfc, 1, "image corrupted, min_code_size too big");
    min_code_size = 11;
  } else if (min_code_size < 2) {
    gif_read_error(gfc, 1, "image corrupted, min_code_size too small");
    min_code_size = 2;
  }
  const unsigned clear_code = 1u << min_code_size;
  for (unsigned code = 0; code < clear_code; ++code) {
    gfc->first[code] = static_cast<uint8_t>(code);
    gfc->length[code] = 1;
    gfc->tail[code] = code & 0xFF;
  }
  // The first code after a clear extends the clear code's slot into a throw-away entry.
  gfc->length[clear_code] = gfc->length[clear_code + 1] = 0;
  gfc->tail[clear_code] = 0;
  gfc->first[clear_code] = 0;
  CodeStage st{grr, gfc->stage};
  decode_codes<Pixels>(gfc, st, min_code_size);
  check_pixel_count(gfc);
}

void read_image_data(Gif_Context* gfc, Gif_Reader* grr) { read_image_data_as<true>(gfc, grr); }

int uncompress_image(Gif_Context* gfc, Gif_Image* gfi, Gif_Reader* grr) {
  size_t npixels;
  if (!gif_checked_mul(gfi->width, gfi->height, &npixels)) return 0;
  if (!gif_create_uncleared_image(gfi, gfi->interlace)) return 0;
  gfc->gfi = gfi;
  gfc->width = gfi->width;
  gfc->height = gfi->height;
  gfc->image = gfi->image_data;
  gfc->maximage = gfi->image_data + npixels;
  read_image_data(gfc, grr);
  // Pixels are written front to back, and the bytes a short string's store runs past are
  // zero, so clearing what the data did not reach leaves the buffer as if zeroed first.
  const size_t written = static_cast<size_t>(std::min<uint64_t>(gfc->decodepos, npixels));
  std::memset(gfi->image_data + written, 0, std::max<size_t>(npixels, 1) - written);
  if (written < npixels) gfc->shown[0] = 1;
  return 1;
}

Gif_Stream* Gif_FullReadFile(FILE* f, int read_flags, const char* landmark,
                             Gif_ReadErrorHandler handler) {
  if (!f) return nullptr;
  Gif_Reader grr;
  make_file_reader(&grr, f);
  // A file cannot lend its bytes.
  return read_gif(&grr, read_flags & ~READ_BORROW_DATA, landmark, handler);
}

Gif_Stream* Gif_FullReadRecord(const Gif_Record* gifrec, int read_flags, const char* landmark,
                               Gif_ReadErrorHandler handler) {
  if (!gifrec) return nullptr;
  Gif_Reader grr;
  gif_make_record_reader(&grr, gifrec->data, gifrec->length);
  if (read_flags & READ_BORROW_DATA) read_flags |= READ_KEEP_COMPRESSED;
  return read_gif(&grr, read_flags, landmark, handler);
}

Gif_Stream* Gif_ReadFile(FILE* f) { return Gif_FullReadFile(f, READ_DECODE_PIXELS, nullptr, nullptr); }

Gif_Stream* Gif_ReadRecord(const Gif_Record* gifrec) {
  return Gif_FullReadRecord(gifrec, READ_DECODE_PIXELS, nullptr, nullptr);
}

void Gif_SetErrorHandler(Gif_ReadErrorHandler handler) { default_error_handler = handler; }

Gif_ReadErrorHandler gif_default_read_error_handler() { return default_error_handler; }

int gif_decode_values(Gif_Stream* gfs, Gif_Image* gfi, Gif_ReadErrorHandler handler,
                      uint8_t* shown) {
  if (!gfi || !gfi->compressed) return 0;
  std::unique_ptr<Gif_Context> gfc(new Gif_Context);
  gfc->stream = gfs;
  gfc->gfi = gfi;
  gfc->handler = handler;
  gfc->width = gfi->width;
  gfc->height = gfi->height;
  Gif_Reader grr;
  gif_make_record_reader(&grr, gfi->compressed, gfi->compressed_len);
  read_image_data_as<false>(gfc.get(), &grr);
  // As uncompress_image: pixels the data did not reach are 0.
  if (gfc->decodepos < uint64_t(gfi->width) * gfi->height) gfc->shown[0] = 1;
  std::memcpy(shown, gfc->shown, sizeof gfc->shown);
  if (gfc->errors[0] || gfc->errors[1]) gif_read_error(gfc.get(), -1, nullptr);
  return gfc->errors[1] == 0;
}

int Gif_FullUncompressImage(Gif_Stream* gfs, Gif_Image* gfi, Gif_ReadErrorHandler handler) {
  return Gif_UncompressImageValues(gfs, gfi, handler, nullptr);
}

int Gif_UncompressImageValues(Gif_Stream* gfs, Gif_Image* gfi, Gif_ReadErrorHandler handler,
                              uint8_t* shown) {
  if (!gfi) return 0;
  if (gfi->img) return 2;
  if (gfi->image_data) return 0;
  std::unique_ptr<Gif_Context> gfc(new Gif_Context);
  gfc->stream = gfs;
  gfc->gfi = gfi;
  gfc->handler = handler;
  int ran = 0;
  if (gfi->compressed) {
    Gif_Reader grr;
    gif_make_record_reader(&grr, gfi->compressed, gfi->compressed_len);
    ran = uncompress_image(gfc.get(), gfi, &grr);
    if (ran && shown) std::memcpy(shown, gfc->shown, sizeof gfc->shown);
  }
  if (gfc->errors[0] || gfc->errors[1]) gif_read_error(gfc.get(), -1, nullptr);
  return ran && gfc->errors[1] == 0;
}
