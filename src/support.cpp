// Frames and output settings, diagnostics and progress, and the structured option values.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "tessark.h"

// ---------------------------------------------------------------------------------------------
// Shared driver state

Optr_Parser* optr = nullptr;
int mode = mode_blank;
int nested_mode = 0;
int infoing = 0;
int verbosing = 0;
int unoptimizing = 0;
int gif_read_flags = 0;
int nextfile = 0;
int files_given = 0;
int frames_done = 0;
Gt_Frameset* frames = nullptr;
Gt_Frameset* nested_frames = nullptr;
Gif_CompressInfo gif_write_info = {};
// verror raises this for errors and fatal errors but not for warnings. Messages printed through
// optr_error_handler do not count here.
int error_count = 0;
// Mutes seriousness 1 in verror and read messages with is_error 0 in gifread_error. Errors still
// print.
int no_warnings = 0;

// Frame selections such as #2-5 are resolved against this stream. parse_frame_spec calls
// input_stream(nullptr) to obtain one when it is null and no file has been given.
Gif_Stream* input = nullptr;
const char* input_name = nullptr;

const char* const frame_option_types[] = {
    "interlace", "disposal", "delay", "transparency", "comment", "name",
    "position", "crop", "extension", "flip", "rotation",
};
const char* const input_option_types[] = {"unoptimization", "color change"};
// Order matters: combine_output_options finds an entry by the bit number of its OUTPUT_ constant,
// so entry i must describe the option whose constant is 1 << i.
const char* const output_option_types[] = {
    "loopcount", "logical screen", "optimization", "output file",
    "colormap size", "dither", "colormap", "colormap method",
    "background", "color transformation", "resize", "memory conservation",
    "gamma", "resize method", "resize colors",
};
// Catches an entry added or dropped without thought for the matching constants. It checks the
// counts but not the order.
static_assert(std::size(frame_option_types) == 11 && std::size(input_option_types) == 2 &&
              std::size(output_option_types) == 15);

int next_frame = 0;
int next_input = 0;
// Bits of the output options given since the last combine_output_options, which promotes them and
// sets this back to 0.
int next_output = 0;
// Bits of the output options already promoted into active_output_data. A kind that turns up here
// and in next_output again is reported as redundant.
int active_next_output = 0;
int any_output_successful = 0;

// Stand-ins for tests and tools that link the library without the entry; the entry's
// definitions replace them in the program.
[[gnu::weak]] void redundant_option_warning(const char* opttype) {
  warning(0, "redundant %s option", opttype);
}
[[gnu::weak]] void input_stream(const char*) {}

// ---------------------------------------------------------------------------------------------
// Frames, frame sets and output settings

namespace {

// Every field not set here is zero, which for the transparent color means that the image's own
// transparency stays. The use value must be positive for merger_flatten to pick the frame up.
Gt_Frame start_frame() {
  Gt_Frame fr{};
  fr.use = 1;
  // Minus one stands for "not given" in this and the fields below: apply_frame_options skips
  // negative values, so the image keeps what its file said. Zero could not serve, because a delay
  // or position of 0 is a real request.
  fr.interlacing = -1;
  fr.left = fr.top = -1;
  fr.delay = -1;
  fr.disposal = -1;
  return fr;
}

Gt_OutputData start_output_data() {
  Gt_OutputData od{};
  // Negative sizes leave the screen to be worked out from the images in size_screen.
  od.screen_width = od.screen_height = -1;
  // Minus two means that no loop count was given. merge_frame_interval copies values from -1
  // upwards, so -1 is a real setting and cannot double as the unset mark.
  od.loopcount = -2;
  od.dither_name = "none";
  od.colormap_gamma_type = gamma_srgb;
  od.colormap_gamma = 2.2;
  od.scaling = scaling_none;
  od.scale_method = 2;
  return od;
}

// Crops are shared by any number of frames and live for the run; holding them here keeps
// them reachable without tracking which frame is the last user.
std::vector<std::unique_ptr<Gt_Crop>>& crop_store() {
  // The vector may move its elements when it grows, but the crops themselves stay put behind their
  // unique_ptr, so the plain pointers held by frames remain valid.
  static std::vector<std::unique_ptr<Gt_Crop>> store;
  return store;
}

// The matrix has a header of 4 bytes, whose first two are multiplied to give the number of entries
// that follow. With 8 and 8 in front, the size is 4 + 64 = 68 bytes.
size_t dither_matrix_size(const uint8_t* m) { return 4 + size_t(m[0]) * m[1]; }

// The default record frees its owned matrix when a later --dither replaces it, so the
// active record gets its own copy.
void promote_dither() {
  // Only data of type dither_ordered_new belongs to the record and is freed here. This has to come
  // before the pointer is overwritten, or the old matrix would be lost.
  if (active_output_data.dither_type == dither_ordered_new)
    Gif_DeleteArray(const_cast<uint8_t*>(active_output_data.dither_data));
  // The pointer is taken over as it is, which suffices for the types that do not own their data.
  // For an owned matrix it is replaced below, so that the two records never hold the same array.
  active_output_data.dither_type = def_output_data.dither_type;
  active_output_data.dither_data = def_output_data.dither_data;
  if (def_output_data.dither_type == dither_ordered_new && def_output_data.dither_data) {
    const size_t n = dither_matrix_size(def_output_data.dither_data);
    uint8_t* copy = Gif_NewArray(uint8_t, n);
    std::memcpy(copy, def_output_data.dither_data, n);
    active_output_data.dither_data = copy;
  }
}

// The new reference is counted before the old one is dropped. If the default and the active record
// name the same map, the reverse order could free it just before it is stored again.
void promote_colormap() {
  Gif_Colormap* cm = def_output_data.colormap_fixed;
  if (cm) cm->refcount++;
  Gif_DeleteColormap(active_output_data.colormap_fixed);
  active_output_data.colormap_fixed = cm;
}

// Copies the fields that belong to one option and leaves the rest of the active record alone, so
// settings from earlier options survive. The kind must be a single OUTPUT_ bit; a new output
// option needs a case here and a place in promotion_order.
void promote_fields(int kind) {
  Gt_OutputData& a = active_output_data;
  const Gt_OutputData& d = def_output_data;
  switch (kind) {
    case OUTPUT_FILE: a.output_name = d.output_name; break;
    case OUTPUT_SCREEN:
      a.screen_width = d.screen_width;
      a.screen_height = d.screen_height;
      break;
    case OUTPUT_BACKGROUND: a.background = d.background; break;
    case OUTPUT_LOOPCOUNT: a.loopcount = d.loopcount; break;
    case OUTPUT_OPTIMIZE: a.optimizing = d.optimizing; break;
    case OUTPUT_COLORMAP_SIZE: a.colormap_size = d.colormap_size; break;
    case OUTPUT_COLORMAP_METHOD: a.colormap_algorithm = d.colormap_algorithm; break;
    case OUTPUT_COLORMAP: promote_colormap(); break;
    case OUTPUT_DITHER: promote_dither(); break;
    case OUTPUT_GAMMA:
      a.colormap_gamma_type = d.colormap_gamma_type;
      a.colormap_gamma = d.colormap_gamma;
      break;
    case OUTPUT_RESIZE:
      a.scaling = d.scaling;
      a.resize_width = d.resize_width;
      a.resize_height = d.resize_height;
      a.scale_x = d.scale_x;
      a.scale_y = d.scale_y;
      break;
    case OUTPUT_RESIZE_METHOD: a.scale_method = d.scale_method; break;
    case OUTPUT_RESIZE_COLORS: a.scale_colors = d.scale_colors; break;
    case OUTPUT_CONSERVE_MEMORY: a.conserve_memory = d.conserve_memory; break;
    default: assert(!"unpromotable output option"); break;
  }
}

// Counts the shifts needed to bring the bit down to 1, so 1 gives 0 and 8 gives 3. It expects a
// single set bit, and the result is used as an index into output_option_types.
int bit_index(int bit) {
  int i = 0;
  while (bit > 1) bit >>= 1, ++i;
  return i;
}

}  // namespace

// The template that add_frame copies into each new frame. Frame options given before a file are
// gathered here.
Gt_Frame def_frame = start_frame();
// Gathers output options as they are given. They take effect for an output once
// combine_output_options has moved them into active_output_data.
Gt_OutputData def_output_data = start_output_data();
Gt_OutputData active_output_data = start_output_data();

void initialize_def_frame() { def_frame = start_frame(); }

void initialize_def_output_data() {
  def_output_data = start_output_data();
  active_output_data = def_output_data;
}

// A capacity below 1 is raised to 1, because add_frame grows the array by doubling and zero would
// stay zero. Slots at or past count hold nothing meaningful until add_frame fills them.
Gt_Frameset* new_frameset(int initial_cap) {
  Gt_Frameset* fset = Gif_New(Gt_Frameset);
  fset->count = 0;
  fset->cap = initial_cap > 0 ? initial_cap : 1;
  fset->f = Gif_NewArray(Gt_Frame, fset->cap);
  return fset;
}

// The frame counts its own references on the stream and the image, which blank_frameset or
// release_frame gives back; both arguments may be null. The returned pointer leads into the array,
// so it holds only until the next add_frame on the same set, which may move the array.
Gt_Frame* add_frame(Gt_Frameset* fset, Gif_Stream* gfs, Gif_Image* gfi) {
  const int index = fset->count++;
  if (index >= fset->cap) {
    while (index >= fset->cap) {
      // Tested before doubling, since a capacity above INT_MAX / 2 would overflow.
      if (fset->cap > INT_MAX / 2) fatal_error("too many frames");
      fset->cap *= 2;
    }
    Gif_ReArray(fset->f, Gt_Frame, fset->cap);
  }
  if (gfs) gfs->refcount++;
  if (gfi) gfi->refcount++;
  Gt_Frame* fr = &fset->f[index];
  *fr = def_frame;
  // The copy above handed the name, comment and extensions to this frame. They must leave the
  // template at once, or the next frame would hold the same pointers and the comment would be
  // freed twice.
  clear_def_frame_once_options();
  fr->stream = gfs;
  fr->image = gfi;
  return fr;
}

