// Unoptimization: every frame of a stream becomes a full-screen frame that shows the whole
// picture by itself, drawn over a screen of global-colormap indexes.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gif.h"
#include "gif_internal.h"
#include "gif_play.h"

namespace {

// Screen values 0..255 are global indexes; this one marks a pixel nothing was drawn on.
constexpr uint16_t kNothing = 256;
// Every frame becomes a full screen; past this many pixels (a damaged screen size, usually)
// the frames would take gigabytes.
constexpr size_t kMaxScreenPixels = size_t(1) << 25;

struct Screen {
  int width = 0, height = 0;
  std::vector<uint16_t> px;
};

void put_image_in_screen(const Gif_Image* gfi, Screen* screen) {
  const int w = std::min<int>(gfi->width, screen->width - gfi->left);
  const int h = std::min<int>(gfi->height, screen->height - gfi->top);
  const int transparent = gfi->transparent;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = gfi->img[y];
    uint16_t* out = screen->px.data() + size_t(gfi->top + y) * size_t(screen->width) + gfi->left;
    for (int x = 0; x < w; ++x)
      if (row[x] != transparent) out[x] = row[x];
  }
}

// Entries added only to serve as a transparent index (and any unused ones before it) are
// black: the color a writer pads tables with, so nothing visible changes.
void reach_index(Gif_Colormap* global, int t) {
  if (t < global->ncol) return;
  if (t >= global->capacity) {
    Gif_ReArray(global->col, Gif_Color, size_t(t) + 1);
    global->capacity = t + 1;
  }
  std::memset(static_cast<void*>(global->col + global->ncol), 0,
              sizeof(Gif_Color) * size_t(t + 1 - global->ncol));
  global->ncol = t + 1;
}

// Frame data for the drawn screen; false when the screen needs a transparent index and every
// one of the 256 is already taken.
[[nodiscard]] bool create_image_data(const Screen& screen, Gif_Colormap* global, uint8_t* data,
                                     int* transparent, bool* any_transparent) {
  std::array<bool, 257> used{};
  for (uint16_t v : screen.px) used[v] = true;
  *transparent = -1;
  if (used[kNothing]) {
    const auto free_index = std::find(used.begin(), used.begin() + 256, false);
    if (free_index == used.begin() + 256) return false;
    const int t = int(free_index - used.begin());
    reach_index(global, t);
    *transparent = t;
  }
  bool wrote = false;
  const auto t8 = static_cast<uint8_t>(*transparent);
  for (size_t i = 0; i < screen.px.size(); ++i) {
    const uint16_t v = screen.px[i];
    if (v == kNothing) {
      data[i] = t8;
      wrote = true;
    } else {
      data[i] = static_cast<uint8_t>(v);
    }
  }
  *any_transparent = wrote;
  return true;
}

void fill_rect(Screen* screen, const Gif_Image* gfi, uint16_t value) {
  const int w = std::min<int>(gfi->width, screen->width - gfi->left);
  const int h = std::min<int>(gfi->height, screen->height - gfi->top);
  for (int y = 0; y < h; ++y) {
    uint16_t* out = screen->px.data() + size_t(gfi->top + y) * size_t(screen->width) + gfi->left;
    std::fill_n(out, std::max(w, 0), value);
  }
}

