// Color reduction: fixed and adaptive palettes, the remapping of a stream onto a palette, and
// the output pass that ties them together.
#include "quantize.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

#include "refine.h"

// ---------------------------------------------------------------------------------------------
// Fixed palettes

Gif_Colormap* builtin_palette(const char* name) {
  // An unknown name leaves this null, which set_new_fixed_colormap takes as the sign to read the
  // name as a file.
  Gif_Colormap* cm = nullptr;
  if (strcmp(name, "web") == 0) {
    cm = Gif_NewFullColormap(216, 256);
    // The index is read as three base-6 digits, red first, each scaled by 51 to span 0 to 255.
    // Index 100 has digits 2, 4, 4 and gives (102, 204, 204).
    for (int i = 0; i < 216; ++i)
      cm->col[i] =
          Gif_Color{0, {{uint8_t(i / 36 * 51), uint8_t(i / 6 % 6 * 51), uint8_t(i % 6 * 51)}}, 0};
  } else if (strcmp(name, "gray") == 0 || strcmp(name, "grey") == 0) {
    cm = Gif_NewFullColormap(256, 256);
    for (int i = 0; i < 256; ++i)
      cm->col[i] = Gif_Color{0, {{uint8_t(i), uint8_t(i), uint8_t(i)}}, 0};
  } else if (strcmp(name, "bw") == 0) {
    cm = Gif_NewFullColormap(2, 256);
    cm->col[0] = Gif_Color{0, {{0, 0, 0}}, 0};
    cm->col[1] = Gif_Color{0, {{255, 255, 255}}, 0};
  }
  return cm;
}

// Built-in names win over files: a colormap file called "web" in the working directory has to be
// given with a path to be read.
void set_new_fixed_colormap(const char* name) {
  Gif_Colormap* cm = builtin_palette(name);
  def_output_data.colormap_fixed = cm ? cm : read_colormap_file(name, nullptr);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Adaptive palettes

// The number of colors to choose, after the checks and warnings every method shares.
int adaptive_palette_target(const kchist* kch, const Gt_OutputData* od, bool median_cut) {
  const int size = od->colormap_size;
  if (size < 2 || size > 256) fatal_error("adaptive palette size must be between 2 and 256");
  const int n = kch->n;
  // Median cut already counts an exact fit as trivial, while the diversity methods warn only when
  // there are more slots than colors. After a fixed palette the warning is left out.
  if (!od->colormap_fixed && (median_cut ? size >= n : size > n))
    warning(1, "trivial adaptive palette (only %d colors in source)", n);
  // A size of 16 with 200 source colors gives 16, or 15 when transparency needs a slot. With 300
  // source colors the size stays 16 even then.
  int target = std::min(size, n);
  // Few colors: keep a slot free, or transparency would later push out a chosen color.
  if (target > 2 && target < n && n <= 265 && od->colormap_needs_transparency) --target;
  return target;
}

// The palette starts with count colors but room for 256, and the spare entries are cleared too, so
// a slot added later does not expose uninitialized memory.
Gif_Colormap* new_palette(int count) {
  Gif_Colormap* gfcm = Gif_NewFullColormap(count, 256);
  for (int i = 0; i < gfcm->capacity; ++i) gfcm->col[i] = Gif_Color{};
  return gfcm;
}

// Together the boxes cover the histogram without gaps or overlap. A split sorts and divides items
// only inside one box's range, so the first and size of the others stay valid.
struct adaptive_slot {
  int first;       // index of the box's first histogram item
  int size;        // items in the box
  uint32_t pixel;  // pixels in the box, modulo 2^32
};

// Returns the box with the most pixels among those with at least two items, since a single item
// cannot be split. Ties go to the earlier box, and -1 tells the caller that nothing can be divided
// further.
int median_cut_pick(const std::vector<adaptive_slot>& slots) {
  int best = -1;
  uint32_t best_pixel = 0;
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i].size >= 2 && slots[i].pixel > best_pixel) {
      best = static_cast<int>(i);
      best_pixel = slots[i].pixel;
    }
  return best;
}

// Picks the component with the widest range after weighting by its share of brightness. Ranges of
// 10000 red, 4000 green and 20000 blue weigh 2990, 2348 and 2280, so red wins although blue is
// widest. Ties favor red, then green.
int median_cut_axis(const kchistitem* items, int size) {
  int lo[3] = {32767, 32767, 32767}, hi[3] = {0, 0, 0};
  for (int i = 0; i < size; ++i)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min<int>(lo[k], items[i].ka.a[k]);
      hi[k] = std::max<int>(hi[k], items[i].ka.a[k]);
    }
  const double red = (hi[0] - lo[0]) * 0.299, green = (hi[1] - lo[1]) * 0.587,
               blue = (hi[2] - lo[2]) * 0.114;
  if (red >= green && red >= blue) return 0;
  return green >= blue ? 1 : 2;
}