// Clears the pointers without freeing what they lead to, since by now the new frame has taken them
// over.
void clear_def_frame_once_options() {
  def_frame.name = nullptr;
  def_frame.comment = nullptr;
  def_frame.extensions = nullptr;
}

// Empties the frames f1 to f2, both included, where a negative f2 means up to the last one. With
// delete_object the range is ignored, and the whole set goes along with its array. A null set is
// accepted.
void blank_frameset(Gt_Frameset* fset, int f1, int f2, int delete_object) {
  if (!fset) return;
  if (delete_object || f2 < 0) f2 = fset->count - 1;
  if (delete_object) f1 = 0;
  // Both ends are held within the set, so a range reaching too far is cut short, and an empty set,
  // where f2 becomes -1, runs no step.
  for (int i = f1 < 0 ? 0 : f1; i <= f2 && i < fset->count; ++i) {
    Gt_Frame& fr = fset->f[i];
    // The stream holds the image's last reference and frees it with itself.
    if (fr.image && fr.image->refcount > 1) fr.image->refcount--;
    Gif_DeleteStream(fr.stream);
    Gif_DeleteComment(fr.comment);
    // Nested sets belong to their frame and are deleted whole, down through further levels.
    if (fr.nest) blank_frameset(fr.nest, 0, 0, 1);
    fr.image = nullptr;
    fr.stream = nullptr;
    fr.comment = nullptr;
    fr.nest = nullptr;
  }
  if (delete_object) {
    Gif_DeleteArray(fset->f);
    Gif_Delete(fset);
  }
}

// Keeps the first f1 frames and drops the rest; the array keeps its capacity for later frames.
void clear_frameset(Gt_Frameset* fset, int f1) {
  // Without this test, an f1 beyond the end would raise count over slots that were never filled.
  if (f1 >= fset->count) return;
  blank_frameset(fset, f1, -1, 0);
  fset->count = f1;
}

// Gives a frame a crop it can change without affecting the frames that share the old one. A null
// argument yields a blank crop. The store owns the result, so callers must not free it.
Gt_Crop* copy_crop(const Gt_Crop* oc) {
  auto crop = std::make_unique<Gt_Crop>();
  if (oc) *crop = *oc;
  // The copied rectangle may have been resolved for other frames. Zero makes merge_frame_interval
  // work it out again from the spec values.
  crop->ready = 0;
  crop_store().push_back(std::move(crop));
  return crop_store().back().get();
}

// Moves the options gathered since the last call from the default record to the active one. An
// option that was already active is reported as redundant, and the newer value wins.
void combine_output_options() {
  static const int promotion_order[] = {
      OUTPUT_FILE,          OUTPUT_SCREEN,          OUTPUT_BACKGROUND,    OUTPUT_LOOPCOUNT,
      OUTPUT_OPTIMIZE,      OUTPUT_COLORMAP_SIZE,   OUTPUT_COLORMAP_METHOD, OUTPUT_COLORMAP,
      OUTPUT_DITHER,        OUTPUT_GAMMA,           OUTPUT_RESIZE,        OUTPUT_RESIZE_METHOD,
      OUTPUT_RESIZE_COLORS, OUTPUT_CONSERVE_MEMORY,
  };
  // The new bits are set aside because next_output serves as the running set of options already in
  // force. If the screen size was active and the screen size and a resize are new, the loop warns
  // once, for "logical screen", and promotes both.
  const int recent = next_output;
  next_output = active_next_output;
  for (int kind : promotion_order) {
    if (!(recent & kind)) continue;
    if (next_output & kind) redundant_option_warning(output_option_types[bit_index(kind)]);
    next_output |= kind;
    promote_fields(kind);
  }
  // The active record now holds the map and the output name, so the default record lets go of them
  // and a later output starts without them.
  def_output_data.colormap_fixed = nullptr;
  def_output_data.output_name = nullptr;
  active_next_output |= next_output;
  next_output = 0;
}

// ---------------------------------------------------------------------------------------------
// Messages and progress

namespace {

int verbose_pos = 0;  // column of the open progress line; 0: none open

constexpr size_t prefix_max = 256;   // 255 characters and the terminator
constexpr size_t text_max = 8192;    // 8191 characters and the terminator
constexpr size_t message_max = 8192;

// Messages may come before the entry has made its parser (and in tests without one); the
// formatter needs a parser for UTF-8 mode and the current option.
const Optr_Parser* message_parser() {
  if (optr) return optr;
  static Optr_Parser* fallback = [] {
    // Static storage lets the argument vector and the option table live as long as the fallback
    // parser, which is made once and kept.
    static const char* const argv[] = {"tessark", nullptr};
    static const Optr_Option no_options[1] = {};
    return Optr_NewParser(1, argv, 0, no_options);
  }();
  return fallback;
}

int format_text(char* buf, size_t size, const char* fmt, va_list val) {
  const Optr_Parser* p = message_parser();
  if (!p) return std::snprintf(buf, size, "%s", fmt);  // the directives are not printf's
  return Optr_vsnprintf(p, buf, size, fmt, val);
}

// Messages share stderr with the progress display. Closing an open progress line first makes a
// message start in column 0.
void end_progress_line() {
  if (verbose_pos) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    verbose_pos = 0;
  }
}

// An explicit landmark wins. The name of the current output is used only when the caller asks for
// it and neither the mode nor the nested mode is merging. The result is never null, so verror can
// test its first character directly.
const char* message_landmark(const char* landmark, int need_file) {
  if (landmark) return landmark;
  if (need_file && active_output_data.active_output_name && mode != mode_blank &&
      mode != mode_merge && nested_mode != mode_merge)
    return active_output_data.active_output_name;
  return "";
}

}  // namespace

void verror(const char* landmark, int need_file, int seriousness, const char* fmt,
            va_list val) {
  // An empty format prints nothing and does not raise error_count.
  if (!fmt || !*fmt) return;
  landmark = message_landmark(landmark, need_file);

  char prefix[prefix_max];
  // Seriousness 1 is a warning, 2 an error and 3 a fatal error. Level 2 carries no word of its
  // own, and level 3 does not end the program here; fatal_error does that after the message is
  // out.
  const char* kind = seriousness == 3 ? " fatal error: " : seriousness == 1 ? " warning: " : " ";
  std::snprintf(prefix, sizeof prefix, "%s:%s%s%s", program_name ? program_name : "", landmark,
                *landmark ? ":" : "", kind);

  char text[text_max];
  const int n = format_text(text, sizeof text, fmt, val);
  size_t len = std::strlen(text);
  // The newline needs a free byte before the terminator, so it is added for texts of up to 8190
  // characters. A text that already ends in a newline does not get a second one.
  if (n >= 0 && size_t(n) < text_max - 1 && (len == 0 || text[len - 1] != '\n')) {
    text[len++] = '\n';
    text[len] = 0;
  }

  // Muted warnings leave before end_progress_line, so they do not break an open progress line.
  if (seriousness == 1 && no_warnings) return;
  if (seriousness >= 2) error_count++;
  end_progress_line();

  char message[message_max];
  const size_t plen = std::strlen(prefix);
  // The prefix is kept whole and the text gives way: a prefix of 255 characters leaves 8192 - 255
  // = 7937 bytes for the text. The joined message has no terminator, which is why it is written by
  // length.
  const size_t tlen = std::min(len, message_max - plen);
  std::memcpy(message, prefix, plen);
  std::memcpy(message + plen, text, tlen);
  std::fwrite(message, 1, plen + tlen, stderr);
}

void error(int need_file, const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(nullptr, need_file, 2, fmt, val);
  va_end(val);
}

void warning(int need_file, const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(nullptr, need_file, 1, fmt, val);
  va_end(val);
}

// Passing 1 for need_file lets a null landmark fall back to the name of the current output, as
// message_landmark decides. The error is counted and control returns to the caller.
void lerror(const char* landmark, const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(landmark, 1, 2, fmt, val);
  va_end(val);
}

void lwarning(const char* landmark, const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(landmark, 1, 1, fmt, val);
  va_end(val);
}

// Does not return, so callers such as add_frame can rely on the condition they tested before
// calling it.
void fatal_error(const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(nullptr, 0, 3, fmt, val);
  va_end(val);
  std::exit(1);
}

// The option parser delivers finished text with its own prefix and line end, so it is passed on
// unchanged.
void optr_error_handler(Optr_Parser*, const char* message) {
  end_progress_line();
  std::fputs(message, stderr);
}

// The separating space is counted too, so that no line reaches column 80.
void verbose_open(char open, const char* name) {
  const int len = int(std::strlen(name));
  // The 3 stands for the separating space, the opening character and the closing one that
  // verbose_close will add. At column 60 a name of 16 characters gives 79 and stays on the line,
  // while one of 17 gives 80 and starts a new line. A name longer than a line is still printed
  // whole.
  if (verbose_pos && verbose_pos + len + 3 > 79) {
    std::fputc('\n', stderr);
    verbose_pos = 0;
  } else if (verbose_pos) {
    std::fputc(' ', stderr);
    verbose_pos++;
  }
  std::fputc(open, stderr);
  std::fputs(name, stderr);
  // Counts the name and the opening character; the space was counted above, and verbose_close
  // counts its own character.
  verbose_pos += len + 1;
}

void verbose_close(char close) {
  std::fputc(close, stderr);
  verbose_pos++;
}

