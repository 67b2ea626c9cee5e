// Merging input images into an output stream: every image is expressed against the output's
// one global colormap when the colors fit, and gets a local colormap of its own colors when
// they do not.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSARK_X86_SHUFFLE 1
#else
#define TESSARK_X86_SHUFFLE 0
#endif

#include "gif_internal.h"
#include "tessark.h"

namespace {

constexpr uint32_t not_placed = 256;

using ByteTable = std::array<uint8_t, 256>;

Gif_Colormap* image_colormap(Gif_Stream* gfs, Gif_Image* gfi) {
  return gfi->local ? gfi->local : gfs->global;
}

// The output global colormap is filled in place up to 256 entries.
void reserve_full_colormap(Gif_Colormap* gfcm) {
  if (gfcm->capacity >= 256) return;
  Gif_ReArray(gfcm->col, Gif_Color, 256);
  std::memset(gfcm->col + gfcm->capacity, 0, (256 - gfcm->capacity) * sizeof(Gif_Color));
  gfcm->capacity = 256;
}

int mark_count_limit(const Gif_Colormap* gfcm) { return std::min(gfcm->ncol, 256); }

void scan_used_colors(Gif_Image* gfi, const Gt_Crop* crop, Gif_Color* col,
                      ByteTable& need_table, int nleft) {
  uint8_t* need = need_table.data();
  int x0 = 0, y0 = 0, w = gfi->width, h = gfi->height;
  if (crop) {
    Gt_Crop c = *crop;
    combine_crop(&c, crop, gfi);
    x0 = c.x, y0 = c.y, w = c.w, h = c.h;
  }
  if (w <= 0 || h <= 0) return;
  for (int y = y0; y < y0 + h; ++y) {
    const uint8_t* row = gfi->img[y] + x0;
    for (int x = 0; x < w; ++x) {
      const uint8_t v = row[x];
      if (need[v]) {
        need[v] = 0;
        col[v].haspixel |= 1;
        if (--nleft == 0) return;
      }
    }
  }
}

void warn_too_many_colors() {
  if (warn_local_colormaps != 1) return;
  if (!run_state.local_colormaps_explained) {
    warning(1, "too many colors, using local colormaps\n"
               "  (You may want to try %<--colors 256%>.)");
    run_state.local_colormaps_explained = true;
  } else {
    warning(1, "too many colors, using local colormaps");
  }
  warn_local_colormaps = 2;
}

int find_transparent_only(const Gif_Color* col, int n) {
  for (int i = 0; i < n; ++i)
    if (col[i].haspixel == 2) return i;
  return -1;
}

// A failed attempt leaves dest's count alone, so places past it are forgotten.
void forget_uncounted_places(Gif_Color* srccol, int upto, int dest_count) {
  for (int j = 0; j < upto; ++j)
    if ((srccol[j].haspixel & 1) && srccol[j].pixel >= static_cast<uint32_t>(dest_count))
      srccol[j].pixel = not_placed;
}

// Values present in the image. The LZW code size bounds them, so the scan stops once every
// possible value was seen; a value past the bound shows the bound is stale, and then the whole
// image is scanned.
void collect_input_colors(const Gif_Image* gfi, const uint8_t* shown, ByteTable& inused_table) {
  if (!gfi->img) return;
  uint8_t* inused = inused_table.data();
  int bound = Gif_ImageColorBound(gfi);
  // The scan stops short only for a code size the decoder would not have changed, so the
  // decoder's values equal what it would find.
  const int code_size = gfi->compressed && gfi->compressed_len ? gfi->compressed[0] : 0;
  if (shown && (bound >= 256 || (code_size >= 2 && code_size <= 11))) {
    std::memcpy(inused, shown, 256);
    return;
  }
  int seen = 0;
  const int w = gfi->width;
  for (int y = 0; y < gfi->height && seen < bound; ++y) {
    const uint8_t* row = gfi->img[y];
    for (int x = 0; x < w; ++x) {
      const uint8_t v = row[x];
      if (!inused[v]) {
        inused[v] = 1;
        ++seen;
        if (v >= bound) bound = 256;
      }
    }
  }
}

void warn_undefined_colors(const Gif_Colormap* imagecm, const ByteTable& inused,
                           const Gif_Stream* src, const Gt_Frame* srcfr) {
  const int ncol = imagecm ? imagecm->ncol : 0;
  if (ncol == 256) return;
  for (int v = ncol; v < 256; ++v)
    if (inused[v]) {
      const char* where = srcfr && srcfr->input_filename ? srcfr->input_filename : src->landmark;
      lwarning(where, "some colors undefined by colormap");
      return;
    }
}

// Every value shown must have a place in the output; marks missed by the caller would
// otherwise send those pixels to index 0 without notice.
void ensure_marked(Gif_Colormap* imagecm, const ByteTable& inused) {
  if (!imagecm) return;
  const int n = mark_count_limit(imagecm);
  for (int v = 0; v < n; ++v)
    if (inused[v]) imagecm->col[v].haspixel |= 1;
}

void map_to_global(const Gif_Colormap* imagecm, const ByteTable& inused, ByteTable& map) {
  for (int v = 0; v < 256; ++v) {
    if (!inused[v]) continue;
    if (imagecm && v < imagecm->ncol) {
      assert(imagecm->col[v].pixel < not_placed);
      map[v] = static_cast<uint8_t>(imagecm->col[v].pixel);
    } else {
      map[v] = 0;
    }
  }
}

// Pixel values beyond the source colormap keep a black entry.
Gif_Colormap* make_local_colormap(const Gif_Colormap* imagecm, const ByteTable& inused,
                                  ByteTable& map) {
  Gif_Colormap* local = Gif_NewFullColormap(0, 256);
  for (int v = 0; v < 256; ++v) {
    if (!inused[v]) continue;
    Gif_Color c{};
    if (imagecm && v < imagecm->ncol) c.c = imagecm->col[v].c;
    map[v] = static_cast<uint8_t>(local->ncol);
    local->col[local->ncol++] = c;
  }
  return local;
}

// The output value for transparent index t; may equal target's count (an uncounted entry).
int choose_transparent(int t, bool trivial, const ByteTable& used, Gif_Colormap* target,
                       const Gif_Colormap* imagecm) {
  const int count = target->ncol;
  if (trivial && !used[t] && t < count) return t;
  if (!(trivial && !used[t])) {
    for (int i = 0; i < std::min(count, 256); ++i)
      if (!used[i]) return i;
  }
  // Fewer than 256 values are shown besides t, so count is below 256 here.
  assert(count < 256 && count < target->capacity);
  Gif_Color c{};
  if (imagecm && t < imagecm->ncol) c.c = imagecm->col[t].c;
  c.haspixel = 2;
  target->col[count] = c;
  return count;
}

Gif_Image* new_output_image(const Gif_Image* srci, int transparent) {
  Gif_Image* gfi = Gif_NewImage();
  gfi->identifier = Gif_CopyString(srci->identifier);
  gfi->transparent = static_cast<int16_t>(transparent);
  gfi->delay = srci->delay;
  gfi->disposal = srci->disposal;
  gfi->left = srci->left;
  gfi->top = srci->top;
  gfi->width = srci->width;
  gfi->height = srci->height;
  gfi->interlace = srci->interlace;
  if (srci->comment) {
    gfi->comment = Gif_NewComment();
    merge_comments(gfi->comment, srci->comment);
  }
  return gfi;
}

void copy_compressed(Gif_Image* dst, const Gif_Image* src) {
  dst->compressed = Gif_NewArray(uint8_t, src->compressed_len);
  std::memcpy(dst->compressed, src->compressed, src->compressed_len);
  dst->compressed_len = src->compressed_len;
  dst->free_compressed = Gif_Free;
}

// Renumbers pixels through a 256-entry table. Merged images hold few values, often in few
// runs of 16, so where the processor has 32-byte shuffles each run of 16 that maps anywhere
// but 0 costs one table shuffle per 32 pixels; runs mapping wholly to 0 cost nothing, as a
// shuffle gives 0 outside its run. Every byte maps as the table says, shown or not.
class ValueMapper {
 public:
  explicit ValueMapper(const ByteTable& map) : map_(map) {
#if TESSARK_X86_SHUFFLE
    if (__builtin_cpu_supports("avx2"))
      for (unsigned g = 0; g < 16; ++g)
        if (std::any_of(map.begin() + 16 * g, map.begin() + 16 * g + 16,
                        [](uint8_t v) { return v != 0; }))
          groups_[ngroups_++] = uint8_t(g);
    shuffle_ = __builtin_cpu_supports("avx2");
#endif
  }

