// Resizing whole streams: the new screen, each frame's new rectangle, and point sampling.
// The filtering methods live in resample.cpp.
#include "resize.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessark.h"

namespace {

constexpr double max_side = 65535.5;

}  // namespace

bool resize_target_size(int sw, int sh, double new_width, double new_height, int fit,
                        resize_size* out) {
  double w = new_width, h = new_height;
  if (w < 0.5 && h < 0.5) return false;
  // Kept in doubles until checked: a proportional side can pass what an int holds.
  if (w < 0.5) w = std::floor(sw * h / sh + 0.5);
  if (h < 0.5) h = std::floor(sh * w / sw + 0.5);
  if (!(w < max_side) || !(h < max_side))
    fatal_error("new image is too large (max size 65535x65535)");
  int nw = int(w + 0.5), nh = int(h + 0.5);
  if (fit) {
    if (nw >= sw && nh >= sh) return false;
    const double x = double(nw) / sw, y = double(nh) / sh;
    if (y > x)
      nh = int(x * sh + 0.5);
    else if (x > y)
      nw = int(y * sw + 0.5);
  }
  out->width = std::max(nw, 1);
  out->height = std::max(nh, 1);
  return true;
}

int resize_effective_method(int method, int sw, int sh, int nw, int nh) {
  const bool enlarging = nw >= sw && nh >= sh;
  if (method == resize_box && enlarging) return resize_point;
  if (method == resize_mix && enlarging && nw % sw == 0 && nh % sh == 0) return resize_point;
  if (method < resize_point || method > resize_mitchell) return resize_point;
  return method;
}

namespace {

// One axis of resize_frame_rect: start and length on the new screen.
void scale_span(int pos, int len, int sside, int nside, int method, int* opos, int* olen) {
  const double ixf = double(nside) / sside, oxf = double(sside) / nside;
  int p = int(pos * ixf);
  int l = int(std::ceil((pos + len) * ixf)) - p;
  if (pos + len >= sside) l = nside - p;
  if (method == resize_point) {
    // Keep only output pixels whose sample point falls inside the frame.
    if (l > 0 && int((p + 0.5) * oxf) < pos) ++p, --l;
    if (l > 0 && int((p + l - 0.5) * oxf) >= pos + len) --l;
  }
  *opos = p;
  *olen = std::max(l, 0);
}

}  // namespace

resize_rect resize_frame_rect(const resize_rect& in, int sw, int sh, int nw, int nh,
                              int method) {
  resize_rect r;
  scale_span(in.left, in.width, sw, nw, method, &r.left, &r.width);
  scale_span(in.top, in.height, sh, nh, method, &r.top, &r.height);
  return r;
}

// ---------------------------------------------------------------------------------- screens

