// Turns a range of frames into one new output stream: flattening nested frame sets, resolving
// shared crops, applying every frame's options in a fixed order, then sizing the screen and
// choosing the background.
#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gif_internal.h"
#include "tessark.h"

Gt_Frame** merger = nullptr;
int nmerger = 0;
int mergercap = 0;

namespace {

constexpr long long huge_area_measure = 204800;
// Resolved crop coordinates are kept within this magnitude: every image lies inside
// 0..131070, so larger values clip the same way, and later arithmetic cannot overflow.
constexpr long long crop_coordinate_limit = 1 << 24;

struct AheadDecode;

struct Assembly {
  Gif_Stream* out;
  const Gt_OutputData* output_data;
  int compress_immediately;
  // Input images already decoded for this output. Conserving memory can force a second
  // decoding of the same data, which must not report its read errors again.
  std::unordered_set<const Gif_Image*> decoded;
  // The values each input image's pixels hold, from their decoding here, so that marking and
  // merging need not scan them; data ties an entry to the pixels it describes.
  struct Shown {
    const uint8_t* data = nullptr;
    std::array<uint8_t, 256> values;
  };
  std::unordered_map<const Gif_Image*, Shown> shown;
  Gif_GrowingTableSize global_size;  // of out, for compressing its images as they come
  Gif_Extension* last_extension = nullptr;  // the last one added to out
  // Each input stream's extensions in order, to be searched by position: looking through the
  // whole list for every frame would cost frames times extensions.
  std::unordered_map<const Gif_Stream*, std::vector<const Gif_Extension*>> extensions_of;
  bool unplaceable = false;  // some image would not fit a GIF: no output
  bool last_blank = false;   // the last output image is a kept blank pixel
  // The current frame's image, decoded by a worker ahead of its turn; decode_source takes it.
  std::unique_ptr<AheadDecode> ready;
  // Frames whose colormap could not give the transparent color, by input and reason.
  struct Missing {
    const char* landmark;
    const char* problem;
    int frames;
  };
  std::vector<Missing> missing_transparent;
  // Images rebuilt for a new predecessor, by the input position they stand for.
  std::unordered_map<const Gif_Image*, int> rebuilt_from;
};

const uint8_t* shown_values(const Assembly& as, const Gif_Image* gfi) {
  const auto it = as.shown.find(gfi);
  return it != as.shown.end() && gfi->img && it->second.data == gfi->image_data
             ? it->second.values.data()
             : nullptr;
}

// A report of a worker's decoding, kept for the assembling thread to pass on in frame order.
struct ReadMessage {
  Gif_Stream* gfs;
  Gif_Image* gfi;
  int is_error;
  bool has_text;
  std::string text;
};

thread_local std::vector<ReadMessage>* recorded_messages = nullptr;

void record_read_message(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  recorded_messages->push_back({gfs, gfi, is_error, message != nullptr, message ? message : ""});
}

// One input image decoded on a worker before its frame's turn.
struct AheadDecode {
  Gif_Stream* gfs = nullptr;
  Gif_Image* gfi = nullptr;
  bool values_only = false;  // the values shown, without the pixels
  std::array<uint8_t, 256> values{};
  std::vector<ReadMessage> messages;
  size_t bytes = 0;
  std::future<void> done;

  void run() {
    std::vector<ReadMessage>* const outer = std::exchange(recorded_messages, &messages);
    if (values_only)
      (void)gif_decode_values(gfs, gfi, record_read_message, values.data());
    else
      (void)Gif_UncompressImageValues(gfs, gfi, record_read_message, values.data());
    recorded_messages = outer;
  }

