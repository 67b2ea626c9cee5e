// Optimization exactness: a small animation built from the input (random rectangles,
// disposals, transparency, local colormaps) is optimized at a random level, written, read
// back, and must play the same pictures for the same time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gif.h"
#include "optimize.h"
#include "tessark.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

// Aborting is what makes libFuzzer record the input as a crash; detail carries the offending value
// or index into the message.
[[noreturn]] void fail(const char* what, long detail) {
  std::fprintf(stderr, "optimize_fuzzer: %s (%ld)\n", what, detail);
  std::abort();
}

// Input bytes as a stream of small choices; zeros once exhausted.
class Source {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // The position advances even when bound is 0 or the data has run out, so each call costs one
  // step. A choice comes from a single byte, so a bound above 256 cannot reach its upper values.
  int next(int bound) {  // 0 .. bound - 1
    const int v = at_ < size_ ? data_[at_] : 0;
    ++at_;
    return bound > 0 ? v % bound : 0;
  }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

// Every color comes from a pool of 255, so no frame can need more than 256 codes and the
// fatal error stays out of reach.
Gif_Color pool_color(int k) {
  Gif_Color c{};
  // Red is k itself, so different k below 256 give different colors even though the other two
  // wrap. For k = 40 the color is (40, 24, 8), as 280 and 520 are cut to a byte.
  c.c.comp = {uint8_t(k), uint8_t(k * 7), uint8_t(k * 13)};
  return c;
}

Gif_Colormap* random_colormap(Source& in) {
  const int n = 1 + in.next(16);
  Gif_Colormap* gfcm = Gif_NewFullColormap(n, 256);
  for (int i = 0; i < n; ++i) gfcm->col[i] = pool_color(in.next(255));
  // Counts the reference that the stream's global or the image's local field will hold.
  ++gfcm->refcount;
  return gfcm;
}

Gif_Stream* random_animation(Source& in) {
  Gif_Stream* gfs = Gif_NewStream();
  gfs->screen_width = uint16_t(1 + in.next(16));
  gfs->screen_height = uint16_t(1 + in.next(16));
  gfs->loopcount = in.next(3) - 1;
  if (in.next(8) != 0) gfs->global = random_colormap(in);
  // Up to 19 while a colormap has at most 16 entries, so a background outside the colormap comes
  // up too.
  gfs->background = uint8_t(in.next(20));
  const int nframes = 1 + in.next(6);
  for (int f = 0; f < nframes; ++f) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->left = uint16_t(in.next(gfs->screen_width));
    gfi->top = uint16_t(in.next(gfs->screen_height));
    // The frame may reach two pixels past the screen edge: with a screen 10 wide and left 7 the
    // width is 1 to 5, ending at 12 at most.
    gfi->width = uint16_t(1 + in.next(gfs->screen_width - gfi->left + 2));
    gfi->height = uint16_t(1 + in.next(gfs->screen_height - gfi->top + 2));
    gfi->disposal = uint8_t(in.next(4));
    gfi->delay = uint16_t(in.next(3) * 5);
    gfi->interlace = uint8_t(in.next(2));
    // A stream without a global colormap gets a local one for each frame, so the ncol lookup below
    // has a colormap to read.
    if (!gfs->global || in.next(4) == 0) gfi->local = random_colormap(in);
    const int ncol = (gfi->local ? gfi->local : gfs->global)->ncol;
    // The index may be ncol or ncol + 1, a transparent index that no pixel uses.
    if (in.next(2)) gfi->transparent = int16_t(in.next(ncol + 2));
    Gif_CreateUncompressedImage(gfi, 0);
    const int runs = in.next(4);
    // With runs set, only the first pixel of a row is drawn from the input and the rest repeat it.
    // A draw equal to ncol wraps to 0, which keeps pixels inside the colormap.
    for (int y = 0; y < gfi->height; ++y)
      for (int x = 0; x < gfi->width; ++x)
        gfi->img[y][x] = uint8_t(runs && x > 0 ? gfi->img[y][x - 1] : in.next(ncol + 1) % ncol);
    // Breaks each uniform row with one pixel. The right side of an assignment is evaluated first,
    // so the color is read before the column.
    if (runs == 1)
      for (int y = 0; y < gfi->height; ++y) gfi->img[y][in.next(gfi->width)] = uint8_t(in.next(ncol));
    Gif_AddImage(gfs, gfi);
  }
  return gfs;
}

