// The refined palette: blend-diversity and median-cut palettes improved by weighted Lloyd
// (k-means) rounds over the colors a stream shows. Every sum is an integer and every choice
// has a fixed order, so the same stream gives the same palette on every machine.
#include "refine.h"

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

#include "gif_internal.h"

namespace {

using sse_t = unsigned __int128;  // squared error times pixel counts overflows 64 bits

struct weighted_color {
  kcolor k;
  uint64_t count;
};

// Counts are scaled down when the pixel total could overflow the per-palette-entry sums
// (count times a 15-bit component, summed over every item).
std::vector<weighted_color> histogram_items(const kchist* kch) {
  uint64_t total = 0;
  for (int i = 0; i < kch->n; ++i) total += kch->h[i].count;
  int shift = 0;
  while ((total >> shift) >= (uint64_t(1) << 47)) ++shift;
  std::vector<weighted_color> items(size_t(std::max(kch->n, 0)));
  for (int i = 0; i < kch->n; ++i)
    items[size_t(i)] = {kch->h[i].ka.k, std::max<uint64_t>(kch->h[i].count >> shift, 1)};
  return items;
}

// The palette color nearest to a linear color: each component goes to the nearer of the two
// 8-bit levels around it.
Gif_Color nearest_palette_color(const kcolor& k) {
  Gif_Color g = kc_togfcg(&k);
  uint8_t* comp[3] = {&g.c.comp.red, &g.c.comp.green, &g.c.comp.blue};
  for (int i = 0; i < 3; ++i) {
    const int v = *comp[i];
    if (v < 255 && gamma_tables[0][v + 1] - k.a[i] < k.a[i] - gamma_tables[0][v])
      *comp[i] = static_cast<uint8_t>(v + 1);
  }
  return g;
}

bool same_color(const Gif_Color& x, const Gif_Color& y) {
  return x.c.comp.red == y.c.comp.red && x.c.comp.green == y.c.comp.green &&
         x.c.comp.blue == y.c.comp.blue;
}

struct cluster_sum {
  uint64_t a[3];
  uint64_t weight;
};

// One Lloyd round over `palette`: assigns every item to its nearest entry (remembered in
// `owner`, which lets an item that stays well inside its entry's region skip the search),
// fills `sums` and returns the total squared error of the palette as it stood.
sse_t assign(const std::vector<weighted_color>& items, const std::vector<Gif_Color>& palette,
             std::vector<int>& owner, std::vector<uint64_t>& error,
             std::vector<cluster_sum>& sums) {
  kd3_tree kd3;
  kd3_init(&kd3, nullptr);
  for (const Gif_Color& g : palette) {
    const kcolor k = kc_makegfcg(&g);
    kd3_add_transformed(&kd3, &k);
  }
  kd3_build(&kd3);
  kd3_build_xradius(&kd3);

  sums.assign(palette.size(), cluster_sum{{0, 0, 0}, 0});
  sse_t sse = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const weighted_color& item = items[i];
    int p = owner[i];
    unsigned int d = p >= 0 ? kc_distance(&kd3.ks[p], &item.k) : UINT32_MAX;
    if (p < 0 || d >= kd3.xradius[p]) p = kd3_closest_transformed(&kd3, &item.k, &d);
    owner[i] = p;
    const sse_t e = sse_t(item.count) * d;
    error[i] = e > UINT64_MAX ? UINT64_MAX : uint64_t(e);
    sse += e;
    cluster_sum& s = sums[size_t(p)];
    for (int c = 0; c < 3; ++c) s.a[c] += item.count * uint64_t(item.k.a[c]);
    s.weight += item.count;
  }
  kd3_cleanup(&kd3);
  return sse;
}

// Gives entry p the worst-served item whose color no other entry holds; false when every
// color of the histogram is already an entry.
bool reseed(const std::vector<weighted_color>& items, std::vector<uint64_t>& error,
            std::vector<Gif_Color>& palette, size_t p) {
  for (;;) {
    const auto worst = std::max_element(error.begin(), error.end());
    if (worst == error.end() || *worst == 0) return false;
    *worst = 0;
    palette[p] = kc_togfcg(&items[size_t(worst - error.begin())].k);
    if (std::none_of(palette.begin(), palette.end(), [&](const Gif_Color& g) {
          return &g != &palette[p] && same_color(g, palette[p]);
        }))
      return true;
  }
}