  // Reports what the decoding reported, as the first decoding of the image here would have.
  void report() const {
    const Gif_ReadErrorHandler handler = gif_default_read_error_handler();
    if (!handler) return;
    for (const ReadMessage& m : messages)
      handler(m.gfs, m.gfi, m.is_error, m.has_text ? m.text.c_str() : nullptr);
  }
};

// The values an image without pixels shows, as decode_source would find them and reporting
// what it would, without keeping its pixels. The image must have stored data.
std::array<uint8_t, 256> decode_values(Assembly& as, Gif_Stream* gfs, Gif_Image* gfi) {
  const bool first = as.decoded.insert(gfi).second;
  std::array<uint8_t, 256> values{};
  if (as.ready && as.ready->gfi == gfi && as.ready->values_only) {
    if (first) as.ready->report();
    values = as.ready->values;
    as.ready.reset();
  } else {
    (void)gif_decode_values(gfs, gfi, first ? nullptr : no_gifread_error, values.data());
  }
  return values;
}

// Returns true when this call gave the image its pixels.
bool decode_source(Assembly& as, Gif_Stream* gfs, Gif_Image* gfi) {
  const bool ahead = as.ready && as.ready->gfi == gfi && !as.ready->values_only;
  if (gfi->img && !ahead) return false;
  const bool first = as.decoded.insert(gfi).second;
  Assembly::Shown& shown = as.shown[gfi];
  if (ahead) {
    if (first) as.ready->report();
    shown.values = as.ready->values;
    as.ready.reset();
  } else {
    (void)Gif_UncompressImageValues(gfs, gfi, first ? nullptr : no_gifread_error,
                                    shown.values.data());
  }
  shown.data = gfi->image_data;
  if (!gfi->img) {
    as.shown.erase(gfi);
    // No data to decode: a blank image still keeps the frame's place.
    Gif_ReleaseUncompressedImage(gfi);
    Gif_CreateUncompressedImage(gfi, 0);
    std::memset(gfi->image_data, 0, std::max<size_t>(size_t(gfi->width) * gfi->height, 1));
  }
  return true;
}

// Whether marking frame i's colors needs only the values its image shows: its pixels would be
// dropped right after, and no crop asks where they lie. The first frame's pixels stay for
// merging, which would decode them again right away.
bool marks_by_values(const Assembly& as, int i) {
  const Gt_Frame* fr = merger[i];
  const Gif_Image* gfi = fr->image;
  return as.compress_immediately && i > 0 && !fr->crop && !gfi->img && !gfi->image_data &&
         gfi->compressed;
}

// Decodes the images of the frames after the current one on worker threads, so that the
// assembling thread finds them ready. A few frames and 2 MiB of pixels are in flight at
// most. Only images without pixels, shared with no frame in between, are decoded ahead, so no
// two threads touch one image; what the decodings report waits for its frame's turn.
class DecodeAhead {
 public:
  // marking: for marking colors, where frames that need only their values get only those.
  DecodeAhead(Assembly& as, bool marking)
      : as_(as), marking_(marking), enabled_(gif_worker_count() > 1),
        most_frames_(size_t(gif_worker_count()) + 2) {
    if (!enabled_) return;
    // Each frame's last earlier frame with the same image, so that looking far ahead past
    // frames that need no decoding stays linear.
    std::unordered_map<const Gif_Image*, int> last;
    previous_use_.resize(size_t(nmerger));
    for (int j = 0; j < nmerger; ++j) {
      auto [at, fresh] = last.try_emplace(merger[j]->image, j);
      previous_use_[size_t(j)] = fresh ? -1 : std::exchange(at->second, j);
    }
  }
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;
  ~DecodeAhead() {
    reach(nmerger);
    release_unused();
  }

  // Frame i's turn: its image, when decoded ahead, waits in as.ready for decode_source.
  void reach(int i) {
    if (!enabled_) return;
    release_unused();
    while (!jobs_.empty() && jobs_.front().first <= i) {
      std::unique_ptr<AheadDecode> job = std::move(jobs_.front().second);
      const int frame = jobs_.front().first;
      jobs_.pop_front();
      job->done.wait();
      bytes_ -= job->bytes;
      as_.ready = std::move(job);
      if (frame < i) release_unused();
    }
    top_up(i);
  }

  // The image decoded ahead for the frame just done went unused: it goes back to having no
  // pixels, as it would have had.
  void release_unused() {
    if (!as_.ready) return;
    Gif_ReleaseUncompressedImage(as_.ready->gfi);
    as_.ready.reset();
  }

 private:
  // Lossy copies keep many compressions pending, and the two together must stay within
  // their memory budget; more than this decodes no faster.
  static constexpr size_t most_bytes = size_t(2) << 20;

  bool shared_before(int j, int i) const { return previous_use_[size_t(j)] >= i; }

  void top_up(int i) {
    next_ = std::max(next_, i + 1);
    while (next_ < nmerger && jobs_.size() < most_frames_ && bytes_ < most_bytes) {
      const int j = next_++;
      Gif_Image* gfi = merger[j]->image;
      // An image in flight for an earlier frame is not even looked at.
      // Small images decode faster in place than a worker can be woken for them.
      if (shared_before(j, i) || gfi->img || gfi->image_data || !gfi->compressed ||
          uint64_t(gfi->width) * gfi->height < gif_worker_min_pixels)
        continue;
      auto job = std::make_unique<AheadDecode>();
      job->gfs = merger[j]->stream;
      job->gfi = gfi;
      job->values_only = marking_ && marks_by_values(as_, j);
      job->bytes = job->values_only ? 0 : size_t(gfi->width) * gfi->height;
      auto task = std::make_shared<std::packaged_task<void()>>([p = job.get()] { p->run(); });
      job->done = task->get_future();
      bytes_ += job->bytes;
      jobs_.emplace_back(j, std::move(job));
      gif_run_later([task] { (*task)(); }, uint64_t(gfi->width) * gfi->height);
    }
  }

