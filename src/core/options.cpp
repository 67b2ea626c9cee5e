/*
 * Maps the command line's long names and one-letter forms to option codes, and teaches the parser
 * the value types that are this program's own. Several rows may share one code, as crop and clip
 * do, so the code that handles an option need not know which spelling was typed. A row refers to
 * its value type only by identifier; the twelve that do not start with Optr_ get their meaning in
 * register_value_types, so a new one needs both a row and a registration. The letters c, n and x
 * each stand on two rows: one that takes a string, and a no- row that takes nothing.
 */
#include "options.h"

#include <iterator>

#include "tessark.h"

namespace {

// Short aliases keep each table row on one line. They are bit flags, joined with | where a row
// needs both, as for dither, loopcount and optimize.
constexpr int NEG = Optr_FlagNegatable;
// Does not imply NEG: lossy may leave out its value but has no negated form.
constexpr int OPT = Optr_FlagValueOptional;

}  // namespace

// Table order matters: the parser's abbreviation rules depend on it.
extern const Optr_Option options[] = {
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
// A const at namespace scope is private to its file by default in C++; extern makes the count
// linkable from elsewhere. It follows the array, so new rows are counted without an edit here.
extern const int noptions = int(std::size(options));
// Adding or dropping a row stops the build until this number is changed too, which catches a row
// lost by accident. Aliases, abbreviation rows and the three rows without a long name all count.
static_assert(std::size(options) == 98);

// The parser reports running out of memory by return value; the run then ends as it does
// everywhere else.
void registered(int status) {
  // Only a negative status means failure; zero and positive results pass.
  if (status < 0) Gif_OutOfMemory(0);
}

void register_value_types(Optr_Parser* p) {
  // Words and values alternate up to the null pointer. The cast matters because the arguments are
  // variadic: a bare 0 would be passed as an int, not as a pointer.
  registered(Optr_AddStringListType(p, LOOP_TYPE, Optr_ListAcceptsIntegers, "infinite", 0,
                                    "forever", 0, (const char*)nullptr));
  // The numbers are the disposal codes of the GIF format: 2 clears the frame's area to the
  // background, 3 restores what was there before the frame.
  registered(Optr_AddStringListType(p, DISPOSAL_TYPE, Optr_ListAcceptsIntegers, "none", 0,
                                    "asis", 1, "background", 2, "bg", 2, "previous", 3,
                                    (const char*)nullptr));
  // Unlike the lists for loop count, disposal and optimization, this one has no integer flag, so
  // it offers words only. Both color-method and method use it.
  registered(Optr_AddStringListType(p, COLORMAP_ALG_TYPE, 0, "diversity", 0, "blend-diversity",
                                    1, "median-cut", 2, "refine", 3, (const char*)nullptr));
  // 65536 is 0x10000, just above the low 16 bits that the output passes mask out to decide whether
  // to optimize, so these words stay distinct from any level up to 65535. Bit 0 carries the
  // choice: 65537 keeps empty frames, 65536 drops them, and each no- word equals the opposite
  // word.
  registered(Optr_AddStringListType(p, OPTIMIZE_TYPE, Optr_ListAcceptsIntegers, "keep-empty",
                                    65537, "no-keep-empty", 65536, "drop-empty", 65536,
                                    "no-drop-empty", 65537, (const char*)nullptr));
  // Several words are synonyms: point, sample and fast give 0, mix and good give 2, lanczos and
  // lanczos3 give 5. The numbers follow no order in the list, so they must be changed together
  // with the code that reads the method.
  registered(Optr_AddStringListType(p, RESIZE_METHOD_TYPE, 0, "point", 0, "sample", 0, "mix", 2,
                                    "box", 1, "catrom", 3, "lanczos", 5, "lanczos2", 4, "lanczos3",
                                    5, "mitchell", 6, "fast", 0, "good", 2, (const char*)nullptr));
  // Shared by the resize, resize-fit and logical-screen options, so a change to what
  // parse_dimensions accepts reaches all of them.
  registered(Optr_AddType(p, DIMENSIONS_TYPE, 0, parse_dimensions, nullptr));
  registered(Optr_AddType(p, FRAME_SPEC_TYPE, 0, parse_frame_spec, nullptr));
  registered(Optr_AddType(p, COLOR_TYPE, Optr_TypeRefusesOptions, parse_color, nullptr));
  registered(Optr_AddType(p, POSITION_TYPE, 0, parse_position, nullptr));
  registered(Optr_AddType(p, RECTANGLE_TYPE, 0, parse_rectangle, nullptr));
  // Serves change-color alone, and carries the same flag as the single color type above.
  registered(
      Optr_AddType(p, TWO_COLORS_TYPE, Optr_TypeRefusesOptions, parse_two_colors, nullptr));
  registered(Optr_AddType(p, SCALE_FACTOR_TYPE, 0, parse_scale_factor, nullptr));
}

