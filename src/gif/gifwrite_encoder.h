// The LZW encoder of one image, used by the writer (gifwrite.cpp) and defined in
// gifwrite_encoder.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gifwrite.h"
#include "gifwrite_lossy.h"

// The average moves a sixteenth of the way to the new run, the step truncated toward zero. A
// signed step keeps it free of a branch that would fail half the time.
inline uint64_t next_run_average(uint64_t average, uint64_t run) {
  const int64_t step = (int64_t((run << 19) + 8) - int64_t(average)) / 16;
  return uint64_t(int64_t(average) + step);
}

// Codes the pixels of one image into its code table's bit buffer; the writer supplies the
// settings and takes the data section at the end.
class LzwEncoder {
 public:
  static constexpr int max_codes = Gif_CodeTable::table_size;  // 12-bit codes
  static constexpr unsigned max_code_bits = 12;

  LzwEncoder(Gif_CodeTable* gfc, Gif_Writer* grr, const uint8_t* pixels, uint64_t npixels,
          int min_code_bits)
      : gfc_(gfc), grr_(grr), px_(pixels), npixels_(npixels), min_code_bits_(min_code_bits),
        clear_code_(Gif_Code(1u << min_code_bits)), eoi_code_(Gif_Code(clear_code_ + 1)) {
    gfc->clear_code = clear_code_;
  }

  void set_lossy(const Gif_Colormap* gfcm, int transparent, uint64_t max_diff) {
    lossy_.emplace(gfc_, px_, npixels_, gfcm, transparent, max_diff);
  }

  void run() {
    start();
    encode();
    finish();
  }
  // Lossless coding in three steps, the middle one shared by two images that are best coded
  // together: start, encode_pair, then finish once the data is due in the output.
  void start();
  void encode() { lossy_ ? encode_lossy() : encode_lossless(); }
  // Images with few values gain from being coded together; others lose to the doubled
  // tables in the first-level cache.
  bool may_pair() const { return !lossy_ && direct_; }
  bool pairs_with(const LzwEncoder& other) const {
    return may_pair() && other.may_pair() && runs_ == other.runs_;
  }
  // Encodes two started lossless images, each as run would.
  static void encode_pair(LzwEncoder* a, LzwEncoder* b);
  // Writes the data section through the writer given at construction.
  void finish();

 private:
  void grow_bits();
  void put_code(unsigned code) {
    uint8_t* p = bits_ + (bufpos_ >> 3);
    unsigned shift = bufpos_ & 7;
    uint32_t v = uint32_t(code) << shift;
    // The first byte keeps the bits already written below bufpos; later bytes are fresh.
    p[0] = uint8_t((p[0] & ((1u << shift) - 1)) | v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    bufpos_ += cur_code_bits_;
  }
  void flush();
  void update_run_average(uint64_t run);
  [[nodiscard]] bool decide_clear(uint64_t start, uint64_t run, uint64_t left);
  // Forgets the strings below next_code; unless now, a full hash may wait for the next clear.
  void clear_strings(unsigned next_code, bool now);
  [[nodiscard]] bool rank_few_values();
  [[nodiscard]] bool has_long_runs() const;
  template <bool Direct, bool Runs>
  struct Lane;
  template <bool Direct, bool Runs>
  static void walk(Lane<Direct, Runs>& a);
  template <bool Runs>
  static void walk(Lane<true, Runs>& a, Lane<true, Runs>& b);
  template <bool Direct, bool Runs>
  static void encode_alone(LzwEncoder* e);
  template <bool Runs>
  static void encode_together(LzwEncoder* a, LzwEncoder* b);
  void encode_lossless();
  void encode_lossy();
  Gif_Code next_lossy();

  Gif_CodeTable* gfc_;
  Gif_Writer* grr_;
  const uint8_t* px_;  // pixels in output order
  uint64_t npixels_;
  int min_code_bits_;
  Gif_Code clear_code_, eoi_code_;

  uint8_t* bits_ = nullptr;
  uint64_t bufpos_ = 0, bufcap_ = 0;  // in bits
  unsigned cur_code_bits_ = 0;
  unsigned next_code_ = 0;
  uint64_t run_ewma_ = 1u << 19;  // average string length in units of 2^-19 pixel
  uint64_t clear_pos_ = 0, clear_bufpos_ = 0;  // candidate clear point; bufpos 0: none

  uint64_t pos_ = 0;          // pixel cursor
  bool direct_ = false;       // lossless with few colors: children by direct index
  bool runs_ = false;         // lossless: jump over runs of one value
  int cleared_ = 0;
  std::array<uint8_t, 256> rank_{};  // direct index of each pixel value in use
  unsigned stride_ = 0;              // direct entries per code: the count of values

  std::optional<LossySearch> lossy_;
};