  Assembly& as_;
  const bool marking_;
  const bool enabled_;
  const size_t most_frames_;
  std::deque<std::pair<int, std::unique_ptr<AheadDecode>>> jobs_;  // in frame order
  std::vector<int> previous_use_;  // by frame; -1: none
  int next_ = 0;                    // the next frame to consider
  size_t bytes_ = 0;
};

int effective_delay(const Gt_Frame* fr) { return fr->delay >= 0 ? fr->delay : fr->image->delay; }

int effective_disposal(const Gt_Frame* fr) {
  return fr->disposal >= 0 ? fr->disposal : fr->image->disposal;
}

bool covers_screen(const Gif_Image* gfi, const Gif_Stream* gfs) {
  return gfi->left == 0 && gfi->top == 0 && gfi->width == gfs->screen_width &&
         gfi->height == gfs->screen_height;
}

// Index of c in gfcm, or -1 after a located error; what names the color's use.
// The index of c in gfcm (by index when haspixel is 2); -1 otherwise, with the reason.
int find_color(const Gif_Color& c, const Gif_Colormap* gfcm, const char** problem) {
  const int ncol = gfcm ? gfcm->ncol : 0;
  if (c.haspixel == 2) {
    if (c.pixel < uint32_t(ncol)) return int(c.pixel);
    *problem = "color out of range";
    return -1;
  }
  const int i = gfcm ? Gif_FindColor(gfcm, &c) : -1;
  if (i < 0) *problem = "color not in colormap";
  return i;
}

int find_color_or_error(const Gif_Color& c, const Gif_Colormap* gfcm, const char* landmark,
                        const char* what) {
  const char* problem = nullptr;
  const int i = find_color(c, gfcm, &problem);
  if (i < 0) lerror(landmark, "%s %s", what, problem);
  return i;
}

bool same_landmark(const char* a, const char* b) {
  return a == b || (a && b && std::strcmp(a, b) == 0);
}

// Some frames of an animation may lack the color while others hold it, and nothing is wrong
// with those: a warning, once per input and reason.
void note_missing_transparent(Assembly& as, const char* landmark, const char* problem) {
  for (Assembly::Missing& m : as.missing_transparent)
    if (m.problem == problem && same_landmark(m.landmark, landmark)) {
      ++m.frames;
      return;
    }
  as.missing_transparent.push_back({landmark, problem, 1});
}

void report_missing_transparent(const Assembly& as) {
  for (const Assembly::Missing& m : as.missing_transparent) {
    if (m.frames == 1)
      lwarning(m.landmark, "transparent %s", m.problem);
    else
      lwarning(m.landmark, "transparent %s (%d times)", m.problem, m.frames);
  }
}

int apply_frame_transparent(Assembly& as, Gif_Stream* gfs, Gif_Image* gfi, Gt_Frame* fr) {
  const int old_transparent = gfi->transparent;
  const int hp = fr->transparent.haspixel;
  if (hp == 255) {
    gfi->transparent = -1;
  } else if (hp != 0) {
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    const char* problem = nullptr;
    const int i = find_color(fr->transparent, gfcm, &problem);
    gfi->transparent = int16_t(i);
    if (i < 0) {
      note_missing_transparent(as, gfs->landmark, problem);
      fr->transparent.haspixel = 0;  // counted once for the frame
    }
  }
  return old_transparent;
}

void mark_used_background_color(Gt_Frame* fr) {
  Gif_Stream* gfs = fr->stream;
  Gif_Image* gfi = fr->image;
  const int hp = fr->transparent.haspixel;
  if (hp == 255 || (hp == 0 && gfi->transparent >= 0)) return;
  if (effective_disposal(fr) != 2 && covers_screen(gfi, gfs)) return;
  if (gfs->global && gfs->background < gfs->global->ncol)
    gfs->global->col[gfs->background].haspixel |= 1;
}

// Whether mark_used_colors would scan the pixels; it decodes them itself otherwise, and the
// decoding belongs here so that its read errors are reported once.
bool colors_left_to_mark(const Gif_Stream* gfs, const Gif_Image* gfi) {
  const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
  if (!gfcm) return false;
  const int n = std::min(gfcm->ncol, 256);
  for (int i = 0; i < n; ++i)
    if (!(gfcm->col[i].haspixel & 1) && i != gfi->transparent) return true;
  return false;
}

void mark_frame_colors(Assembly& as, int i) {
  Gt_Frame* fr = merger[i];
  Gif_Stream* gfs = fr->stream;
  Gif_Image* gfi = fr->image;
  const int old_transparent = apply_frame_transparent(as, gfs, gfi, fr);
  const bool colors_left = colors_left_to_mark(gfs, gfi);
  if (colors_left && marks_by_values(as, i)) {
    const std::array<uint8_t, 256> values = decode_values(as, gfs, gfi);
    mark_used_colors(gfs, gfi, nullptr, as.compress_immediately, values.data());
  } else {
    const bool decoded_here = colors_left && decode_source(as, gfs, gfi);
    mark_used_colors(gfs, gfi, fr->crop, as.compress_immediately, shown_values(as, gfi));
    // The first frame's pixels stay for merging (see marks_by_values).
    if (decoded_here && as.compress_immediately && i > 0) {
      Gif_ReleaseUncompressedImage(gfi);
      as.shown.erase(gfi);
    }
  }
  gfi->transparent = int16_t(old_transparent);
  mark_used_background_color(fr);
}

// ---- crops

int constrain(int low, int x, int high) { return x < low ? low : x > high ? high : x; }

int clamp_coordinate(long long v) {
  return int(std::clamp(v, -crop_coordinate_limit, crop_coordinate_limit));
}

struct Bounds {
  int l = INT_MAX, t = INT_MAX, r = 0, b = 0;
  void add(int ll, int tt, int rr, int bb) {
    l = std::min(l, ll);
    t = std::min(t, tt);
    r = std::max(r, rr);
    b = std::max(b, bb);
  }
};

bool row_is(const Gif_Image* gfi, int y, int value) {
  const uint8_t* row = gfi->img[y];
  for (int x = 0; x < gfi->width; ++x)
    if (row[x] != value) return false;
  return true;
}

bool column_is(const Gif_Image* gfi, int x, int y0, int y1, int value) {
  for (int y = y0; y < y1; ++y)
    if (gfi->img[y][x] != value) return false;
  return true;
}

// Shrinks the frame's part of the crop rectangle to its non-transparent content, sparing
// rows and columns that other frames have already shown to be needed.
void trim_transparent(const Gif_Image* gfi, const Bounds& found, int& ll, int& tt, int& rr,
                      int& bb) {
  const int t = gfi->transparent;
  const int x0 = gfi->left, y0 = gfi->top;
  while (tt < bb && tt < found.t && row_is(gfi, tt - y0, t)) ++tt;
  while (bb > tt + 1 && bb > found.b && row_is(gfi, bb - 1 - y0, t)) --bb;
  if (tt >= bb) return;
  while (ll < rr && ll < found.l && column_is(gfi, ll - x0, tt - y0, bb - y0, t)) ++ll;
  while (rr > ll + 1 && rr > found.r && column_is(gfi, rr - 1 - x0, tt - y0, bb - y0, t)) --rr;
}

void crop_to_content(Assembly& as, Gt_Crop* crop) {
  const int have_l = crop->x, have_t = crop->y;
  const int have_r = crop->x + crop->w, have_b = crop->y + crop->h;
  Bounds found;
  for (int i = 0; i < nmerger; ++i) {
    Gt_Frame* fr = merger[i];
    if (fr->crop != crop) continue;
    if (found.t <= have_t && found.l <= have_l && found.b >= have_b && found.r >= have_r) break;
    Gif_Image* gfi = fr->image;
    int ll = constrain(have_l, gfi->left, have_r);
    int tt = constrain(have_t, gfi->top, have_b);
    int rr = constrain(have_l, gfi->left + gfi->width, have_r);
    int bb = constrain(have_t, gfi->top + gfi->height, have_b);
    if (gfi->transparent >= 0) {
      const bool decoded_here = decode_source(as, fr->stream, gfi);
      trim_transparent(gfi, found, ll, tt, rr, bb);
      if (decoded_here && as.compress_immediately) Gif_ReleaseUncompressedImage(gfi);
    }
    if (tt < bb) found.add(ll, tt, rr, bb);
  }
  if (found.b < found.t) {
    crop->w = crop->h = 0;
  } else {
    crop->x = found.l;
    crop->y = found.t;
    crop->w = found.r - found.l;
    crop->h = found.b - found.t;
  }
}

void analyze_crop(Assembly& as, Gt_Crop* crop) {
  Bounds area;
  const Gt_Frame* last = nullptr;
  for (int i = 0; i < nmerger; ++i) {
    const Gt_Frame* fr = merger[i];
    if (fr->crop != crop) continue;
    const Gif_Image* gfi = fr->image;
    if (fr->position_is_offset)
      area.add(0, 0, fr->stream->screen_width, fr->stream->screen_height);
    else
      area.add(gfi->left, gfi->top, gfi->left + gfi->width, gfi->top + gfi->height);
    last = fr;
  }
  if (area.b < area.t) area = Bounds{0, 0, 0, 0};

  // In 64 bits: the requested values may be near the int limits.
  const long long x = (long long)crop->spec_x + area.l;
  const long long y = (long long)crop->spec_y + area.t;
  const long long w = crop->spec_w > 0 ? crop->spec_w : crop->spec_w + area.r - x;
  const long long h = crop->spec_h > 0 ? crop->spec_h : crop->spec_h + area.b - y;
  crop->x = crop->left_offset = clamp_coordinate(x);
  crop->y = crop->top_offset = clamp_coordinate(y);
  crop->w = clamp_coordinate(w);
  crop->h = clamp_coordinate(h);

  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > area.r || y + h > area.b) {
    lerror(last ? last->stream->landmark : nullptr, "cropping dimensions don%,t fit image");
    crop->ready = 2;
    return;
  }
  crop->ready = 1;
  if (crop->transparent_edges) crop_to_content(as, crop);
}