// Splits a box near its pixel median; the new box goes after all others.
void median_cut_split(kchist* kch, std::vector<adaptive_slot>& slots, int which) {
  adaptive_slot& slot = slots[size_t(which)];
  kchistitem* items = kch->h + slot.first;
  const int size = slot.size;
  const int axis = median_cut_axis(items, size);
  // A stable sort keeps items with equal values in their earlier order, so the split does not
  // depend on how the library's sort treats ties.
  std::stable_sort(items, items + size, [axis](const kchistitem& x, const kchistitem& y) {
    return x.ka.a[axis] < y.ka.a[axis];
  });

  // Counts 1, 2, 6, 1 total 10, half 5. The loop takes items until below is 9 with i at 3. Without
  // the last item below would be 3, off by 4 rather than 8 in doubled terms, so the 6 goes back
  // and the split is 3 against 7. Since i stays within 1 to size - 1, neither box is empty.
  const uint32_t total = slot.pixel, half = total >> 1;
  uint32_t below = items[0].count;
  int i = 1;
  if (size > 2 && below < half) {
    while (i < size - 1 && below < half) below += items[i++].count;
    // Give the last item back when that lands nearer the median.
    const uint32_t before = below - items[i - 1].count;
    if (total - 2 * before < 2 * below - total) {
      --i;
      below = before;
    }
  }
  // The push comes last because slot is a reference into the vector, and growing the vector could
  // move its elements.
  const adaptive_slot upper = {slot.first + i, size - i, total - below};
  slot.size = i;
  slot.pixel = below;
  slots.push_back(upper);
}

// Counts are summed exactly here: a total that wrapped would give a mean outside the color
// range.
Gif_Color median_cut_mean(const kchist* kch, const adaptive_slot& slot) {
  double sum[3] = {0, 0, 0}, weight = 0;
  for (int i = slot.first; i < slot.first + slot.size; ++i) {
    const kchistitem& item = kch->h[i];
    for (int k = 0; k < 3; ++k) sum[k] += double(item.ka.a[k]) * item.count;
    weight += item.count;
  }
  kcolor k = {{0, 0, 0}};
  // A box with no weight, as from an empty histogram, keeps the zero color instead of dividing by
  // zero.
  if (weight > 0)
    for (int c = 0; c < 3; ++c) k.a[c] = static_cast<int16_t>(sum[c] / weight);
  return kc_togfcg(&k);
}

// Moves chosen colors toward the mean of the histogram items assigned to them. The sums are
// finished before the first color is rewritten, so the order of the chosen colors does not affect
// the result.
void blend_diversity(kcdiversity* div) {
  const kchist* kch = div->kch;
  std::vector<scale_color> acc(size_t(kch->n));
  for (scale_color& sc : acc) sc_clear(&sc);
  for (int j = 0; j < kch->n; ++j) {
    const int c = div->closest[j];
    // A chosen color counts three times in its own cluster, which holds the mean close to a color
    // that really occurs.
    const double w = double(kch->h[j].count) * (c == j ? 3 : 1);
    for (int k = 0; k < 3; ++k) acc[size_t(c)].a[k] += w * kch->h[j].ka.a[k];
    acc[size_t(c)].a[3] += w;
  }
  // Only a color standing for a real cluster moves to the cluster's mean.
  for (int ci = 0; ci < div->nchosen; ++ci) {
    const int c = div->chosen[ci];
    const scale_color& sc = acc[size_t(c)];
    // The color's own share is already three times its count, so the other members must add at
    // least twice its count. A color with 100 pixels moves only if its neighbors bring 200 or
    // more.
    if (sc.a[3] >= double(uint32_t(5u * kch->h[c].count)))
      for (int k = 0; k < 3; ++k)
        div->kch->h[c].ka.a[k] = static_cast<int16_t>(sc.a[k] / sc.a[3]);
  }
}

}  // namespace

