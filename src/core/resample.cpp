// Resampling filters: kernels, per-axis weights and pixel ranges.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

#include "gif_internal.h"
#include "resize.h"

// ---------------------------------------------------------------------------------- kernels

double scale_weight_cubic(double x, double b, double c) {
  x = std::fabs(x);
  if (x < 1)
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c)) /
           6;
  return 0;
}

double scale_weight_catrom(double x) { return scale_weight_cubic(x, 0, 0.5); }

double scale_weight_mitchell(double x) { return scale_weight_cubic(x, 1.0 / 3, 1.0 / 3); }

double sinc(double x) {
  if (x <= 5e-9) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double scale_weight_lanczos(double x, int lobes) {
  x = std::fabs(x);
  if (x >= lobes) return 0;
  return sinc(x) * sinc(x / lobes);
}

double scale_weight_lanczos2(double x) { return scale_weight_lanczos(x, 2); }

double scale_weight_lanczos3(double x) { return scale_weight_lanczos(x, 3); }

// ---------------------------------------------------------------------------------- weights

void scale_weightset_add(scale_weightset* wset, int ipos, int opos, double w) {
  // Clamping at the edges repeats a position; one entry per pair keeps the passes short.
  if (!wset->ws.empty() && wset->ws.back().ipos == ipos && wset->ws.back().opos == opos) {
    wset->ws.back().w += w;
    return;
  }
  wset->ws.push_back({w, ipos, opos});
}

void scale_weightset_create(scale_weightset* wset, int nin, int nout, scale_weightf weightf,
                            double radius) {
  scale_weightset_create_range(wset, nin, nout, 0, nout, weightf, radius);
}

void scale_weightset_create_range(scale_weightset* wset, int nin, int nout, int o0, int o1,
                                  scale_weightf weightf, double radius) {
  wset->ws.clear();
  const double of = double(nin) / nout;
  const double reduction = std::max(of, 1.0);  // stretch the kernel when shrinking
  // Every position's taps at once: growing by doubling would hold the old and new arrays,
  // up to three times the set, at the peak.
  const double taps = std::min(std::floor(2 * radius * reduction) + 2, double(nin));
  wset->ws.reserve(size_t(o1 - o0) * size_t(taps) + 1);
  for (int o = o0; o < o1; ++o) {
    const double c = (o + 0.5) * of - 0.5;
    const int i0 = int(std::ceil(c - radius * reduction - 0.0001));
    const int i1 = int(std::floor(c + radius * reduction + 0.0001));
    const size_t first = wset->ws.size();
    double total = 0;
    for (int i = i0; i <= i1; ++i) {
      const double w = weightf((i - c) / reduction);
      if (w == 0) continue;
      scale_weightset_add(wset, std::clamp(i, 0, nin - 1), o, w);
      total += w;
    }
    if (total == 0) {
      // No kernel here produces this; the nearest input pixel is the sensible answer.
      wset->ws.resize(first);
      scale_weightset_add(wset, std::clamp(int(std::floor(c + 0.5)), 0, nin - 1), o, 1);
      continue;
    }
    for (size_t k = first; k < wset->ws.size(); ++k) wset->ws[k].w /= total;
  }
  wset->ws.push_back({0, nin, o1});
}

// ---------------------------------------------------------------------------------- ranges

pixel_range make_pixel_range(int xi, int maxi, int maxo, double f) {
  pixel_range r;
  r.lo = int(xi * f);
  r.hi = xi + 1 == maxo ? maxi : int((xi + 1) * f);
  if (r.lo >= r.hi) r.hi = r.lo + 1;
  return r;
}

pixel_range2 make_pixel_range2(int xi, int maxi, int maxo, double f) {
  pixel_range2 r;
  r.bounds[0] = xi * f;
  r.bounds[1] = (xi + 1) * f;
  r.lo = int(r.bounds[0]);
  r.hi = xi + 1 == maxo ? maxi : int(std::ceil(r.bounds[1]));
  if (r.lo >= r.hi) r.hi = r.lo + 1;
  return r;
}

double mix_factor(int val, const double bounds[2]) {
  const bool start_inside = bounds[0] >= val && bounds[0] < val + 1;
  const bool end_inside = bounds[1] >= val && bounds[1] < val + 1;
  if (start_inside && end_inside) return bounds[1] - bounds[0];
  if (start_inside) return 1 - (bounds[0] - val);
  if (end_inside) return bounds[1] - val;
  return 1;
}

// ---------------------------------------------------------------------------------- filters

namespace {

// Stores n sums as the desired colors of output row y from column x0.
void output_span(scale_context* sctx, const scale_color* sums, int n, int y, int x0) {
  kacolor* out = scale_desired_at(sctx, x0, y);
  for (int x = 0; x < n; ++x) {
    const scale_color& s = sums[x];
    kacolor k;
    if (s.a[3] <= 8191) {
      out[x] = kac_transparent();
      continue;
    }
    // Partly covered pixels were summed premultiplied.
    const double unmul = s.a[3] <= 31743 ? 32767 / s.a[3] : 1;
    for (int i = 0; i < 3; ++i)
      k.a[i] = int16_t(std::clamp(int(s.a[i] * unmul + 0.5), 0, 32767));
    k.a[3] = 32767;
    out[x] = k;
  }
}

}  // namespace

void scale_image_output_row(scale_context* sctx, const Gif_Image* gfo, const scale_color* sums,
                            int yo) {
  output_span(sctx, sums, gfo->width, gfo->top + yo, gfo->left);
}

namespace {

void add_pixel(scale_color& s, const kacolor& c, double w) {
  for (int i = 0; i < 4; ++i) s.a[i] += c.a[i] * w;
}

void clear_sums(std::vector<scale_color>& sums) {
  for (scale_color& s : sums) sc_clear(&s);
}

// Rows of the input screen in linear light as the filters read them: the last few looked up,
// each output row's rows being consecutive.
class input_rows {
 public:
  // An output row reads at most `span` consecutive input rows, over input columns [c0, c1):
  // only those are looked up.
  input_rows(const scale_context* sctx, int span, int c0, int c1)
      : sctx_(sctx), c0_(c0), c1_(c1) {
    const size_t n = size_t(std::min(span + 1, sctx->sh));
    made_.assign(n, -1);
    rows_.resize(n * size_t(sctx->sw));
  }
  const kacolor* row(int r) {
    const size_t slot = size_t(r) % made_.size();
    kacolor* p = rows_.data() + slot * size_t(sctx_->sw);
    if (made_[slot] != r) {
      scale_input_span(sctx_, r, c0_, c1_, p + c0_);
      made_[slot] = r;
    }
    return p;
  }

 private:
  const scale_context* sctx_;
  int c0_, c1_;
  std::vector<int> made_;  // per slot: the row it holds, or -1
  std::vector<kacolor> rows_;
};

// Input rows an output row reads at most, along an axis of nin input and nout output pixels.
int rows_read(int nin, int nout) { return int(std::ceil(double(nin) / nout)) + 1; }

}  // namespace

// Each output column sums its own input range, so that a side that grows (where neighbouring
// ranges share an input column) still averages every column it covers.
void scale_image_data_box(scale_context* sctx, Gif_Image* gfo) {
  scale_image_prepare(sctx);
  std::vector<pixel_range> cols(size_t(gfo->width));
  for (int x = 0; x < gfo->width; ++x)
    cols[size_t(x)] = make_pixel_range(gfo->left + x, sctx->sw, sctx->nw, sctx->oxf);
  // Sums of whole numbers far below 2^53: kept as integers, they are the sums of doubles.
  struct int_sum {
    int64_t a[4];
  };
  std::vector<int_sum> isums(size_t(gfo->width));
  std::vector<scale_color> sums(size_t(gfo->width));
  std::vector<int> counts(size_t(gfo->width));
  input_rows input(sctx, rows_read(sctx->sh, sctx->nh), cols.front().lo, cols.back().hi);
  scale_image_rows(sctx, gfo, [&](int ya, int yb) {
    for (int y = ya; y < yb; ++y) {
      const pixel_range rows = make_pixel_range(gfo->top + y, sctx->sh, sctx->nh, sctx->oyf);
      std::fill(isums.begin(), isums.end(), int_sum{});
      std::fill(counts.begin(), counts.end(), 0);
      for (int r = rows.lo; r < rows.hi; ++r) {
        const kacolor* in = input.row(r);
        for (size_t x = 0; x < cols.size(); ++x) {
          int_sum& s = isums[x];
          for (int c = cols[x].lo; c < cols[x].hi; ++c)
            for (int i = 0; i < 4; ++i) s.a[i] += in[c].a[i];
          counts[x] += cols[x].hi - cols[x].lo;
        }
      }
      for (size_t x = 0; x < sums.size(); ++x)
        for (int i = 0; i < 4; ++i) sums[x].a[i] = double(isums[x].a[i]) / counts[x];
      scale_image_output_row(sctx, gfo, sums.data(), y);
    }
  });
}

namespace {

struct mix_tap {
  int c;
  double f;
};

}  // namespace

void scale_image_data_mix(scale_context* sctx, Gif_Image* gfo) {
  scale_image_prepare(sctx);
  // Column taps are the same for every row: one flat list, with each column's end.
  std::vector<mix_tap> taps;
  std::vector<size_t> ends(size_t(gfo->width));
  for (int x = 0; x < gfo->width; ++x) {
    const pixel_range2 xr = make_pixel_range2(gfo->left + x, sctx->sw, sctx->nw, sctx->oxf);
    for (int c = xr.lo; c < xr.hi; ++c) taps.push_back({c, mix_factor(c, xr.bounds)});
    ends[size_t(x)] = taps.size();
  }
  std::vector<scale_color> sums(size_t(gfo->width));
  input_rows input(sctx, rows_read(sctx->sh, sctx->nh) + 1, taps.front().c,
                   taps.back().c + 1);
  scale_image_rows(sctx, gfo, [&](int ya, int yb) {
    for (int y = ya; y < yb; ++y) {
      const pixel_range2 yr = make_pixel_range2(gfo->top + y, sctx->sh, sctx->nh, sctx->oyf);
      clear_sums(sums);
      for (int r = yr.lo; r < yr.hi; ++r) {
        const double rowf = mix_factor(r, yr.bounds) * sctx->ixf * sctx->iyf;
        const kacolor* in = input.row(r);
        size_t t = 0;
        for (size_t x = 0; x < sums.size(); ++x)
          for (; t < ends[x]; ++t) add_pixel(sums[x], in[taps[t].c], taps[t].f * rowf);
      }
      scale_image_output_row(sctx, gfo, sums.data(), y);
    }
  });
}

namespace {

// Horizontal results are kept in 16 bits, offset so that filter overshoot fits.
constexpr int hoffset = 8192;

int16_t store_sum(double s) {
  return int16_t(std::clamp(int(s + 0.5) - hoffset, -32768, 32767));
}

// Per position o0 + i of the output axis up to o1 (and one past), the index of its first
// weight.
std::vector<size_t> weight_starts(const scale_weightset& wset, int o0, int o1) {
  std::vector<size_t> starts(size_t(o1 - o0) + 1);
  size_t k = 0;
  for (int o = o0; o <= o1; ++o) {
    while (wset.ws[k].opos < o) ++k;
    starts[size_t(o - o0)] = k;
  }
  return starts;
}

void reuse_init(scale_reuse* ru, const scale_context* sctx) {
  const int nb = (sctx->nw + scale_reuse::block - 1) / scale_reuse::block;
  ru->nw = sctx->nw;
  ru->h.assign(size_t(sctx->sh), {});
  ru->hdirty.assign(size_t(sctx->sh), {});
  ru->xdirty.assign(size_t(sctx->nh), {});
  ru->col_begin = weight_starts(sctx->xweights, 0, sctx->nw);
  ru->row_begin = weight_starts(sctx->yweights, 0, sctx->nh);
  const std::vector<scale_weight>& xw = sctx->xweights.ws;
  const std::vector<scale_weight>& yw = sctx->yweights.ws;
  ru->block_lo.assign(size_t(nb), sctx->sw);
  ru->block_hi.assign(size_t(nb), -1);
  ru->first_block.assign(size_t(sctx->sw), nb);
  ru->last_block.assign(size_t(sctx->sw), -1);
  for (size_t k = 0; k + 1 < xw.size(); ++k) {
    const size_t b = size_t(xw[k].opos / scale_reuse::block), c = size_t(xw[k].ipos);
    ru->block_lo[b] = std::min(ru->block_lo[b], xw[k].ipos);
    ru->block_hi[b] = std::max(ru->block_hi[b], xw[k].ipos);
    ru->first_block[c] = std::min(ru->first_block[c], int(b));
    ru->last_block[c] = std::max(ru->last_block[c], int(b));
  }
  ru->first_row.assign(size_t(sctx->sh), sctx->nh);
  ru->last_row.assign(size_t(sctx->sh), -1);
  for (size_t k = 0; k + 1 < yw.size(); ++k) {
    const size_t r = size_t(yw[k].ipos);
    ru->first_row[r] = std::min(ru->first_row[r], yw[k].opos);
    ru->last_row[r] = std::max(ru->last_row[r], yw[k].opos);
  }
  ru->counts.assign(size_t(sctx->sw) + 1, 0);
  ru->nblocks = nb;
}

// The filter loops below are plain multiplies and additions of doubles, one lane per channel,
// each column adding its taps in order; they are compiled once for the base instruction set
// and once for wider vectors, which give the same sums.
using double4 = double __attribute__((vector_size(32)));
using int4v = int32_t __attribute__((vector_size(16)));
using short4v = int16_t __attribute__((vector_size(8)));

#define SCALE_INLINE [[gnu::always_inline]] inline

// Runs of N output columns with equal tap counts are summed side by side, which keeps N
// independent chains of additions in flight.
// row holds input columns from `base` on.
template <int N>
SCALE_INLINE void horizontal_columns(const double* row, int base, const scale_weight* xw,
                                     const size_t* begin, int x, int16_t* out) {
  double4 s[N];
  for (int j = 0; j < N; ++j) s[j] = double4{0, 0, 0, 0};
  const size_t n = begin[x + 1] - begin[x];
  for (size_t t = 0; t < n; ++t)
    for (int j = 0; j < N; ++j) {
      const scale_weight& wt = xw[begin[x + j] + t];
      double4 p;
      std::memcpy(&p, row + size_t(wt.ipos - base) * 4, sizeof p);
      s[j] += p * wt.w;
    }
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < 4; ++i) out[j * 4 + i] = store_sum(s[j][i]);
}

// Horizontal results of output columns [x0, x1) of one input row (as doubles, from column
// base) into out.
SCALE_INLINE void horizontal_span_body(const double* row, int base, const scale_weight* xw,
                                       const size_t* begin, int x0, int x1, int16_t* out) {
  auto taps = [begin](int x) { return begin[x + 1] - begin[x]; };
  for (int x = x0; x < x1;) {
    if (x + 4 <= x1 && taps(x) == taps(x + 1) && taps(x) == taps(x + 2) &&
        taps(x) == taps(x + 3)) {
      horizontal_columns<4>(row, base, xw, begin, x, out + size_t(x) * 4);
      x += 4;
    } else {
      horizontal_columns<1>(row, base, xw, begin, x, out + size_t(x) * 4);
      ++x;
    }
  }
}

// Adds one stored column times w to sum.
SCALE_INLINE void add_column(double4* sum, const int16_t* p, double w) {
  short4v v;
  std::memcpy(&v, p, sizeof v);
  *sum += __builtin_convertvector(__builtin_convertvector(v, int4v) + hoffset, double4) * w;
}

// Vertical sums of output columns [x0, x1) over the given horizontal rows; four columns at a
// time keep four independent chains of additions in flight.
SCALE_INLINE void vertical_span_body(const int16_t* const* tap_rows, const double* tap_weights,
                                     size_t ntaps, int x0, int x1, scale_color* sums) {
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    double4 a = {}, b = {}, c = {}, d = {};
    for (size_t t = 0; t < ntaps; ++t) {
      const int16_t* p = tap_rows[t] + size_t(x) * 4;
      const double w = tap_weights[t];
      add_column(&a, p, w);
      add_column(&b, p + 4, w);
      add_column(&c, p + 8, w);
      add_column(&d, p + 12, w);
    }
    std::memcpy(sums[x - x0].a, &a, sizeof a);
    std::memcpy(sums[x - x0 + 1].a, &b, sizeof b);
    std::memcpy(sums[x - x0 + 2].a, &c, sizeof c);
    std::memcpy(sums[x - x0 + 3].a, &d, sizeof d);
  }
  for (; x < x1; ++x) {
    double4 a = {};
    for (size_t t = 0; t < ntaps; ++t) add_column(&a, tap_rows[t] + size_t(x) * 4, tap_weights[t]);
    std::memcpy(sums[x - x0].a, &a, sizeof a);
  }
}