// ---- per-frame steps

// The list is ordered by position, so the extensions before image j follow one another.
const Gif_Extension* first_extension_at(Assembly& as, const Gif_Stream* gfs, int j) {
  if (!gfs->extensions) return nullptr;
  auto [entry, fresh] = as.extensions_of.try_emplace(gfs);
  std::vector<const Gif_Extension*>& all = entry->second;
  if (fresh) {
    // A stream with one frame in the output, as each exploded frame is, needs no more.
    const Gif_Extension* e = gfs->extensions;
    while (e && e->position < j) e = e->next;
    return e;
  }
  if (all.empty())
    for (const Gif_Extension* e = gfs->extensions; e; e = e->next) all.push_back(e);
  const auto at = std::partition_point(all.begin(), all.end(),
                                       [j](const Gif_Extension* e) { return e->position < j; });
  return at == all.end() ? nullptr : *at;
}

void copy_stream_extensions(Assembly& as, const Gt_Frame* fr, int pos) {
  int j = Gif_ImageNumber(fr->stream, fr->image);
  if (j < 0) {
    const auto it = as.rebuilt_from.find(fr->image);
    if (it == as.rebuilt_from.end()) return;
    j = it->second;
  }
  for (const Gif_Extension* e = first_extension_at(as, fr->stream, j); e && e->position == j;
       e = e->next) {
    Gif_Extension* copy = Gif_NewExtension(e->kind, e->appname, e->applength);
    if (e->data && e->length > 0) {
      copy->data = Gif_NewArray(uint8_t, e->length);
      std::memcpy(copy->data, e->data, e->length);
      copy->free_data = Gif_Free;
    }
    copy->length = copy->data ? e->length : 0;
    copy->packetized = e->packetized;
    (void)Gif_AddExtensionAfter(as.out, copy, pos, &as.last_extension);
  }
}

