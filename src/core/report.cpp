// Information reports: a textual description of an input stream and its selected frames.
#include <cstdio>
#include <cstring>

#include "gif.h"
#include "tessark.h"

namespace {

// Prints stream-level facts and per-frame facts as indented text lines through two separate entry
// points, each taking the output file and a set of flags. The flags switch on the bulky parts:
// color tables, extension dumps and compressed sizes. Text taken from the input goes through one
// escaping helper, while extension data is shown as a hex dump. Nothing is kept between calls
// except the rotating buffers of the color formatter at the end.
constexpr int colormap_columns = 4;
constexpr uint32_t dump_bytes_per_line = 16;

// The length is tested while still signed, so a negative one prints nothing instead of becoming a
// huge unsigned count.
void put_bytes(FILE* where, const char* s, int len) {
  if (s && len > 0) safe_puts(s, static_cast<uint32_t>(len), where);
}

// Column-major, so reading down a column walks the indexes in order.
void colormap_info(FILE* where, const Gif_Colormap* gfcm, const char* prefix) {
  const int n = gfcm->ncol > 0 ? gfcm->ncol : 0;
  // Rounds up: 10 colors give 9 / 4 + 1 = 3 rows, the first showing indexes 0, 3, 6 and 9, the
  // second 1, 4 and 7. An empty table still gets one row holding just the prefix.
  const int rows = n > 0 ? (n - 1) / colormap_columns + 1 : 1;
  for (int r = 0; r < rows; ++r) {
    std::fputs(prefix, where);
    for (int i = r, column = 0; i < n && column < colormap_columns; i += rows, ++column) {
      const Gif_Color& c = gfcm->col[i];
      std::fprintf(where, "%s %3d: #%02X%02X%02X", column ? "    " : "", i, c.c.comp.red,
                   c.c.comp.green, c.c.comp.blue);
    }
    std::fputc('\n', where);
  }
}

// Each comment gets its own line with the intro repeated, even when its text is empty.
void comment_info(FILE* where, const Gif_Comment* gfcom, const char* intro) {
  if (!gfcom) return;
  for (int i = 0; i < gfcom->count; ++i) {
    std::fputs(intro, where);
    put_bytes(where, gfcom->str[i], gfcom->len[i]);
    std::fputc('\n', where);
  }
}

// One dump line: a hex column always 40 characters wide, then the printable bytes.
void dump_line(FILE* where, const uint8_t* data, uint32_t offset, uint32_t n) {
  std::fprintf(where, "    %08x: ", static_cast<unsigned>(offset));
  uint32_t i = 0;
  // Testing i + 1 < n rather than i < n - 1 keeps the unsigned arithmetic from wrapping when n is
  // 0.
  for (; i + 1 < n; i += 2) std::fprintf(where, "%02x%02x ", data[i], data[i + 1]);
  if (i < n) std::fprintf(where, "%02x   ", data[i]);
  // Every pair takes 5 characters, and a lone last byte is padded to the same width. With n = 5,
  // two pairs, one half pair and 5 blanks make 8 * 5 = 40.
  for (uint32_t pairs = (n + 1) / 2; pairs < dump_bytes_per_line / 2; ++pairs)
    std::fputs("     ", where);
  std::fputc(' ', where);
  for (i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    std::fputc(b >= 32 && b <= 126 ? b : '.', where);
  }
  std::fputc('\n', where);
}

void hex_dump(FILE* where, const uint8_t* data, uint32_t length) {
  if (!data) return;
  for (uint32_t offset = 0; offset < length; offset += dump_bytes_per_line) {
    const uint32_t left = length - offset;
    // The last line may be short: 20 bytes give a line of 16 at offset 0 and one of 4 at offset
    // 0x10.
    dump_line(where, data + offset, offset, left < dump_bytes_per_line ? left : dump_bytes_per_line);
  }
}

void extension_kind(FILE* where, const Gif_Extension* gfex) {
  if (gfex->kind == 255) {
    std::fputs("app '", where);
    put_bytes(where, gfex->appname, gfex->applength);
    std::fputc('\'', where);
  } else if (gfex->kind < 32 || gfex->kind > 126) {
    std::fprintf(where, "0x%02X", static_cast<unsigned>(gfex->kind));
  } else {
    std::fprintf(where, "'%c' (0x%02X)", gfex->kind, static_cast<unsigned>(gfex->kind));
  }
}

void extension_info(FILE* where, const Gif_Stream* gfs, const Gif_Extension* gfex, int number) {
  std::fprintf(where, "  extension %d: ", number);
  extension_kind(where, gfex);
  // A position equal to the image count or beyond it has no frame to precede: with 3 images,
  // position 3 prints "at end".
  if (gfex->position < gfs->nimages)
    std::fprintf(where, " before #%d", gfex->position);
  else
    std::fputs(" at end", where);
  if (gfex->packetized) std::fputs(" packetized", where);
  std::fputc('\n', where);
  hex_dump(where, gfex->data, gfex->length);
}

void extensions_info(FILE* where, const Gif_Stream* gfs, int flags) {
  if (!gfs->extensions) return;
  // Without the flag the list is walked just to count it, giving a single summary line.
  if (!(flags & info_extensions)) {
    int count = 0;
    for (const Gif_Extension* gfex = gfs->extensions; gfex; gfex = gfex->next) ++count;
    std::fprintf(where, "  extensions %d\n", count);
    return;
  }
  int number = 0;
  for (const Gif_Extension* gfex = gfs->extensions; gfex; gfex = gfex->next)
    extension_info(where, gfs, gfex, number++);
}

void disposal_delay_info(FILE* where, const Gif_Image* gfi) {
  static const char* const disposal_names[] = {"none", "asis", "background", "previous"};
  if (!gfi->disposal && !gfi->delay) return;
  std::fputs("   ", where);
  // This test comes first because the name table has four entries. Disposal 0 prints nothing, so
  // "none" serves to keep the other names at their own indexes.
  if (gfi->disposal >= 4)
    std::fprintf(where, " disposal %d", gfi->disposal);
  else if (gfi->disposal)
    std::fprintf(where, " disposal %s", disposal_names[gfi->disposal]);
  if (gfi->delay)
    std::fprintf(where, " delay %d.%02ds", gfi->delay / 100, gfi->delay % 100);
  std::fputc('\n', where);
}

}  // namespace