// Starts with one box over the whole histogram and splits until the target is reached or no box
// can be split, so the palette may come out smaller. An empty histogram still yields one color.
Gif_Colormap* colormap_median_cut(kchist* kch, Gt_OutputData* od) {
  const int target = adaptive_palette_target(kch, od, true);
  std::vector<adaptive_slot> slots;
  slots.reserve(size_t(std::max(target, 1)));
  uint32_t total = 0;
  for (int i = 0; i < kch->n; ++i) total += kch->h[i].count;
  slots.push_back({0, kch->n, total});
  while (int(slots.size()) < target) {
    const int which = median_cut_pick(slots);
    if (which < 0) break;
    median_cut_split(kch, slots, which);
  }

  Gif_Colormap* gfcm = new_palette(int(slots.size()));
  for (size_t i = 0; i < slots.size(); ++i) gfcm->col[i] = median_cut_mean(kch, slots[i]);
  return gfcm;
}

Gif_Colormap* colormap_diversity(kchist* kch, Gt_OutputData* od, int blend) {
  const int target = adaptive_palette_target(kch, od, false);
  // With so few colors, averaging is switched off and the chosen colors are used as they occur in
  // the source.
  if (target <= 3) blend = 0;
  const bool dodither = od->dither_type != dither_none;
  kcdiversity div;
  kcdiversity_init(&div, kch, dodither);
  for (int i = 0; i < target; ++i) {
    int c;
    // The first pick is the most popular color, the next nine are diverse ones, and from the
    // eleventh on the two kinds alternate. When dithering, the value passed to the diverse search
    // falls from 0.30 at i = 1 to 0.1125 at i = 4 and levels off toward 0.05.
    if (i == 0 || (i >= 10 && i % 2 == 0))
      c = kcdiversity_find_popular(&div);
    else if (dodither)
      c = kcdiversity_find_diverse(&div, std::pow(0.25, 1 + (i - 1) / 3.0) + 0.05);
    else
      c = kcdiversity_find_diverse(&div, 0);
    // An index at or past the end means there is no color left to choose, so the palette stays
    // shorter than the target.
    if (c >= kch->n) break;
    kcdiversity_choose(&div, c, dodither && i >= 1 && i <= 63);
  }
  // Blending has to precede the copy below, because it changes the histogram entries that the
  // palette is read from.
  if (blend) blend_diversity(&div);

  Gif_Colormap* gfcm = new_palette(div.nchosen);
  for (int i = 0; i < div.nchosen; ++i) gfcm->col[i] = kc_togfcg(&kch->h[div.chosen[i]].ka.k);
  kcdiversity_cleanup(&div);
  return gfcm;
}

Gif_Colormap* colormap_blend_diversity(kchist* kch, Gt_OutputData* od) {
  return colormap_diversity(kch, od, 1);
}

Gif_Colormap* colormap_flat_diversity(kchist* kch, Gt_OutputData* od) {
  return colormap_diversity(kch, od, 0);
}

// ---------------------------------------------------------------------------------------------
// Remapping a stream