void move_frame_extensions(Assembly& as, Gt_Frame* fr, int pos) {
  while (Gif_Extension* e = fr->extensions) {
    fr->extensions = e->next;
    e->next = nullptr;
    (void)Gif_AddExtensionAfter(as.out, e, pos, &as.last_extension);
  }
}

void add_comments(Gif_Comment*& dest, const Gif_Comment* src) {
  if (!src) return;
  if (!dest) dest = Gif_NewComment();
  merge_comments(dest, src);
}

// The folded frame's time goes to the image before it, and its comments to the frame after.
void fix_total_crop(Gif_Stream* out, const Gif_Image* cropped, Gt_Frame* fr, int index) {
  if (index + 1 < nmerger) {
    Gt_Frame* next = merger[index + 1];
    if (!fr->no_comments) add_comments(next->comment, cropped->comment);
    add_comments(next->comment, fr->comment);
  }
  Gif_DeleteComment(fr->comment);
  fr->comment = nullptr;
  if (fr->delay < 0) fr->delay = cropped->delay;
  Gif_Image* prev = out->images[out->nimages - 1];
  prev->delay = uint16_t(unsigned(prev->delay) + unsigned(fr->delay));
  fr->total_crop = 1;
}

bool crop_leaves_nothing(const Gif_Image* gfi, const Gt_Crop* crop) {
  Gt_Crop clipped{};
  combine_crop(&clipped, crop, gfi);
  return clipped.w <= 0 || clipped.h <= 0;
}

// Folding a frame into the image before it shows that image for the frame's time too, which
// is only what the frame showed when that image's disposal leaves it in place.
bool folding_keeps_picture(const Gif_Stream* out) {
  const int disposal = out->images[out->nimages - 1]->disposal;
  return disposal != 2 && disposal != 3;
}

// The joined time must fit the image's 16-bit delay, or the frame keeps a place of its own.
bool folded_delay_fits(const Gif_Stream* out, int delay) {
  return out->images[out->nimages - 1]->delay + delay <= 0xFFFF;
}

// A kept blank pixel goes to the crop's own corner, where it cannot widen the screen.
void place_blank(Gif_Image* gfi, const Gt_Crop* crop) {
  gfi->left = uint16_t(std::clamp(crop->x - crop->left_offset, 0, 0xFFFF - 1));
  gfi->top = uint16_t(std::clamp(crop->y - crop->top_offset, 0, 0xFFFF - 1));
}

void handle_screen(Gif_Stream* out, int width, int height) {
  out->screen_width = uint16_t(std::max<int>(out->screen_width, width));
  out->screen_height = uint16_t(std::max<int>(out->screen_height, height));
}

// The screen a frame's picture turns on: the input's, or with a crop the cropped area, placed
// as crop_image places it, so that a flipped or turned crop stays where the crop alone lies.
void turning_screen(const Gt_Frame* fr, int* width, int* height) {
  const Gt_Crop* crop = fr->crop;
  if (!crop) {
    *width = fr->stream->screen_width;
    *height = fr->stream->screen_height;
    return;
  }
  *width = std::max(2 * (crop->x - crop->left_offset) + crop->w, 0);
  *height = std::max(2 * (crop->y - crop->top_offset) + crop->h, 0);
}

void flip_and_rotate(Gif_Stream* out, Gif_Image* gfi, const Gt_Frame* fr) {
  int W = 0, H = 0;
  turning_screen(fr, &W, &H);
  if (fr->flip_horizontal) flip_image(gfi, W, H, 0);
  if (fr->flip_vertical) flip_image(gfi, W, H, 1);
  if (fr->rotation == 1 || fr->rotation == 3) {
    (void)rotate_image(gfi, W, H, int(fr->rotation));
    handle_screen(out, H, W);
  } else {
    if (fr->rotation == 2) {
      flip_image(gfi, W, H, 0);
      flip_image(gfi, W, H, 1);
    }
    handle_screen(out, W, H);
  }
}

// No image of a GIF may reach past 65535. Positions are checked before they are stored, so
// that none wraps; a flip or rotation that wrapped shows up here as a position near the limit.
[[nodiscard]] bool place_image(Gif_Image* gfi, const Gt_Frame* fr, const Gif_Stream* src,
                               const Gif_Image* srci) {
  const int offset = fr->position_is_offset;
  const long long left = fr->left >= 0 ? (long long)fr->left + (offset ? gfi->left : 0) : gfi->left;
  const long long top = fr->top >= 0 ? (long long)fr->top + (offset ? gfi->top : 0) : gfi->top;
  if (left + gfi->width > 0xFFFF || top + gfi->height > 0xFFFF) {
    const std::string where =
        std::string(src->landmark ? src->landmark : "") + ":#" +
        std::to_string(Gif_ImageNumber(src, srci));
    lerror(where.c_str(), "frame at %d,%d of size %dx%d would reach past the limit of 65535",
           int(left), int(top), gfi->width, gfi->height);
    return false;
  }
  gfi->left = uint16_t(left);
  gfi->top = uint16_t(top);
  return true;
}