void verbose_endline() { end_progress_line(); }

// ---------------------------------------------------------------------------------------------
// Read errors: runs of one message become one line, and a run stops reporting after ten
// distinct messages, since a badly damaged file produces thousands.

namespace {

constexpr int distinct_message_cap = 10;
// Reports of up to this many missing pixels are ordinary read errors. One more ends the program.
constexpr long fatal_missing_pixels = 10000;

// Holds back the latest message until it is known how often it repeats. The buffers have the same
// size as the local ones in gifread_error, which copies them whole. The count of different errors
// is not reset between files, so the limit applies to the entire run of the program.
struct ReadErrorState {
  // True while last_message waits to be printed or counted further.
  bool pending = false;
  char last_message[256] = {};
  char last_landmark[256] = {};
  int last_is_error = 0;
  int same_error_count = 0;
  int different_error_count = 0;
};
ReadErrorState read_errors;

void print_pending_read_error() {
  ReadErrorState& st = read_errors;
  const char* intro = st.last_is_error ? "read error: " : "";
  // Errors go through lerror so that they raise error_count, and the rest through lwarning. A
  // message repeated three times ends in "(3 times)".
  void (*report)(const char*, const char*, ...) = st.last_is_error ? lerror : lwarning;
  if (st.same_error_count == 1)
    report(st.last_landmark, "%s%s", intro, st.last_message);
  else
    report(st.last_landmark, "%s%s (%d times)", intro, st.last_message, st.same_error_count);
  st.pending = false;
}

// "missing N pixels of image data" with N above the limit.
bool too_many_missing_pixels(const char* message) {
  if (std::strncmp(message, "missing ", 8) != 0) return false;
  const char* digits = message + 8;
  // strtol would accept leading spaces and a sign, so the first character has to be a digit.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE has to be
  // removed first. A number too large for long then counts as above the limit.
  errno = 0;
  const long n = std::strtol(digits, &end, 10);
  const bool huge = errno == ERANGE;
  // "missing 10001 pixels of image data" passes, while the same text with 10000 does not.
  return (huge || n > fatal_missing_pixels) && std::strncmp(end, " pixels", 7) == 0;
}

void read_error_landmark(char* buf, size_t size, Gif_Stream* gfs, Gif_Image* gfi) {
  const char* name = gfs && gfs->landmark ? gfs->landmark : "<unknown>";
  int which = -1;
  if (gfs && gfi) {
    which = Gif_ImageNumber(gfs, gfi);
    // An image that the stream does not list yet is taken to be the next one, and its number is
    // the current image count.
    if (which < 0) which = gfs->nimages;
  }
  // The frame number is left out when there is no image to name or the stream has a single one.
  // Otherwise the result looks like "a.gif:#2".
  if (!gfi || (which == 0 && gfs && gfs->nimages == 1))
    std::snprintf(buf, size, "%s", name);
  else
    std::snprintf(buf, size, "%s:#%d", name, which);
}

}  // namespace

// Takes read messages one at a time and prints a message when a different one follows. A null
// message flushes what is held, so a reader should end with one or the last message stays unseen.
// The flush is muted too if is_error is 0 and warnings are off.
void gifread_error(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  ReadErrorState& st = read_errors;
  if (no_warnings && is_error == 0) return;

  char landmark[256] = {};
  char text[256] = {};
  if (message) {
    read_error_landmark(landmark, sizeof landmark, gfs, gfi);
    std::snprintf(text, sizeof text, "%s", message);
  }

  bool taken = false;
  if (st.pending) {
    // Past the limit, messages are taken in silently and replace the held one, and the final flush
    // drops it unprinted.
    if (st.different_error_count > distinct_message_cap) {
      if (!message) {
        st.pending = false;
        return;
      }
      std::memcpy(st.last_message, text, sizeof text);
      std::memcpy(st.last_landmark, landmark, sizeof landmark);
      st.last_is_error = is_error;
      st.same_error_count++;
      taken = true;
    } else if (message && std::strcmp(text, st.last_message) == 0 &&
               std::strcmp(landmark, st.last_landmark) == 0) {
      // The same text at the same place raises the count. The same text for another frame has a
      // different landmark and starts a new run.
      st.same_error_count++;
      taken = true;
    } else {
      print_pending_read_error();
    }
  }

  if (!taken) {
    if (!message) return;
    // Counts changes of message, not distinct texts, so A, B, A counts as three.
    st.different_error_count++;
    std::memcpy(st.last_message, text, sizeof text);
    std::memcpy(st.last_landmark, landmark, sizeof landmark);
    st.last_is_error = is_error;
    st.same_error_count = 1;
    st.pending = true;
    // The eleventh change prints the note about more errors in place of its own text. The extra
    // increment takes the count to 12, so this test cannot succeed a second time.
    if (st.different_error_count == distinct_message_cap + 1) {
      error(0, "(plus more errors; is this GIF corrupt?)");
      st.different_error_count++;
    }
  }

  if (message && too_many_missing_pixels(message)) {
    // Flushes the message about the missing pixels before the final error so that the two appear
    // in order. The -1 gets the flush past the no_warnings test, which stops calls with is_error
    // 0.
    gifread_error(gfs, gfi, -1, nullptr);
    lerror(landmark, "fatal error: too many missing pixels, giving up");
    std::exit(1);
  }
}

// Handed to the reader where errors were reported before or are summed up by the caller.
void no_gifread_error(Gif_Stream*, Gif_Image*, int, const char*) {}

// ---------------------------------------------------------------------------------------------
// Escaped output

namespace {

// The backslash is not plain although it is printable. Written as itself, it could not be told
// from the start of an escape.
bool is_plain_byte(uint8_t c) { return c >= 32 && c <= 126 && c != '\\'; }

// The escape for a byte that is not written as itself, with its terminator.
void escape_byte(uint8_t c, char (&out)[5]) {
  // Byte 7 gives \a and byte 10 gives \n. Other bytes are written with exactly three octal digits,
  // such as \033 for 27, so a digit that follows in the text cannot be read as part of the escape.
  // Three digits, the backslash and the terminator fill the 5 bytes of out.
  static const char letters[] = "abtnvfr";  // bytes 7 to 13
  if (c >= 7 && c <= 13)
    std::snprintf(out, sizeof out, "\\%c", letters[c - 7]);
  else if (c == '\\')
    std::snprintf(out, sizeof out, "\\\\");
  else
    std::snprintf(out, sizeof out, "\\%03o", c);
}

}  // namespace

// Writes plain bytes in runs and the others as escapes, for data that may hold zero bytes and is
// therefore given with its length. The four bytes a, b, newline, zero come out as ab\n with the
// last byte dropped; a zero further forward is written as \000. A failed write ends the output
// early.
void safe_puts(const char* s, uint32_t len, FILE* f) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  uint32_t i = 0;
  while (i < len) {
    uint32_t run = i;
    while (run < len && is_plain_byte(p[run])) ++run;
    if (run > i && std::fwrite(p + i, 1, run - i, f) != run - i) return;
    i = run;
    if (i == len) break;
    if (p[i] == 0 && i + 1 == len) break;  // a terminator, not content
    char esc[5];
    escape_byte(p[i], esc);
    if (std::fputs(esc, f) == EOF) return;
    ++i;
  }
}

// ---------------------------------------------------------------------------------------------
// Usage texts

void short_usage() {
  // Goes to stderr, while the full help text goes to stdout, where it can be piped into a pager.
  std::fprintf(stderr,
               "Usage: %s [OPTION | FILE | FRAME]...\nTry '%s --help' for more information.\n",
               program_name, program_name);
}