namespace {

kacolor opaque(const kcolor& k) {
  kacolor c;
  c.k = k;
  c.a[3] = 32767;
  return c;
}

// The part of a frame's rectangle that lies on the screen. Streams keep frames inside their
// screen, except where a screen side was capped at 65535.
struct clipped {
  unsigned x0, y0, x1, y1;
};

template <class P>
clipped clip_to(const basic_screen<P>* kcs, const Gif_Image* gfi) {
  return {std::min<unsigned>(gfi->left, kcs->width), std::min<unsigned>(gfi->top, kcs->height),
          std::min<unsigned>(unsigned(gfi->left) + gfi->width, kcs->width),
          std::min<unsigned>(unsigned(gfi->top) + gfi->height, kcs->height)};
}

// Different 8-bit colors can share a linear one under some gammas: such a change is counted,
// and only costs its blocks a recomputation of the same results.
bool same_color(const screen_pixel& x, const screen_pixel& y) {
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// Screen changes are reported row by row to a tracker; the plain screens report nowhere.
struct no_tracker {};

// Rewrites row y of the screen over [r.x0, r.x1) with value(x, old pixel). A tracker gets,
// for each changed row, the running count of changed pixels.
template <class P, class Tracker, class Value>
[[gnu::always_inline]] inline void write_row(basic_screen<P>* kcs, unsigned y, const clipped& r,
                                             Tracker* track, Value value) {
  P* dst = kcs->row_for_writing(y);
  if constexpr (std::is_same_v<Tracker, no_tracker>) {
    for (unsigned x = r.x0; x < r.x1; ++x) dst[x] = value(x, dst[x]);
  } else {
    uint32_t* count = track->row_counts();
    uint32_t n = 0;
    for (unsigned x = r.x0; x < r.x1; ++x) {
      count[x - r.x0] = n;
      const P c = value(x, dst[x]);
      n += !same_color(c, dst[x]);
      dst[x] = c;
    }
    count[r.x1 - r.x0] = n;
    if (n) track->row_changed(y, r.x0, r.x1, count);
  }
}

// A scratch row not copied into yet holds zeros.
template <class P>
P* scratch_row(basic_screen<P>* kcs, unsigned y) {
  std::vector<P>& row = kcs->scratch[y];
  if (row.empty()) row.resize(kcs->width);
  return row.data();
}

template <class P>
void save_rect(basic_screen<P>* kcs, const clipped& r) {
  if (!kcs->has_scratch) {
    kcs->scratch.resize(kcs->height);
    kcs->has_scratch = true;
  }
  for (unsigned y = r.y0; y < r.y1; ++y)
    std::copy(kcs->row(y) + r.x0, kcs->row(y) + r.x1, scratch_row(kcs, y) + r.x0);
}

template <class P, class Tracker>
void restore_rect(basic_screen<P>* kcs, const clipped& r, Tracker* track) {
  for (unsigned y = r.y0; y < r.y1; ++y) {
    const P* src = scratch_row(kcs, y);
    write_row(kcs, y, r, track, [src](unsigned x, const P&) { return src[x]; });
  }
}

template <class P, class Tracker>
void fill_rect(basic_screen<P>* kcs, const clipped& r, Tracker* track) {
  const P bg = kcs->bg;
  for (unsigned y = r.y0; y < r.y1; ++y)
    write_row(kcs, y, r, track, [bg](unsigned, const P&) { return bg; });
}

// pal holds 256 pixels, one per pixel value.
template <class P, class Tracker>
void apply_frame(basic_screen<P>* kcs, const Gif_Image* gfi, const P* pal, Tracker* track) {
  const clipped r = clip_to(kcs, gfi);
  if (gfi->disposal == 3) save_rect(kcs, r);
  const int transparent = gfi->transparent;
  for (unsigned y = r.y0; y < r.y1; ++y) {
    const uint8_t* src = gfi->img[y - gfi->top] - gfi->left;
    write_row(kcs, y, r, track, [src, transparent, pal](unsigned x, const P& old) {
      return src[x] != transparent ? pal[src[x]] : old;
    });
  }
}

template <class P, class Tracker>
void dispose_frame(basic_screen<P>* kcs, const Gif_Image* gfi, Tracker* track) {
  const clipped r = clip_to(kcs, gfi);
  if (gfi->disposal == 3 && kcs->has_scratch)
    restore_rect(kcs, r, track);
  else if (gfi->disposal == 2)
    fill_rect(kcs, r, track);
}

screen_pixel shown_pixel(const Gif_Color& c) {
  return {c.c.comp.red, c.c.comp.green, c.c.comp.blue, 1};
}

// A stream without a usable background shows nothing behind its first frame.
screen_pixel background_pixel(const Gif_Stream* gfs) {
  const Gif_Colormap* global = gfs->global;
  if (gfs->nimages > 0 && gfs->images[0]->transparent < 0 && global &&
      gfs->background < global->ncol)
    return shown_pixel(global->col[gfs->background]);
  return {};
}

kacolor screen_background(const Gif_Stream* gfs) { return screen_color(background_pixel(gfs)); }

template <class P>
void screen_init(basic_screen<P>* kcs, const Gif_Stream* gfs, int sw, int sh, P bg) {
  assert(kcs->rows.empty());
  kcs->width = unsigned(sw <= 0 ? gfs->screen_width : sw);
  kcs->height = unsigned(sh <= 0 ? gfs->screen_height : sh);
  kcs->bg = bg;
  kcs->bg_row.assign(kcs->width, kcs->bg);
  kcs->rows.resize(kcs->height);
}

template <class P>
void screen_cleanup(basic_screen<P>* kcs) {
  kcs->rows = {};
  kcs->scratch = {};
  kcs->bg_row = {};
  kcs->has_scratch = false;
}

}  // namespace

void kcscreen_init(kcscreen* kcs, const Gif_Stream* gfs, int sw, int sh) {
  screen_init(kcs, gfs, sw, sh, screen_background(gfs));
}

void kcscreen_apply(kcscreen* kcs, const Gif_Image* gfi, const kcolor* ks) {
  kacolor pal[256];
  for (int i = 0; i < 256; ++i) pal[i] = opaque(ks[i]);
  no_tracker none;
  apply_frame(kcs, gfi, pal, &none);
}

void kcscreen_dispose(kcscreen* kcs, const Gif_Image* gfi) {
  no_tracker none;
  dispose_frame(kcs, gfi, &none);
}

void kcscreen_cleanup(kcscreen* kcs) { screen_cleanup(kcs); }

// ---------------------------------------------------------------------------------- frames

scale_context::~scale_context() {
  if (have_global_kd3) kd3_cleanup(&global_kd3);
  screen_cleanup(&iscr);
  screen_cleanup(&oscr);
  kcscreen_cleanup(&xscr);
}

namespace {

Gif_Colormap* frame_colormap(const scale_context* sctx) {
  return sctx->gfi->local ? sctx->gfi->local : sctx->gfs->global;
}

// One color per pixel value. Values past the colormap show black, as viewers draw them.
void frame_palette(const kd3_tree* kd3, kcolor* pal) {
  const int n = std::min(kd3->nitems, 256);
  std::copy(kd3->ks, kd3->ks + n, pal);
  std::fill(pal + n, pal + 256, kcolor{});
}

// The same colors as screen pixels: the tree holds the colormap's colors in linear light.
void frame_pixels(const scale_context* sctx, screen_pixel* pal) {
  const Gif_Colormap* gfcm = frame_colormap(sctx);
  const int n = gfcm ? std::min(gfcm->ncol, 256) : 0;
  assert(n == std::min(sctx->kd3->nitems, 256));
  for (int i = 0; i < n; ++i) pal[i] = shown_pixel(gfcm->col[i]);
  std::fill(pal + n, pal + 256, screen_pixel{0, 0, 0, 1});
}

}  // namespace

void scale_image_prepare(scale_context* sctx) {
  Gif_Image* gfi = sctx->gfi;
  if (gfi->local) {
    kd3_init_build(&sctx->local_kd3, nullptr, gfi->local);
    sctx->kd3 = &sctx->local_kd3;
  } else {
    if (!sctx->have_global_kd3) {
      const Gif_Colormap empty{};
      kd3_init_build(&sctx->global_kd3, nullptr, sctx->gfs->global ? sctx->gfs->global : &empty);
      sctx->have_global_kd3 = true;
    }
    sctx->kd3 = &sctx->global_kd3;
    kd3_enable_all(sctx->kd3);
  }
  // Opaque output pixels must never take the transparent value.
  if (gfi->transparent >= 0 && gfi->transparent < sctx->kd3->nitems)
    kd3_disable(sctx->kd3, gfi->transparent);
  if (sctx->stream) {
    // Nothing was drawn before a streamed frame: the screens would only show the background.
    assert(sctx->imageno == sctx->gfs->nimages - 1 && !sctx->have_screens);
    kcolor pal[256];
    frame_palette(sctx->kd3, pal);
    for (int i = 0; i < 256; ++i) sctx->pal[i] = opaque(pal[i]);
    sctx->bg = screen_background(sctx->gfs);
    return;
  }
  if (!sctx->have_screens) {
    const screen_pixel bg = background_pixel(sctx->gfs);
    screen_init(&sctx->iscr, sctx->gfs, sctx->sw, sctx->sh, bg);
    screen_init(&sctx->oscr, sctx->gfs, sctx->nw, sctx->nh, bg);
    kcscreen_init(&sctx->xscr, sctx->gfs, sctx->nw, sctx->nh);
    sctx->have_screens = true;
  }
  screen_pixel pal[256];
  frame_pixels(sctx, pal);
  no_tracker none;
  if (sctx->reuse.active())
    apply_frame(&sctx->iscr, gfi, pal, &sctx->reuse);
  else
    apply_frame(&sctx->iscr, gfi, pal, &none);
}

namespace {

bool in_range(const kcolor& k) {
  return k.a[0] >= 0 && k.a[1] >= 0 && k.a[2] >= 0;  // int16 never passes 32767
}

void grid_reset(scale_color_grid* g, const kd3_tree* kd3) {
  g->nitems = kd3->nitems;
  g->begin.assign(size_t(scale_color_grid::side) * scale_color_grid::side * scale_color_grid::side,
                  scale_color_grid::unfilled);
  g->count.assign(g->begin.size(), 0);
  g->pool.clear();
  g->items.clear();
  g->usable = true;
  // The tree keeps only the first of equal colors; so does the grid.
  for (int i = 0; i < kd3->nitems; ++i) {
    const kcolor& k = kd3->ks[i];
    g->usable = g->usable && in_range(k);
    bool first = true;
    for (int j = 0; j < i && first; ++j)
      first = std::memcmp(kd3->ks[j].a, k.a, sizeof k.a) != 0;
    if (first) g->items.push_back(i);
  }
}

void grid_fill(scale_color_grid* g, const kd3_tree* kd3, uint32_t cell) {
  constexpr int side = scale_color_grid::side, shift = scale_color_grid::shift;
  const int lo[3] = {int(cell / (side * side)) << shift, int(cell / side % side) << shift,
                     int(cell % side) << shift};
  auto farthest = [&lo](const kcolor& k) {
    uint64_t d = 0;
    for (int i = 0; i < 3; ++i) {
      const int64_t e = std::max<int64_t>(k.a[i] - lo[i], lo[i] + (1 << shift) - 1 - k.a[i]);
      d += uint64_t(e * e);
    }
    return d;
  };
  auto nearest = [&lo](const kcolor& k) {
    uint64_t d = 0;
    for (int i = 0; i < 3; ++i) {
      const int64_t e = std::max<int64_t>(
          {int64_t(lo[i]) - k.a[i], int64_t(k.a[i]) - (lo[i] + (1 << shift) - 1), 0});
      d += uint64_t(e * e);
    }
    return d;
  };
  // Any color in the cell lies within the second-smallest farthest distance of some enabled
  // item, even when the item with the smallest one is disabled.
  uint64_t best = UINT64_MAX, second = UINT64_MAX;
  for (int i : g->items) {
    const uint64_t d = farthest(kd3->ks[i]);
    if (d < best)
      second = best, best = d;
    else if (d < second)
      second = d;
  }
  const uint64_t reach = g->items.size() > 1 ? second : best;
  g->begin[cell] = uint32_t(g->pool.size());
  for (int i : g->items)
    if (nearest(kd3->ks[i]) <= reach) g->pool.push_back({kd3->ks[i], int16_t(i)});
  g->count[cell] = uint16_t(g->pool.size() - g->begin[cell]);
}

// The tree's answer for the global tree, from the cell's candidates when one is strictly
// nearest.
int grid_closest(scale_context* sctx, const kcolor& k, uint32_t* dist) {
  scale_color_grid& g = sctx->nearest.grid;
  if (!g.usable || !in_range(k)) return kd3_closest_transformed(sctx->kd3, &k, dist);
  constexpr int side = scale_color_grid::side, shift = scale_color_grid::shift;
  const uint32_t cell =
      (uint32_t(k.a[0] >> shift) * side + uint32_t(k.a[1] >> shift)) * side +
      uint32_t(k.a[2] >> shift);
  if (g.begin[cell] == scale_color_grid::unfilled) grid_fill(&g, sctx->kd3, cell);
  const scale_color_grid::candidate* c = g.pool.data() + g.begin[cell];
  const scale_color_grid::candidate* end = c + g.count[cell];
  const int disabled = sctx->kd3->disabled;
  uint32_t best = UINT32_MAX;
  int idx = -1;
  bool tie = false;
  for (; c != end; ++c) {
    if (c->idx == disabled) continue;
    const uint32_t d = kc_distance(&c->k, &k);
    if (d < best) {
      best = d;
      idx = c->idx;
      tie = false;
    } else if (d == best) {
      tie = true;
    }
  }
  if (idx < 0 || tie) return kd3_closest_transformed(sctx->kd3, &k, dist);
  *dist = best;
  return idx;
}

// Filtered frames repeat their desired colors a lot (flat areas, smooth gradients, and frame
// after frame of the same picture); the cache in front of the tree returns exactly what the
// tree would, and forgets everything whenever the tree may answer differently.
int cached_closest(scale_context* sctx, const kcolor& k, uint32_t* dist) {
  scale_nearest_cache& c = sctx->nearest;
  const uint32_t h = (uint32_t(uint16_t(k.a[0])) * 0x9E3779B1U ^
                      uint32_t(uint16_t(k.a[1])) * 0x85EBCA77U ^
                      uint32_t(uint16_t(k.a[2])) * 0xC2B2AE3DU) >>
                     (32 - c.bits);
  scale_nearest_cache::slot& s = c.slots[h];
  if (s.generation != c.generation || std::memcmp(s.key.a, k.a, sizeof k.a) != 0) {
    s.key = k;
    s.idx = c.global ? grid_closest(sctx, k, &s.dist)
                     : kd3_closest_transformed(sctx->kd3, &k, &s.dist);
    s.generation = c.generation;
  }
  *dist = s.dist;
  return s.idx;
}

// A local tree is new for every frame; the global one changes with its disabled item and
// with added colors.
void validate_nearest_cache(scale_context* sctx) {
  scale_nearest_cache& c = sctx->nearest;
  const bool global = sctx->kd3 == &sctx->global_kd3;
  if (c.slots.empty()) c.slots.resize(size_t(1) << c.bits);
  if (global && c.grid.nitems != sctx->kd3->nitems) grid_reset(&c.grid, sctx->kd3);
  if (global && c.global && c.disabled == sctx->kd3->disabled && c.nitems == sctx->kd3->nitems)
    return;
  c.global = global;
  c.disabled = sctx->kd3->disabled;
  c.nitems = sctx->kd3->nitems;
  if (++c.generation == 0) {  // wrapped: old slots could look current
    std::fill(c.slots.begin(), c.slots.end(), scale_nearest_cache::slot{});
    c.generation = 1;
  }
}

// Mapping runs over a frame's rows in order: each pixel starts from its neighbour's answer.
struct map_state {
  int t;
  bool has_t;
  const unsigned* xradius;
  const kcolor* items;
  int last = -1;
  uint32_t worst = 0;  // the largest squared distance left
};

map_state map_begin(scale_context* sctx) {
  const int t = sctx->gfi->transparent;
  validate_nearest_cache(sctx);
  // A color nearer to item i than xradius[i] has i as its only nearest item, so a pixel close
  // to its neighbour's answer needs no search.
  kd3_build_xradius(sctx->kd3);
  return {t, t >= 0 && t <= 255, sctx->kd3->xradius, sctx->kd3->ks};
}

// Maps n desired colors to palette indexes over what the screen shows there.
void map_row(scale_context* sctx, map_state* ms, const kacolor* want, const kacolor* shown,
             uint8_t* out, int n) {
  const int t = ms->t;
  const bool has_t = ms->has_t;
  const unsigned* xradius = ms->xradius;
  const kcolor* items = ms->items;
  int last = ms->last;
  uint32_t worst = ms->worst;
  for (int x = 0; x < n; ++x) {
    if (want[x].a[3] == 0) {
      if (has_t) {
        out[x] = uint8_t(t);
        continue;
      }
      // Nothing shows here and the frame cannot say so: keep what the screen shows.
      int idx = shown[x].a[3] ? kd3_closest_transformed(sctx->kd3, &shown[x].k, nullptr) : 0;
      out[x] = uint8_t(std::max(idx, 0));
      continue;
    }
    uint32_t dist = last >= 0 ? kc_distance(&items[last], &want[x].k) : 0;
    int idx = last;
    if (last < 0 || dist >= xradius[last]) last = idx = cached_closest(sctx, want[x].k, &dist);
    if (has_t && shown[x].a[3] != 0) {
      const uint32_t keep = kc_distance(&shown[x].k, &want[x].k);
      if (keep <= dist) idx = t, dist = keep;
    }
    out[x] = uint8_t(std::max(idx, 0));
    if (idx >= 0) worst = std::max(worst, dist);
  }
  ms->last = last;
  ms->worst = worst;
}

// Maps the desired colors of the output rectangle to palette indexes; returns the largest
// squared distance left.
uint32_t map_desired_colors(scale_context* sctx, Gif_Image* gfo) {
  map_state ms = map_begin(sctx);
  std::vector<kacolor> shown(size_t(gfo->width));
  for (int y = 0; y < gfo->height; ++y) {
    const unsigned row = unsigned(gfo->top + y);
    const screen_pixel* o = sctx->oscr.row(row) + gfo->left;
    screen_colors(o, shown.size(), shown.data());
    map_row(sctx, &ms, sctx->xscr.row(row) + gfo->left, shown.data(), gfo->img[y], gfo->width);
  }
  return ms.worst;
}

void update_screens(scale_context* sctx, Gif_Image* gfo) {
  no_tracker none;
  if (sctx->reuse.active())
    dispose_frame(&sctx->iscr, sctx->gfi, &sctx->reuse);
  else
    dispose_frame(&sctx->iscr, sctx->gfi, &none);
  if (gfo->disposal == 2) {
    fill_rect(&sctx->oscr, clip_to(&sctx->oscr, gfo), &none);
  } else if (gfo->disposal != 3) {
    screen_pixel pal[256];
    frame_pixels(sctx, pal);
    apply_frame(&sctx->oscr, gfo, pal, &none);
  }
}

}  // namespace

void scale_image_complete(scale_context* sctx, Gif_Image* gfo) {
  uint32_t worst = map_desired_colors(sctx, gfo);
  const Gif_Colormap* gfcm = frame_colormap(sctx);
  if (worst > sctx->max_desired_dist && gfcm && gfcm->ncol < sctx->scale_colors &&
      scale_image_add_colors(sctx, gfo) > 0)
    worst = map_desired_colors(sctx, gfo);
  if (sctx->imageno != sctx->gfs->nimages - 1) update_screens(sctx, gfo);
  if (sctx->gfi->local) kd3_cleanup(&sctx->local_kd3);
  sctx->kd3 = nullptr;
}

namespace {

constexpr kchist_count_t existing_color_count = 4294967295U;

void append_color(scale_context* sctx, Gif_Colormap* gfcm, const Gif_Color& c) {
  (void)Gif_AddColor(gfcm, &c, -1);
  kd3_add8g(sctx->kd3, c.c.comp.red, c.c.comp.green, c.c.comp.blue);
}

void hist_add_desired(kchist* kch, const kacolor* want, int n) {
  for (int x = 0; x < n; ++x)
    if (want[x].a[3] != 0) kchist_add(kch, want[x].k, 1);
}

// kch holds the frame's desired colors, in the frame's order; it is used up.
int add_colors_from(scale_context* sctx, kchist* kch_in) {
  kchist& kch = *kch_in;
  Gif_Colormap* gfcm = frame_colormap(sctx);
  const int t = sctx->gfi->transparent;
  for (int i = 0; i < gfcm->ncol; ++i)
    kchist_add(&kch, kc_makegfcg(&gfcm->col[i]), existing_color_count);
  kchist_compress(&kch);

  kcdiversity div;
  kcdiversity_init(&div, &kch, 0);
  for (int i = 0; i < kch.n && i < gfcm->ncol && kch.h[i].count == existing_color_count; ++i)
    (void)kcdiversity_choose(&div, i, 0);
  int added = 0;
  while (gfcm->ncol < sctx->scale_colors) {
    // A transparent index one past the colors must not become a new color: give that slot a
    // copy of color 0, which the search never returns for it.
    const bool fill_slot = t == gfcm->ncol;
    if (fill_slot && gfcm->ncol + 1 >= sctx->scale_colors) break;
    const int chosen = kcdiversity_find_diverse(&div, 0);
    if (chosen >= kch.n || div.min_dist[chosen] <= sctx->max_desired_dist) break;
    (void)kcdiversity_choose(&div, chosen, 0);
    if (fill_slot) {
      append_color(sctx, gfcm, gfcm->ncol ? gfcm->col[0] : Gif_Color{});
      kd3_disable(sctx->kd3, t);
    }
    append_color(sctx, gfcm, kc_togfcg(&kch.h[chosen].ka.k));
    ++added;
  }
  kcdiversity_cleanup(&div);
  return added;
}

bool may_add_colors(const scale_context* sctx) {
  const Gif_Colormap* gfcm = frame_colormap(sctx);
  return gfcm && gfcm->ncol < sctx->scale_colors;
}

// The band's rows are made and mapped in turn. Colors added depend on every desired color of
// the frame, and the frame is mapped again once they are: where colors may be added, the
// desired colors of the whole frame are kept as they are made, a band at a time, rather than
// made twice.
void stream_frame(scale_context* sctx, Gif_Image* gfo, const scale_rows_fn& make) {
  const int w = gfo->width, h = gfo->height;
  const int band = scale_band_rows(sctx, w, h);
  const bool may_add = may_add_colors(sctx);
  sctx->band.resize(size_t(may_add ? h : band) * size_t(w));
  sctx->band_left = gfo->left;
  sctx->band_width = w;
  const std::vector<kacolor> shown(size_t(w), sctx->bg);
  // A slot per 16 pixels at most: a small still needs no cache sized for an animation.
  assert(sctx->nearest.slots.empty());
  const double slots = std::max(double(w) * h / 16, 1.0);
  sctx->nearest.bits = std::clamp(int(std::log2(slots)), 10, sctx->nearest.bits);
  auto map_rows = [&](map_state* ms, int ya, int yb, kchist* kch) {
    for (int y = ya; y < yb; ++y) {
      const kacolor* want =
          sctx->band.data() + size_t(y + gfo->top - sctx->band_top) * size_t(w);
      map_row(sctx, ms, want, shown.data(), gfo->img[y], w);
      if (kch) hist_add_desired(kch, want, w);
    }
  };
  kchist kch{};
  if (may_add) kchist_init(&kch);
  map_state ms = map_begin(sctx);
  for (int ya = 0; ya < h; ya += band) {
    const int yb = std::min(h, ya + band);
    sctx->band_top = gfo->top + (may_add ? 0 : ya);
    make(ya, yb);
    map_rows(&ms, ya, yb, may_add ? &kch : nullptr);
  }
  if (ms.worst > sctx->max_desired_dist && may_add && add_colors_from(sctx, &kch) > 0) {
    map_state again = map_begin(sctx);
    map_rows(&again, 0, h, nullptr);
  }
  if (may_add) kchist_cleanup(&kch);
  sctx->band = {};
}

}  // namespace

int scale_image_add_colors(scale_context* sctx, Gif_Image* gfo) {
  kchist kch;
  kchist_init(&kch);
  for (int y = 0; y < gfo->height; ++y)
    hist_add_desired(&kch, sctx->xscr.row(unsigned(gfo->top + y)) + gfo->left, gfo->width);
  const int added = add_colors_from(sctx, &kch);
  kchist_cleanup(&kch);
  return added;
}

void scale_image_rows(scale_context* sctx, Gif_Image* gfo, const scale_rows_fn& make) {
  if (!sctx->stream) {
    make(0, gfo->height);
    scale_image_complete(sctx, gfo);
    return;
  }
  stream_frame(sctx, gfo, make);
  if (sctx->gfi->local) kd3_cleanup(&sctx->local_kd3);
  sctx->kd3 = nullptr;
}

kacolor* scale_desired_at(scale_context* sctx, int x, int y) {
  if (!sctx->stream) return sctx->xscr.row_for_writing(unsigned(y)) + x;
  assert(y >= sctx->band_top && x >= sctx->band_left && x < sctx->band_left + sctx->band_width);
  return sctx->band.data() + size_t(y - sctx->band_top) * size_t(sctx->band_width) +
         size_t(x - sctx->band_left);
}

void scale_input_span(const scale_context* sctx, int r, int x0, int x1, kacolor* out) {
  if (!sctx->stream) {
    const screen_pixel* in = sctx->iscr.row(unsigned(r));
    screen_colors(in + x0, size_t(x1 - x0), out);
    return;
  }
  std::fill(out, out + (x1 - x0), sctx->bg);
  const Gif_Image* gfi = sctx->gfi;
  if (r < gfi->top || r >= std::min(gfi->top + gfi->height, sctx->sh)) return;
  const int c0 = std::max(x0, int(gfi->left));
  const int c1 = std::min({x1, gfi->left + gfi->width, sctx->sw});
  const uint8_t* src = gfi->img[r - gfi->top];
  const int transparent = gfi->transparent;
  for (int c = c0; c < c1; ++c) {
    const uint8_t v = src[c - gfi->left];
    if (v != transparent) out[c - x0] = sctx->pal[v];
  }
}

int scale_band_rows(const scale_context* sctx, int w, int h) {
  if (sctx->band_rows > 0) return std::min(sctx->band_rows, h);
  // An output row holds its desired colors and about as many input rows as it reads, each
  // at 8 bytes a pixel of the output width.
  const double per_row = 8.0 * w * (1 + std::max(1.0, std::ceil(sctx->oyf)));
  return std::clamp(int(double(w) * h / 4 / per_row), 1, h);
}

// ---------------------------------------------------------------------------------- resizing

namespace {

// Source offsets are clamped so that a frame that no sample point misses by rounding still
// reads only its own pixels.
void point_sample(const scale_context& sctx, const Gif_Image* gfi, Gif_Image* gfo) {
  std::vector<int> cols(gfo->width);
  for (int x = 0; x < gfo->width; ++x)
    cols[size_t(x)] =
        std::clamp(int((gfo->left + x + 0.5) * sctx.oxf) - gfi->left, 0, gfi->width - 1);
  for (int y = 0; y < gfo->height; ++y) {
    const int sy =
        std::clamp(int((gfo->top + y + 0.5) * sctx.oyf) - gfi->top, 0, gfi->height - 1);
    const uint8_t* src = gfi->img[sy];
    uint8_t* dst = gfo->img[y];
    for (int x = 0; x < gfo->width; ++x) dst[x] = src[cols[size_t(x)]];
  }
}

}  // namespace

void scale_image_data(scale_context* sctx, int method, Gif_Image* gfo) {
  switch (method) {
    case resize_box: scale_image_data_box(sctx, gfo); break;
    case resize_mix: scale_image_data_mix(sctx, gfo); break;
    case resize_catrom: scale_image_data_catrom(sctx, gfo); break;
    case resize_lanczos2: scale_image_data_lanczos2(sctx, gfo); break;
    case resize_lanczos3: scale_image_data_lanczos3(sctx, gfo); break;
    case resize_mitchell: scale_image_data_mitchell(sctx, gfo); break;
    default: point_sample(*sctx, sctx->gfi, gfo); break;
  }
}

namespace {

// The frame's pixels become gfo's; the rest of its record stays. Pixels that came decoded
// are not asked for again at their size: they go back to the allocator, where the output
// frames can take their memory, rather than to the pool, which would keep them unused.
void take_pixels(Gif_Image* gfi, Gif_Image* gfo, bool came_decoded) {
  if (came_decoded && gfi->free_image_data == Gif_FreePixels) gfi->free_image_data = Gif_Free;
  Gif_ReleaseUncompressedImage(gfi);
  Gif_ReleaseCompressedImage(gfi);
  gfi->left = gfo->left;
  gfi->top = gfo->top;
  gfi->width = gfo->width;
  gfi->height = gfo->height;
  gfi->transparent = gfo->transparent;
  gfi->disposal = gfo->disposal;
  gfi->img = std::exchange(gfo->img, nullptr);
  gfi->image_data = std::exchange(gfo->image_data, nullptr);
  gfi->free_image_data = std::exchange(gfo->free_image_data, nullptr);
}

void resize_frame(scale_context* sctx, int method, bool conserve) {
  Gif_Stream* gfs = sctx->gfs;
  Gif_Image* gfi = sctx->gfi;
  const bool came_decoded = gfi->img != nullptr;
  const bool compressed_only = conserve || !came_decoded;
  const resize_rect r = resize_frame_rect({gfi->left, gfi->top, gfi->width, gfi->height},
                                          sctx->sw, sctx->sh, sctx->nw, sctx->nh, method);
  Gif_ImagePtr gfo(Gif_NewImage());
  gfo->left = uint16_t(r.left);
  gfo->top = uint16_t(r.top);
  gfo->transparent = gfi->transparent;
  gfo->disposal = gfi->disposal;
  if (r.width == 0 || r.height == 0 || gfi->width == 0 || gfi->height == 0) {
    // Nothing of the frame survives: an invisible pixel keeps its place in the animation.
    // An empty frame on the far edge would otherwise sit just outside the new screen.
    gfo->left = uint16_t(std::min(r.left, sctx->nw - 1));
    gfo->top = uint16_t(std::min(r.top, sctx->nh - 1));
    gfo->width = gfo->height = 1;
    gfo->transparent = 0;
    gfo->disposal = 1;
    (void)Gif_CreateUncompressedImage(gfo.get(), 0);
  } else {
    if (!gfi->img) (void)Gif_FullUncompressImage(gfs, gfi, no_gifread_error);
    if (!gfi->img) (void)Gif_CreateUncompressedImage(gfi, 0);
    gfo->width = uint16_t(r.width);
    gfo->height = uint16_t(r.height);
    (void)Gif_CreateUncompressedImage(gfo.get(), 0);
    scale_image_data(sctx, method, gfo.get());
  }
  take_pixels(gfi, gfo.get(), came_decoded);
  if (compressed_only) {
    (void)Gif_FullCompressImage(gfs, gfi, &gif_write_info);
    Gif_ReleaseUncompressedImage(gfi);
  }
}

// ---------------------------------------------------------------------------------- memory

// Bytes a resize holds at once besides its input: the filters' screens, and the output frames.
struct resize_need {
  uint64_t screens = 0;
  uint64_t frames = 0;         // every output frame's pixels
  uint64_t largest_frame = 0;  // the largest one's
};

// Rows covered by at least one of the spans [first, second).
uint64_t covered_rows(std::vector<std::pair<int, int>> spans) {
  std::sort(spans.begin(), spans.end());
  uint64_t rows = 0;
  int end = 0;
  for (const auto& [lo, hi] : spans) {
    const int from = std::max(lo, end);
    if (hi > from) rows += uint64_t(hi - from);
    end = std::max(end, hi);
  }
  return rows;
}

resize_need estimate_need(const Gif_Stream* gfs, int sw, int sh, int nw, int nh, int method) {
  resize_need need;
  bool restores = false;
  std::vector<std::pair<int, int>> in_rows, out_rows;
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    const resize_rect r =
        resize_frame_rect({gfi->left, gfi->top, gfi->width, gfi->height}, sw, sh, nw, nh, method);
    const uint64_t h = uint64_t(std::max(r.height, 1));
    const uint64_t bytes = uint64_t(std::max(r.width, 1)) * h + h * sizeof(uint8_t*);
    need.frames += bytes;
    need.largest_frame = std::max(need.largest_frame, bytes);
    restores = restores || gfi->disposal == 3;
    in_rows.emplace_back(gfi->top, std::min(gfi->top + gfi->height, sh));
    out_rows.emplace_back(r.top, std::min(r.top + r.height, nh));
  }
  if (method != resize_point && gfs->nimages == 1) {
    // A still is streamed: a band of about a quarter of its frame, the input rows the
    // kernel reaches at output width, and a few rows at input width.
    const double reach = std::ceil(6 * std::max(double(sh) / nh, 1.0)) + 4;
    need.screens = need.largest_frame / 4 + uint64_t(std::min(double(sh), reach)) *
                                                uint64_t(nw) * sizeof(kacolor) +
                   4 * (uint64_t(sw) + uint64_t(nw)) * sizeof(kacolor);
  } else if (method != resize_point) {
    // Screens keep the rows frames draw on, plus one background row and a handle per row:
    // the input and output screens in colormap colors, the desired colors in linear light.
    const uint64_t in = covered_rows(in_rows) * uint64_t(sw) * (restores ? 2 : 1);
    const uint64_t out = covered_rows(out_rows) * uint64_t(nw);
    need.screens = (in + out + uint64_t(sw) + uint64_t(nw)) * sizeof(screen_pixel) +
                   (out + uint64_t(nw)) * sizeof(kacolor) +
                   (uint64_t(sh) * (restores ? 2 : 1) + 2 * uint64_t(nh)) *
                       sizeof(std::vector<kacolor>);
    // The weighted filters keep the horizontal results of the input rows they read.
    if (method >= resize_catrom)
      need.screens += std::min<uint64_t>(uint64_t(sh), covered_rows(in_rows) + 16) *
                      uint64_t(nw) * 4 * sizeof(int16_t);
  }
  return need;
}

uint64_t address_space_in_use() {
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t memory_available_now() {
  unsigned long long kb = 0;
  bool known = false;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (!known && std::fgets(line, sizeof line, f))
      known = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
  }
  if (known) return uint64_t(kb) * 1024;
  return uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
}

// What the process can still take: the free memory of the machine, and what is left under an
// address-space limit.
uint64_t memory_available() {
  uint64_t avail = memory_available_now();
  rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const uint64_t used = address_space_in_use();
    avail = std::min<uint64_t>(avail, rl.rlim_cur > used ? rl.rlim_cur - used : 0);
  }
  return avail;
}