void apply_frame_options(Gif_Image* gfi, Gt_Frame* fr) {
  if (fr->name || fr->no_name) {
    Gif_DeleteArray(gfi->identifier);
    gfi->identifier = fr->no_name ? nullptr : Gif_CopyString(fr->name);
  }
  if (fr->no_comments) {
    Gif_DeleteComment(gfi->comment);
    gfi->comment = nullptr;
  }
  if (fr->comment) {
    add_comments(gfi->comment, fr->comment);
    Gif_DeleteComment(fr->comment);
    fr->comment = nullptr;
  }
  if (fr->interlacing >= 0) gfi->interlace = uint8_t(fr->interlacing);
  if (fr->delay >= 0) gfi->delay = uint16_t(fr->delay);
  if (fr->disposal >= 0) gfi->disposal = uint8_t(fr->disposal);
}

void store_output_image(Assembly& as, Gif_Image* gfi) {
  if (gfi->img) {
    if (as.compress_immediately > 0) {
      // Possibly on another thread; merge_frame_interval waits for it before it returns.
      gif_compress_later(as.out, gfi, &gif_write_info, as.global_size(as.out, &gif_write_info));
    } else {
      Gif_ReleaseCompressedImage(gfi);
    }
  } else if (gfi->compressed && as.compress_immediately <= 0) {
    // The bytes were copied from a source whose read errors were reported already.
    (void)Gif_FullUncompressImage(as.out, gfi, no_gifread_error);
    if (gfi->img) Gif_ReleaseCompressedImage(gfi);
  }
}

// The frame's transparent field describes its input's background from here on.
void record_input_background(Gt_Frame* fr) {
  const Gif_Stream* gfs = fr->stream;
  Gif_Color bg{};
  if (gfs->nimages > 0 && gfs->images[0]->transparent >= 0) {
    bg.haspixel = 2;
  } else if (gfs->global && gfs->background < gfs->global->ncol) {
    bg = gfs->global->col[gfs->background];
    bg.haspixel = 1;
  }
  fr->transparent = bg;
}

void release_frame(Gt_Frame* fr) {
  Gif_Image* gfi = fr->image;
  if (gfi->refcount > 1) {
    if (--gfi->refcount == 1 && gfi->compressed) {
      // Only the input stream holds it now: no other frame of this output needs the pixels.
      // The stored data stays, as a later output (an exploded frame) may draw the frames
      // before its own to keep its picture; the input held it all at once when read anyway.
      Gif_ReleaseUncompressedImage(gfi);
    }
  } else {
    Gif_DeleteImage(gfi);
  }
  Gif_DeleteStream(fr->stream);
  fr->image = nullptr;
  fr->stream = nullptr;
}

void merge_frame(Assembly& as, int index, int all_same_compressed_ok) {
  Gt_Frame* fr = merger[index];
  Gif_Stream* gfs = fr->stream;
  Gif_Image* srci = fr->image;
  Gif_Stream* out = as.out;

  // Extensions stand before the next output image, which a folded frame never makes.
  if (!fr->no_extensions) copy_stream_extensions(as, fr, out->nimages);
  move_frame_extensions(as, fr, out->nimages);

  Gif_ImagePtr cropped;
  Gif_Image* work = srci;
  bool folded = false;
  bool blank = false;  // the crop left nothing, but the frame keeps its place
  if (fr->crop) {
    // Decoding the source rather than the copy keeps read errors at the source's frame number.
    const bool decoded_here = decode_source(as, gfs, srci);
    cropped.reset(Gif_CopyImage(srci));
    if (decoded_here && as.compress_immediately) Gif_ReleaseUncompressedImage(srci);
    work = cropped.get();
    blank = crop_leaves_nothing(work, fr->crop);
    // A blank pixel shows what was there before whatever its disposal: folding into it is safe.
    const int preserve = out->nimages == 0 || effective_delay(fr) == 0 ||
                         !(as.last_blank || folding_keeps_picture(out)) ||
                         !folded_delay_fits(out, effective_delay(fr));
    if (!crop_image(work, fr->crop, preserve)) {
      fix_total_crop(out, work, fr, index);
      folded = true;
    }
  } else {
    (void)decode_source(as, gfs, srci);
  }

  if (!folded) {
    // The kept blank pixel must stay transparent, whatever the frame asks of its colors.
    const int old_transparent = blank ? work->transparent : apply_frame_transparent(as, gfs, work, fr);
    const bool same_ok = (fr->interlacing < 0 || fr->interlacing == work->interlace) &&
                         !fr->flip_horizontal && !fr->flip_vertical && fr->rotation == 0 &&
                         all_same_compressed_ok;
    // release_frame drops the source's pixels unless a later frame shares the image.
    const bool take = work == srci && srci->refcount <= 2;
    Gif_Image* gfi = merge_image(out, gfs, work, fr, same_ok, take,
                                 work == srci ? shown_values(as, srci) : nullptr);
    work->transparent = int16_t(old_transparent);
    flip_and_rotate(out, gfi, fr);
    if (blank) place_blank(gfi, fr->crop);
    if (!place_image(gfi, fr, gfs, srci)) as.unplaceable = true;
    apply_frame_options(gfi, fr);
    // Clearing its pixel would clear part of the picture, which the frame never covered.
    if (blank && gfi->disposal == 2) gfi->disposal = 0;
    as.last_blank = blank;
    store_output_image(as, gfi);
  }

  record_input_background(fr);
  cropped.reset();
  // A freed image's or stream's address may come back for another.
  if (srci->refcount <= 2) as.shown.erase(srci);
  if (gfs->refcount <= 1) as.extensions_of.erase(gfs);
  release_frame(fr);
}

