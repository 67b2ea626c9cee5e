// Linear-light colors, gamma tables, color histograms and nearest-color search: the
// arithmetic shared by color reduction and resizing.
#pragma once

#include <cstdint>
#include <cstring>

#include "gif.h"

// Values of Gt_OutputData::colormap_gamma_type.
enum { gamma_srgb = 0, gamma_numeric = 1 };

// Components red, green, blue: linear intensities scaled to 0..32767. Dithering may carry
// values outside that range for a moment.
struct kcolor {
  int16_t a[3];
};

// a[3] is alpha on the same scale; histograms store 0 there.
union kacolor {
  kcolor k;
  int16_t a[4];
};

// Accumulated errors.
struct wkcolor {
  int32_t a[3];
};

// Weighted color sums; a[3] is alpha or a weight.
struct scale_color {
  double a[4];
};

// [0]: 8-bit component -> linear 0..32767. [1]: linear >> 7 -> approximate encoded value on
// the 0..32767 scale. Changed only by kc_set_gamma.
extern const uint16_t* gamma_tables[2];
extern const uint16_t srgb_gamma_table_256[256];
extern const uint16_t srgb_revgamma_table_256[256];

inline void kc_set8g(kcolor* x, int a0, int a1, int a2) {
  x->a[0] = static_cast<int16_t>(gamma_tables[0][a0]);
  x->a[1] = static_cast<int16_t>(gamma_tables[0][a1]);
  x->a[2] = static_cast<int16_t>(gamma_tables[0][a2]);
}

inline kcolor kc_make8g(int a0, int a1, int a2) {
  kcolor x;
  kc_set8g(&x, a0, a1, a2);
  return x;
}

inline kcolor kc_makegfcg(const Gif_Color* gfc) {
  return kc_make8g(gfc->c.comp.red, gfc->c.comp.green, gfc->c.comp.blue);
}

// Steps up one 8-bit level at a time while the next level's linear value does not exceed the
// component, so that 8-bit colors survive the trip into linear light and back. Components
// must lie in 0..32767.
inline void kc_revgamma_transform(kcolor* x) {
  for (int16_t& component : x->a) {
    const int d = component;
    int c = gamma_tables[1][d >> 7];
    while (c <= 0x7F7F && d >= gamma_tables[0][(c + 0x80) >> 7]) c += 0x80;
    component = static_cast<int16_t>(c);
  }
}

inline Gif_Color kc_togfcg(const kcolor* x) {
  kcolor k = *x;
  kc_revgamma_transform(&k);
  Gif_Color gfc;
  gfc.haspixel = 0;
  gfc.c.comp.red = static_cast<uint8_t>(k.a[0] >> 7);
  gfc.c.comp.green = static_cast<uint8_t>(k.a[1] >> 7);
  gfc.c.comp.blue = static_cast<uint8_t>(k.a[2] >> 7);
  gfc.pixel = 0;
  return gfc;
}

// Squared distance. Squares are taken unsigned: exact for components in 0..32767, and
// wrapping rather than undefined for anything else.
inline uint32_t kc_distance(const kcolor* x, const kcolor* y) {
  uint32_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    const auto d = static_cast<uint32_t>(x->a[i] - y->a[i]);
    sum += d * d;
  }
  return sum;
}

inline int kc_luminance(const kcolor* x) {
  return (306 * x->a[0] + 601 * x->a[1] + 117 * x->a[2]) >> 10;
}

// The transform of gray palettes: they are searched by luminance alone.
inline void kc_luminance_transform(kcolor* x) {
  const auto l = static_cast<int16_t>(kc_luminance(x));
  x->a[0] = x->a[1] = x->a[2] = l;
}

inline void wkc_clear(wkcolor* x) { x->a[0] = x->a[1] = x->a[2] = 0; }

inline void sc_clear(scale_color* x) { x->a[0] = x->a[1] = x->a[2] = x->a[3] = 0; }

inline kacolor kac_transparent() {
  kacolor x;
  x.a[0] = x.a[1] = x.a[2] = x.a[3] = 0;
  return x;
}

// Installs the sRGB curve or the power law with exponent `gamma`. Later conversions use the
// curve installed last. An exponent that is not a positive finite number installs sRGB.
void kc_set_gamma(int type, double gamma);

