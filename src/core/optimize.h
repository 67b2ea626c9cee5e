// Animation optimization: each frame after the first codes only the rectangle that changes,
// with the disposal, transparency and colormaps that make it smallest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gif.h"

// Rewrites a finished output stream in place. optimize_flags: level in the low 16 bits,
// optimize_keep_empty (0x10000) above. huge_stream releases decoded pixels right after use.
// Ends the program when a frame needs more than 256 colors.
void optimize_fragments(Gif_Stream* gfs, int optimize_flags, int huge_stream);

// The transparency trial, in place of a frame's plain pixels: runs of pixels that need not
// change (same) become transparency t wherever they are not one color. Returns whether any
// pixel changed. With variants, runs receives the runs of one color left as they were, which
// may be tried transparent too.
struct Gif_OptRun {
  size_t start, end;
};
bool rewrite_unchanged_runs(uint8_t* data, const std::vector<uint8_t>& same, uint8_t t,
                            bool variants, std::vector<Gif_OptRun>* runs);

// What follows is shared by the two halves of the pass (frame differences here, colormaps and
// image data beside them) and by their tests.

// Screens hold one code per pixel: 0 shows whatever is behind the animation, 1 and up index
// the optimizer's table of every distinct color. Codes are 16 bits wide, or 32 for the rare
// stream with more distinct colors than that holds.
constexpr uint32_t transparent_code = 0;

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

// State of one optimize_fragments call that does not depend on the width of codes.
struct Gif_OptState {
  Gif_Stream* gfs = nullptr;
  int flags = 0;
  int level() const { return flags & 0xFFFF; }

  Gif_ColormapPtr all_colormap;    // entry 0 stands for the transparent code
  Gif_ColormapPtr in_global_map;   // the stream's global colormap, or a gray ramp
  Gif_ColormapPtr out_global_map;  // built by the colormap stage
  int screen_width = 0, screen_height = 0;
  uint32_t background = transparent_code;

  std::vector<Gif_OptData> opt;         // one per image
  std::vector<bool> had_pixels;         // image held uncompressed pixels when the pass began
};

template <typename Code>
struct Gif_Optimizer : Gif_OptState {
  using Screen = std::vector<Code>;
  Screen last_data;      // the optimized animation before the current frame
  Screen this_data;      // the input animation with the current frame drawn
  Screen next_data;      // scratch for the next frame
  Screen previous_data;  // saved for "previous" disposal; empty until first used
};

Gif_OptBounds safe_bounds(const Gif_OptState& o, const Gif_Image* gfi);
template <typename Code>
void erase_screen(const Gif_Optimizer<Code>& o, std::vector<Code>& dst);
template <typename Code>
void fill_data_area(const Gif_Optimizer<Code>& o, std::vector<Code>& dst, const Gif_OptBounds& b,
                    uint32_t code);
template <typename Code>
void copy_data_area(const Gif_Optimizer<Code>& o, std::vector<Code>& dst,
                    const std::vector<Code>& src, const Gif_OptBounds& b);
template <typename Code>
void apply_frame(Gif_Optimizer<Code>& o, std::vector<Code>& dst, Gif_Image* gfi,
                 bool save_uncompressed);

// The colormap and image data stages.
void create_out_global_map(Gif_OptState& o);
template <typename Code>
void create_new_image_data(Gif_Optimizer<Code>& o);
