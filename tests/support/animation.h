// Small animations built directly in memory, for tests of passes over whole streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gif.h"

namespace testsupport {

struct AnimColor {
  uint8_t r = 0, g = 0, b = 0;
};

struct AnimFrame {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<uint8_t> pixels;  // width * height, row by row
  int transparent = -1;
  int disposal = 0;
  int delay = 0;
  std::vector<AnimColor> local;  // empty: no local colormap
};

// Pixels from an index string: '.' is 0, '0'-'9' and 'a'-'z' 0-35 ('a' is 10).
std::vector<uint8_t> anim_pixels(const std::string& indexes);

// Distinct colors for distinct i below 65536.
AnimColor anim_color(int i);
std::vector<AnimColor> anim_colors(int first, int count);

// Appends a frame with decoded pixels; the stream owns the image. Pixels short of the frame's
// size leave the rest 0.
Gif_Image* add_frame(Gif_Stream* gfs, const AnimFrame& frame);

// A stream with decoded pixels and no compressed data; an empty global means none.
Gif_StreamPtr make_animation(int screen_width, int screen_height,
                             const std::vector<AnimColor>& global, int background,
                             const std::vector<AnimFrame>& frames, long loopcount = 0);

// The stream as written with the given settings (none: defaults).
std::vector<uint8_t> write_to_bytes(Gif_Stream* gfs, const Gif_CompressInfo* gcinfo = nullptr);

// A frame's pixels as an index string in anim_pixels' alphabet (decoded on a copy if needed).
std::string pixel_string(Gif_Stream* gfs, Gif_Image* gfi);

}  // namespace testsupport
