// Gamma tables, histograms and diversity selection.
#include "kcolor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>

// 32767 * D(i / 255) and 32767 * E(i / 256) to the nearest integer, with D and E the sRGB
// decoding and encoding curves.
const uint16_t srgb_gamma_table_256[256] = {
    0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 110,
    120, 132, 144, 157, 170, 184, 198, 213, 229, 246, 263, 281,
    299, 319, 338, 359, 380, 403, 425, 449, 473, 498, 524, 551,
    578, 606, 635, 665, 695, 727, 759, 792, 825, 860, 895, 931,
    968, 1006, 1045, 1085, 1125, 1167, 1209, 1252, 1296, 1341, 1386, 1433,
    1481, 1529, 1578, 1629, 1680, 1732, 1785, 1839, 1894, 1950, 2007, 2065,
    2123, 2183, 2244, 2305, 2368, 2432, 2496, 2562, 2629, 2696, 2765, 2834,
    2905, 2977, 3049, 3123, 3198, 3273, 3350, 3428, 3507, 3587, 3668, 3750,
    3833, 3917, 4002, 4088, 4176, 4264, 4354, 4444, 4536, 4629, 4723, 4818,
    4914, 5011, 5109, 5209, 5309, 5411, 5514, 5618, 5723, 5829, 5936, 6045,
    6154, 6265, 6377, 6490, 6604, 6720, 6836, 6954, 7073, 7193, 7315, 7437,
    7561, 7686, 7812, 7939, 8067, 8197, 8328, 8460, 8593, 8728, 8863, 9000,
    9139, 9278, 9419, 9560, 9704, 9848, 9994, 10140, 10288, 10438, 10588, 10740,
    10893, 11048, 11204, 11360, 11519, 11678, 11839, 12001, 12164, 12329, 12495, 12662,
    12831, 13000, 13172, 13344, 13518, 13693, 13869, 14047, 14226, 14406, 14588, 14771,
    14955, 15141, 15328, 15516, 15706, 15897, 16089, 16283, 16478, 16675, 16872, 17071,
    17272, 17474, 17677, 17882, 18088, 18295, 18504, 18714, 18926, 19138, 19353, 19569,
    19786, 20004, 20224, 20445, 20668, 20892, 21118, 21345, 21573, 21803, 22034, 22267,
    22501, 22736, 22973, 23211, 23451, 23692, 23935, 24179, 24425, 24672, 24920, 25170,
    25421, 25674, 25928, 26184, 26441, 26700, 26960, 27222, 27485, 27749, 28016, 28283,
    28552, 28823, 29095, 29368, 29643, 29920, 30197, 30477, 30758, 31040, 31324, 31610,
    31897, 32185, 32475, 32767,
};

// Indexed by a linear value shifted right by 7, so it has one entry per 128 linear steps and ends
// at 32711 rather than 32767. That is close enough for kc_revgamma_transform: 32767 >> 7 is 255,
// entry 255 is 32711, and 32711 >> 7 is again 255.
const uint16_t srgb_revgamma_table_256[256] = {
    0, 1628, 2776, 3619, 4309, 4904, 5434, 5914, 6355, 6765, 7150, 7513,
    7856, 8184, 8497, 8798, 9086, 9365, 9634, 9895, 10147, 10393, 10631, 10864,
    11091, 11312, 11528, 11739, 11946, 12148, 12347, 12541, 12732, 12920, 13104, 13285,
    13463, 13639, 13811, 13981, 14149, 14314, 14476, 14637, 14795, 14951, 15105, 15257,
    15408, 15556, 15703, 15848, 15991, 16133, 16273, 16412, 16549, 16685, 16819, 16953,
    17084, 17215, 17344, 17472, 17599, 17725, 17849, 17973, 18095, 18217, 18337, 18457,
    18575, 18692, 18809, 18925, 19039, 19153, 19266, 19378, 19489, 19600, 19710, 19819,
    19927, 20034, 20141, 20247, 20352, 20457, 20560, 20664, 20766, 20868, 20969, 21070,
    21170, 21269, 21368, 21466, 21564, 21661, 21758, 21854, 21949, 22044, 22138, 22232,
    22326, 22418, 22511, 22603, 22694, 22785, 22875, 22965, 23055, 23144, 23232, 23321,
    23408, 23496, 23583, 23669, 23755, 23841, 23926, 24011, 24095, 24180, 24263, 24347,
    24430, 24512, 24595, 24676, 24758, 24839, 24920, 25001, 25081, 25161, 25240, 25319,
    25398, 25477, 25555, 25633, 25710, 25788, 25865, 25941, 26018, 26094, 26170, 26245,
    26321, 26396, 26470, 26545, 26619, 26693, 26766, 26840, 26913, 26986, 27058, 27130,
    27202, 27274, 27346, 27417, 27488, 27559, 27630, 27700, 27770, 27840, 27910, 27979,
    28048, 28117, 28186, 28255, 28323, 28391, 28459, 28527, 28594, 28661, 28728, 28795,
    28862, 28928, 28995, 29061, 29127, 29192, 29258, 29323, 29388, 29453, 29518, 29582,
    29646, 29711, 29775, 29838, 29902, 29965, 30029, 30092, 30155, 30217, 30280, 30342,
    30404, 30466, 30528, 30590, 30652, 30713, 30774, 30835, 30896, 30957, 31017, 31078,
    31138, 31198, 31258, 31318, 31378, 31437, 31497, 31556, 31615, 31674, 31733, 31791,
    31850, 31908, 31966, 32024, 32082, 32140, 32198, 32255, 32313, 32370, 32427, 32484,
    32541, 32598, 32654, 32711,
};