// ---- whole output

void warn_once(bool& explained, const char* long_form, const char* short_form) {
  warning(1, "%s", explained ? short_form : long_form);
  explained = true;
}

// A background color taken from the inputs may be missing from the output colormap when the
// images that brought it used local colormaps; it is added while there is room.
int find_derived_background(Gif_Stream* out, const Gif_Color& bg) {
  Gif_Colormap* global = out->global;
  if (Gif_FindColor(global, &bg) < 0 && global->ncol < 256) {
    Gif_Color c{};
    c.c = bg.c;
    return Gif_AddColor(global, &c, -1);
  }
  return find_color_or_error(bg, global, out->landmark, "background");
}

void set_background(Assembly& as) {
  Gif_Stream* out = as.out;
  const Gif_Color& want = as.output_data->background;
  const bool first_transparent = out->nimages > 0 && out->images[0]->transparent >= 0;
  if (want.haspixel == 2) {
    out->background = uint8_t(want.pixel);
    return;
  }
  if (want.haspixel == 1) {
    if (first_transparent)
      warn_once(run_state.background_irrelevance_explained,
                "irrelevant background color\n  (The background will appear transparent "
                "because  the first image contains transparency.)",
                "irrelevant background color");
    const int i = find_color_or_error(want, out->global, out->landmark, "background");
    out->background = uint8_t(i >= 0 ? i : 0);
    return;
  }

  Gif_Color chosen{};
  bool have_color = false, want_transparent = false, conflict = false;
  int j = 0;
  for (int i = 0; i < nmerger && j < out->nimages; ++i) {
    const Gt_Frame* fr = merger[i];
    if (fr->total_crop) continue;
    const Gif_Image* gfi = out->images[j];
    const bool relevant = gfi->disposal == 2 || (j == 0 && !covers_screen(gfi, out));
    ++j;
    if (!relevant) continue;
    const Gif_Color& bg = fr->transparent;
    if (bg.haspixel == 2) {
      if (have_color)
        conflict = true;
      else
        want_transparent = true;
    } else if (want_transparent) {
      conflict = true;
    } else if (bg.haspixel == 1) {
      if (!have_color) {
        chosen = bg;
        have_color = true;
      } else if (!Gif_ColorEq(&chosen, &bg)) {
        conflict = true;
      }
    }
  }
  if (conflict || (want_transparent && !first_transparent))
    warn_once(run_state.background_conflict_explained,
              "input images have conflicting background colors\n  (This means some animation "
              "frames may appear incorrect.)",
              "input images have conflicting background colors");
  int index = 0;
  if (have_color) index = std::max(find_derived_background(out, chosen), 0);
  out->background = uint8_t(index);
}

bool output_wants_recompression(const Gt_OutputData* od) {
  return od->colormap_size > 0 || od->colormap_fixed || (od->optimizing & 0xFFFF) != 0 ||
         od->scaling > 0;
}

void size_screen(Gif_Stream* out, const Gt_OutputData* od) {
  const Gt_Crop* crop = merger[0]->crop;
  if (crop && crop == merger[nmerger - 1]->crop) {
    const bool edges = crop->transparent_edges;
    // A turned crop lies on its side.
    const bool turned = merger[0]->rotation == 1 || merger[0]->rotation == 3;
    const int w = turned ? crop->h : crop->w, h = turned ? crop->w : crop->h;
    out->screen_width = uint16_t(edges ? 0 : std::clamp(w, 0, 65535));
    out->screen_height = uint16_t(edges ? 0 : std::clamp(h, 0, 65535));
  }
  if (od->screen_width >= 0) out->screen_width = uint16_t(std::min(od->screen_width, 65535));
  if (od->screen_height >= 0) out->screen_height = uint16_t(std::min(od->screen_height, 65535));
  Gif_CalculateScreenSize(out, 0);
}

// Images without a local colormap need some global one to be valid.
void ensure_global_colors(Gif_Stream* out) {
  if (out->global->ncol > 0) return;
  for (int i = 0; i < out->nimages; ++i)
    if (!out->images[i]->local) {
      out->global->ncol = 2;
      out->global->col[0] = Gif_Color{};
      out->global->col[1] = Gif_Color{};
      out->global->col[1].c.comp = {255, 255, 255};
      return;
    }
}

long long area_measure() {
  long long sum = 0;
  for (int i = 0; i < nmerger; ++i) {
    const Gif_Image* gfi = merger[i]->image;
    sum += (long long)gfi->width * gfi->height / 1024 + 1;
  }
  return sum;
}

// Explode mode merges one frame per output, all from one input, and the whole-stream steps
// below would make that quadratic. While the input's image list and screen stay as those
// steps left them, its screen size is already computed, and the only colormap marks set since
// are those of frames merged, which each merge resets for its own frames.
struct StreamPassMemo {
  const Gif_Stream* stream = nullptr;
  Gif_Image* const* images = nullptr;
  int nimages = 0;
  uint16_t screen_width = 0, screen_height = 0;

  bool holds(const Gif_Stream* gfs) const {
    return gfs == stream && gfs->images == images && gfs->nimages == nimages &&
           gfs->screen_width == screen_width && gfs->screen_height == screen_height;
  }
};
StreamPassMemo stream_pass_memo;

void forget_stream_pass(int, void* obj, void*) {
  if (obj == stream_pass_memo.stream) stream_pass_memo = {};
}