  void apply(const uint8_t* in, uint8_t* out, size_t n) const {
    size_t done = 0;
#if TESSARK_X86_SHUFFLE
    if (shuffle_) done = apply_shuffled(in, out, n);
#endif
    const uint8_t* map = map_.data();
    for (size_t x = done; x < n; ++x) out[x] = map[in[x]];
  }

 private:
#if TESSARK_X86_SHUFFLE
  // Whole 32-byte blocks; returns how many bytes it mapped.
  __attribute__((target("avx2"))) size_t apply_shuffled(const uint8_t* in, uint8_t* out,
                                                        size_t n) const {
    __m256i tables[16];
    __m256i bases[16];
    for (unsigned i = 0; i < ngroups_; ++i) {
      const auto* run = reinterpret_cast<const __m128i*>(map_.data() + 16 * groups_[i]);
      const __m128i t = _mm_loadu_si128(run);
      tables[i] = _mm256_broadcastsi128_si256(t);
      bases[i] = _mm256_set1_epi8(char(16 * groups_[i]));
    }
    // A byte v - 16g, saturated up by 0x70, keeps its low nibble with bit 7 clear only for
    // v in run g; any other v sets bit 7, which the shuffle turns into 0.
    const __m256i lift = _mm256_set1_epi8(0x70);
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x));
      __m256i r = _mm256_setzero_si256();
      for (unsigned i = 0; i < ngroups_; ++i) {
        const __m256i idx = _mm256_adds_epu8(_mm256_sub_epi8(v, bases[i]), lift);
        r = _mm256_or_si256(r, _mm256_shuffle_epi8(tables[i], idx));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), r);
    }
    return x;
  }

  std::array<uint8_t, 16> groups_{};
  unsigned ngroups_ = 0;
  bool shuffle_ = false;
