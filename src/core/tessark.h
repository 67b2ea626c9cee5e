// The driver's records and shared state: frames, frame sets and output settings, messages
// and progress, structured option values, and the state the entry and the passes share.
//
// Each block names the file that defines it. All of them are in the core library, so that
// tests, fuzz targets and benchmarks run the driver without the executable's own file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "gif.h"
#include "kcolor.h"
#include "optr.h"

// ---------------------------------------------------------------------------------------------
// Frames, frame sets and output settings (support.cpp)

struct Gt_Frameset;
struct Gt_Crop;

enum { info_colormaps = 1, info_extensions = 2, info_sizes = 4 };

struct Gt_Frame {
  Gif_Stream* stream;  // one reference held; none in def_frame
  Gif_Image* image;    // one reference held; none in def_frame
  int use;             // 1 output; 0 left out; -1 replaced by its nested frame set

  const char* name;  // points into the command line; none: keep the image's own
  int no_name;
  Gif_Comment* comment;  // owned; appended to the output image
  int no_comments;

  Gif_Color transparent;  // haspixel 0 keep, 1 RGB, 2 index in pixel, 255 remove
  int interlacing;        // -1 keep, 0 off, 1 on
  int left, top;          // -1 keep; offsets when position_is_offset

  Gt_Crop* crop;  // shared by every frame copied while it was the default's
  int delay;      // -1 keep; hundredths of a second
  int disposal;   // -1 keep; 0..7

  Gt_Frameset* nest;  // inserted before this frame, or replacing it when use is -1
  int explode_by_name;

  int no_extensions;
  Gif_Extension* extensions;  // newest first, through next

  unsigned flip_horizontal : 1;
  unsigned flip_vertical : 1;
  unsigned info_flags : 3;  // info_colormaps | info_extensions | info_sizes
  unsigned position_is_offset : 1;
  unsigned total_crop : 1;

  unsigned rotation;  // 0 none, 1 90, 2 180, 3 270 degrees clockwise

  const char* input_filename;  // none for standard input
};

struct Gt_Frameset {
  int count;
  int cap;
  Gt_Frame* f;  // held by value: a frame's address changes when the array grows
};

struct Gt_Crop {
  int ready;  // 0 unresolved for this output, 1 resolved, 2 did not fit
  int transparent_edges;
  int spec_x, spec_y, spec_w, spec_h;  // as parsed; w, h <= 0 count from the far edge
  int x, y, w, h;                      // resolved, screen coordinates
  int left_offset, top_offset;
};

// gamma_srgb and gamma_numeric come from kcolor.h.
enum { scaling_none = 0, scaling_resize = 1, scaling_scale = 2, scaling_fit = 3 };
enum { optimize_keep_empty = 0x10000 };

struct Gt_OutputData {
  const char* output_name;         // none: standard output
  const char* active_output_name;  // set only while an output is written

  int screen_width, screen_height;  // -1: from the inputs
  Gif_Color background;             // haspixel 0 from inputs, 1 RGB, 2 index in pixel
  int loopcount;                    // -2 inputs', -1 none, 0 forever, n times

  int colormap_size;             // 0: no reduction; 2..256
  Gif_Colormap* colormap_fixed;  // one reference held
  int colormap_algorithm;        // 0 diversity, 1 blend-diversity, 2 median-cut, 3 refine
  int colormap_needs_transparency;

  int dither_type;             // 0: none
  const uint8_t* dither_data;  // ordered dither matrix
  const char* dither_name;

  int colormap_gamma_type;  // gamma_srgb or gamma_numeric
  double colormap_gamma;

  int optimizing;  // level in the low 16 bits, optimize_keep_empty above

  int scaling;  // scaling_*
  int resize_width, resize_height;
  double scale_x, scale_y;
  int scale_method;
  int scale_colors;

  int conserve_memory;
};

extern Gt_Frame def_frame;
extern Gt_OutputData def_output_data;
extern Gt_OutputData active_output_data;

void initialize_def_frame();
void initialize_def_output_data();  // also copies the defaults into active_output_data