namespace {

// Replaces the color array with one of 256 entries, keeping ncol and the existing colors. Later
// code indexes all 256 slots and may append one. Pointers into the old array are invalid
// afterwards.
void ensure_full_capacity(Gif_Colormap* gfcm) {
  if (gfcm->capacity >= 256) return;
  Gif_Color* col = Gif_NewArray(Gif_Color, 256);
  for (int i = 0; i < 256; ++i) col[i] = Gif_Color{};
  if (gfcm->ncol > 0) std::memcpy(static_cast<void*>(col), gfcm->col, sizeof(Gif_Color) * size_t(gfcm->ncol));
  Gif_DeleteArray(gfcm->col);
  gfcm->col = col;
  gfcm->capacity = 256;
}

bool palette_is_gray(const Gif_Colormap* gfcm) {
  for (int i = 0; i < gfcm->ncol; ++i) {
    const auto& c = gfcm->col[i].c.comp;
    if (c.red != c.green || c.red != c.blue) return false;
  }
  return true;
}

void dither_image(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* cm, kd3_tree* kd3,
                  uint32_t* histogram, const Gt_OutputData* od) {
  switch (od->dither_type) {
    case dither_default:
    case dither_floyd_steinberg:
      colormap_image_floyd_steinberg(gfi, new_data, cm, kd3, histogram);
      break;
    case dither_ordered:
    case dither_ordered_new:
      colormap_image_ordered(gfi, new_data, cm, kd3, histogram, od->dither_data);
      break;
    default:
      colormap_image_posterize(gfi, new_data, cm, kd3, histogram);
      break;
  }
}

// Prefers an unused slot that already holds the transparent color, then takes any unused one. The
// histogram covers only the current image, so a slot that other images use for opaque pixels may
// still be returned.
int find_transparent_slot(const Gif_Colormap* new_cm, const uint32_t* histogram,
                          const Gif_Color& t) {
  for (int s = 0; s < new_cm->ncol; ++s)
    if (histogram[s] == 0 && Gif_ColorEq(&new_cm->col[s], &t)) return s;
  for (int s = 0; s < new_cm->ncol; ++s)
    if (histogram[s] == 0) return s;
  return -1;
}

// Gives the transparent pixels a palette slot the image's opaque pixels do not use. With a
// full palette whose every slot is used, disables the least used one and fails, so that the
// image is dithered again without it.
bool try_assign_transparency(Gif_Image* gfi, uint8_t* new_data, const Gif_Colormap* cm,
                             Gif_Colormap* new_cm, kd3_tree* kd3, const uint32_t* histogram) {
  if (gfi->transparent < 0) return true;
  const int transparent = gfi->transparent;
  Gif_Color t = transparent < cm->capacity ? cm->col[transparent] : Gif_Color{};
  // The source entry may carry a mark or count of its own, which would distort the usage totals if
  // the color is appended to the new palette.
  t.haspixel = 0;
  t.pixel = 0;

  int slot = find_transparent_slot(new_cm, histogram, t);
  if (slot < 0 && new_cm->ncol < 256) {
    slot = new_cm->ncol++;
    assert(slot < new_cm->capacity);
    new_cm->col[slot] = t;
  }
  if (slot < 0) {
    assert(new_cm->ncol == 256);
    // Every slot has a nonzero count here, so the minimum is the slot whose loss affects the
    // fewest pixels; ties take the lowest index. In the next round its count stays zero and it can
    // serve as the transparent slot.
    const int least = int(std::min_element(histogram, histogram + 256) - histogram);
    kd3_disable(kd3, least);
    return false;
  }

  // Transparent pixels are found in the old rows, because dithering leaves them unwritten in
  // new_data. For the same reason gfi->transparent may change only after this loop, and a failed
  // attempt leaves it as it was for the next round.
  for (int y = 0; y < gfi->height; ++y) {
    const uint8_t* old_row = gfi->img[y];
    uint8_t* row = new_data + size_t(y) * gfi->width;
    for (int x = 0; x < gfi->width; ++x)
      if (old_row[x] == transparent) row[x] = static_cast<uint8_t>(slot);
  }
  gfi->transparent = static_cast<int16_t>(slot);
  return true;
}

void remap_image(Gif_Stream* gfs, Gif_Image* gfi, Gif_Colormap* cm, Gif_Colormap* new_cm,
                 kd3_tree* kd3, const Gt_OutputData* od) {
  const size_t npixels = size_t(gfi->width) * gfi->height;
  uint8_t* new_data = Gif_NewArray(uint8_t, std::max<size_t>(npixels, 1));
  // Dithering skips transparent pixels, so without this they would stay uninitialized until a slot
  // is assigned.
  std::memset(new_data, 0, std::max<size_t>(npixels, 1));
  for (int i = 0; i < new_cm->capacity; ++i) new_cm->col[i].haspixel = 0;
  for (int i = 0; i < cm->capacity; ++i) cm->col[i].haspixel = 0;
  // Remembered so that an image that arrived only in compressed form is compressed again at the
  // end and its decoded pixels are released.
  const bool only_compressed = !gfi->img;
  if (only_compressed) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  if (!gfi->img) (void)Gif_CreateUncompressedImage(gfi, 0);  // undecodable: blank, as merging does

  // Transparent indices past 255 match no pixel.
  if (gfi->transparent > 255) gfi->transparent = -1;
  // A slot disabled for an earlier image must be available again, as that choice concerned only
  // that image.
  kd3_enable_all(kd3);
  uint32_t histogram[256];
  do {
    std::fill(std::begin(histogram), std::end(histogram), 0);
    dither_image(gfi, new_data, cm, kd3, histogram, od);
  } while (!try_assign_transparency(gfi, new_data, cm, new_cm, kd3, histogram));

  // The compressed data still encodes the old indices, so it must go before the new pixels are
  // installed. The image then owns new_data and releases it with Gif_Free.
  Gif_ReleaseCompressedImage(gfi);
  (void)Gif_SetUncompressedImage(gfi, new_data, Gif_Free, 0);
  if (only_compressed) {
    (void)Gif_FullCompressImage(gfs, gfi, &gif_write_info);
    Gif_ReleaseUncompressedImage(gfi);
  }

  // Counts add up over all images and later decide the sort order. Transparent pixels weigh an
  // eighth of the image's area: 8000 pixels add 1000, while 5 pixels would add 0 and are raised to
  // 1.
  for (int s = 0; s < 256; ++s) new_cm->col[s].pixel += histogram[s];
  // At least 1, so that the slot survives the compaction even in an image of a few pixels:
  // an index past the written table makes some readers fail.
  if (gfi->transparent >= 0)
    new_cm->col[gfi->transparent].pixel += std::max<uint32_t>(uint32_t(npixels >> 3), 1);
}

// Tells whether sorting can be skipped. Counts 5, 3, 3 pass; 5, 0, 3 and 3, 5, 1 do not.
bool counts_in_order(const Gif_Colormap* gfcm) {
  for (int j = 0; j + 1 < gfcm->ncol; ++j)
    if (gfcm->col[j].pixel == 0 || gfcm->col[j].pixel < gfcm->col[j + 1].pixel) return false;
  return true;
}

void remap_pixels(Gif_Stream* gfs, Gif_Image* gfi, const uint8_t* map) {
  const bool only_compressed = !gfi->img;
  if (only_compressed) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  if (gfi->img) {
    for (int y = 0; y < gfi->height; ++y) {
      uint8_t* row = gfi->img[y];
      for (int x = 0; x < gfi->width; ++x) row[x] = map[row[x]];
    }
    // The transparent index must pass through the same map as the pixels, or other pixels would
    // turn transparent.
    if (gfi->transparent >= 0) gfi->transparent = map[gfi->transparent];
  }
  if (only_compressed && gfi->img) {
    Gif_ReleaseCompressedImage(gfi);
    (void)Gif_FullCompressImage(gfs, gfi, &gif_write_info);
    Gif_ReleaseUncompressedImage(gfi);
  }
}

// Most used first, so that small pixel values and short tables cover most of the image.
void sort_by_usage(Gif_Stream* gfs) {
  Gif_Colormap* gfcm = gfs->global;
  const int ncol = gfcm->ncol;
  std::vector<int> order(static_cast<size_t>(ncol));
  for (int i = 0; i < ncol; ++i) order[size_t(i)] = i;
  std::stable_sort(order.begin(), order.end(), [gfcm](int x, int y) {
    return gfcm->col[x].pixel > gfcm->col[y].pixel;
  });
  uint8_t map[256];
  for (int i = 0; i < 256; ++i) map[i] = 0;
  std::vector<Gif_Color> sorted(static_cast<size_t>(ncol));
  // order leads from new to old positions and map back from old to new. Counts 2, 9, 0, 5 give the
  // order 1, 3, 0, 2, so old index 3 becomes 1 and old index 0 becomes 2.
  for (int i = 0; i < ncol; ++i) {
    sorted[size_t(i)] = gfcm->col[order[size_t(i)]];
    map[order[size_t(i)]] = static_cast<uint8_t>(i);
  }
  // After sorting, unused colors sit at the end, and cutting there drops just those. In the
  // example three colors remain.
  int kept = 0;
  while (kept < ncol && sorted[size_t(kept)].pixel != 0) ++kept;
  std::copy(sorted.begin(), sorted.end(), gfcm->col);
  gfcm->ncol = kept;

  gfs->background = gfs->background < ncol ? map[gfs->background] : 0;
  for (int i = 0; i < gfs->nimages; ++i) remap_pixels(gfs, gfs->images[i], map);
}

}  // namespace

