/*
 * Folds runs of problem messages into single sink calls. A message is held while identical ones
 * follow, so its repeat count is known when it goes out; a different message, a null one or a
 * fatal pixel shortfall flushes it. Past ten distinct messages, held ones are dropped instead, and
 * after a fatal shortfall later calls are ignored.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gif_internal.h"

namespace {

constexpr int distinct_message_cap = 10;
constexpr long fatal_missing_pixels = 10000;
constexpr size_t kept_bytes = 255;

// "missing N pixels of image data" with N above the limit.
bool too_many_missing_pixels(const char* message) {
  if (std::strncmp(message, "missing ", 8) != 0) return false;
  const char* digits = message + 8;
  // strtol alone would also accept leading spaces or a sign.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end;
  errno = 0;
  const long n = std::strtol(digits, &end, 10);
  const bool huge = errno == ERANGE;
  return (huge || n > fatal_missing_pixels) && std::strncmp(end, " pixels", 7) == 0;
}

std::string read_landmark(Gif_Stream* gfs, Gif_Image* gfi) {
  std::string name = gfs && gfs->landmark ? gfs->landmark : "<unknown>";
  if (gfs && gfi) {
    int which = Gif_ImageNumber(gfs, gfi);
    // An image not found in the stream is numbered as if appended next: with 3 images, ":#3".
    if (which < 0) which = gfs->nimages;
    if (which != 0 || gfs->nimages != 1) name += ":#" + std::to_string(which);
  }
  return name.substr(0, kept_bytes);
}

}  // namespace

void Gif_ReadMessages::emit_pending() {
  sink_->message(landmark_, is_error_, message_, same_count_);
  pending_ = false;
}

void Gif_ReadMessages::end_of_read() {
  if (!pending_) return;
  if (different_count_ > distinct_message_cap)
    pending_ = false;
  else
    emit_pending();
}

void Gif_ReadMessages::handle(Gif_Stream* gfs, Gif_Image* gfi, int is_error, const char* message) {
  if (gave_up_) return;
  if (!message) {
    end_of_read();
    return;
  }
  std::string landmark = read_landmark(gfs, gfi);
  std::string text = std::string(message).substr(0, kept_bytes);
  // Severity is not compared, so a run keeps the is_error of its first message.
  if (pending_ && text == message_ && landmark == landmark_ &&
      different_count_ <= distinct_message_cap) {
    ++same_count_;
  } else {
    if (pending_ && different_count_ > distinct_message_cap) {
      // Past the cap, nothing more is said; the count only goes on.
      ++same_count_;
    } else {
      if (pending_) emit_pending();
      ++different_count_;
      same_count_ = 1;
      pending_ = true;
      // The eleventh distinct message flushes the tenth, then brings this notice instead of its
      // own text.
      if (different_count_ == distinct_message_cap + 1) {
        sink_->more_errors();
        ++different_count_;
      }
    }
    message_ = std::move(text);
    landmark_ = landmark;
    is_error_ = is_error;
  }
  if (too_many_missing_pixels(message)) {
    // Flushing first puts the held message ahead of the giving-up notice.
    end_of_read();
    gave_up_ = true;
    sink_->giving_up(landmark);
  }
}
