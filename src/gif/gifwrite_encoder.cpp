// The LZW encoder: its output and clearing heuristic, the lossy loop, and lossless coding by
// exact longest matches through a small hash or, with few values, a direct table, two images
// with few values coded together on one thread.
#include "gifwrite_encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

using gif_runs::count_equal;
using gif_runs::kRunWord;
using gif_runs::starts_run;

namespace {

constexpr int kMaxCodes = LzwEncoder::max_codes;
constexpr unsigned kMaxCodeBits = LzwEncoder::max_code_bits;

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

// A chunk that holds only the four values a to d, tested without a branch per pixel.
bool only_values(const uint8_t* p, size_t n, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t other = 0;
  for (size_t i = 0; i < n; ++i) other |= (p[i] != a) & (p[i] != b) & (p[i] != c) & (p[i] != d);
  return !other;
}

}  // namespace

// Images with few distinct values find children by direct index, whatever the values are:
// the table stays small enough for the first-level cache and needs no check of its entries.
bool LzwEncoder::rank_few_values() {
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
// word or more. Elsewhere its bookkeeping per string costs more than it saves. A thousand
// places or so tell as well as more, and each costs a cache line.
bool LzwEncoder::has_long_runs() const {
  constexpr uint64_t window = kRunWord + 1, enough = 1024;
  const uint64_t step = std::max<uint64_t>(61, (npixels_ / enough) | 1);
  if (npixels_ < window) return false;
  uint64_t samples = 0, runs = 0;
  for (uint64_t i = 0; i + window <= npixels_; i += step, ++samples)
    runs += px_[i] == px_[i + 1] && starts_run(px_ + i + 1, px_[i]);
  return runs * 4 >= samples;
}

// Direct entries lie below the first unused code's, so only those need clearing, and the
// table is left clear after each image. A hash that holds few strings is cleared entry by
// entry, found again from their keys, which keeps small images cheap; a fuller one is wiped
// whole only when coding needs it clear, so that it starts out in the first-level cache.
void LzwEncoder::clear_strings(unsigned next_code, bool now) {
  const unsigned used = std::min(next_code, unsigned(kMaxCodes));
  if (direct_) {
    std::fill_n(gfc_->direct.begin(), size_t(used) * stride_, 0);
    return;
  }
  constexpr unsigned few = 1024;
  const unsigned first = clear_code_ + 2u;
  if (gfc_->strings_clear && used <= first + few) {
    Gif_Code* const strings = gfc_->strings.data();
    for (unsigned code = first; code < used; ++code) {
      const uint32_t key = gfc_->parent_key[code];
      unsigned slot = (key >> 8) ^ kScatter[key & 0xFF];
      // Entries cleared before may have opened gaps in the probe chain: pass over them.
      while (entry_at(strings, slot) != scramble(code)) slot = (slot + kSlotBytes) & kSlotMask;
      set_entry(strings, slot, 0);
    }
    return;
  }
  if (now) std::fill(gfc_->strings.begin(), gfc_->strings.end(), 0);
  gfc_->strings_clear = now;
}

// One image's lossless coding: exact longest matches. The walk over a string's pixels keeps
// only its code and the pixel cursor in registers; string ends, table fills and clears come
// here. Codes go out through a 64-bit accumulator whose whole word is stored each time, so
// the memory always holds every bit written and a rewind needs no other state.
template <bool Direct, bool Runs>
struct LzwEncoder::Lane {
  static constexpr unsigned run_cap = Gif_CodeTable::run_cap;

  LzwEncoder* enc;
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
  unsigned widen_past = 0;  // next_code past this widens the codes; past the last width, never
  unsigned stride, unstride;  // direct entries per code, and 2^16 / stride rounded up
  uint64_t ewma = 0;
  uint8_t* out = nullptr;  // the byte that holds the next bit
  uint8_t* out_limit = nullptr;
  uint64_t acc = 0;  // bits not yet past `out`, fewer than 8 between codes
  unsigned nbits = 0;

  explicit Lane(LzwEncoder* e)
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

  void set_bits(unsigned bits) {
    cur_bits = bits;
    widen_past = bits < kMaxCodeBits ? 1u << bits : ~0u;
  }

  void put_clear() {
    put(enc->clear_code_);
    enc->clear_strings(next_code, true);
    std::fill_n(runs_defined, 256, uint16_t(1));
    next_code = enc->clear_code_ + 2u;
    set_bits(unsigned(enc->min_code_bits_) + 1);
    ewma = 1u << 19;
    enc->clear_bufpos_ = 0;
  }

  // Exact for multiples of the stride below 2^16 (the error of the fixed-point inverse stays
  // under one).
  unsigned plain(unsigned c) const { return Direct ? (c * unstride) >> 16 : unscramble(c); }

  // False once the image has ended.
  [[nodiscard]] bool begin() {
    set_bits(unsigned(enc->min_code_bits_) + 1);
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
        parent_key[next_code] = code << 8 | v;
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
    if (next_code > widen_past) set_bits(cur_bits + 1);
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

  // The child of string c (as the walk holds it) by pixel v, 0 for none; slot is where it is
  // or would go. The next slot is one xor and one load away; checking the entry takes loads
  // that run alongside.
  [[gnu::always_inline]] static unsigned child_of(unsigned c, unsigned v, unsigned& slot,
                                                  const uint8_t* rank, const Gif_Code* direct,
                                                  const Gif_Code* strings,
                                                  const uint32_t* parent_key) {
    unsigned child;
    if constexpr (Direct) {
      slot = c + rank[v];
      child = direct[slot];
    } else {
      slot = c ^ kScatter[v];
      while ((child = entry_at(strings, slot)) != 0 &&
             parent_key[unscramble(child)] != (c << 8 | v))
        slot = (slot + kSlotBytes) & kSlotMask;
    }
    return child;
  }

  // The pixel at p, looked up from its first slot on.
  [[gnu::always_inline]] bool step() {
    const unsigned v = *p;
    unsigned slot;
    const unsigned child = child_of(code, v, slot, rank, direct, strings, parent_key);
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
    if (next_code > widen_past) set_bits(cur_bits + 1);
    put(enc->eoi_code_);
    finish_table();
  }

  void finish_table() {
    enc->clear_strings(next_code, false);
    enc->bufpos_ = bufpos();
  }
};

// Walks one image to its end.
template <bool Direct, bool Runs>
void LzwEncoder::walk(Lane<Direct, Runs>& lane) {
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
      child = Lane<Direct, Runs>::child_of(c, v, slot, rank, direct, strings, parent_key);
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
void LzwEncoder::walk(Lane<true, Runs>& a, Lane<true, Runs>& b) {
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

template <bool Direct, bool Runs>
void LzwEncoder::encode_alone(LzwEncoder* e) {
  Lane<Direct, Runs> lane(e);
  if (lane.begin()) walk(lane);
}

template <bool Runs>
void LzwEncoder::encode_together(LzwEncoder* a, LzwEncoder* b) {
  Lane<true, Runs> la(a), lb(b);
  const bool a_on = la.begin(), b_on = lb.begin();
  if (a_on && b_on)
    walk(la, lb);
  else if (a_on)
    walk(la);
  else if (b_on)
    walk(lb);
}

void LzwEncoder::encode_lossless() {
  using Encode = void (*)(LzwEncoder*);
  static constexpr Encode encode[2][2] = {{encode_alone<false, false>, encode_alone<false, true>},
                                          {encode_alone<true, false>, encode_alone<true, true>}};
  encode[direct_][runs_](this);
}

void LzwEncoder::encode_pair(LzwEncoder* a, LzwEncoder* b) {
  if (a->pairs_with(*b)) {
    (a->runs_ ? encode_together<true> : encode_together<false>)(a, b);
  } else {
    a->encode_lossless();
    b->encode_lossless();
  }
}

namespace {

// Bytes of a code buffer of `bits` bits, with room for put_code's overrun. Where size_t is 32
// bits, a buffer past the address space is out of memory, never a wrapped small size.
size_t bits_buffer_bytes(uint64_t bits) {
  const uint64_t bytes = bits / 8 + 4;
  if constexpr (sizeof(size_t) < sizeof(uint64_t))
    if (bytes > SIZE_MAX) Gif_OutOfMemory(1);
  return size_t(bytes);
}

}  // namespace

void LzwEncoder::start() {
  cleared_ = 0;
  cur_code_bits_ = unsigned(min_code_bits_) + 1;
  bufcap_ = 1856;
  if (gfc_->bits.size() < bits_buffer_bytes(bufcap_)) gfc_->bits.resize(bits_buffer_bytes(bufcap_));
  bufcap_ = (gfc_->bits.size() - 4) * 8;
  bits_ = gfc_->bits.data();
  if (lossy_) return;
  direct_ = rank_few_values();
  if (direct_ && gfc_->direct.empty())
    gfc_->direct.resize(size_t(kMaxCodes) << Gif_CodeTable::direct_max_bits);
  if (!direct_ && gfc_->strings.empty()) gfc_->strings.resize(Gif_CodeTable::string_slots);
  runs_ = has_long_runs();
}

// ---------------------------------------------------------------------------------------------
// LzwEncoder

void LzwEncoder::grow_bits() {
  // Three bytes may be stored past bufpos by put_code.
  bufcap_ = bufcap_ * 2 + 192;
  gfc_->bits.resize(bits_buffer_bytes(bufcap_));
  bits_ = gfc_->bits.data();
}

void LzwEncoder::finish() {
  put_byte(grr_, uint8_t(min_code_bits_));
  flush();
  grr_->cleared = cleared_;
}

void LzwEncoder::flush() {
  // Within the buffer, whose size fits in size_t.
  put_subblocks(grr_, bits_, size_t((bufpos_ + 7) / 8));
}

void LzwEncoder::update_run_average(uint64_t run) { run_ewma_ = next_run_average(run_ewma_, run); }

// With a full table, either keep it or go back to the best recent point and clear there.
bool LzwEncoder::decide_clear(uint64_t start, uint64_t run, uint64_t left) {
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

Gif_Code LzwEncoder::next_lossy() {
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

void LzwEncoder::encode_lossy() {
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
