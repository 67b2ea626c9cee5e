// Program entry: the option table and the left-to-right dispatch of the command line.
#include "tessark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <vector>

#define VERSION "1.82"

Gt_ColorTransform* input_transforms = nullptr;
Gt_ColorTransform* output_transforms = nullptr;

namespace {

// Value types of the program's own options.
enum {
  LOOP_TYPE = 10,
  DISPOSAL_TYPE = 11,
  DIMENSIONS_TYPE = 12,
  FRAME_SPEC_TYPE = 13,
  COLOR_TYPE = 14,
  POSITION_TYPE = 15,
  RECTANGLE_TYPE = 16,
  TWO_COLORS_TYPE = 17,
  COLORMAP_ALG_TYPE = 18,
  SCALE_FACTOR_TYPE = 19,
  OPTIMIZE_TYPE = 20,
  RESIZE_METHOD_TYPE = 21,
};

// Option ids start above 0 so that no option can be mistaken for a plain argument.
enum OptionId {
  APPEND_OPT = 1,
  APP_EXTENSION_OPT,
  BACKGROUND_OPT,
  BATCH_OPT,
  CAREFUL_OPT,
  CHANGE_COLOR_OPT,
  COLOR_INFO_OPT,
  CROP_OPT,
  COLORS_OPT,
  COLORMAP_ALG_OPT,
  COMMENT_OPT,
  NO_COMMENTS_OPT,
  CONSERVE_MEMORY_OPT,
  CROP_TRANSPARENCY_OPT,
  DELAY_OPT,
  DELETE_OPT,
  DISPOSAL_OPT,
  DITHER_SHORT_OPT,
  DITHER_OPT,
  DONE_OPT,
  EXPLODE_OPT,
  EXPLODE_BY_NAME_OPT,
  EXTENSION_OPT,
  NO_EXTENSIONS_OPT,
  EXTENSION_INFO_OPT,
  FLIP_HORIZ_OPT,
  FLIP_VERT_OPT,
  NO_FLIP_OPT,
  GAMMA_OPT,
  GRAY_OPT,
  HELP_OPT,
  INFO_OPT,
  INSERT_OPT,
  INTERLACE_OPT,
  LOGICAL_SCREEN_OPT,
  LOOPCOUNT_OPT,
  LOSSY_OPT,
  MERGE_OPT,
  MULTIFILE_OPT,
  NAME_OPT,
  NEXTFILE_OPT,
  NO_NAMES_OPT,
  OPTIMIZE_OPT,
  OUTPUT_OPT,
  POSITION_OPT,
  REPLACE_OPT,
  RESIZE_OPT,
  RESIZE_WIDTH_OPT,
  RESIZE_HEIGHT_OPT,
  RESIZE_FIT_OPT,
  RESIZE_FIT_WIDTH_OPT,
  RESIZE_FIT_HEIGHT_OPT,
  RESIZE_METHOD_OPT,
  RESIZE_COLORS_OPT,
  ROTATE_90_OPT,
  ROTATE_180_OPT,
  ROTATE_270_OPT,
  NO_ROTATE_OPT,
  SAME_BACKGROUND_OPT,
  SAME_CROP_OPT,
  SAME_COMMENTS_OPT,
  SAME_EXTENSIONS_OPT,
  SAME_INTERLACE_OPT,
  SAME_LOGICAL_SCREEN_OPT,
  SAME_LOOPCOUNT_OPT,
  SAME_DISPOSAL_OPT,
  SAME_DELAY_OPT,
  SAME_NAMES_OPT,
  SAME_POSITION_OPT,
  SAME_TRANSPARENT_OPT,
  SCALE_OPT,
  SIZE_INFO_OPT,
  TRANSFORM_COLORMAP_OPT,
  TRANSPARENT_OPT,
  UNOPTIMIZE_OPT,
  USE_COLORMAP_OPT,
  VERBOSE_OPT,
  VERSION_OPT,
  NO_WARNINGS_OPT,
  WARNINGS_OPT,
};

constexpr int NEG = Optr_FlagNegatable;
constexpr int OPT = Optr_FlagValueOptional;

// Table order matters: the parser's abbreviation rules depend on it.
const Optr_Option options[] = {
    {"append", 0, APPEND_OPT, 0, 0},
    {"app-extension", 'x', APP_EXTENSION_OPT, Optr_TypeString, 0},
    {"background", 'B', BACKGROUND_OPT, COLOR_TYPE, NEG},
    {"batch", 'b', BATCH_OPT, 0, 0},
    {"bg", 0, BACKGROUND_OPT, COLOR_TYPE, NEG},
    {"careful", 0, CAREFUL_OPT, 0, NEG},
    {"change-color", 0, CHANGE_COLOR_OPT, TWO_COLORS_TYPE, NEG},
    {"cinfo", 0, COLOR_INFO_OPT, 0, NEG},
    {"clip", 0, CROP_OPT, RECTANGLE_TYPE, NEG},
    {"colors", 'k', COLORS_OPT, Optr_TypeInt, NEG},
    {"color-method", 0, COLORMAP_ALG_OPT, COLORMAP_ALG_TYPE, 0},
    {"color-info", 0, COLOR_INFO_OPT, 0, NEG},
    {"comment", 'c', COMMENT_OPT, Optr_TypeString, 0},
    {"no-comments", 'c', NO_COMMENTS_OPT, 0, 0},
    {"conserve-memory", 0, CONSERVE_MEMORY_OPT, 0, NEG},
    {"crop", 0, CROP_OPT, RECTANGLE_TYPE, NEG},
    {"crop-transparency", 0, CROP_TRANSPARENCY_OPT, 0, NEG},
    {"delay", 'd', DELAY_OPT, Optr_TypeInt, NEG},
    {"delete", 0, DELETE_OPT, 0, 0},
    {"disposal", 'D', DISPOSAL_OPT, DISPOSAL_TYPE, NEG},
    {nullptr, 'f', DITHER_SHORT_OPT, 0, NEG},
    {"dither", 0, DITHER_OPT, Optr_TypeString, OPT | NEG},
    {"done", 0, DONE_OPT, 0, 0},
    {"explode", 'e', EXPLODE_OPT, 0, 0},
    {"explode-by-name", 'E', EXPLODE_BY_NAME_OPT, 0, 0},
    {"extension", 0, EXTENSION_OPT, Optr_TypeString, 0},
    {"no-extensions", 'x', NO_EXTENSIONS_OPT, 0, 0},
    {"extension-info", 0, EXTENSION_INFO_OPT, 0, NEG},
    {"flip-horizontal", 0, FLIP_HORIZ_OPT, 0, NEG},
    {"flip-vertical", 0, FLIP_VERT_OPT, 0, NEG},
    {"no-flip", 0, NO_FLIP_OPT, 0, 0},
    {"gamma", 0, GAMMA_OPT, Optr_TypeString, NEG},
    {"gray", 0, GRAY_OPT, 0, 0},
    {"help", 'h', HELP_OPT, 0, 0},
    {"info", 'I', INFO_OPT, 0, NEG},
    {"insert-before", 0, INSERT_OPT, FRAME_SPEC_TYPE, 0},
    {"interlace", 'i', INTERLACE_OPT, 0, NEG},
    {"logical-screen", 'S', LOGICAL_SCREEN_OPT, DIMENSIONS_TYPE, NEG},
    {"loopcount", 'l', LOOPCOUNT_OPT, LOOP_TYPE, OPT | NEG},
    {"lossy", 0, LOSSY_OPT, Optr_TypeInt, OPT},
    {"merge", 'm', MERGE_OPT, 0, 0},
    {"method", 0, COLORMAP_ALG_OPT, COLORMAP_ALG_TYPE, 0},
    {"multifile", 0, MULTIFILE_OPT, 0, NEG},
    {"name", 'n', NAME_OPT, Optr_TypeString, 0},
    {"nextfile", 0, NEXTFILE_OPT, 0, NEG},
    {"no-names", 'n', NO_NAMES_OPT, 0, 0},
    {"optimize", 'O', OPTIMIZE_OPT, OPTIMIZE_TYPE, OPT | NEG},
    {"output", 'o', OUTPUT_OPT, Optr_TypeNonOptionString, 0},
    {"position", 'p', POSITION_OPT, POSITION_TYPE, NEG},
    {"replace", 0, REPLACE_OPT, FRAME_SPEC_TYPE, 0},
    {"resize", 0, RESIZE_OPT, DIMENSIONS_TYPE, NEG},
    {"resize-width", 0, RESIZE_WIDTH_OPT, Optr_TypeUnsigned, NEG},
    {"resize-height", 0, RESIZE_HEIGHT_OPT, Optr_TypeUnsigned, NEG},
    // The short rows let --res, --resi and --resiz mean --resize although "resize" is itself a
    // prefix of longer names.
    {"resiz", 0, RESIZE_OPT, DIMENSIONS_TYPE, NEG},
    {"resi", 0, RESIZE_OPT, DIMENSIONS_TYPE, NEG},
    {"res", 0, RESIZE_OPT, DIMENSIONS_TYPE, NEG},
    {"resize-fit", 0, RESIZE_FIT_OPT, DIMENSIONS_TYPE, NEG},
    {"resize-fit-width", 0, RESIZE_FIT_WIDTH_OPT, Optr_TypeUnsigned, NEG},
    {"resize-fit-height", 0, RESIZE_FIT_HEIGHT_OPT, Optr_TypeUnsigned, NEG},
    {"resize-fi", 0, RESIZE_FIT_OPT, DIMENSIONS_TYPE, NEG},
    {"resize-f", 0, RESIZE_FIT_OPT, DIMENSIONS_TYPE, NEG},
    {"resize-method", 0, RESIZE_METHOD_OPT, RESIZE_METHOD_TYPE, 0},
    {"resize-colors", 0, RESIZE_COLORS_OPT, Optr_TypeInt, NEG},
    {"rotate-90", 0, ROTATE_90_OPT, 0, 0},
    {"rotate-180", 0, ROTATE_180_OPT, 0, 0},
    {"rotate-270", 0, ROTATE_270_OPT, 0, 0},
    {"no-rotate", 0, NO_ROTATE_OPT, 0, 0},
    {"same-background", 0, SAME_BACKGROUND_OPT, 0, 0},
    {"same-bg", 0, SAME_BACKGROUND_OPT, 0, 0},
    {"same-clip", 0, SAME_CROP_OPT, 0, 0},
    {"same-comments", 0, SAME_COMMENTS_OPT, 0, 0},
    {"same-crop", 0, SAME_CROP_OPT, 0, 0},
    {"same-extensions", 0, SAME_EXTENSIONS_OPT, 0, 0},
    {"same-interlace", 0, SAME_INTERLACE_OPT, 0, 0},
    {"same-logical-screen", 0, SAME_LOGICAL_SCREEN_OPT, 0, 0},
    {"same-loopcount", 0, SAME_LOOPCOUNT_OPT, 0, 0},
    {"same-disposal", 0, SAME_DISPOSAL_OPT, 0, 0},
    {"same-delay", 0, SAME_DELAY_OPT, 0, 0},
    {"same-names", 0, SAME_NAMES_OPT, 0, 0},
    {"same-position", 0, SAME_POSITION_OPT, 0, 0},
    {"same-screen", 0, SAME_LOGICAL_SCREEN_OPT, 0, 0},
    {"same-transparent", 0, SAME_TRANSPARENT_OPT, 0, 0},
    {"scale", 0, SCALE_OPT, SCALE_FACTOR_TYPE, NEG},
    {"scale-method", 0, RESIZE_METHOD_OPT, RESIZE_METHOD_TYPE, 0},
    {"scale-colors", 0, RESIZE_COLORS_OPT, Optr_TypeInt, NEG},
    {"screen", 0, LOGICAL_SCREEN_OPT, DIMENSIONS_TYPE, NEG},
    {"sinfo", 0, SIZE_INFO_OPT, 0, NEG},
    {"size-info", 0, SIZE_INFO_OPT, 0, NEG},
    {"transform-colormap", 0, TRANSFORM_COLORMAP_OPT, Optr_TypeNonOptionString, NEG},
    {"transparent", 't', TRANSPARENT_OPT, COLOR_TYPE, NEG},
    {"unoptimize", 'U', UNOPTIMIZE_OPT, 0, NEG},
    {"use-colormap", 0, USE_COLORMAP_OPT, Optr_TypeString, NEG},
    {"verbose", 'V', VERBOSE_OPT, 0, NEG},
    {nullptr, 'v', VERBOSE_OPT, 0, NEG},
    {"version", 0, VERSION_OPT, 0, 0},
    {nullptr, 'w', NO_WARNINGS_OPT, 0, NEG},
    {"warnings", 0, WARNINGS_OPT, 0, NEG},
    {"xinfo", 0, EXTENSION_INFO_OPT, 0, NEG},
};
constexpr int noptions = int(sizeof(options) / sizeof(options[0]));
static_assert(noptions == 98);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Staging: remembers options that have not taken effect yet, for the redundant and useless
// warnings.

namespace {

int bit_index(int bit) {
  int i = 0;
  while (bit > 1) bit >>= 1, ++i;
  return i;
}

void stage_frame(int bit) {
  if (next_frame & bit) redundant_option_warning(frame_option_types[bit_index(bit)]);
  next_frame |= bit;
}

void stage_output(int bit) {
  if (next_output & bit) redundant_option_warning(output_option_types[bit_index(bit)]);
  next_output |= bit;
}

}  // namespace

void redundant_option_warning(const char* opttype) {
  static bool explained = false;
  if (!explained)
    warning(0,
            "redundant %s option\n  (The %s option was overridden by another %s option\n"
            "  before it had any effect.)",
            opttype, opttype, opttype);
  else
    warning(0, "redundant %s option", opttype);
  explained = true;
}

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

void set_mode(int newmode) {
  if (mode == mode_blank) {
    if (newmode == 0) {
      mode = infoing == 1 ? mode_info : mode_merge;
      return;
    }
    mode = newmode;
  }
  // Inside a frame change the mode that counts is the one the change returns to; otherwise
  // -I could never be combined with --delete, --append and the like.
  int chosen = (mode == mode_delete || mode == mode_insert) && nested_mode ? nested_mode : mode;
  if (chosen != mode_info && infoing == 1)
    fatal_error(
        "%<--info%> suppresses normal output, can%,t use with an\n"
        "  output mode like %<--merge%> or %<--batch%>.\n"
        "  (Try %<-II%>, which doesn%,t suppress normal output.)");
  if (newmode != 0 && newmode != chosen) fatal_error("too late to change modes");
}

void frame_change_done() {
  if (nested_mode) mode = nested_mode;
  if (nested_frames) frames = nested_frames;
  nested_mode = 0;
  nested_frames = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Inputs, frame selections and frame changes.

namespace {

struct StoredFile {
  FILE* f;
  StoredFile* next;
  std::string name;
};

StoredFile* stored_files = nullptr;  // files kept open by --nextfile, newest first
int first_input_frame = 0;
std::deque<std::string> component_names;  // landmarks of later GIFs of a multifile input

StoredFile* find_stored_file(const char* name) {
  for (StoredFile* s = stored_files; s; s = s->next)
    if (s->name == name) return s;
  return nullptr;
}

void close_giffile(FILE* f, StoredFile* stored, bool final) {
  if (stored) {
    if (!final) return;
    StoredFile** pp = &stored_files;
    while (*pp != stored) pp = &(*pp)->next;
    *pp = stored->next;
    fclose(stored->f);
    delete stored;
  } else if (f != stdin) {
    fclose(f);
  }
}

// The default frame always owns the comment list it names, so that a deleted or replaced
// list is never one that a frame still holds.
Gif_Comment* copy_comment(const Gif_Comment* src) {
  Gif_Comment* c = Gif_NewComment();
  for (int i = 0; i < src->count; ++i) Gif_AddComment(c, src->str[i], src->len[i]);
  return c;
}

void release_def_comment() {
  Gif_DeleteComment(def_frame.comment);
  def_frame.comment = nullptr;
}

void set_batch_output_name() {
  if (active_output_data.output_name) return;
  if (mode == mode_batch) {
    active_output_data.output_name = input_name;
  } else if (mode == mode_explode) {
    if (!input_name) {
      active_output_data.output_name = "#stdin#";
    } else {
      const char* slash = strrchr(input_name, '/');
      active_output_data.output_name = slash ? slash + 1 : input_name;
    }
  }
}

void delete_extension_list(Gif_Extension* gfex) {
  while (gfex) {
    Gif_Extension* next = gfex->next;
    Gif_DeleteExtension(gfex);
    gfex = next;
  }
}

// Extension data points into the command line, so copies share it without owning it.
Gif_Extension* copy_extension_list(const Gif_Extension* src) {
  Gif_Extension* head = nullptr;
  Gif_Extension** tail = &head;
  for (; src; src = src->next) {
    Gif_Extension* e = Gif_NewExtension(src->kind, src->appname, src->applength);
    e->data = src->data;
    e->length = src->length;
    e->packetized = src->packetized;
    *tail = e;
    tail = &e->next;
  }
  return head;
}

// Frames own the extension lists they took; nothing consumes them until output is written.
void release_frame_extensions(Gt_Frameset* fs, int f1) {
  for (int i = f1; i < fs->count; ++i) {
    delete_extension_list(fs->f[i].extensions);
    fs->f[i].extensions = nullptr;
    if (fs->f[i].nest) release_frame_extensions(fs->f[i].nest, 0);
  }
}

// Keeps the once options (name, comment, extensions) only when they were given since the
// previous input.
void prepare_def_frame(int pending_frame_options) {
  def_frame.input_filename = input_name;
  if (!(pending_frame_options & FRAME_NAME)) def_frame.name = nullptr;
  if (!(pending_frame_options & FRAME_COMMENT)) release_def_comment();
  if (!(pending_frame_options & FRAME_EXTENSION)) {
    delete_extension_list(def_frame.extensions);
    def_frame.extensions = nullptr;
  }
}

// The first frame took the once options; the default frame keeps copies of its own for a
// frame selection that may follow.
void add_input_frames(Gif_Stream* gfs) {
  Gt_Frame saved = def_frame;
  def_frame.position_is_offset = 1;
  first_input_frame = frames->count;
  for (int i = 0; i < gfs->nimages; ++i) add_frame(frames, gfs, gfs->images[i]);
  def_frame = saved;
  if (gfs->nimages > 0) {
    if (def_frame.comment) def_frame.comment = copy_comment(def_frame.comment);
    def_frame.extensions = copy_extension_list(def_frame.extensions);
  }
}

void unoptimize_input(const char* landmark) {
  static bool warned = false;
  if (!warned) lwarning(landmark, "unoptimizing inputs is not supported yet");
  warned = true;
}

[[nodiscard]] bool open_input(const char* name, FILE*& f, StoredFile*& stored) {
  stored = nullptr;
  if (name && strcmp(name, "-") != 0) {
    if (nextfile) stored = find_stored_file(name);
    if (stored) {
      f = stored->f;
      return true;
    }
    f = fopen(name, "rb");
    if (!f) {
      lerror(name, "%s", strerror(errno));
      return false;
    }
    if (nextfile) stored = stored_files = new StoredFile{f, stored_files, name};
    return true;
  }
  if (isatty(STDIN_FILENO)) {
    lerror("<stdin>", "is a terminal");
    return false;
  }
  f = stdin;
  return true;
}

[[nodiscard]] bool at_end_of_source(FILE* f) {
  int c = getc(f);
  if (c == EOF) return true;
  ungetc(c, f);
  return false;
}

// A selection addresses the frames the current input added; they may be fewer than its
// images when a frame change moved on to another frame set.
void select_frame(int i) {
  if (mode == mode_delete) {
    if (first_input_frame + i < frames->count) frames->f[first_input_frame + i].use = 0;
  } else {
    if (!frames_done) {
      int f1 = std::min(first_input_frame, frames->count);
      release_frame_extensions(frames, f1);
      clear_frameset(frames, f1);
    }
    Gt_Frame* fr = add_frame(frames, input, input->images[i]);
    if (frame_spec_name) fr->explode_by_name = 1;
  }
  next_frame = 0;
  frames_done = 1;
}

int extension_kind(const char* s) {
  if (s[0] && !s[1] && !isdigit(static_cast<unsigned char>(s[0])))
    return static_cast<unsigned char>(s[0]);
  char* end;
  long v = strtol(s, &end, 0);
  if (end == s || *end || v < 0 || v > 255)
    fatal_error("bad extension type: must be a number between 0 and 255");
  return int(v);
}

}  // namespace

void input_stream(const char* name) {
  int pending_output = next_output;
  int pending_frame_options = next_frame;
  input = nullptr;
  input_name = name;
  frames_done = 0;
  next_frame = 0;
  next_input = 0;
  if (pending_output) combine_output_options();
  files_given++;
  set_mode(0);

  FILE* f = nullptr;
  StoredFile* stored = nullptr;
  if (!open_input(name, f, stored)) return;
  bool is_stdin = f == stdin && !stored;
  if (is_stdin) input_name = nullptr;
  const char* landmark = is_stdin ? "<stdin>" : name;

  for (int component = 1;; ++component) {
    if (at_end_of_source(f)) {
      if (!(gif_read_flags & READ_NO_TRAILER_CHECK))
        lerror(landmark, "empty file");
      else if (nextfile)
        lerror(landmark, "no more images in file");
      close_giffile(f, stored, true);
      return;
    }
    if (verbosing) verbose_open('<', landmark);
    Gif_Stream* gfs =
        Gif_FullReadFile(f, gif_read_flags | READ_KEEP_COMPRESSED, landmark, gifread_error);
    if (!gfs || (gfs->nimages == 0 && gfs->errors > 0)) {
      lerror(landmark, component == 1 ? "file not in GIF format" : "trailing garbage ignored");
      Gif_DeleteStream(gfs);
      if (verbosing) verbose_close('>');
      close_giffile(f, stored, true);
      return;
    }
    if (component > 1) {
      if (mode == mode_batch || mode == mode_insert)
        fatal_error("%s: %<--multifile%> is useful only in merge mode", landmark);
      input_done();
    }
    input = gfs;
    if (mode != mode_info) {
      if (infoing == 1) set_mode(0);  // -I given since the mode was chosen: fatal
      set_batch_output_name();
    }
    prepare_def_frame(pending_frame_options);
    // Once options belong to the first GIF of a multifile input only.
    pending_frame_options = 0;
    add_input_frames(gfs);
    if (unoptimizing) unoptimize_input(landmark);
    apply_color_transforms(input_transforms, gfs);
    gfs->refcount++;

    if ((gif_read_flags & READ_NO_TRAILER_CHECK) && !nextfile) {
      component_names.push_back(std::string(is_stdin ? "<stdin>" : name) + "~" +
                                std::to_string(component + 1));
      landmark = component_names.back().c_str();
      continue;
    }
    bool final = nextfile && at_end_of_source(f);
    close_giffile(f, stored, final);
    return;
  }
}

void input_done() {
  if (!input) return;
  if (verbosing) verbose_close('>');
  Gif_DeleteStream(input);
  input = nullptr;
  if (mode == mode_delete) frame_change_done();
  if (mode == mode_batch || mode == mode_explode) output_frames();
}

int frame_argument(Optr_Parser* p, const char* arg) {
  int r = parse_frame_spec(p, arg, -1, nullptr);
  // No such frame (or no input to look in): the argument names a file.
  if (r == -97 || (r <= 0 && !input)) return 0;
  if (r <= 0) return 1;
  int step = frame_spec_1 <= frame_spec_2 ? 1 : -1;
  for (int i = frame_spec_1;; i += step) {
    if (i >= 0 && i < input->nimages) select_frame(i);
    if (i == frame_spec_2) break;
  }
  if (next_output) combine_output_options();
  return 1;
}

void set_frame_change(int kind) {
  set_mode(0);
  if (frames_done) fatal_error("frame selection and frame changes don%,t mix");
  nested_mode = mode;
  int f1 = std::min(frame_spec_1, frame_spec_2);
  int f2 = std::max(frame_spec_1, frame_spec_2);
  if (kind == FRAME_CHANGE_DELETE) {
    mode = mode_delete;
    return;
  }
  if (kind == FRAME_CHANGE_APPEND) {
    mode = mode_insert;
    return;
  }
  // The range was checked against the current input; its frames may sit in another set.
  if (f1 < 0 || first_input_frame + f2 >= frames->count) {
    error(0, "frame change ignored: its frames are not in the current frame set");
    nested_mode = 0;
    return;
  }
  if (kind == FRAME_CHANGE_REPLACE) {
    for (int i = f1; i < f2; ++i) frames->f[first_input_frame + i].use = 0;
    frames->f[first_input_frame + f2].use = -1;
  }
  Gt_Frame* fr = &frames->f[first_input_frame + f2];
  if (!fr->nest) fr->nest = new_frameset(8);
  nested_frames = frames;
  frames = fr->nest;
  mode = mode_insert;
}

int handle_extension(Optr_Parser* p, int is_app) {
  const char* extname = p->vstr;
  const char* data = Optr_Shift(p, 1);
  if (!data) {
    Optr_OptionError(p, "%O requires two arguments");
    return 0;
  }
  next_frame |= FRAME_EXTENSION;
  Gif_Extension* gfex;
  if (is_app) {
    // Always 11 bytes of name: a shorter one is padded with zero bytes.
    char appname[11] = {};
    memcpy(appname, extname, strnlen(extname, sizeof appname));
    gfex = Gif_NewExtension(255, appname, int(sizeof appname));
  } else {
    gfex = Gif_NewExtension(extension_kind(extname), nullptr, 0);
  }
  gfex->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  gfex->length = uint32_t(strlen(data));
  gfex->packetized = 0;
  gfex->next = def_frame.extensions;
  def_frame.extensions = gfex;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Outputs

// The file name of one exploded frame, in a buffer that the next call reuses.
const char* explode_filename(const char* filename, int number, const char* name,
                             int max_nimages);

namespace {

// ---- named outputs

// Writes one output's content into an open file; false when a write failed (errno says why).
using ContentWriter = std::function<bool(FILE*)>;

// A temporary output file that is removed unless it was renamed over its target, also when
// the program exits half-way (a fatal error, running out of memory, or a signal). A plain
// buffer, so that a signal handler may read it.
char pending_temp_file[4096];

void remove_pending_temp_file() {
  if (pending_temp_file[0]) unlink(pending_temp_file);
  pending_temp_file[0] = '\0';
}

void remove_temp_file_and_die(int sig) {
  if (pending_temp_file[0]) unlink(pending_temp_file);
  signal(sig, SIG_DFL);
  raise(sig);
}

mode_t creation_mode() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return 0666 & ~mask;
}

// Devices, pipes and other files that are not plain files are written in place: there is no
// content to lose, and renaming over them would replace the special file.
[[nodiscard]] bool write_in_place(const char* path, const ContentWriter& content, int& err) {
  FILE* f = fopen(path, "wb");
  if (!f) {
    err = errno;
    return false;
  }
  errno = 0;
  bool ok = content(f);
  err = errno;
  if (fclose(f) != 0 && ok) ok = false, err = errno;
  return ok;
}

// The target through its symbolic links, so that writing a link replaces the file it names and
// not the link.
std::string resolve_target(const char* outfile) {
  struct stat st;
  if (lstat(outfile, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(outfile, nullptr)) {
      std::string r = real;
      free(real);
      return r;
    }
  }
  return outfile;
}

// The output goes to a temporary file beside the target, which replaces the target only once
// it was completely written: a failed write leaves an existing file untouched.
[[nodiscard]] bool write_replacing(const std::string& target, const struct stat* original,
                                   const ContentWriter& content, int& err) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + ".tessark.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (name.size() > sizeof pending_temp_file) {
    err = ENAMETOOLONG;
    return false;
  }
  int fd = mkstemp(name.data());
  if (fd < 0) {
    err = errno;
    return false;
  }
  memcpy(pending_temp_file, name.data(), name.size());
  FILE* f = fdopen(fd, "wb");
  // Keeping another user's ownership needs privileges; without them the file becomes the
  // writer's, as a copy would.
  if (original && fchown(fd, original->st_uid, original->st_gid) != 0) {
  }
  bool ok = f && fchmod(fd, original ? original->st_mode & 07777 : creation_mode()) == 0;
  if (ok) {
    errno = 0;
    ok = content(f);
    // Replacing a file must survive a crash: its new content reaches the disk before the name.
    if (ok && original) ok = fsync(fd) == 0;
  }
  err = errno;
  if (f ? fclose(f) != 0 : close(fd) != 0) {
    if (ok) err = errno;
    ok = false;
  }
  if (ok && rename(name.data(), target.c_str()) != 0) ok = false, err = errno;
  if (ok)
    pending_temp_file[0] = '\0';
  else
    remove_pending_temp_file();
  return ok;
}

// Reports a failure, with the system's text, at the name as given.
[[nodiscard]] bool write_named_output(const char* outfile, const ContentWriter& content) {
  std::string target = resolve_target(outfile);
  struct stat st;
  bool exists = stat(target.c_str(), &st) == 0;
  int err = 0;
  bool ok = exists && !S_ISREG(st.st_mode)
                ? write_in_place(target.c_str(), content, err)
                : write_replacing(target, exists ? &st : nullptr, content, err);
  if (!ok) lerror(outfile, "%s", strerror(err ? err : EIO));
  return ok;
}

// ---- reports

bool write_report(FILE* where) {
  for (int i = 0; i < frames->count; ++i) frames->f[i].stream->userflags = 97;
  for (int i = 0; i < frames->count; ++i) {
    Gt_Frame* fr = &frames->f[i];
    if (fr->stream->userflags != 97) continue;
    fr->stream->userflags = 0;
    stream_info(where, fr->stream, fr->input_filename, fr->info_flags);
    for (int j = i; j < frames->count; ++j)
      if (frames->f[j].stream == fr->stream)
        image_info(where, fr->stream, frames->f[j].image, frames->f[j].info_flags);
  }
  return fflush(where) == 0 && !ferror(where);
}

bool stdout_closed = false;

void report_closed_stdout() {
  lerror("<stdout>", "standard output was closed after an earlier output; nothing written");
}

void write_info_report(const char* outfile) {
  if (infoing == 2)
    (void)write_report(stderr);
  else if (outfile)
    (void)write_named_output(outfile, write_report);
  else if (stdout_closed)
    report_closed_stdout();
  else
    (void)write_report(stdout);
}

// ---- GIFs

// The passes below do not exist yet. Each says so once per run instead of being skipped
// silently; the output is written without it.
void warn_missing_pass(bool& warned, const char* text) {
  if (!warned) warning(0, "%s", text);
  warned = true;
}

void run_output_passes(Gif_Stream* out, bool colormap_change) {
  const Gt_OutputData& od = active_output_data;
  static bool resize_warned = false, colors_warned = false, optimize_warned = false;
  if (od.scaling != scaling_none)
    warn_missing_pass(resize_warned, "resizing is not supported yet; output not resized");
  if (colormap_change)
    warn_missing_pass(colors_warned, "color reduction is not supported yet; colors kept");
  if (output_transforms) apply_color_transforms(output_transforms, out);
  if (od.optimizing & 0xFFFF)
    warn_missing_pass(optimize_warned, "optimization is not supported yet; output not optimized");
}

void write_to_stdout(Gif_Stream* out) {
  if (stdout_closed) {
    report_closed_stdout();
    return;
  }
  if (isatty(STDOUT_FILENO)) {
    lerror("<stdout>", "is a terminal");
    return;
  }
  errno = 0;
  bool ok = Gif_FullWriteFile(out, &gif_write_info, stdout) != 0;
  int err = errno;
  stdout_closed = true;
  if (fclose(stdout) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    lerror("<stdout>", "%s", strerror(err ? err : EIO));
    return;
  }
  any_output_successful = 1;
}

void write_to_file(Gif_Stream* out, const char* outfile) {
  if (write_named_output(outfile, [out](FILE* f) {
        return Gif_FullWriteFile(out, &gif_write_info, f) != 0;
      }))
    any_output_successful = 1;
}

void write_stream(Gif_Stream* out, const char* outfile) {
  if (outfile)
    write_to_file(out, outfile);
  else
    write_to_stdout(out);
}

void merge_and_write_frames(const char* outfile, int f1, int f2) {
  Gt_OutputData& od = active_output_data;
  if (verbosing) verbose_open('[', outfile ? outfile : "#stdout#");
  od.active_output_name = outfile;
  const bool colormap_change = od.colormap_size > 0 || od.colormap_fixed;
  warn_local_colormaps = !colormap_change;
  const int compress_immediately =
      od.conserve_memory ||
      ((od.optimizing & 0xFFFF) == 0 && od.scaling == scaling_none && !colormap_change);
  int huge_stream = 0;
  if (Gif_Stream* out = merge_frame_interval(frames, f1, f2, &od, compress_immediately,
                                             &huge_stream)) {
    run_output_passes(out, colormap_change);
    write_stream(out, outfile);
    Gif_DeleteStream(out);
  }
  if (verbosing) verbose_close(']');
  od.active_output_name = nullptr;
}

// Names that come from a file may not lead out of the output's directory.
std::string safe_frame_name(const char* name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

void explode_frames(const char* outfile) {
  int max_nimages = 0;
  for (int i = 0; i < frames->count; ++i)
    if (frames->f[i].stream) max_nimages = std::max(max_nimages, frames->f[i].stream->nimages);
  for (int i = 0; i < frames->count; ++i) {
    const Gt_Frame& fr = frames->f[i];
    // A deleted frame has no file; a replaced one gives its place to the frames replacing it.
    if (!fr.stream || (fr.use == 0 && !(fr.nest && fr.nest->count > 0))) continue;
    std::string name;
    const char* by_name = nullptr;
    if (fr.explode_by_name && (fr.name || fr.image->identifier)) {
      name = fr.name ? fr.name : safe_frame_name(fr.image->identifier);
      by_name = name.c_str();
    }
    const std::string filename = explode_filename(
        outfile ? outfile : "-", Gif_ImageNumber(fr.stream, fr.image), by_name, max_nimages);
    merge_and_write_frames(filename.c_str(), i, i);
  }
}

}  // namespace

const char* explode_filename(const char* filename, int number, const char* name,
                             int max_nimages) {
  static std::string buf;
  if (name) {
    buf = std::string(filename) + "." + name;
    return buf.c_str();
  }
  int width = 3;
  if (max_nimages > 1000) {
    width = 4;
    for (long long limit = 10000; max_nimages > limit; limit *= 10) ++width;
  }
  char digits[32];
  snprintf(digits, sizeof digits, "%0*d", width, number);
  buf = std::string(filename) + "." + digits;
  return buf.c_str();
}

void output_frames() {
  const char* outfile = active_output_data.output_name;
  active_output_data.output_name = nullptr;
  if (infoing) write_info_report(outfile);
  if (infoing != 1 && frames->count > 0) {
    if (mode == mode_merge || mode == mode_batch || mode == mode_info)
      merge_and_write_frames(outfile, 0, -1);
    else if (mode == mode_explode)
      explode_frames(outfile);
  }
  // Assembly moved the selected frames' extensions into the output; these are the others'.
  release_frame_extensions(frames, 0);
  clear_frameset(frames, 0);
  active_next_output = 0;
  if (def_frame.crop) def_frame.crop->ready = 0;
}

void set_new_fixed_colormap(const char* name) {
  Gif_Colormap* cm = nullptr;
  if (strcmp(name, "web") == 0) {
    cm = Gif_NewFullColormap(216, 256);
    for (int i = 0; i < 216; ++i)
      cm->col[i] = Gif_Color{0, {{uint8_t(i / 36 * 51), uint8_t(i / 6 % 6 * 51),
                                   uint8_t(i % 6 * 51)}}, 0};
  } else if (strcmp(name, "gray") == 0 || strcmp(name, "grey") == 0) {
    cm = Gif_NewFullColormap(256, 256);
    for (int i = 0; i < 256; ++i)
      cm->col[i] = Gif_Color{0, {{uint8_t(i), uint8_t(i), uint8_t(i)}}, 0};
  } else if (strcmp(name, "bw") == 0) {
    cm = Gif_NewFullColormap(2, 256);
    cm->col[0] = Gif_Color{0, {{0, 0, 0}}, 0};
    cm->col[1] = Gif_Color{0, {{255, 255, 255}}, 0};
  } else {
    cm = read_colormap_file(name, nullptr);
  }
  def_output_data.colormap_fixed = cm;
}

// Minimal form: validates the name and records the type; the matrices come with dithering.
int set_dither_type(Gt_OutputData* od, const char* name) {
  static const char* const names[][2] = {
      {"none", "0"},   {"posterize", "0"},   {"default", "1"},   {"floyd-steinberg", "2"},
      {"fs", "2"},     {"o3x3", "3"},        {"o3", "3"},        {"o4x4", "3"},
      {"o4", "3"},     {"o8x8", "3"},        {"o8", "3"},        {"ro64", "3"},
      {"ro64x64", "3"}, {"ordered", "3"},    {"o", "3"},         {"diag45", "3"},
      {"diagonal", "3"}, {"halftone", "4"},  {"half", "4"},      {"trihalftone", "4"},
      {"trihalf", "4"}, {"sqhalftone", "4"}, {"sqhalf", "4"},    {"squarehalftone", "4"},
  };
  // Numeric parameters after a comma ("o8,2", "halftone,10,3") do not change the name.
  std::string word = name;
  size_t comma = word.find(',');
  if (comma != std::string::npos && comma < 256) word.resize(comma);
  od->dither_type = dither_none;
  od->dither_data = nullptr;
  for (const auto& n : names)
    if (word == n[0]) {
      od->dither_type = n[1][0] - '0';
      return 0;
    }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Colormap transformations.

Gt_ColorTransform* append_color_transform(Gt_ColorTransform* list, color_transform_func func,
                                          void* data) {
  Gt_ColorTransform* t = new Gt_ColorTransform{nullptr, func, data};
  if (!list) return t;
  Gt_ColorTransform* last = list;
  while (last->next) last = last->next;
  last->next = t;
  return list;
}

namespace {

void delete_color_changes(Gt_ColorChange* cc) {
  while (cc) {
    Gt_ColorChange* next = cc->next;
    delete cc;
    cc = next;
  }
}

}  // namespace

// A color-change node owns its list of changes; command texts belong to the command line.
Gt_ColorTransform* delete_color_transforms(Gt_ColorTransform* list, color_transform_func func) {
  Gt_ColorTransform** pp = &list;
  while (*pp) {
    Gt_ColorTransform* t = *pp;
    if (t->func != func) {
      pp = &t->next;
      continue;
    }
    *pp = t->next;
    if (func == color_change_transformer)
      delete_color_changes(static_cast<Gt_ColorChange*>(t->data));
    delete t;
  }
  return list;
}

void apply_color_transforms(Gt_ColorTransform* list, Gif_Stream* gfs) {
  for (Gt_ColorTransform* t = list; t; t = t->next) {
    if (gfs->global) t->func(gfs->global, t->data);
    for (int i = 0; i < gfs->nimages; ++i)
      if (gfs->images[i]->local) t->func(gfs->images[i]->local, t->data);
  }
}

Gt_ColorTransform* append_color_change(Gt_ColorTransform* list, Gif_Color old_color,
                                       Gif_Color new_color) {
  Gt_ColorChange* cc = new Gt_ColorChange{nullptr, old_color, new_color};
  Gt_ColorTransform* last = list;
  while (last && last->next) last = last->next;
  if (last && last->func == color_change_transformer) {
    Gt_ColorChange* tail = static_cast<Gt_ColorChange*>(last->data);
    while (tail->next) tail = tail->next;
    tail->next = cc;
    return list;
  }
  return append_color_transform(list, color_change_transformer, cc);
}

void color_change_transformer(Gif_Colormap* gfcm, void* thunk) {
  for (int i = 0; i < gfcm->ncol; ++i)
    for (const Gt_ColorChange* cc = static_cast<const Gt_ColorChange*>(thunk); cc;
         cc = cc->next) {
      bool match = cc->old_color.haspixel ? uint32_t(i) == cc->old_color.pixel
                                          : Gif_ColorEq(&gfcm->col[i], &cc->old_color);
      if (match) {
        gfcm->col[i] = cc->new_color;
        break;
      }
    }
}

namespace {

[[nodiscard]] bool write_colormap_lines(FILE* f, const Gif_Colormap* gfcm) {
  // A command that exits without reading must not kill the program.
  void (*old_handler)(int) = signal(SIGPIPE, SIG_IGN);
  bool ok = true;
  for (int i = 0; i < gfcm->ncol && ok; ++i) {
    const Gif_Color& c = gfcm->col[i];
    ok = fprintf(f, "%d %d %d\n", c.c.comp.red, c.c.comp.green, c.c.comp.blue) > 0;
  }
  fflush(f);
  signal(SIGPIPE, old_handler);
  return ok;
}

Gif_Colormap* run_color_command(const char* command, const char* tmp_file,
                                const Gif_Colormap* gfcm) {
  std::string line = std::string(command) + "  >" + tmp_file;
  FILE* f = popen(line.c_str(), "w");
  if (!f) {
    remove(tmp_file);
    fatal_error("can%,t run color transformation command: %s", strerror(errno));
  }
  (void)write_colormap_lines(f, gfcm);
  clearerr(f);
  errno = 0;
  int status = pclose(f);
  if (status < 0) {
    error(1, "color transformation error: %s", strerror(errno));
    return nullptr;
  }
  if (status != 0) {
    error(1, "color transformation command failed");
    return nullptr;
  }
  FILE* result = fopen(tmp_file, "r");
  if (!result) {
    error(1, "color transformation command generated no output");
    return nullptr;
  }
  Gif_Colormap* cm = read_colormap_file("<color transformation>", result);
  fclose(result);
  return cm;
}

}  // namespace

void pipe_color_transformer(Gif_Colormap* gfcm, void* thunk) {
  char tmp_file[] = "/tmp/tessark.XXXXXX";
  int fd = mkstemp(tmp_file);
  if (fd < 0) fatal_error("can%,t create temporary file!");
  close(fd);
  Gif_Colormap* cm = run_color_command(static_cast<const char*>(thunk), tmp_file, gfcm);
  if (cm) {
    int n = cm->ncol;
    if (n < gfcm->ncol) {
      warning(1, "too few colors in color transformation results");
    } else if (n > gfcm->ncol) {
      warning(1, "too many colors in color transformation results");
      n = gfcm->ncol;
    }
    for (int i = 0; i < n; ++i) gfcm->col[i] = cm->col[i];
  }
  remove(tmp_file);
  Gif_DeleteColormap(cm);
}

// ---------------------------------------------------------------------------------------------
// Option actions

namespace {

Gif_Color color_option_value() {
  Gif_Color c = parsed_color;
  c.haspixel = parsed_color.haspixel ? 2 : 1;
  return c;
}

void set_info_flag(int flag) {
  if (optr->negated) {
    def_frame.info_flags &= ~flag;
    return;
  }
  def_frame.info_flags |= flag;
  if (infoing == 0) infoing = 1;
}

void comment_option() {
  stage_frame(FRAME_COMMENT);
  if (!def_frame.comment) def_frame.comment = Gif_NewComment();
  Gif_AddComment(def_frame.comment, optr->vstr, int(strlen(optr->vstr)));
}

void no_comments_option() {
  release_def_comment();
  def_frame.no_comments = 1;
}

void crop_option() {
  stage_frame(FRAME_CROP);
  if (optr->negated) {
    def_frame.crop = nullptr;
    return;
  }
  Gt_Crop* c = copy_crop(def_frame.crop);
  c->spec_x = position_x;
  c->spec_y = position_y;
  c->spec_w = dimensions_x;
  c->spec_h = dimensions_y;
  def_frame.crop = c;
}

void crop_transparency_option() {
  if (!optr->negated) {
    def_frame.crop = copy_crop(def_frame.crop);
    def_frame.crop->transparent_edges = 1;
  } else if (def_frame.crop && def_frame.crop->transparent_edges) {
    def_frame.crop = copy_crop(def_frame.crop);
    def_frame.crop->transparent_edges = 0;
  }
}

void change_color_option() {
  next_input |= INPUT_COLOR_CHANGE;
  if (optr->negated)
    input_transforms = delete_color_transforms(input_transforms, color_change_transformer);
  else if (parsed_color2.haspixel)
    error(0, "COLOR2 must be in RGB format in %<--change-color COLOR1 COLOR2%>");
  else
    input_transforms = append_color_change(input_transforms, parsed_color, parsed_color2);
}

void colors_option() {
  stage_output(OUTPUT_COLORMAP_SIZE);
  int n = optr->negated ? 0 : optr->val.i;
  if (!optr->negated && (n < 2 || n > 256)) {
    Optr_OptionError(optr, "argument to %O must be between 2 and 256");
    n = 0;
  }
  def_output_data.colormap_size = n;
}

void disposal_option() {
  stage_frame(FRAME_DISPOSAL);
  if (optr->negated)
    def_frame.disposal = 0;
  else if (optr->val.i < 0 || optr->val.i > 7)
    error(0, "disposal must be between 0 and 7");
  else
    def_frame.disposal = optr->val.i;
}

void dither_option(bool takes_value) {
  const char* name;
  if (optr->negated)
    name = "none";
  else if (!takes_value || !optr->have_val)
    name = "default";
  else if (strcmp(optr->vstr, "posterize") == 0)
    name = "none";
  else
    name = optr->vstr;
  // Turning dithering on again, or naming the same dither twice, is no override.
  const char* current = def_output_data.dither_name;
  bool same = strcmp(name, current) == 0 ||
              (strcmp(current, "default") == 0 && strcmp(name, "none") != 0);
  if (same)
    next_output |= OUTPUT_DITHER;
  else
    stage_output(OUTPUT_DITHER);
  if (set_dither_type(&def_output_data, name) < 0)
    Optr_OptionError(optr, "%<%s%> is not a valid dither", name);
  def_output_data.dither_name = name;
}

void gamma_option() {
  stage_output(OUTPUT_GAMMA);
  if (optr->negated) {
    def_output_data.colormap_gamma_type = gamma_numeric;
    def_output_data.colormap_gamma = 1.0;
    return;
  }
  const char* v = optr->vstr;
  if (strcmp(v, "sRGB") == 0 || strcmp(v, "srgb") == 0) {
    def_output_data.colormap_gamma_type = gamma_srgb;
    return;
  }
  bool ok = *v && !isspace(static_cast<unsigned char>(*v));
  char* end = nullptr;
  double g = ok ? strtod(v, &end) : 0;
  // The gamma curves raise to the power 1/g: zero, negative and non-finite gammas are refused.
  if (!ok || *end || !std::isfinite(g) || g <= 0) {
    Optr_OptionError(optr, "%O should be a number or %<srgb%>");
    return;
  }
  def_output_data.colormap_gamma_type = gamma_numeric;
  def_output_data.colormap_gamma = g;
}

void fixed_colormap_option(const char* name) {
  stage_output(OUTPUT_COLORMAP);
  Gif_DeleteColormap(def_output_data.colormap_fixed);
  def_output_data.colormap_fixed = nullptr;
  if (name) set_new_fixed_colormap(name);
}

void optimize_option() {
  next_output |= OUTPUT_OPTIMIZE;
  int& opt = def_output_data.optimizing;
  int level;
  if (optr->negated)
    level = 0;
  else if (!optr->have_val)
    level = 1;
  else if (optr->val.i < 0)
    level = 0;
  else if (optr->val.i <= 0xFFFF)
    level = optr->val.i;
  else {
    // Values above the level range are flag words: odd sets the flags, even clears them.
    int v = optr->val.i;
    if (v & 1)
      opt |= v - 1;
    else
      opt &= ~v;
    return;
  }
  opt = (opt & ~0xFFFF) | level;
}

void resize_dimensions_option(int scaling) {
  stage_output(OUTPUT_RESIZE);
  Gt_OutputData& od = def_output_data;
  if (optr->negated) {
    od.scaling = scaling_none;
  } else if (dimensions_x > 0 || dimensions_y > 0) {
    od.resize_width = dimensions_x;
    od.resize_height = dimensions_y;
    od.scaling = scaling;
  } else {
    error(0, "one of W and H must be positive in %<%s WxH%>", Optr_CurOptionName(optr));
    od.scaling = scaling_none;
  }
}

void resize_side_option(int scaling, bool width) {
  stage_output(OUTPUT_RESIZE);
  Gt_OutputData& od = def_output_data;
  if (optr->negated) {
    od.scaling = scaling_none;
  } else if (optr->val.u == 0) {
    error(0, "%s argument must be positive", Optr_CurOptionName(optr));
    od.scaling = scaling_none;
  } else {
    od.resize_width = width ? int(optr->val.u) : 0;
    od.resize_height = width ? 0 : int(optr->val.u);
    od.scaling = scaling;
  }
}

void resize_colors_option() {
  stage_output(OUTPUT_RESIZE_COLORS);
  int n = optr->negated ? 0 : optr->val.i;
  if (n > 256) {
    error(0, "%s can be at most 256", Optr_CurOptionName(optr));
    n = 256;
  }
  def_output_data.scale_colors = n;
}

void scale_option() {
  stage_output(OUTPUT_RESIZE);
  Gt_OutputData& od = def_output_data;
  if (optr->negated) {
    od.scaling = scaling_none;
  } else if (parsed_scale_factor_x > 0 && parsed_scale_factor_y > 0) {
    od.scaling = scaling_scale;
    od.scale_x = parsed_scale_factor_x;
    od.scale_y = parsed_scale_factor_y;
  } else {
    error(0, "%s X and Y factors must be positive", Optr_CurOptionName(optr));
    od.scaling = scaling_none;
  }
}

void transform_colormap_option() {
  next_output |= OUTPUT_COLOR_TRANSFORM;
  if (optr->negated)
    output_transforms = delete_color_transforms(output_transforms, pipe_color_transformer);
  else
    output_transforms = append_color_transform(output_transforms, pipe_color_transformer,
                                               const_cast<char*>(optr->vstr));
}

void extension_option(int is_app) {
  if (!handle_extension(optr, is_app)) {
    short_usage();
    exit(1);
  }
}

void print_version() {
  printf("ORVA Tessark %s\n", VERSION);
  printf(
      "You may use, copy, change and pass on this program under the terms of the\n"
      "license that comes with it.\n"
      "It is provided as is: there is no warranty, not even for fitness for a\n"
      "particular purpose, as far as the law allows.\n");
}

}  // namespace

namespace {

// Each group returns false for options that are not its own.
bool frame_option(int opt) {
  Gt_Frame& fr = def_frame;
  bool neg = optr->negated;
  switch (opt) {
    case DELAY_OPT:
      stage_frame(FRAME_DELAY);
      fr.delay = neg ? 0 : optr->val.i;
      break;
    case DISPOSAL_OPT:
      disposal_option();
      break;
    case INTERLACE_OPT:
      stage_frame(FRAME_INTERLACE);
      fr.interlacing = !neg;
      break;
    case TRANSPARENT_OPT:
      stage_frame(FRAME_TRANSPARENCY);
      if (neg)
        fr.transparent.haspixel = 255;
      else
        fr.transparent = color_option_value();
      break;
    case COMMENT_OPT:
      if (neg)
        no_comments_option();
      else
        comment_option();
      break;
    case NO_COMMENTS_OPT:
      no_comments_option();
      break;
    case NAME_OPT:
    case NO_NAMES_OPT:
      stage_frame(FRAME_NAME);
      if (neg || opt == NO_NAMES_OPT) {
        fr.no_name = 1;
        fr.name = nullptr;
      } else {
        fr.name = optr->vstr;
      }
      break;
    case POSITION_OPT:
      stage_frame(FRAME_POSITION);
      fr.left = neg ? 0 : position_x;
      fr.top = neg ? 0 : position_y;
      break;
    case CROP_OPT:
      crop_option();
      break;
    case CROP_TRANSPARENCY_OPT:
      crop_transparency_option();
      break;
    case FLIP_HORIZ_OPT:
      stage_frame(FRAME_FLIP);
      fr.flip_horizontal = !neg;
      break;
    case FLIP_VERT_OPT:
      stage_frame(FRAME_FLIP);
      fr.flip_vertical = !neg;
      break;
    case NO_FLIP_OPT:
      fr.flip_horizontal = fr.flip_vertical = 0;
      break;
    case ROTATE_90_OPT:
    case ROTATE_180_OPT:
    case ROTATE_270_OPT:
      stage_frame(FRAME_ROTATION);
      fr.rotation = opt == ROTATE_90_OPT ? 1 : opt == ROTATE_180_OPT ? 2 : 3;
      break;
    case NO_ROTATE_OPT:
      fr.rotation = 0;
      break;
    case EXTENSION_OPT:
    case APP_EXTENSION_OPT:
      extension_option(opt == APP_EXTENSION_OPT);
      break;
    case NO_EXTENSIONS_OPT:
      fr.no_extensions = 1;
      break;
    case SAME_EXTENSIONS_OPT:
      fr.no_extensions = 0;
      break;
    case SAME_COMMENTS_OPT:
      fr.no_comments = 0;
      break;
    case SAME_CROP_OPT:
      fr.crop = nullptr;
      break;
    case SAME_INTERLACE_OPT:
      fr.interlacing = -1;
      break;
    case SAME_DISPOSAL_OPT:
      fr.disposal = -1;
      break;
    case SAME_DELAY_OPT:
      fr.delay = -1;
      break;
    case SAME_NAMES_OPT:
      fr.no_name = 0;
      fr.name = nullptr;
      break;
    case SAME_POSITION_OPT:
      fr.left = fr.top = -1;
      break;
    case SAME_TRANSPARENT_OPT:
      fr.transparent.haspixel = 0;
      break;
    case COLOR_INFO_OPT:
      set_info_flag(info_colormaps);
      break;
    case EXTENSION_INFO_OPT:
      set_info_flag(info_extensions);
      break;
    case SIZE_INFO_OPT:
      set_info_flag(info_sizes);
      break;
    default:
      return false;
  }
  return true;
}

bool output_option(int opt) {
  Gt_OutputData& od = def_output_data;
  bool neg = optr->negated;
  switch (opt) {
    case OUTPUT_OPT:
      stage_output(OUTPUT_FILE);
      od.output_name = strcmp(optr->vstr, "-") == 0 ? nullptr : optr->vstr;
      break;
    case BACKGROUND_OPT:
      stage_output(OUTPUT_BACKGROUND);
      if (neg) {
        od.background.haspixel = 2;
        od.background.pixel = 0;
      } else {
        od.background = color_option_value();
      }
      break;
    case SAME_BACKGROUND_OPT:
      stage_output(OUTPUT_BACKGROUND);
      od.background.haspixel = 0;
      break;
    case LOGICAL_SCREEN_OPT:
      stage_output(OUTPUT_SCREEN);
      od.screen_width = neg ? 0 : dimensions_x;
      od.screen_height = neg ? 0 : dimensions_y;
      break;
    case SAME_LOGICAL_SCREEN_OPT:
      stage_output(OUTPUT_SCREEN);
      od.screen_width = od.screen_height = -1;
      break;
    case LOOPCOUNT_OPT:
      stage_output(OUTPUT_LOOPCOUNT);
      od.loopcount = neg ? -1 : optr->have_val ? optr->val.i : 0;
      break;
    case SAME_LOOPCOUNT_OPT:
      stage_output(OUTPUT_LOOPCOUNT);
      od.loopcount = -2;
      break;
    case OPTIMIZE_OPT:
      optimize_option();
      break;
    case COLORS_OPT:
      colors_option();
      break;
    case COLORMAP_ALG_OPT:
      stage_output(OUTPUT_COLORMAP_METHOD);
      od.colormap_algorithm = optr->val.i;
      break;
    case DITHER_OPT:
    case DITHER_SHORT_OPT:
      dither_option(opt == DITHER_OPT);
      break;
    case GAMMA_OPT:
      gamma_option();
      break;
    case GRAY_OPT:
      fixed_colormap_option("gray");
      break;
    case USE_COLORMAP_OPT:
      fixed_colormap_option(neg ? nullptr : optr->vstr);
      break;
    case RESIZE_OPT:
      resize_dimensions_option(scaling_resize);
      break;
    case RESIZE_FIT_OPT:
      resize_dimensions_option(scaling_fit);
      break;
    case RESIZE_WIDTH_OPT:
    case RESIZE_HEIGHT_OPT:
      resize_side_option(scaling_resize, opt == RESIZE_WIDTH_OPT);
      break;
    case RESIZE_FIT_WIDTH_OPT:
    case RESIZE_FIT_HEIGHT_OPT:
      resize_side_option(scaling_fit, opt == RESIZE_FIT_WIDTH_OPT);
      break;
    case SCALE_OPT:
      scale_option();
      break;
    case RESIZE_METHOD_OPT:
      stage_output(OUTPUT_RESIZE_METHOD);
      od.scale_method = optr->val.i;
      break;
    case RESIZE_COLORS_OPT:
      resize_colors_option();
      break;
    case CONSERVE_MEMORY_OPT:
      stage_output(OUTPUT_CONSERVE_MEMORY);
      od.conserve_memory = !neg;
      break;
    case TRANSFORM_COLORMAP_OPT:
      transform_colormap_option();
      break;
    default:
      return false;
  }
  return true;
}

void frame_change_option(int kind) {
  frame_change_done();
  set_frame_change(kind);
}

bool program_option(int opt) {
  bool neg = optr->negated;
  switch (opt) {
    case MERGE_OPT:
      set_mode(mode_merge);
      break;
    case BATCH_OPT:
      set_mode(mode_batch);
      break;
    case EXPLODE_OPT:
    case EXPLODE_BY_NAME_OPT:
      set_mode(mode_explode);
      def_frame.explode_by_name = opt == EXPLODE_BY_NAME_OPT;
      break;
    case APPEND_OPT:
      frame_change_option(FRAME_CHANGE_APPEND);
      break;
    case DELETE_OPT:
      frame_change_option(FRAME_CHANGE_DELETE);
      break;
    case INSERT_OPT:
      frame_change_option(FRAME_CHANGE_INSERT);
      break;
    case REPLACE_OPT:
      frame_change_option(FRAME_CHANGE_REPLACE);
      break;
    case DONE_OPT:
      frame_change_done();
      break;
    case INFO_OPT:
      infoing = neg ? 0 : infoing == 1 ? 2 : 1;
      break;
    case VERBOSE_OPT:
      verbosing = !neg;
      break;
    case NO_WARNINGS_OPT:
      no_warnings = !neg;
      break;
    case WARNINGS_OPT:
      no_warnings = neg;
      break;
    case UNOPTIMIZE_OPT:
      next_input |= INPUT_UNOPTIMIZE;
      unoptimizing = !neg;
      break;
    case CHANGE_COLOR_OPT:
      change_color_option();
      break;
    case CAREFUL_OPT:
      gif_write_info.flags = neg ? 0 : Gif_CompressCareful | Gif_CompressClearWhenFull;
      break;
    case LOSSY_OPT:
      gif_write_info.loss = optr->have_val ? optr->val.i : 20;
      break;
    case MULTIFILE_OPT:
    case NEXTFILE_OPT:
      if (neg) {
        gif_read_flags &= ~READ_NO_TRAILER_CHECK;
      } else {
        gif_read_flags |= READ_NO_TRAILER_CHECK;
        nextfile = opt == NEXTFILE_OPT;
      }
      break;
    case HELP_OPT:
      usage();
      exit(0);
    case VERSION_OPT:
      print_version();
      exit(0);
    default:
      return false;
  }
  return true;
}

void dispatch_option(int opt) {
  bool handled = frame_option(opt) || output_option(opt) || program_option(opt);
  assert(handled && "option without an action");
  (void)handled;
}

void argument(const char* arg) {
  if (arg[0] == '#' && frame_argument(optr, arg)) return;
  input_done();
  input_stream(arg);
}

void release_everything() {
  release_frame_extensions(frames, 0);
  blank_frameset(frames, 0, 0, 1);
  frames = nullptr;
  release_def_comment();
  delete_extension_list(def_frame.extensions);
  def_frame.extensions = nullptr;
  Gif_DeleteColormap(def_output_data.colormap_fixed);
  Gif_DeleteColormap(active_output_data.colormap_fixed);
  def_output_data.colormap_fixed = active_output_data.colormap_fixed = nullptr;
  input_transforms = delete_color_transforms(input_transforms, color_change_transformer);
  output_transforms = delete_color_transforms(output_transforms, pipe_color_transformer);
  while (stored_files) close_giffile(stored_files->f, stored_files, true);
  Optr_DeleteParser(optr);
  optr = nullptr;
}

int end_of_arguments() {
  if (next_output) combine_output_options();
  if (files_given == 0) input_stream(nullptr);
  frame_change_done();
  input_done();
  if (mode == mode_merge || mode == mode_info) output_frames();
  verbose_endline();
  if (next_frame) print_useless_options("frame", next_frame, frame_option_types);
  if (next_input) print_useless_options("input", next_input, input_option_types);
  if (any_output_successful && active_next_output)
    print_useless_options("output", active_next_output, output_option_types);
  release_everything();
  return error_count ? 1 : 0;
}

void out_of_memory() {
  fprintf(stderr, "%s: Out of memory, giving up\n", program_name);
  exit(1);
}

void register_value_types() {
  Optr_AddStringListType(optr, LOOP_TYPE, Optr_ListAcceptsIntegers, "infinite", 0, "forever",
                         0, (const char*)nullptr);
  Optr_AddStringListType(optr, DISPOSAL_TYPE, Optr_ListAcceptsIntegers, "none", 0, "asis", 1,
                         "background", 2, "bg", 2, "previous", 3, (const char*)nullptr);
  Optr_AddStringListType(optr, COLORMAP_ALG_TYPE, 0, "diversity", 0, "blend-diversity", 1,
                         "median-cut", 2, (const char*)nullptr);
  Optr_AddStringListType(optr, OPTIMIZE_TYPE, Optr_ListAcceptsIntegers, "keep-empty", 65537,
                         "no-keep-empty", 65536, "drop-empty", 65536, "no-drop-empty", 65537,
                         (const char*)nullptr);
  Optr_AddStringListType(optr, RESIZE_METHOD_TYPE, 0, "point", 0, "sample", 0, "mix", 2, "box",
                         1, "catrom", 3, "lanczos", 5, "lanczos2", 4, "lanczos3", 5,
                         "mitchell", 6, "fast", 0, "good", 2, (const char*)nullptr);
  Optr_AddType(optr, DIMENSIONS_TYPE, 0, parse_dimensions, nullptr);
  Optr_AddType(optr, FRAME_SPEC_TYPE, 0, parse_frame_spec, nullptr);
  Optr_AddType(optr, COLOR_TYPE, Optr_TypeRefusesOptions, parse_color, nullptr);
  Optr_AddType(optr, POSITION_TYPE, 0, parse_position, nullptr);
  Optr_AddType(optr, RECTANGLE_TYPE, 0, parse_rectangle, nullptr);
  Optr_AddType(optr, TWO_COLORS_TYPE, Optr_TypeRefusesOptions, parse_two_colors, nullptr);
  Optr_AddType(optr, SCALE_FACTOR_TYPE, 0, parse_scale_factor, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  // Past a file size limit a write should fail and be reported, not kill the program with its
  // temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  atexit(remove_pending_temp_file);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (signal(sig, remove_temp_file_and_die) == SIG_IGN) signal(sig, SIG_IGN);
  optr = Optr_NewParser(argc, argv, noptions, options);
  if (!optr) out_of_memory();
  register_value_types();
  Optr_SetOptionChar(optr, '+', Optr_CharShortNo);
  Optr_SetErrorHandler(optr, optr_error_handler);
  if (const char* name = Optr_ProgramName(optr)) program_name = name;
  frames = new_frameset(16);
  initialize_def_frame();
  initialize_def_output_data();
  Gif_InitCompressInfo(&gif_write_info);
  Gif_SetErrorHandler(gifread_error);

  while (true) {
    int opt = Optr_Next(optr);
    if (opt == Optr_ResultArgument) {
      argument(optr->vstr);
    } else if (opt == Optr_ResultDone) {
      return end_of_arguments();
    } else if (opt == Optr_ResultInvalid) {
      short_usage();
      exit(1);
    } else if (opt > 0) {
      dispatch_option(opt);
    }
  }
}
