// How an animation plays: its composited frames under either reading of the clearing
// disposal, and a comparison of two animations' timelines.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "giforacle.h"

namespace testsupport {

// Viewers disagree on what disposal "background" and the screen outside the first frame
// show when the first frame is opaque: browsers clear to transparency (composite()), while
// the background color reading fills with the global colormap's background entry. With a
// transparent first frame, or a background index outside the colormap, both clear. Only rgba
// and delay are set.
std::vector<OracleFrame> composite_background_color(const OracleGif& gif);

enum class Reading { clear, background_color };
std::vector<OracleFrame> composite(const OracleGif& gif, Reading reading);

// The first difference between two timelines (each picture and how long it shows, equal
// pictures in a row counted as one), the loop count included; empty when equal. With
// frame_by_frame, frames and their delays must also correspond one to one.
// Corpus files whose pictures depend on that reading, or whose frames widen the screen past
// what the opaque first frame covers: compared under the background color reading only.
extern const std::set<std::string> background_reading_only;

// Plays an animation one frame at a time, so that long ones need one screen, not one per frame.
class Playback {
 public:
  Playback(const OracleGif& gif, Reading reading);
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  // Shows the next frame; false after the last.
  bool next();
  const std::vector<uint8_t>& picture() const;  // rgba, alpha 0 where nothing shows

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first pixel where two pictures of a screen width wide differ, as "pixel (x,y): have
// rrggbb/aa, want rrggbb/aa".
std::string first_pixel_difference(const std::vector<uint8_t>& have,
                                   const std::vector<uint8_t>& want, int width);

std::string timeline_difference(const OracleGif& have, const OracleGif& want, Reading reading,
                                bool frame_by_frame = false);

}  // namespace testsupport
