// What the probe finds in one GIF: the stream as the library reads it, the reader's messages
// worded as tessark words them, and the playback hazards that make viewers disagree.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gif.h"
#include "gif_internal.h"
#include "probe.h"

namespace {

// The reader's messages worded as the program words them, so that both tools say the same
// thing about a file.
class ReadMessages : Gif_ReadMessages::Sink {
 public:
  // Everything the sink receives is appended to out, in the order it is reported, so out must
  // outlive this object.
  explicit ReadMessages(std::vector<std::string>& out) : out_(out), grouping_(*this) {}
  // grouping_ is handed this very object as its sink, so the object has to stay where it was
  // built; a copy would carry a grouping tied to another instance.
  ReadMessages(const ReadMessages&) = delete;
  ReadMessages& operator=(const ReadMessages&) = delete;

  void handle(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
    grouping_.handle(gfs, gfi, is_error, message);
  }
  bool gave_up() const { return grouping_.gave_up(); }

 private:
  // Called back by grouping_ once it has settled how often a message occurred. With landmark
  // "a.gif", a nonzero is_error and times 3, the line reads "a.gif: read error: ... (3 times)"; a
  // single occurrence gets no count.
  void message(const std::string& landmark, int is_error, const std::string& text,
               int times) override {
    std::string line = landmark + (is_error ? ": read error: " : ": warning: ") + text;
    if (times > 1) line += " (" + std::to_string(times) + " times)";
    out_.push_back(std::move(line));
  }
  void more_errors() override { out_.push_back("(plus more errors; is this GIF corrupt?)"); }
  void giving_up(const std::string& landmark) override {
    out_.push_back(landmark + ": fatal error: too many missing pixels, giving up");
  }