[[nodiscard]] bool unoptimize_image(Gif_Stream* gfs, Gif_Image* gfi, Screen* screen) {
  const size_t npixels = size_t(screen->width) * size_t(screen->height);
  Gif_Buffer<uint8_t> data(Gif_NewArray(uint8_t, std::max<size_t>(npixels, 1)));

  // Read errors go to the default handler: inputs are read compressed, so this is where
  // damaged data is first met.
  (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  // Damaged input may leave nothing to decode; treat it as a frame that draws nothing.
  if (!gfi->img) Gif_CreateUncompressedImage(gfi, 0);
  Gif_ReleaseCompressedImage(gfi);

  const bool previous = gfi->disposal == 3;
  Screen saved;
  if (previous) saved = *screen;
  put_image_in_screen(gfi, screen);

  int transparent = -1;
  bool any_transparent = false;
  const bool ok = create_image_data(*screen, gfs->global, data.get(), &transparent,
                                    &any_transparent);
  if (previous) {
    *screen = std::move(saved);
  } else if (gfi->disposal == 2) {
    const bool clear = transparent >= 0 || gfs->images[0]->transparent >= 0;
    fill_rect(screen, gfi, clear ? kNothing : gfs->background);
  }
  if (!ok) return false;

  gfi->left = gfi->top = 0;
  gfi->width = static_cast<uint16_t>(screen->width);
  gfi->height = static_cast<uint16_t>(screen->height);
  gfi->interlace = 0;
  (void)Gif_SetUncompressedImage(gfi, data.release(), Gif_Free, 0);
  gfi->transparent = static_cast<int16_t>(transparent);
  gfi->disposal = any_transparent ? 1 : 0;
  return true;
}

// False when some pixel is transparent in gfi2 but not in gfi1 (both full-screen).
bool no_more_transparency(const Gif_Image* gfi1, const Gif_Image* gfi2) {
  const int t1 = gfi1->transparent, t2 = gfi2->transparent;
  if (t2 < 0) return true;
  for (int y = 0; y < gfi2->height; ++y) {
    const uint8_t* a = gfi1->img[y];
    const uint8_t* b = gfi2->img[y];
    for (int x = 0; x < gfi2->width; ++x)
      if (b[x] == t2 && a[x] != t1) return false;
  }
  return true;
}

// A composited frame as frame data: indexes into the stream's global colormap when every color
// is there (and an index is free for transparency), else into a local table of its own.
struct FullFrame {
  Gif_Buffer<uint8_t> data;
  Gif_ColormapPtr local;
  int transparent = -1;
};

// The lowest index whose entry is first for its color, by color.
std::unordered_map<Gif_Pixel, int> index_by_color(const Gif_Colormap* gfcm) {
  std::unordered_map<Gif_Pixel, int> found;
  for (int i = 0; gfcm && i < gfcm->ncol; ++i) found.emplace(gif_pixel_of(gfcm->col[i]), i);
  return found;
}

// The picture's colors numbered in first-seen order (257 of them: too many), and whether
// anything is transparent.
void picture_colors(const Gif_Canvas& picture, Gif_ColorIndex* colors, bool* any_transparent) {
  *any_transparent = false;
  for (Gif_Pixel p : picture.px) {
    if (p == gif_no_pixel) {
      *any_transparent = true;
    } else if (colors->find_or_add(p) < 0) {
      return;
    }
  }
}

// Writes the picture through a map from color numbers to indexes.
void write_indexes(const Gif_Canvas& picture, Gif_ColorIndex* colors,
                   const std::array<uint8_t, 256>& index, int transparent, uint8_t* data) {
  const auto t8 = uint8_t(transparent);
  for (size_t i = 0; i < picture.px.size(); ++i) {
    const Gif_Pixel p = picture.px[i];
    data[i] = p == gif_no_pixel ? t8 : index[size_t(colors->find_or_add(p))];
  }
}

bool frame_in_global(const Gif_Canvas& picture, Gif_ColorIndex* colors, bool any_transparent,
                     const std::unordered_map<Gif_Pixel, int>& in_global, FullFrame* out) {
  std::array<bool, 256> used{};
  std::array<uint8_t, 256> index{};
  for (int c = 0; c < colors->count(); ++c) {
    const auto it = in_global.find(colors->color(c));
    if (it == in_global.end()) return false;
    index[size_t(c)] = uint8_t(it->second);
    used[size_t(it->second)] = true;
  }
  if (any_transparent) {
    const auto free_index = std::find(used.begin(), used.end(), false);
    if (free_index == used.end()) return false;
    // The global colormap grows to hold it only once every frame is known to fit.
    out->transparent = int(free_index - used.begin());
  }
  write_indexes(picture, colors, index, out->transparent, out->data.get());
  return true;
}

void frame_in_local(const Gif_Canvas& picture, Gif_ColorIndex* colors, bool any_transparent,
                    FullFrame* out) {
  const int n = colors->count();
  out->local.reset(Gif_NewFullColormap(n + (any_transparent ? 1 : 0), 256));
  std::array<uint8_t, 256> index{};
  for (int c = 0; c < n; ++c) {
    out->local->col[c] = gif_color_of(colors->color(c));
    index[size_t(c)] = uint8_t(c);
  }
  if (any_transparent) {
    out->transparent = n;
    out->local->col[n] = Gif_Color{};
  }
  write_indexes(picture, colors, index, out->transparent, out->data.get());
}

// Colors of a picture too colorful for a frame, transparency counted as one, for the refusal.
int count_colors(const Gif_Canvas& picture) {
  std::vector<Gif_Pixel> all = picture.px;
  std::sort(all.begin(), all.end());
  return int(std::unique(all.begin(), all.end()) - all.begin());
}

void set_clearing_disposals(Gif_Stream* gfs, int flags) {
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    if (!(flags & 1)) {
      gfi->disposal = 2;
    } else if (i + 1 < gfs->nimages) {
      const Gif_Image* next = gfs->images[i + 1];
      gfi->disposal = next->transparent >= 0 && !no_more_transparency(gfi, next) ? 2 : 0;
    } else {
      gfi->disposal = 0;
    }
  }
}

