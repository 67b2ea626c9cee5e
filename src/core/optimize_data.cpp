// The optimized stream's colormaps and image data: a global colormap that serves as many
// frames as possible, local colormaps for the rest, and for each frame the shortest of
// several pixel encodings.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <numeric>

#include "gif_internal.h"
#include "optimize.h"
#include "tessark.h"

namespace {

// Frames with many colors weigh more, since a local colormap costs them more.
int32_t colormap_penalty(int required) {
  int32_t penalty = 1;
  for (int k = 2; k < required; k *= 2) penalty *= 3;
  return penalty;
}

void increment_penalties(const std::vector<uint32_t>& codes, std::vector<int32_t>& penalty,
                         int32_t delta) {
  for (uint32_t c : codes) penalty[c] += delta;
}

// The codes each frame requires, and the frames that require each code, so that removing a
// code visits only the frames it concerns.
struct Requirements {
  std::vector<std::vector<uint32_t>> codes;  // per frame
  std::vector<uint32_t> first, frames;       // code c: frames[first[c] .. first[c + 1])

  explicit Requirements(const Gif_OptState& o) : codes(o.opt.size()) {
    const size_t ncodes = size_t(o.all_colormap->ncol);
    first.assign(ncodes + 1, 0);
    for (size_t i = 0; i < o.opt.size(); ++i) {
      const std::vector<uint8_t>& need = o.opt[i].needed_colors;
      for (size_t c = 1; c < need.size(); ++c)
        if (need[c] == color_required) {
          codes[i].push_back(uint32_t(c));
          ++first[c + 1];
        }
    }
    std::partial_sum(first.begin(), first.end(), first.begin());
    frames.resize(first.back());
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    for (size_t i = 0; i < codes.size(); ++i)
      for (uint32_t c : codes[i]) frames[at[c]++] = uint32_t(i);
  }
};

// Keeps a prefix of codes sorted by descending penalty as one stable sort would. Between
// sorts only the codes of frames taken off the global colormap change penalty, so those are
// sorted alone and merged back, ties going to the earlier position.
class PenaltyOrder {
 public:
  PenaltyOrder(std::vector<uint32_t>& permute, const std::vector<int32_t>& penalty)
      : permute_(permute), penalty_(penalty), position_(penalty.size()),
        moved_(penalty.size(), 0) {}

  void mark(const std::vector<uint32_t>& codes) {
    for (uint32_t c : codes)
      if (!moved_[c]) {
        moved_[c] = 1;
        marked_.push_back(c);
      }
  }
  void mark_all() { all_ = true; }

  void sort(int count) {
    const auto end = permute_.begin() + count;
    auto before = [this](uint32_t a, uint32_t b) {
      return penalty_[a] != penalty_[b] ? penalty_[a] > penalty_[b] : position_[a] < position_[b];
    };
    if (all_) {
      std::stable_sort(permute_.begin(), end,
                       [this](uint32_t a, uint32_t b) { return penalty_[a] > penalty_[b]; });
    } else {
      kept_.clear();
      moving_.clear();
      for (auto it = permute_.begin(); it != end; ++it)
        (moved_[*it] ? moving_ : kept_).push_back(*it);
      std::sort(moving_.begin(), moving_.end(), before);
      std::merge(kept_.begin(), kept_.end(), moving_.begin(), moving_.end(), permute_.begin(),
                 before);
    }
    for (int k = 0; k < count; ++k) position_[permute_[size_t(k)]] = uint32_t(k);
    for (uint32_t c : marked_) moved_[c] = 0;
    marked_.clear();
    all_ = false;
  }

 private:
  std::vector<uint32_t>& permute_;
  const std::vector<int32_t>& penalty_;
  std::vector<uint32_t> position_;  // in permute at the last sort
  std::vector<uint8_t> moved_;
  std::vector<uint32_t> marked_, kept_, moving_;
  bool all_ = true;
};

}  // namespace

