// Resampling filters: kernels, per-axis weights and pixel ranges.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>

#include "resize.h"

// ---------------------------------------------------------------------------------- kernels

double scale_weight_cubic(double x, double b, double c) {
  // The kernel is symmetric, so one half is enough: one cubic up to distance 1, another up to 2,
  // and zero beyond. At the center it yields (6 - 2b) / 6, which is 1 for b = 0 and about 0.889
  // for b = 1/3.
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
  // Avoids dividing zero by zero at the center. Negative arguments would also return 1, so callers
  // pass a distance, as scale_weight_lanczos does with fabs.
  if (x <= 5e-9) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// A sinc multiplied by a wider sinc that falls to zero at the cutoff, so the kernel fades out at
// lobes instead of stopping abruptly.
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
    // Only the last entry is compared, which is enough because scale_weightset_create adds
    // positions in ascending order and clamping keeps equal ones adjacent.
    wset->ws.back().w += w;
    return;
  }
  if (wset->ws.capacity() == 0) wset->ws.reserve(256);
  wset->ws.push_back({w, ipos, opos});
}

// Builds the weights of one axis, grouped by output position and ascending in input position. Each
// group sums to 1, and an end marker closes the list.
void scale_weightset_create(scale_weightset* wset, int nin, int nout, scale_weightf weightf,
                            double radius) {
  wset->ws.clear();
  const double of = double(nin) / nout;
  const double reduction = std::max(of, 1.0);  // stretch the kernel when shrinking
  for (int o = 0; o < nout; ++o) {
    // Maps the center of the output pixel to input coordinates. Halving 100 pixels to 50 gives of
    // = 2 and c = 0.5 for the first output, midway between input pixels 0 and 1.
    const double c = (o + 0.5) * of - 0.5;
    // The small margin keeps rounding from losing a tap on the kernel's edge; a tap that turns out
    // to weigh nothing is skipped below. With c = 0.5, radius 2 and reduction 2 the range is -3 to
    // 4, and the taps at -3 to 0 merge into input 0.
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
    // Either no tap had weight or the weights cancelled out. Entries already added for this output
    // are removed first, since dividing by the total is impossible.
    if (total == 0) {
      // No kernel here produces this; the nearest input pixel is the sensible answer.
      wset->ws.resize(first);
      scale_weightset_add(wset, std::clamp(int(std::floor(c + 0.5)), 0, nin - 1), o, 1);
      continue;
    }
    // Dividing by the sum keeps flat areas at their value, however the taps happen to fall.
    for (size_t k = first; k < wset->ws.size(); ++k) wset->ws[k].w /= total;
  }
  // The end marker has output position nout, which no real entry has. Loops that advance while
  // opos matches stop on it without checking the length, so it must stay last.
  wset->ws.push_back({0, nin, nout});
}

// ---------------------------------------------------------------------------------- ranges

pixel_range make_pixel_range(int xi, int maxi, int maxo, double f) {
  // Here f is the number of input pixels per output pixel. With 10 inputs, 4 outputs and f = 2.5,
  // output 0 covers [0, 2) and output 1 covers [2, 5).
  pixel_range r;
  r.lo = int(xi * f);
  // The last output ends exactly at maxi, so that rounding in the product cannot drop the final
  // input pixel.
  r.hi = xi + 1 == maxo ? maxi : int((xi + 1) * f);
  // When enlarging, both ends can truncate to the same pixel; one pixel is still taken so that the
  // average has something to divide.
  if (r.lo >= r.hi) r.hi = r.lo + 1;
  return r;
}

// Like make_pixel_range, but partly covered pixels at both ends are included and the exact bounds
// are kept for mix_factor. With f = 2.5, output 1 has bounds 2.5 and 5 and covers pixels 2, 3 and
// 4.
pixel_range2 make_pixel_range2(int xi, int maxi, int maxo, double f) {
  pixel_range2 r;
  r.bounds[0] = xi * f;
  r.bounds[1] = (xi + 1) * f;
  r.lo = int(r.bounds[0]);
  r.hi = xi + 1 == maxo ? maxi : int(std::ceil(r.bounds[1]));
  if (r.lo >= r.hi) r.hi = r.lo + 1;
  return r;
}

// Returns how much of the pixel [val, val + 1) lies within the bounds, for pixels in the range
// make_pixel_range2 gave. For bounds 2.5 to 5, pixels 2, 3 and 4 contribute 0.5, 1 and 1, which
// sum to 2.5.
double mix_factor(int val, const double bounds[2]) {
  const bool start_inside = bounds[0] >= val && bounds[0] < val + 1;
  const bool end_inside = bounds[1] >= val && bounds[1] < val + 1;
  // Both bounds can fall in one pixel when enlarging: 0 to 0.5 takes half of pixel 0.
  if (start_inside && end_inside) return bounds[1] - bounds[0];
  if (start_inside) return 1 - (bounds[0] - val);
  if (end_inside) return bounds[1] - val;
  return 1;
}