void merge_whole_stream(Gif_Stream* out, Gif_Stream* src, int no_comments) {
  if (stream_pass_memo.holds(src)) {
    // merge_stream without the pass over every image.
    if (src->global) unmark_colors_2(src->global);
    if (out->loopcount < 0) out->loopcount = src->loopcount;
    if (!no_comments && src->comment) {
      if (!out->comment) out->comment = Gif_NewComment();
      merge_comments(out->comment, src->comment);
    }
    return;
  }
  static const bool hooked = Gif_AddDeletionHook(GIF_T_STREAM, forget_stream_pass, nullptr);
  (void)hooked;
  Gif_CalculateScreenSize(src, 0);
  merge_stream(out, src, no_comments);
  stream_pass_memo = {src, src->images, src->nimages, src->screen_width, src->screen_height};
}

void merge_input_streams(Gif_Stream* out) {
  for (int i = 0; i < nmerger; ++i) merger[i]->stream->userflags = 1;
  for (int i = 0; i < nmerger; ++i) {
    Gt_Frame* fr = merger[i];
    if (fr->stream->userflags == 1) {
      merge_whole_stream(out, fr->stream, fr->no_comments);
      fr->stream->userflags = 0;
    }
    if (fr->image->local) unmark_colors_2(fr->image->local);
  }
}

}  // namespace

void merger_add(Gt_Frame* fp) {
  if (nmerger >= mergercap) {
    if (mergercap > INT_MAX / 2) fatal_error("too many frames");
    mergercap = mergercap ? mergercap * 2 : 16;
    Gif_ReArray(merger, Gt_Frame*, mergercap);
  }
  merger[nmerger++] = fp;
}

void merger_flatten(Gt_Frameset* fset, int f1, int f2) {
  assert(f1 >= 0 && f2 < fset->count);
  for (int i = f1; i <= f2; ++i) {
    Gt_Frame* fr = &fset->f[i];
    Gt_Frameset* nest = fr->nest;
    if (nest && nest->count > 0) {
      if (fr->use < 0 && nest->count == 1 && fr->image) {
        Gt_Frame* nf = &nest->f[0];
        if (nf->delay < 0) nf->delay = fr->image->delay;
        if (nf->disposal < 0) nf->disposal = fr->image->disposal;
        if (!nf->name && !nf->no_name && fr->image->identifier) {
          run_state.inherited_names.emplace_back(fr->image->identifier);
          nf->name = run_state.inherited_names.back().c_str();
        }
      }
      merger_flatten(nest, 0, nest->count - 1);
    }
    // A frame merged into an earlier output has nothing left to give.
    if (fr->use > 0 && fr->stream && fr->image) merger_add(fr);
  }
}

Gif_Stream* merge_frame_interval(Gt_Frameset* fset, int f1, int f2,
                                 const Gt_OutputData* output_data, int compress_immediately,
                                 int* huge_stream) {
  if (huge_stream) *huge_stream = 0;
  Gif_StreamPtr out(Gif_NewStream());
  out->global = Gif_NewFullColormap(0, 256);
  out->global->refcount++;
  if (output_data->active_output_name) out->landmark = output_data->active_output_name;

  nmerger = 0;
  if (f2 < 0) f2 = fset->count - 1;
  if (f1 <= f2) merger_flatten(fset, f1, f2);
  if (nmerger == 0) {
    error(1, "empty output GIF not written");
    return nullptr;
  }
  const std::vector<Gt_Rederived> rebuilt = keep_frame_pictures(merger, nmerger);

  if (area_measure() > huge_area_measure) {
    if (huge_stream) *huge_stream = 1;
    if (!compress_immediately) {
      warning(1, "huge GIF, conserving memory (processing may take a while)");
      compress_immediately = 1;
    }
  }

  Assembly as{out.get(), output_data, compress_immediately, {}};
  for (const Gt_Rederived& r : rebuilt) as.rebuilt_from.emplace(r.image, r.position);
  merge_input_streams(out.get());

  int all_same_compressed_ok = output_wants_recompression(output_data);
  for (int i = 0; i < nmerger; ++i) {
    merger[i]->total_crop = 0;
    if (merger[i]->crop) {
      merger[i]->crop->ready = 0;
      all_same_compressed_ok = 0;
    }
  }
  for (int i = 0; i < nmerger; ++i)
    if (merger[i]->crop && merger[i]->crop->ready == 0) analyze_crop(as, merger[i]->crop);

  {
    DecodeAhead ahead(as, true);
    for (int i = 0; i < nmerger; ++i) {
      ahead.reach(i);
      mark_frame_colors(as, i);
      // Marking may have found every color without the pixels.
      ahead.release_unused();
    }
  }
  report_missing_transparent(as);

  if (output_data->loopcount >= -1) out->loopcount = output_data->loopcount;
  out->screen_width = out->screen_height = 0;

  {
    DecodeAhead ahead(as, false);
    for (int i = 0; i < nmerger; ++i) {
      ahead.reach(i);
      merge_frame(as, i, all_same_compressed_ok);
      assert(!as.ready);
    }
  }
  // Images still being compressed belong to the output, which may be deleted right here.
  gif_wait_all();
  if (as.unplaceable) return nullptr;

  size_screen(out.get(), output_data);
  set_background(as);
  ensure_global_colors(out.get());
  return out.release();
}
