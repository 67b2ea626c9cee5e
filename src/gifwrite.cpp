// GIF writer: file layout, color tables, extension blocks, and the LZW encoder with its
// clearing heuristic; the lossy string search is in gifwrite_lossy.cpp.
#include "gifwrite.h"
#include "gifwrite_lossy.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>

using gif_runs::count_equal;
using gif_runs::kRunWord;
using gif_runs::starts_run;

namespace {

constexpr int kMaxCodes = Gif_CodeTable::table_size;  // 12-bit codes
constexpr unsigned kMaxCodeBits = 12;
constexpr uint32_t kBlockPiece = 28672;  // stored data goes out in pieces of this size

// Lossless strings live in the hash under a spread form of their code, so that the slot of a
// string's child is one xor away from the string itself: scramble(code) ^ kScatter[pixel].
// The random pixel term does the mixing; a shift keeps the way back to the code short, which
// settles the entry check, and its branch, sooner. 0 never scrambles from a defined code.
// Slots are named by byte offset, which spares the address of each load a scaling step.
constexpr unsigned kSlotBytes = sizeof(Gif_Code);
static_assert(kSlotBytes == 2);
constexpr unsigned kSlotMask = (Gif_CodeTable::string_slots - 1) * kSlotBytes;
constexpr unsigned kScrambleShift = Gif_CodeTable::string_bits - kMaxCodeBits + 1;
inline unsigned scramble(unsigned code) { return code << kScrambleShift; }
inline unsigned unscramble(unsigned key) { return key >> kScrambleShift; }
inline unsigned entry_at(const Gif_Code* strings, unsigned slot) {
  return *reinterpret_cast<const Gif_Code*>(reinterpret_cast<const char*>(strings) + slot);
}
inline void set_entry(Gif_Code* strings, unsigned slot, unsigned key) {
  *reinterpret_cast<Gif_Code*>(reinterpret_cast<char*>(strings) + slot) = Gif_Code(key);
}

// Pixel values spread over the slot offsets.
constexpr std::array<uint16_t, 256> make_scatter() {
  std::array<uint16_t, 256> t{};
  for (uint32_t v = 0; v < 256; ++v)
    t[v] = uint16_t(((v * 0x85EBCA6Bu + 0x165667B1u) >> (32 - Gif_CodeTable::string_bits)) *
                    kSlotBytes);
  return t;
}
constexpr std::array<uint16_t, 256> kScatter = make_scatter();

// ---------------------------------------------------------------------------------------------
// Sinks

void file_byte_putter(uint8_t byte, Gif_Writer* grr) {
  if (std::fputc(byte, grr->f) == EOF) grr->errors = 1;
}

void file_block_putter(const uint8_t* data, uint16_t length, Gif_Writer* grr) {
  if (std::fwrite(data, 1, length, grr->f) != length) grr->errors = 1;
}

// Grows the memory buffer until it holds more than `need` bytes.
void memory_grow(Gif_Writer* grr, uint64_t need) {
  uint64_t cap = grr->cap ? grr->cap : 1024;
  while (cap <= need) cap *= 2;
  if (cap > UINT32_MAX) Gif_OutOfMemory(1);
  Gif_ReArray(grr->v, uint8_t, cap);
  grr->cap = static_cast<uint32_t>(cap);
}

void memory_byte_putter(uint8_t byte, Gif_Writer* grr) {
  if (grr->pos >= grr->cap) memory_grow(grr, grr->pos);
  grr->v[grr->pos++] = byte;
}

void memory_block_putter(const uint8_t* data, uint16_t length, Gif_Writer* grr) {
  if (uint64_t(grr->pos) + length >= grr->cap) memory_grow(grr, uint64_t(grr->pos) + length);
  std::memcpy(grr->v + grr->pos, data, length);
  grr->pos += length;
}

void put_byte(Gif_Writer* grr, uint8_t b) { grr->byte_putter(b, grr); }

void put_u16(Gif_Writer* grr, unsigned x) {
  put_byte(grr, uint8_t(x));
  put_byte(grr, uint8_t(x >> 8));
}

// Any length: the block sink takes at most 65535 bytes per call.
void put_bytes(Gif_Writer* grr, const uint8_t* data, size_t length, size_t piece = 65535) {
  while (length) {
    auto n = static_cast<uint16_t>(std::min(length, piece));
    grr->block_putter(data, n, grr);
    data += n;
    length -= n;
  }
}

// Sub-blocks of a byte string, then the block terminator.
void put_subblocks(Gif_Writer* grr, const uint8_t* data, size_t length) {
  while (length) {
    auto n = static_cast<uint8_t>(std::min<size_t>(length, 255));
    put_byte(grr, n);
    grr->block_putter(data, n, grr);
    data += n;
    length -= n;
  }
  put_byte(grr, 0);
}

// ---------------------------------------------------------------------------------------------
// Encoder

// The average moves a sixteenth of the way to the new run, the step truncated toward zero. A
// signed step keeps it free of a branch that would fail half the time.
inline uint64_t next_run_average(uint64_t average, uint64_t run) {
  const int64_t step = (int64_t((run << 19) + 8) - int64_t(average)) / 16;
  return uint64_t(int64_t(average) + step);
}

class Encoder {
 public:
  Encoder(Gif_CodeTable* gfc, Gif_Writer* grr, const uint8_t* pixels, uint64_t npixels,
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
  bool pairs_with(const Encoder& other) const {
    return may_pair() && other.may_pair() && runs_ == other.runs_;
  }
  // Encodes two started lossless images, each as run would.
  static void encode_pair(Encoder* a, Encoder* b);
  void finish() {
    put_byte(grr_, uint8_t(min_code_bits_));
    flush();
    grr_->cleared = cleared_;
  }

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
  void clear_strings(unsigned next_code);
  [[nodiscard]] bool rank_few_values();
  [[nodiscard]] bool has_long_runs() const;
  template <bool Direct, bool Runs>
  struct Lane;
  template <bool Direct, bool Runs>
  static void walk(Lane<Direct, Runs>& a);
  template <bool Runs>
  static void walk(Lane<true, Runs>& a, Lane<true, Runs>& b);
  template <bool Direct, bool Runs>
  static void encode_alone(Encoder* e);
  template <bool Runs>
  static void encode_together(Encoder* a, Encoder* b);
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

void Encoder::grow_bits() {
  // Three bytes may be stored past bufpos by put_code.
  bufcap_ = bufcap_ * 2 + 192;
  gfc_->bits.resize(bufcap_ / 8 + 4);
  bits_ = gfc_->bits.data();
}

void Encoder::flush() {
  put_subblocks(grr_, bits_, (bufpos_ + 7) / 8);
}

void Encoder::update_run_average(uint64_t run) { run_ewma_ = next_run_average(run_ewma_, run); }

// With a full table, either keep it or go back to the best recent point and clear there.
bool Encoder::decide_clear(uint64_t start, uint64_t run, uint64_t left) {
  bool do_clear = (grr_->gcinfo.flags & Gif_CompressClearWhenFull) != 0;
  if (!do_clear && left > 0) {
    do_clear = run_ewma_ < (36u << 19) / unsigned(min_code_bits_) || left > 24683720 ||
               run_ewma_ < left * 174;
  }
  if ((do_clear || run <= 6) && !clear_bufpos_) {
    clear_pos_ = start;
    clear_bufpos_ = bufpos_;
  } else if (!do_clear && run > 50) {
    clear_bufpos_ = 0;
  }
  if (!do_clear) return false;

  pos_ = clear_pos_;
  bufpos_ = clear_bufpos_;
  if (unsigned shift = bufpos_ & 7) bits_[bufpos_ >> 3] &= uint8_t((1u << shift) - 1);
  cleared_ = 1;
  return true;
}

// A chunk that holds only the four values a to d, tested without a branch per pixel.
bool only_values(const uint8_t* p, size_t n, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t other = 0;
  for (size_t i = 0; i < n; ++i) other |= (p[i] != a) & (p[i] != b) & (p[i] != c) & (p[i] != d);
  return !other;
}

// Images with few distinct values find children by direct index, whatever the values are:
// the table stays small enough for the first-level cache and needs no check of its entries.
bool Encoder::rank_few_values() {
  constexpr unsigned most = 1u << Gif_CodeTable::direct_max_bits;
  static_assert(most == 4, "only_values tests four values");
  constexpr uint8_t unranked = 0xFF;
  if (npixels_ == 0) return false;
  std::array<uint8_t, most> values{};
  unsigned count = 0;
  rank_.fill(unranked);
  auto add = [&](const uint8_t* p, const uint8_t* end) {
    for (; p != end; ++p) {
      if (rank_[*p] != unranked) continue;
      if (count == most) return false;
      rank_[*p] = uint8_t(count);
      values[count++] = *p;
    }
    std::fill(values.begin() + count, values.end(), values[0]);
    return true;
  };
  constexpr size_t chunk = 256;
  const uint8_t* p = px_;
  const uint8_t* const end = px_ + npixels_;
  if (!add(p, p + 1)) return false;
  for (; size_t(end - p) >= chunk; p += chunk) {
    if (!only_values(p, chunk, values[0], values[1], values[2], values[3]) && !add(p, p + chunk))
      return false;
  }
  if (!add(p, end)) return false;
  stride_ = count;
  return true;
}

// Whether jumping over runs pays: a sample of places, a quarter of which start a run of a
// word or more. Elsewhere its bookkeeping per string costs more than it saves.
bool Encoder::has_long_runs() const {
  constexpr uint64_t step = 61, window = kRunWord + 1;
  if (npixels_ < window) return false;
  uint64_t samples = 0, runs = 0;
  for (uint64_t i = 0; i + window <= npixels_; i += step, ++samples)
    runs += px_[i] == px_[i + 1] && starts_run(px_ + i + 1, px_[i]);
  return runs * 4 >= samples;
}

// Direct entries lie below the first unused code's, so only those need clearing. The table
// is left clear after each image, which keeps small images cheap.
void Encoder::clear_strings(unsigned next_code) {
  if (direct_) {
    const unsigned used = std::min(next_code, unsigned(kMaxCodes));
    std::fill_n(gfc_->direct.begin(), size_t(used) * stride_, 0);
  } else {
    std::fill(gfc_->strings.begin(), gfc_->strings.end(), 0);
  }
}

// One image's lossless coding: exact longest matches. The walk over a string's pixels keeps
// only its code and the pixel cursor in registers; string ends, table fills and clears come
// here. Codes go out through a 64-bit accumulator whose whole word is stored each time, so
// the memory always holds every bit written and a rewind needs no other state.
template <bool Direct, bool Runs>
struct Encoder::Lane {
  static constexpr unsigned run_cap = Gif_CodeTable::run_cap;

  Encoder* enc;
  const uint8_t* px;
  const uint8_t* end;
  const uint8_t* rank;
  Gif_Code* direct;
  Gif_Code* strings;
  uint32_t* parent_key;
  Gif_Code* runs = nullptr;
  uint16_t* runs_defined;
  uint8_t* pure_run;
  const uint8_t* p = nullptr;      // next pixel to look up
  const uint8_t* start = nullptr;  // the string's first pixel
  unsigned code = 0;  // Direct: the string's code times stride; else its scrambled code
  uint8_t first = 0;
  unsigned next_code = 0, cur_bits = 0;
  unsigned stride, unstride;  // direct entries per code, and 2^16 / stride rounded up
  uint64_t ewma = 0;
  uint8_t* out = nullptr;  // the byte that holds the next bit
  uint8_t* out_limit = nullptr;
  uint64_t acc = 0;  // bits not yet past `out`, fewer than 8 between codes
  unsigned nbits = 0;

  explicit Lane(Encoder* e)
      : enc(e), px(e->px_), end(e->px_ + e->npixels_), rank(e->rank_.data()),
        direct(e->gfc_->direct.data()), strings(e->gfc_->strings.data()),
        parent_key(e->gfc_->parent_key.data()), runs_defined(e->gfc_->runs_defined.data()),
        pure_run(e->gfc_->pure_run.data()), stride(e->stride_),
        unstride((65536 + e->stride_ - 1) / std::max(e->stride_, 1u)) {
    // Only runs_defined entries of runs are read, so the table needs no clearing; images
    // without long runs never touch it.
    if (Runs && !e->gfc_->runs) e->gfc_->runs.reset(new Gif_Code[size_t(256) * run_cap]);
    runs = e->gfc_->runs.get();
    if (Runs) std::fill_n(pure_run, e->clear_code_, uint8_t(1));  // the one-pixel strings
    seek_bits(0);
  }

  void seek_bits(uint64_t bufpos) {
    out = enc->bits_ + (bufpos >> 3);
    out_limit = enc->bits_ + enc->bufcap_ / 8 - 4;
    nbits = unsigned(bufpos & 7);
    acc = *out & ((1u << nbits) - 1);
  }
  uint64_t bufpos() const { return uint64_t(out - enc->bits_) * 8 + nbits; }

  [[gnu::always_inline]] void put(unsigned c) {
    if (out >= out_limit) {
      const uint64_t at = bufpos();
      enc->grow_bits();
      seek_bits(at);
    }
    acc |= uint64_t(c) << nbits;
    nbits += cur_bits;
    std::memcpy(out, &acc, 8);
    out += nbits >> 3;
    acc >>= nbits & ~7u;
    nbits &= 7;
  }

  void put_clear() {
    put(enc->clear_code_);
    enc->clear_strings(next_code);
    std::fill_n(runs_defined, 256, uint16_t(1));
    next_code = enc->clear_code_ + 2u;
    cur_bits = unsigned(enc->min_code_bits_) + 1;
    ewma = 1u << 19;
    enc->clear_bufpos_ = 0;
  }

  // Exact for multiples of the stride below 2^16 (the error of the fixed-point inverse stays
  // under one).
  unsigned plain(unsigned c) const { return Direct ? (c * unstride) >> 16 : unscramble(c); }

  // False once the image has ended.
  [[nodiscard]] bool begin() {
    cur_bits = unsigned(enc->min_code_bits_) + 1;
    put_clear();
    p = px;
    if (p != end) return start_string();
    put(enc->eoi_code_);
    finish_table();
    return false;
  }

  // A string starts at p. A run of one value follows the chain of its pure-run strings; it
  // jumps to the longest one the run covers, where the walk would get to pixel by pixel.
  [[gnu::always_inline]] bool start_string() {
    start = p;
    first = *p;
    code = Direct ? unsigned(first) * stride : scramble(first);
    ++p;
    if constexpr (Runs) {
      const unsigned defined = runs_defined[first];
      if (defined > kRunWord && end - p >= long(kRunWord) && starts_run(p, first)) {
        const unsigned run_length = 1 + count_equal(p, end, first, defined - 1);
        const unsigned run_code = runs[size_t(first) * run_cap + run_length];
        code = Direct ? run_code * stride : scramble(run_code);
        p = start + run_length;
      }
    }
    if (p != end) return true;
    finish();
    return false;
  }

  // The string plus v, the pixel at p, is new: it gets the next code, the string's own code
  // goes out, and v starts the next string. False once the image has ended.
  [[gnu::always_inline]] bool define(unsigned v, unsigned slot) {
    const unsigned c = plain(code);
    const uint64_t run = uint64_t(p - start);
    if (next_code < unsigned(kMaxCodes)) {
      if constexpr (Direct) {
        direct[slot] = Gif_Code(next_code * stride);
      } else {
        set_entry(strings, slot, scramble(next_code));
        parent_key[next_code] = scramble(c) << 8 | v;
      }
      // A pure run plus its own value is the next pure run, and the longest so far.
      const bool pure = Runs && (pure_run[c] & (v == first));
      if constexpr (Runs) pure_run[next_code] = pure;
      if (pure && run + 1 < run_cap) {
        runs[size_t(first) * run_cap + run + 1] = Gif_Code(next_code);
        runs_defined[first] = uint16_t(run + 1);
      }
      ++next_code;
    } else {
      next_code = kMaxCodes + 1;
    }
    if (next_code >= unsigned(kMaxCodes - 1) && full_table(run)) return start_string();
    ewma = next_run_average(ewma, run);
    put(c);
    if (next_code > (1u << cur_bits) && cur_bits < kMaxCodeBits) ++cur_bits;
    return start_string();
  }

  // True when the table is cleared at a point at or before the string's start, where coding
  // goes on.
  [[gnu::always_inline]] bool full_table(uint64_t run) {
    enc->bufpos_ = bufpos();
    enc->run_ewma_ = ewma;
    if (!enc->decide_clear(uint64_t(start - px), run, uint64_t(end - p - 1))) return false;
    seek_bits(enc->bufpos_);
    p = px + enc->pos_;
    put_clear();
    return true;
  }

  // The pixel at p, looked up from its first slot on.
  [[gnu::always_inline]] bool step() {
    const unsigned v = *p;
    unsigned slot, child;
    if constexpr (Direct) {
      slot = code + rank[v];
      child = direct[slot];
    } else {
      slot = code ^ kScatter[v];
      while ((child = entry_at(strings, slot)) != 0 &&
             parent_key[unscramble(child)] != (code << 8 | v))
        slot = (slot + kSlotBytes) & kSlotMask;
    }
    if (!child) return define(v, slot);
    code = child;
    if (++p != end) return true;
    finish();
    return false;
  }

  // On from p, which may be the end. False once the image has ended.
  [[gnu::always_inline]] bool advance() {
    if (p != end) return step();
    finish();
    return false;
  }

  // The string ends the image.
  void finish() {
    put(plain(code));
    if (next_code > (1u << cur_bits) && cur_bits < kMaxCodeBits) ++cur_bits;
    put(enc->eoi_code_);
    finish_table();
  }

  void finish_table() {
    if (Direct) enc->clear_strings(next_code);
    enc->bufpos_ = bufpos();
  }
};

// Walks one image to its end.
template <bool Direct, bool Runs>
void Encoder::walk(Lane<Direct, Runs>& lane) {
  // A copy that nothing else sees can stay in registers.
  Lane<Direct, Runs> a = lane;
  const uint8_t* const rank = a.rank;
  const Gif_Code* const direct = a.direct;
  const Gif_Code* const strings = a.strings;
  const uint32_t* const parent_key = a.parent_key;
  const uint8_t* const end = a.end;
  for (;;) {
    const uint8_t* p = a.p;
    unsigned c = a.code, v, slot, child;
    do {
      v = *p++;
      if constexpr (Direct) {
        slot = c + rank[v];
        child = direct[slot];
      } else {
        // The next slot is one xor and one load away; checking the entry takes loads that
        // run alongside.
        slot = c ^ kScatter[v];
        while ((child = entry_at(strings, slot)) != 0 &&
               parent_key[unscramble(child)] != (c << 8 | v))
          slot = (slot + kSlotBytes) & kSlotMask;
      }
      if (!child) break;
      c = child;
    } while (p != end);
    a.code = c;
    if (child) {
      a.p = p;
      return a.finish();
    }
    a.p = p - 1;
    if (!a.define(v, slot)) return;
  }
}

// Walks two images with few values in step on one thread: their chains of dependent loads
// are independent, so the core overlaps them. Either image's string end is taken alone,
// and once one image ends the other goes on by itself.
template <bool Runs>
void Encoder::walk(Lane<true, Runs>& a, Lane<true, Runs>& b) {
  const uint8_t* const rank_a = a.rank;
  const Gif_Code* const direct_a = a.direct;
  const uint8_t* const rank_b = b.rank;
  const Gif_Code* const direct_b = b.direct;
  for (;;) {
    const uint8_t* const pa = a.p;
    const uint8_t* const pb = b.p;
    const size_t n = size_t(std::min(a.end - pa, b.end - pb));
    unsigned ca = a.code, cb = b.code;
    size_t i = 0;
    for (; i < n; ++i) {
      const unsigned xa = direct_a[ca + rank_a[pa[i]]];
      const unsigned xb = direct_b[cb + rank_b[pb[i]]];
      if ((xa == 0) | (xb == 0)) break;
      ca = xa;
      cb = xb;
    }
    a.code = ca;
    a.p = pa + i;
    b.code = cb;
    b.p = pb + i;
    // A lane that did not stop looks its pixel up again.
    const bool a_on = a.advance(), b_on = b.advance();
    if (!a_on) {
      if (b_on) walk(b);
      return;
    }
    if (!b_on) return walk(a);
  }
}

Gif_Code Encoder::next_lossy() {
  uint64_t start = pos_;
  selected_node t = lossy_->longest_match(start);
  if (!t.node) return eoi_code_;
  uint64_t run = t.pos - start - 1;
  if (t.pos > npixels_) {
    pos_ = t.pos;
    return t.node->code;
  }
  uint8_t s = px_[t.pos - 1];
  if (next_code_ < unsigned(kMaxCodes))
    lossy_->define(t.node, s, Gif_Code(next_code_++));
  else
    next_code_ = kMaxCodes + 1;
  if (next_code_ >= unsigned(kMaxCodes - 1) && decide_clear(start, run, npixels_ - t.pos))
    return clear_code_;
  update_run_average(run);
  pos_ = t.pos - 1;
  return t.node->code;
}

template <bool Direct, bool Runs>
void Encoder::encode_alone(Encoder* e) {
  Lane<Direct, Runs> lane(e);
  if (lane.begin()) walk(lane);
}

template <bool Runs>
void Encoder::encode_together(Encoder* a, Encoder* b) {
  Lane<true, Runs> la(a), lb(b);
  const bool a_on = la.begin(), b_on = lb.begin();
  if (a_on && b_on)
    walk(la, lb);
  else if (a_on)
    walk(la);
  else if (b_on)
    walk(lb);
}

void Encoder::encode_lossless() {
  using Encode = void (*)(Encoder*);
  static constexpr Encode encode[2][2] = {{encode_alone<false, false>, encode_alone<false, true>},
                                          {encode_alone<true, false>, encode_alone<true, true>}};
  encode[direct_][runs_](this);
}

void Encoder::encode_pair(Encoder* a, Encoder* b) {
  if (a->pairs_with(*b)) {
    (a->runs_ ? encode_together<true> : encode_together<false>)(a, b);
  } else {
    a->encode_lossless();
    b->encode_lossless();
  }
}

void Encoder::start() {
  cleared_ = 0;
  cur_code_bits_ = unsigned(min_code_bits_) + 1;
  bufcap_ = 1856;
  if (gfc_->bits.size() < bufcap_ / 8 + 4) gfc_->bits.resize(bufcap_ / 8 + 4);
  bufcap_ = (gfc_->bits.size() - 4) * 8;
  bits_ = gfc_->bits.data();
  if (lossy_) return;
  direct_ = rank_few_values();
  if (direct_ && gfc_->direct.empty())
    gfc_->direct.resize(size_t(kMaxCodes) << Gif_CodeTable::direct_max_bits);
  runs_ = has_long_runs();
}

void Encoder::encode_lossy() {
  if (rank_few_values()) lossy_->use_ranks(rank_.data());
  Gif_Code output_code = clear_code_;
  while (true) {
    if (bufpos_ + cur_code_bits_ >= bufcap_) grow_bits();
    put_code(output_code);
    if (output_code == clear_code_) {
      lossy_->clear();
      next_code_ = clear_code_ + 2u;
      cur_code_bits_ = unsigned(min_code_bits_) + 1;
      run_ewma_ = 1u << 19;
      clear_bufpos_ = 0;
    } else if (output_code == eoi_code_) {
      break;
    } else if (next_code_ > (1u << cur_code_bits_) && cur_code_bits_ < kMaxCodeBits) {
      ++cur_code_bits_;
    }
    output_code = next_lossy();
  }
}

// Pixels of gfi in output order (interlaced images: rows in pass order), without a copy when
// the rows already lie one after the other.
const uint8_t* output_order_pixels(const Gif_Image* gfi, std::vector<uint8_t>* scratch) {
  const size_t w = gfi->width, h = gfi->height;
  bool contiguous = !gfi->interlace && h > 0;
  for (size_t y = 1; contiguous && y < h; ++y) contiguous = gfi->img[y] == gfi->img[0] + y * w;
  if (contiguous) return gfi->img[0];
  scratch->resize(w * h + 1);
  uint8_t* out = scratch->data();
  for (size_t k = 0; k < h; ++k) {
    size_t y = gfi->interlace ? size_t(Gif_InterlaceLine(int(k), int(h))) : k;
    std::memcpy(out + k * w, gfi->img[y], w);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers

void gif_make_file_writer(Gif_Writer* grr, FILE* f) {
  *grr = Gif_Writer{};
  grr->f = f;
  grr->byte_putter = file_byte_putter;
  grr->block_putter = file_block_putter;
}

void gif_make_memory_writer(Gif_Writer* grr) {
  *grr = Gif_Writer{};
  grr->byte_putter = memory_byte_putter;
  grr->block_putter = memory_block_putter;
}

void write_compressed_data(Gif_Stream* gfs, Gif_Image* gfi, int min_code_bits,
                           Gif_CodeTable* gfc, Gif_Writer* grr) {
  assert(min_code_bits >= 2 && min_code_bits <= 8);
  assert(gfi->img || gfi->width == 0 || gfi->height == 0);
  const uint64_t npixels = uint64_t(gfi->width) * gfi->height;
  const uint8_t* pixels = npixels ? output_order_pixels(gfi, &gfc->pixels) : nullptr;
  Encoder encoder(gfc, grr, pixels, npixels, min_code_bits);
  if (grr->gcinfo.loss > 0) {
    const Gif_Colormap* gfcm = gfi->local ? gfi->local : gfs ? gfs->global : nullptr;
    // Without colors there is nothing to compare, so such images are coded exactly.
    if (gfcm && gfcm->ncol > 0)
      encoder.set_lossy(gfcm, gfi->transparent, uint64_t(grr->gcinfo.loss) * 10);
  }
  encoder.run();
}

// ---------------------------------------------------------------------------------------------
// Stream layout

namespace {

// Transparent indexes beyond one byte cannot be written; they match no pixel either.
int written_transparent(const Gif_Image* gfi) {
  return gfi->transparent >= 0 && gfi->transparent <= 255 ? gfi->transparent : -1;
}

bool has_comments(const Gif_Comment* gfcom) { return gfcom && gfcom->count > 0; }

bool needs_graphic_control(const Gif_Image* gfi) {
  return written_transparent(gfi) >= 0 || gfi->delay != 0 || gfi->disposal != 0;
}

bool needs_gif89a(const Gif_Stream* gfs) {
  if (has_comments(gfs->comment) || gfs->loopcount >= 0) return true;
  for (int i = 0; i < gfs->nimages; ++i) {
    const Gif_Image* gfi = gfs->images[i];
    if (gfi->identifier || has_comments(gfi->comment) || needs_graphic_control(gfi)) return true;
  }
  return false;
}

int table_size_for(int n) {
  n = std::min(n, 256);
  int size = 2;
  while (size < n) size *= 2;
  return size;
}

// Entries of the color table written for gfcm: 0 for none. Careful output makes room for the
// transparent index of `gfi`, or of every image when gfi is none (the global table).
int color_table_size(const Gif_Stream* gfs, const Gif_Colormap* gfcm, const Gif_Image* gfi,
                     int flags) {
  if (!gfcm || gfcm->ncol <= 0) return 0;
  int n = gfcm->ncol;
  if (flags & Gif_CompressCareful) {
    auto cover = [&n](const Gif_Image* image) { n = std::max(n, written_transparent(image) + 1); };
    if (gfi) {
      cover(gfi);
    } else {
      for (int i = 0; i < gfs->nimages; ++i) cover(gfs->images[i]);
    }
  }
  return table_size_for(n);
}

int bits_for_size(int size) {
  int bits = 0;
  while ((1 << bits) < size) ++bits;
  return bits;
}

void write_color_table(Gif_Writer* grr, const Gif_Colormap* gfcm, int size) {
  std::array<uint8_t, 3 * 256> bytes{};
  int n = std::min(gfcm->ncol, size);
  for (int i = 0; i < n; ++i) {
    bytes[3 * i] = gfcm->col[i].c.comp.red;
    bytes[3 * i + 1] = gfcm->col[i].c.comp.green;
    bytes[3 * i + 2] = gfcm->col[i].c.comp.blue;
  }
  put_bytes(grr, bytes.data(), size_t(3) * size);
}

// Whole sub-blocks ending exactly at `length`; anything else cannot go out as it is.
bool is_subblock_sequence(const uint8_t* data, uint32_t length) {
  uint64_t i = 0;
  while (i < length) {
    if (data[i] == 0) return false;
    i += uint64_t(data[i]) + 1;
  }
  return i == length;
}

// Bytes of stored image data that form one well-formed data section: the minimum code size
// byte through the first terminator. 0 when the data is cut short.
uint32_t stored_data_length(const Gif_Image* gfi) {
  const uint8_t* data = gfi->compressed;
  uint64_t i = 1;
  while (i < gfi->compressed_len) {
    if (data[i] == 0) return uint32_t(i + 1);
    i += uint64_t(data[i]) + 1;
  }
  return 0;
}

void write_generic_extension(Gif_Writer* grr, const Gif_Extension* gfex) {
  if (gfex->kind < 0) return;
  put_byte(grr, 0x21);
  put_byte(grr, uint8_t(gfex->kind));
  if (gfex->kind == 0xFF && gfex->applength > 0 && gfex->appname) {
    auto n = static_cast<uint8_t>(std::min(gfex->applength, 255));
    put_byte(grr, n);
    put_bytes(grr, reinterpret_cast<const uint8_t*>(gfex->appname), n);
  }
  // Packetized data that is not a proper block sequence would break the file's structure,
  // so it goes out as a plain body instead.
  if (gfex->packetized && is_subblock_sequence(gfex->data, gfex->length)) {
    put_bytes(grr, gfex->data, gfex->length);
    put_byte(grr, 0);
  } else {
    put_subblocks(grr, gfex->data, gfex->length);
  }
}

void write_comments(Gif_Writer* grr, const Gif_Comment* gfcom) {
  if (!gfcom) return;
  for (int i = 0; i < gfcom->count; ++i) {
    put_byte(grr, 0x21);
    put_byte(grr, 0xFE);
    put_subblocks(grr, reinterpret_cast<const uint8_t*>(gfcom->str[i]),
                  size_t(std::max(gfcom->len[i], 0)));
  }
}

void write_name(Gif_Writer* grr, const char* identifier) {
  put_byte(grr, 0x21);
  put_byte(grr, 0xCE);
  put_subblocks(grr, reinterpret_cast<const uint8_t*>(identifier), std::strlen(identifier));
}

void write_graphic_control(Gif_Writer* grr, const Gif_Image* gfi) {
  int transparent = written_transparent(gfi);
  const uint8_t block[] = {0x21,
                           0xF9,
                           0x04,
                           uint8_t(((gfi->disposal & 7) << 2) | (transparent >= 0 ? 1 : 0)),
                           uint8_t(gfi->delay),
                           uint8_t(gfi->delay >> 8),
                           uint8_t(transparent >= 0 ? transparent : 0xFF),
                           0x00};
  put_bytes(grr, block, sizeof block);
}

void write_loop_block(Gif_Writer* grr, long loopcount) {
  // Counts past 16 bits would wrap to other counts (65536 to "forever"); keep the longest.
  unsigned count = unsigned(std::min(loopcount, 65535L));
  const uint8_t block[] = {0x21, 0xFF, 0x0B, 'N',  'E',  'T',           'S',
                           'C',  'A',  'P',  'E',  '2',  '.',           '0',
                           0x03, 0x01, uint8_t(count), uint8_t(count >> 8), 0x00};
  put_bytes(grr, block, sizeof block);
}

// Color count the pixel rows need: one more than the largest value, 256 once past 127. Only
// its bit length matters, and the OR of all values has the largest value's top bit, so the
// rows are OR-ed a word at a time.
int pixel_color_count(const Gif_Image* gfi) {
  const size_t w = gfi->width;
  unsigned all = 0;
  for (int y = 0; y < gfi->height && all <= 127; ++y) {
    const uint8_t* row = gfi->img[y];
    uint64_t words = 0;
    size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      uint64_t word;
      std::memcpy(&word, row + x, 8);
      words |= word;
    }
    for (; x < w; ++x) words |= row[x];
    for (int shift = 0; shift < 64; shift += 8) all |= unsigned(words >> shift) & 0xFF;
  }
  return all > 127 ? 256 : int(all) + 1;
}

int min_code_size_for(int count) { return std::max(2, bits_for_size(count)); }

int compute_min_code_size(const Gif_Writer* grr, const Gif_Image* gfi) {
  if (grr->gcinfo.flags & Gif_CompressCareful) {
    int size = grr->local_size ? grr->local_size : grr->global_size;
    return min_code_size_for(size ? size : 4);
  }
  if (gfi->img) return min_code_size_for(pixel_color_count(gfi));
  if (gfi->compressed && gfi->compressed_len > 0) {
    // Pixels are bytes: a stored size past 8 still needs no more than 256 colors.
    const uint64_t stored = uint64_t(1) << (gfi->compressed[0] & 31);
    return min_code_size_for(int(std::min<uint64_t>(stored, 256)));
  }
  return 8;
}

// Gives gfi pixel rows for encoding when it has none: decoded from its stored data, or all
// index 0 for an image with no pixel data at all. True when the caller must release them.
[[nodiscard]] bool ensure_rows(Gif_Stream* gfs, Gif_Image* gfi) {
  if (gfi->img) return false;
  // Damaged data still decodes to rows; the check below covers data that gave none.
  if (gfi->compressed) (void)Gif_FullUncompressImage(gfs, gfi, nullptr);
  if (!gfi->img) {
    Gif_CreateUncompressedImage(gfi, gfi->interlace);
    std::memset(gfi->image_data, 0, size_t(gfi->width) * gfi->height);
  }
  return true;
}

// Careful sizes follow the color table; pixels beyond it (damaged input) still need codes of
// their own, or the file would decode to other pixels than were written.
int covering_min_code_size(const Gif_Image* gfi, int min_code_bits) {
  return std::max(min_code_bits, min_code_size_for(pixel_color_count(gfi)));
}

void write_image_data(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr) {
  int min_code_bits = compute_min_code_size(grr, gfi);
  if (gfi->compressed && gfi->compressed_len > 0 &&
      (!(grr->gcinfo.flags & Gif_CompressCareful) || gfi->compressed[0] == min_code_bits)) {
    if (uint32_t length = stored_data_length(gfi)) {
      put_bytes(grr, gfi->compressed, length, kBlockPiece);
      return;
    }
  }
  // A count taken from the rows already covers every pixel.
  bool counted = gfi->img && !(grr->gcinfo.flags & Gif_CompressCareful);
  bool made_rows = ensure_rows(gfs, gfi);
  if (!counted) min_code_bits = covering_min_code_size(gfi, min_code_bits);
  write_compressed_data(gfs, gfi, min_code_bits, gfc, grr);
  if (made_rows) Gif_ReleaseUncompressedImage(gfi);
}

void write_image_descriptor(Gif_Writer* grr, const Gif_Image* gfi) {
  put_byte(grr, 0x2C);
  put_u16(grr, gfi->left);
  put_u16(grr, gfi->top);
  put_u16(grr, gfi->width);
  put_u16(grr, gfi->height);
  uint8_t packed = gfi->interlace ? 0x40 : 0;
  if (grr->local_size) packed |= uint8_t(0x80 | (bits_for_size(grr->local_size) - 1));
  put_byte(grr, packed);
}

// ahead, or encoded: the image's data section, already encoded; neither: it is encoded here.
void write_image(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr,
                 const Gif_Writer* ahead, Encoder* encoded = nullptr) {
  write_comments(grr, gfi->comment);
  if (gfi->identifier) write_name(grr, gfi->identifier);
  if (needs_graphic_control(gfi)) write_graphic_control(grr, gfi);
  grr->local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  write_image_descriptor(grr, gfi);
  if (grr->local_size) write_color_table(grr, gfi->local, grr->local_size);
  if (ahead)
    put_bytes(grr, ahead->v, ahead->pos, kBlockPiece);
  else if (encoded)
    encoded->finish();
  else
    write_image_data(gfs, gfi, gfc, grr);
}

// Images whose data write_image_data would encode losslessly from their own rows.
bool pairable(const Gif_Writer* grr, const Gif_Image* gfi) {
  return gfi->img && !gfi->compressed && grr->gcinfo.loss <= 0;
}

// A started encoder for a pairable image, as write_image_data would make it.
Encoder started_encoder(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr) {
  Gif_Writer settings = *grr;
  settings.local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  int min_code_bits = compute_min_code_size(&settings, gfi);
  if (grr->gcinfo.flags & Gif_CompressCareful)
    min_code_bits = covering_min_code_size(gfi, min_code_bits);
  const uint64_t npixels = uint64_t(gfi->width) * gfi->height;
  const uint8_t* pixels = npixels ? output_order_pixels(gfi, &gfc->pixels) : nullptr;
  Encoder encoder(gfc, grr, pixels, npixels, min_code_bits);
  encoder.start();
  return encoder;
}

void write_screen(Gif_Stream* gfs, Gif_Writer* grr) {
  Gif_CalculateScreenSize(gfs, 0);
  const char* version = needs_gif89a(gfs) ? "GIF89a" : "GIF87a";
  put_bytes(grr, reinterpret_cast<const uint8_t*>(version), 6);
  put_u16(grr, gfs->screen_width);
  put_u16(grr, gfs->screen_height);
  grr->global_size = color_table_size(gfs, gfs->global, nullptr, grr->gcinfo.flags);
  uint8_t packed = 0x70;
  if (grr->global_size) packed |= uint8_t(0x80 | (bits_for_size(grr->global_size) - 1));
  put_byte(grr, packed);
  put_byte(grr, gfs->background);
  put_byte(grr, 0);
  if (grr->global_size) write_color_table(grr, gfs->global, grr->global_size);
}

}  // namespace

void write_gif(Gif_Stream* gfs, Gif_Writer* grr, bool encode_ahead) {
  Gif_CodeTable gfc;
  std::unique_ptr<Gif_CodeTable> gfc2;  // the second image's of a pair
  write_screen(gfs, grr);
  if (gfs->loopcount >= 0) write_loop_block(grr, gfs->loopcount);
  std::optional<Gif_EncodeAhead> ahead;
  if (encode_ahead) ahead.emplace(gfs, *grr);
  // One walk over the list, which is sorted by position; whatever it cannot place before an
  // image follows the last one.
  const Gif_Extension* gfex = gfs->extensions;
  auto extensions_before = [&](int i) {
    for (; gfex && gfex->position == i; gfex = gfex->next) write_generic_extension(grr, gfex);
  };
  for (int i = 0; i < gfs->nimages; ++i) {
    extensions_before(i);
    Gif_Image* gfi = gfs->images[i];
    Gif_Image* next = i + 1 < gfs->nimages ? gfs->images[i + 1] : nullptr;
    if (!ahead && next && pairable(grr, gfi) && pairable(grr, next)) {
      Encoder a = started_encoder(gfs, gfi, &gfc, grr);
      if (!a.may_pair()) {
        a.encode();
        write_image(gfs, gfi, &gfc, grr, nullptr, &a);
        continue;
      }
      if (!gfc2) gfc2 = std::make_unique<Gif_CodeTable>();
      Encoder b = started_encoder(gfs, next, gfc2.get(), grr);
      Encoder::encode_pair(&a, &b);
      write_image(gfs, gfi, &gfc, grr, nullptr, &a);
      extensions_before(++i);
      write_image(gfs, next, gfc2.get(), grr, nullptr, &b);
      continue;
    }
    write_image(gfs, gfi, &gfc, grr, ahead ? ahead->take(i) : nullptr);
  }
  for (; gfex; gfex = gfex->next) write_generic_extension(grr, gfex);
  write_comments(grr, gfs->comment);
  put_byte(grr, 0x3B);
}

int Gif_FullWriteFile(Gif_Stream* gfs, const Gif_CompressInfo* gcinfo, FILE* f) {
  if (!gfs || !f) return 0;
  Gif_Writer grr;
  gif_make_file_writer(&grr, f);
  if (gcinfo) grr.gcinfo = *gcinfo;
  write_gif(gfs, &grr, gif_thread_count() > 1);
  // A failure must not pass for success: data still buffered may fail to go out too.
  if (std::fflush(f) != 0) grr.errors = 1;
  return grr.errors ? 0 : 1;
}

int Gif_WriteFile(Gif_Stream* gfs, FILE* f) { return Gif_FullWriteFile(gfs, nullptr, f); }

namespace {

// Stores the memory writer's result in gfi under the rules of the settings in force.
void store_compressed(Gif_Image* gfi, Gif_Writer* grr) {
  bool store = true;
  if (grr->gcinfo.flags & Gif_CompressKeepSmaller) {
    store = !gfi->compressed || gfi->compressed_len > grr->pos;
  } else {
    Gif_ReleaseCompressedImage(gfi);
  }
  if (store) {
    Gif_ReleaseCompressedImage(gfi);
    gfi->compressed = grr->v;
    gfi->compressed_len = grr->pos;
    gfi->free_compressed = Gif_Free;
    grr->v = nullptr;
    grr->cap = 0;
  }
  grr->pos = 0;
}

}  // namespace

void gif_write_image_data(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr) {
  grr->local_size = color_table_size(gfs, gfi->local, gfi, grr->gcinfo.flags);
  write_image_data(gfs, gfi, gfc, grr);
}

int gif_global_table_size(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo) {
  return gfs ? color_table_size(gfs, gfs->global, nullptr, gcinfo ? gcinfo->flags : 0) : 0;
}

int Gif_GrowingTableSize::operator()(const Gif_Stream* gfs, const Gif_CompressInfo* gcinfo) {
  if (!gfs || !gcinfo || !(gcinfo->flags & Gif_CompressCareful))
    return gif_global_table_size(gfs, gcinfo);
  for (; seen_ < gfs->nimages; ++seen_)
    cover_ = std::max(cover_, written_transparent(gfs->images[seen_]) + 1);
  const Gif_Colormap* gfcm = gfs->global;
  const int size = gfcm && gfcm->ncol > 0 ? table_size_for(std::max(gfcm->ncol, cover_)) : 0;
  assert(size == gif_global_table_size(gfs, gcinfo));
  return size;
}

int gif_compress_image(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo,
                       int global_size) {
  if (!gfi) return 0;
  Gif_CodeTable gfc;
  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  if (gcinfo) grr.gcinfo = *gcinfo;
  grr.global_size = global_size;
  grr.local_size = color_table_size(gfs, gfi->local, gfi, grr.gcinfo.flags);
  int min_code_bits = compute_min_code_size(&grr, gfi);
  bool counted = gfi->img && !(grr.gcinfo.flags & Gif_CompressCareful);
  // Both encodings start from the same pixels, decoded once.
  bool made_rows = ensure_rows(gfs, gfi);
  if (!counted) min_code_bits = covering_min_code_size(gfi, min_code_bits);

  write_compressed_data(gfs, gfi, min_code_bits, &gfc, &grr);
  store_compressed(gfi, &grr);

  const int flags = grr.gcinfo.flags;
  if ((flags & Gif_CompressTryBoth) && !(flags & Gif_CompressClearWhenFull) && grr.cleared) {
    grr.gcinfo.flags |= Gif_CompressClearWhenFull | Gif_CompressKeepSmaller;
    write_compressed_data(gfs, gfi, min_code_bits, &gfc, &grr);
    store_compressed(gfi, &grr);
  }
  if (made_rows) Gif_ReleaseUncompressedImage(gfi);
  Gif_Free(grr.v);
  return 1;
}

int Gif_FullCompressImage(Gif_Stream* gfs, Gif_Image* gfi, const Gif_CompressInfo* gcinfo) {
  return gif_compress_image(gfs, gfi, gcinfo, gif_global_table_size(gfs, gcinfo));
}

int Gif_CompressImage(Gif_Stream* gfs, Gif_Image* gfi) {
  return Gif_FullCompressImage(gfs, gfi, nullptr);
}