void horizontal_span_base(const double* row, int base, const scale_weight* xw,
                          const size_t* begin, int x0, int x1, int16_t* out) {
  horizontal_span_body(row, base, xw, begin, x0, x1, out);
}

void vertical_span_base(const int16_t* const* tap_rows, const double* tap_weights, size_t ntaps,
                        int x0, int x1, scale_color* sums) {
  vertical_span_body(tap_rows, tap_weights, ntaps, x0, x1, sums);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Only wider registers: no fused multiply-add, which would round differently.
[[gnu::target("avx2")]] void horizontal_span_wide(const double* row, int base,
                                                  const scale_weight* xw, const size_t* begin,
                                                  int x0, int x1, int16_t* out) {
  horizontal_span_body(row, base, xw, begin, x0, x1, out);
}

[[gnu::target("avx2")]] void vertical_span_wide(const int16_t* const* tap_rows,
                                                const double* tap_weights, size_t ntaps, int x0,
                                                int x1, scale_color* sums) {
  vertical_span_body(tap_rows, tap_weights, ntaps, x0, x1, sums);
}

const bool wide_vectors = __builtin_cpu_supports("avx2");
#else
constexpr bool wide_vectors = false;
#define horizontal_span_wide horizontal_span_base
#define vertical_span_wide vertical_span_base
#endif

// The horizontal results of input row r over the output columns of block b. Only the block's
// input columns are converted to doubles, into row: a whole input row per worker would cost
// more memory than the blocks' overlap costs time.
void horizontal_block(scale_context* sctx, int r, int b, std::vector<double>* row) {
  scale_reuse& ru = sctx->reuse;
  const int lo = ru.block_lo[size_t(b)], hi = ru.block_hi[size_t(b)];
  const size_t n = size_t(hi - lo + 1);
  if (row->size() < n * 4) row->resize(n * 4);
  kacolor pixels[64];
  double* out = row->data();
  const screen_pixel* in = sctx->iscr.row(unsigned(r)) + lo;
  for (size_t c0 = 0; c0 < n; c0 += 64) {
    const size_t m = std::min<size_t>(64, n - c0);
    screen_colors(in + c0, m, pixels);
    for (size_t c = 0; c < m; ++c)
      for (size_t i = 0; i < 4; ++i) out[(c0 + c) * 4 + i] = pixels[c].a[i];
  }
  const int x0 = b * scale_reuse::block, x1 = std::min(x0 + scale_reuse::block, ru.nw);
  (wide_vectors ? horizontal_span_wide : horizontal_span_base)(
      out, lo, sctx->xweights.ws.data(), ru.col_begin.data(), x0, x1, ru.h_row(r));
}

void vertical_sums(const std::vector<const int16_t*>& tap_rows,
                   const std::vector<double>& tap_weights, int x0, int x1, scale_color* sums) {
  (wide_vectors ? vertical_span_wide : vertical_span_base)(tap_rows.data(), tap_weights.data(),
                                                           tap_rows.size(), x0, x1, sums);
}


// Rows are handed out in chunks; each row is computed exactly as on one thread, so no byte
// depends on the count.
void for_rows(const Gif_Image* gfo, int lo, int hi, int chunk, const gif_rows_fn& fn) {
  gif_parallel_rows(lo, hi, chunk, uint64_t(gfo->width) * uint64_t(gfo->height), fn);
}

// A band is worth workers only for its own rows' pixels: most are a few rows wide.
void for_band_rows(const Gif_Image* gfo, int lo, int hi, const gif_rows_fn& fn) {
  gif_parallel_rows(lo, hi, 1, uint64_t(gfo->width) * uint64_t(std::max(hi - lo, 0)), fn);
}

}  // namespace

