// Frame edits on optimized animations. A stored frame is often only what changed since the
// frame before it; once an edit gives it another predecessor (a deletion, a selection, a new
// order, an insertion, a frame written on its own), its bytes draw a different picture. Such a
// frame is rebuilt to turn what its new predecessor leaves into the picture it showed in its
// input, in the rectangle, pixels and disposal that come out smallest with what they make the
// next frame cost. Frames whose bytes still draw their picture keep them.
//
// Pictures are played as browsers show them: disposal "background" clears to transparency.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gif_internal.h"
#include "gif_play.h"
#include "optimize.h"
#include "tessark.h"

namespace {

int effective_disposal(const Gt_Frame* fr, const Gif_Image* gfi) {
  return fr->disposal >= 0 ? fr->disposal : gfi->disposal;
}

// Whether frame k must show its input's picture: its predecessor in the output is not the
// one it had. A first frame placed after other inputs' frames is drawn over them, as merging
// animations always did; placed after frames of its own input, it must not show them.
bool must_keep_picture(Gt_Frame** list, int k, const std::vector<int>& index) {
  const Gt_Frame* fr = list[k];
  const int j = index[size_t(k)];
  if (j < 0) return false;
  const bool same_input_before = k > 0 && list[k - 1]->stream == fr->stream;
  if (j == 0) return same_input_before;
  return !(same_input_before && index[size_t(k - 1)] == j - 1);
}

// A frame's stored pixels while it lives, decoded quietly where they were not: the assembly
// reports read errors where it decodes the frame for output.
class StoredPixels {
 public:
  StoredPixels(Gif_Stream* gfs, Gif_Image* gfi) : gfi_(gfi), decoded_here_(!gfi->img) {
    if (decoded_here_) (void)Gif_FullUncompressImage(gfs, gfi, no_gifread_error);
  }
  ~StoredPixels() {
    if (decoded_here_) Gif_ReleaseUncompressedImage(gfi_);
  }
  StoredPixels(const StoredPixels&) = delete;
  StoredPixels& operator=(const StoredPixels&) = delete;