bool repeats_earlier(const std::vector<Gif_Color>& palette, size_t p) {
  return std::any_of(palette.begin(), palette.begin() + long(p),
                     [&](const Gif_Color& g) { return same_color(g, palette[p]); });
}

// Moves every entry to the mean of its items. An entry left without items, or landing on a
// color an earlier entry holds, is reseeded instead.
void update(const std::vector<weighted_color>& items, std::vector<uint64_t>& error,
            const std::vector<cluster_sum>& sums, std::vector<Gif_Color>& palette) {
  for (size_t p = 0; p < palette.size(); ++p) {
    const cluster_sum& s = sums[p];
    if (s.weight > 0) {
      kcolor k;
      for (int c = 0; c < 3; ++c)
        k.a[c] = static_cast<int16_t>((s.a[c] + s.weight / 2) / s.weight);
      palette[p] = nearest_palette_color(k);
    }
    if (s.weight == 0 || repeats_earlier(palette, p)) (void)reseed(items, error, palette, p);
  }
}

// How long each screen pixel has shown its color, in frames. An entry is a colormap (0: the
// global one, k: the local one of the k-th image that has one) times 256 plus a pixel value.
class display_weights {
 public:
  // Only the area the images cover is tracked.
  display_weights(const Gif_Stream* gfs, int left, int top, int right, int bottom)
      : left_(left),
        top_(top),
        width_(right - left),
        height_(bottom - top),
        owner_(size_t(width_) * size_t(height_), -1),
        since_(owner_.size(), 0),
        weight_(256, 0),
        colormaps_{gfs->global} {}

  void draw(Gif_Stream* gfs, Gif_Image* gfi, int frame) {
    const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
    if (!cm) return;
    int table = 0;
    if (gfi->local) {
      table = int(colormaps_.size());
      colormaps_.push_back(gfi->local);
      weight_.resize(weight_.size() + 256, 0);
    }
    if (gfi->disposal == 3) save(gfi);
    const bool uncompressed_here = !gfi->img;
    if (uncompressed_here) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
    if (gfi->img) paint(gfi, cm, table, frame);
    if (uncompressed_here) Gif_ReleaseUncompressedImage(gfi);
    if (gfi->disposal == 2) clear(gfi, frame + 1);
    if (gfi->disposal == 3) restore(gfi, frame + 1);
  }

  // Adds every shown color with its frame count once the last frame has been drawn.
  void add_to(kchist* kch, int frames) {
    for (size_t p = 0; p < owner_.size(); ++p) close(p, frames);
    for (size_t t = 0; t < colormaps_.size(); ++t)
      for (int v = 0; colormaps_[t] && v < colormaps_[t]->ncol; ++v) {
        const uint64_t w = weight_[t * 256 + size_t(v)];
        if (w > 0)
          kchist_add(kch, kc_makegfcg(&colormaps_[t]->col[v]),
                     kchist_count_t(std::min<uint64_t>(w, UINT32_MAX)));
      }
  }

 private:
  template <typename F>
  void each_pixel(const Gif_Image* gfi, F f) {
    const int x0 = std::max<int>(gfi->left, left_), x1 = std::min(gfi->left + gfi->width, left_ + width_);
    const int y0 = std::max<int>(gfi->top, top_), y1 = std::min(gfi->top + gfi->height, top_ + height_);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        f(size_t(y - top_) * size_t(width_) + size_t(x - left_), x - gfi->left, y - gfi->top);
  }

  void close(size_t p, int frame) {
    if (owner_[p] >= 0) weight_[size_t(owner_[p])] += uint64_t(frame - since_[p]);
    owner_[p] = -1;
  }

  void paint(const Gif_Image* gfi, const Gif_Colormap* cm, int table, int frame) {
    each_pixel(gfi, [&](size_t p, int x, int y) {
      const int v = gfi->img[y][x];
      if (v == gfi->transparent || v >= cm->ncol) return;
      close(p, frame);
      owner_[p] = table * 256 + v;
      since_[p] = frame;
    });
  }

  void clear(const Gif_Image* gfi, int frame) {
    each_pixel(gfi, [&](size_t p, int, int) { close(p, frame); });
  }

  void save(const Gif_Image* gfi) {
    saved_.clear();
    each_pixel(gfi, [&](size_t p, int, int) { saved_.push_back(owner_[p]); });
  }