void scale_reuse::row_changed(unsigned y, unsigned x0, unsigned x1, const uint32_t* count) {
  // Blocks read ever later input columns: start at the first that reads up to x0.
  const size_t nb = size_t(nblocks);
  size_t b = size_t(std::lower_bound(block_hi.begin(), block_hi.end(), int(x0)) - block_hi.begin());
  for (; b < nb && block_lo[b] < int(x1); ++b) {
    const unsigned lo = std::max(unsigned(block_lo[b]), x0);
    const unsigned hi = std::min(unsigned(block_hi[b]) + 1, x1);
    if (count[hi - x0] == count[lo - x0]) continue;
    if (!hdirty[y].empty()) hdirty[y][b] = 1;
    for (int yo = first_row[y]; yo <= last_row[y]; ++yo)
      if (!xdirty[size_t(yo)].empty()) xdirty[size_t(yo)][b] = 1;
  }
}

namespace {

// Output columns of a streamed row made at a time: their input columns are converted to
// doubles once, into a buffer of a few kilobytes.
constexpr int stream_tile = 128;

// A streamed frame keeps the horizontal results of the input rows its band reads, in slots by
// row number: rows shared with the next band stay.
struct horizontal_ring {
  int width = 0;              // output columns per row
  std::vector<int16_t> data;  // per slot: width x 4, offset as stored
  std::vector<int> made;      // per slot: the input row it holds, or -1
  int16_t* slot(int r) {
    return data.data() + size_t(r) % made.size() * size_t(width) * 4;
  }
};

struct tile_buffers {
  std::vector<kacolor> pixels;
  std::vector<double> row;
};

// Input columns [lo, hi) that each tile of output columns reads.
std::vector<std::pair<int, int>> tile_columns(const scale_weightset& xw,
                                              const std::vector<size_t>& col_begin, int w) {
  std::vector<std::pair<int, int>> cols;
  for (int x0 = 0; x0 < w; x0 += stream_tile) {
    int lo = INT32_MAX, hi = 0;
    const size_t end = col_begin[size_t(std::min(w, x0 + stream_tile))];
    for (size_t k = col_begin[size_t(x0)]; k < end; ++k) {
      lo = std::min(lo, xw.ws[k].ipos);
      hi = std::max(hi, xw.ws[k].ipos + 1);
    }
    cols.emplace_back(lo, hi);
  }
  return cols;
}

// The horizontal results of input row r over every output column of a streamed frame.
void horizontal_stream_row(const scale_context* sctx, int r, const scale_weightset& xw,
                           const std::vector<size_t>& col_begin,
                           const std::vector<std::pair<int, int>>& tiles, int w,
                           tile_buffers* tb, int16_t* out) {
  for (size_t t = 0; t < tiles.size(); ++t) {
    const auto [c0, c1] = tiles[t];
    const size_t n = size_t(c1 - c0);
    if (tb->pixels.size() < n) tb->pixels.resize(n), tb->row.resize(n * 4);
    scale_input_span(sctx, r, c0, c1, tb->pixels.data());
    for (size_t c = 0; c < n; ++c)
      for (size_t i = 0; i < 4; ++i) tb->row[c * 4 + i] = tb->pixels[c].a[i];
    const int x0 = int(t) * stream_tile;
    (wide_vectors ? horizontal_span_wide : horizontal_span_base)(
        tb->row.data(), c0, xw.ws.data(), col_begin.data(), x0, std::min(w, x0 + stream_tile),
        out);
  }
}

// A still's rows, band by band: the horizontal pass over the input rows the band reads that
// the last band did not, then the vertical pass. Each result is computed as the whole-screen
// path computes it.
void weighted_stream(scale_context* sctx, Gif_Image* gfo, scale_weightf weightf, double radius) {
  const int w = gfo->width, left = gfo->left, top = gfo->top;
  scale_weightset xw, yw;
  scale_weightset_create_range(&xw, sctx->sw, sctx->nw, left, left + w, weightf, radius);
  const std::vector<size_t> col_begin = weight_starts(xw, left, left + w);
  const std::vector<std::pair<int, int>> tiles = tile_columns(xw, col_begin, w);
  // A band reads its rows' spread in input rows plus the kernel's width, and rounding.
  const int band = scale_band_rows(sctx, w, gfo->height);
  const double reach = 2 * radius * std::max(sctx->oyf, 1.0);
  const int slots = std::min(sctx->sh, int(std::ceil((band - 1) * sctx->oyf + reach)) + 3);
  horizontal_ring ring;
  ring.width = w;
  ring.made.assign(size_t(slots), -1);
  ring.data.resize(size_t(slots) * size_t(w) * 4);
  std::vector<tile_buffers> buffers(static_cast<size_t>(gif_worker_count()));

  scale_image_rows(sctx, gfo, [&](int ya, int yb) {
    scale_weightset_create_range(&yw, sctx->sh, sctx->nh, top + ya, top + yb, weightf, radius);
    const std::vector<size_t> row_begin = weight_starts(yw, top + ya, top + yb);
    int rlo = sctx->sh, rhi = 0;
    for (size_t k = 0; k + 1 < yw.ws.size(); ++k) {
      rlo = std::min(rlo, yw.ws[k].ipos);
      rhi = std::max(rhi, yw.ws[k].ipos + 1);
    }
    // Rows of one band lie in distinct slots, so workers never share one.
    assert(rhi - rlo <= slots);
    for_band_rows(gfo, rlo, rhi, [&](int lo, int hi, int worker) {
      for (int r = lo; r < hi; ++r) {
        int& made = ring.made[size_t(r) % ring.made.size()];
        if (made == r) continue;
        horizontal_stream_row(sctx, r, xw, col_begin, tiles, w, &buffers[size_t(worker)],
                              ring.slot(r));
        made = r;
      }
    });
    for_band_rows(gfo, ya, yb, [&](int lo, int hi, int) {
      scale_color sums[scale_reuse::block];
      std::vector<const int16_t*> tap_rows;
      std::vector<double> tap_weights;
      for (int y = lo; y < hi; ++y) {
        tap_rows.clear();
        tap_weights.clear();
        for (size_t k = row_begin[size_t(y - ya)]; k < row_begin[size_t(y - ya) + 1]; ++k) {
          tap_rows.push_back(ring.slot(yw.ws[k].ipos));
          tap_weights.push_back(yw.ws[k].w);
        }
        for (int x0 = 0; x0 < w; x0 += scale_reuse::block) {
          const int x1 = std::min(w, x0 + scale_reuse::block);
          vertical_sums(tap_rows, tap_weights, x0, x1, sums);
          output_span(sctx, sums, x1 - x0, top + y, left + x0);
        }
      }
    });
  });
}

}  // namespace