// Pictures under the optimizer's reading: what nothing covers shows the background color
// unless the first frame is transparent or the background is outside the colormap.
class Player {
 public:
  explicit Player(const Gif_Stream* gfs) : gfs_(gfs) {
    const int w = gfs->screen_width, h = gfs->screen_height;
    // Uncovered pixels stay 0, distinct from any opaque color, unless a case below applies.
    // Without a global colormap the background index becomes a gray: 5 gives 0xFF050505.
    if (gfs->nimages > 0 && gfs->images[0]->transparent < 0) {
      if (gfs->global && gfs->background < gfs->global->ncol)
        empty_ = rgba(gfs->global->col[gfs->background]);
      else if (!gfs->global)
        empty_ = 0xFF000000u | uint32_t(gfs->background) * 0x010101u;
    }
    canvas_.assign(size_t(w) * size_t(h), empty_);
  }
  bool next() {
    if (at_ >= gfs_->nimages) return false;
    // A frame's disposal waits until the next frame is due, so picture() in between shows the
    // frame as displayed. It must run before the snapshot below, which has to hold the canvas this
    // frame is drawn on.
    if (at_ > 0) dispose(gfs_->images[at_ - 1]);
    const Gif_Image* gfi = gfs_->images[at_++];
    if (gfi->disposal == 3) before_ = canvas_;
    const Gif_Colormap* map = gfi->local ? gfi->local : gfs_->global;
    for (int y = 0; y < gfi->height && gfi->top + y < gfs_->screen_height; ++y)
      for (int x = 0; x < gfi->width && gfi->left + x < gfs_->screen_width; ++x) {
        const int px = gfi->img[y][x];
        // Tested before the colormap bound, because a transparent index may lie past the colormap.
        if (px == gfi->transparent) continue;
        if (!map || px >= map->ncol) fail("pixel outside its colormap", px);
        canvas_[size_t(gfi->top + y) * gfs_->screen_width + size_t(gfi->left + x)] =
            rgba(map->col[px]);
      }
    delay_ = gfi->delay;
    return true;
  }
  const std::vector<uint32_t>& picture() const { return canvas_; }
  long delay() const { return delay_; }

 private:
  static uint32_t rgba(const Gif_Color& c) {
    return 0xFF000000u | uint32_t(c.c.comp.red) << 16 | uint32_t(c.c.comp.green) << 8 |
           c.c.comp.blue;
  }
  // Disposals other than 2 and 3 leave the canvas as it is.
  void dispose(const Gif_Image* gfi) {
    if (gfi->disposal == 3) {
      // The swap leaves the discarded picture in before_, which is harmless because next() refills
      // it before drawing another frame with disposal 3.
      canvas_.swap(before_);
    } else if (gfi->disposal == 2) {
      for (int y = gfi->top; y < gfi->top + gfi->height && y < gfs_->screen_height; ++y)
        for (int x = gfi->left; x < gfi->left + gfi->width && x < gfs_->screen_width; ++x)
          canvas_[size_t(y) * gfs_->screen_width + size_t(x)] = empty_;
    }
  }
  const Gif_Stream* gfs_;
  uint32_t empty_ = 0;
  std::vector<uint32_t> canvas_, before_;
  int at_ = 0;
  long delay_ = 0;
};

struct Shown {
  std::vector<uint32_t> picture;
  long duration;
};

// With merge_equal, neighboring equal pictures become one entry with their delays added, so the
// same picture for 5, 0 and 10 compares equal to one frame of 15. Otherwise each frame keeps its
// own entry and a dropped frame shows up as a different count.
std::vector<Shown> timeline(const Gif_Stream* gfs, bool merge_equal) {
  std::vector<Shown> out;
  Player p(gfs);
  while (p.next()) {
    if (merge_equal && !out.empty() && out.back().picture == p.picture())
      out.back().duration += p.delay();
    else
      out.push_back({p.picture(), p.delay()});
  }
  return out;
}

std::vector<uint8_t> write_bytes(Gif_Stream* gfs) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) fail("open_memstream", 0);
  (void)Gif_FullWriteFile(gfs, &gif_write_info, f);
  // The stream's buffer and length are only certain to be current after a flush or close, so
  // closing comes before the copy. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_driver_state();
  Source in(data, size);
  const int level = 1 + in.next(3);
  const bool keep_empty = in.next(2) != 0;
  gif_write_info.flags = in.next(2) ? Gif_CompressCareful | Gif_CompressClearWhenFull : 0;
  gif_write_info.loss = 0;
  no_warnings = 1;
  Gif_StreamPtr gfs(random_animation(in));
  Gif_CalculateScreenSize(gfs.get(), 0);
  // Taken before optimizing, which changes gfs in place, and after the screen size is settled,
  // since Player sizes its canvas from it.
  const std::vector<Shown> want = timeline(gfs.get(), !keep_empty);

  optimize_fragments(gfs.get(), level | (keep_empty ? optimize_keep_empty : 0), in.next(2));
  const std::vector<uint8_t> bytes = write_bytes(gfs.get());
  Gif_Record rec{bytes.data(), uint32_t(bytes.size())};
  // Pixels must be decoded here because Player reads img directly.
  Gif_StreamPtr back(Gif_FullReadRecord(&rec, READ_DECODE_PIXELS, nullptr, quiet));
  if (!back) fail("output unreadable", long(bytes.size()));
  if (back->loopcount != gfs->loopcount) fail("loop count", back->loopcount);
  if (back->screen_width != gfs->screen_width || back->screen_height != gfs->screen_height)
    fail("screen size", back->screen_width);
  const std::vector<Shown> have = timeline(back.get(), !keep_empty);
  // Checked first so that the loop can index want by have's positions.
  if (have.size() != want.size()) fail("picture count", long(have.size()));
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i].picture != want[i].picture) fail("picture differs", long(i));
    if (have[i].duration != want[i].duration) fail("duration differs", long(i));
  }
  return 0;
}