Gt_Frameset* new_frameset(int initial_cap);
Gt_Frame* add_frame(Gt_Frameset* fset, Gif_Stream* gfs, Gif_Image* gfi);
void clear_def_frame_once_options();
// f2 < 0 means the last frame; delete_object releases the whole set and the set itself.
void blank_frameset(Gt_Frameset* fset, int f1, int f2, int delete_object);
void clear_frameset(Gt_Frameset* fset, int f1);
void delete_extension_list(Gif_Extension* gfex);
// Frames own the extension lists they took; nothing consumes them until output is written.
void release_frame_extensions(Gt_Frameset* fs, int f1);
Gt_Crop* copy_crop(const Gt_Crop* oc);
void combine_output_options();

// ---------------------------------------------------------------------------------------------
// Driver state shared by the entry and the passes (support.cpp)

enum {
  mode_blank = 0,
  mode_merge = 1,
  mode_batch = 2,
  mode_explode = 3,
  mode_info = 4,
  mode_delete = 5,
  mode_insert = 6,
};

extern Optr_Parser* optr;
extern int mode;
extern int nested_mode;  // mode to return to when a frame change ends; 0 when none is open
extern int infoing;      // 0 none, 1 report instead of output, 2 report beside it
extern int verbosing;
extern int unoptimizing;
extern int gif_read_flags;
extern int nextfile;
extern int files_given;
extern int frames_done;
extern Gt_Frameset* frames;
extern Gt_Frameset* nested_frames;
extern Gif_CompressInfo gif_write_info;
extern int error_count;
extern int no_warnings;

// The current input, for frame selections: one reference held; none between inputs.
extern Gif_Stream* input;
extern const char* input_name;  // none for standard input

// Staging: options given but not yet in effect. Bit i of a set is word i of its table.
enum {
  FRAME_INTERLACE = 0x1,
  FRAME_DISPOSAL = 0x2,
  FRAME_DELAY = 0x4,
  FRAME_TRANSPARENCY = 0x8,
  FRAME_COMMENT = 0x10,
  FRAME_NAME = 0x20,
  FRAME_POSITION = 0x40,
  FRAME_CROP = 0x80,
  FRAME_EXTENSION = 0x100,
  FRAME_FLIP = 0x200,
  FRAME_ROTATION = 0x400,
};
enum {
  INPUT_UNOPTIMIZE = 0x1,
  INPUT_COLOR_CHANGE = 0x2,
};
enum {
  OUTPUT_LOOPCOUNT = 0x1,
  OUTPUT_SCREEN = 0x2,
  OUTPUT_OPTIMIZE = 0x4,
  OUTPUT_FILE = 0x8,
  OUTPUT_COLORMAP_SIZE = 0x10,
  OUTPUT_DITHER = 0x20,
  OUTPUT_COLORMAP = 0x40,
  OUTPUT_COLORMAP_METHOD = 0x80,
  OUTPUT_BACKGROUND = 0x100,
  OUTPUT_COLOR_TRANSFORM = 0x200,
  OUTPUT_RESIZE = 0x400,
  OUTPUT_CONSERVE_MEMORY = 0x800,
  OUTPUT_GAMMA = 0x1000,
  OUTPUT_RESIZE_METHOD = 0x2000,
  OUTPUT_RESIZE_COLORS = 0x4000,
};
extern const char* const frame_option_types[];   // 11 words
extern const char* const input_option_types[];   // 2 words
extern const char* const output_option_types[];  // 15 words

extern int next_frame;
extern int next_input;
extern int next_output;
extern int active_next_output;
extern int any_output_successful;
extern int first_input_frame;  // where the current input's frames start in frames

// ---------------------------------------------------------------------------------------------
// Run state (support.cpp)

// What lives for one run beyond the records: the warnings whose long form is given once per
// run, and storage that frames point into. reset_run_state starts a fresh run; no frame may
// still point into the old storage.
struct Gt_RunState {
  bool redundant_explained = false;
  bool local_colormaps_explained = false;
  bool background_irrelevance_explained = false;
  bool background_conflict_explained = false;
  bool unoptimize_explained = false;
  bool stdout_closed = false;  // an output to standard output closed it

