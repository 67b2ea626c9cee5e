/*
 * Appends each read error handler call to one global list, storing a null message as an empty
 * string, and prints calls for failure output.
 */
#include "readcalls.h"

namespace testsupport {

std::vector<Call> calls;

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.is_error << ", \"" << c.message << "\", " << c.image << "}";
}

void collect(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  int image = -1;
  if (gfi) {
    image = Gif_ImageNumber(gfs, gfi);
    if (image < 0 && gfs) image = gfs->nimages;
  }
  calls.push_back({is_error, message ? message : "", image});
}

}  // namespace testsupport
