// Resizing of whole output streams: the target geometry, point sampling, and the resampling
// filters that work on the composited animation in linear light.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gif.h"
#include "kcolor.h"

enum {
  resize_point = 0,
  resize_box = 1,
  resize_mix = 2,
  resize_catrom = 3,
  resize_lanczos2 = 4,
  resize_lanczos3 = 5,
  resize_mitchell = 6,
};

// Changes the screen to new_width x new_height and resamples every frame to match. A
// dimension below 0.5 follows the other in proportion; fit only ever shrinks. A target past
// 65535 in either direction is fatal.
void resize_stream(Gif_Stream* gfs, double new_width, double new_height, int fit, int method,
                   int scale_colors);

// ---------------------------------------------------------------------------------------------
// Geometry, shared by resize_stream and its tests.

struct resize_size {
  int width, height;
};

// The new screen for a sw x sh screen, or false when the stream stays as it is. Stops the
// program when the target is too large.
[[nodiscard]] bool resize_target_size(int sw, int sh, double new_width, double new_height,
                                      int fit, resize_size* out);

// The method actually run: box and mix fall back to point sampling where they would only
// copy pixels, and unknown methods become point sampling.
int resize_effective_method(int method, int sw, int sh, int nw, int nh);

struct resize_rect {
  int left, top, width, height;
};

// Where a frame at `in` lands on the new screen; a width or height of 0 means no output
// pixel samples it.
resize_rect resize_frame_rect(const resize_rect& in, int sw, int sh, int nw, int nh,
                              int method);

// ---------------------------------------------------------------------------------------------
// Resampling filters

struct scale_weight {
  double w;
  int ipos;  // input position
  int opos;  // output position
};

// Weights of one axis, ordered by output position, closed by an entry at (nin, nout).
struct scale_weightset {
  std::vector<scale_weight> ws;
};

using scale_weightf = double (*)(double);

void scale_weightset_create(scale_weightset* wset, int nin, int nout, scale_weightf weightf,
                            double radius);
// The weights of output positions [o0, o1) only, closed by an entry at (nin, o1); each
// position gets the entries a full set gives it.
void scale_weightset_create_range(scale_weightset* wset, int nin, int nout, int o0, int o1,
                                  scale_weightf weightf, double radius);
void scale_weightset_add(scale_weightset* wset, int ipos, int opos, double w);

double scale_weight_cubic(double x, double b, double c);
double scale_weight_catrom(double x);
double scale_weight_mitchell(double x);
double sinc(double x);
double scale_weight_lanczos(double x, int lobes);
double scale_weight_lanczos2(double x);
double scale_weight_lanczos3(double x);

struct pixel_range {
  int lo, hi;  // input positions [lo, hi)
};
struct pixel_range2 {
  double bounds[2];  // the exact input span
  int lo, hi;
};

pixel_range make_pixel_range(int xi, int maxi, int maxo, double f);
pixel_range2 make_pixel_range2(int xi, int maxi, int maxo, double f);
double mix_factor(int val, const double bounds[2]);

// ---------------------------------------------------------------------------------------------
// The filtering methods' state: the animation as shown, with alpha.

// A pixel of a screen that shows colormap colors: one 8-bit color, or nothing. Linear light
// would take twice the bytes; it is looked up where the filters read the pixel.
struct screen_pixel {
  uint8_t r = 0, g = 0, b = 0, shown = 0;
};

inline kacolor screen_color(screen_pixel p) {
  if (!p.shown) return kac_transparent();
  kacolor c;
  c.k = kc_make8g(p.r, p.g, p.b);
  c.a[3] = 32767;
  return c;
}

// screen_color over n pixels, without branches: the filters convert every pixel they read.
inline void screen_colors(const screen_pixel* in, size_t n, kacolor* out) {
  const uint16_t* g = gamma_tables[0];
  for (size_t i = 0; i < n; ++i) {
    const screen_pixel p = in[i];
    const int mask = -int(p.shown != 0);
    out[i].a[0] = int16_t(g[p.r] & mask);
    out[i].a[1] = int16_t(g[p.g] & mask);
    out[i].a[2] = int16_t(g[p.b] & mask);
    out[i].a[3] = int16_t(32767 & mask);
  }
}