// ---------------------------------------------------------------------------------- filters

void scale_image_output_row(scale_context* sctx, const Gif_Image* gfo, const scale_color* sums,
                            int yo) {
  // The output buffer is nw pixels wide, so the frame's offset selects its place within the scaled
  // screen.
  kacolor* out = sctx->xscr.data.data() + size_t(gfo->top + yo) * sctx->nw + gfo->left;
  for (int x = 0; x < gfo->width; ++x) {
    const scale_color& s = sums[x];
    kacolor k;
    // Below about a quarter of full coverage the pixel becomes transparent; above that it becomes
    // opaque, since the result keeps no partial alpha.
    if (s.a[3] <= 8191) {
      out[x] = kac_transparent();
      continue;
    }
    // Partly covered pixels were summed premultiplied.
    const double unmul = s.a[3] <= 31743 ? 32767 / s.a[3] : 1;
    // At half coverage unmul is about 2, so a summed channel of 8000 is restored to about 16000.
    // The clamp catches overshoot from filters with negative weights.
    for (int i = 0; i < 3; ++i)
      k.a[i] = int16_t(std::clamp(int(s.a[i] * unmul + 0.5), 0, 32767));
    k.a[3] = 32767;
    out[x] = k;
  }
}

namespace {

// Alpha is accumulated with the same weight as the colors, which lets scale_image_output_row
// recover the coverage and undo its effect.
void add_pixel(scale_color& s, const kacolor& c, double w) {
  for (int i = 0; i < 4; ++i) s.a[i] += c.a[i] * w;
}

void clear_sums(std::vector<scale_color>& sums) {
  for (scale_color& s : sums) sc_clear(&s);
}

const kacolor* iscr_row(const scale_context* sctx, int y) {
  return sctx->iscr.data.data() + size_t(y) * sctx->sw;
}

}  // namespace

// Each output column sums its own input range, so that a side that grows (where neighbouring
// ranges share an input column) still averages every column it covers.
void scale_image_data_box(scale_context* sctx, Gif_Image* gfo) {
  scale_image_prepare(sctx);
  // Column ranges do not depend on the row, so they are worked out once for the frame.
  std::vector<pixel_range> cols(size_t(gfo->width));
  for (int x = 0; x < gfo->width; ++x)
    cols[size_t(x)] = make_pixel_range(gfo->left + x, sctx->sw, sctx->nw, sctx->oxf);
  std::vector<scale_color> sums(size_t(gfo->width));
  std::vector<int> counts(size_t(gfo->width));
  for (int y = 0; y < gfo->height; ++y) {
    const pixel_range rows = make_pixel_range(gfo->top + y, sctx->sh, sctx->nh, sctx->oyf);
    clear_sums(sums);
    std::fill(counts.begin(), counts.end(), 0);
    for (int r = rows.lo; r < rows.hi; ++r) {
      const kacolor* in = iscr_row(sctx, r);
      for (size_t x = 0; x < cols.size(); ++x) {
        for (int c = cols[x].lo; c < cols[x].hi; ++c) add_pixel(sums[x], in[c], 1);
        // Adds the columns taken from this row, so that the count ends as rows times columns: 2
        // rows of 3 columns give 6. Ranges hold at least one pixel, so the division below has a
        // nonzero divisor.
        counts[x] += cols[x].hi - cols[x].lo;
      }
    }
    for (size_t x = 0; x < sums.size(); ++x)
      for (double& a : sums[x].a) a /= counts[x];
    scale_image_output_row(sctx, gfo, sums.data(), y);
  }
  scale_image_complete(sctx, gfo);
}

namespace {

// One input column and the share of it that an output column covers.
struct mix_tap {
  int c;
  double f;
};

}  // namespace

