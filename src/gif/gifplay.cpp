// Playing a stream's frames as pictures of colors.
#include <algorithm>
#include <cmath>

#include "gif_play.h"

// An image wholly off the canvas gives an empty rectangle: left 120 on a width of 100 becomes
// 100..100, so loops over it do nothing.
Gif_Rect gif_clipped_rect(const Gif_Canvas& canvas, const Gif_Image* gfi) {
  Gif_Rect r;
  r.left = std::min<int>(gfi->left, canvas.width);
  r.top = std::min<int>(gfi->top, canvas.height);
  r.right = std::min<int>(gfi->left + gfi->width, canvas.width);
  r.bottom = std::min<int>(gfi->top + gfi->height, canvas.height);
  return r;
}

// A local map replaces the global one entirely. Indices past its end become opaque black.
void gif_image_colors(const Gif_Stream* gfs, const Gif_Image* gfi, Gif_Pixel colors[256]) {
  const Gif_Colormap* map = gfi->local ? gfi->local : gfs->global;
  for (int i = 0; i < 256; ++i)
    colors[i] = map && i < map->ncol ? gif_pixel_of(map->col[i]) : 0xFF000000u;
}

void gif_draw_image(Gif_Canvas* canvas, const Gif_Stream* gfs, const Gif_Image* gfi) {
  Gif_Pixel colors[256];
  gif_image_colors(gfs, gfi, colors);
  const int transparent = gfi->transparent;
  const Gif_Rect r = gif_clipped_rect(*canvas, gfi);
  for (int y = r.top; y < r.bottom; ++y) {
    const uint8_t* in = gfi->img[y - gfi->top];
    Gif_Pixel* out = canvas->row(y);
    for (int x = r.left; x < r.right; ++x) {
      const uint8_t v = in[x - gfi->left];
      if (v != transparent) out[x] = colors[v];
    }
  }
}

void gif_fill_rect(Gif_Canvas* canvas, const Gif_Rect& rect, Gif_Pixel value) {
  for (int y = rect.top; y < rect.bottom; ++y)
    std::fill(canvas->row(y) + rect.left, canvas->row(y) + rect.right, value);
}

Gif_Player::Gif_Player(Gif_Stream* gfs, Gif_Pixel clear, Gif_ReadErrorHandler handler)
    : gfs_(gfs), clear_(clear), handler_(handler),
      before_(gfs->screen_width, gfs->screen_height, clear) {
  // 100 images give 10: a canvas is kept every 10 frames, so going back replays at most 9.
  every_ = std::max(1, int(std::ceil(std::sqrt(double(std::max(gfs->nimages, 1))))));
  kept_.push_back(before_);
}

// Returns true only if the pixels were made here, so that callers release just those.
bool Gif_Player::decode(Gif_Image* gfi) {
  if (gfi->img) return false;
  (void)Gif_FullUncompressImage(gfs_, gfi, handler_);
  // Nothing decodable draws nothing, as a blank image of index 0 would not.
  return gfi->img != nullptr;
}

void Gif_Player::step() {
  Gif_Image* gfi = gfs_->images[at_];
  // Disposal 3 restores what was there before, so the frame need not be decoded.
  if (gfi->disposal != 3) {
    const bool decoded = decode(gfi);
    if (gfi->img) gif_draw_image(&before_, gfs_, gfi);
    if (decoded) Gif_ReleaseUncompressedImage(gfi);
    if (gfi->disposal == 2) gif_fill_rect(&before_, gif_clipped_rect(before_, gfi), clear_);
  }
  ++at_;
  // Replayed frames pass canvases already kept; the size test adds only new ones.
  if (at_ % every_ == 0 && size_t(at_ / every_) == kept_.size()) kept_.push_back(before_);
}

// Requires j to be a valid image index. With canvases kept every 10 frames, going from 57 back to
// 34 restores the one for 30 and takes 4 steps. The returned canvas is overwritten by the next
// call.
const Gif_Canvas& Gif_Player::show(int j) {
  if (j < at_) {
    const size_t c = std::min(size_t(j / every_), kept_.size() - 1);
    before_ = kept_[c];
    at_ = int(c) * every_;
  }
  while (at_ < j) step();
  // Drawn on a copy, so before_ still lacks frame j and later steps can apply its disposal.
  shown_ = before_;
  Gif_Image* gfi = gfs_->images[j];
  const bool decoded = decode(gfi);
  if (gfi->img) gif_draw_image(&shown_, gfs_, gfi);
  if (decoded) Gif_ReleaseUncompressedImage(gfi);
  return shown_;
}