 private:
  Gif_Image* gfi_;
  bool decoded_here_;
};

void draw_stored(Gif_Canvas* canvas, Gif_Stream* gfs, Gif_Image* gfi) {
  const StoredPixels pixels(gfs, gfi);
  if (gfi->img) gif_draw_image(canvas, gfs, gfi);
}

// Rows are scanned from both ends, and no further than the bounds found so far need; rows
// where row_clear tells nothing differs are skipped whole.
Gif_Rect bounds_where(int width, int height, auto&& differs, auto&& row_clear) {
  Gif_Rect r{width, height, 0, 0};
  for (int y = 0; y < height; ++y) {
    if (row_clear(y)) continue;
    int x = 0;
    while (x < width && !differs(x, y)) ++x;
    if (x == width) continue;
    r.left = std::min(r.left, x);
    r.top = std::min(r.top, y);
    r.bottom = y + 1;
    r.right = std::max(r.right, x + 1);
    for (int last = width - 1; last >= r.right; --last)
      if (differs(last, y)) {
        r.right = last + 1;
        break;
      }
  }
  return r;
}

Gif_Rect unite(const Gif_Rect& a, const Gif_Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

bool contains(const Gif_Rect& outer, const Gif_Rect& inner) {
  return inner.empty() || (outer.left <= inner.left && outer.top <= inner.top &&
                           outer.right >= inner.right && outer.bottom >= inner.bottom);
}

bool same_row(const Gif_Canvas& have, const Gif_Canvas& want, int y) {
  return std::equal(want.row(y), want.row(y) + want.width, have.row(y));
}

// want covers part of the canvas (its input's screen); the rest does not matter.
Gif_Rect changed_bounds(const Gif_Canvas& have, const Gif_Canvas& want) {
  return bounds_where(want.width, want.height, [&](int x, int y) {
    return have.row(y)[x] != want.row(y)[x];
  }, [&](int y) { return same_row(have, want, y); });
}

// Pixels want shows nothing at where have shows something: only a clearing disposal before
// the frame can give them.
Gif_Rect uncovered_bounds(const Gif_Canvas& have, const Gif_Canvas& want) {
  return bounds_where(want.width, want.height, [&](int x, int y) {
    return want.row(y)[x] == gif_no_pixel && have.row(y)[x] != gif_no_pixel;
  }, [](int) { return false; });
}

bool shows(const Gif_Canvas& have, const Gif_Canvas& want) {
  for (int y = 0; y < want.height; ++y)
    if (!same_row(have, want, y)) return false;
  return true;
}

// Whether gfi drawn over before shows want, without drawing it. gfi must have pixel rows.
bool draws(const Gif_Canvas& before, const Gif_Stream* gfs, const Gif_Image* gfi,
           const Gif_Canvas& want) {
  Gif_Pixel colors[256];
  gif_image_colors(gfs, gfi, colors);
  const Gif_Rect r = gif_clipped_rect(want, gfi);
  for (int y = 0; y < want.height; ++y) {
    const Gif_Pixel* have = before.row(y);
    const Gif_Pixel* w = want.row(y);
    if (y < r.top || y >= r.bottom || r.empty()) {
      if (!std::equal(w, w + want.width, have)) return false;
      continue;
    }
    if (!std::equal(w, w + r.left, have) || !std::equal(w + r.right, w + want.width, have + r.right))
      return false;
    const uint8_t* in = gfi->img[y - gfi->top];
    for (int x = r.left; x < r.right; ++x) {
      const uint8_t v = in[x - gfi->left];
      if ((v == gfi->transparent ? have[x] : colors[v]) != w[x]) return false;
    }
  }
  return true;
}

void dispose(Gif_Canvas* drawn, const Gif_Canvas& before, const Gif_Image* gfi, int disposal) {
  if (disposal == 3) {
    *drawn = before;
  } else if (disposal == 2) {
    gif_fill_rect(drawn, gif_clipped_rect(*drawn, gfi), gif_no_pixel);
  }
}

// Pixel values for a rebuilt frame's colors.
struct Palette {
  std::array<uint8_t, 256> value{};  // by color number
  int transparent = -1;
  Gif_ColormapPtr local;  // none: the input's global colormap
};

// The input's global indexes when it holds every color and has an index to spare for
// transparency, so that the output's global colormap and every other frame's bytes come out as
// they would without the rebuilt frame; else a table of the frame's own.
Palette choose_palette(const Gif_ColorIndex& colors, bool with_transparency,
                       const Gif_Stream* gfs, const Gif_Image* stored) {
  Palette pal;
  if (const Gif_Colormap* global = gfs->global) {
    std::unordered_map<Gif_Pixel, int> first;
    for (int i = global->ncol - 1; i >= 0; --i) first[gif_pixel_of(global->col[i])] = i;
    std::array<bool, 256> used{};
    bool all = true;
    for (int c = 0; c < colors.count() && all; ++c) {
      const auto it = first.find(colors.color(c));
      all = it != first.end();
      if (all) {
        pal.value[size_t(c)] = uint8_t(it->second);
        used[size_t(it->second)] = true;
      }
    }
    auto spare = [&](const Gif_Image* gfi) {
      return gfi && !gfi->local && gfi->transparent >= 0 && gfi->transparent < global->ncol &&
             !used[size_t(gfi->transparent)];
    };
    if (all && with_transparency) {
      if (spare(stored)) {
        pal.transparent = stored->transparent;
      } else if (spare(gfs->images[0])) {
        pal.transparent = gfs->images[0]->transparent;
      } else {
        const auto free_index = std::find(used.begin(), used.begin() + global->ncol, false);
        if (free_index != used.begin() + global->ncol) pal.transparent = int(free_index - used.begin());
        else all = false;
      }
    }
    if (all) return pal;
  }
  const int n = colors.count();
  pal.local.reset(Gif_NewFullColormap(std::max(n + (with_transparency ? 1 : 0), 1), 256));
  pal.local->col[0] = Gif_Color{};
  for (int c = 0; c < n; ++c) {
    pal.local->col[c] = gif_color_of(colors.color(c));
    pal.value[size_t(c)] = uint8_t(c);
  }
  if (with_transparency) {
    pal.transparent = n;
    pal.local->col[n] = Gif_Color{};
  }
  return pal;
}

size_t compressed_size(Gif_Stream* gfs, Gif_Image* gfi) {
  Gif_CompressInfo info;
  Gif_InitCompressInfo(&info);
  (void)Gif_FullCompressImage(gfs, gfi, &info);
  const size_t size = gfi->compressed ? gfi->compressed_len : SIZE_MAX;
  Gif_ReleaseCompressedImage(gfi);
  return size;
}

// The compressed size of gfi with other pixels; touches neither gfi nor gfs, so that ways can
// be measured at once on several workers.
size_t compressed_size_with(Gif_Stream* gfs, const Gif_Image* gfi, std::vector<uint8_t>& data) {
  Gif_ImagePtr trial(Gif_NewImage());
  trial->width = gfi->width;
  trial->height = gfi->height;
  trial->interlace = gfi->interlace;
  trial->transparent = gfi->transparent;
  trial->local = gfi->local;  // borrowed: its count is not the workers' to change
  (void)Gif_SetUncompressedImage(trial.get(), data.data(), nullptr, 0);
  const size_t size = compressed_size(gfs, trial.get());
  trial->local = nullptr;
  return size;
}

// Pixels that stay (same) may show their own color or transparency: their color keeps runs of
// one color whole, transparency joins runs of several. The optimizer's ways are compressed and
// the shortest kept.
size_t keep_shortest_encoding(Gif_Stream* gfs, Gif_Image* gfi, const std::vector<uint8_t>& same) {
  const size_t n = same.size();
  const auto t = uint8_t(gfi->transparent);
  // As drawn, the optimizer's runs made transparent, and every pixel that stays transparent;
  // a way equal to the one before is left out.
  std::array<std::vector<uint8_t>, 3> ways;
  ways[0].assign(gfi->image_data, gfi->image_data + n);
  ways[1] = ways[0];
  if (!rewrite_unchanged_runs(ways[1].data(), same, t, false, nullptr)) ways[1].clear();
  ways[2] = ways[0];
  bool changed = false;
  for (size_t i = 0; i < n; ++i)
    if (same[i] && ways[2][i] != t) {
      ways[2][i] = t;
      changed = true;
    }
  if (!changed) ways[2].clear();
  std::array<size_t, 3> sizes;
  sizes.fill(SIZE_MAX);
  gif_parallel_rows(0, 3, 1, 3 * uint64_t(n), [&](int lo, int hi, int) {
    for (int w = lo; w < hi; ++w)
      if (!ways[size_t(w)].empty())
        sizes[size_t(w)] = compressed_size_with(gfs, gfi, ways[size_t(w)]);
  });
  const size_t best = size_t(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
  std::copy(ways[best].begin(), ways[best].end(), gfi->image_data);
  return sizes[best];
}

// A frame over rect that turns before into want: pixels that change take want's colors
// (choose_palette), pixels that stay are transparent or keep their color, whichever compresses
// shorter (with trials; else they keep their color where the frame has it). Without room for a
// transparent index, every pixel takes its color. None when the rectangle shows more than 256
// colors. size: its compressed size.
Gif_Image* rebuilt_image(const Gif_Canvas& before, const Gif_Canvas& want, Gif_Rect rect,
                         Gif_Stream* gfs, const Gif_Image* stored, bool transparent_first,
                         bool trials, size_t* size) {
  if (rect.empty()) {
    // Nothing to change: one transparent pixel keeps the frame's place and time.
    rect.left = std::min<int>(stored->left, std::max(want.width - 1, 0));
    rect.top = std::min<int>(stored->top, std::max(want.height - 1, 0));
    rect.right = rect.left + 1;
    rect.bottom = rect.top + 1;
  }
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  auto pixel_at = [&](const Gif_Canvas& c, int x, int y) {
    return x < c.width && y < c.height ? c.row(y)[x] : gif_no_pixel;
  };
  Gif_ColorIndex changed, all;
  bool keeps = false, shows_nothing = false;
  // Runs of one color are the rule: each lookup is made once per run.
  Gif_Pixel last_all = gif_no_pixel, last_changed = gif_no_pixel;
  for (int y = rect.top; y < rect.bottom; ++y)
    for (int x = rect.left; x < rect.right; ++x) {
      const Gif_Pixel p = pixel_at(want, x, y);
      if (p == gif_no_pixel) {
        shows_nothing = true;
      } else if (p != last_all) {
        (void)all.find_or_add(p);
        last_all = p;
      }
      if (p == pixel_at(before, x, y) || p == gif_no_pixel) {
        keeps = true;
      } else if (p != last_changed) {
        (void)changed.find_or_add(p);
        last_changed = p;
      }
    }
  // A first frame tells viewers whether the animation is transparent, and that must not change.
  const bool with_transparency = (keeps || transparent_first) && changed.count() < 256;
  if (!with_transparency && (shows_nothing || all.count() > 256)) {
    return nullptr;
  }
  Gif_ColorIndex& index = with_transparency ? changed : all;
  Palette pal = choose_palette(index, with_transparency, gfs, stored);

  Gif_ImagePtr gfi(Gif_NewImage());
  gfi->refcount = 1;
  gfi->local = pal.local.release();
  if (gfi->local) gfi->local->refcount = 1;
  gfi->transparent = int16_t(pal.transparent);
  gfi->left = uint16_t(rect.left);
  gfi->top = uint16_t(rect.top);
  gfi->width = uint16_t(w);
  gfi->height = uint16_t(h);
  gfi->delay = stored->delay;
  gfi->interlace = stored->interlace;
  if (stored->identifier) gfi->identifier = Gif_CopyString(stored->identifier);
  if (stored->comment) {
    gfi->comment = Gif_NewComment();
    merge_comments(gfi->comment, stored->comment);
  }
  const size_t npixels = size_t(w) * size_t(h);
  Gif_Buffer<uint8_t> data(Gif_NewArray(uint8_t, npixels));
  std::vector<uint8_t> same(with_transparency ? npixels : 0);
  // Pixels that stay keep their color where the frame has it.
  auto value_of = [&](Gif_Pixel p) {
    const int c = with_transparency ? (p == gif_no_pixel ? -1 : index.find(p))
                                    : index.find_or_add(p);
    return c >= 0 ? pal.value[size_t(c)] : uint8_t(pal.transparent);
  };
  Gif_Pixel last = gif_no_pixel;
  uint8_t last_value = 0;
  bool seen = false;
  uint8_t* out = data.get();
  for (int y = rect.top; y < rect.bottom; ++y)
    for (int x = rect.left; x < rect.right; ++x, ++out) {
      const Gif_Pixel p = pixel_at(want, x, y);
      if (!seen || p != last) {
        seen = true;
        last = p;
        last_value = value_of(p);
      }
      *out = last_value;
      if (with_transparency)
        same[size_t(out - data.get())] = p == gif_no_pixel || p == pixel_at(before, x, y);
    }
  (void)Gif_SetUncompressedImage(gfi.get(), data.release(), Gif_Free, 0);
  *size = with_transparency && trials ? keep_shortest_encoding(gfs, gfi.get(), same)
                                      : compressed_size(gfs, gfi.get());
  return gfi.release();
}

// What outlives one output: exploding writes each frame of an input as an output of its own,
// and replaying the input for each would cost frames squared; and one warning per input.
struct InputMemo {
  std::unique_ptr<Gif_Player> player;
  bool warned = false;
};
std::unordered_map<const void*, InputMemo>& input_memos() {
  static std::unordered_map<const void*, InputMemo> memos;
  return memos;
}
void forget_input(int, void* obj, void*) { input_memos().erase(obj); }

InputMemo& memo_of(Gif_Stream* gfs) {
  static const bool hooked = Gif_AddDeletionHook(GIF_T_STREAM, forget_input, nullptr);
  (void)hooked;
  InputMemo& memo = input_memos()[gfs];
  if (!memo.player) {
    Gif_CalculateScreenSize(gfs, 0);
    memo.player = std::make_unique<Gif_Player>(gfs, gif_no_pixel, no_gifread_error);
  }
  return memo;
}

class Rederivation {
 public:
  Rederivation(Gt_Frame** list, int n) : frames_(list), n_(n), index_(size_t(n)) {
    for (int k = 0; k < n; ++k)
      index_[size_t(k)] = Gif_ImageNumber(list[k]->stream, list[k]->image);
  }

  bool needed() const {
    for (int k = 0; k < n_; ++k)
      if (must_keep_picture(frames_, k, index_)) return true;
    return false;
  }

  // A screen for the inputs' pictures; false, after a warning, when it would take far more
  // memory than their frames (a few tiny frames placed far apart, as damage may place them).
  bool make_screen() {
    int width = 0, height = 0;
    uint64_t frame_pixels = 0;
    std::vector<const Gif_Stream*> seen;
    for (int k = 0; k < n_; ++k) {
      Gif_Stream* gfs = frames_[k]->stream;
      if (std::find(seen.begin(), seen.end(), gfs) != seen.end()) continue;
      seen.push_back(gfs);
      Gif_CalculateScreenSize(gfs, 0);
      width = std::max<int>(width, gfs->screen_width);
      height = std::max<int>(height, gfs->screen_height);
      for (int i = 0; i < gfs->nimages; ++i)
        frame_pixels += uint64_t(gfs->images[i]->width) * gfs->images[i]->height;
    }
    const uint64_t screen_pixels = uint64_t(width) * uint64_t(height);
    if (screen_pixels > std::max<uint64_t>(uint64_t(1) << 22, 4 * frame_pixels)) {
      lwarning(frames_[0]->stream->landmark,
               "frames kept as stored: a %dx%d screen is too large to redraw them", width,
               height);
      return false;
    }
    screen_ = Gif_Canvas(width, height, gif_no_pixel);
    return true;
  }

  std::vector<Gt_Rederived> run();

 private:
  // A rebuilt frame, the disposal it takes, what it shows and leaves, and what it costs.
  struct Option {
    Gif_Image* image = nullptr;  // one of drawings_
    int disposal = 1;
    size_t cost = 0;
    bool rebuilds_kept = false;  // makes a frame whose predecessor stays need rebuilding
    Gif_Canvas after;
    bool better_than(const Option& o) const {
      return rebuilds_kept != o.rebuilds_kept ? !rebuilds_kept : cost < o.cost;
    }
  };
  // Frame k rebuilt over rect to show picture, grown to clear what next must not show.
  std::optional<Option> option(int k, Gif_Rect rect, int disposal, const Gif_Canvas& picture,
                               const Gif_Canvas* next);
  // Whether frame k's stored bytes show want drawn over before.
  bool keeps_bytes(int k, const Gif_Canvas& before, const Gif_Canvas& want);
  void weigh_next(int k, std::vector<Option>& options, const Gif_Canvas& want);
  // Frame k rebuilt over rect; the ways of rebuilding a frame differ mostly in disposal, so
  // each rectangle's drawing is made and measured once.
  struct Drawing {
    Gif_Rect rect;
    Gif_ImagePtr image;
    size_t size = 0;
  };
  const Drawing& drawing(int k, const Gif_Rect& rect, const Gif_Canvas& picture);
  std::vector<Drawing> drawings_;  // of the frame being rebuilt

  // The picture frame k must show: when its predecessor changed, or when what the frame before
  // it left may differ from what it left in the input (dirty). A first frame drawn over other
  // inputs' frames shows whatever its bytes draw there.
  bool target(int k, bool dirty, Gif_Canvas* picture) {
    if (k >= n_ || index_[size_t(k)] < 0) return false;
    const bool merged_first =
        index_[size_t(k)] == 0 && !(k > 0 && frames_[k - 1]->stream == frames_[k]->stream);
    if (merged_first || !(dirty || must_keep_picture(frames_, k, index_))) return false;
    *picture = memo_of(frames_[k]->stream).player->show(index_[size_t(k)]);
    return true;
  }
  Gif_Canvas spare_canvas() {
    if (spare_.empty()) return {};
    Gif_Canvas c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  void give_back(Gif_Canvas&& c) {
    if (c.px.capacity() > 0) spare_.push_back(std::move(c));
  }
  void replace(int k, Gif_Image* gfi) {
    Gif_DeleteImage(frames_[k]->image);
    frames_[k]->image = gfi;
  }
  void warn_inexact(int k) const {
    lwarning(frames_[k]->stream->landmark,
             "frame #%d would need more than 256 colors to keep its picture; kept as stored",
             index_[size_t(k)]);
  }

  Gt_Frame** frames_;
  int n_;
  std::vector<int> index_;  // each frame's position in its input
  Gif_Canvas screen_;  // what the output shows before the current frame
  // Screens reused from frame to frame, since fresh ones of that size cost page faults: the
  // current frame drawn, what it leaves, the pictures it and the next must show, and spares
  // for the ways of rebuilding it.
  Gif_Canvas drawn_, after_, want_, next_;
  std::vector<Gif_Canvas> spare_;
};

Gif_Rect rect_of(const Gif_Image* gfi) {
  return {gfi->left, gfi->top, gfi->left + gfi->width, gfi->top + gfi->height};
}

bool same_rect(const Gif_Rect& a, const Gif_Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

const Rederivation::Drawing& Rederivation::drawing(int k, const Gif_Rect& rect,
                                                   const Gif_Canvas& picture) {
  for (const Drawing& d : drawings_)
    if (same_rect(d.rect, rect)) return d;
  Gif_Stream* gfs = frames_[k]->stream;
  const bool transparent_first = k == 0 && gfs->images[0]->transparent >= 0;
  Drawing d{rect, nullptr, 0};
  d.image.reset(rebuilt_image(screen_, picture, rect, gfs, frames_[k]->image, transparent_first,
                              true, &d.size));
  drawings_.push_back(std::move(d));
  return drawings_.back();
}

std::optional<Rederivation::Option> Rederivation::option(int k, Gif_Rect rect, int disposal,
                                                          const Gif_Canvas& picture,
                                                          const Gif_Canvas* next) {
  Gif_Stream* gfs = frames_[k]->stream;
  const bool free_disposal = frames_[k]->disposal < 0;
  Option o;
  for (;;) {
    const Drawing& d = drawing(k, rect, picture);
    if (!d.image) return std::nullopt;
    o.image = d.image.get();
    o.cost = d.size;
    o.disposal = free_disposal ? disposal : frames_[k]->disposal;
    if (o.after.px.capacity() == 0) o.after = spare_canvas();
    o.after = screen_;
    gif_draw_image(&o.after, gfs, o.image);
    dispose(&o.after, screen_, o.image, o.disposal);
    if (!next || !free_disposal) break;
    const Gif_Rect clear = uncovered_bounds(o.after, *next);
    if (clear.empty()) break;
    // The next frame shows nothing where this one leaves something: this one clears.
    rect = unite(rect_of(o.image), clear);
    disposal = 2;
  }
  return o;
}

bool Rederivation::keeps_bytes(int k, const Gif_Canvas& before, const Gif_Canvas& want) {
  Gif_Stream* gfs = frames_[k]->stream;
  Gif_Image* gfi = frames_[k]->image;
  const StoredPixels pixels(gfs, gfi);
  return gfi->img ? draws(before, gfs, gfi, want) : shows(before, want);
}

// Adds to each option what it makes frame k cost: nothing while its stored bytes show its
// picture over what the option leaves, else about what a rebuilt frame takes.
void Rederivation::weigh_next(int k, std::vector<Option>& options, const Gif_Canvas& want) {
  Gif_Stream* gfs = frames_[k]->stream;
  Gif_Image* stored = frames_[k]->image;
  std::vector<size_t> more(options.size(), 0);
  {
    const StoredPixels pixels(gfs, stored);
    const uint64_t work = uint64_t(want.width) * uint64_t(want.height) * options.size();
    gif_parallel_rows(0, int(options.size()), 1, work, [&](int lo, int hi, int) {
      for (int i = lo; i < hi; ++i) {
        const Gif_Canvas& before = options[size_t(i)].after;
        if (stored->img ? draws(before, gfs, stored, want) : shows(before, want)) continue;
        size_t size = 0;
        const Gif_ImagePtr gfi(rebuilt_image(before, want, changed_bounds(before, want), gfs,
                                             stored, false, false, &size));
        more[size_t(i)] = gfi ? size : SIZE_MAX / 4;
      }
    });
  }
  for (size_t i = 0; i < options.size(); ++i) {
    options[i].cost += more[i];
    options[i].rebuilds_kept = more[i] > 0 && !must_keep_picture(frames_, k, index_);
  }
}

std::vector<Gt_Rederived> Rederivation::run() {
  std::vector<Gt_Rederived> rebuilt;
  std::vector<const Gif_Stream*> redrawn;  // inputs, in order of their first rebuilt frame
  bool has_want = target(0, false, &want_);
  for (int k = 0; k < n_; ++k) {
    Gt_Frame* fr = frames_[k];
    Gif_Stream* gfs = fr->stream;
    Gif_Image* stored = fr->image;
    drawn_ = screen_;
    draw_stored(&drawn_, gfs, stored);
    // A frame free to show what its bytes draw there shows that.
    const Gif_Canvas& picture = has_want ? want_ : drawn_;
    const bool wrong = has_want && !shows(drawn_, want_);
    int disposal = effective_disposal(fr, stored);
    after_ = drawn_;
    dispose(&after_, screen_, stored, disposal);
    // What this frame leaves may differ from what it left in the input.
    const bool dirty = wrong || (has_want && disposal == 3);
    bool has_next = target(k + 1, dirty, &next_);
    const Gif_Canvas* next_picture = has_next ? &next_ : nullptr;

    std::optional<Option> chosen;
    if (wrong) {
      // Each way of rebuilding the frame, the cost of the next frame counted: a disposal that
      // leaves what the next frame was drawn over in its input keeps it as stored.
      const Gif_Rect base = changed_bounds(screen_, picture);
      const Gif_Rect own = gif_clipped_rect(picture, stored);
      // The stored frame's disposal first, which wins ties: clearing what it cleared leaves its
      // successor the same screen.
      std::vector<std::pair<Gif_Rect, int>> ways;
      if (stored->disposal != 2) ways.emplace_back(base, stored->disposal);
      else if (contains(own, base)) ways.emplace_back(own, 2);
      else ways.emplace_back(base, 1);
      if (fr->disposal < 0)
        for (int d = 1; d <= 3; ++d)
          if (!same_rect(ways[0].first, base) || std::max(ways[0].second, 1) != d)
            ways.emplace_back(base, d);
      std::vector<Option> options;
      for (const auto& [r, d] : ways)
        if (std::optional<Option> o = option(k, r, d, picture, next_picture))
          options.push_back(std::move(*o));
      if (has_next && options.size() > 1) {
        // The smallest, when the next frame keeps its bytes after it, needs no comparison.
        const auto first_best = std::min_element(
            options.begin(), options.end(),
            [](const Option& a, const Option& b) { return a.cost < b.cost; });
        if (keeps_bytes(k + 1, first_best->after, next_)) chosen = std::move(*first_best);
        else weigh_next(k + 1, options, next_);
      }
      for (Option& o : options) {
        if (!chosen) {
          chosen = std::move(o);
        } else if (o.better_than(*chosen)) {
          give_back(std::move(chosen->after));
          chosen = std::move(o);
        } else {
          give_back(std::move(o.after));
        }
      }
      if (!chosen) warn_inexact(k);
    }
    if (!chosen && has_next && fr->disposal < 0) {
      const Gif_Rect clear = uncovered_bounds(after_, next_);
      if (!clear.empty()) {
        // The next frame shows nothing where this one leaves something: this one clears.
        if (!contains(gif_clipped_rect(drawn_, stored), clear) || disposal == 3) {
          chosen = option(k, unite(changed_bounds(screen_, picture), clear), 2, picture,
                          next_picture);
          if (!chosen) warn_inexact(k);
        } else {
          fr->disposal = 2;
          disposal = 2;
          after_ = drawn_;
          dispose(&after_, screen_, stored, disposal);
        }
      }
    }
    if (chosen) {
      Gif_Image* gfi = chosen->image;
      for (Drawing& d : drawings_)
        if (d.image.get() == gfi) (void)d.image.release();
      rebuilt.push_back({gfi, index_[size_t(k)]});
      replace(k, gfi);
      std::swap(after_, chosen->after);
      give_back(std::move(chosen->after));
      gfi->disposal = uint8_t(chosen->disposal);
      if (std::find(redrawn.begin(), redrawn.end(), gfs) == redrawn.end()) redrawn.push_back(gfs);
      if (!has_next) has_next = target(k + 1, true, &next_);
    }
    drawings_.clear();
    std::swap(screen_, after_);
    std::swap(want_, next_);
    has_want = has_next;
  }
  // Exploding makes an output per frame; the input's one warning comes with the first.
  for (const Gif_Stream* gfs : redrawn) {
    InputMemo& memo = input_memos()[gfs];
    if (memo.warned) continue;
    memo.warned = true;
    lwarning(gfs->landmark, "frames redrawn to keep their pictures after frame changes");
  }
  return rebuilt;
}

}  // namespace

std::vector<Gt_Rederived> keep_frame_pictures(Gt_Frame** list, int n) {
  Rederivation r(list, n);
  if (!r.needed() || !r.make_screen()) return {};
  return r.run();
}
