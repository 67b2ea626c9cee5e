// Unoptimization: every frame of a stream becomes a full-screen frame that shows the whole
// picture by itself, drawn over a screen of global-colormap indexes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gif.h"
#include "gif_internal.h"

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
    if (t >= global->ncol) {
      // Entries added only to serve as the transparent index (and any unused ones before it)
      // are black: the color a writer pads tables with, so nothing visible changes.
      if (t >= global->capacity) {
        Gif_ReArray(global->col, Gif_Color, size_t(t) + 1);
        global->capacity = t + 1;
      }
      std::memset(static_cast<void*>(global->col + global->ncol), 0,
                  sizeof(Gif_Color) * size_t(t + 1 - global->ncol));
      global->ncol = t + 1;
    }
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

}  // namespace

int Gif_FullUnoptimize(Gif_Stream* gfs, int flags) {
  Gif_UnoptimizeObstacle why;
  return gif_unoptimize(gfs, flags, &why);
}

int gif_unoptimize(Gif_Stream* gfs, int flags, Gif_UnoptimizeObstacle* why) {
  *why = Gif_UnoptimizeObstacle::none;
  if (gfs->nimages < 1) return 1;
  for (int i = 0; i < gfs->nimages; ++i)
    if (gfs->images[i]->local) {
      *why = Gif_UnoptimizeObstacle::local_colormaps;
      return 0;
    }
  if (!gfs->global) {
    *why = Gif_UnoptimizeObstacle::no_global_colormap;
    return 0;
  }

  const uint16_t given_width = gfs->screen_width, given_height = gfs->screen_height;
  Gif_CalculateScreenSize(gfs, 0);
  if (size_t(gfs->screen_width) * gfs->screen_height > kMaxScreenPixels) {
    gfs->screen_width = given_width;
    gfs->screen_height = given_height;
    *why = Gif_UnoptimizeObstacle::huge_screen;
    return 0;
  }
  Screen screen;
  screen.width = gfs->screen_width;
  screen.height = gfs->screen_height;
  const uint16_t start = gfs->images[0]->transparent >= 0 ? kNothing : gfs->background;
  screen.px.assign(size_t(screen.width) * size_t(screen.height), start);

  bool ok = true;
  for (int i = 0; i < gfs->nimages; ++i)
    if (!unoptimize_image(gfs, gfs->images[i], &screen)) ok = false;
  if (!ok) {
    *why = Gif_UnoptimizeObstacle::complex_transparency;
    return 0;
  }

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
  return 1;
}

int Gif_Unoptimize(Gif_Stream* gfs) {
  return Gif_FullUnoptimize(gfs, 0);
}