  void restore(const Gif_Image* gfi, int frame) {
    size_t i = 0;
    each_pixel(gfi, [&](size_t p, int, int) {
      close(p, frame);
      owner_[p] = saved_[i++];
      since_[p] = frame;
    });
  }

  int left_, top_, width_, height_;
  std::vector<int> owner_;     // per screen pixel: entry shown, or -1
  std::vector<int> since_;     // per screen pixel: first frame that showed it
  std::vector<uint64_t> weight_;
  std::vector<const Gif_Colormap*> colormaps_;
  std::vector<int> saved_;     // owners under a frame that restores what it covered
};

// The colors of kch weighted by how many frames show each: an animation that repaints only
// what changes shows its still parts in every frame, though its images hold them once. Colors
// never shown keep a count of one, so the color set is kch's. Images scattered over a screen
// far larger than they are would need more memory than they hold; they keep kch's counts.
void display_histogram(kchist* shown, Gif_Stream* gfs, const kchist* kch) {
  kchist_init(shown);
  int left = gfs->screen_width, top = gfs->screen_height, right = 0, bottom = 0;
  uint64_t area = 0;
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    area += uint64_t(gfi->width) * gfi->height;
    left = std::min<int>(left, std::max<int>(gfi->left, 0));
    top = std::min<int>(top, std::max<int>(gfi->top, 0));
    right = std::max(right, std::min<int>(gfi->left + gfi->width, gfs->screen_width));
    bottom = std::max(bottom, std::min<int>(gfi->top + gfi->height, gfs->screen_height));
  }
  const uint64_t covered = right > left && bottom > top ? uint64_t(right - left) * uint64_t(bottom - top) : 0;
  if (covered > 0 && covered <= 4 * area) {
    display_weights weights(gfs, left, top, right, bottom);
    for (int i = 0; i < gfs->nimages; ++i) weights.draw(gfs, gfs->images[i], i);
    weights.add_to(shown, gfs->nimages);
    for (int i = 0; i < kch->n; ++i) kchist_add(shown, kch->h[i].ka.k, 1);
  } else {
    for (int i = 0; i < kch->n; ++i) kchist_add(shown, kch->h[i].ka.k, kch->h[i].count);
  }
  kchist_compress(shown);
}

}  // namespace

namespace {

struct lloyd_state {
  std::vector<weighted_color> items;
  std::vector<int> owner;       // per item: its entry in the last round, or -1
  std::vector<uint64_t> error;  // per item: count times squared distance, saturated
  std::vector<cluster_sum> sums;
};

// Lloyd rounds from `palette` until a round gains too little; returns the best palette seen
// (rounding to 8-bit entries can make a round worse) and its error.
sse_t lloyd(lloyd_state& st, std::vector<Gif_Color>& palette, int max_rounds) {
  std::vector<Gif_Color> best = palette;
  sse_t best_sse = ~sse_t(0);
  for (int round = 0; round <= max_rounds; ++round) {
    const sse_t sse = assign(st.items, palette, st.owner, st.error, st.sums);
    const bool better = sse < best_sse;
    const bool converged = !better || best_sse - sse < best_sse / refine_min_gain;
    if (better) {
      best = palette;
      best_sse = sse;
    }
    if (sse == 0 || converged || round == max_rounds) break;
    update(st.items, st.error, st.sums, palette);
  }
  palette = best;
  return best_sse;
}

// The entry whose items would lose least by moving to their next-nearest entries.
size_t cheapest_entry(lloyd_state& st, const std::vector<Gif_Color>& palette) {
  (void)assign(st.items, palette, st.owner, st.error, st.sums);
  kd3_tree kd3;
  kd3_init(&kd3, nullptr);
  for (const Gif_Color& g : palette) {
    const kcolor k = kc_makegfcg(&g);
    kd3_add_transformed(&kd3, &k);
  }
  std::vector<sse_t> loss(palette.size(), 0);
  for (size_t i = 0; i < st.items.size(); ++i) {
    const weighted_color& item = st.items[i];
    const unsigned int near = kc_distance(&kd3.ks[st.owner[i]], &item.k);
    kd3_enable_all(&kd3);
    kd3_disable(&kd3, st.owner[i]);
    unsigned int next;
    (void)kd3_closest_transformed(&kd3, &item.k, &next);
    loss[size_t(st.owner[i])] += sse_t(item.count) * (next - near);
  }
  kd3_cleanup(&kd3);
  return size_t(std::min_element(loss.begin(), loss.end()) - loss.begin());
}

}  // namespace

