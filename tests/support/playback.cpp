/*
 * Replays a decoded GIF onto an RGBA canvas and finds where two animations stop looking alike.
 * Player owns the canvas and handles drawing and disposal; Playback exposes it through the header,
 * composite_background_color collects its frames, and Shows reads ahead in it to merge equal
 * neighbours into one picture with a summed delay. timeline_difference settles errors, screen size
 * and loop count first, then walks two Players or two Shows in step. The GIF is held by reference,
 * so it must outlive the objects that play it.
 */
#include "playback.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace testsupport {

const std::set<std::string> background_reading_only = {
    "pillow-dispose_bgnd.gif",
    "wuffs-artificial-gif_background-color.gif",
    "wuffs-artificial-gif_metadata-empty.gif",
    "wuffs-artificial-gif_metadata-full.gif",
    "wuffs-artificial-gif_multiple-loop-counts.gif",
    "wuffs-artificial-gif_small-frame-interlaced.gif",
    "pillow-test_extents.gif",
};

namespace {

// Plays an animation one frame at a time, so that long ones need one screen, not one per frame.
class Player {
 public:
  Player(const OracleGif& gif, Reading reading)
      : gif_(gif), sw_(size_t(gif.screen_width)), sh_(size_t(gif.screen_height)) {
    empty_ = {0, 0, 0, 0};
    const bool transparent_first = !gif.images.empty() && gif.images[0].transparent >= 0;
    // With 4 global colors and an opaque first frame, background 3 gives that color at alpha 255,
    // while background 4 fails the range check and leaves empty_ transparent.
    if (reading == Reading::background_color && !transparent_first &&
        size_t(gif.background) < gif.global.size()) {
      const OracleColor c = gif.global[size_t(gif.background)];
      empty_ = {c.r, c.g, c.b, 255};
    }
    canvas_.resize(sw_ * sh_ * 4);
    fill_all(canvas_);
  }

  // Shows the next frame; false after the last.
  bool next() {
    if (at_ >= gif_.images.size()) return false;
    // Disposal waits until another frame is asked for, so picture() shows a frame before its
    // disposal, and the last frame stays on the canvas once next() returns false.
    if (at_ > 0) dispose(gif_.images[at_ - 1]);
    const OracleImage& im = gif_.images[at_++];
    // Taken after the previous frame's disposal and before this frame is drawn: this is the
    // picture that disposal 3 brings back.
    if (im.disposal == 3) before_ = canvas_;
    draw(im);
    delay_ = im.delay;
    return true;
  }

  const std::vector<uint8_t>& picture() const { return canvas_; }
  int delay() const { return delay_; }

 private:
  void fill_all(std::vector<uint8_t>& v) const {
    // v must already hold sw_ * sh_ * 4 bytes; nothing is resized here.
    for (size_t p = 0; p < sw_ * sh_; ++p)
      std::copy(empty_.begin(), empty_.end(), v.begin() + std::ptrdiff_t(p * 4));
  }

  void draw(const OracleImage& im) {
    const std::vector<OracleColor>& map = im.has_local ? im.local : gif_.global;
    for (int y = 0; y < im.height; ++y) {
      const size_t sy = size_t(im.top) + size_t(y);
      if (sy >= sh_) break;
      for (int x = 0; x < im.width; ++x) {
        const size_t sx = size_t(im.left) + size_t(x);
        const size_t at = size_t(y) * size_t(im.width) + size_t(x);
        // Pixels right of the screen, or missing from the decoded data, leave the canvas as it
        // was.
        if (sx >= sw_ || at >= im.pixels.size()) continue;
        const int px = im.pixels[at];
        if (px == im.transparent) continue;
        // An index beyond the map is still drawn opaque, in the default OracleColor.
        const OracleColor c = size_t(px) < map.size() ? map[size_t(px)] : OracleColor{};
        // Four bytes per pixel, row by row: on a screen 10 wide, pixel (3,2) starts at byte (2 *
        // 10 + 3) * 4 = 92.
        uint8_t* out = canvas_.data() + (sy * sw_ + sx) * 4;
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
        out[3] = 255;
      }
    }
  }

  void dispose(const OracleImage& im) {
    if (im.disposal == 3) {
      // Swapping avoids a copy. The drawn picture left in before_ is stale, but next() overwrites
      // it before another restore.
      canvas_.swap(before_);
    } else if (im.disposal == 2) {
      for (size_t y = size_t(im.top); y < sh_ && y < size_t(im.top) + size_t(im.height); ++y)
        for (size_t x = size_t(im.left); x < sw_ && x < size_t(im.left) + size_t(im.width); ++x)
          std::copy(empty_.begin(), empty_.end(), canvas_.begin() + std::ptrdiff_t((y * sw_ + x) * 4));
    }
  }