void usage() {
  std::printf(
      "'Tessark' manipulates GIF images. Its most common uses include combining\n"
      "single images into animations, adding transparency, optimizing animations for\n"
      "space, and printing information about GIFs.\n"
      "\n"
      "Usage: %s [OPTION | FILE | FRAME]...\n"
      "\n",
      program_name);
  // The body is plain text and not a format, so a percent sign added to it prints as itself. The
  // program name is left to the printf calls around it.
  std::fputs(
      "Mode options: at most one, before any filenames.\n"
      "  -m, --merge                   Merge mode: combine inputs, write stdout.\n"
      "  -b, --batch                   Batch mode: modify inputs, write back to\n"
      "                                same filenames.\n"
      "  -e, --explode                 Explode mode: write N files for each input,\n"
      "                                one per frame, to 'input.frame-number'.\n"
      "  -E, --explode-by-name         Explode mode, but write 'input.name'.\n"
      "\n"
      "General options: Also --no-OPTION for info and verbose.\n"
      "  -I, --info                    Print info about input GIFs. Two -I's means\n"
      "                                normal output is not suppressed.\n"
      "      --color-info, --cinfo     --info plus colormap details.\n"
      "      --extension-info, --xinfo --info plus extension details.\n"
      "      --size-info, --sinfo      --info plus compression information.\n"
      "  -V, --verbose                 Prints progress information.\n"
      "  -h, --help                    Print this message and exit.\n"
      "      --version                 Print version number and exit.\n"
      "  -o, --output FILE             Write output to FILE.\n"
      "  -w, --no-warnings             Don't report warnings.\n"
      "      --conserve-memory         Conserve memory at the expense of speed.\n"
      "      --multifile               Support concatenated GIF files.\n"
      "\n"
      "Frame selections:               #num, #num1-num2, #num1-, #name\n"
      "\n"
      "Frame change options:\n"
      "  --delete FRAMES               Delete FRAMES from input.\n"
      "  --insert-before FRAME GIFS    Insert GIFS before FRAMES in input.\n"
      "  --append GIFS                 Append GIFS to input.\n"
      "  --replace FRAMES GIFS         Replace FRAMES with GIFS in input.\n"
      "  --done                        Done with frame changes.\n"
      "\n"
      "Image options: Also --no-OPTION and --same-OPTION.\n"
      "  -B, --background COL          Make COL the background color.\n"
      "      --crop X,Y+WxH, --crop X,Y-X2,Y2\n"
      "                                Crop the image.\n"
      "      --crop-transparency       Crop transparent borders off the image.\n"
      "      --flip-horizontal, --flip-vertical\n"
      "                                Flip the image.\n"
      "  -i, --interlace               Turn on interlacing.\n"
      "  -S, --logical-screen WxH      Set logical screen to WxH.\n"
      "  -p, --position X,Y            Set frame position to (X,Y).\n"
      "      --rotate-90, --rotate-180, --rotate-270, --no-rotate\n"
      "                                Rotate the image.\n"
      "  -t, --transparent COL         Make COL transparent.\n"
      "\n"
      "Extension options: Also --no-OPTION and --same-OPTION.\n"
      "  -x, --app-extension N D       Add an app extension named N with data D.\n"
      "  -c, --comment TEXT            Add a comment before the next frame.\n"
      "      --extension N D           Add an extension number N with data D.\n"
      "  -n, --name TEXT               Set next frame's name.\n"
      "\n"
      "Animation options: Also --no-OPTION and --same-OPTION.\n"
      "  -d, --delay TIME              Set frame delay to TIME (in 1/100sec).\n"
      "  -D, --disposal METHOD         Set frame disposal to METHOD.\n"
      "  -l, --loopcount[=N]           Set loop extension to N (default forever).\n"
      "  -O, --optimize[=LEVEL]        Optimize output GIFs.\n"
      "  -U, --unoptimize              Unoptimize input GIFs.\n"
      "\n"
      "Whole-GIF options: Also --no-OPTION.\n"
      "      --careful                 Write larger GIFs that avoid bugs in other\n"
      "                                programs.\n"
      "      --change-color COL1 COL2  Change COL1 to COL2 throughout.\n"
      "  -k, --colors N                Reduce the number of colors to N.\n"
      "      --color-method METHOD     Set method for choosing reduced colors.\n"
      "  -f, --dither                  Dither image after changing colormap.\n"
      "      --gamma G                 Set gamma for color reduction [2.2].\n"
      "      --lossy[=STRENGTH]        Order pixel patterns to create smaller\n"
      "                                GIFs at cost of artifacts and noise.\n"
      "      --resize WxH              Resize the output GIF to WxH.\n"
      "      --resize-width W          Resize to width W and proportional height.\n"
      "      --resize-height H         Resize to height H and proportional width.\n"
      "      --resize-fit WxH          Resize if necessary to fit within WxH.\n"
      "      --scale XFACTOR[xYFACTOR] Scale the output GIF by XFACTORxYFACTOR.\n"
      "      --resize-method METHOD    Set resizing method.\n"
      "      --resize-colors N         Resize can add new colors up to N.\n"
      "      --transform-colormap CMD  Transform each output colormap by shell CMD.\n"
      "      --use-colormap CMAP       Set output GIF's colormap to CMAP, which can\n"
      "                                be 'web', 'gray', 'bw', or a GIF file.\n"
      "\n"
      "Report problems and suggestions through the project's issue tracker.\n",
      stdout);
  std::printf("Too much information? Try '%s --help | more'.\n", program_name);
}

// ---------------------------------------------------------------------------------------------
// Structured option values

int frame_spec_1 = 0;
// The selection includes both ends, and a single frame has the same number in both.
int frame_spec_2 = 0;
// Set only when the frame was found by name. It points into the option's own text and is not a
// copy.
const char* frame_spec_name = nullptr;
// The parsers below leave their results in these variables, and a failed parse may already have
// changed some of them. Use the values only after the parser has returned 1, and before the next
// option of the same form is parsed.
int dimensions_x = 0;
int dimensions_y = 0;
int position_x = 0;
int position_y = 0;
Gif_Color parsed_color = {};
Gif_Color parsed_color2 = {};
double parsed_scale_factor_x = 0;
double parsed_scale_factor_y = 0;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtol, kept within +-INT_MAX so that negating a result can never overflow.
int read_int(const char* s, const char** end) {
  // Text without a number gives 0 with end left at s, which is how callers notice a missing value.
  // "3000000000" comes out as 2147483647.
  char* e;
  long v = std::strtol(s, &e, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < -INT_MAX) v = -INT_MAX;
  *end = e;
  return int(v);
}

// strtod for decimal text only: hexadecimal, infinite and not-a-number forms read as
// nothing, so that "0x2" is 0 by 2 and a factor is always finite.
double read_real(const char* s, const char** end) {
  // The pointer t only inspects the start of the text; the conversion itself begins again at s, so
  // that the sign is taken into account.
  const char* t = s;
  while (std::isspace(static_cast<unsigned char>(*t))) ++t;
  if (*t == '+' || *t == '-') ++t;
  // Asks for a digit, or a point followed by a digit, so ".5" is read, while "inf", "nan" and a
  // lone "." are not. An end equal to s tells the caller that nothing was read.
  if (!is_digit(*t) && !(*t == '.' && is_digit(t[1]))) {
    *end = s;
    return 0;
  }
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    *end = t + 1;
    return 0;
  }
  char* e;
  const double v = std::strtod(s, &e);
  // A decimal number can still be too large, as "1e999" is. It is treated as unreadable rather
  // than passed on as infinity.
  if (!std::isfinite(v)) {
    *end = s;
    return 0;
  }
  *end = e;
  return v;
}

// Reads a number with an optional divisor, so "3/4" gives 0.75. With a missing or zero divisor, as
// in "3/0", end stays at the slash, and parse_scale_factor then rejects the text for what is left
// over.
double strtod_fraction(const char* s, const char** end) {
  double v = read_real(s, end);
  if (*end != s && **end == '/') {
    const char* denom_start = *end + 1;
    const char* denom_end;
    const double d = read_real(denom_start, &denom_end);
    if (denom_end != denom_start && d != 0) {
      v /= d;
      *end = denom_end;
    }
  }
  return v;
}

// Returns 0, the failure result of the option parsers, so that they can report and fail in one
// statement. A zero complain makes the failure silent.
int reject(Optr_Parser* p, int complain, const char* fmt, const char* arg) {
  if (complain) Optr_OptionError(p, fmt, arg);
  return 0;
}

// The WxH form shared by dimensions and the X,Y+WxH rectangle.
bool read_dimensions(const char* s) {
  // An underscore leaves one dimension open and is stored as 0, so "_x200" gives 0 and 200. The
  // second character must be x, or the underscore goes to read_int, which reads nothing and leaves
  // it to fail the test for x.
  if (s[0] == '_' && s[1] == 'x') {
    dimensions_x = 0;
    ++s;
  } else {
    dimensions_x = read_int(s, &s);
  }
  if (*s != 'x') return false;
  ++s;
  if (s[0] == '_' && s[1] == 0) {
    dimensions_y = 0;
    ++s;
  } else {
    dimensions_y = read_int(s, &s);
  }
  // Anything after the second number, as in "10x20y", makes the form invalid.
  return *s == 0;
}

// A frame number: digits, or '-' and digits counting back from the end.
bool read_frame_number(const char*& s, int nimages, int* out) {
  if (is_digit(*s)) {
    *out = read_int(s, &s);
    return true;
  }
  // With 10 images, "-1" gives 10 - 1 = 9, the last frame. The result may fall below 0 for larger
  // numbers; parse_frame_spec checks the range afterwards.
  if (*s == '-' && is_digit(s[1])) {
    *out = nimages + read_int(s, &s);
    return true;
  }
  return false;
}

// Expects a hexadecimal digit and does not check it. Both callers have measured the text with
// hex_digits before.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

const char hex_digits[] = "0123456789ABCDEFabcdef";

bool read_hex_color(const char* digits, Gif_Color* c) {
  const size_t n = std::strspn(digits, hex_digits);
  // The digits must split into three equal groups and reach the end of the text.
  if (n == 0 || digits[n] != 0 || n % 3 != 0) return false;
  const size_t per = n / 3;
  uint8_t comp[3];
  // One digit per color is doubled by the factor 17, so F becomes 255 and 8 becomes 136, and "F80"
  // gives 255, 136, 0. With two or more digits per group the first two count: a group FF80 gives
  // 255.
  for (int k = 0; k < 3; ++k) {
    const char* g = digits + k * per;
    comp[k] = uint8_t(per == 1 ? hex_value(g[0]) * 17 : hex_value(g[0]) * 16 + hex_value(g[1]));
  }
  *c = Gif_Color{};
  c->c.comp.red = comp[0];
  c->c.comp.green = comp[1];
  c->c.comp.blue = comp[2];
  return true;
}

bool in_byte_range(int v) { return v >= 0 && v <= 255; }

bool read_decimal_color(const char* s, Gif_Color* c) {
  const int a = read_int(s, &s);
  *c = Gif_Color{};
  // A lone number is a colormap index rather than a color. It is kept in pixel, with haspixel set
  // to mark it.
  if (*s == 0) {
    if (!in_byte_range(a)) return false;
    c->haspixel = 1;
    c->pixel = uint32_t(a);
    return true;
  }
  int rgb[3] = {a, 0, 0};
  for (int k = 1; k < 3; ++k) {
    if (*s != ',' && *s != '/') return false;
    const char* start = s + 1;
    rgb[k] = read_int(start, &s);
    // Rejects an empty part, as in "1,,2", which read_int would otherwise deliver as 0.
    if (s == start) return false;
  }
  if (*s != 0) return false;
  // Checked before the casts below, which would turn 256 into 0 without notice.
  for (int v : rgb)
    if (!in_byte_range(v)) return false;
  c->c.comp.red = uint8_t(rgb[0]);
  c->c.comp.green = uint8_t(rgb[1]);
  c->c.comp.blue = uint8_t(rgb[2]);
  return true;
}