void create_out_global_map(Gif_OptState& o) {
  const int ncodes = o.all_colormap->ncol;
  const int n = ncodes - 1;
  std::vector<int32_t> penalty(size_t(ncodes), 0);
  std::vector<uint32_t> permute(size_t(std::max(n, 0)));
  std::vector<int> ordering(size_t(ncodes), 0);
  std::iota(permute.begin(), permute.end(), uint32_t(1));
  const Requirements req(o);

  for (size_t i = 0; i < o.opt.size(); ++i) {
    Gif_OptData& d = o.opt[i];
    d.global_penalty = 1;
    d.colormap_penalty = colormap_penalty(d.required_color_count);
    d.active_penalty = n > 256 ? d.colormap_penalty : 1;
    increment_penalties(req.codes[i], penalty, d.active_penalty);
  }

  // Codes are removed least penalized first; a frame that loses one of its colors leaves the
  // global colormap and stops weighing on the rest.
  PenaltyOrder order(permute, penalty);
  bool changed = true;
  for (int cur = n; cur >= 1; --cur) {
    if (changed) {
      order.sort(cur);
      changed = false;
    }
    const uint32_t removed = permute[size_t(cur) - 1];
    ordering[removed] = cur - 1;
    for (uint32_t k = req.first[removed]; k < req.first[removed + 1]; ++k) {
      const uint32_t i = req.frames[k];
      Gif_OptData& d = o.opt[i];
      if (d.global_penalty == 0) continue;
      increment_penalties(req.codes[i], penalty, -d.active_penalty);
      order.mark(req.codes[i]);
      d.global_penalty = 0;
      changed = true;
    }
    if (cur == 257) {
      std::fill(penalty.begin(), penalty.end(), 0);
      for (size_t i = 0; i < o.opt.size(); ++i) {
        Gif_OptData& d = o.opt[i];
        d.active_penalty = d.global_penalty;
        increment_penalties(req.codes[i], penalty, d.active_penalty);
      }
      order.mark_all();
      changed = true;
    }
  }

  if (o.background != transparent_code && ordering[o.background] >= 256) {
    const auto at255 = std::find(ordering.begin() + 1, ordering.end(), 255);
    std::swap(*at255, ordering[o.background]);
  }

  const int nglobal = std::min(n, 256);
  o.out_global_map.reset(Gif_NewFullColormap(nglobal, 256));
  ++o.out_global_map->refcount;
  for (int c = 1; c < ncodes; ++c) {
    Gif_Color& col = o.all_colormap->col[c];
    if (ordering[size_t(c)] < 256) {
      o.out_global_map->col[ordering[size_t(c)]] = col;
      col.pixel = uint32_t(ordering[size_t(c)]);
    } else {
      col.pixel = 256;
    }
  }
  if (o.background != transparent_code)
    o.gfs->background = static_cast<uint8_t>(ordering[o.background]);
}

// ---------------------------------------------------------------------------------------------
// Image data

// A pixel is read before anything at or past it is written, so the plain pixels can be
// rewritten where they are.
bool rewrite_unchanged_runs(uint8_t* data, const std::vector<uint8_t>& same, uint8_t t,
                            bool variants, std::vector<Gif_OptRun>* runs) {
  enum { in_changed, in_kept_run, in_transparent_run } state = in_changed;
  bool changed = false;
  size_t run_start = 0;
  for (size_t pos = 0; pos < same.size(); ++pos) {
    const uint8_t v = data[pos];
    if (same[pos] || v == t) {
      if (state == in_changed) {
        run_start = pos;
        state = in_kept_run;
      } else if (state == in_kept_run && v != data[pos - 1]) {
        std::fill(data + run_start, data + pos + 1, t);
        changed = true;
        state = in_transparent_run;
      } else if (state == in_transparent_run && v != t) {
        data[pos] = t;
        changed = true;
      }
    } else {
      if (state == in_kept_run && data[pos - 1] != t && variants)
        runs->push_back({run_start, pos});
      state = in_changed;
    }
  }
  return changed;
}