void colormap_stream(Gif_Stream* gfs, Gif_Colormap* new_cm, Gt_OutputData* od) {
  // Read before the loop, since remapping changes the images' transparent indices.
  const bool first_transparent = gfs->images[0]->transparent >= 0;
  ensure_full_capacity(new_cm);
  for (int i = 0; i < 256; ++i) new_cm->col[i].pixel = 0;
  // Opaque pixels need some color to go to.
  if (new_cm->ncol == 0) new_cm->col[new_cm->ncol++] = Gif_Color{};

  kd3_tree kd3;
  kd3_init_build(&kd3, palette_is_gray(new_cm) ? kc_luminance_transform : nullptr, new_cm);
  bool compress_new_cm = true;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
    // An image without a colormap keeps its indices as they are. Reordering the palette would
    // change what they refer to, so the final sort is given up for the whole stream.
    if (!cm) {
      compress_new_cm = false;
      continue;
    }
    remap_image(gfs, gfi, cm, new_cm, &kd3, od);
    if (gfi->local) {
      Gif_DeleteColormap(gfi->local);
      gfi->local = nullptr;
    }
  }

  if (first_transparent) {
    gfs->background = static_cast<uint8_t>(gfs->images[0]->transparent);
  } else if (gfs->global && gfs->background < gfs->global->ncol) {
    // The last image may have left a slot disabled, which would hide it from this search. The
    // extra count below keeps the background's slot from being dropped as unused.
    kd3_enable_all(&kd3);
    const Gif_Color& bg = gfs->global->col[gfs->background];
    const int slot = kd3_closest8g(&kd3, bg.c.comp.red, bg.c.comp.green, bg.c.comp.blue);
    gfs->background = static_cast<uint8_t>(slot);
    new_cm->col[slot].pixel++;
  }

  // The old global colormap had to last until here: images without a local one were remapped from
  // it, and the background color was read from it.
  Gif_DeleteColormap(gfs->global);
  kd3_cleanup(&kd3);
  // The stream gets its own copy, so the caller still owns new_cm and may free it.
  gfs->global = Gif_CopyColormap(new_cm);
  gfs->global->refcount++;
  for (int i = 0; i < gfs->global->ncol; ++i) gfs->global->col[i].haspixel = 0;

  if (compress_new_cm && gfs->global->ncol >= 2 && !counts_in_order(gfs->global))
    sort_by_usage(gfs);
}