// Step 7 of a frame selection: the whole text after '#' names a frame.
int frame_spec_by_name(Optr_Parser* p, const char* name, int complain) {
  Gif_Image* gfi = Gif_GetNamedImage(input, name);
  if (gfi) {
    frame_spec_name = name;
    frame_spec_1 = frame_spec_2 = Gif_ImageNumber(input, gfi);
    return 1;
  }
  // A negative complain asks for this special result in place of a message. It lets the caller
  // tell an unknown name from the other failures, which return 0.
  if (complain < 0) return -97;
  return reject(p, complain, "no frame named %<#%s%>", name);
}

}  // namespace

// Accepts "#2", "#2-5", "#3-", counts from the end such as "#-1", and names. Numbers are tried
// first. Text that does not fit a numeric form to its end is looked up whole as a name, so
// "#3-intro" can still find a frame called "3-intro".
int parse_frame_spec(Optr_Parser* p, const char* arg, int complain, void*) {
  frame_spec_1 = 0;
  frame_spec_2 = -1;
  frame_spec_name = nullptr;

  if (!input) {
    // Files were given but none is open as input, so there is nothing to select from, and the
    // selection fails without a message.
    if (files_given) return 0;
    input_stream(nullptr);
    if (!input) return 0;
  }
  if (arg[0] != '#') {
    if (complain) Optr_OptionError(p, "frame specifications must start with #");
    return 0;
  }

  const int nimages = input->nimages;
  const char* name = arg + 1;
  // Moves along while the numbers are read; name stays at the start for the lookup by name and for
  // messages.
  const char* c = name;
  // A number sets both ends to the same frame, and a range replaces the second end below. For
  // "#2-5" the ends are first 2 and 2, then 2 and 5.
  if (read_frame_number(c, nimages, &frame_spec_1)) {
    frame_spec_2 = frame_spec_1;
  } else if (*c != '-' && *c != 0) {
    return frame_spec_by_name(p, name, complain);
  }

  if (*c == '-') {
    if (frame_spec_2 > 0 || c[1] != 0) {
      ++c;
      // An open range ends at the last frame. If other text follows the dash, c stays on it, and
      // the test after this block turns to the lookup by name.
      if (!read_frame_number(c, nimages, &frame_spec_2)) frame_spec_2 = nimages - 1;
    } else {
      return frame_spec_by_name(p, name, complain);
    }
  }
  if (*c != 0) return frame_spec_by_name(p, name, complain);

  // Each end is checked on its own, so "#5-2" is accepted and keeps its order. A bare "#" fails
  // here because the second end is still -1.
  if (frame_spec_1 >= 0 && frame_spec_1 < nimages && frame_spec_2 >= 0 &&
      frame_spec_2 < nimages)
    return 1;
  if (complain)
    Optr_OptionError(p, "frame %<#%s%> out of range, image has %d frames", name, nimages);
  return 0;
}

int parse_dimensions(Optr_Parser* p, const char* arg, int complain, void*) {
  if (read_dimensions(arg)) return 1;
  return reject(p, complain, "invalid dimensions %<%s%> (want WxH)", arg);
}

// Negative coordinates are accepted, so "10,-5" is valid here.
int parse_position(Optr_Parser* p, const char* arg, int complain, void*) {
  const char* s;
  position_x = read_int(arg, &s);
  if (*s == ',') {
    position_y = read_int(s + 1, &s);
    if (*s == 0) return 1;
  }
  return reject(p, complain, "invalid position %<%s%> (want 'X,Y')", arg);
}

// One factor serves both directions: "1/2" gives 0.5 by 0.5, and "1/2x3" gives 0.5 by 3.
int parse_scale_factor(Optr_Parser* p, const char* arg, int complain, void*) {
  const char* s;
  parsed_scale_factor_x = strtod_fraction(arg, &s);
  if (*s == 0) {
    parsed_scale_factor_y = parsed_scale_factor_x;
    return 1;
  }
  if (*s == 'x') {
    parsed_scale_factor_y = strtod_fraction(s + 1, &s);
    if (*s == 0) return 1;
  }
  return reject(p, complain, "invalid scale factor %<%s%> (want XxY)", arg);
}

namespace {

// Takes three forms: "WxH" placed at 0,0, "X,Y+WxH", and two corners as "X1,Y1-X2,Y2". The first
// number is read before the form is known, and the character after it decides.
bool read_rectangle(const char* s) {
  const int x1 = read_int(s, &s);
  if (*s == 'x') {
    dimensions_x = x1;
    dimensions_y = read_int(s + 1, &s);
    position_x = position_y = 0;
    return *s == 0;
  }
  if (*s != ',') return false;
  const int y1 = read_int(s + 1, &s);
  position_x = x1;
  position_y = y1;
  if (*s == '+') return read_dimensions(s + 1);
  if (*s != '-') return false;
  const int x2 = read_int(s + 1, &s);
  if (*s != ',') return false;
  const int y2 = read_int(s + 1, &s);
  // A positive second corner must lie beyond the first, and the first corner may not be negative.
  // "10,20-110,70" gives the position 10,20 and the size 100 by 50.
  if (*s != 0 || x1 < 0 || y1 < 0 || (x2 > 0 && x2 <= x1) || (y2 > 0 && y2 <= y1))
    return false;
  dimensions_x = x2 > 0 ? x2 - x1 : -x2;
  dimensions_y = y2 > 0 ? y2 - y1 : -y2;
  return true;
}

}  // namespace

int parse_rectangle(Optr_Parser* p, const char* arg, int complain, void*) {
  if (read_rectangle(arg)) return 1;
  return reject(p, complain, "invalid rectangle %<%s%> (want X1,Y1-X2,Y2 or X1,Y1+WxH", arg);
}

int parse_color(Optr_Parser* p, const char* arg, int complain, void*) {
  if (arg[0] == '#') {
    if (read_hex_color(arg + 1, &parsed_color)) return 1;
    return reject(p, complain, "invalid color %<%s%> (want #RGB or #RRGGBB)", arg);
  }
  // The text must start with a digit, so a leading sign or space is refused here, although
  // read_int would accept it.
  if (is_digit(arg[0]) && read_decimal_color(arg, &parsed_color)) return 1;
  return reject(p, complain, "invalid color %<%s%>", arg);
}