// A printable form for diagnostics; four results stay valid at once.
const char* kc_debug_str(kcolor x);

// ---------------------------------------------------------------------------------------------
// Histograms

using kchist_count_t = uint32_t;

struct kchistitem {
  kacolor ka;            // a[3] always 0
  kchist_count_t count;  // 0: empty slot
};

// Open (capacity > 0): a hash table of `capacity` slots, n used. Compressed (capacity == 0):
// the n items fill h[0..n-1] in no particular order.
struct kchist {
  kchistitem* h;
  int n;
  int capacity;
};

inline constexpr int kchist_sizes[10] = {4093,    16381,    65521,     262139,    1048571,
                                         4194301, 16777213, 67108859,  268435459, 1073741839};

void kchist_init(kchist* kch);
void kchist_cleanup(kchist* kch);
// Adds `count` (> 0) pixels of color k; counts saturate at 4294967295.
void kchist_add(kchist* kch, kcolor k, kchist_count_t count);
void kchist_compress(kchist* kch);
// Initializes kch with the colors of every image of gfs (at least one) and compresses it.
// *ntransp_store gets the number of transparent pixels, counting disposal-to-background
// areas as transparent unless the stream's background color shows there.
void kchist_make(kchist* kch, Gif_Stream* gfs, uint32_t* ntransp_store);

// ---------------------------------------------------------------------------------------------
// Diversity selection: picks well-spread colors from a histogram. Palette selection uses it,
// and resizing uses it to add colors to a palette.

struct kcdiversity {
  kchist* kch;              // sorted by popularity by kcdiversity_init
  int* closest;             // per item: histogram index of the nearest chosen item
  uint32_t* min_dist;       // per item: squared distance to it; 0 once chosen
  uint32_t* min_dither_dist;  // per item, or null: weighted distance to the nearest midpoint
  int* chosen;              // chosen items in order of choice
  int nchosen;
};

void kcdiversity_init(kcdiversity* div, kchist* kch, int dodither);
void kcdiversity_cleanup(kcdiversity* div);
// The most popular item not yet covered; the item count when every item is covered.
int kcdiversity_find_popular(kcdiversity* div);
int kcdiversity_find_diverse(kcdiversity* div, double ditherweight);
int kcdiversity_choose(kcdiversity* div, int chosen, int dodither);

// ---------------------------------------------------------------------------------------------
// Nearest-color search: a k-d tree over a palette in kcolor space.

struct kd3_treepos {
  int pivot;   // internal node: split value; leaf: item index, -1 when empty
  int offset;  // internal node: distance to the right child; -1: leaf
};

struct kd3_tree {
  kd3_treepos* tree;  // null: rebuilt by the next search
  int ntree;
  int disabled;       // item excluded from searches, or -1
  kcolor* ks;         // items, already transformed; item index = palette index
  int nitems;
  int items_cap;
  int maxdepth;
  void (*transform)(kcolor*);  // applied to added colors and 8-bit queries, or null
  // Per item: a quarter of the squared distance to the nearest other item (4294967295 when
  // alone). A color nearer than that to item i has item i as its nearest. Null until built.
  unsigned int* xradius;
};

void kd3_init(kd3_tree* kd3, void (*transform)(kcolor*));
void kd3_cleanup(kd3_tree* kd3);
void kd3_add_transformed(kd3_tree* kd3, const kcolor* k);
void kd3_add8g(kd3_tree* kd3, int a0, int a1, int a2);
// Item i is entry i of the colormap.
void kd3_init_build(kd3_tree* kd3, void (*transform)(kcolor*), const Gif_Colormap* gfcm);
void kd3_build(kd3_tree* kd3);
void kd3_build_xradius(kd3_tree* kd3);
// The index of the item nearest to k (already transformed), or -1 when none is eligible; ties
// go to the item met first. *dist_store, when given, gets the squared distance (4294967295
// when none).
int kd3_closest_transformed(kd3_tree* kd3, const kcolor* k, unsigned int* dist_store);
int kd3_closest8g(kd3_tree* kd3, int a0, int a1, int a2);
void kd3_disable(kd3_tree* kd3, int i);
void kd3_enable_all(kd3_tree* kd3);