#endif
  const ByteTable& map_;
};

// take: the source's pixels go unused after this merge, so the output can have them, mapped
// in place, rather than a copy in fresh memory.
void fill_pixels(Gif_Image* dst, Gif_Image* src, bool trivial, const ByteTable& map_table,
                 bool take) {
  if (!src->img) {
    Gif_CreateUncompressedImage(dst, dst->interlace);
    return;
  }
  const bool in_place = take && src->free_image_data;
  if (in_place) {
    dst->img = std::exchange(src->img, nullptr);
    dst->image_data = std::exchange(src->image_data, nullptr);
    dst->free_image_data = std::exchange(src->free_image_data, nullptr);
    if (trivial) return;
  } else {
    gif_create_uncleared_image(dst, dst->interlace);
  }
  const ValueMapper mapper(map_table);
  const auto w = size_t(dst->width);
  for (int y = 0; y < dst->height; ++y) {
    uint8_t* out = dst->img[y];
    const uint8_t* in = in_place ? out : src->img[y];
    if (trivial) {
      std::memcpy(out, in, w);
    } else {
      mapper.apply(in, out, w);
    }
  }
}

}  // namespace

void unmark_colors(Gif_Colormap* gfcm) {
  if (!gfcm) return;
  for (int i = 0; i < gfcm->ncol; ++i) gfcm->col[i].haspixel = 0;
}

void unmark_colors_2(Gif_Colormap* gfcm) {
  for (int i = 0; i < gfcm->ncol; ++i) {
    gfcm->col[i].haspixel = 0;
    gfcm->col[i].pixel = not_placed;
  }
}

