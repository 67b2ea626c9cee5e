// Animation optimization: each frame after the first codes only the rectangle that changes,
// with the disposal, transparency and colormaps that make it smallest.
#pragma once

#include <cstdint>
#include <vector>

#include "gif.h"

// Rewrites a finished output stream in place. optimize_flags: level in the low 16 bits,
// optimize_keep_empty (0x10000) above. huge_stream releases decoded pixels right after use.
// Ends the program when a frame needs more than 256 colors.
void optimize_fragments(Gif_Stream* gfs, int optimize_flags, int huge_stream);

// What follows is shared by the two halves of the pass (frame differences here, colormaps and
// image data beside them) and by their tests.

// Screens hold one code per pixel: 0 shows whatever is behind the animation, 1 and up index
// the optimizer's table of every distinct color.
using Gif_OptCode = uint16_t;
constexpr Gif_OptCode transparent_code = 0;

struct Gif_OptBounds {
  int left = 0, top = 0, width = 0, height = 0;
};

enum : uint8_t { color_not_needed = 0, color_replaceable = 1, color_required = 2 };

struct Gif_OptData {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  uint8_t disposal = 1;                // the optimized frame's own: 1, 2, or 3 after a retry
  std::vector<uint8_t> needed_colors;  // per code: color_not_needed / _replaceable / _required
  int required_color_count = 0;
  int32_t active_penalty = 0, global_penalty = 1, colormap_penalty = 0;
};

using Gif_OptScreen = std::vector<Gif_OptCode>;

// State of one optimize_fragments call.
struct Gif_Optimizer {
  Gif_Stream* gfs = nullptr;
  int flags = 0;
  int level() const { return flags & 0xFFFF; }

  Gif_ColormapPtr all_colormap;    // entry 0 stands for the transparent code
  Gif_ColormapPtr in_global_map;   // the stream's global colormap, or a gray ramp
  Gif_ColormapPtr out_global_map;  // built by the colormap stage
  int screen_width = 0, screen_height = 0;
  Gif_OptCode background = transparent_code;

  Gif_OptScreen last_data;      // the optimized animation before the current frame
  Gif_OptScreen this_data;      // the input animation with the current frame drawn
  Gif_OptScreen next_data;      // scratch for the next frame
  Gif_OptScreen previous_data;  // saved for "previous" disposal; empty until first used

  std::vector<Gif_OptData> opt;         // one per image
  std::vector<bool> had_pixels;         // image held uncompressed pixels when the pass began
};

Gif_OptBounds safe_bounds(const Gif_Optimizer& o, const Gif_Image* gfi);
void erase_screen(const Gif_Optimizer& o, Gif_OptScreen& dst);
void fill_data_area(const Gif_Optimizer& o, Gif_OptScreen& dst, const Gif_OptBounds& b,
                    Gif_OptCode code);
void copy_data_area(const Gif_Optimizer& o, Gif_OptScreen& dst, const Gif_OptScreen& src,
                    const Gif_OptBounds& b);
void apply_frame(Gif_Optimizer& o, Gif_OptScreen& dst, Gif_Image* gfi, bool save_uncompressed);

// The colormap and image data stages.
void create_out_global_map(Gif_Optimizer& o);
void create_new_image_data(Gif_Optimizer& o);