// Stored by rows, each made when first drawn on: a row never drawn on reads as the
// background, so small frames on a huge screen take memory for their own rows only.
template <class P>
struct basic_screen {
  std::vector<std::vector<P>> rows;     // height rows of width pixels; empty: all bg
  std::vector<std::vector<P>> scratch;  // what a restore-to-previous frame covered
  std::vector<P> bg_row;                // width copies of bg
  bool has_scratch = false;
  unsigned width = 0, height = 0;
  P bg;

  const P* row(unsigned y) const { return rows[y].empty() ? bg_row.data() : rows[y].data(); }
  P* row_for_writing(unsigned y) {
    if (rows[y].empty()) rows[y] = bg_row;
    return rows[y].data();
  }
  const P& at(unsigned x, unsigned y) const { return row(y)[x]; }
};

using kcscreen = basic_screen<kacolor>;
using pixel_screen = basic_screen<screen_pixel>;

void kcscreen_init(kcscreen* kcs, const Gif_Stream* gfs, int sw, int sh);
// ks holds 256 colors, one per pixel value.
void kcscreen_apply(kcscreen* kcs, const Gif_Image* gfi, const kcolor* ks);
void kcscreen_dispose(kcscreen* kcs, const Gif_Image* gfi);
void kcscreen_cleanup(kcscreen* kcs);

// Tree answers for desired colors seen before, tagged by the tree state they came from.
// Nearest-color candidates per cell of linear color space, for the global tree: a cell lists
// every item that can be nearest to some color inside it, whichever single item is disabled.
// Cells are filled on first use. Where the nearest item is not unique the tree decides.
struct scale_color_grid {
  static constexpr int shift = 10;  // 32 cells per component
  static constexpr int side = 32768 >> shift;
  static constexpr uint32_t unfilled = UINT32_MAX;
  struct candidate {
    kcolor k;
    int16_t idx;
  };
  std::vector<uint32_t> begin;  // per cell: first candidate, or unfilled
  std::vector<uint16_t> count;  // per cell
  std::vector<candidate> pool;
  std::vector<int> items;       // the items searched: each color's first index
  int nitems = -1;              // the tree's item count the grid was made for
  bool usable = false;          // every item lies in 0..32767
};

struct scale_nearest_cache {
  int bits = 14;  // log2 of the slots; a still sizes them by its pixels
  struct slot {
    kcolor key{};
    int idx = 0;
    uint32_t dist = 0;
    uint32_t generation = 0;  // 0: never filled
  };
  std::vector<slot> slots;
  uint32_t generation = 0;
  bool global = false;  // generation belongs to the global tree in the state below
  int disabled = -1, nitems = -1;
  scale_color_grid grid;
};

// What the weighted filters keep from frame to frame: the horizontal results of every input
// row and the desired colors, with the blocks of output columns that no longer match the
// input screen. A frame recomputes only the blocks its changed pixels reach; the results
// are the same as a full recomputation, because each depends on its input pixels alone.
struct scale_reuse {
  static constexpr int block = 16;  // output columns per block
  int nblocks = 0;                  // per row; 0 until the first weighted frame
  int nw = 0;
  // Per input row: output columns x 4, offset as stored; made when the row is first needed.
  std::vector<std::vector<int16_t>> h;
  // Per input row and per output row: a flag per block; a row not made yet is all dirty.
  std::vector<std::vector<uint8_t>> hdirty, xdirty;
  std::vector<size_t> col_begin;    // per output column (and one past): its first weight
  std::vector<size_t> row_begin;    // per output row (and one past): its first weight
  std::vector<int> block_lo, block_hi;        // per block: input columns its weights read
  std::vector<int> first_block, last_block;   // per input column: blocks that read it
  std::vector<int> first_row, last_row;       // per input row: output rows that read it
  std::vector<std::vector<double>> rows;      // per worker: one block's input as doubles
  std::vector<uint32_t> counts;               // input width + 1

  bool active() const { return nblocks > 0; }
  int16_t* h_row(int r) {
    std::vector<int16_t>& row = h[size_t(r)];
    if (row.empty()) row.resize(size_t(nw) * 4);
    return row.data();
  }
  uint8_t* dirty_row(std::vector<std::vector<uint8_t>>& flags, size_t y) {
    if (flags[y].empty()) flags[y].assign(size_t(nblocks), 1);
    return flags[y].data();
  }
  // A row read by the vertical pass was made by the horizontal pass before it.
  const int16_t* h_row_made(int r) const {
    assert(!h[size_t(r)].empty());
    return h[size_t(r)].data();
  }
  uint32_t* row_counts() { return counts.data(); }
  // Input row y changed over [x0, x1): count[x - x0] changed pixels lie before x.
  void row_changed(unsigned y, unsigned x0, unsigned x1, const uint32_t* count);
};

