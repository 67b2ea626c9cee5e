// Inputs: reading input files (several GIFs in one with --multifile, files kept open with
// --nextfile), frame selections and frame changes.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gif_internal.h"
#include "tessark.h"

int frame_spec_1 = 0;
int frame_spec_2 = 0;
const char* frame_spec_name = nullptr;

namespace {

// A frame number: digits, or '-' and digits counting back from the end.
bool read_frame_number(const char*& s, int nimages, int* out) {
  if (is_digit(*s)) {
    *out = read_int(s, &s);
    return true;
  }
  if (*s == '-' && is_digit(s[1])) {
    *out = nimages + read_int(s, &s);
    return true;
  }
  return false;
}

// Text after '#' that is no frame number or range names a frame.
int frame_spec_by_name(Optr_Parser* p, const char* name, int complain) {
  Gif_Image* gfi = Gif_GetNamedImage(input, name);
  if (gfi) {
    frame_spec_name = name;
    frame_spec_1 = frame_spec_2 = Gif_ImageNumber(input, gfi);
    return 1;
  }
  if (complain < 0) return -97;
  if (complain) Optr_OptionError(p, "no frame named %<#%s%>", name);
  return 0;
}

}  // namespace

int parse_frame_spec(Optr_Parser* p, const char* arg, int complain, void*) {
  frame_spec_1 = 0;
  frame_spec_2 = -1;
  frame_spec_name = nullptr;

  if (!input) {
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
  const char* c = name;
  const bool numbered = read_frame_number(c, nimages, &frame_spec_1);
  if (numbered) {
    frame_spec_2 = frame_spec_1;
  } else if (*c != '-' && *c != 0) {
    return frame_spec_by_name(p, name, complain);
  }

  // "#N-" runs to the end for every N, #0- included; a bare "#-" is a name.
  if (*c == '-') {
    if (numbered || c[1] != 0) {
      ++c;
      if (!read_frame_number(c, nimages, &frame_spec_2)) frame_spec_2 = nimages - 1;
    } else {
      return frame_spec_by_name(p, name, complain);
    }
  }
  if (*c != 0) return frame_spec_by_name(p, name, complain);

  if (frame_spec_1 >= 0 && frame_spec_1 < nimages && frame_spec_2 >= 0 && frame_spec_2 < nimages)
    return 1;
  if (complain)
    Optr_OptionError(p, "frame %<#%s%> out of range, image has %d frames", name, nimages);
  return 0;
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

namespace {

struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Files --nextfile keeps open between the arguments that name them, until their data ends.
std::map<std::string, FilePtr, std::less<>> stored_files;

// The source of one input argument: standard input, a file read once, or a file that
// --nextfile keeps. A kept file closes once its data ended, or on any failure.
struct InputFile {
  FILE* f = nullptr;
  FilePtr once;
  const char* kept = nullptr;  // its name in stored_files
  bool ended = true;

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (kept && ended) stored_files.erase(kept);
  }
  bool is_stdin() const { return f == stdin; }
};

// The default frame always owns the comment list it names, so that a deleted or replaced
// list is never one that a frame still holds.
Gif_Comment* copy_comment(const Gif_Comment* src) {
  Gif_Comment* c = Gif_NewComment();
  for (int i = 0; i < src->count; ++i) Gif_AddComment(c, src->str[i], src->len[i]);
  return c;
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
  // A stream without images still gets a frame that selects nothing, so that -I reports it and
  // its output is known to be empty. The once options stay with the default frame.
  if (gfs->nimages == 0) {
    Gt_Frame* fr = add_frame(frames, gfs, nullptr);
    fr->use = 0;
    fr->name = nullptr;
    fr->comment = nullptr;
    fr->extensions = nullptr;
  }
  def_frame = saved;
  if (gfs->nimages > 0) {
    if (def_frame.comment) def_frame.comment = copy_comment(def_frame.comment);
    def_frame.extensions = copy_extension_list(def_frame.extensions);
  }
}

[[nodiscard]] bool open_input(const char* name, InputFile& in) {
  if (name && strcmp(name, "-") != 0) {
    if (nextfile) {
      if (auto it = stored_files.find(name); it != stored_files.end()) {
        in.f = it->second.get();
        in.kept = name;
        return true;
      }
    }
    FilePtr f(fopen(name, "rb"));
    if (!f) {
      lerror(name, "%s", strerror(errno));
      return false;
    }
    in.f = f.get();
    if (nextfile) {
      stored_files.emplace(name, std::move(f));
      in.kept = name;
    } else {
      in.once = std::move(f);
    }
    return true;
  }
  if (isatty(STDIN_FILENO)) {
    lerror("<stdin>", "is a terminal");
    return false;
  }
  in.f = stdin;
  return true;
}

[[nodiscard]] bool at_end_of_source(FILE* f) {
  int c = getc(f);
  if (c == EOF) return true;
  ungetc(c, f);
  return false;
}

// A source that cannot be read (a directory, say) is not an empty file.
void report_source_end(FILE* f, const char* landmark) {
  if (ferror(f))
    lerror(landmark, "%s", strerror(errno ? errno : EIO));
  else if (!(gif_read_flags & READ_NO_TRAILER_CHECK))
    lerror(landmark, "empty file");
  else if (nextfile)
    lerror(landmark, "no more images in file");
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

void release_def_comment() {
  Gif_DeleteComment(def_frame.comment);
  def_frame.comment = nullptr;
}

void close_stored_inputs() { stored_files.clear(); }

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

  InputFile in;
  if (!open_input(name, in)) return;
  FILE* f = in.f;
  const bool is_stdin = in.is_stdin();
  if (is_stdin) input_name = nullptr;
  const char* landmark = is_stdin ? "<stdin>" : name;

  for (int component = 1;; ++component) {
    errno = 0;
    if (at_end_of_source(f)) {
      report_source_end(f, landmark);
      return;
    }
    if (verbosing) verbose_open('<', landmark);
    Gif_Stream* gfs =
        Gif_FullReadFile(f, gif_read_flags | READ_KEEP_COMPRESSED, landmark, gifread_error);
    if (!gfs || (gfs->nimages == 0 && gfs->errors > 0)) {
      lerror(landmark, component == 1 ? "file not in GIF format" : "trailing garbage ignored");
      Gif_DeleteStream(gfs);
      if (verbosing) verbose_close('>');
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
    if (unoptimizing) unoptimize_input(gfs, landmark);
    apply_color_transforms(input_transforms, gfs);
    gfs->refcount++;

    if ((gif_read_flags & READ_NO_TRAILER_CHECK) && !nextfile) {
      run_state.component_names.push_back(std::string(is_stdin ? "<stdin>" : name) + "~" +
                                          std::to_string(component + 1));
      landmark = run_state.component_names.back().c_str();
      continue;
    }
    in.ended = nextfile && at_end_of_source(f);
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

void unoptimize_input(Gif_Stream* gfs, const char* landmark) {
  Gif_UnoptimizeRefusal why;
  if (gif_unoptimize(gfs, 1, &why)) return;
  if (run_state.unoptimize_explained) {
    lwarning(landmark, "GIF too complex to unoptimize");
    return;
  }
  if (why.obstacle == Gif_UnoptimizeObstacle::too_many_colors) {
    lwarning(landmark,
             "GIF too complex to unoptimize\n"
             "  (Frame #%d shows %d colors counting transparency, and a frame holds 256.\n"
             "  Try running the GIF through %<tessark --colors=255%> first.)",
             why.frame, why.colors);
  } else {
    // The screen the frames would fill, as unoptimizing computes it; the input keeps its own.
    const uint16_t given_width = gfs->screen_width, given_height = gfs->screen_height;
    Gif_CalculateScreenSize(gfs, 0);
    const int width = gfs->screen_width, height = gfs->screen_height;
    gfs->screen_width = given_width;
    gfs->screen_height = given_height;
    lwarning(landmark,
             "GIF too complex to unoptimize\n"
             "  (The reason was the logical screen: every frame would become a full\n"
             "  screen of %dx%d pixels, more than unoptimizing holds.)",
             width, height);
  }
  run_state.unoptimize_explained = true;
}
