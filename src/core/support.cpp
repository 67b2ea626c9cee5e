// Run state, frames and output settings, diagnostics and progress, and read-error grouping.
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
#include <utility>
#include <vector>

#include "gif_internal.h"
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
// All zero until reset_driver_state passes it to Gif_InitCompressInfo.
Gif_CompressInfo gif_write_info = {};
int error_count = 0;
int no_warnings = 0;

Gif_Stream* input = nullptr;
const char* input_name = nullptr;

// A word's place is its bit number in the FRAME_ set: FRAME_CROP is 0x80, bit 7, and word 7 is
// "crop". A new bit needs its word at the same place.
const char* const frame_option_types[] = {
    "interlace", "disposal", "delay", "transparency", "comment", "name",
    "position", "crop", "extension", "flip", "rotation",
};
const char* const input_option_types[] = {"unoptimization", "color change"};
// Looked up through bit_index in combine_output_options, so the order has to follow the OUTPUT_
// bits and not the promotion order used there.
const char* const output_option_types[] = {
    "loopcount", "logical screen", "optimization", "output file",
    "colormap size", "dither", "colormap", "colormap method",
    "background", "color transformation", "resize", "memory conservation",
    "gamma", "resize method", "resize colors",
};
// Catches a word added or dropped without its bit, but not two words swapped; the order has to be
// checked by eye against the enums.
static_assert(std::size(frame_option_types) == 11 && std::size(input_option_types) == 2 &&
              std::size(output_option_types) == 15);

int next_frame = 0;
int next_input = 0;
// Output options staged in def_output_data since the last combine_output_options, which moves them
// to the active record and clears this set.
int next_output = 0;
// Output options already promoted into active_output_data. A bit that is staged again while set
// here makes combine_output_options warn that the earlier option was overridden.
int active_next_output = 0;
int any_output_successful = 0;
int first_input_frame = 0;
int warn_local_colormaps = 1;

Gt_RunState run_state;

// ---------------------------------------------------------------------------------------------
// Frames, frame sets and output settings

namespace {

// Value initialization zeroes the whole record, so only fields where zero is a real setting need
// -1 for "keep": a delay of 0, for example, is a valid request. Fields such as rotation and
// transparent already mean "no change" at zero.
Gt_Frame start_frame() {
  Gt_Frame fr{};
  fr.use = 1;
  fr.interlacing = -1;
  fr.left = fr.top = -1;
  fr.delay = -1;
  fr.disposal = -1;
  return fr;
}

// Fields not set here stay zero, null or off. The loop count starts at -2 because -1 and 0 are
// taken by "none" and "forever".
Gt_OutputData start_output_data() {
  Gt_OutputData od{};
  od.screen_width = od.screen_height = -1;
  od.loopcount = -2;
  od.dither_name = "none";
  od.colormap_gamma_type = gamma_srgb;
  od.colormap_gamma = 2.2;
  od.scaling = scaling_none;
  od.scale_method = 2;
  return od;
}

// Four leading bytes, the first two of which multiply to the number of one-byte cells: an 8 by 8
// matrix takes 4 + 64 = 68 bytes.
size_t dither_matrix_size(const uint8_t* m) { return 4 + size_t(m[0]) * m[1]; }

// The default record frees its owned matrix when a later --dither replaces it, so the
// active record gets its own copy.
void promote_dither() {
  // Only a matrix of type dither_ordered_new belongs to the record; a built-in one must not be
  // freed. The test needs the old type, so it comes before the assignments below.
  if (active_output_data.dither_type == dither_ordered_new)
    Gif_DeleteArray(const_cast<uint8_t*>(active_output_data.dither_data));
  active_output_data.dither_type = def_output_data.dither_type;
  // Right as it stands for a built-in matrix, which both records may point to. An owned one is
  // replaced by a copy below, so that each record frees its own.
  active_output_data.dither_data = def_output_data.dither_data;
  if (def_output_data.dither_type == dither_ordered_new && def_output_data.dither_data) {
    const size_t n = dither_matrix_size(def_output_data.dither_data);
    uint8_t* copy = Gif_NewArray(uint8_t, n);
    std::memcpy(copy, def_output_data.dither_data, n);
    active_output_data.dither_data = copy;
  }
}

// The new reference is taken before the old one is dropped: if both records hold the same
// colormap, the other order could free it in between. A null default clears the active colormap.
void promote_colormap() {
  Gif_Colormap* cm = def_output_data.colormap_fixed;
  if (cm) cm->refcount++;
  Gif_DeleteColormap(active_output_data.colormap_fixed);
  active_output_data.colormap_fixed = cm;
}

// Copies just the fields that belong to one option, so active settings whose option was not given
// again keep their values. kind must be a single OUTPUT_ bit.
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
    // OUTPUT_COLOR_TRANSFORM is the one OUTPUT_ bit without a case; promotion_order leaves it out
    // as well, so the loop there does not arrive here.
    default: assert(false && "unpromotable output option"); break;
  }
}