struct scale_context {
  Gif_Stream* gfs = nullptr;
  Gif_Image* gfi = nullptr;  // the frame being resized, still at its old size
  int imageno = 0;
  kd3_tree* kd3 = nullptr;  // &local_kd3 or &global_kd3
  kd3_tree local_kd3{};
  kd3_tree global_kd3{};
  bool have_global_kd3 = false;
  bool have_screens = false;
  pixel_screen iscr;  // the source animation, replayed
  pixel_screen oscr;  // the output animation, replayed
  kcscreen xscr;  // desired output colors of the current frame
  int sw = 0, sh = 0, nw = 0, nh = 0;
  double oxf = 1, oyf = 1;  // input pixels per output pixel
  double ixf = 1, iyf = 1;
  scale_weightset xweights, yweights;  // built by the first weighted frame
  scale_nearest_cache nearest;
  scale_reuse reuse;  // weighted filters only
  uint32_t max_desired_dist = 16000;
  int scale_colors = 0;  // colormaps may grow up to this many colors; 0: never

  // A frame drawn over nothing that must be kept (a still) is resized a band of output rows
  // at a time straight from its pixels, and no screen is held: its memory is about its own
  // output pixels.
  bool stream = false;
  int band_rows = 0;           // output rows per band; 0: chosen from the frame's size
  kacolor pal[256]{};          // stream: the frame's pixel values as shown
  kacolor bg{};                // stream: what shows where the frame does not
  std::vector<kacolor> band;   // stream: desired colors of the band's rows, or all rows
  int band_top = 0, band_left = 0, band_width = 0;  // stream: the band on the new screen

  scale_context() = default;
  scale_context(const scale_context&) = delete;
  scale_context& operator=(const scale_context&) = delete;
  ~scale_context();
};

// gfo holds the output frame: its rectangle on the new screen and a pixel array to fill.
void scale_image_prepare(scale_context* sctx);
void scale_image_complete(scale_context* sctx, Gif_Image* gfo);
int scale_image_add_colors(scale_context* sctx, Gif_Image* gfo);
// Stores one row of sums, width gfo->width, as desired colors of output row gfo->top + yo.
void scale_image_output_row(scale_context* sctx, const Gif_Image* gfo, const scale_color* sums,
                            int yo);
// Where the desired color of output pixel (x, y) of the new screen is stored.
kacolor* scale_desired_at(scale_context* sctx, int x, int y);
// Input screen row r over columns [x0, x1), as the frame being resized shows it, into out[0..).
void scale_input_span(const scale_context* sctx, int r, int x0, int x1, kacolor* out);

// Output rows per band for a streamed frame of w x h pixels: the band's rows cost about a
// quarter of the frame's own bytes.
int scale_band_rows(const scale_context* sctx, int w, int h);
// make(ya, yb) stores the desired colors of gfo's rows [ya, yb) (from gfo->top). The whole
// frame at once, or band by band when streaming, is then mapped to palette indexes, and the
// frame completed as scale_image_complete does.
using scale_rows_fn = std::function<void(int ya, int yb)>;
void scale_image_rows(scale_context* sctx, Gif_Image* gfo, const scale_rows_fn& make);

// Resizes sctx->gfi into gfo by the method given; unknown methods sample points.
void scale_image_data(scale_context* sctx, int method, Gif_Image* gfo);
void scale_image_data_box(scale_context* sctx, Gif_Image* gfo);
void scale_image_data_mix(scale_context* sctx, Gif_Image* gfo);
void scale_image_data_weighted(scale_context* sctx, Gif_Image* gfo, scale_weightf weightf,
                               double radius);
void scale_image_data_catrom(scale_context* sctx, Gif_Image* gfo);
void scale_image_data_mitchell(scale_context* sctx, Gif_Image* gfo);
void scale_image_data_lanczos2(scale_context* sctx, Gif_Image* gfo);
void scale_image_data_lanczos3(scale_context* sctx, Gif_Image* gfo);