  std::vector<std::string>& out_;
  Gif_ReadMessages grouping_;
};

// The library's handler is a plain function; it reaches the messages of the file in hand.
ReadMessages* current_messages = nullptr;

// Without a CollectScope alive the message is dropped, as there is no report to put it in.
void collect_message(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  if (current_messages) current_messages->handle(gfs, gfi, is_error, message);
}

// Points the plain-function handler at one ReadMessages for the length of a scope. The destructor
// sets null instead of restoring an earlier pointer, so scopes must not be nested.
struct CollectScope {
  explicit CollectScope(ReadMessages& m) { current_messages = &m; }
  ~CollectScope() { current_messages = nullptr; }
  CollectScope(const CollectScope&) = delete;
  CollectScope& operator=(const CollectScope&) = delete;
};

// The block structure as the reader walks it, for what the stream does not keep: every
// extension, where the trailer is, and bytes that begin no block.
struct BlockScan {
  std::map<std::string, int> extensions;
  bool trailer = false;
  size_t trailer_end = 0;  // offset just past the trailer
  size_t stray_count = 0;
  // Holds a meaningful offset only when stray_count is above zero.
  size_t first_stray = 0;
};

// Reads forward through a byte buffer it does not own. The position may run past the end, which is
// how a truncated block ends the scan; each access to the data checks or clamps it first.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool at_end() const { return pos_ >= size_; }
  // Past the end reads as 0, which ends every run of sub-blocks, as in the reader.
  uint8_t byte() {
    const uint8_t b = pos_ < size_ ? data_[pos_] : uint8_t{0};
    ++pos_;
    return b;
  }
  // Comparing n with the bytes that remain, not pos_ + n with the size, avoids overflow. With size
  // 10 and position 8, skip(5) exceeds the 2 left and lands on 11, while skip(2) lands on 10; both
  // count as the end.
  void skip(size_t n) { pos_ = n > size_ - std::min(pos_, size_) ? size_ + 1 : pos_ + n; }
  void skip_sub_blocks() {
    while (uint8_t n = byte()) skip(n);
  }
  // Returns fewer than n bytes when the data runs out, yet moves on by the full n, so a cut-off
  // name also ends the scan.
  std::string take(size_t n) {
    const size_t start = std::min(pos_, size_);
    const size_t len = std::min(n, size_ - start);
    skip(n);
    return std::string(reinterpret_cast<const char*>(data_ + start), len);
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// For an application extension this also consumes the first sub-block, whose text becomes part of
// the key; the other labels leave their sub-blocks untouched. The caller then skips whatever
// sub-blocks follow.
std::string extension_kind(int label, Cursor& c) {
  switch (label) {
    case 0xF9: return "graphic_control";
    case 0xFE: return "comment";
    case 0x01: return "plain_text";
    case 0xCE: return "name";
    case 0xFF: {
      const uint8_t len = c.byte();
      return "application:" + c.take(len);
    }
  }
  // The label comes from one byte, so the text is at most "0xff" and its terminator, which fits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(label));
  return buf;
}

// Walks the raw bytes independently of the library's stream. It does not check the signature, so
// it is meant for data the library has already accepted as a stream.
BlockScan scan_blocks(const uint8_t* data, size_t size) {
  BlockScan scan;
  Cursor c(data, size);
  c.skip(10);  // signature, version, screen size
  const uint8_t packed = c.byte();
  c.skip(2);  // background, aspect
  // The low three bits n give a table of 2 << n colors at three bytes each: n = 1 means 4 colors
  // and 12 bytes, n = 7 means 256 colors and 768 bytes.
  if (packed & 0x80) c.skip(3u * (2u << (packed & 7)));
  while (!c.at_end()) {
    const size_t at = c.pos();
    const uint8_t block = c.byte();
    if (block == ',') {
      // Left, top, width and height take two bytes each; the packed byte after them tells whether
      // a local color table follows.
      c.skip(8);
      const uint8_t image_packed = c.byte();
      if (image_packed & 0x80) c.skip(3u * (2u << (image_packed & 7)));
      c.skip(1);  // minimum code size
      c.skip_sub_blocks();
    } else if (block == '!') {
      // The label is read as an argument, before extension_kind starts, so the cursor already
      // stands on the first sub-block when that function uses it.
      ++scan.extensions[extension_kind(c.byte(), c)];
      c.skip_sub_blocks();
    } else if (block == ';') {
      scan.trailer = true;
      scan.trailer_end = c.pos();
      // Stopping here leaves the rest of the file to the trailing_data check, so those bytes are
      // not counted as stray.
      break;
    } else {
      // Only one byte is consumed, so the walk picks up again at the next byte that looks like a
      // block start. The offset is kept for the first stray byte alone.
      if (scan.stray_count++ == 0) scan.first_stray = at;
    }
  }
  return scan;
}

// Which pixel values an image uses.
using ValueSet = std::array<bool, 256>;

// Needs decoded rows in img. Pixels are single bytes, so each value has a slot in the set.
ValueSet used_values(const Gif_Image* gfi) {
  ValueSet used{};
  for (int y = 0; y < gfi->height; ++y) {
    const uint8_t* row = gfi->img[y];
    for (int x = 0; x < gfi->width; ++x) used[row[x]] = true;
  }
  return used;
}

// The values without the pixels: what a decode needs then is bounded by the data, not by the
// size an image declares, so a tiny file declaring a huge image still gets its report.
bool image_values(Gif_Stream* gfs, Gif_Image* gfi, Gif_ReadErrorHandler handler, ValueSet& used) {
  // Pixels that are already decoded give the answer directly; otherwise the values come from the
  // compressed data. With neither, the function returns false and leaves used unset, so callers
  // must not read it then.
  if (gfi->img) {
    used = used_values(gfi);
    return true;
  }
  if (!gfi->compressed) return false;
  std::array<uint8_t, 256> shown{};
  (void)gif_decode_values(gfs, gfi, handler, shown.data());
  // The decoder's return value is ignored: whatever values it marked count as used, even if the
  // data ended early.
  for (size_t v = 0; v < used.size(); ++v) used[v] = shown[v] != 0;
  return true;
}

// The stored length decides the size, so zero bytes inside a comment survive. A negative length
// becomes 0; cast directly to size_t it would turn into a huge count.
std::string comment_text(const Gif_Comment* gfcom, int i) {
  return std::string(gfcom->str[i], static_cast<size_t>(std::max(gfcom->len[i], 0)));
}

std::vector<std::string> comment_list(const Gif_Comment* gfcom) {
  std::vector<std::string> out;
  if (gfcom)
    for (int i = 0; i < gfcom->count; ++i) out.push_back(comment_text(gfcom, i));
  return out;
}

// Copies what the stream already holds and decodes nothing, so it works for frames whose pixels
// are later skipped.
ProbeFrame describe_frame(const Gif_Image* gfi) {
  ProbeFrame f;
  f.left = gfi->left, f.top = gfi->top, f.width = gfi->width, f.height = gfi->height;
  f.delay_cs = gfi->delay;
  f.disposal = gfi->disposal;
  f.transparent = gfi->transparent;
  f.interlaced = gfi->interlace != 0;
  f.local_colors = gfi->local ? gfi->local->ncol : 0;
  f.compressed_bytes = gfi->compressed ? gfi->compressed_len : 0;
  // The first byte of the kept image data is the LZW minimum code size. The length test prevents
  // reading it from empty data, in which case the field keeps its default.
  if (gfi->compressed && gfi->compressed_len > 0) f.min_code_size = gfi->compressed[0];
  if (gfi->identifier) f.name = gfi->identifier;
  f.comments = comment_list(gfi->comment);
  return f;
}

// Appends warnings to the report by reference, in the order the checks run. Frame checks pass the
// frame's index, and checks on the whole file pass -1.
struct Hazards {
  const Gif_Stream* gfs;
  std::vector<ProbeWarning>& out;

  void add(const char* kind, int frame, const std::string& message) {
    out.push_back({kind, frame, message});
  }

  void frame_fields(int i, const Gif_Image* gfi) {
    // A still image has no playback, so its delay is not reported.
    const bool animated = gfs->nimages > 1;
    if (animated && gfi->delay <= 1)
      add("short_delay", i,
          "delay of " + std::to_string(gfi->delay) +
              "/100 s; browsers play delays below 2/100 s as 10/100 s");
    // Offset and size are added before comparing: a frame at left 90 with width 20 reaches column
    // 110 and is reported on a screen 100 wide, though it is itself narrower.
    if (gfi->left + gfi->width > gfs->screen_width ||
        gfi->top + gfi->height > gfs->screen_height)
      add("outside_screen", i,
          "frame reaches beyond the " + std::to_string(gfs->screen_width) + "x" +
              std::to_string(gfs->screen_height) +
              " logical screen; viewers clip it or grow the canvas differently, and some "
              "browsers grow it only for the first frame");
    if (gfi->compressed && gfi->compressed_len > 0 && gfi->compressed[0] > 8)
      add("large_code_size", i,
          "LZW minimum code size " + std::to_string(gfi->compressed[0]) +
              " is above 8; some browsers show nothing for this frame");
    // The format stores disposal in three bits, so 4 to 7 can occur although just 0 to 3 have a
    // meaning.
    if (gfi->disposal > 3)
      add("bad_disposal", i,
          "disposal value " + std::to_string(gfi->disposal) +
              " is undefined; viewers treat it differently");
  }

  // Looks for pixel values that have no color, using the local colormap if there is one and the
  // global one otherwise.
  void pixels(int i, const Gif_Image* gfi, const ValueSet& used) {
    const Gif_Colormap* cm = gfi->local ? gfi->local : gfs->global;
    const int ncol = cm ? cm->ncol : 0;
    int highest = -1;
    // Counting upward leaves the largest offending value in highest. The transparent index needs
    // no color and is excluded: with 4 colors, values 0 to 5 in use and 5 transparent, the result
    // is 4.
    for (int v = ncol; v < 256; ++v)
      if (used[static_cast<size_t>(v)] && v != gfi->transparent) highest = v;
    if (highest < 0) return;
    // Without a colormap the loop above started at 0, so a frame gets here if it uses at least one
    // value besides the transparent one.
    if (ncol == 0)
      add("no_colormap", i,
          "frame has no colormap; viewers choose different colors for its pixels");
    else
      add("pixel_beyond_colormap", i,
          "pixel values up to " + std::to_string(highest) + " lie beyond the " +
              std::to_string(ncol) + "-color colormap; viewers show them differently");
  }

  // Browsers clear disposed areas to transparent, other viewers fill them with the
  // background color: the two look alike only when the first frame already showed through.
  // A first frame without a transparent index shows no such intent, even where it leaves
  // part of the screen uncovered.
  void background_disposal(const std::vector<bool>& disposed_to_background, bool first_opaque) {
    if (!first_opaque) return;
    // The last frame is left out, since no later frame in the list follows its disposal. Writing i
    // + 1 on the left also keeps an empty list from wrapping around, as size() - 1 would.
    for (size_t i = 0; i + 1 < disposed_to_background.size(); ++i)
      if (disposed_to_background[i])
        add("background_disposal", static_cast<int>(i),
            "disposal \"background\" after an opaque first frame; browsers clear to "
            "transparent, other viewers fill with the background color");
  }

  void file_fields(const BlockScan& scan, size_t size) {
    if (gfs->nimages > 1 && gfs->loopcount < 0)
      add("no_loop", -1, "no loop extension; browsers play the animation once");
    if (scan.stray_count)
      add("stray_bytes", -1,
          std::to_string(scan.stray_count) + " stray bytes between blocks, the first at offset " +
              std::to_string(scan.first_stray) + "; some browsers stop reading there");
    // A trailer ending at offset 98 in a file of 100 bytes leaves 2 trailing bytes.
    if (scan.trailer && scan.trailer_end < size)
      add("trailing_data", -1,
          std::to_string(size - scan.trailer_end) +
              " bytes after the trailer; viewers ignore them or stop with an error");
    if (!scan.trailer)
      add("missing_trailer", -1,
          "the file ends without a trailer; browsers may treat it as still loading and not "
          "loop it");
  }
};

// Handler for decodes whose messages must not reach the report.
void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

// The length of one pass in milliseconds; the loop count plays no part. Delays of 0 and 1 count as
// 100 ms, matching the short_delay warning, so delays of 0, 5 and 10 give 100 + 50 + 100 = 250.
long duration_as_played(const Gif_Stream* gfs) {
  if (gfs->nimages < 2) return 0;  // a still image does not play
  long ms = 0;
  for (int i = 0; i < gfs->nimages; ++i) {
    const int d = gfs->images[i]->delay;
    ms += d <= 1 ? 100 : 10L * d;
  }
  return ms;
}

bool covers_screen(const Gif_Stream* gfs, const Gif_Image* gfi) {
  return gfi->left == 0 && gfi->top == 0 && gfi->width >= gfs->screen_width &&
         gfi->height >= gfs->screen_height;
}

void describe_stream(ProbeReport& r, Gif_Stream* gfs, const uint8_t* data, size_t size,
                     const ProbeOptions& options, ReadMessages& messages) {
  // This is set before the caller decides whether the file is readable, so a rejected file may
  // still carry stream details.
  r.have_stream = true;
  // The version is the three bytes after the signature, such as "89a". The subtraction is
  // unsigned, so size must be at least 3 here.
  r.version.assign(reinterpret_cast<const char*>(data) + 3, std::min<size_t>(3, size - 3));
  r.screen_width = gfs->screen_width, r.screen_height = gfs->screen_height;
  r.background = gfs->background;
  r.global_colors = gfs->global ? gfs->global->ncol : 0;
  r.loop = gfs->loopcount;
  r.comments = comment_list(gfs->comment);
  r.duration_ms = duration_as_played(gfs);

  const BlockScan scan = scan_blocks(data, size);
  r.extensions = scan.extensions;

  Hazards hazards{gfs, r.warnings};
  std::vector<bool> disposed_to_background;
  bool first_opaque = false;
  for (int i = 0; i < gfs->nimages; ++i) {
    Gif_Image* gfi = gfs->images[i];
    r.frames.push_back(describe_frame(gfi));
    hazards.frame_fields(i, gfi);
    // Recorded before either continue below, so that position i in this list stays frame i even
    // when a frame's pixels are not examined.
    disposed_to_background.push_back(gfi->disposal == 2);

    // Widened before multiplying, so that large declared dimensions cannot overflow.
    const uint64_t pixels = uint64_t(gfi->width) * gfi->height;
    // A limit of 0 means no limit, and pixels already decoded cost nothing more to inspect. If
    // frame 0 is skipped, first_opaque stays false.
    if (!gfi->img && options.max_decode_pixels && pixels > options.max_decode_pixels) continue;
    ValueSet used;
    // tessark stops at a file it gives up on; later frames are still looked at, quietly.
    if (!image_values(gfs, gfi, messages.gave_up() ? quiet : collect_message, used)) continue;
    hazards.pixels(i, gfi, used);
    // A first frame is opaque if it fills the screen and no pixel uses its transparent index;
    // merely declaring such an index does not count against it.
    if (i == 0)
      first_opaque = covers_screen(gfs, gfi) &&
                     (gfi->transparent < 0 || !used[static_cast<size_t>(gfi->transparent)]);
  }
  // More than one image is required, which also makes the access to images[0] valid. A first frame
  // with no transparent index counts as opaque whatever area it covers.
  if (gfs->nimages > 1)
    hazards.background_disposal(disposed_to_background,
                                first_opaque || gfs->images[0]->transparent < 0);
  hazards.file_fields(scan, size);
}

}  // namespace

ProbeReport probe_failure(const std::string& file, uint64_t bytes, const std::string& error) {
  ProbeReport r;
  r.file = file;
  r.bytes = bytes;
  r.errors.push_back(error);
  return r;
}

// Reads the data through the library, collecting messages on the way, then describes the resulting
// stream. Failures are returned inside the report's errors, not thrown or signalled separately.
ProbeReport probe_gif(const uint8_t* data, size_t size, const std::string& file,
                      const std::string& landmark, const ProbeOptions& options) {
  if (size == 0) return probe_failure(file, 0, landmark + ": empty file");
  // The record length is 32 bits, so a larger size would be cut short by the cast below.
  if (size > UINT32_MAX) return probe_failure(file, size, landmark + ": file too large");

  ProbeReport r;
  r.file = file;
  r.bytes = size;
  // The order of these locals matters: they are destroyed in reverse, so the stream goes first,
  // then the scope clears the handler's pointer, and only then does messages go away.
  ReadMessages messages(r.errors);
  CollectScope scope(messages);
  const Gif_Record record{data, static_cast<uint32_t>(size)};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&record, READ_KEEP_COMPRESSED | READ_BORROW_DATA,
                                       landmark.c_str(), collect_message));
  if (gfs) describe_stream(r, gfs.get(), data, size, options, messages);
  // A stream with no images is rejected only if reading it also produced errors; an empty stream
  // without errors counts as readable.
  if (!gfs || (gfs->nimages == 0 && gfs->errors > 0)) {
    r.errors.push_back(landmark + ": file not in GIF format");
    return r;
  }
  r.readable = true;
  return r;
}