// Frames drawing from several colormaps are composited in colors, then each full frame takes
// whichever table holds its colors. Nothing changes unless every frame fits.
int unoptimize_in_colors(Gif_Stream* gfs, int flags, Gif_UnoptimizeRefusal* why) {
  const Gif_Image* first = gfs->images[0];
  Gif_Pixel clear = gif_no_pixel;
  if (first->transparent < 0 && gfs->global && gfs->background < gfs->global->ncol)
    clear = gif_pixel_of(gfs->global->col[gfs->background]);
  // Read errors go to the default handler: inputs are read compressed, so this is where
  // damaged data is first met.
  Gif_Player player(gfs, clear, nullptr);
  const auto in_global = index_by_color(gfs->global);
  const size_t npixels = size_t(player.width()) * size_t(player.height());
  std::vector<FullFrame> frames(size_t(gfs->nimages));
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Canvas& picture = player.show(i);
    bool any_transparent = false;
    Gif_ColorIndex colors;
    picture_colors(picture, &colors, &any_transparent);
    const int needed = colors.count() + (any_transparent ? 1 : 0);
    if (needed > 256) {
      // Past 257 the count is not known; say how many the whole picture shows.
      if (why)
        *why = {Gif_UnoptimizeObstacle::too_many_colors, i,
                colors.count() < Gif_ColorIndex::limit ? needed : count_colors(picture)};
      return 0;
    }
    FullFrame& f = frames[size_t(i)];
    f.data.reset(Gif_NewArray(uint8_t, std::max<size_t>(npixels, 1)));
    if (!gfs->global || !frame_in_global(picture, &colors, any_transparent, in_global, &f)) {
      f.transparent = -1;
      frame_in_local(picture, &colors, any_transparent, &f);
    }
  }
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    FullFrame& f = frames[size_t(i)];
    Gif_ReleaseUncompressedImage(gfi);
    Gif_ReleaseCompressedImage(gfi);
    if (gfi->local) Gif_DeleteColormap(gfi->local);
    gfi->local = f.local.release();
    if (gfi->local) gfi->local->refcount++;
    gfi->left = gfi->top = 0;
    gfi->width = gfs->screen_width;
    gfi->height = gfs->screen_height;
    gfi->interlace = 0;
    (void)Gif_SetUncompressedImage(gfi, f.data.release(), Gif_Free, 0);
    gfi->transparent = int16_t(f.transparent);
    if (!gfi->local && f.transparent >= 0) reach_index(gfs->global, f.transparent);
  }
  set_clearing_disposals(gfs, flags);
  return 1;
}

}  // namespace

int Gif_FullUnoptimize(Gif_Stream* gfs, int flags) {
  return gif_unoptimize(gfs, flags, nullptr);
}

int gif_unoptimize(Gif_Stream* gfs, int flags, Gif_UnoptimizeRefusal* why) {
  if (why) *why = {};
  if (gfs->nimages < 1) return 1;
  bool any_local = !gfs->global;
  for (int i = 0; i < gfs->nimages; ++i)
    if (gfs->images[i]->local) any_local = true;

  const uint16_t given_width = gfs->screen_width, given_height = gfs->screen_height;
  Gif_CalculateScreenSize(gfs, 0);
  if (size_t(gfs->screen_width) * gfs->screen_height > kMaxScreenPixels) {
    gfs->screen_width = given_width;
    gfs->screen_height = given_height;
    if (why) why->obstacle = Gif_UnoptimizeObstacle::huge_screen;
    return 0;
  }
  if (any_local) {
    const int done = unoptimize_in_colors(gfs, flags, why);
    if (!done) {
      gfs->screen_width = given_width;
      gfs->screen_height = given_height;
    }
    return done;
  }
  Screen screen;
  screen.width = gfs->screen_width;
  screen.height = gfs->screen_height;
  const uint16_t start = gfs->images[0]->transparent >= 0 ? kNothing : gfs->background;
  screen.px.assign(size_t(screen.width) * size_t(screen.height), start);

  bool ok = true;
  for (int i = 0; i < gfs->nimages; ++i)
    if (!unoptimize_image(gfs, gfs->images[i], &screen)) {
      // All 256 indexes and transparency.
      if (ok && why) *why = {Gif_UnoptimizeObstacle::too_many_colors, i, 257};
      ok = false;
    }
  if (!ok) return 0;
  set_clearing_disposals(gfs, flags);
  return 1;
}

int Gif_Unoptimize(Gif_Stream* gfs) {
  return Gif_FullUnoptimize(gfs, 0);
}