uint64_t megabytes(uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// Whether the output frames must be compressed one by one, as --conserve-memory does; a job
// that cannot fit even so stops here with its size, rather than half-way or by the kernel.
bool resize_must_conserve(const Gif_Stream* gfs, int sw, int sh, int nw, int nh, int method) {
  const resize_need need = estimate_need(gfs, sw, sh, nw, nh, method);
  const uint64_t avail = memory_available();
  const uint64_t least = need.screens + need.largest_frame;
  if (least > avail) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "not enough memory to resize to %dx%d (about %llu MB needed, %llu MB available)",
                  nw, nh, static_cast<unsigned long long>(megabytes(least)),
                  static_cast<unsigned long long>(megabytes(avail)));
    fatal_error("%s", text);
  }
  return need.screens + need.frames > avail;
}

}  // namespace

void resize_stream(Gif_Stream* gfs, double new_width, double new_height, int fit, int method,
                   int scale_colors) {
  if (gfs->nimages == 0) return;
  Gif_CalculateScreenSize(gfs, 0);
  const int sw = gfs->screen_width, sh = gfs->screen_height;
  resize_size ns;
  if (!resize_target_size(sw, sh, new_width, new_height, fit, &ns)) return;
  method = resize_effective_method(method, sw, sh, ns.width, ns.height);

  scale_context sctx;
  sctx.gfs = gfs;
  sctx.sw = sw;
  sctx.sh = sh;
  sctx.nw = ns.width;
  sctx.nh = ns.height;
  sctx.oxf = double(sw) / ns.width;
  sctx.oyf = double(sh) / ns.height;
  sctx.ixf = double(ns.width) / sw;
  sctx.iyf = double(ns.height) / sh;
  sctx.scale_colors = scale_colors;
  sctx.stream = gfs->nimages == 1 && method != resize_point;
  const bool conserve = resize_must_conserve(gfs, sw, sh, ns.width, ns.height, method);
  for (int i = 0; i < gfs->nimages; ++i) {
    sctx.gfi = gfs->images[i];
    sctx.imageno = i;
    resize_frame(&sctx, method, conserve);
  }
  gfs->screen_width = uint16_t(ns.width);
  gfs->screen_height = uint16_t(ns.height);
}