  // Crops are shared by any number of frames; held here, none needs to know its last user.
  std::vector<std::unique_ptr<Gt_Crop>> crops;
  // Names a replaced frame passes to its single nested frame.
  std::deque<std::string> inherited_names;
  // Landmarks of the later GIFs of a multifile input.
  std::deque<std::string> component_names;
  // Landmarks of the inputs whose reading or decoding met an error.
  std::set<std::string, std::less<>> damaged_inputs;
};
extern Gt_RunState run_state;

// Also forgets the read-error grouping of the previous run.
void reset_run_state();
// Everything a fresh process starts with that the driver keeps between calls: the run state,
// modes, counters, the warning flags, the progress column, where the current input's frames
// start, gamma, the write settings and the default frame and output. What the driver points
// to (the parser, the input, the frame sets, the color transforms) stays for its owner.
// Tests and fuzz targets call it before each case.
void reset_driver_state();

// ---------------------------------------------------------------------------------------------
// Messages and progress (support.cpp)

// seriousness: 0 plain, 1 warning, 2 error, 3 fatal error. Formats use the option parser's
// directives (%s %d %c %C %O %V %< %> %, %%).
void verror(const char* landmark, int need_file, int seriousness, const char* fmt, va_list val);
void error(int need_file, const char* fmt, ...);
void warning(int need_file, const char* fmt, ...);
void lerror(const char* landmark, const char* fmt, ...);
void lwarning(const char* landmark, const char* fmt, ...);
[[noreturn]] void fatal_error(const char* fmt, ...);
// Run once before a fatal error or running out of memory ends the process, to say what the
// run leaves undone.
extern void (*fatal_exit_hook)();
void run_fatal_exit_hook();

void optr_error_handler(Optr_Parser* p, const char* message);

void verbose_open(char open, const char* name);
void verbose_close(char close);
void verbose_endline();

void gifread_error(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message);
void no_gifread_error(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message);

// Escapes unprintable bytes; a zero byte at the very end is not written.
void safe_puts(const char* s, uint32_t len, FILE* f);

void usage();
void short_usage();

// The long explanation only the first time in a run.
void redundant_option_warning(const char* opttype);
// One warning per bit of value, names[i] naming bit i.
void print_useless_options(const char* type_name, int value, const char* const* names);

// ---------------------------------------------------------------------------------------------
// Structured option values (values.cpp; frame selections, which read the current input, in
// input.cpp). Each parser leaves its result in the globals below; they may be partly
// overwritten even when the text is rejected.

extern int frame_spec_1;
extern int frame_spec_2;
extern const char* frame_spec_name;  // points into the argument; none unless named
extern int dimensions_x;
extern int dimensions_y;
extern int position_x;
extern int position_y;
extern Gif_Color parsed_color;  // haspixel 1: pixel is an index; 0: RGB
extern Gif_Color parsed_color2;
extern double parsed_scale_factor_x;
extern double parsed_scale_factor_y;

bool is_digit(char c);
// strtol, kept within +-INT_MAX so that negating a result can never overflow.
int read_int(const char* s, const char** end);

// Optr_ValParseFunc form. parse_frame_spec returns -97 for an unknown name when complain < 0.
[[nodiscard]] int parse_frame_spec(Optr_Parser* p, const char* arg, int complain, void* user_data);
[[nodiscard]] int parse_dimensions(Optr_Parser* p, const char* arg, int complain, void* user_data);
[[nodiscard]] int parse_position(Optr_Parser* p, const char* arg, int complain, void* user_data);
[[nodiscard]] int parse_scale_factor(Optr_Parser* p, const char* arg, int complain,
                                     void* user_data);
[[nodiscard]] int parse_rectangle(Optr_Parser* p, const char* arg, int complain, void* user_data);
[[nodiscard]] int parse_color(Optr_Parser* p, const char* arg, int complain, void* user_data);
[[nodiscard]] int parse_two_colors(Optr_Parser* p, const char* arg, int complain, void* user_data);

// name null or "-": standard input (or f); f: an open stream to read instead of name.
[[nodiscard]] Gif_Colormap* read_colormap_file(const char* name, FILE* f);

// ---------------------------------------------------------------------------------------------
// Output stream assembly (assembly.cpp)

