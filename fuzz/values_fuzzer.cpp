// Structured option values and colormap files. The input up to the first zero byte is an
// option value given to every value parser (the rest is the next argument, for a pair of
// colors); the whole input is also read as a colormap file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gif.h"
#include "optr.h"
#include "tessark.h"

namespace {

// Frames "a", none and "b" for frame selections to look up.
Gif_Stream* selection_input() {
  Gif_Stream* gfs = Gif_NewStream();
  for (const char* name : {"a", static_cast<const char*>(nullptr), "b"}) {
    Gif_Image* gfi = Gif_NewImage();
    if (name) gfi->identifier = Gif_CopyString(name);
    Gif_AddImage(gfs, gfi);
  }
  gfs->refcount++;
  return gfs;
}

void quiet(Optr_Parser*, const char*) {}

void check_results() {
  // A parsed index is always a byte.
  if (parsed_color.haspixel && parsed_color.pixel > 255) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gif_Stream* const selection = selection_input();
  if (size > 1 << 16) return 0;
  reset_driver_state();
  input = selection;
  files_given = 1;

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string value = bytes.substr(0, bytes.find('\0'));
  const std::string next = value.size() < bytes.size() ? bytes.substr(value.size() + 1) : "";
  const char* argv[] = {"tessark", next.c_str(), nullptr};
  static const Optr_Option no_options[1] = {};
  Optr_Parser* p = Optr_NewParser(next.empty() ? 1 : 2, argv, 0, no_options);
  if (!p) return 0;
  Optr_SetErrorHandler(p, quiet);
  optr = p;

  const Optr_ValParseFunc parsers[] = {parse_frame_spec, parse_dimensions, parse_position,
                                       parse_scale_factor, parse_rectangle, parse_color,
                                       parse_two_colors};
  for (Optr_ValParseFunc parse : parsers) {
    for (int complain : {-1, 0, 1}) {
      if (parse(p, value.c_str(), complain, nullptr) == 1) check_results();
    }
  }

  optr = nullptr;
  Optr_DeleteParser(p);

  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  Gif_Colormap* cm = read_colormap_file("fuzz", f);
  if (cm && (cm->ncol < 1 || cm->ncol > 256)) __builtin_trap();
  Gif_DeleteColormap(cm);
  std::fclose(f);
  return 0;
}
