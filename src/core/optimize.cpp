// Frame difference optimization: the screen model shared by every stage, the sub-image stage
// that finds each frame's changed rectangle, disposal and needed colors, and the final pass
// that drops frames which change nothing.
#include "optimize.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessark.h"

namespace {

// The pass holds several screens; past this many pixels (a damaged or hostile screen size,
// usually) it would take gigabytes.
constexpr size_t kMaxScreenPixels = size_t(1) << 25;
// Each frame records what it needs of every color, so frames times colors bounds the memory
// of streams with more colors than 16-bit codes hold (true-color mosaics); past this they
// are left as they are.
constexpr size_t kMaxWideNeeds = size_t(1) << 26;

// Moves the entries to a new array, so a reference into gfcm->col must not be held across the
// call. ncol stays as it was; callers write the new slots before they count them.
void grow_colormap(Gif_Colormap* gfcm, int capacity) {
  Gif_ReArray(gfcm->col, Gif_Color, size_t(capacity));
  gfcm->capacity = capacity;
}

// Codes by color, so that combining many local colormaps stays linear.
using ColorCodes = std::unordered_map<uint32_t, uint32_t>;

uint32_t rgb_key(const Gif_Color& c) {
  return uint32_t(c.c.comp.red) << 16 | uint32_t(c.c.comp.green) << 8 | c.c.comp.blue;
}

// Gives each src entry's pixel its code in dst, adding the colors dst lacks.
void colormap_combine(Gif_Colormap* dst, Gif_Colormap* src, ColorCodes* codes) {
  // Doubling here covers usual merges at once, and the check in the loop covers the rest. With 257
  // colors in a table of 384, a source of 256 gives 513, so capacity becomes 768. The two maps
  // must be different objects, since c refers into src while dst may move.
  if (dst->ncol + src->ncol >= dst->capacity) grow_colormap(dst, dst->capacity * 2);
  for (int i = 0; i < src->ncol; ++i) {
    Gif_Color& c = src->col[i];
    // The next free index is offered as the code, and try_emplace keeps the earlier one if the
    // color is known. Equal colors in different colormaps therefore share one code, which is what
    // lets screens be compared by code alone.
    auto [it, added] = codes->try_emplace(rgb_key(c), uint32_t(dst->ncol));
    if (added) {
      if (dst->ncol >= dst->capacity) grow_colormap(dst, dst->capacity * 2);
      dst->col[dst->ncol] = c;
      dst->col[dst->ncol].pixel = 0;
      ++dst->ncol;
    }
    // The code is left in the source colormap itself; apply_frame later reads it from there to
    // translate pixel bytes.
    c.pixel = it->second;
  }
}

Gif_Colormap* gray_ramp() {
  Gif_Colormap* ramp = Gif_NewFullColormap(256, 256);
  for (int i = 0; i < 256; ++i) {
    auto v = static_cast<uint8_t>(i);
    ramp->col[i].c.comp = {v, v, v};
  }
  return ramp;
}

Gif_Colormap* hold(Gif_Colormap* gfcm) {
  ++gfcm->refcount;
  return gfcm;
}

// Colors of the background when no frame uses the global colormap: it still fills the
// screen, so it needs a code of its own.
uint32_t background_code(Gif_OptState& o, int first_transparent, bool global_used,
                         ColorCodes* codes) {
  // first_transparent is the first image's transparent index, not the number of a frame. A
  // background index past the end of the global map also counts as transparent.
  Gif_Stream* gfs = o.gfs;
  if (first_transparent >= 0 || gfs->background >= o.in_global_map->ncol) return transparent_code;
  Gif_Color& bg = o.in_global_map->col[gfs->background];
  if (!global_used) {
    // A one-entry map borrows the background entry in place, so colormap_combine writes the code
    // straight into bg.pixel. As a source map it is never grown, so its col is never reallocated.
    Gif_Colormap one{};
    one.ncol = one.capacity = 1;
    one.col = &bg;
    colormap_combine(o.all_colormap.get(), &one, codes);
  }
  return bg.pixel;
}

// The colors and the background; the code width follows from the number of colors.
void initialize_optimizer(Gif_OptState& o, Gif_Stream* gfs, int flags) {
  o.gfs = gfs;
  o.flags = flags;
  // Entry 0 is put in the table but not in codes, so it never matches a real color. A white pixel
  // gets a code of its own, 1 or higher, and cannot be mistaken for transparency.
  o.all_colormap.reset(hold(Gif_NewFullColormap(1, 384)));
  o.all_colormap->col[0].c.comp = {255, 255, 255};
  o.in_global_map.reset(hold(gfs->global ? gfs->global : gray_ramp()));

  ColorCodes codes;
  bool global_used = false;
  const Gif_Image* first_transparent = nullptr;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    if (gfi->local) {
      colormap_combine(o.all_colormap.get(), gfi->local, &codes);
    } else {
      global_used = true;
    }
    if (!first_transparent && gfi->transparent >= 0) first_transparent = gfi;
  }
  // The global map joins after the local ones, and only if some frame uses it, so unused global
  // colors take no codes. Colors already met keep the codes they have.
  if (global_used) colormap_combine(o.all_colormap.get(), o.in_global_map.get(), &codes);
  // Entry 0 takes the color that the first frame with transparency stores at its transparent
  // index, and stays white if there is no such frame or the index is past its map.
  if (first_transparent) {
    const Gif_Colormap* map =
        first_transparent->local ? first_transparent->local : o.in_global_map.get();
    if (first_transparent->transparent < map->ncol)
      o.all_colormap->col[0] = map->col[first_transparent->transparent];
  }
  o.background = background_code(o, gfs->images[0]->transparent, global_used, &codes);
}

