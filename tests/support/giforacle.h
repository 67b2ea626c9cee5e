// An independent decoder (giflib) as the oracle for cross-checks: a GIF read by giflib, or a
// stream of this library, as one plain description that tests compare field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gif.h"

namespace testsupport {

struct OracleColor {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const OracleColor&) const = default;
};

struct OracleImage {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  bool has_local = false;
  std::vector<OracleColor> local;
  int transparent = -1;  // -1: none
  int delay = 0;         // hundredths of a second
  int disposal = 0;
  std::vector<std::string> comments;  // comment blocks before this image, in file order
  std::vector<uint8_t> pixels;        // width * height indexes, screen row order
};

struct OracleGif {
  std::string error;  // nonempty: giflib failed with this reason (what was read is kept)
  int screen_width = 0, screen_height = 0;
  int background = 0;
  bool has_global = false;
  std::vector<OracleColor> global;
  std::vector<OracleImage> images;
  std::vector<std::string> comments;  // comment blocks after the last image
  long loopcount = -1;                // -1: no loop block
};

// Reads a GIF file or an in-memory GIF with giflib's DGifSlurp.
OracleGif oracle_read_file(const std::filesystem::path& path);
OracleGif oracle_read_bytes(const uint8_t* data, size_t size);
inline OracleGif oracle_read_bytes(const std::vector<uint8_t>& bytes) {
  return oracle_read_bytes(bytes.data(), bytes.size());
}

// giflib reads the file and writes it again (DGifSlurp, then EGifSpew): bytes from an
// independent encoder. Empty, with error set, when giflib cannot do either.
std::vector<uint8_t> oracle_rewrite_file(const std::filesystem::path& path, std::string* error);

// This library's stream in the same form; compressed-only images are decoded on a copy, so
// the stream is not changed. Sets error when an image has no pixels at all.
OracleGif describe_stream(const Gif_Stream& gfs);

// A file as this library reads it, quietly, its screen widened over frames that reach past
// it, as every written copy is.
OracleGif describe_file(const std::filesystem::path& path);

// The first difference as "what: have X, want Y", or empty when equal. An error on either
// side is a difference.
std::string compare(const OracleGif& have, const OracleGif& want);
std::string compare(const Gif_Stream& have, const OracleGif& want);

// One displayed frame on the logical screen after the previous frames' disposals.
struct OracleFrame {
  std::vector<uint8_t> rgba;   // screen_width * screen_height * 4; alpha 0 where nothing shows
  std::vector<int> index;      // color index per pixel, -1 where nothing shows; meaningful
                               // when every image uses the same colormap
  int delay = 0;
};

// Frames as a viewer shows them: the canvas starts clear; disposal 2 clears the image's
// rectangle afterwards, 3 restores the canvas from before the image, others keep it.
// Transparent pixels leave the canvas alone; indexes past the colormap show opaque black.
std::vector<OracleFrame> composite(const OracleGif& gif);

}  // namespace testsupport