void scale_image_data_weighted(scale_context* sctx, Gif_Image* gfo, scale_weightf weightf,
                               double radius) {
  scale_image_prepare(sctx);
  if (sctx->stream) {
    weighted_stream(sctx, gfo, weightf, radius);
    return;
  }
  scale_reuse& ru = sctx->reuse;
  if (sctx->xweights.ws.empty()) {
    scale_weightset_create(&sctx->xweights, sctx->sw, sctx->nw, weightf, radius);
    scale_weightset_create(&sctx->yweights, sctx->sh, sctx->nh, weightf, radius);
    reuse_init(&ru, sctx);
  }
  const double m = radius * std::max(sctx->oyf, 1.0);
  const int y0 = std::max(0, int(std::floor(gfo->top * sctx->oyf - m - 0.0001)));
  const int y1 =
      std::min(sctx->sh, int(std::ceil((gfo->top + gfo->height) * sctx->oyf + m + 0.0001)) + 1);
  const int b0 = gfo->left / scale_reuse::block;
  const int b1 = (gfo->left + gfo->width - 1) / scale_reuse::block + 1;

  if (ru.rows.size() < size_t(gif_worker_count())) ru.rows.resize(size_t(gif_worker_count()));

  // Whole blocks are brought up to date, even past the frame's sides: a block is kept or
  // recomputed as one.
  for_rows(gfo, y0, y1, 16, [&](int lo, int hi, int worker) {
    std::vector<double>& row = ru.rows[size_t(worker)];
    for (int r = lo; r < hi; ++r) {
      uint8_t* dirty = ru.dirty_row(ru.hdirty, size_t(r));
      for (int b = b0; b < b1; ++b)
        if (dirty[b]) {
          horizontal_block(sctx, r, b, &row);
          dirty[b] = 0;
        }
    }
  });

  const std::vector<scale_weight>& yw = sctx->yweights.ws;
  for_rows(gfo, gfo->top, gfo->top + gfo->height, 8, [&](int lo, int hi, int) {
    scale_color sums[scale_reuse::block];
    std::vector<const int16_t*> tap_rows;
    std::vector<double> tap_weights;
    for (int y = lo; y < hi; ++y) {
      uint8_t* dirty = ru.dirty_row(ru.xdirty, size_t(y));
      if (std::find(dirty + b0, dirty + b1, uint8_t(1)) == dirty + b1) continue;
      tap_rows.clear();
      tap_weights.clear();
      for (size_t k = ru.row_begin[size_t(y)]; k < ru.row_begin[size_t(y) + 1]; ++k) {
        assert(yw[k].ipos >= y0 && yw[k].ipos < y1);
        tap_rows.push_back(ru.h_row_made(yw[k].ipos));
        tap_weights.push_back(yw[k].w);
      }
      for (int b = b0; b < b1; ++b) {
        if (!dirty[b]) continue;
        const int x0 = b * scale_reuse::block, x1 = std::min(x0 + scale_reuse::block, ru.nw);
        vertical_sums(tap_rows, tap_weights, x0, x1, sums);
        output_span(sctx, sums, x1 - x0, y, x0);
        dirty[b] = 0;
      }
    }
  });
  scale_image_complete(sctx, gfo);
}

void scale_image_data_catrom(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_catrom, 2);
}

void scale_image_data_mitchell(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_mitchell, 2);
}

void scale_image_data_lanczos2(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_lanczos2, 2);
}

void scale_image_data_lanczos3(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_lanczos3, 3);
}