void refine_palette(const kchist* kch, Gif_Colormap* gfcm, int max_rounds, int swaps) {
  if (gfcm->ncol < 2 || kch->n <= gfcm->ncol) return;
  lloyd_state st;
  st.items = histogram_items(kch);
  st.owner.assign(st.items.size(), -1);
  st.error.resize(st.items.size());
  std::vector<Gif_Color> palette(gfcm->col, gfcm->col + gfcm->ncol);

  // A start that repeats a color wastes an entry: reseed it before counting the start's error.
  (void)assign(st.items, palette, st.owner, st.error, st.sums);
  for (size_t p = 1; p < palette.size(); ++p)
    if (repeats_earlier(palette, p)) (void)reseed(st.items, st.error, palette, p);
  sse_t best_sse = lloyd(st, palette, max_rounds);

  // Lloyd rounds stop in a local optimum: moving the entry that serves least to the
  // worst-served color and going on often finds a better one. Each move searches every color
  // again, so streams with very many colors get fewer.
  swaps = int(std::min<size_t>(size_t(std::max(swaps, 0)), refine_swap_budget / st.items.size()));
  for (int swap = 0; swap < swaps && best_sse > 0; ++swap) {
    std::vector<Gif_Color> trial = palette;
    const size_t p = cheapest_entry(st, trial);
    if (!reseed(st.items, st.error, trial, p)) break;
    const sse_t sse = lloyd(st, trial, max_rounds);
    if (sse >= best_sse) break;
    palette = trial;
    best_sse = sse;
  }
  std::copy(palette.begin(), palette.end(), gfcm->col);
}

namespace {

// Squared error of a palette over a compressed histogram.
sse_t palette_error(const kchist* kch, const Gif_Colormap* gfcm) {
  kd3_tree kd3;
  kd3_init_build(&kd3, nullptr, gfcm);
  sse_t sse = 0;
  for (int i = 0; i < kch->n; ++i) {
    unsigned int d;
    (void)kd3_closest_transformed(&kd3, &kch->h[i].ka.k, &d);
    sse += sse_t(kch->h[i].count) * d;
  }
  kd3_cleanup(&kd3);
  return sse;
}

Gif_Colormap* refined_start(const kchist& shown, Gt_OutputData* od, palette_builder build) {
  // Builders reorder the histogram and blend chosen colors into it: give each its own copy.
  std::vector<kchistitem> copy(shown.h, shown.h + shown.n);
  kchist scratch = {copy.data(), shown.n, 0};
  Gif_Colormap* gfcm = build(&scratch, od);
  refine_palette(&shown, gfcm, refine_max_rounds, refine_swaps);
  return gfcm;
}

}  // namespace

Gif_Colormap* colormap_refine(kchist* kch, Gif_Stream* gfs, Gt_OutputData* od,
                              palette_builder first, palette_builder second) {
  kchist shown;
  display_histogram(&shown, gfs, kch);
  // Diversity weighed for dithering leaves out popular colors it takes for mixtures of others,
  // which error diffusion then cannot make; the start is therefore always chosen undithered.
  Gt_OutputData start = *od;
  start.dither_type = dither_none;
  // Lloyd rounds end in the local optimum nearest their start; two unlike starts find a better
  // one often enough to be worth a second run, beside the first on a worker. Only one is needed
  // when every color fits, and only then would a builder warn; a bad size stops the program
  // from this thread.
  const int size = start.colormap_size;
  if (size < 2 || size > 256 || shown.n <= size) {
    Gif_Colormap* gfcm = refined_start(shown, &start, first);
    kchist_cleanup(&shown);
    return gfcm;
  }
  auto task = std::make_shared<std::packaged_task<Gif_Colormap*()>>(
      [&shown, &start, second] { return refined_start(shown, &start, second); });
  std::future<Gif_Colormap*> median = task->get_future();
  gif_run_later([task] { (*task)(); }, uint64_t(shown.n) * refine_max_rounds);
  Gif_Colormap* best = refined_start(shown, &start, first);
  Gif_Colormap* other = median.get();
  if (palette_error(&shown, other) < palette_error(&shown, best)) std::swap(best, other);
  Gif_DeleteColormap(other);
  kchist_cleanup(&shown);
  return best;
}
