// Program entry: the left-to-right dispatch of the command line over the option table.
#include "options.h"
#include "tessark.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Turns the command line of a GIF tool into frame and output settings, taking the arguments one at
// a time from left to right. The parser matches an argument against the table and leaves its value
// in optr or in shared globals such as position_x and parsed_color; the dispatched action then
// copies it into def_frame, def_output_data or a program-wide setting. That copy has to happen
// before the next Optr_Next call, which may overwrite the value. A plain argument closes the
// current input and opens the next, so options affect what follows them. The next_frame,
// next_input and next_output masks remember staged options for the warnings printed at the end.
#define VERSION "1.82"

// ---------------------------------------------------------------------------------------------
// Staging: remembers options that have not taken effect yet, for the redundant and useless
// warnings.

namespace {

// Gives the position of a single set bit by shifting it down to 1: 8 goes to 4, 2, 1 in three
// steps and yields 3. The argument must be a positive power of two, as the result indexes the
// arrays of option names.
int bit_index(int bit) {
  int i = 0;
  while (bit > 1) bit >>= 1, ++i;
  return i;
}

// Records a frame option as given and warns if the same bit is still pending, meaning the earlier
// setting is replaced before use. The order of frame_option_types must match the order of the
// FRAME_ bits.
void stage_frame(int bit) {
  if (next_frame & bit) redundant_option_warning(frame_option_types[bit_index(bit)]);
  next_frame |= bit;
}

// Does for output options what stage_frame does for frame options. Options that overrule each
// other share a bit: --resize followed by --scale is reported because both use OUTPUT_RESIZE.
void stage_output(int bit) {
  if (next_output & bit) redundant_option_warning(output_option_types[bit_index(bit)]);
  next_output |= bit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option actions

namespace {

// Recodes the parsed color for the settings, where haspixel 0 means not set, 1 an RGB color and 2
// a colormap index. The parser's flag is merely zero or nonzero, so a plain RGB color with 0 would
// otherwise read as not set.
Gif_Color color_option_value() {
  Gif_Color c = parsed_color;
  c.haspixel = parsed_color.haspixel ? 2 : 1;
  return c;
}

void set_info_flag(unsigned flag) {
  if (optr->negated) {
    // Negation clears this one detail but leaves infoing alone, so the information output itself
    // stays on. The mask keeps the flags within their three low bits.
    def_frame.info_flags = def_frame.info_flags & ~flag & 7u;
    return;
  }
  def_frame.info_flags = (def_frame.info_flags | flag) & 7u;
  // Asking for a detail implies asking for information, but an earlier --info choice is kept:
  // infoing 2 stays 2.
  if (infoing == 0) infoing = 1;
}

void comment_option() {
  stage_frame(FRAME_COMMENT);
  // The comment list is created on first use, and later --comment options add to the same list
  // until it is released.
  if (!def_frame.comment) def_frame.comment = Gif_NewComment();
  Gif_AddComment(def_frame.comment, optr->vstr, int(strlen(optr->vstr)));
}

void no_comments_option() {
  // Comments collected so far are dropped as well, so only a --comment given after this one can
  // still add text. --same-comments later resets the flag but does not bring the dropped text
  // back.
  release_def_comment();
  def_frame.no_comments = 1;
}

void crop_option() {
  stage_frame(FRAME_CROP);
  if (optr->negated) {
    // Only the default is cleared here; the old record is not freed, since frames set up earlier
    // may still point to it.
    def_frame.crop = nullptr;
    return;
  }
  // Works on a copy so that the record in use until now keeps its rectangle. The copy also carries
  // over settings that this option does not touch, such as transparent_edges.
  Gt_Crop* c = copy_crop(def_frame.crop);
  c->spec_x = position_x;
  c->spec_y = position_y;
  c->spec_w = dimensions_x;
  c->spec_h = dimensions_y;
  def_frame.crop = c;
}

void crop_transparency_option() {
  // Turning the flag on may have to create a crop record where there was none. Turning it off
  // copies only when the flag is set, so that no crop record appears merely because something was
  // negated.
  if (!optr->negated) {
    def_frame.crop = copy_crop(def_frame.crop);
    def_frame.crop->transparent_edges = 1;
  } else if (def_frame.crop && def_frame.crop->transparent_edges) {
    def_frame.crop = copy_crop(def_frame.crop);
    def_frame.crop->transparent_edges = 0;
  }
}

void change_color_option() {
  // Sets the bit without a redundancy warning because color changes add up: a second
  // --change-color joins the first one in the list. The negated form removes them all. COLOR1 may
  // be a colormap index, while COLOR2 has to be RGB.
  next_input |= INPUT_COLOR_CHANGE;
  if (optr->negated)
    input_transforms = delete_color_transforms(input_transforms, color_change_transformer);
  else if (parsed_color2.haspixel)
    error(0, "COLOR2 must be in RGB format in %<--change-color COLOR1 COLOR2%>");
  else
    input_transforms = append_color_change(input_transforms, parsed_color, parsed_color2);
}

// Delays and loop counts are 16-bit fields of the file: a value that does not fit is refused,
// not wrapped.
bool in_gif_field(int v) {
  // Both ends are included: 65535 passes and 65536 is refused. On false the callers leave the
  // stored value untouched, so an earlier valid setting stays in force.
  if (v >= 0 && v <= 0xFFFF) return true;
  Optr_OptionError(optr, "argument to %O must be between 0 and 65535");
  return false;
}

// Checks a pair as a whole, so a position such as 10,70000 is refused without storing the 10.
bool in_gif_coordinates(int x, int y) {
  if (x >= 0 && x <= 0xFFFF && y >= 0 && y <= 0xFFFF) return true;
  Optr_OptionError(optr, "%O values must be between 0 and 65535");
  return false;
}

void colors_option() {
  stage_output(OUTPUT_COLORMAP_SIZE);
  // 0 stands for no limit on the number of colors. A refused number also stores 0, so --colors 16
  // followed by --colors 300 ends with no limit rather than with 16.
  int n = optr->negated ? 0 : optr->val.i;
  if (!optr->negated && (n < 2 || n > 256)) {
    Optr_OptionError(optr, "argument to %O must be between 2 and 256");
    n = 0;
  }
  def_output_data.colormap_size = n;
}

// The named methods reach this point as numbers, for instance "previous" as 3. Since the type also
// accepts plain integers, the range has to be checked here; a bad number leaves the old setting in
// place.
void disposal_option() {
  stage_frame(FRAME_DISPOSAL);
  if (optr->negated)
    def_frame.disposal = 0;
  else if (optr->val.i < 0 || optr->val.i > 7)
    error(0, "disposal must be between 0 and 7");
  else
    def_frame.disposal = optr->val.i;
}

// The short option passes takes_value as false, so it selects the default dither without looking
// at a value. Negation and "posterize" both end up as "none".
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
  // With "default" in force, naming a specific dither only refines it and gives no warning. Going
  // from "default" to "none", or from one named dither to another, does count as an override.
  bool same =
      strcmp(name, current) == 0 || (strcmp(current, "default") == 0 && strcmp(name, "none") != 0);
  // The bit must be set even without the warning, as end_of_arguments combines the output options
  // only when next_output is nonzero.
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
    // The negated form selects a numeric gamma of 1.0, where raising to the power 1/g changes
    // nothing.
    def_output_data.colormap_gamma_type = gamma_numeric;
    def_output_data.colormap_gamma = 1.0;
    return;
  }
  const char* v = optr->vstr;
  if (strcmp(v, "sRGB") == 0 || strcmp(v, "srgb") == 0) {
    def_output_data.colormap_gamma_type = gamma_srgb;
    return;
  }
  // strtod skips leading blanks by itself, so " 2.2" would pass without this check. An empty
  // string is refused here too, and the *end test below rejects trailing text as in "2.2x".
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

// Backs both --gray and --use-colormap, so the later of the two wins. A null name only removes the
// current map.
void fixed_colormap_option(const char* name) {
  stage_output(OUTPUT_COLORMAP);
  Gif_DeleteColormap(def_output_data.colormap_fixed);
  // The pointer is cleared before the new map is loaded, so no pointer to the deleted map remains
  // if loading stores nothing.
  def_output_data.colormap_fixed = nullptr;
  if (name) set_new_fixed_colormap(name);
}

void optimize_option() {
  // Set without a warning because optimize options combine: a level and a flag can be given one
  // after the other.
  next_output |= OUTPUT_OPTIMIZE;
  // One int holds two things: the level in the low 16 bits and flags above them. With level 3,
  // "keep-empty" (65537) gives 3 | 65536 = 65539, and a following -O2 gives 65536 | 2 = 65538, so
  // the flag survives.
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
    // The lowest bit only tells set from clear and is not a flag itself: 65537 sets bit 65536,
    // while 65536 clears it.
    if (v & 1)
      opt |= v - 1;
    else
      opt &= ~v;
    // Returns before the assignment below, which would replace the level.
    return;
  }
  opt = (opt & ~0xFFFF) | level;
}

// Serves --resize and --resize-fit, which differ only in the scaling mode. One side may be 0 as
// long as the other is positive: 100 by 0 is accepted, 0 by 0 is not. A refused size also cancels
// an earlier resize.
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
    // The side that was not given is stored as 0, the same form resize_dimensions_option stores
    // when one side is left open. This also wipes an earlier width when only a height is asked
    // for.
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
    // Unlike --colors, a number that is too high is reported and then cut down to 256 rather than
    // dropped.
    n = 256;
  }
  def_output_data.scale_colors = n;
}