// Switching curves repoints these entries and leaves the constant sRGB tables untouched. The
// initial pointers must agree with gamma_type below, or the early return in kc_set_gamma would
// keep the wrong curve.
const uint16_t* gamma_tables[2] = {srgb_gamma_table_256, srgb_revgamma_table_256};

namespace {

int gamma_type = gamma_srgb;
// Compared only while the power law is installed, so the starting value has no effect under sRGB.
double gamma_exponent = 2.2;
uint16_t numeric_tables[2][256];  // the power-law curve, when installed

// Keeps the low end strictly increasing so that distinct 8-bit values stay distinct.
void repair_low_end(uint16_t* table, int j) {
  while (table[j] <= table[j - 1] && table[j] < 3267) ++table[j];
}

// Requires a positive finite g, which kc_set_gamma ensures. Entries are filled in ascending order
// because each repair compares with the already repaired entry before it. With g = 2.2, forward
// entries 1, 2 and 3 truncate to 0, 0 and 1, and the repair raises them to 1, 2 and 3.
void fill_numeric_tables(double g) {
  uint16_t* fwd = numeric_tables[0];
  uint16_t* rev = numeric_tables[1];
  for (int j = 0; j < 256; ++j) {
    fwd[j] = static_cast<uint16_t>(std::pow(j / 255.0, g) * 32767);
    rev[j] = static_cast<uint16_t>(std::pow(j / 256.0, 1 / g) * 32767);
    if (j > 0) {
      repair_low_end(fwd, j);
      repair_low_end(rev, j);
    }
  }
}

}  // namespace

void kc_set_gamma(int type, double gamma) {
  if (type == gamma_numeric && !(std::isfinite(gamma) && gamma > 0)) type = gamma_srgb;
  // Skips the 512 pow calls when nothing changes. The exponent counts only for the power law,
  // since sRGB ignores it.
  if (type == gamma_type && (type != gamma_numeric || gamma == gamma_exponent)) return;
  if (type == gamma_numeric) {
    fill_numeric_tables(gamma);
    gamma_tables[0] = numeric_tables[0];
    gamma_tables[1] = numeric_tables[1];
  } else {
    gamma_tables[0] = srgb_gamma_table_256;
    gamma_tables[1] = srgb_revgamma_table_256;
  }
  gamma_type = type;
  gamma_exponent = gamma;
}