void clip_to_screen(Gif_OptState& o) {
  Gif_Stream* gfs = o.gfs;
  Gif_CalculateScreenSize(gfs, 0);
  o.screen_width = gfs->screen_width;
  o.screen_height = gfs->screen_height;
  o.had_pixels.resize(size_t(gfs->nimages));
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    (void)Gif_ClipImage(gfi, 0, 0, o.screen_width, o.screen_height);
    // Recorded before any stage decodes a frame; afterwards, pixels decoded by apply_frame could
    // not be told from pixels that came with the input.
    o.had_pixels[size_t(i)] = gfi->img != nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Screens

Gif_OptBounds safe_bounds(const Gif_OptState& o, const Gif_Image* gfi) {
  // Both edges are clamped, and the size is taken from their difference, so it is never negative.
  // On a screen 100 wide, an image at left 90 with width 20 gives width 10, and one at left 120
  // gives left 100 with width 0.
  const int left = std::clamp<int>(gfi->left, 0, o.screen_width);
  const int top = std::clamp<int>(gfi->top, 0, o.screen_height);
  const int right = std::clamp<int>(gfi->left + gfi->width, 0, o.screen_width);
  const int bottom = std::clamp<int>(gfi->top + gfi->height, 0, o.screen_height);
  return {left, top, right - left, bottom - top};
}

template <typename Code>
void erase_screen(const Gif_Optimizer<Code>& o, std::vector<Code>& dst) {
  std::fill(dst.begin(), dst.end(), static_cast<Code>(o.background));
}

template <typename Code>
void fill_data_area(const Gif_Optimizer<Code>& o, std::vector<Code>& dst, const Gif_OptBounds& b,
                    uint32_t code) {
  // The rectangle must already lie inside the screen, as safe_bounds and fix_difference_bounds
  // arrange; nothing is clipped here. An empty rectangle writes nothing.
  for (int y = b.top; y < b.top + b.height; ++y)
    std::fill_n(dst.begin() + std::ptrdiff_t(size_t(y) * size_t(o.screen_width) + size_t(b.left)),
                b.width, static_cast<Code>(code));
}

template <typename Code>
void copy_data_area(const Gif_Optimizer<Code>& o, std::vector<Code>& dst,
                    const std::vector<Code>& src, const Gif_OptBounds& b) {
  for (int y = b.top; y < b.top + b.height; ++y) {
    const size_t at = size_t(y) * size_t(o.screen_width) + size_t(b.left);
    std::copy_n(src.begin() + std::ptrdiff_t(at), b.width, dst.begin() + std::ptrdiff_t(at));
  }
}

// Draws one frame over dst by turning each pixel byte into its code through a table. It relies on
// the codes that initialize_optimizer left in the colormaps and on dst already holding the full
// screen. Transparent pixels leave dst as it was, so drawing alone can never make a pixel
// transparent.
template <typename Code>
void apply_frame(Gif_Optimizer<Code>& o, std::vector<Code>& dst, Gif_Image* gfi,
                 bool save_uncompressed) {
  const Gif_Colormap* map = gfi->local ? gfi->local : o.in_global_map.get();
  bool decoded = false;
  if (!gfi->img) {
    // Read errors were reported when the input was read.
    (void)Gif_FullUncompressImage(o.gfs, gfi, no_gifread_error);
    // If decoding gave no pixels, the image still needs a buffer, because the loops below read its
    // rows without a check.
    if (!gfi->img) Gif_CreateUncompressedImage(gfi, gfi->interlace);
    decoded = true;
  }

  // The table covers all 256 byte values, so no pixel can index past it. A byte beyond the
  // colormap takes the first entry's code: with 4 colors, byte 9 is drawn as color 0. The
  // transparent index is set last because it may itself lie beyond the colormap.
  std::array<Code, 256> codes;
  const auto beyond = static_cast<Code>(map->ncol > 0 ? map->col[0].pixel : 0);
  codes.fill(beyond);
  for (int i = 0; i < std::min(map->ncol, 256); ++i)
    codes[size_t(i)] = static_cast<Code>(map->col[i].pixel);
  const bool has_transparent = gfi->transparent >= 0 && gfi->transparent < 256;
  if (has_transparent) codes[size_t(gfi->transparent)] = transparent_code;

  const Gif_OptBounds b = safe_bounds(o, gfi);
  // Where clamping moved the left or top edge, these offsets skip the image's columns and rows
  // that fall outside the screen.
  const int dx = b.left - gfi->left, dy = b.top - gfi->top;
  for (int y = 0; y < b.height; ++y) {
    const uint8_t* row = gfi->img[y + dy] + dx;
    Code* out = dst.data() + size_t(b.top + y) * size_t(o.screen_width) + size_t(b.left);
    if (has_transparent) {
      // Without a branch: transparent pixels come and go too irregularly to predict.
      for (int x = 0; x < b.width; ++x) {
        const Code c = codes[row[x]];
        out[x] = c != transparent_code ? c : out[x];
      }
    } else {
      for (int x = 0; x < b.width; ++x) out[x] = codes[row[x]];
    }
  }
  // Only pixels decoded by this call are released; those the image already had stay.
  if (decoded && !save_uncompressed) Gif_ReleaseUncompressedImage(gfi);
}

// The bodies live in this source file while the header only declares them, so each code width used
// elsewhere must be instantiated here. A third width would need its own line below.
#define TESSARK_SCREEN_FUNCTIONS(Code)                                                         \
  template void erase_screen(const Gif_Optimizer<Code>&, std::vector<Code>&);                \
  template void fill_data_area(const Gif_Optimizer<Code>&, std::vector<Code>&,               \
                               const Gif_OptBounds&, uint32_t);                               \
  template void copy_data_area(const Gif_Optimizer<Code>&, std::vector<Code>&,               \
                               const std::vector<Code>&, const Gif_OptBounds&);               \
  template void apply_frame(Gif_Optimizer<Code>&, std::vector<Code>&, Gif_Image*, bool);
TESSARK_SCREEN_FUNCTIONS(uint16_t)
TESSARK_SCREEN_FUNCTIONS(uint32_t)
#undef TESSARK_SCREEN_FUNCTIONS

// ---------------------------------------------------------------------------------------------
// Sub-image stage

namespace {

// Compares whole screen rows as raw bytes, which is exact because codes are plain unsigned
// integers.
template <typename Code>
bool rows_equal(const Gif_Optimizer<Code>& o, int y) {
  const size_t at = size_t(y) * size_t(o.screen_width);
  return std::memcmp(o.last_data.data() + at, o.this_data.data() + at,
                     size_t(o.screen_width) * sizeof(Code)) == 0;
}

// Finds the smallest rectangle holding every pixel that differs between last_data and this_data.
// After a frame that is cleared or restored, pixels may change anywhere, so the whole screen is
// searched; otherwise only the new image's own area can differ. Differences at (5,2) and (9,4)
// give left 5, top 2, width 5, height 3.
template <typename Code>
Gif_OptBounds find_difference_bounds(const Gif_Optimizer<Code>& o, const Gif_Image* gfi,
                                     const Gif_Image* last_gfi) {
  int lf, tp, rt, bt;
  if (last_gfi->disposal == 2 || last_gfi->disposal == 3) {
    lf = tp = 0;
    rt = o.screen_width - 1;
    bt = o.screen_height - 1;
  } else {
    const Gif_OptBounds b = safe_bounds(o, gfi);
    lf = b.left;
    tp = b.top;
    rt = b.left + b.width - 1;
    bt = b.top + b.height - 1;
  }
  while (tp < o.screen_height && rows_equal(o, tp)) ++tp;
  while (bt >= tp && rows_equal(o, bt)) --bt;
  // Nothing differs, but a frame must have some size, so it becomes a single pixel at the image's
  // position.
  if (tp > bt) return {gfi->left, gfi->top, 1, 1};

  // Each row is searched only as far as the best edge found so far. Starting rt_max at 0 is
  // enough: if only column 0 differs, the width still comes out as 0 - 0 + 1 = 1.
  int lf_min = o.screen_width, rt_max = 0;
  for (int y = tp; y <= bt; ++y) {
    const Code* last = o.last_data.data() + size_t(y) * size_t(o.screen_width);
    const Code* cur = o.this_data.data() + size_t(y) * size_t(o.screen_width);
    for (int x = lf; x < lf_min; ++x)
      if (last[x] != cur[x]) {
        lf_min = x;
        break;
      }
    for (int x = rt; x > rt_max; --x)
      if (last[x] != cur[x]) {
        rt_max = x;
        break;
      }
  }
  return {lf_min, tp, rt_max - lf_min + 1, bt - tp + 1};
}

template <typename Code>
bool vanishing(const Gif_Optimizer<Code>& o, size_t at) {
  return o.this_data[at] != transparent_code && o.next_data[at] == transparent_code;
}

template <typename Code>
bool row_vanishes(const Gif_Optimizer<Code>& o, int y, int x0, int x1) {
  const size_t base = size_t(y) * size_t(o.screen_width);
  for (int x = x0; x < x1; ++x)
    if (vanishing(o, base + size_t(x))) return true;
  return false;
}

template <typename Code>
bool column_vanishes(const Gif_Optimizer<Code>& o, int x, int y0, int y1) {
  for (int y = y0; y < y1; ++y)
    if (vanishing(o, size_t(y) * size_t(o.screen_width) + size_t(x))) return true;
  return false;
}

// Grows bounds over the pixels that the next frame shows transparent, which only a clearing
// disposal can produce; true when there are such pixels.
template <typename Code>
bool expand_difference_bounds(const Gif_Optimizer<Code>& o, Gif_OptBounds* bounds,
                              const Gif_Image* gfi) {
  if (bounds->width <= 0 || bounds->height <= 0)
    *bounds = {0, 0, o.screen_width, o.screen_height};
  // The search starts from the union of the difference and the image's own area, then trims each
  // side back towards the difference while no vanishing pixel is lost. With a difference over
  // columns 10 to 20, an image over 0 to 40 and a vanishing pixel at column 5, the left edge stops
  // at 5 and the right returns to 20. The difference itself is never trimmed.
  const Gif_OptBounds own = safe_bounds(o, gfi);
  const int bl = bounds->left, bt = bounds->top;
  const int br = bounds->left + bounds->width, bb = bounds->top + bounds->height;
  int l = bl, t = bt, r = br, b = bb;
  if (own.width > 0 && own.height > 0) {
    l = std::min(l, own.left);
    t = std::min(t, own.top);
    r = std::max(r, own.left + own.width);
    b = std::max(b, own.top + own.height);
  }
  bool expanded = false;
  while (t < bt && !row_vanishes(o, t, l, r)) ++t;
  expanded |= t < bt;
  while (b > bb && !row_vanishes(o, b - 1, l, r)) --b;
  expanded |= b > bb;
  while (l < bl && !column_vanishes(o, l, t, b)) ++l;
  expanded |= l < bl;
  while (r > br && !column_vanishes(o, r - 1, t, b)) --r;
  expanded |= r > br;
  // No side had to grow, yet pixels inside the difference may still vanish, and they need the
  // clearing disposal just as much.
  if (!expanded)
    for (int y = t; y < b && !expanded; ++y) expanded = row_vanishes(o, y, l, r);
  *bounds = {l, t, r - l, b - t};
  return expanded;
}

void fix_difference_bounds(const Gif_OptState& o, Gif_OptBounds* b) {
  if (b->width <= 0 || b->height <= 0) *b = {0, 0, 1, 1};
  // A 1 by 1 rectangle at an image's own position can sit past a degenerate screen's edge.
  b->left = std::clamp(b->left, 0, std::max(o.screen_width - 1, 0));
  b->top = std::clamp(b->top, 0, std::max(o.screen_height - 1, 0));
  b->width = std::min(b->width, o.screen_width - b->left);
  b->height = std::min(b->height, o.screen_height - b->top);
}

// Sorts the frame's colors into required and replaceable ones, then decides whether transparency
// gets one of the 256 places. use_transparency is 0 to avoid it where possible, 1 to allow it, and
// 2 to reserve it first, for a first frame on a transparent background.
template <typename Code>
void get_used_colors(const Gif_Optimizer<Code>& o, Gif_OptData* d, const Gif_OptBounds& b,
                     int use_transparency) {
  std::vector<uint8_t>& need = d->needed_colors;
  need.assign(size_t(o.all_colormap->ncol), color_not_needed);
  for (int y = b.top; y < b.top + b.height; ++y) {
    const size_t base = size_t(y) * size_t(o.screen_width);
    for (int x = b.left; x < b.left + b.width; ++x) {
      // Required where the pixel changes, else at least replaceable.
      const Code c = o.this_data[base + size_t(x)];
      const uint8_t at_least = c != o.last_data[base + size_t(x)] ? color_required
                                                                  : color_replaceable;
      // The stronger need wins: a color that one changing pixel uses stays required, however many
      // unchanged pixels share it.
      need[c] = std::max(need[c], at_least);
    }
  }
  // A pixel that must show as transparent has no substitute, so unlike a color this code is never
  // merely replaceable.
  if (need[transparent_code] != color_not_needed) need[transparent_code] = color_required;

  int count[3] = {0, 0, 0};
  for (uint8_t v : need) ++count[v];
  auto require_transparent = [&] {
    need[transparent_code] = color_required;
    ++count[color_required];
  };
  const bool transparent_free = need[transparent_code] == color_not_needed;
  if (use_transparency == 2 && transparent_free && count[color_required] < 256)
    require_transparent();

  bool last_step = true;
  // With too many colors, the replaceable ones give way to transparency, even at levels that do
  // not otherwise use it. For 200 required and 100 replaceable colors, the 300 do not fit, but 200
  // plus transparency makes 201. With 256 already required the count becomes 257, and the caller
  // must retry or stop.
  if (count[color_replaceable] + count[color_required] > 256) {
    if (count[color_replaceable] > 0 && need[transparent_code] == color_not_needed)
      require_transparent();
  } else if (count[color_replaceable] > 0) {
    if (use_transparency) {
      if (need[transparent_code] == color_not_needed) require_transparent();
    } else {
      // Without transparency, unchanged pixels must be written in their own colors. The total is
      // at most 256 in this branch, so making them all required still fits.
      for (uint8_t& v : need)
        if (v == color_replaceable) v = color_required;
      count[color_required] += count[color_replaceable];
      last_step = false;
    }
  } else if (!use_transparency) {
    last_step = false;
  }
  // Reached with transparency still absent when every color is required: it takes a spare place if
  // there is one, but never pushes the count past 256.
  if (last_step && count[color_required] < 256 && need[transparent_code] == color_not_needed)
    require_transparent();
  d->required_color_count = count[color_required];
}

// Computes in next_data what the input shows once this frame is disposed of, leaving this_data
// alone. For disposal 3, save_previous must have run before the frame was drawn.
template <typename Code>
void apply_frame_disposal(Gif_Optimizer<Code>& o, const Gif_Image* gfi) {
  if (gfi->disposal == 3) {
    o.next_data = o.previous_data;
  } else {
    o.next_data = o.this_data;
    if (gfi->disposal == 2) fill_data_area(o, o.next_data, safe_bounds(o, gfi), o.background);
  }
}

template <typename Code>
void save_previous(Gif_Optimizer<Code>& o) {
  o.previous_data = o.this_data;
}

// A frame that needs too many colors after one whose clearing disposal the optimizer dropped
// gets another try with that disposal back: the previous frame's own disposal, and the screen
// the optimized animation then shows.
template <typename Code>
[[nodiscard]] bool retry_previous_disposal(Gif_Optimizer<Code>& o, int i, bool local_tables,
                                           const std::vector<Code>& last_before) {
  if (i == 0 || !local_tables) return false;
  const Gif_Image* last_gfi = o.gfs->images[i - 1];
  Gif_OptData& last = o.opt[size_t(i) - 1];
  // Once the disposal has been restored the two values are equal, so a second call for the same
  // frame returns false. That is what ends the caller's loop.
  if ((last_gfi->disposal != 2 && last_gfi->disposal != 3) ||
      last.disposal == last_gfi->disposal)
    return false;
  last.disposal = last_gfi->disposal;
  if (last.disposal == 3)
    o.last_data = last_before;
  else
    fill_data_area(o, o.last_data, {last.left, last.top, last.width, last.height},
                   o.background);
  return true;
}

// Walks two animations side by side: this_data follows the input with its own disposals, last_data
// follows what the optimized frames leave behind. Each frame's rectangle, disposal and colors come
// from comparing them, and both are then moved past the frame's disposal before the next turn.
template <typename Code>
void create_subimages(Gif_Optimizer<Code>& o, bool save_uncompressed) {
  Gif_Stream* gfs = o.gfs;
  const size_t npixels = o.this_data.size();
  o.next_data.resize(npixels);
  erase_screen(o, o.last_data);
  erase_screen(o, o.this_data);
  o.opt.assign(size_t(gfs->nimages), Gif_OptData{});

  bool local_tables = false, next_ready = false;
  // The optimized screen before the last frame was drawn, kept while that frame could be
  // retried with its own "previous" disposal.
  std::vector<Code> last_before;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    Gif_Image* last_gfi = i > 0 ? gfs->images[i - 1] : nullptr;
    Gif_OptData& d = o.opt[size_t(i)];
    if (gfi->local) local_tables = true;
    // Must come before the swap or the drawing below, while this_data still shows the screen that
    // disposal 3 has to bring back.
    if (gfi->disposal == 3) save_previous(o);
    // The look-ahead for the last frame already drew this one into next_data, so it is taken over
    // instead of being drawn again.
    if (next_ready) {
      std::swap(o.this_data, o.next_data);
      next_ready = false;
    } else {
      apply_frame(o, o.this_data, gfi, save_uncompressed);
    }

    Gif_OptBounds bounds;
    for (;;) {
      // Set afresh on every try, since a retry changes last_data and with it the rectangle and the
      // colors.
      d.disposal = 1;
      bounds = i == 0 ? safe_bounds(o, gfi) : find_difference_bounds(o, gfi, last_gfi);
      // Looking ahead matters only on a transparent background: an opaque one can be painted by a
      // later frame, but transparency can be brought back only by disposal. The last frame has no
      // successor to look at.
      if ((gfi->disposal == 2 || gfi->disposal == 3) && o.background == transparent_code &&
          i + 1 < gfs->nimages) {
        apply_frame_disposal(o, gfi);
        apply_frame(o, o.next_data, gfs->images[i + 1], save_uncompressed);
        next_ready = true;
        if (expand_difference_bounds(o, &bounds, gfi)) d.disposal = 2;
      }
      fix_difference_bounds(o, &bounds);
      const int use_transparency =
          i > 0 ? (o.level() >= 2 ? 1 : 0) : (o.background == transparent_code ? 2 : 0);
      get_used_colors(o, &d, bounds, use_transparency);
      if (d.required_color_count <= 256) break;

      if (retry_previous_disposal(o, i, local_tables, last_before)) continue;
      fatal_error("%d colors required in a frame (256 is max)", d.required_color_count);
    }

    d.left = static_cast<uint16_t>(bounds.left);
    d.top = static_cast<uint16_t>(bounds.top);
    d.width = static_cast<uint16_t>(bounds.width);
    d.height = static_cast<uint16_t>(bounds.height);
    // Has to be copied before last_data is updated below, or a retry of the next frame would
    // restore a screen that already includes this one.
    if (gfi->disposal == 3 && i + 1 < gfs->nimages)
      last_before = o.last_data;
    else
      last_before.clear();
    // A cleared frame leaves only background in its rectangle, so its pixels need not be copied
    // first.
    if (d.disposal == 2)
      fill_data_area(o, o.last_data, bounds, o.background);
    else
      copy_data_area(o, o.last_data, o.this_data, bounds);

    if (gfi->disposal == 2)
      fill_data_area(o, o.this_data, safe_bounds(o, gfi), o.background);
    else if (gfi->disposal == 3)
      std::swap(o.this_data, o.previous_data);
  }
  o.next_data = {};
  o.previous_data = {};
}

// ---------------------------------------------------------------------------------------------
// Finalization

bool only_transparent_pixel(Gif_Stream* gfs, Gif_Image* gfi) {
  // Looks at one pixel only, so the caller must have checked that the image is 1 by 1. If decoding
  // fails the answer is false and the frame is kept.
  const bool decoded = !gfi->img;
  if (decoded) (void)Gif_FullUncompressImage(gfs, gfi, no_gifread_error);
  const bool result = gfi->img && gfi->img[0][0] == gfi->transparent;
  if (decoded) Gif_ReleaseUncompressedImage(gfi);
  return result;
}

// Needs i of at least 1, as it looks at the image before. Disposal 2 is refused because clearing
// would change the screen, and names or comments would be lost with the frame. The pixel test
// stands last so that a frame is decoded only when all cheaper tests pass.
bool droppable(Gif_Stream* gfs, int i) {
  Gif_Image* gfi = gfs->images[i];
  const Gif_Image* prev = gfs->images[i - 1];
  return gfi->width == 1 && gfi->height == 1 && gfi->transparent >= 0 && !gfi->identifier &&
         (!gfi->comment || gfi->comment->count == 0) &&
         (gfi->disposal == 0 || gfi->disposal == 1 || gfi->disposal == 3) && gfi->delay > 0 &&
         prev->delay > 0 && (prev->disposal == 0 || prev->disposal == 1) &&
         // The summed delay must fit, or the timeline would change.
         int(prev->delay) + int(gfi->delay) <= 65535 && only_transparent_pixel(gfs, gfi);
}

// Frames that change nothing go in one pass: removing each where it stands would shift the
// rest of the array, and renumber the extensions, once per frame dropped.
void drop_empty_images(Gif_Stream* gfs) {
  const int n = gfs->nimages;
  if (n < 2) return;
  std::vector<int> dropped_before(size_t(n) + 1, 0);  // among the images before each index
  int kept = 1;
  for (int i = 1; i < n; ++i) {
    // With 5 images of which 2 and 3 are dropped, kept is 1, 2, 2, 2 as i runs from 1 to 4, giving
    // 0, 0, 1, 2 here and a total of 2 in the last slot. Image 4 ends up at index 2.
    dropped_before[size_t(i)] = i - kept;
    // Dropped images gather behind the kept ones, so each is judged after the last kept.
    std::swap(gfs->images[kept], gfs->images[i]);
    if (droppable(gfs, kept)) {
      Gif_Image* prev = gfs->images[kept - 1];
      // The kept frame stays on screen for the dropped one's time as well. Over a run of empty
      // frames the sum grows, and droppable checks each new one against it.
      prev->delay = static_cast<uint16_t>(prev->delay + gfs->images[kept]->delay);
    } else {
      ++kept;
    }
  }
  dropped_before[size_t(n)] = n - kept;
  while (gfs->nimages > kept) Gif_RemoveImage(gfs, gfs->nimages - 1);
  // Extensions keep their place between the images around them.
  for (Gif_Extension* gfex = gfs->extensions; gfex; gfex = gfex->next)
    gfex->position -= dropped_before[size_t(std::clamp(gfex->position, 0, n))];
}

void finalize_optimizer(Gif_OptState& o) {
  Gif_Stream* gfs = o.gfs;
  // Points the stream's background at the first image's transparent index, if it has one. The
  // first image is never dropped, so the index stays valid for it.
  if (o.background == transparent_code && gfs->images[0]->transparent >= 0)
    gfs->background = static_cast<uint8_t>(gfs->images[0]->transparent);
  if (!(o.flags & optimize_keep_empty)) drop_empty_images(gfs);
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    if (gfi->delay == 0 && gfi->disposal == 1 && gfi->transparent < 0) gfi->disposal = 0;
  }
}