// Factors go into scale_x and scale_y while resize_width and resize_height keep their old values;
// od.scaling decides which pair counts.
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
  // Transforms pile up in the order given, so no redundancy warning is raised. The negated form
  // removes all pipe transforms at once.
  next_output |= OUTPUT_COLOR_TRANSFORM;
  if (optr->negated)
    output_transforms = delete_color_transforms(output_transforms, pipe_color_transformer);
  else
    output_transforms = append_color_transform(output_transforms, pipe_color_transformer,
                                               const_cast<char*>(optr->vstr));
}

// A bad extension ends the run at once, whereas most other bad values here are reported and
// parsing goes on.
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

// A help or version text that never reached its reader is a failure like any lost output.
[[noreturn]] void exit_after_text() {
  // Cleared first so that a leftover errno from earlier work is not blamed for this failure. If
  // the stream's error flag is set but fflush leaves errno at 0, EIO is reported instead.
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    lerror("<stdout>", "%s", strerror(errno ? errno : EIO));
    exit(1);
  }
  exit(0);
}

}  // namespace

namespace {

// Each group returns false for options that are not its own.
bool frame_option(int opt) {
  // Settings go into def_frame. Its "same" cases store a marker for keeping the input's own value,
  // such as -1 for delay, disposal, interlacing and position, which lies outside the range a user
  // can enter.
  Gt_Frame& fr = def_frame;
  bool neg = optr->negated;
  switch (opt) {
    case DELAY_OPT:
      stage_frame(FRAME_DELAY);
      if (neg)
        fr.delay = 0;
      else if (in_gif_field(optr->val.i))
        fr.delay = optr->val.i;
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
      // 255 marks transparency as switched off, which differs from 0, where nothing was requested
      // and the input's own transparency is kept.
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
      if (neg) {
        fr.left = fr.top = 0;
      } else if (in_gif_coordinates(position_x, position_y)) {
        fr.left = position_x;
        fr.top = position_y;
      }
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
      // Stored as quarter turns: 90 degrees is 1, 180 is 2 and 270 is 3.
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
      // A name of "-" is turned into a null output name, so later code needs to test only for
      // null.
      od.output_name = strcmp(optr->vstr, "-") == 0 ? nullptr : optr->vstr;
      break;
    case BACKGROUND_OPT:
      stage_output(OUTPUT_BACKGROUND);
      if (neg) {
        // The negated form is stored as colormap index 0 and not as unset, which is what
        // --same-background stores.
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
      if (neg) {
        // Negation stores 0 by 0, while --same-logical-screen stores -1 for both sides. The two
        // must stay apart, as only the second asks for the input's own size.
        od.screen_width = od.screen_height = 0;
      } else if (in_gif_coordinates(dimensions_x, dimensions_y)) {
        od.screen_width = dimensions_x;
        od.screen_height = dimensions_y;
      }
      break;
    case SAME_LOGICAL_SCREEN_OPT:
      stage_output(OUTPUT_SCREEN);
      od.screen_width = od.screen_height = -1;
      break;
    case LOOPCOUNT_OPT:
      stage_output(OUTPUT_LOOPCOUNT);
      // Three cases need separate values: -1 for no looping, 0 for looping forever, which a
      // missing value and "infinite" both give, and -2 for keeping the input's count. Counts from
      // 0 to 65535 cannot collide with the two negative markers.
      if (neg)
        od.loopcount = -1;
      else if (!optr->have_val)
        od.loopcount = 0;
      else if (in_gif_field(optr->val.i))
        od.loopcount = optr->val.i;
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
      // Needs no range check because this list type is registered without
      // Optr_ListAcceptsIntegers, so the value is one of the listed numbers.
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
  // The change in progress must be completed before a new one starts, so --delete followed by
  // --append makes two separate changes.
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
      // Repeating the option moves from 0 to 1, then 2, then back to 1; the negated form returns
      // to 0.
      infoing = neg ? 0 : infoing == 1 ? 2 : 1;
      break;
    case VERBOSE_OPT:
      verbosing = !neg;
      break;
    case NO_WARNINGS_OPT:
      no_warnings = !neg;
      break;
    case WARNINGS_OPT:
      // The reverse of -w on the same variable, so whichever comes last on the command line wins.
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
      // A plain --lossy without a number uses a loss of 20.
      gif_write_info.loss = optr->have_val ? optr->val.i : 20;
      break;
    case MULTIFILE_OPT:
    case NEXTFILE_OPT:
      if (neg) {
        gif_read_flags &= ~READ_NO_TRAILER_CHECK;
      } else {
        gif_read_flags |= READ_NO_TRAILER_CHECK;
        // Both options switch off the trailer check, and the later one decides whether nextfile is
        // on.
        nextfile = opt == NEXTFILE_OPT;
      }
      break;
    case HELP_OPT:
      usage();
      // No break is needed because exit_after_text never returns.
      exit_after_text();
    case VERSION_OPT:
      print_version();
      exit_after_text();
    default:
      return false;
  }
  return true;
}

void dispatch_option(int opt) {
  // The groups are tried in turn and the first one that knows the id stops the search, so an id
  // handled in two groups would only reach the earlier one.
  bool handled = frame_option(opt) || output_option(opt) || program_option(opt);
  // Catches a table row whose id has no case in any group. With asserts compiled out, the cast
  // below keeps the variable from counting as unused.
  assert(handled && "option without an action");
  (void)handled;
}

const char* next_input_name = nullptr;  // named while the previous input's output is made

void argument(const char* arg) {
  if (arg[0] == '#' && frame_argument(optr, arg)) return;
  next_input_name = arg;
  input_done();
  next_input_name = nullptr;
  input_stream(arg);
}

bool scanning_arguments = false;  // inside Optr_Next, which must not be entered again

void report_unprocessed(const char* name) {
  lerror(strcmp(name, "-") == 0 ? "<stdin>" : name, "not processed");
}

// A fatal error in batch mode, once files are being processed, would leave the files after the
// current one as they are without a word: each is named.
void report_unprocessed_inputs() {
  if (mode != mode_batch || scanning_arguments || files_given == 0) return;
  if (next_input_name) report_unprocessed(next_input_name);
  Optr_SetErrorHandler(optr, [](Optr_Parser*, const char*) {});
  for (int opt; (opt = Optr_Next(optr)) != Optr_ResultDone;)
    if (opt == Optr_ResultArgument && optr->vstr[0] != '#') report_unprocessed(optr->vstr);
}

// Runs on the normal way out only; the exit calls elsewhere skip it. Frame extensions are released
// while the frame set still exists, and pointers are cleared once their targets are gone.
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
  close_stored_inputs();
  Optr_DeleteParser(optr);
  optr = nullptr;
}

int end_of_arguments() {
  // Output options given after the last input have not been combined yet, and this must happen
  // before anything is written.
  if (next_output) combine_output_options();
  // Without any file argument the run still reads one input, passed as a null name.
  if (files_given == 0) input_stream(nullptr);
  // An open frame change is closed before the input it belongs to, and both must be done before
  // the merged output is written.
  frame_change_done();
  input_done();
  if (mode == mode_merge || mode == mode_info) output_frames();
  verbose_endline();
  // Bits still set at this point belong to options that no later input or frame made use of.
  if (next_frame) print_useless_options("frame", next_frame, frame_option_types);
  if (next_input) print_useless_options("input", next_input, input_option_types);
  // Reported only after a successful write, since otherwise these options had no output they could
  // have affected.
  if (any_output_successful && active_next_output)
    print_useless_options("output", active_next_output, output_option_types);
  release_everything();
  // Errors that did not stop the run still show in the exit status.
  return error_count ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler([] { Gif_OutOfMemory(0); });
  install_temp_file_cleanup();
  optr = Optr_NewParser(argc, argv, noptions, options);
  if (!optr) Gif_OutOfMemory(0);
  register_value_types(optr);
  registered(Optr_SetOptionChar(optr, '+', Optr_CharShortNo));
  Optr_SetErrorHandler(optr, optr_error_handler);
  if (const char* name = Optr_ProgramName(optr)) program_name = name;
  frames = new_frameset(16);
  initialize_def_frame();
  initialize_def_output_data();
  Gif_InitCompressInfo(&gif_write_info);
  Gif_SetErrorHandler(gifread_error);
  fatal_exit_hook = report_unprocessed_inputs;
  Gif_SetOutOfMemoryHook(run_fatal_exit_hook);

  while (true) {
    scanning_arguments = true;
    int opt = Optr_Next(optr);
    scanning_arguments = false;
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