  const OracleGif& gif_;
  size_t sw_, sh_;
  std::vector<uint8_t> empty_;
  std::vector<uint8_t> canvas_, before_;
  size_t at_ = 0;
  int delay_ = 0;
};

// Pictures with how long each shows, equal pictures in a row taken as one.
class Shows {
 public:
  Shows(const OracleGif& gif, Reading reading) : player_(gif, reading) {}
  // Finding the end of a picture means reading one frame too far; pending_ records that the player
  // already stands on the following picture. Frames A, A, B with delays 5, 5, 3 give A for 10,
  // then B for 3, then false.
  bool next(std::vector<uint8_t>* picture, long* duration) {
    if (!pending_ && !player_.next()) return false;
    *picture = player_.picture();
    *duration = player_.delay();
    pending_ = false;
    while (player_.next()) {
      if (player_.picture() != *picture) {
        pending_ = true;
        break;
      }
      *duration += player_.delay();
    }
    return true;
  }

 private:
  Player player_;
  bool pending_ = false;
};

}  // namespace

std::string first_pixel_difference(const std::vector<uint8_t>& have,
                                   const std::vector<uint8_t>& want, int width) {
  // Compares whole pixels up to the shorter picture's end. Callers have already found the pictures
  // unequal, so running out of pixels means the lengths differ. At width 10, byte 92 is pixel 23,
  // reported as (3,2).
  for (size_t i = 0; i + 4 <= have.size() && i + 4 <= want.size(); i += 4)
    if (!std::equal(have.begin() + std::ptrdiff_t(i), have.begin() + std::ptrdiff_t(i + 4),
                    want.begin() + std::ptrdiff_t(i))) {
      auto rgba = [&](const std::vector<uint8_t>& v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02x%02x%02x/%02x", v[i], v[i + 1], v[i + 2],
                      v[i + 3]);
        return std::string(buf);
      };
      const size_t p = i / 4;
      return "pixel (" + std::to_string(p % size_t(width)) + "," +
             std::to_string(p / size_t(width)) + "): have " + rgba(have) + ", want " +
             rgba(want);
    }
  return "size differs";
}

struct Playback::Impl {
  Impl(const OracleGif& gif, Reading reading) : player(gif, reading) {}
  Player player;
};
Playback::Playback(const OracleGif& gif, Reading reading)
    : impl_(std::make_unique<Impl>(gif, reading)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Playback::~Playback() = default;
bool Playback::next() { return impl_->player.next(); }
const std::vector<uint8_t>& Playback::picture() const { return impl_->player.picture(); }

std::vector<OracleFrame> composite_background_color(const OracleGif& gif) {
  std::vector<OracleFrame> frames;
  Player p(gif, Reading::background_color);
  while (p.next()) {
    OracleFrame f;
    f.rgba = p.picture();
    f.delay = p.delay();
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<OracleFrame> composite(const OracleGif& gif, Reading reading) {
  return reading == Reading::clear ? composite(gif) : composite_background_color(gif);
}

std::string timeline_difference(const OracleGif& have, const OracleGif& want, Reading reading,
                                bool frame_by_frame) {
  if (!have.error.empty()) return "have error: " + have.error;
  if (!want.error.empty()) return "want error: " + want.error;
  if (have.screen_width != want.screen_width || have.screen_height != want.screen_height)
    return "screen: have " + std::to_string(have.screen_width) + "x" +
           std::to_string(have.screen_height) + ", want " + std::to_string(want.screen_width) +
           "x" + std::to_string(want.screen_height);
  if (have.loopcount != want.loopcount)
    return "loop count: have " + std::to_string(have.loopcount) + ", want " +
           std::to_string(want.loopcount);
  if (frame_by_frame) {
    if (have.images.size() != want.images.size())
      return "frame count: have " + std::to_string(have.images.size()) + ", want " +
             std::to_string(want.images.size());
    Player h(have, reading), w(want, reading);
    // The frame counts are equal by now, so both players end together.
    for (size_t i = 0; h.next() && w.next(); ++i) {
      if (h.picture() != w.picture())
        return "frame " + std::to_string(i) + " " +
               first_pixel_difference(h.picture(), w.picture(), have.screen_width);
      if (h.delay() != w.delay())
        return "frame " + std::to_string(i) + " delay: have " + std::to_string(h.delay()) +
               ", want " + std::to_string(w.delay());
    }
    return "";
  }
  Shows h(have, reading), w(want, reading);
  std::vector<uint8_t> hp, wp;
  long hd = 0, wd = 0;
  for (size_t i = 0;; ++i) {
    // Both sides advance before either result is tested, which keeps them on the same picture
    // number.
    const bool hn = h.next(&hp, &hd), wn = w.next(&wp, &wd);
    if (!hn || !wn) {
      // i pictures have matched so far: with A, B against A, the second round reports that have
      // shows more pictures than 1.
      if (hn != wn) return std::string(hn ? "have" : "want") + " shows more pictures than " +
                           std::to_string(i);
      return "";
    }
    if (hp != wp)
      return "picture " + std::to_string(i) + " " +
             first_pixel_difference(hp, wp, have.screen_width);
    if (hd != wd)
      return "picture " + std::to_string(i) + " shows for " + std::to_string(hd) + ", want " +
             std::to_string(wd);
  }
}

}  // namespace testsupport