// Counts the shifts that bring a single bit down to 1: 0x1000 takes 12, and word 12 of
// output_option_types is "gamma". Both 0 and 1 give 0.
int bit_index(int bit) {
  int i = 0;
  while (bit > 1) bit >>= 1, ++i;
  return i;
}

}  // namespace

// Built by the same functions as the resets, so these records hold their starting values even
// before an initialize function is called.
Gt_Frame def_frame = start_frame();
Gt_OutputData def_output_data = start_output_data();
Gt_OutputData active_output_data = start_output_data();

// Overwrites the record without freeing anything. A comment or extension list still staged in
// def_frame has to be released or handed on beforehand.
void initialize_def_frame() { def_frame = start_frame(); }

// A plain struct copy is enough here because the starting record owns neither a matrix nor a
// colormap; later transfers go through promote_fields, which sorts out ownership.
void initialize_def_output_data() {
  def_output_data = start_output_data();
  active_output_data = def_output_data;
}

Gt_Frameset* new_frameset(int initial_cap) {
  Gt_Frameset* fset = Gif_New(Gt_Frameset);
  fset->count = 0;
  // The capacity must be at least 1, since add_frame grows by doubling and would loop forever on
  // 0.
  fset->cap = initial_cap > 0 ? initial_cap : 1;
  fset->f = Gif_NewArray(Gt_Frame, fset->cap);
  return fset;
}

// The new frame starts as a copy of def_frame, which is how options given earlier on the command
// line reach it. Stream and image may be null; otherwise the frame takes a reference to each,
// which blank_frameset drops. The returned pointer is good only until the set grows.
Gt_Frame* add_frame(Gt_Frameset* fset, Gif_Stream* gfs, Gif_Image* gfi) {
  const int index = fset->count++;
  if (index >= fset->cap) {
    while (index >= fset->cap) {
      // Checked before doubling, because a signed overflow would be undefined. With a capacity of
      // 4, the fifth frame has index 4 and doubles it to 8.
      if (fset->cap > INT_MAX / 2) fatal_error("too many frames");
      fset->cap *= 2;
    }
    Gif_ReArray(fset->f, Gt_Frame, fset->cap);
  }
  if (gfs) gfs->refcount++;
  if (gfi) gfi->refcount++;
  Gt_Frame* fr = &fset->f[index];
  *fr = def_frame;
  // The copy above has just given the name, comment and extensions to this frame. Left in
  // def_frame they would go to the next frame too, and the comment would be freed twice.
  clear_def_frame_once_options();
  fr->stream = gfs;
  fr->image = gfi;
  return fr;
}

// Forgets the pointers without freeing what they point to, so the caller must already have passed
// them to a frame or released them.
void clear_def_frame_once_options() {
  def_frame.name = nullptr;
  def_frame.comment = nullptr;
  def_frame.extensions = nullptr;
}