namespace {

using PixelMap = std::vector<uint8_t>;  // code -> pixel value

uint32_t rgb_value(const Gif_Color& c) {
  return uint32_t(c.c.comp.red) << 16 | uint32_t(c.c.comp.green) << 8 | c.c.comp.blue;
}

[[nodiscard]] bool prepare_colormap_map(const Gif_OptState& o, Gif_Image* gfi,
                                        Gif_Colormap* into, const std::vector<uint8_t>& need,
                                        PixelMap* map) {
  const bool global = into == o.out_global_map.get();
  map->assign(need.size(), 0);
  std::array<bool, 256> used{};
  for (size_t c = 1; c < need.size(); ++c) {
    if (need[c] != color_required) continue;
    int index;
    if (global) {
      index = int(o.all_colormap->col[c].pixel);
      if (index >= into->ncol) return false;
    } else {
      if (into->ncol >= 256) return false;
      index = into->ncol++;
      into->col[index] = o.all_colormap->col[c];
    }
    (*map)[c] = static_cast<uint8_t>(index);
    used[size_t(index)] = true;
  }

  if (!global) {
    // Sorted by color, so that equal frames get equal colormaps.
    std::array<uint8_t, 256> by_color;
    std::iota(by_color.begin(), by_color.begin() + into->ncol, uint8_t(0));
    std::sort(by_color.begin(), by_color.begin() + into->ncol, [&](uint8_t a, uint8_t b) {
      return rgb_value(into->col[a]) < rgb_value(into->col[b]);
    });
    std::array<uint8_t, 256> new_index;
    std::array<Gif_Color, 256> sorted;
    for (int k = 0; k < into->ncol; ++k) {
      new_index[by_color[size_t(k)]] = static_cast<uint8_t>(k);
      sorted[size_t(k)] = into->col[by_color[size_t(k)]];
    }
    std::copy_n(sorted.begin(), into->ncol, into->col);
    for (size_t c = 1; c < need.size(); ++c)
      if (need[c] == color_required) (*map)[c] = new_index[(*map)[c]];
  }

  gfi->transparent = -1;
  if (need[transparent_code] != color_not_needed) {
    const auto free_index = std::find(used.begin(), used.begin() + into->ncol, false);
    int t = int(free_index - used.begin());
    if (t == into->ncol) {
      // One past the counted colors: the entry exists but is not written unless needed.
      if (into->ncol >= 256) return false;
      into->col[t] = o.all_colormap->col[transparent_code];
    }
    const auto tv = static_cast<uint8_t>(t);
    for (size_t c = 0; c < need.size(); ++c)
      if (c == transparent_code || need[c] == color_replaceable) (*map)[c] = tv;
    gfi->transparent = static_cast<int16_t>(t);
  }
  return true;
}

PixelMap prepare_colormap(const Gif_OptState& o, Gif_Image* gfi,
                          const std::vector<uint8_t>& need) {
  Gif_DeleteColormap(gfi->local);
  gfi->local = nullptr;
  PixelMap map;
  if (prepare_colormap_map(o, gfi, o.out_global_map.get(), need, &map)) return map;
  gfi->local = Gif_NewFullColormap(0, 256);
  ++gfi->local->refcount;
  const bool ok = prepare_colormap_map(o, gfi, gfi->local, need, &map);
  // The sub-image stage allows at most 256 required codes.
  assert(ok);
  (void)ok;
  return map;
}

// The frame's pixel rows as its colormap codes them, and where same is given, 1 for each pixel
// the optimized animation already shows.
template <typename Code>
void simple_frame_data(const Gif_Optimizer<Code>& o, const Gif_Image* gfi, const PixelMap& map,
                       uint8_t* out, uint8_t* same) {
  const auto width = size_t(gfi->width);
  for (int y = 0; y < gfi->height; ++y, out += width) {
    const size_t base = size_t(gfi->top + y) * size_t(o.screen_width) + gfi->left;
    const Code* cur = o.this_data.data() + base;
    for (size_t x = 0; x < width; ++x) out[x] = map[cur[x]];
    if (!same) continue;
    const Code* last = o.last_data.data() + base;
    for (size_t x = 0; x < width; ++x) same[x] = cur[x] == last[x];
    same += width;
  }
}

// Compresses the frame's plain data, then each trial, keeping the first shortest encoding, and
// releases the pixels. A trial equal to the one before is skipped: equal pixels cannot encode
// shorter. Needs nothing the optimizer changes later, so it may run on a worker.
void compress_trials(Gif_Stream* gfs, Gif_Image* gfi, Gif_CompressInfo info, int global_size,
                     std::vector<uint8_t>& same, bool variants) {
  (void)gif_compress_image(gfs, gfi, &info, global_size);
  info.flags |= Gif_CompressKeepSmaller;
  const auto t = static_cast<uint8_t>(gfi->transparent);
  std::vector<Gif_OptRun> runs;
  const bool rewritten = rewrite_unchanged_runs(gfi->image_data, same, t, variants, &runs);
  same = {};
  if (rewritten) (void)gif_compress_image(gfs, gfi, &info, global_size);
  if (!runs.empty()) {
    for (const Gif_OptRun& r : runs)
      std::fill(gfi->image_data + r.start, gfi->image_data + r.end, t);
    (void)gif_compress_image(gfs, gfi, &info, global_size);
  }
  Gif_ReleaseUncompressedImage(gfi);
}

}  // namespace

