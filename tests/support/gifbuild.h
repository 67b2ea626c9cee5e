// A tiny in-memory GIF builder for test fixtures, in recipe style:
//
//   auto gif = gifbuild::Builder()
//                  .screen(4, 1, 4)                 // 4x1 screen, 4-entry global palette
//                  .graphic_control(0, 10, 3)       // disposal 0, delay 10, transparent 3
//                  .image({.width = 4, .height = 1,
//                          .codes = gifbuild::codes_for_pixels(2, gifbuild::pixels(".123"))})
//                  .trailer()
//                  .bytes();
//
// Nothing is checked: damaged files are a matter of giving odd values or raw() bytes. The
// builder knows nothing of the project's reader or writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gifbuild {

using Bytes = std::vector<uint8_t>;

// Palette entry i of every palette the builder writes.
struct Rgb {
  uint8_t r, g, b;
};
Rgb palette_color(int i);

// LZW data as stored after an image descriptor: the minimum code size byte, the codes packed
// least significant bit first into sub-blocks of block_size bytes, and the zero terminator.
// Code widths follow a decoder's table growth (m + 1 bits after a clear, one more each time
// the next free code reaches a power of two, 12 bits at most, frozen at 4096 entries), with m
// clamped to 2..11 as a decoder does, so out-of-range codes and odd sizes pack as a decoder
// reads them.
Bytes lzw_data(int min_code_size, const std::vector<int>& codes, int block_size = 255);

// Codes for pixels without any compression: a clear, each pixel as a literal code with a clear
// again before the code width would grow, then the end code. Pixels must be below
// 1 << min_code_size.
std::vector<int> codes_for_pixels(int min_code_size, const Bytes& pixels);

// Pixels from an index string: '.' is 0, '0'-'9' and 'a'-'f' their value.
Bytes pixels(const std::string& indexes);

struct Frame {
  int left = 0, top = 0, width = 1, height = 1;
  int local_colors = 0;  // 0: no local table; otherwise 2, 4, ... 256 entries
  bool interlace = false;
  int min_code_size = 2;
  std::vector<int> codes;  // LZW codes, clears and end code included
  int block_size = 255;
  bool raw_data = false;   // true: data below is written instead of the codes
  Bytes data;              // LZW data including code size byte and terminator
};

class Builder {
 public:
  // The signature and a screen descriptor; colors 0: no global table, otherwise rounded up to
  // a power of two from 2 to 256, entries from palette_color.
  Builder& screen(int width, int height, int colors = 0, int background = 0,
                  const char* version = "GIF89a");
  Builder& graphic_control(int disposal, int delay, int transparent /* -1: none */);
  Builder& comment(const std::string& text);          // one sub-block per 255 bytes
  Builder& name(const std::string& text);             // the 0xCE frame-name extension
  Builder& loop(int count, const char* app = "NETSCAPE2.0");
  // Extension label and sub-blocks (each 1..255 bytes); the terminator is added.
  Builder& extension(int label, const std::vector<Bytes>& blocks);
  Builder& image(const Frame& frame);
  Builder& trailer();
  Builder& raw(const Bytes& bytes);

  const Bytes& bytes() const { return out_; }

 private:
  void palette(int colors);
  void u16(int v);
  Bytes out_;
};

}  // namespace gifbuild
