// Color reduction: the built-in palettes and the dither names.
#include <cstring>
#include <string>

#include "tessark.h"

// Returns a newly made colormap, or null when the name is not built in, which the caller uses to
// try something else.
Gif_Colormap* builtin_palette(const char* name) {
  Gif_Colormap* cm = nullptr;
  if (strcmp(name, "web") == 0) {
    cm = Gif_NewFullColormap(216, 256);
    // The index is a three-digit number in base 6, red first, with steps of 51. For i = 100 the
    // digits are 2, 4 and 4, giving 102, 204, 204.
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
  }
  return cm;
}

// Built-in names win over files: a file called "web" is not opened.
void set_new_fixed_colormap(const char* name) {
  Gif_Colormap* cm = builtin_palette(name);
  def_output_data.colormap_fixed = cm ? cm : read_colormap_file(name, nullptr);
}

// Checks the name and records the type; the matrices come with dithering.
int set_dither_type(Gt_OutputData* od, const char* name) {
  // The second string is a single digit, the dither type as a number.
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
  // Reset before the search, so an unknown name returns -1 with dithering off instead of keeping
  // the previous type.
  od->dither_type = dither_none;
  od->dither_data = nullptr;
  for (const auto& n : names)
    if (word == n[0]) {
      // For "o8,2" the word is "o8", whose digit '3' becomes type 3.
      od->dither_type = n[1][0] - '0';
      return 0;
    }
  return -1;
}
