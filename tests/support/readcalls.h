// Records the read error handler's calls, so tests can compare them exactly.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "gif.h"

namespace testsupport {

// One handler call: image is the image's index, the stream's image count for the image being
// assembled, or -1 for none.
struct Call {
  int is_error;
  std::string message;
  int image;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c);

// The calls collected since the test last cleared the list.
extern std::vector<Call> calls;

// A Gif_ReadErrorHandler that appends to calls.
void collect(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message);

// A Gif_ReadErrorHandler that drops every call, for reads whose problems a test does not check.
inline void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

}  // namespace testsupport
