// Internals of the GIF reader shared by its decoder entry points, tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gif.h"
#include "gif_internal.h"

// Decoding context of one read or one decompression. The code tables live here so that one
// allocation serves every image of a read.
struct Gif_Context {
  static constexpr int table_size = 4096;
  // Unpacked sub-block bytes waiting to become codes, plus room for one more sub-block and an
  // 8-byte overrun of the word loads.
  static constexpr size_t stage_size = 4096 + 255 + 8;

  Gif_Stream* stream = nullptr;
  // The strings of the codes: length; first pixel; tail, the whole string in output order
  // when it has at most 8 pixels (bytes above it zero); offset, where in the pixel buffer the
  // string occurs in full, for copying longer ones.
  uint16_t length[table_size];
  uint8_t first[table_size];
  uint64_t tail[table_size];
  uint32_t offset[table_size];
  uint16_t width = 0, height = 0;
  uint8_t* image = nullptr;
  uint8_t* maximage = nullptr;   // image + width * height
  uint64_t decodepos = 0;        // pixels produced so far; may pass the buffer end
  Gif_Image* gfi = nullptr;
  Gif_ReadErrorHandler handler = nullptr;  // none: the process-wide default
  int errors[2] = {0, 0};        // [1] errors reported, [0] other handler calls
  // shown[v] = 1: value v is among the decoded pixels. Each string's pixels are first pixels
  // of strings decoded at or before it, so recording first pixels alone is exact.
  uint8_t shown[256];
  uint8_t stage[stage_size];
};

// Reports one problem through the context's handler and counts it. is_error -1 ends a group.
void gif_read_error(Gif_Context* gfc, int is_error, const char* message);

// Decodes one image's data, from the minimum code size byte through the terminator block, into
// gfc->image .. gfc->maximage.
void read_image_data(Gif_Context* gfc, Gif_Reader* grr);

// Gives gfi a fresh pixel buffer for its interlace flag and decodes into it. 0, leaving gfi
// without pixels, when its size does not fit in memory; otherwise 1, whatever the data held.
int uncompress_image(Gif_Context* gfc, Gif_Image* gfi, Gif_Reader* grr);

// A byte source over memory; reading past the end yields zeros.
void gif_make_record_reader(Gif_Reader* grr, const uint8_t* data, uint32_t length);