int parse_two_colors(Optr_Parser* p, const char* arg, int complain, void*) {
  if (!parse_color(p, arg, complain, nullptr)) return 0;
  // parse_color stores its result in parsed_color, so the first color has to be set aside before
  // the second is parsed.
  const Gif_Color first = parsed_color;
  // The option parser hands over one argument, so the second color is taken from the command line
  // here.
  const char* second = Optr_Shift(p, 0);
  if (!second) {
    if (complain) Optr_OptionError(p, "%<%O%> takes two color arguments");
    return 0;
  }
  if (!parse_color(p, second, complain, nullptr)) return 0;
  parsed_color2 = parsed_color;
  // Puts the first color back, which leaves the pair in command-line order in parsed_color and
  // parsed_color2.
  parsed_color = first;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Colormap files

namespace {

constexpr int max_colormap_colors = 256;
constexpr size_t colormap_line_max = 8192;  // 8191 characters and the terminator

// Rounds to the nearest value, so 127.5 gives 128. The limits are applied before the cast because
// converting a double outside the range of uint8_t is undefined.
uint8_t text_component(double v) {
  if (!(v > 0)) return 0;  // negative, and not-a-number
  if (v >= 255) return 255;
  return uint8_t(v + 0.5);
}

// Unlike read_hex_color, this allows other text after white space, so a color may be followed by a
// remark, and it takes exactly 3 or 6 digits.
bool hex_color_line(const char* line, Gif_Color* c) {
  if (line[0] != '#') return false;
  const char* digits = line + 1;
  const size_t n = std::strspn(digits, hex_digits);
  const char after = digits[n];
  if ((n != 3 && n != 6) || (after != 0 && !std::isspace(static_cast<unsigned char>(after))))
    return false;
  for (int k = 0; k < 3; ++k) {
    const int v = n == 3 ? hex_value(digits[k]) * 17
                         : hex_value(digits[2 * k]) * 16 + hex_value(digits[2 * k + 1]);
    (k == 0 ? c->c.comp.red : k == 1 ? c->c.comp.green : c->c.comp.blue) = uint8_t(v);
  }
  return true;
}

bool color_line(const char* line, Gif_Color* c) {
  *c = Gif_Color{};
  double r, g, b;
  // Three numbers make a color, and whatever follows them on the line is ignored. A line that
  // starts with # fails this scan and is tried as hexadecimal.
  if (std::sscanf(line, "%lg %lg %lg", &r, &g, &b) == 3) {
    c->c.comp.red = text_component(r);
    c->c.comp.green = text_component(g);
    c->c.comp.blue = text_component(b);
    return true;
  }
  return hex_color_line(line, c);
}

// Reads one line into buf; the rest of an over-long line is skipped.
bool read_line(FILE* f, char* buf, size_t size) {
  if (!std::fgets(buf, int(size), f)) return false;
  const size_t len = std::strlen(buf);
  // A full buffer without a newline means that the line goes on. Without the skip, its tail would
  // come back as the next line and could be taken for a color.
  if (len > 0 && buf[len - 1] != '\n' && len + 1 == size) {
    int ch;
    while ((ch = std::getc(f)) != EOF && ch != '\n') {
    }
  }
  return true;
}

Gif_Colormap* read_text_colormap(FILE* f, const char* landmark) {
  Gif_ColormapPtr cm(Gif_NewFullColormap(0, max_colormap_colors));
  std::vector<char> line(colormap_line_max);
  while (read_line(f, line.data(), line.size())) {
    Gif_Color c;
    // Lines that hold no color are passed over, so blank lines and remarks may stand between
    // colors.
    if (!color_line(line.data(), &c)) continue;
    // The 257th color is reported as an error, and the map is still returned with the first 256.
    if (cm->ncol == max_colormap_colors) {
      lerror(landmark, "maximum 256 colors allowed in colormap");
      return cm.release();
    }
    cm->col[cm->ncol++] = c;
  }
  if (cm->ncol == 0) {
    lerror(landmark, "file not in colormap format");
    return nullptr;
  }
  return cm.release();
}

Gif_Colormap* read_gif_colormap(FILE* f, const char* landmark) {
  // Only the color tables matter, so the images stay compressed. Read errors are silenced one by
  // one and summed up in the warning below.
  Gif_StreamPtr gfs(Gif_FullReadFile(f, READ_KEEP_COMPRESSED, landmark, no_gifread_error));
  if (!gfs) {
    lerror(landmark, "file not in GIF format");
    return nullptr;
  }
  // A table without entries is no palette either.
  auto usable = [](const Gif_Colormap* cm) { return cm && cm->ncol > 0 ? cm : nullptr; };
  const Gif_Colormap* src = usable(gfs->global);
  // Without a usable global table, the local table of the first image is taken.
  if (!src && gfs->nimages > 0) src = usable(gfs->images[0]->local);
  if (!src) {
    lerror(landmark, "can%,t use as palette (no global color table)");
    return nullptr;
  }
  if (gfs->errors) lwarning(landmark, "there were errors reading this GIF");
  // The source table goes away with the stream at the end of this function, so the caller gets a
  // copy of its own.
  return Gif_CopyColormap(src);
}

}  // namespace

// Returns a new colormap, or null after a reported error. A null name or "-" means standard input,
// unless the caller passes an open file. A file passed in stays open and remains the caller's to
// close.
Gif_Colormap* read_colormap_file(const char* name, FILE* f) {
  const bool named = name && std::strcmp(name, "-") != 0;
  const char* landmark = named ? name : "<stdin>";
  bool close_at_end = false;
  if (!f && named) {
    f = std::fopen(name, "rb");
    if (!f) {
      lerror(landmark, "%s", std::strerror(errno));
      return nullptr;
    }
    close_at_end = true;
  } else if (!f) {
    // Standard input stays open: a later read of it must not meet a closed stream.
    f = stdin;
  }

  if (verbosing) verbose_open('<', landmark);
  // The first byte decides the format without using it up: a GIF starts with G, while a text color
  // starts with a number or #. One pushed-back byte is what ungetc guarantees. An empty file goes
  // to the text reader, which reports it.
  const int first = std::getc(f);
  if (first != EOF) std::ungetc(first, f);
  Gif_Colormap* cm =
      first == 'G' ? read_gif_colormap(f, landmark) : read_text_colormap(f, landmark);
  if (verbosing) verbose_close('>');
  if (close_at_end) std::fclose(f);
  return cm;
}

// ---- Output stream assembly ----
// Turns a range of frames into one new output stream: flattening nested frame sets, resolving
// shared crops, applying every frame's options in a fixed order, then sizing the screen and
// choosing the background.

#include <deque>
#include <string>
#include <unordered_set>

// The frames of the output being built, in order. The array holds pointers into frame sets and
// owns none of them, so no frame may be added to those sets while it is in use. The array itself
// is kept for the next output.
Gt_Frame** merger = nullptr;
int nmerger = 0;
int mergercap = 0;

namespace {

// Counted in the units of area_measure, about 1024 pixels each, so the limit lies near 210 million
// pixels.
constexpr long long huge_area_measure = 204800;
// Resolved crop coordinates are kept within this magnitude: every image lies inside
// 0..131070, so larger values clip the same way, and later arithmetic cannot overflow.
constexpr long long crop_coordinate_limit = 1 << 24;

// These flags last for the entire run, so the long explanation appears once and later outputs get
// the short form.
bool background_irrelevance_explained = false;
bool background_conflict_explained = false;

// Names a replaced frame passes to its single nested frame; frames point at their names, and
// they must outlive the frame set.
std::deque<std::string>& inherited_names() {
  // A deque does not move its strings when more are added at the end, so the c_str pointers handed
  // to frames stay valid. A vector could move short strings and leave those pointers dangling.
  static std::deque<std::string> names;
  return names;
}

// What the steps of one output share. The stream is borrowed from merge_frame_interval, which owns
// it until it returns. A positive compress_immediately makes the steps drop pixels as soon as they
// are done with them.
struct Assembly {
  Gif_Stream* out;
  const Gt_OutputData* output_data;
  int compress_immediately;
  // Input images already decoded for this output. Conserving memory can force a second
  // decoding of the same data, which must not report its read errors again.
  std::unordered_set<const Gif_Image*> decoded;
};

// Returns true when this call gave the image its pixels.
bool decode_source(Assembly& as, Gif_Stream* gfs, Gif_Image* gfi) {
  // False also tells the caller that the pixels were there before, so it must not release them:
  // someone else may still need them.
  if (gfi->img) return false;
  const bool first = as.decoded.insert(gfi).second;
  (void)Gif_FullUncompressImage(gfs, gfi, first ? nullptr : no_gifread_error);
  if (!gfi->img) {
    // No data to decode: a blank image still keeps the frame's place.
    Gif_ReleaseUncompressedImage(gfi);
    Gif_CreateUncompressedImage(gfi, 0);
    // At least one byte is cleared, even for an image without area.
    std::memset(gfi->image_data, 0, std::max<size_t>(size_t(gfi->width) * gfi->height, 1));
  }
  return true;
}

// A delay given as an option wins over the one stored in the image. Zero counts as given.
int effective_delay(const Gt_Frame* fr) { return fr->delay >= 0 ? fr->delay : fr->image->delay; }

int effective_disposal(const Gt_Frame* fr) {
  return fr->disposal >= 0 ? fr->disposal : fr->image->disposal;
}

bool covers_screen(const Gif_Image* gfi, const Gif_Stream* gfs) {
  return gfi->left == 0 && gfi->top == 0 && gfi->width == gfs->screen_width &&
         gfi->height == gfs->screen_height;
}

// Index of c in gfcm, or -1 after a located error; what names the color's use.
int find_color_or_error(const Gif_Color& c, const Gif_Colormap* gfcm, const char* landmark,
                        const char* what) {
  const int ncol = gfcm ? gfcm->ncol : 0;
  // With haspixel 2 the color is already an index and has only to lie within the map; otherwise
  // the map is searched. A missing map counts as empty, so both ways end in an error.
  if (c.haspixel == 2) {
    if (c.pixel < uint32_t(ncol)) return int(c.pixel);
    lerror(landmark, "%s color out of range", what);
    return -1;
  }
  const int i = gfcm ? Gif_FindColor(gfcm, &c) : -1;
  if (i < 0) lerror(landmark, "%s color not in colormap", what);
  return i;
}

// Sets the image's transparent index from the frame's option: 255 means no transparency, 0 leaves
// the image as it is, and other values name a color to look up. The image may be shared with other
// frames, so the old index is returned and callers put it back when done.
int apply_frame_transparent(Gif_Stream* gfs, Gif_Image* gfi, Gt_Frame* fr) {
  const int old_transparent = gfi->transparent;
  const int hp = fr->transparent.haspixel;
  if (hp == 255) {
    gfi->transparent = -1;
  } else if (hp != 0) {
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs->global;
    const int i = find_color_or_error(fr->transparent, gfcm, gfs->landmark, "transparent");
    gfi->transparent = int16_t(i);
    if (i < 0) fr->transparent.haspixel = 0;  // the error is reported once
  }
  return old_transparent;
}

void mark_used_background_color(Gt_Frame* fr) {
  Gif_Stream* gfs = fr->stream;
  Gif_Image* gfi = fr->image;
  const int hp = fr->transparent.haspixel;
  // When the frame ends up transparent, the background shows through as transparent and its color
  // is not needed.
  if (hp == 255 || (hp == 0 && gfi->transparent >= 0)) return;
  // An opaque frame that fills the screen and is not cleared to the background hides it
  // completely.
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

// Marks the colors this frame uses in its input's colormaps. The frame's transparent index is in
// place during the scan, because that index does not count as a used color, and is taken back
// afterwards.
void mark_frame_colors(Assembly& as, Gt_Frame* fr) {
  Gif_Stream* gfs = fr->stream;
  Gif_Image* gfi = fr->image;
  const int old_transparent = apply_frame_transparent(gfs, gfi, fr);
  // Pixels are decoded only when some color is still unmarked, which saves work for later frames
  // that share a full colormap.
  const bool decoded_here = colors_left_to_mark(gfs, gfi) && decode_source(as, gfs, gfi);
  mark_used_colors(gfs, gfi, fr->crop, as.compress_immediately);
  if (decoded_here && as.compress_immediately) Gif_ReleaseUncompressedImage(gfi);
  gfi->transparent = int16_t(old_transparent);
  mark_used_background_color(fr);
}

// ---- crops

int constrain(int low, int x, int high) { return x < low ? low : x > high ? high : x; }

int clamp_coordinate(long long v) {
  return int(std::clamp(v, -crop_coordinate_limit, crop_coordinate_limit));
}

// Starts inside out, with the top at INT_MAX and the bottom at 0. A bottom above the top therefore
// shows that no rectangle was added. Right and bottom edges are exclusive.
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
  // The rectangle is in screen coordinates and the pixels are not, so the image's offset is taken
  // off at each access. The top is trimmed first. The bottom and right loops stop with one row or
  // column left, and a frame found empty from the top returns before its columns are read.
  const int x0 = gfi->left, y0 = gfi->top;
  while (tt < bb && tt < found.t && row_is(gfi, tt - y0, t)) ++tt;
  while (bb > tt + 1 && bb > found.b && row_is(gfi, bb - 1 - y0, t)) --bb;
  if (tt >= bb) return;
  while (ll < rr && ll < found.l && column_is(gfi, ll - x0, tt - y0, bb - y0, t)) ++ll;
  while (rr > ll + 1 && rr > found.r && column_is(gfi, rr - 1 - x0, tt - y0, bb - y0, t)) --rr;
}

// Shrinks a crop to the smallest rectangle that holds the visible content of every frame sharing
// it, so that all of them are cut alike. An opaque frame counts with its full area and need not be
// decoded.
void crop_to_content(Assembly& as, Gt_Crop* crop) {
  const int have_l = crop->x, have_t = crop->y;
  const int have_r = crop->x + crop->w, have_b = crop->y + crop->h;
  Bounds found;
  for (int i = 0; i < nmerger; ++i) {
    Gt_Frame* fr = merger[i];
    if (fr->crop != crop) continue;
    // Once the content reaches all four sides, further frames cannot enlarge it.
    if (found.t <= have_t && found.l <= have_l && found.b >= have_b && found.r >= have_r) break;
    Gif_Image* gfi = fr->image;
    // Limits the image's rectangle to the crop. With a crop from 10 to 110 and an image from 0 to
    // 50, the part looked at runs from 10 to 50.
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
  // No frame had visible content, so the crop becomes empty.
  if (found.b < found.t) {
    crop->w = crop->h = 0;
  } else {
    crop->x = found.l;
    crop->y = found.t;
    crop->w = found.r - found.l;
    crop->h = found.b - found.t;
  }
}

// Turns the requested crop into screen coordinates, measured against the area covered together by
// the frames that share it. Afterwards ready is 1, or 2 after an error; either value keeps the
// crop from being analyzed and reported again for the other frames.
void analyze_crop(Assembly& as, Gt_Crop* crop) {
  Bounds area;
  const Gt_Frame* last = nullptr;
  for (int i = 0; i < nmerger; ++i) {
    const Gt_Frame* fr = merger[i];
    if (fr->crop != crop) continue;
    const Gif_Image* gfi = fr->image;
    // Frames whose position is an offset count with their stream's full screen, not with the
    // rectangle of their image.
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
  // A size of 0 or less is measured from the far edge. With the area ending at 200, x at 20 and a
  // requested width of -10, the width is -10 + 200 - 20 = 170.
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
  // Trimming comes last because it starts from the resolved rectangle. The offsets set above keep
  // the position from before trimming.
  if (crop->transparent_edges) crop_to_content(as, crop);
}

// ---- per-frame steps

void copy_stream_extensions(Gif_Stream* out, const Gt_Frame* fr, int pos) {
  const int j = Gif_ImageNumber(fr->stream, fr->image);
  if (j < 0) return;
  for (const Gif_Extension* e = fr->stream->extensions; e; e = e->next) {
    // An extension's position is the number of the image it stands before, so only those in front
    // of this frame's image go along.
    if (e->position != j) continue;
    Gif_Extension* copy = Gif_NewExtension(e->kind, e->appname, e->applength);
    // The input stream may be freed once its frames are merged, so the data is copied. Setting
    // free_data lets the output release its copy later.
    if (e->data && e->length > 0) {
      copy->data = Gif_NewArray(uint8_t, e->length);
      std::memcpy(copy->data, e->data, e->length);
      copy->free_data = Gif_Free;
    }
    copy->length = copy->data ? e->length : 0;
    copy->packetized = e->packetized;
    (void)Gif_AddExtension(out, copy, pos);
  }
}

void move_frame_extensions(Gif_Stream* out, Gt_Frame* fr, int pos) {
  while (Gif_Extension* e = fr->extensions) {
    // The frame lets go of the extension before the output takes it, since adding it to the
    // output's list changes its next pointer.
    fr->extensions = e->next;
    e->next = nullptr;
    (void)Gif_AddExtension(out, e, pos);
  }
}

void add_comments(Gif_Comment*& dest, const Gif_Comment* src) {
  if (!src) return;
  if (!dest) dest = Gif_NewComment();
  merge_comments(dest, src);
}

// The folded frame's time goes to the image before it, and its comments to the frame after.
void fix_total_crop(Gif_Stream* out, const Gif_Image* cropped, Gt_Frame* fr, int index) {
  // With no frame to follow, the comments have nowhere to go and are dropped.
  if (index + 1 < nmerger) {
    Gt_Frame* next = merger[index + 1];
    if (!fr->no_comments) add_comments(next->comment, cropped->comment);
    add_comments(next->comment, fr->comment);
  }
  Gif_DeleteComment(fr->comment);
  fr->comment = nullptr;
  if (fr->delay < 0) fr->delay = cropped->delay;
  // Needs at least one image in the output. merge_frame sees to that by asking crop_image to
  // preserve a frame while the output is empty.
  Gif_Image* prev = out->images[out->nimages - 1];
  prev->delay = uint16_t(unsigned(prev->delay) + unsigned(fr->delay));
  // Tells set_background that this frame has no image in the output.
  fr->total_crop = 1;
}

// Only enlarges the screen, so after the last frame it fits the largest one.
void handle_screen(Gif_Stream* out, int width, int height) {
  out->screen_width = uint16_t(std::max<int>(out->screen_width, width));
  out->screen_height = uint16_t(std::max<int>(out->screen_height, height));
}

// The flips come before the rotation, and both work on the input's screen size so that the frame's
// position moves along with its pixels. A quarter turn swaps the sides: a 320 by 200 input asks
// for a screen of 200 by 320.
void flip_and_rotate(Gif_Stream* out, Gif_Image* gfi, const Gt_Frame* fr) {
  const int W = fr->stream->screen_width, H = fr->stream->screen_height;
  if (fr->flip_horizontal) flip_image(gfi, W, H, 0);
  if (fr->flip_vertical) flip_image(gfi, W, H, 1);
  if (fr->rotation == 1 || fr->rotation == 3) {
    (void)rotate_image(gfi, W, H, int(fr->rotation));
    handle_screen(out, H, W);
  } else {
    // Half a turn is the same as flipping in both directions, and the screen keeps its shape.
    if (fr->rotation == 2) {
      flip_image(gfi, W, H, 0);
      flip_image(gfi, W, H, 1);
    }
    handle_screen(out, W, H);
  }
}

// Positions wrap at 16 bits; option values may be near the int limit.
uint16_t position16(int value, int offset) { return uint16_t(unsigned(value) + unsigned(offset)); }

void apply_frame_options(Gif_Image* gfi, Gt_Frame* fr) {
  // A request for no name wins over a given one. The old identifier is freed in both cases.
  if (fr->name || fr->no_name) {
    Gif_DeleteArray(gfi->identifier);
    gfi->identifier = fr->no_name ? nullptr : Gif_CopyString(fr->name);
  }
  // Removes the comments that came with the input before the frame's own are added, so the latter
  // survive.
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
  // With an offset the option is added to the position the image already has: 10 on an image at 5
  // gives 15. Without one it replaces the position.
  if (fr->left >= 0) gfi->left = position16(fr->left, fr->position_is_offset ? gfi->left : 0);
  if (fr->top >= 0) gfi->top = position16(fr->top, fr->position_is_offset ? gfi->top : 0);
  if (fr->delay >= 0) gfi->delay = uint16_t(fr->delay);
  if (fr->disposal >= 0) gfi->disposal = uint8_t(fr->disposal);
}

// Leaves the image in one form, compressed when memory is being conserved and as pixels otherwise.
void store_output_image(Assembly& as, Gif_Image* gfi) {
  if (gfi->img) {
    if (as.compress_immediately > 0) {
      // A failed compression keeps the pixels rather than leave the image without data.
      if (Gif_FullCompressImage(as.out, gfi, &gif_write_info) && gfi->compressed)
        Gif_ReleaseUncompressedImage(gfi);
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
  // Here haspixel 2 stands for a transparent background, 1 for a real color and 0 for none known.
  // This differs from its meaning as an option, so the step must follow the last use of the
  // frame's transparency setting. set_background reads the result.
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
  // The image's count includes this frame. Above 1, others hold it too, and at 1 the frame is the
  // last holder and deletes it.
  if (gfi->refcount > 1) {
    if (--gfi->refcount == 1) {
      // Only the input stream holds it now: no other frame of this output needs the data.
      Gif_ReleaseUncompressedImage(gfi);
      Gif_ReleaseCompressedImage(gfi);
    }
  } else {
    Gif_DeleteImage(gfi);
  }
  Gif_DeleteStream(fr->stream);
  // Null pointers mark the frame as used up, and merger_flatten skips it from now on.
  fr->image = nullptr;
  fr->stream = nullptr;
}

// Carries one frame into the output and then gives up its input. The order matters: the crop works
// on source pixels, the flips and turns on the merged image, and the position and interlacing
// options follow before the image is compressed.
void merge_frame(Assembly& as, int index, int all_same_compressed_ok) {
  Gt_Frame* fr = merger[index];
  Gif_Stream* gfs = fr->stream;
  Gif_Image* srci = fr->image;
  Gif_Stream* out = as.out;

  // Extensions stand before the next output image, which a folded frame never makes.
  if (!fr->no_extensions) copy_stream_extensions(out, fr, out->nimages);
  move_frame_extensions(out, fr, out->nimages);

  Gif_ImagePtr cropped;
  Gif_Image* work = srci;
  bool folded = false;
  if (fr->crop) {
    // Decoding the source rather than the copy keeps read errors at the source's frame number.
    const bool decoded_here = decode_source(as, gfs, srci);
    // The crop is applied to a copy, since other frames may share the source image.
    cropped.reset(Gif_CopyImage(srci));
    if (decoded_here && as.compress_immediately) Gif_ReleaseUncompressedImage(srci);
    work = cropped.get();
    // Asks for the frame to be kept even if nothing of it is left. The first image has none before
    // it to take over its time, and a frame without delay has no time to pass on.
    const int preserve = out->nimages == 0 || effective_delay(fr) == 0;
    if (!crop_image(work, fr->crop, preserve)) {
      fix_total_crop(out, work, fr, index);
      folded = true;
    }
  } else {
    (void)decode_source(as, gfs, srci);
  }

  if (!folded) {
    const int old_transparent = apply_frame_transparent(gfs, work, fr);
    // Reusing the compressed bytes is ruled out when the interlacing changes or the frame is
    // flipped or turned, because the bytes hold the pixels in their old order.
    const bool same_ok = (fr->interlacing < 0 || fr->interlacing == work->interlace) &&
                         !fr->flip_horizontal && !fr->flip_vertical && fr->rotation == 0 &&
                         all_same_compressed_ok;
    Gif_Image* gfi = merge_image(out, gfs, work, fr, same_ok);
    work->transparent = int16_t(old_transparent);
    flip_and_rotate(out, gfi, fr);
    // Runs after the turn, so a given position refers to the finished frame and is not turned with
    // it.
    apply_frame_options(gfi, fr);
    store_output_image(as, gfi);
  }

  // Reads the input stream, so it has to come before release_frame.
  record_input_background(fr);
  cropped.reset();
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
    // Only the color itself is taken over; the haspixel mark from the input would be wrong in the
    // output's colormap.
    Gif_Color c{};
    c.c = bg.c;
    return Gif_AddColor(global, &c, -1);
  }
  return find_color_or_error(bg, global, out->landmark, "background");
}

// Uses the requested background if there is one, and otherwise the one recorded from the inputs.
// It runs when all frames are merged, because it compares the output's images with its final
// screen.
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
      warn_once(background_irrelevance_explained,
                "irrelevant background color\n  (The background will appear transparent "
                "because  the first image contains transparency.)",
                "irrelevant background color");
    // A color missing from the colormap has been reported by now, and index 0 takes its place.
    const int i = find_color_or_error(want, out->global, out->landmark, "background");
    out->background = uint8_t(i >= 0 ? i : 0);
    return;
  }

  Gif_Color chosen{};
  bool have_color = false, want_transparent = false, conflict = false;
  int j = 0;
  // Walks frames and output images side by side. Folded frames have no image, so they are passed
  // over without advancing j, or later images would be paired with the wrong frames.
  for (int i = 0; i < nmerger && j < out->nimages; ++i) {
    const Gt_Frame* fr = merger[i];
    if (fr->total_crop) continue;
    const Gif_Image* gfi = out->images[j];
    // The background matters where a frame is cleared to it, or where the first image leaves part
    // of the screen open.
    const bool relevant = gfi->disposal == 2 || (j == 0 && !covers_screen(gfi, out));
    ++j;
    if (!relevant) continue;
    const Gif_Color& bg = fr->transparent;
    if (bg.haspixel == 2) {
      if (have_color) conflict = true;
      else want_transparent = true;
    } else if (want_transparent) {
      conflict = true;
    } else if (bg.haspixel == 1) {
      // The first relevant color is chosen, and a later different one is a conflict. So is a mix
      // of transparent and colored backgrounds, in either order. Frames without a known background
      // have no say.
      if (!have_color) {
        chosen = bg;
        have_color = true;
      } else if (!Gif_ColorEq(&chosen, &bg)) {
        conflict = true;
      }
    }
  }
  // A transparent background needs a first image with transparency, so an opaque first image
  // counts as a conflict too.
  if (conflict || (want_transparent && !first_transparent))
    warn_once(background_conflict_explained,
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
  // When the first and last frame share a crop, the screen starts from the crop's size. With
  // trimmed edges it starts from 0 and is worked out from the images. The frames have been
  // released by now, but crops live for the run.
  if (crop && crop == merger[nmerger - 1]->crop) {
    const bool edges = crop->transparent_edges;
    out->screen_width = uint16_t(edges ? 0 : std::clamp(crop->w, 0, 65535));
    out->screen_height = uint16_t(edges ? 0 : std::clamp(crop->h, 0, 65535));
  }
  // A size given by the user replaces what was worked out, and is held to the 16 bits that a GIF
  // screen size has.
  if (od->screen_width >= 0) out->screen_width = uint16_t(std::min(od->screen_width, 65535));
  if (od->screen_height >= 0) out->screen_height = uint16_t(std::min(od->screen_height, 65535));
  Gif_CalculateScreenSize(out, 0);
}

// Images without a local colormap need some global one to be valid.
void ensure_global_colors(Gif_Stream* out) {
  if (out->global->ncol > 0) return;
  for (int i = 0; i < out->nimages; ++i)
    if (!out->images[i]->local) {
      // Black and white make a small valid table. One image without a local colormap is enough to
      // need it, so the search ends there.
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
    // Each image counts at least 1, so many tiny frames add up as well. An image of 100 by 100
    // gives 10000 / 1024 = 9, plus 1 makes 10. Summing in 64 bits leaves room for large sets.
    sum += (long long)gfi->width * gfi->height / 1024 + 1;
  }
  return sum;
}

void merge_input_streams(Gif_Stream* out) {
  // Several frames can come from one stream. Marking all the streams first and clearing the mark
  // after a merge makes each stream count once.
  for (int i = 0; i < nmerger; ++i) merger[i]->stream->userflags = 1;
  for (int i = 0; i < nmerger; ++i) {
    Gt_Frame* fr = merger[i];
    if (fr->stream->userflags == 1) {
      Gif_CalculateScreenSize(fr->stream, 0);
      merge_stream(out, fr->stream, fr->no_comments);
      fr->stream->userflags = 0;
    }
    if (fr->image->local) unmark_colors_2(fr->image->local);
  }
}

}  // namespace

// The capacity starts at 16 and doubles. The frame is not copied, so changes made through merger
// reach the frame set.
void merger_add(Gt_Frame* fp) {
  if (nmerger >= mergercap) {
    if (mergercap > INT_MAX / 2) fatal_error("too many frames");
    mergercap = mergercap ? mergercap * 2 : 16;
    Gif_ReArray(merger, Gt_Frame*, mergercap);
  }
  merger[nmerger++] = fp;
}

// Puts the frames in output order: the frames nested in a frame come before the frame itself. Both
// ends are included and must lie within the set.
void merger_flatten(Gt_Frameset* fset, int f1, int f2) {
  assert(f1 >= 0 && f2 < fset->count);
  for (int i = f1; i <= f2; ++i) {
    Gt_Frame* fr = &fset->f[i];
    Gt_Frameset* nest = fr->nest;
    if (nest && nest->count > 0) {
      // A frame replaced by a single one passes on its delay, disposal and name where the new
      // frame has none of its own. With several nested frames nothing is passed on.
      if (fr->use < 0 && nest->count == 1 && fr->image) {
        Gt_Frame* nf = &nest->f[0];
        if (nf->delay < 0) nf->delay = fr->image->delay;
        if (nf->disposal < 0) nf->disposal = fr->image->disposal;
        if (!nf->name && !nf->no_name && fr->image->identifier) {
          inherited_names().emplace_back(fr->image->identifier);
          nf->name = inherited_names().back().c_str();
        }
      }
      merger_flatten(nest, 0, nest->count - 1);
    }
    // A frame merged into an earlier output has nothing left to give.
    if (fr->use > 0 && fr->stream && fr->image) merger_add(fr);
  }
}

// Returns a new stream that the caller owns, or null with an error when no frame is left to write.
// The frames used give up their inputs, so they cannot go into a second output. A negative f2
// means up to the last frame, and huge_stream, if given, tells whether the output passed the size
// limit.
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

  // A large output switches to conserving memory by itself, which is slower, and says so. If the
  // caller asked for it already, there is no warning.
  if (area_measure() > huge_area_measure) {
    if (huge_stream) *huge_stream = 1;
    if (!compress_immediately) {
      warning(1, "huge GIF, conserving memory (processing may take a while)");
      compress_immediately = 1;
    }
  }

  Assembly as{out.get(), output_data, compress_immediately, {}};
  merge_input_streams(out.get());

  int all_same_compressed_ok = output_wants_recompression(output_data);
  // A crop may have been resolved for an earlier output with other frames, so it is reset before
  // the analysis below. A first loop does this for all frames so that a shared crop is then
  // analyzed once.
  for (int i = 0; i < nmerger; ++i) {
    merger[i]->total_crop = 0;
    if (merger[i]->crop) {
      merger[i]->crop->ready = 0;
      all_same_compressed_ok = 0;
    }
  }
  for (int i = 0; i < nmerger; ++i)
    if (merger[i]->crop && merger[i]->crop->ready == 0) analyze_crop(as, merger[i]->crop);

  // Colors are marked for every frame before the first is merged, because merge_frame releases the
  // inputs as it goes.
  for (int i = 0; i < nmerger; ++i) mark_frame_colors(as, merger[i]);

  if (output_data->loopcount >= -1) out->loopcount = output_data->loopcount;
  // Starts from zero so that the size comes from the frames merged below, through handle_screen.
  out->screen_width = out->screen_height = 0;

  for (int i = 0; i < nmerger; ++i) merge_frame(as, i, all_same_compressed_ok);

  // These steps depend on each other: the background check compares images with the final screen
  // size, and it may add a color to the global table, so the test for an empty table comes last.
  size_screen(out.get(), output_data);
  set_background(as);
  ensure_global_colors(out.get());
  return out.release();
}