// The selected frames of the output being built, in output order; reset by every call.
extern Gt_Frame** merger;
extern int nmerger;
extern int mergercap;

void merger_add(Gt_Frame* fp);
// Appends the selected frames of fset[f1..f2], each nested set before the frame carrying it.
void merger_flatten(Gt_Frameset* fset, int f1, int f2);
// f2 < 0 means the last frame. Consumes the selected frames; none when nothing is selected.
// compress_immediately > 0 compresses each output image as it is built; huge_stream (may be
// none) is set to 1 when the output was large enough to force that.
[[nodiscard]] Gif_Stream* merge_frame_interval(Gt_Frameset* fset, int f1, int f2,
                                               const Gt_OutputData* output_data,
                                               int compress_immediately, int* huge_stream);

// ---------------------------------------------------------------------------------------------
// Inputs, frame selections and frame changes (input.cpp)

void set_mode(int newmode);  // 0: the default mode (merge, or info under --info)
void input_stream(const char* name);
void input_done();
void frame_change_done();

// 0: arg names no frame of the current input and is a file name.
[[nodiscard]] int frame_argument(Optr_Parser* p, const char* arg);
enum { FRAME_CHANGE_DELETE, FRAME_CHANGE_INSERT, FRAME_CHANGE_REPLACE, FRAME_CHANGE_APPEND };
void set_frame_change(int kind);
// 0: the data argument was missing.
[[nodiscard]] int handle_extension(Optr_Parser* p, int is_app);

// The input pass of -U, run on every input as it is read.
void unoptimize_input(Gif_Stream* gfs, const char* landmark);

void release_def_comment();
void close_stored_inputs();  // the files --nextfile kept open

// ---------------------------------------------------------------------------------------------
// Outputs (output.cpp)

// Writes the frames gathered since the previous output, as the mode says, and starts the next.
void output_frames();

// The passes between assembly and writing, in order; run_output_passes calls those the
// output's settings ask for. colormap_change: a colormap size or a fixed colormap was given.
// huge_stream: assembly found the output huge, so passes hold few decoded frames at once.
void run_output_passes(Gif_Stream* out, const Gt_OutputData* od, bool colormap_change,
                       int huge_stream = 0);
void resize_output(Gif_Stream* out, const Gt_OutputData* od);
void reduce_output_colors(Gif_Stream* out, const Gt_OutputData* od);
void transform_output_colormaps(Gif_Stream* out);
void optimize_output(Gif_Stream* out, const Gt_OutputData* od, int huge_stream = 0);

// The file name of one exploded frame, in a buffer that the next call reuses.
const char* explode_filename(const char* filename, int number, const char* name, int max_nimages);

// Removes a half-written output file at exit and on fatal signals.
void install_temp_file_cleanup();

// ---------------------------------------------------------------------------------------------
// Fixed palettes and dithers (quantize.cpp)

// "web", "gray" (or "grey") and "bw"; none for any other name.
[[nodiscard]] Gif_Colormap* builtin_palette(const char* name);
// A built-in palette or a colormap file, for the next output.
void set_new_fixed_colormap(const char* name);

enum {
  dither_none = 0,
  dither_default = 1,
  dither_floyd_steinberg = 2,
  dither_ordered = 3,      // dither_data: a built-in matrix
  dither_ordered_new = 4,  // dither_data: a matrix made for this record
};
// 0 when the name is known, -1 otherwise (the type is then dither_none). Sets the matrix of
// ordered dithers; one made for the record is freed by the next call. (dither.cpp)
[[nodiscard]] int set_dither_type(Gt_OutputData* od, const char* name);

// ---------------------------------------------------------------------------------------------
// Colormap transformations (xform.cpp)

using color_transform_func = void (*)(Gif_Colormap* gfcm, void* data);
struct Gt_ColorTransform {
  Gt_ColorTransform* next;
  color_transform_func func;
  void* data;  // color changes: a Gt_ColorChange list, owned; commands: the text, borrowed
};
struct Gt_ColorChange {
  Gt_ColorChange* next;
  Gif_Color old_color;  // haspixel nonzero: match the index in pixel, else the RGB color
  Gif_Color new_color;
};
extern Gt_ColorTransform* input_transforms;   // applied to every input as it is read
extern Gt_ColorTransform* output_transforms;  // applied to every output stream