template <typename Code>
void create_new_image_data(Gif_Optimizer<Code>& o) {
  Gif_Stream* gfs = o.gfs;
  Gif_CompressInfo gcinfo = gif_write_info;
  if (o.level() >= 3) gcinfo.flags |= Gif_CompressTryBoth;

  Gif_DeleteColormap(gfs->global);
  gfs->global = o.out_global_map.get();
  ++gfs->global->refcount;
  erase_screen(o, o.last_data);
  erase_screen(o, o.this_data);
  const int global_size = gif_global_table_size(gfs, &gcinfo);

  // Frames are compressed on worker threads while the next ones are drawn; each touches only
  // its own image.
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    Gif_OptData& d = o.opt[size_t(i)];
    const Gif_OptBounds own = safe_bounds(o, gfi);
    const uint8_t own_disposal = gfi->disposal;
    if (own_disposal == 3) {
      if (o.previous_data.empty()) o.previous_data.resize(o.this_data.size());
      copy_data_area(o, o.previous_data, o.this_data, own);
    }
    apply_frame(o, o.this_data, gfi, false);
    Gif_ReleaseUncompressedImage(gfi);

    gfi->left = d.left;
    gfi->top = d.top;
    gfi->width = d.width;
    gfi->height = d.height;
    gfi->disposal = d.disposal;
    if (i > 0) gfi->interlace = 0;
    const PixelMap map = prepare_colormap(o, gfi, d.needed_colors);
    Gif_CreateUncompressedImage(gfi, 0);
    if (o.level() >= 2 && i > 0 && gfi->transparent >= 0) {
      auto same = std::make_shared<std::vector<uint8_t>>(size_t(d.width) * size_t(d.height));
      simple_frame_data(o, gfi, map, gfi->image_data, same->data());
      // The task gets its own copy of what it reads of the stream.
      auto view = std::make_shared<Gif_CompressView>(gfs);
      gif_run_later(
          [view, gfi, gcinfo, global_size, same, variants = o.level() >= 3] {
            compress_trials(view->stream(), gfi, gcinfo, global_size, *same, variants);
          },
          same->size());
    } else {
      simple_frame_data(o, gfi, map, gfi->image_data, nullptr);
      if (!o.had_pixels[size_t(i)] || o.level() >= 2)
        gif_compress_later(gfs, gfi, &gcinfo);
      else
        Gif_ReleaseCompressedImage(gfi);
    }
    const Gif_OptBounds opt_bounds{d.left, d.top, d.width, d.height};
    switch (d.disposal) {
      case 0:
      case 1: copy_data_area(o, o.last_data, o.this_data, opt_bounds); break;
      case 2: fill_data_area(o, o.last_data, opt_bounds, o.background); break;
      case 3: break;
      default: fatal_error("internal error: frame disposal %d", int(d.disposal));
    }
    d = Gif_OptData{};

    if (own_disposal == 2)
      fill_data_area(o, o.this_data, own, o.background);
    else if (own_disposal == 3)
      copy_data_area(o, o.this_data, o.previous_data, own);
  }
  gif_wait_all();
  o.previous_data = {};
}

template void create_new_image_data(Gif_Optimizer<uint16_t>&);
template void create_new_image_data(Gif_Optimizer<uint32_t>&);