// An area average in which pixels on the border of an output pixel count by the fraction covered,
// where scale_image_data_box counts them whole.
void scale_image_data_mix(scale_context* sctx, Gif_Image* gfo) {
  scale_image_prepare(sctx);
  // Column taps are the same for every row: one flat list, with each column's end.
  std::vector<mix_tap> taps;
  std::vector<size_t> ends(size_t(gfo->width));
  for (int x = 0; x < gfo->width; ++x) {
    const pixel_range2 xr = make_pixel_range2(gfo->left + x, sctx->sw, sctx->nw, sctx->oxf);
    for (int c = xr.lo; c < xr.hi; ++c) taps.push_back({c, mix_factor(c, xr.bounds)});
    // Column x owns the taps from the previous column's end up to this one.
    ends[size_t(x)] = taps.size();
  }
  std::vector<scale_color> sums(size_t(gfo->width));
  for (int y = 0; y < gfo->height; ++y) {
    const pixel_range2 yr = make_pixel_range2(gfo->top + y, sctx->sh, sctx->nh, sctx->oyf);
    clear_sums(sums);
    for (int r = yr.lo; r < yr.hi; ++r) {
      // The shares across a pixel add up to oxf by oyf, so ixf * iyf must be the inverse of that
      // area for the weights to sum to 1.
      const double rowf = mix_factor(r, yr.bounds) * sctx->ixf * sctx->iyf;
      const kacolor* in = iscr_row(sctx, r);
      // t runs on from column to column within a row and restarts with the next input row,
      // following the flat list in order.
      size_t t = 0;
      for (size_t x = 0; x < sums.size(); ++x)
        for (; t < ends[x]; ++t) add_pixel(sums[x], in[taps[t].c], taps[t].f * rowf);
    }
    scale_image_output_row(sctx, gfo, sums.data(), y);
  }
  scale_image_complete(sctx, gfo);
}

namespace {

using double2 = double __attribute__((vector_size(16)));

void store_column(scale_color& s, double2 c01, double2 c23) {
  s.a[0] = c01[0];
  s.a[1] = c01[1];
  s.a[2] = c23[0];
  s.a[3] = c23[1];
}

// Horizontal results are kept in 16 bits, offset so that filter overshoot fits.
constexpr int hoffset = 8192;

// Stored values from -32768 to 32767 stand for sums from -24576 to 40959; anything beyond is
// clamped. A sum of 40000 is kept as 31808, and readers must add hoffset back.
int16_t store_sum(double s) {
  return int16_t(std::clamp(int(s + 0.5) - hoffset, -32768, 32767));
}

// The first weight of output position opos; weights are ordered by output position.
size_t first_weight(const scale_weightset& wset, int opos) {
  // The binary search relies on the order in which scale_weightset_create emits its entries.
  auto it = std::lower_bound(wset.ws.begin(), wset.ws.end(), opos,
                             [](const scale_weight& w, int o) { return w.opos < o; });
  return size_t(it - wset.ws.begin());
}

}  // namespace