template <typename Code>
void optimize_with(Gif_OptState&& state, int huge_stream) {
  // The shared state moves into an optimizer of the chosen code width, and state must not be used
  // afterwards. Clipping comes first because it settles the screen size that the buffers are
  // allocated with, and the sub-image stage fills o.opt ahead of the later stages.
  Gif_Optimizer<Code> o;
  static_cast<Gif_OptState&>(o) = std::move(state);
  clip_to_screen(o);
  const size_t npixels = size_t(o.screen_width) * size_t(o.screen_height);
  o.last_data.resize(npixels);
  o.this_data.resize(npixels);
  create_subimages(o, !huge_stream);
  create_out_global_map(o);
  create_new_image_data(o);
  finalize_optimizer(o);
}

}  // namespace

void optimize_fragments(Gif_Stream* gfs, int optimize_flags, int huge_stream) {
  // initialize_optimizer reads the first image without a check, so an empty stream must stop here.
  if (gfs->nimages == 0) return;
  Gif_CalculateScreenSize(gfs, 0);
  // One factor is widened first so that the product is not computed in int. A screen of 8192 by
  // 4096 is exactly at the limit and still passes.
  if (size_t(gfs->screen_width) * gfs->screen_height > kMaxScreenPixels) {
    warning(0, "screen too large to optimize; output not optimized");
    return;
  }
  Gif_OptState state;
  initialize_optimizer(state, gfs, optimize_flags);
  const int ncodes = state.all_colormap->ncol;
  // The count includes entry 0, so 65536 entries use codes 0 to 65535, just what 16 bits hold.
  // Above that, 100,000 entries over 600 frames make 60,000,000 needs and go ahead with 32-bit
  // codes, while 700 frames make 70,000,000 and exceed the limit of 67,108,864.
  if (ncodes <= 65536) {
    optimize_with<uint16_t>(std::move(state), huge_stream);
  } else if (size_t(ncodes) * size_t(gfs->nimages) <= kMaxWideNeeds) {
    optimize_with<uint32_t>(std::move(state), huge_stream);
  } else {
    warning(0, "too many colors to optimize; output not optimized");
  }
}