Gt_ColorTransform* append_color_transform(Gt_ColorTransform* list, color_transform_func func,
                                          void* data);
// Removes every node of func; a color-change node frees its changes.
Gt_ColorTransform* delete_color_transforms(Gt_ColorTransform* list, color_transform_func func);
void apply_color_transforms(Gt_ColorTransform* list, Gif_Stream* gfs);
Gt_ColorTransform* append_color_change(Gt_ColorTransform* list, Gif_Color old_color,
                                       Gif_Color new_color);
void color_change_transformer(Gif_Colormap* gfcm, void* thunk);
void pipe_color_transformer(Gif_Colormap* gfcm, void* thunk);

// ---------------------------------------------------------------------------------------------
// Merging (merge.cpp)

// 1: warn when an image needs a local colormap; 0: do not (a later pass replaces the
// colormap); 2: already warned for this output. The driver sets it before each output.
extern int warn_local_colormaps;

// Color marks: haspixel bit 0 = shown by a selected frame, bit 1 = some frame's transparent
// index; pixel = place in the output global colormap, 256 when not placed yet.
void unmark_colors(Gif_Colormap* gfcm);    // haspixel only; null is fine
void unmark_colors_2(Gif_Colormap* gfcm);  // haspixel and pixel
// shown: which values gfi's current pixels hold (256 entries), when already known.
void mark_used_colors(Gif_Stream* gfs, Gif_Image* gfi, const Gt_Crop* crop,
                      int compress_immediately, const uint8_t* shown = nullptr);
int find_color_index(const Gif_Color* c, int nc, const Gif_Color* color);
[[nodiscard]] int merge_colormap_if_possible(Gif_Colormap* dest, Gif_Colormap* src);
void merge_stream(Gif_Stream* dest, Gif_Stream* src, int no_comments);
void merge_comments(Gif_Comment* destc, const Gif_Comment* srcc);

// A frame rebuilt to keep its picture under a new predecessor, and its input position.
struct Gt_Rederived {
  const Gif_Image* image;
  int position;
};
// Rebuilds the frames of an output whose stored bytes would no longer draw the picture they
// drew in their input, replacing their images, and gives clearing disposals where a frame's
// successor must not show what it leaves. Nothing changes unless some frame has a new
// predecessor.
std::vector<Gt_Rederived> keep_frame_pictures(Gt_Frame** list, int n);
// srci must have uncompressed pixels and its colormap marked by mark_used_colors.
// take_pixels: srci's pixels are not needed afterwards, and may move to the output image.
// shown: as for mark_used_colors.
Gif_Image* merge_image(Gif_Stream* dest, Gif_Stream* src, Gif_Image* srci, const Gt_Frame* srcfr,
                       int same_compressed_ok, bool take_pixels = false,
                       const uint8_t* shown = nullptr);

// ---------------------------------------------------------------------------------------------
// Crop, flip and rotate (xform.cpp)

// Writes only dstcrop's x, y, w, h: srccrop in gfi's coordinates, clipped to it.
void combine_crop(Gt_Crop* dstcrop, const Gt_Crop* srccrop, const Gif_Image* gfi);
// 0 when nothing is left. The rows keep pointing into the old pixel buffer.
[[nodiscard]] int crop_image(Gif_Image* gfi, const Gt_Crop* crop, int preserve_total_crop);
// width, height: the screen the image sits on.
void flip_image(Gif_Image* gfi, int width, int height, int is_vert);
// rotation 1: 90 degrees clockwise, 3: 270.
int rotate_image(Gif_Image* gfi, int width, int height, int rotation);

// ---------------------------------------------------------------------------------------------
// Information reports (report.cpp)

// flags: info_colormaps | info_extensions | info_sizes. filename none prints "<stdin>".
void stream_info(FILE* where, const Gif_Stream* gfs, const char* filename, int flags);
void image_info(FILE* where, const Gif_Stream* gfs, const Gif_Image* gfi, int flags);
// "#RRGGBB" in one of four static buffers used in turn; a debugging aid.
const char* debug_color_str(const Gif_Color* color);