// The buffers are used in rotation, so a fifth call overwrites the text returned by the first. x
// is passed by value, which lets the conversion below work in place without touching the caller's
// color.
const char* kc_debug_str(kcolor x) {
  static char buf[4][32];
  static int next = 0;
  char* s = buf[next];
  next = (next + 1) % 4;
  // A negative component would index the reverse table below its start, so such colors are printed
  // as raw numbers instead of being converted.
  if (x.a[0] < 0 || x.a[1] < 0 || x.a[2] < 0) {
    snprintf(s, sizeof buf[0], "<%d,%d,%d>", x.a[0], x.a[1], x.a[2]);
  } else {
    kc_revgamma_transform(&x);
    snprintf(s, sizeof buf[0], "#%02X%02X%02X", x.a[0] >> 7, x.a[1] >> 7, x.a[2] >> 7);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Histograms

namespace {

// Packs all four components into one integer so that a single comparison decides equality. This
// works only if a[3] is the same in both colors, which is why kchist_add zeroes it. Byte order is
// irrelevant because the key is not used for hashing.
uint64_t key_of(const kacolor& ka) {
  uint64_t key;
  memcpy(&key, ka.a, sizeof key);
  return key;
}

void kchist_grow(kchist* kch) {
  kchistitem* old = kch->h;
  // An open table may hold items in any of its slots, while a compressed one has them in the first
  // n, so the range to copy depends on the state. A compressed histogram of 100 items reopens with
  // 4093 slots; an open one of 4093 moves to 16381.
  const int old_count = kch->capacity ? kch->capacity : kch->n;
  int capacity = kchist_sizes[9];
  for (const int size : kchist_sizes)
    if (size > old_count) {
      capacity = size;
      break;
    }
  kch->h = Gif_NewArray(kchistitem, static_cast<size_t>(capacity));
  // Only the count needs a value: zero marks the slot as empty, and the color of an empty slot is
  // not read.
  for (int i = 0; i < capacity; ++i) kch->h[i].count = 0;
  kch->capacity = capacity;
  // kchist_add counts the items again as it reinserts them.
  kch->n = 0;
  // Re-adding may grow again part-way; the item order that results is part of the behaviour.
  for (int i = 0; i < old_count; ++i)
    if (old[i].count) kchist_add(kch, old[i].ka.k, old[i].count);
  // Freed only after the copy. If an insertion grew the table again, that inner call released the
  // intermediate array, and this one still owns the array it started from.
  Gif_DeleteArray(old);
}

}  // namespace

void kchist_init(kchist* kch) {
  kch->capacity = kchist_sizes[0];
  kch->n = 0;
  kch->h = Gif_NewArray(kchistitem, static_cast<size_t>(kch->capacity));
  for (int i = 0; i < kch->capacity; ++i) kch->h[i].count = 0;
}

void kchist_cleanup(kchist* kch) {
  Gif_DeleteArray(kch->h);
  kch->h = nullptr;
}

// Open addressing with double hashing. Growth is checked before the lookup, so at 4093 slots any
// add made with 768 items present enlarges the table, even for a color it already holds. A
// compressed histogram is reopened by the same check, which also keeps the modulus below from
// being zero. count must be positive, because a stored zero would leave the slot looking empty
// while n went up.
void kchist_add(kchist* kch, kcolor k, kchist_count_t count) {
  // Past the last size the table keeps filling; a stream never comes close.
  if (kch->capacity == 0 ||
      (kch->n > (3 * kch->capacity) >> 4 && kch->capacity < kchist_sizes[9]))
    kchist_grow(kch);
  // At least one slot must be free, since an unknown color ends its probing only at an empty slot.
  assert(kch->n < kch->capacity);

  kacolor ka;
  ka.k = k;
  // The key covers all 8 bytes, and assigning k does not set the fourth component.
  ka.a[3] = 0;
  const uint64_t key = key_of(ka);
  const auto r = static_cast<uint16_t>(k.a[0]);
  const auto g = static_cast<uint16_t>(k.a[1]);
  const auto b = static_cast<uint16_t>(k.a[2]);
  const auto capacity = static_cast<uint32_t>(kch->capacity);
  // Starts from the upper ten bits of each 15-bit component, packed into 30 bits. Colors that
  // differ only in their lower five bits therefore begin at the same slot and rely on the step to
  // separate them.
  uint32_t h = ((uint32_t(r & 0x7FE0) << 15) | (uint32_t(g & 0x7FE0) << 5) |
                (uint32_t(b & 0x7FE0) >> 5)) %
               capacity;
  uint32_t step = 0;
  for (;;) {
    kchistitem& item = kch->h[h];
    if (item.count == 0) {
      item.ka = ka;
      item.count = count;
      ++kch->n;
      return;
    }
    if (key_of(item.ka) == key) {
      // Tests the remaining room before adding, so the sum cannot wrap. With 4294967290 stored
      // there is room for 5, and adding 10 gives 4294967295.
      item.count = count > UINT32_MAX - item.count ? UINT32_MAX : item.count + count;
      return;
    }
    if (step == 0) {
      // The step comes from the low ten bits, computed on the first collision. With 4093 slots,
      // (0,0,0) and (1,0,0) both start at slot 0, but the second then moves by 1048576 % 4093 =
      // 768. A step of 0 would probe the same slot forever, so it becomes 1.
      step = ((uint32_t(r & 0x3FF) << 20) | (uint32_t(g & 0x3FF) << 10) | uint32_t(b & 0x3FF)) %
             capacity;
      if (step == 0) step = 1;
    }
    h += step;
    // Both h and step are below capacity, so one subtraction is enough to wrap around.
    if (h >= capacity) h -= capacity;
  }
}

// Fills each gap in the first n slots with an item from further up. There are as many gaps below n
// as items at or above it, so the search for the next item cannot run off the end. With items in
// slots 1, 50 and 900, slot 50 moves to 0 and slot 900 to 2.
void kchist_compress(kchist* kch) {
  if (kch->capacity == 0) return;
  int j = kch->n;
  for (int i = 0; i < kch->n; ++i)
    if (kch->h[i].count == 0) {
      while (kch->h[j].count == 0) ++j;
      kch->h[i] = kch->h[j];
      ++j;
    }
  // Marks the histogram as compressed. The array keeps its size, and stale copies may remain past
  // the first n items.
  kch->capacity = 0;
}

namespace {

using color_counts = uint64_t[256];

void count_pixels(const Gif_Image* gfi, color_counts counts) {
  for (int y = 0; y < gfi->height; ++y) {
    const uint8_t* row = gfi->img[y];
    for (int x = 0; x < gfi->width; ++x) ++counts[row[x]];
  }
}

// Clamping matters beyond accuracy: a total of 4294967296 would wrap to 0, which the histogram
// treats as an empty slot.
kchist_count_t saturated(uint64_t count) {
  return count > UINT32_MAX ? UINT32_MAX : static_cast<kchist_count_t>(count);
}

// Pixel values past the colormap have no color and are not counted as any.
void add_colors(kchist* kch, const Gif_Colormap* gfcm, const color_counts counts,
                int skip_index) {
  for (int i = 0; i < gfcm->ncol && i < 256; ++i)
    if (counts[i] && i != skip_index)
      kchist_add(kch, kc_makegfcg(&gfcm->col[i]), saturated(counts[i]));
}

}  // namespace

// Images with a local colormap add their colors at once, while pixels using the global colormap
// accumulate over all images and are added at the end. Transparent pixels are taken out of the
// counts image by image, because the transparent index can differ between images.
void kchist_make(kchist* kch, Gif_Stream* gfs, uint32_t* ntransp_store) {
  kchist_init(kch);
  color_counts global_counts = {};
  uint64_t ntransparent = 0, background_area = 0;

  for (int imagei = 0; imagei < gfs->nimages; ++imagei) {
    Gif_Image* gfi = gfs->images[imagei];
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    if (!gfcm) continue;

    color_counts local_counts;
    uint64_t* counts = global_counts;
    if (gfi->local) {
      std::fill(std::begin(local_counts), std::end(local_counts), 0);
      counts = local_counts;
    }
    const int transparent = gfi->transparent >= 0 && gfi->transparent < 256 ? gfi->transparent : -1;
    // An earlier image may have used this global index as a visible color. If it holds 100 such
    // pixels and this image adds 40 transparent ones, 40 go to the transparent total and the count
    // returns to 100.
    const uint64_t old_transparent_count = transparent >= 0 ? counts[transparent] : 0;

    // Remembered so that an image which arrived without pixel data is released again after
    // counting, while one already uncompressed keeps its data.
    const bool uncompressed_here = !gfi->img;
    if (uncompressed_here) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
    if (gfi->img) count_pixels(gfi, counts);
    if (uncompressed_here) Gif_ReleaseUncompressedImage(gfi);

    if (gfi->local) add_colors(kch, gfcm, counts, transparent);
    if (transparent >= 0) {
      ntransparent += counts[transparent] - old_transparent_count;
      counts[transparent] = old_transparent_count;
    }
    if (gfi->disposal == 2) background_area += uint64_t(gfi->width) * gfi->height;
  }

  // The first image decides for the whole stream: cleared areas count as the background color if
  // that image has no transparent index and the background index exists in the global colormap.
  const Gif_Image* first = gfs->nimages > 0 ? gfs->images[0] : nullptr;
  if (first && first->transparent < 0 && gfs->global && gfs->background < gfs->global->ncol)
    global_counts[gfs->background] += background_area;
  else
    ntransparent += background_area;

  if (gfs->global) add_colors(kch, gfs->global, global_counts, -1);
  kchist_compress(kch);
  *ntransp_store = saturated(ntransparent);
}

// ---------------------------------------------------------------------------------------------
// Diversity selection

void kcdiversity_init(kcdiversity* div, kchist* kch, int dodither) {
  // Equal counts keep their histogram order: palette choice depends on it.
  std::stable_sort(kch->h, kch->h + kch->n, [](const kchistitem& a, const kchistitem& b) {
    // Descending order makes a lower index mean a more popular color, which the find functions
    // rely on. The sort covers the first n slots, so the histogram must be compressed.
    return a.count > b.count;
  });
  const auto n = static_cast<size_t>(kch->n);
  div->kch = kch;
  div->closest = Gif_NewArray(int, n);
  div->min_dist = Gif_NewArray(uint32_t, n);
  // The largest value means no chosen color is near yet. Distances between in-range colors reach
  // at most 3221028867, so the first choice replaces it for every item and fills in closest as
  // well.
  std::fill_n(div->min_dist, n, UINT32_MAX);
  div->min_dither_dist = nullptr;
  if (dodither) {
    div->min_dither_dist = Gif_NewArray(uint32_t, n);
    std::fill_n(div->min_dither_dist, n, UINT32_MAX);
  }
  div->chosen = Gif_NewArray(int, n);
  div->nchosen = 0;
}

void kcdiversity_cleanup(kcdiversity* div) {
  Gif_DeleteArray(div->closest);
  Gif_DeleteArray(div->min_dist);
  Gif_DeleteArray(div->min_dither_dist);
  Gif_DeleteArray(div->chosen);
  div->closest = div->chosen = nullptr;
  div->min_dist = div->min_dither_dist = nullptr;
}

int kcdiversity_find_popular(kcdiversity* div) {
  int n = div->kch->n, i = 0;
  while (i < n && div->min_dist[i] == 0) ++i;
  return i;
}

// Starts from the most popular uncovered item and moves on only for a strictly larger score, so
// ties favor popularity. With weight 0.5, distances 900 and 800 give 1300 and beat 1000 and 200,
// which give 1100.
int kcdiversity_find_diverse(kcdiversity* div, double ditherweight) {
  const int n = div->kch->n;
  int c = kcdiversity_find_popular(div);
  if (c == n) return c;
  const uint32_t* min_dist = div->min_dist;
  if (ditherweight == 0 || !div->min_dither_dist) {
    for (int j = c + 1; j < n; ++j)
      if (min_dist[j] > min_dist[c]) c = j;
    return c;
  }
  const uint32_t* min_dither_dist = div->min_dither_dist;
  double best = min_dist[c] + min_dither_dist[c] * ditherweight;
  for (int j = c + 1; j < n; ++j)
    if (min_dist[j] != 0) {
      const double score = min_dist[j] + min_dither_dist[j] * ditherweight;
      if (score > best) {
        best = score;
        c = j;
      }
    }
  return c;
}

// Updates the distances after a choice. chosen must be a real index, not the item count the find
// functions return when everything is covered.
int kcdiversity_choose(kcdiversity* div, int chosen, int dodither) {
  const int n = div->kch->n;
  const kchistitem* h = div->kch->h;
  uint32_t* min_dist = div->min_dist;
  uint32_t* min_dither_dist = div->min_dither_dist;
  // Zeroed before the loops, which skip covered items and so leave this item's own entry alone.
  min_dist[chosen] = 0;
  if (min_dither_dist) min_dither_dist[chosen] = 0;
  div->closest[chosen] = chosen;

  const kcolor* k = &h[chosen].ka.k;
  for (int j = 0; j < n; ++j)
    if (min_dist[j]) {
      const uint32_t d = kc_distance(&h[j].ka.k, k);
      if (d < min_dist[j]) {
        min_dist[j] = d;
        div->closest[j] = chosen;
      }
    }

  // Colors between two chosen ones are reachable by dithering; a wide luminance gap makes the
  // mixture grainy, so such midpoints count for less.
  if (dodither && min_dither_dist)
    for (int ci = 0; ci < div->nchosen; ++ci) {
      const kcolor* p = &h[div->chosen[ci]].ka.k;
      const int lum = std::abs(kc_luminance(k) - kc_luminance(p));
      // The factor rises smoothly from about 1 at a gap of 8192 to about 2 at 16384 and 4 at the
      // full range.
      const double f = lum > 8192 ? lum * 4.0 / 32767 : 1.0;
      kcolor m;
      for (int i = 0; i < 3; ++i) m.a[i] = static_cast<int16_t>((k->a[i] + p->a[i]) >> 1);
      for (int j = 0; j < n; ++j)
        if (min_dist[j]) {
          const double x = kc_distance(&h[j].ka.k, &m) * f;
          // The product can exceed 32 bits, but it is stored only when smaller than the current
          // entry, so the conversion fits.
          if (min_dither_dist[j] > x) min_dither_dist[j] = static_cast<uint32_t>(x);
        }
    }

  // Appended last, so the loop above pairs the new color with earlier choices and not with itself.
  div->chosen[div->nchosen++] = chosen;
  return chosen;
}
