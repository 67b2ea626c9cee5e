// tessark-probe: one GIF described as a plain record, then as one JSON object. The record is
// what tests look at; the JSON is what users pipe into other tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProbeFrame {
  int left = 0, top = 0, width = 0, height = 0;
  int delay_cs = 0;      // hundredths of a second, as stored
  int disposal = 0;      // 0..7, as stored
  int transparent = -1;  // -1: none
  bool interlaced = false;
  int local_colors = 0;  // 0: no local table
  uint32_t compressed_bytes = 0;
  int min_code_size = -1;  // -1: no image data
  std::optional<std::string> name;
  std::vector<std::string> comments;  // the comments just before this frame
};

struct ProbeWarning {
  std::string kind;  // stable machine-readable word
  int frame = -1;    // -1: the whole file
  std::string message;
  bool operator==(const ProbeWarning&) const = default;
};

struct ProbeReport {
  std::string file;  // as named on the command line; "-" for standard input
  uint64_t bytes = 0;
  bool readable = false;  // false: no GIF could be read (exit status 1)
  bool have_stream = false;  // false: version, screen and the rest are unknown
  std::string version;       // the three bytes after "GIF"
  int screen_width = 0, screen_height = 0;
  int background = 0;
  int global_colors = 0;  // 0: no global table
  long loop = -1;         // -1: no loop extension; 0: forever
  std::vector<ProbeFrame> frames;
  std::map<std::string, int> extensions;  // kind -> count
  std::vector<std::string> comments;      // the comments after the last frame
  long duration_ms = 0;
  std::vector<std::string> errors;  // worded as tessark words them, without its name
  std::vector<ProbeWarning> warnings;
};

struct ProbeOptions {
  // Images with more pixels are not decoded (fuzzing caps memory this way); 0: no cap.
  uint64_t max_decode_pixels = 0;
};

// Describes a GIF held in memory. landmark names the file in errors ("<stdin>" for standard
// input), as tessark names it.
ProbeReport probe_gif(const uint8_t* data, size_t size, const std::string& file,
                      const std::string& landmark, const ProbeOptions& options = {});

// A report for a file that could not be read at all: only file, bytes and the error.
ProbeReport probe_failure(const std::string& file, uint64_t bytes, const std::string& error);

// One JSON object; compact on one line, or indented over several with pretty.
std::string probe_json(const ProbeReport& report, bool pretty);

// s as the body of a JSON string: well-formed UTF-8 passes through, controls, quotes and
// backslashes are escaped, and any other byte becomes the code point of the same value.
std::string json_escape(const std::string& s);