// Releases what frames f1 to f2 hold, with the range clamped to the set; a null set is accepted.
// Without delete_object the slots and the count stay as they are. Extension lists are not freed
// here: release_frame_extensions does that, and it can reach nested frames only while nest is
// still set.
void blank_frameset(Gt_Frameset* fset, int f1, int f2, int delete_object) {
  if (!fset) return;
  if (delete_object || f2 < 0) f2 = fset->count - 1;
  if (delete_object) f1 = 0;
  for (int i = f1 < 0 ? 0 : f1; i <= f2 && i < fset->count; ++i) {
    Gt_Frame& fr = fset->f[i];
    // The stream holds the image's last reference and frees it with itself.
    if (fr.image && fr.image->refcount > 1) fr.image->refcount--;
    // Has to follow the image's count being lowered, since deleting the stream may free the image.
    Gif_DeleteStream(fr.stream);
    Gif_DeleteComment(fr.comment);
    // delete_object makes the call cover the whole nested set whatever the range says, so the two
    // zeros have no effect.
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

// Cuts the set back to its first f1 frames and keeps the array for reuse. The early return also
// stops the count from being raised to an f1 beyond the end. f1 must not be negative, as it
// becomes the count.
void clear_frameset(Gt_Frameset* fset, int f1) {
  if (f1 >= fset->count) return;
  blank_frameset(fset, f1, -1, 0);
  fset->count = f1;
}

void delete_extension_list(Gif_Extension* gfex) {
  while (gfex) {
    // Read before the node is freed, as the link goes with it.
    Gif_Extension* next = gfex->next;
    Gif_DeleteExtension(gfex);
    gfex = next;
  }
}

// Frames own the extension lists they took; nothing consumes them until output is written.
void release_frame_extensions(Gt_Frameset* fs, int f1) {
  for (int i = f1; i < fs->count; ++i) {
    delete_extension_list(fs->f[i].extensions);
    // Cleared so that a second call over the same frames finds nothing left to free.
    fs->f[i].extensions = nullptr;
    if (fs->f[i].nest) release_frame_extensions(fs->f[i].nest, 0);
  }
}

// A null source gives a zeroed crop. The record lives in run_state until reset_run_state, and its
// address holds when the vector grows because the vector stores pointers to the crops.
Gt_Crop* copy_crop(const Gt_Crop* oc) {
  auto crop = std::make_unique<Gt_Crop>();
  if (oc) *crop = *oc;
  // The copy has yet to be resolved against an output, even if its source already was.
  crop->ready = 0;
  run_state.crops.push_back(std::move(crop));
  return run_state.crops.back().get();
}

// Moves staged output options from def_output_data into active_output_data, one bit at a time.
// With FILE and RESIZE staged (0x408) and RESIZE already active (0x400), the file name is promoted
// silently, the resize warns and then replaces the old one, and active_next_output ends as 0x408.
void combine_output_options() {
  // Each kind copies its own fields, so the order decides only the order of the warnings.
  static const int promotion_order[] = {
      OUTPUT_FILE,          OUTPUT_SCREEN,          OUTPUT_BACKGROUND,    OUTPUT_LOOPCOUNT,
      OUTPUT_OPTIMIZE,      OUTPUT_COLORMAP_SIZE,   OUTPUT_COLORMAP_METHOD, OUTPUT_COLORMAP,
      OUTPUT_DITHER,        OUTPUT_GAMMA,           OUTPUT_RESIZE,        OUTPUT_RESIZE_METHOD,
      OUTPUT_RESIZE_COLORS, OUTPUT_CONSERVE_MEMORY,
  };
  const int recent = next_output;
  // Starting from the active set lets one test find an option that overrides a promoted one. The
  // staged set was saved in recent just before.
  next_output = active_next_output;
  for (int kind : promotion_order) {
    if (!(recent & kind)) continue;
    if (next_output & kind) redundant_option_warning(output_option_types[bit_index(kind)]);
    next_output |= kind;
    promote_fields(kind);
  }
  def_output_data.colormap_fixed = nullptr;
  // The active record now has the name; the default goes on without one, so it is not applied to a
  // later output by accident.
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
// Smaller than the longest prefix and text together (255 + 8191 = 8446), so verror cuts the text
// to what the prefix leaves.
constexpr size_t message_max = 8192;

// Messages may come before the entry has made its parser (and in tests without one); the
// formatter needs a parser for UTF-8 mode and the current option.
const Optr_Parser* message_parser() {
  if (optr) return optr;
  // Built on the first message that finds no parser, then reused. The argument list is static so
  // that it lives as long as the parser.
  static Optr_Parser* fallback = [] {
    static const char* const argv[] = {"tessark", nullptr};
    static const Optr_Option no_options[1] = {};
    return Optr_NewParser(1, argv, 0, no_options);
  }();
  return fallback;
}

// Returns the formatter's result, which verror uses to tell whether the text fitted. Without a
// parser the format is printed unexpanded and the arguments are ignored.
int format_text(char* buf, size_t size, const char* fmt, va_list val) {
  const Optr_Parser* p = message_parser();
  if (!p) return std::snprintf(buf, size, "%s", fmt);  // the directives are not printf's
  return Optr_vsnprintf(p, buf, size, fmt, val);
}

// Does nothing when no progress line is open, so messages can call it freely without leaving blank
// lines.
void end_progress_line() {
  if (verbose_pos) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    verbose_pos = 0;
  }
}

// A landmark passed in wins, even an empty one. The output name stands in only when the caller
// asks for a file and the mode is neither blank nor merge, nested or not. The result is not null,
// so verror may look at its first character.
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
  // An empty format leaves without a trace: nothing is printed and error_count does not move.
  if (!fmt || !*fmt) return;
  landmark = message_landmark(landmark, need_file);

  char prefix[prefix_max];
  const char* kind = seriousness == 3 ? " fatal error: " : seriousness == 1 ? " warning: " : " ";
  // Gives "tessark:in.gif: warning: " with a landmark and "tessark: warning: " without one. An
  // overlong landmark is cut to fit the buffer.
  std::snprintf(prefix, sizeof prefix, "%s:%s%s%s", program_name ? program_name : "", landmark,
                *landmark ? ":" : "", kind);

  char text[text_max];
  const int n = format_text(text, sizeof text, fmt, val);
  size_t len = std::strlen(text);
  // Adds the newline only if the text was not cut and two bytes are free: at most 8190 characters,
  // then the newline at 8190 and the terminator at 8191.
  if (n >= 0 && size_t(n) < text_max - 1 && (len == 0 || text[len - 1] != '\n')) {
    text[len++] = '\n';
    text[len] = 0;
  }

  // Leaves before the progress line is ended, so a silenced warning does not disturb the progress
  // display. Errors and plain messages are not affected by no_warnings.
  if (seriousness == 1 && no_warnings) return;
  if (seriousness >= 2) error_count++;
  end_progress_line();

  char message[message_max];
  const size_t plen = std::strlen(prefix);
  // Cannot wrap around: the prefix has at most 255 characters, so at least 7937 bytes remain for
  // the text.
  const size_t tlen = std::min(len, message_max - plen);
  std::memcpy(message, prefix, plen);
  std::memcpy(message + plen, text, tlen);
  // Prefix and text go out in one call, which keeps a message together instead of writing it in
  // parts.
  std::fwrite(message, 1, plen + tlen, stderr);
}

// Reports and counts the error but returns, so the caller has to decide how to go on; only
// fatal_error ends the run.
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

// With a null landmark this falls back to the active output name under the rules of
// message_landmark.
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

void (*fatal_exit_hook)() = nullptr;

void run_fatal_exit_hook() {
  // The hook is cleared before it is called, so a hook that itself ends in fatal_error does not
  // start itself again.
  if (void (*hook)() = std::exchange(fatal_exit_hook, nullptr)) hook();
}

namespace {

[[noreturn]] void exit_fatally() {
  run_fatal_exit_hook();
  // std::exit, unlike an abort, still runs the registered exit handlers and flushes the open
  // streams.
  std::exit(1);
}

}  // namespace

// The message is written before the hook runs, so whatever the hook reports appears after the
// cause.
void fatal_error(const char* fmt, ...) {
  va_list val;
  va_start(val, fmt);
  verror(nullptr, 0, 3, fmt, val);
  va_end(val);
  exit_fatally();
}

// A rejected option value goes on with its fallback, but the run must not look successful.
void optr_error_handler(Optr_Parser*, const char* message) {
  error_count++;
  end_progress_line();
  std::fputs(message, stderr);
}

// The separating space is counted too, so that no line reaches column 80.
void verbose_open(char open, const char* name) {
  const int len = int(std::strlen(name));
  // The 3 stands for the space, the opening character and the closing one. At column 60 a name of
  // 16 gives 79 and stays on the line; one of 17 gives 80 and starts a new line. A name too long
  // for any line is written whole.
  if (verbose_pos && verbose_pos + len + 3 > 79) {
    std::fputc('\n', stderr);
    verbose_pos = 0;
  } else if (verbose_pos) {
    std::fputc(' ', stderr);
    verbose_pos++;
  }
  std::fputc(open, stderr);
  std::fputs(name, stderr);
  verbose_pos += len + 1;
}

// verbose_open has already kept a column for this character, so no line break is considered here.
void verbose_close(char close) {
  std::fputc(close, stderr);
  verbose_pos++;
}

void verbose_endline() { end_progress_line(); }

void redundant_option_warning(const char* opttype) {
  if (!run_state.redundant_explained)
    warning(0,
            "redundant %s option\n  (The %s option was overridden by another %s option\n"
            "  before it had any effect.)",
            opttype, opttype, opttype);
  else
    warning(0, "redundant %s option", opttype);
  // Set even when no_warnings has swallowed the long form.
  run_state.redundant_explained = true;
}

// value must not be negative, since shifting it right would then not reach 0 and the loop would
// not end. A value of 0x5 warns about names[0] and names[2]; 0 prints nothing. The long form comes
// once per call, not once per run.
void print_useless_options(const char* type_name, int value, const char* const* names) {
  bool explained = false;
  for (int i = 0; (value >> i) != 0; ++i) {
    if (!(value & (1 << i))) continue;
    if (!explained)
      warning(0, "useless %s-related %s option\n  (It didn%,t affect any %s.)", names[i],
              type_name, type_name);
    else
      warning(0, "useless %s-related %s option", names[i], type_name);
    explained = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Read errors, grouped as the GIF library groups them, worded as messages of the program

namespace {

class DriverReadSink : public Gif_ReadMessages::Sink {
  void message(const std::string& landmark, int is_error, const std::string& text,
               int times) override {
    const char* intro = is_error ? "read error: " : "";
    // Both functions have the same signature, so a single pair of calls serves errors, which raise
    // error_count, and warnings, which no_warnings can silence.
    void (*report)(const char*, const char*, ...) = is_error ? lerror : lwarning;
    if (times == 1)
      report(landmark.c_str(), "%s%s", intro, text.c_str());
    else
      report(landmark.c_str(), "%s%s (%d times)", intro, text.c_str(), times);
  }
  void more_errors() override { error(0, "(plus more errors; is this GIF corrupt?)"); }
  // Ends the process, so the GIF reader does not get control back after this call.
  void giving_up(const std::string& landmark) override {
    lerror(landmark.c_str(), "fatal error: too many missing pixels, giving up");
    exit_fatally();
  }
};

// Must stay above read_messages, which takes it at construction; objects in one file are
// constructed in the order they are defined.
DriverReadSink read_sink;
Gif_ReadMessages read_messages(read_sink);

}  // namespace

void gifread_error(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  // Recorded before any filtering, so an input counts as damaged however its messages are grouped
  // later. The set keeps its own copy of the landmark, and repeated errors add nothing.
  if (message && is_error > 0 && gfs && gfs->landmark)
    run_state.damaged_inputs.emplace(gfs->landmark);
  // Dropped before the grouping sees it, so silenced warnings are not collected there either.
  if (no_warnings && is_error == 0) return;
  read_messages.handle(gfs, gfi, is_error, message);
}

// Same signature as gifread_error, for reads whose problems should be neither shown nor counted.
void no_gifread_error(Gif_Stream*, Gif_Image*, int, const char*) {}

// ---------------------------------------------------------------------------------------------
// Escaped output

namespace {

// The backslash is left out because it begins an escape; written bare, it would make the output
// ambiguous.
bool is_plain_byte(uint8_t c) { return c >= 32 && c <= 126 && c != '\\'; }

// The escape for a byte that is not written as itself, with its terminator.
void escape_byte(uint8_t c, char (&out)[5]) {
  static const char letters[] = "abtnvfr";  // bytes 7 to 13
  // Byte 10 picks letters[3] and gives \n; byte 27 has no letter and gives \033. Octal escapes
  // have three digits, so a digit that follows cannot be read as part of them, and the longest
  // form just fills the five bytes.
  if (c >= 7 && c <= 13)
    std::snprintf(out, sizeof out, "\\%c", letters[c - 7]);
  else if (c == '\\')
    std::snprintf(out, sizeof out, "\\\\");
  else
    std::snprintf(out, sizeof out, "\\%03o", c);
}

}  // namespace

// Writes runs of plain bytes in one go and escapes the rest one by one. The bytes a, newline, b, 0
// come out as a\nb; a zero byte anywhere but last appears as \000. A failed write ends the call
// silently, so a caller that cares must check the stream.
void safe_puts(const char* s, uint32_t len, FILE* f) {
  // Unsigned, so that bytes above 127 compare as large values and fit the octal form.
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
  std::fprintf(stderr,
               "Usage: %s [OPTION | FILE | FRAME]...\nTry '%s --help' for more information.\n",
               program_name, program_name);
}

// Goes to standard output as requested help, while short_usage writes to standard error.
void usage() {
  std::printf(
      "'Tessark' manipulates GIF images. Its most common uses include combining\n"
      "single images into animations, adding transparency, optimizing animations for\n"
      "space, and printing information about GIFs.\n"
      "\n"
      "Usage: %s [OPTION | FILE | FRAME]...\n"
      "\n",
      program_name);
  // Written as plain text and not as a format, so a percent sign added here needs no doubling.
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
      "      --color-method METHOD     Set method for choosing reduced colors:\n"
      "                                diversity, blend-diversity, median-cut or\n"
      "                                refine.\n"
      "  -f, --dither                  Dither image after changing colormap.\n"
      "      --gamma G                 Set gamma for color reduction [srgb].\n"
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
// Run state

void reset_run_state() {
  // Frees the crops and names of the previous run, which is why frames that use them must be gone
  // first.
  run_state = Gt_RunState{};
  read_messages = Gif_ReadMessages(read_sink);
}

void reset_driver_state() {
  reset_run_state();
  mode = mode_blank;
  nested_mode = 0;
  infoing = verbosing = unoptimizing = 0;
  gif_read_flags = 0;
  nextfile = files_given = frames_done = 0;
  error_count = 0;
  no_warnings = 0;
  warn_local_colormaps = 1;
  next_frame = next_input = next_output = active_next_output = 0;
  any_output_successful = 0;
  first_input_frame = 0;
  // Only forgets the column; unlike end_progress_line it writes no newline.
  verbose_pos = 0;
  Gif_InitCompressInfo(&gif_write_info);
  // Must agree with the gamma in start_output_data, so that the color code and the default record
  // begin with the same setting.
  kc_set_gamma(gamma_srgb, 2.2);
  initialize_def_frame();
  initialize_def_output_data();
}