void stream_info(FILE* where, const Gif_Stream* gfs, const char* filename, int flags) {
  if (!gfs) return;
  verbose_endline();
  std::fprintf(where, "* %s %d image%s\n", filename ? filename : "<stdin>", gfs->nimages,
               gfs->nimages == 1 ? "" : "s");
  std::fprintf(where, "  logical screen %dx%d\n", gfs->screen_width, gfs->screen_height);
  if (gfs->global) {
    std::fprintf(where, "  global color table [%d]\n", gfs->global->ncol);
    if (flags & info_colormaps) colormap_info(where, gfs->global, "  |");
    std::fprintf(where, "  background %d\n", gfs->background);
  }
  comment_info(where, gfs->comment, "  end comment ");
  // Zero means endless looping, and a negative count prints no loop line.
  if (gfs->loopcount == 0)
    std::fputs("  loop forever\n", where);
  else if (gfs->loopcount > 0)
    std::fprintf(where, "  loop count %ld\n", gfs->loopcount);
  extensions_info(where, gfs, flags);
}

void image_info(FILE* where, const Gif_Stream* gfs, const Gif_Image* gfi, int flags) {
  if (!gfs || !gfi) return;
  verbose_endline();
  std::fprintf(where, "  + image #%d ", Gif_ImageNumber(gfs, gfi));
  if (gfi->identifier) {
    // Names come from the file like comments do, so they are escaped the same way.
    std::fputc('#', where);
    put_bytes(where, gfi->identifier, static_cast<int>(std::strlen(gfi->identifier)));
    std::fputc(' ', where);
  }
  std::fprintf(where, "%dx%d", gfi->width, gfi->height);
  if (gfi->left || gfi->top) std::fprintf(where, " at %d,%d", gfi->left, gfi->top);
  if (gfi->interlace) std::fputs(" interlaced", where);
  if (gfi->transparent >= 0) std::fprintf(where, " transparent %d", gfi->transparent);
  std::fputc('\n', where);
  if ((flags & info_sizes) && gfi->compressed)
    std::fprintf(where, "    compressed size %u\n", static_cast<unsigned>(gfi->compressed_len));
  comment_info(where, gfi->comment, "    comment ");
  if (gfi->local) {
    std::fprintf(where, "    local color table [%d]\n", gfi->local->ncol);
    if (flags & info_colormaps) colormap_info(where, gfi->local, "    |");
  }
  disposal_delay_info(where, gfi);
}

// Returns one of four static buffers in turn, so up to four results can be used in one print call.
// A fifth call overwrites the first result; callers must copy what they keep longer and must not
// free it.
const char* debug_color_str(const Gif_Color* color) {
  static char buffers[4][8];
  static int which = 0;
  char* buf = buffers[which];
  which = (which + 1) % 4;
  std::snprintf(buf, sizeof buffers[0], "#%02X%02X%02X", color->c.comp.red, color->c.comp.green,
                color->c.comp.blue);
  return buf;
}