// ---------------------------------------------------------------------------------------------
// The output pass

namespace {

bool any_local_colormap(const Gif_Stream* gfs) {
  for (int i = 0; i < gfs->nimages; ++i)
    if (gfs->images[i]->local) return true;
  return false;
}

Gif_Colormap* adaptive_palette(kchist* kch, Gif_Stream* gfs, Gt_OutputData* od) {
  switch (od->colormap_algorithm) {
    case 0: return colormap_flat_diversity(kch, od);
    case 1: return colormap_blend_diversity(kch, od);
    case 2: return colormap_median_cut(kch, od);
    case 3: return colormap_refine(kch, gfs, od, colormap_blend_diversity, colormap_median_cut);
    default: fatal_error("can%,t happen");
  }
}

}  // namespace

namespace {

void reduce_colors(Gif_Stream* out, Gt_OutputData& work) {
  kc_set_gamma(work.colormap_gamma_type, work.colormap_gamma);
  if (work.colormap_fixed) {
    // Applying a palette may give it a slot for this output's transparent color; later outputs
    // must map onto the palette as given.
    Gif_ColormapPtr fixed(Gif_CopyColormap(work.colormap_fixed));
    colormap_stream(out, fixed.get(), &work);
  }
  // Both reductions can run in one call. The fixed palette is applied first, and the adaptive one
  // is then chosen from the colors that result.
  if (work.colormap_size <= 0) return;

  kchist kch;
  uint32_t ntransparent;
  kchist_make(&kch, out, &ntransparent);
  // The stream is left alone only if its colors already fit, all images share the global colormap
  // and no fixed palette was applied.
  if (kch.n > work.colormap_size || any_local_colormap(out) || work.colormap_fixed) {
    // Must be set before the palette is built, because adaptive_palette_target reads it to decide
    // whether to hold back a slot.
    work.colormap_needs_transparency = ntransparent > 0;
    Gif_ColormapPtr palette(adaptive_palette(&kch, out, &work));
    colormap_stream(out, palette.get(), &work);
  } else {
    warning(1, "trivial adaptive palette (only %d colors in source)", kch.n);
  }
  kchist_cleanup(&kch);
}

}  // namespace

void reduce_output_colors(Gif_Stream* out, const Gt_OutputData* od) {
  // Working on a copy leaves the caller's settings untouched, so the curve and the transparency
  // flag set for this output do not reach the next.
  Gt_OutputData work = *od;
  if (work.colormap_algorithm != 3 || work.colormap_size <= 0) {
    reduce_colors(out, work);
    return;
  }
  // The refined palette measures error, and dithers, in encoded sRGB values: that is what a
  // viewer shows, and diffusion then keeps an area's average of those values. Later passes
  // get the requested curve back.
  work.colormap_gamma_type = gamma_numeric;
  work.colormap_gamma = 1;
  reduce_colors(out, work);
  kc_set_gamma(od->colormap_gamma_type, od->colormap_gamma);
}