void mark_used_colors(Gif_Stream* gfs, Gif_Image* gfi, const Gt_Crop* crop,
                      int compress_immediately, const uint8_t* shown) {
  Gif_Colormap* gfcm = image_colormap(gfs, gfi);
  if (!gfcm) return;
  Gif_Color* col = gfcm->col;
  const int t = gfi->transparent;
  if (t >= 0 && t < gfcm->ncol) col[t].haspixel |= 2;

  ByteTable need{};
  int nleft = 0;
  for (int i = 0; i < mark_count_limit(gfcm); ++i)
    if (!(col[i].haspixel & 1) && i != t) {
      need[i] = 1;
      ++nleft;
    }
  if (nleft == 0) return;
  if (shown && !crop) {
    for (int i = 0; i < 256; ++i)
      if (need[i] && shown[i]) col[i].haspixel |= 1;
    return;
  }

  bool uncompressed_here = false;
  if (!gfi->img) {
    (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
    if (!gfi->img) return;
    uncompressed_here = true;
  }
  scan_used_colors(gfi, crop, col, need, nleft);
  if (compress_immediately && uncompressed_here) Gif_ReleaseUncompressedImage(gfi);
}

int find_color_index(const Gif_Color* c, int nc, const Gif_Color* color) {
  for (int i = 0; i < nc; ++i)
    if (c[i].c.comp.red == color->c.comp.red && c[i].c.comp.green == color->c.comp.green &&
        c[i].c.comp.blue == color->c.comp.blue)
      return i;
  return -1;
}

int merge_colormap_if_possible(Gif_Colormap* dest, Gif_Colormap* src) {
  if (!src) return 1;
  reserve_full_colormap(dest);
  Gif_Color* destcol = dest->col;
  Gif_Color* srccol = src->col;
  int ndestcol = std::min(dest->ncol, 256);
  bool trivial_map = true;

  for (int i = 0; i < mark_count_limit(src); ++i) {
    Gif_Color& s = srccol[i];
    if (s.haspixel & 1) {
      int place;
      if (s.pixel < not_placed) {
        place = static_cast<int>(s.pixel);
      } else if ((place = find_color_index(destcol, ndestcol, &s)) >= 0) {
      } else if (ndestcol < 256) {
        place = ndestcol++;
        destcol[place] = s;
      } else if ((place = find_transparent_only(destcol, ndestcol)) >= 0) {
        destcol[place].c = s.c;
      } else {
        warn_too_many_colors();
        forget_uncounted_places(srccol, i, dest->ncol);
        return 0;
      }
      assert(place < ndestcol && Gif_ColorEq(&destcol[place], &s));
      s.pixel = static_cast<uint32_t>(place);
      destcol[place].haspixel = 1;
      if (place != i) trivial_map = false;
    } else if ((s.haspixel & 2) && i == ndestcol && trivial_map) {
      // Keeps the transparent index's number so the image can still map trivially.
      destcol[ndestcol] = s;
      destcol[ndestcol].haspixel = 2;
      ++ndestcol;
    }
  }
  dest->ncol = ndestcol;
  return 1;
}

void merge_stream(Gif_Stream* dest, Gif_Stream* src, int no_comments) {
  assert(dest->global);
  if (src->global) unmark_colors_2(src->global);
  for (int i = 0; i < src->nimages; ++i)
    if (src->images[i]->local) unmark_colors_2(src->images[i]->local);
  if (dest->loopcount < 0) dest->loopcount = src->loopcount;
  if (!no_comments && src->comment) {
    if (!dest->comment) dest->comment = Gif_NewComment();
    merge_comments(dest->comment, src->comment);
  }
}

void merge_comments(Gif_Comment* destc, const Gif_Comment* srcc) {
  for (int i = 0; i < srcc->count; ++i) {
    if (srcc->len[i] > 0) {
      (void)Gif_AddComment(destc, srcc->str[i], srcc->len[i]);
    } else {
      // Gif_AddComment refuses empty strings; an empty comment is still a comment.
      (void)Gif_AddCommentTake(destc, Gif_NewArray(char, 1), 0);
    }
  }
}

Gif_Image* merge_image(Gif_Stream* dest, Gif_Stream* src, Gif_Image* srci,
                       const Gt_Frame* srcfr, int same_compressed_ok, bool take_pixels,
                       const uint8_t* shown) {
  if (!dest->global) {
    dest->global = Gif_NewFullColormap(0, 256);
    dest->global->refcount++;
  }
  reserve_full_colormap(dest->global);
  if (!srci->img) (void)Gif_FullUncompressImage(src, srci, nullptr);
  assert(srci->img);

  Gif_Colormap* imagecm = image_colormap(src, srci);
  const int t = srci->transparent >= 0 && srci->transparent < 256 ? srci->transparent : -1;

  ByteTable inused{}, map{}, used{};
  collect_input_colors(srci, shown, inused);
  if (t >= 0) inused[t] = 0;
  warn_undefined_colors(imagecm, inused, src, srcfr);
  ensure_marked(imagecm, inused);

  Gif_ColormapPtr local;
  Gif_Colormap* target = dest->global;
  if (merge_colormap_if_possible(dest->global, imagecm)) {
    map_to_global(imagecm, inused, map);
  } else {
    local.reset(make_local_colormap(imagecm, inused, map));
    target = local.get();
  }

  bool trivial = true;
  for (int v = 0; v < 256; ++v)
    if (inused[v]) {
      used[map[v]] = 1;
      if (map[v] != v) trivial = false;
    }

  int out_transparent = -1;
  if (t >= 0) {
    out_transparent = choose_transparent(t, trivial, used, target, imagecm);
    map[t] = static_cast<uint8_t>(out_transparent);
    if (out_transparent != t) trivial = false;
  }

  Gif_Image* gfi = new_output_image(srci, out_transparent);
  if (local) {
    gfi->local = local.release();
    gfi->local->refcount++;
  }
  if (trivial && same_compressed_ok && srci->compressed && srci->compressed_len > 0)
    copy_compressed(gfi, srci);
  else
    fill_pixels(gfi, srci, trivial, map, take_pixels);

  Gif_AddImage(dest, gfi);
  return gfi;
}