// Filters in two passes: first each needed input row is reduced to the output width, then those
// rows are combined vertically. The cost then grows with the sum of the tap counts per axis, not
// with their product.
void scale_image_data_weighted(scale_context* sctx, Gif_Image* gfo, scale_weightf weightf,
                               double radius) {
  scale_image_prepare(sctx);
  // The weights are stored in the context and reused by later frames, so one context must keep the
  // same filter, radius and sizes. Both axes are filled together, which is why testing one
  // suffices.
  if (sctx->xweights.ws.empty()) {
    scale_weightset_create(&sctx->xweights, sctx->sw, sctx->nw, weightf, radius);
    scale_weightset_create(&sctx->yweights, sctx->sh, sctx->nh, weightf, radius);
  }
  const int width = gfo->width;
  // The kernel's reach in input rows, stretched when shrinking just as the weights are.
  const double m = radius * std::max(sctx->oyf, 1.0);
  // Only input rows the frame can touch are filtered. For top 10, height 10, oyf 2 and radius 2
  // the reach is 4, so y0 is 15 and y1, which is exclusive, is 46.
  const int y0 = std::max(0, int(std::floor(gfo->top * sctx->oyf - m - 0.0001)));
  const int y1 =
      std::min(sctx->sh, int(std::ceil((gfo->top + gfo->height) * sctx->oyf + m + 0.0001)) + 1);

  const std::vector<scale_weight>& xw = sctx->xweights.ws;
  // Each column's taps end at col_end; the frame reads input columns [lo, hi].
  const size_t xfirst = first_weight(sctx->xweights, gfo->left);
  std::vector<size_t> col_end(static_cast<size_t>(width));
  // Starting with lo above hi marks an empty range, so a frame of width 0 allocates no row.
  int lo = sctx->sw, hi = 0;
  for (size_t k = xfirst, x = 0; x < col_end.size(); ++x) {
    // This stops at the first entry of another output position; for the last column of the screen
    // that is the end marker.
    for (; xw[k].opos == gfo->left + int(x); ++k) {
      lo = std::min(lo, xw[k].ipos);
      hi = std::max(hi, xw[k].ipos);
    }
    col_end[x] = k;
  }
  // Input rows are converted to doubles once: each input pixel feeds several taps.
  std::vector<double> row(lo <= hi ? size_t(hi - lo + 1) * 4 : 0);
  // The intermediate image: four channels per output column for each input row from y0 up to y1.
  std::vector<int16_t> rows(size_t(std::max(y1 - y0, 0)) * size_t(width) * 4);
  for (int r = y0; r < y1; ++r) {
    const kacolor* in = iscr_row(sctx, r);
    for (int c = lo; c <= hi; ++c)
      for (int i = 0; i < 4; ++i) row[size_t(c - lo) * 4 + size_t(i)] = in[c].a[i];
    int16_t* out = rows.data() + size_t(r - y0) * size_t(width) * 4;
    size_t k = xfirst;
    for (size_t x = 0; x < col_end.size(); ++x) {
      // Two lanes each do exactly the scalar multiply and add of their channels.
      double2 s01 = {0, 0}, s23 = {0, 0};
      for (; k < col_end[x]; ++k) {
        // The converted row begins at input column lo, so positions are shifted by it.
        const double* px = row.data() + size_t(xw[k].ipos - lo) * 4;
        const double2 w = {xw[k].w, xw[k].w};
        double2 p01, p23;
        // Copying makes no assumption about the 16-byte alignment of the source, which casting the
        // pointer to double2 would.
        std::memcpy(&p01, px, sizeof p01);
        std::memcpy(&p23, px + 2, sizeof p23);
        s01 += p01 * w;
        s23 += p23 * w;
      }
      out[x * 4] = store_sum(s01[0]);
      out[x * 4 + 1] = store_sum(s01[1]);
      out[x * 4 + 2] = store_sum(s23[0]);
      out[x * 4 + 3] = store_sum(s23[1]);
    }
  }

  std::vector<scale_color> sums(static_cast<size_t>(width));
  const std::vector<scale_weight>& yw = sctx->yweights.ws;
  // Starts at the first weight of the frame's top row and only moves forward, since output rows
  // and weights ascend together.
  size_t k = first_weight(sctx->yweights, gfo->top);
  std::vector<const int16_t*> tap_rows;
  std::vector<double> tap_weights;
  for (int y = 0; y < gfo->height; ++y) {
    tap_rows.clear();
    tap_weights.clear();
    for (; yw[k].opos == gfo->top + y; ++k) {
      // Rows outside y0 to y1 were not filtered, so a tap there would point outside the
      // intermediate image.
      assert(yw[k].ipos >= y0 && yw[k].ipos < y1);
      tap_rows.push_back(rows.data() + size_t(yw[k].ipos - y0) * size_t(width) * 4);
      tap_weights.push_back(yw[k].w);
    }
    // Each column sums its taps in order in registers, as the scalar loop would in memory;
    // two columns at a time keep two independent chains of additions in flight.
    size_t x = 0;
    for (; x + 2 <= size_t(width); x += 2) {
      double2 a01 = {0, 0}, a23 = {0, 0}, b01 = {0, 0}, b23 = {0, 0};
      for (size_t t = 0; t < tap_rows.size(); ++t) {
        const int16_t* p = tap_rows[t] + x * 4;
        const double2 w = {tap_weights[t], tap_weights[t]};
        // Restores the offset removed by store_sum before weighting. The addition is done in int,
        // so it cannot overflow the 16-bit range.
        a01 += double2{double(p[0] + hoffset), double(p[1] + hoffset)} * w;
        a23 += double2{double(p[2] + hoffset), double(p[3] + hoffset)} * w;
        b01 += double2{double(p[4] + hoffset), double(p[5] + hoffset)} * w;
        b23 += double2{double(p[6] + hoffset), double(p[7] + hoffset)} * w;
      }
      store_column(sums[x], a01, a23);
      store_column(sums[x + 1], b01, b23);
    }
    // Handles the column left over by an odd width: with 5 columns, the pairs start at 0 and 2 and
    // this loop does column 4.
    for (; x < size_t(width); ++x) {
      double2 a01 = {0, 0}, a23 = {0, 0};
      for (size_t t = 0; t < tap_rows.size(); ++t) {
        const int16_t* p = tap_rows[t] + x * 4;
        const double2 w = {tap_weights[t], tap_weights[t]};
        a01 += double2{double(p[0] + hoffset), double(p[1] + hoffset)} * w;
        a23 += double2{double(p[2] + hoffset), double(p[3] + hoffset)} * w;
      }
      store_column(sums[x], a01, a23);
    }
    scale_image_output_row(sctx, gfo, sums.data(), y);
  }
  scale_image_complete(sctx, gfo);
}

// The radius passed must match the distance at which the kernel reaches zero: a smaller one would
// cut taps off, a larger one would add taps of zero weight.
void scale_image_data_catrom(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_catrom, 2);
}

void scale_image_data_mitchell(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_mitchell, 2);
}

void scale_image_data_lanczos2(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_lanczos2, 2);
}

// Three lobes reach three pixels to each side, so the radius is 3 here, not 2.
void scale_image_data_lanczos3(scale_context* sctx, Gif_Image* gfo) {
  scale_image_data_weighted(sctx, gfo, scale_weight_lanczos3, 3);
}
