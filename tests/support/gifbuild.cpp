/*
 * Builds GIF bytes by appending blocks to one buffer in the order the calls are chained, so the
 * caller decides the file's structure. Image data comes either from the frame's own bytes or from
 * lzw_data, which follows a decoder's code widths by counting codes and keeps no string table.
 * Two-byte numbers go out low byte first, and values too big for their field are cut, not
 * rejected.
 */
#include "gifbuild.h"

#include <algorithm>
#include <cstring>

namespace gifbuild {

Rgb palette_color(int i) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 37)};
}

Bytes lzw_data(int min_code_size, const std::vector<int>& codes, int block_size) {
  int m = std::clamp(min_code_size, 2, 11);
  const int clear_code = 1 << m, eoi_code = clear_code + 1;
  // next_code starts one below the first free code because the first code after a clear adds no
  // table entry. With m = 2 it goes from 5 to 6, 7 and 8 over three codes, so the fourth is the
  // first to take 4 bits.
  int width = m + 1, next_code = eoi_code;
  bool frozen = false;

  Bytes packed;
  uint32_t acc = 0;
  int nbits = 0;
  for (int code : codes) {
    // At most 7 bits are left over from earlier codes and a code has at most 12, so acc cannot
    // overflow.
    acc |= static_cast<uint32_t>(code & ((1 << width) - 1)) << nbits;
    nbits += width;
    while (nbits >= 8) {
      packed.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nbits -= 8;
    }
    if (code == clear_code) {
      width = m + 1;
      next_code = eoi_code;
      frozen = false;
    } else if (code != eoi_code && !frozen) {
      if (++next_code == 1 << width) {
        // At 12 bits the width cannot grow, so counting stops until the next clear code resets it.
        if (width == 12)
          frozen = true;
        else
          ++width;
      }
    }
  }
  if (nbits > 0) packed.push_back(static_cast<uint8_t>(acc));

  // The size byte is written as given, not as clamped, so a file can carry an out-of-range value.
  Bytes out{static_cast<uint8_t>(min_code_size)};
  // A length of 0 would read as the terminator, and 255 is the most one length byte can hold.
  block_size = std::clamp(block_size, 1, 255);
  for (size_t at = 0; at < packed.size(); at += block_size) {
    size_t n = std::min<size_t>(block_size, packed.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), packed.begin() + at, packed.begin() + at + n);
  }
  out.push_back(0);
  return out;
}

std::vector<int> codes_for_pixels(int min_code_size, const Bytes& pixels) {
  int m = std::clamp(min_code_size, 2, 11);
  const int clear_code = 1 << m;
  // After a clear the width grows once (1 << m) - 1 codes have been read.
  const int run = (1 << m) - 2;
  std::vector<int> codes{clear_code};
  int since_clear = 0;
  for (uint8_t p : pixels) {
    // Pixels 0, 1, 2 with m = 2 give the codes 4, 0, 1, 4, 2, 5: run is 2, so a clear comes before
    // the third pixel and every code stays 3 bits wide.
    if (since_clear == run) {
      codes.push_back(clear_code);
      since_clear = 0;
    }
    codes.push_back(p);
    ++since_clear;
  }
  codes.push_back(clear_code + 1);
  return codes;
}

// Characters outside the alphabet are skipped, so spaces can separate rows.
Bytes pixels(const std::string& indexes) {
  Bytes out;
  for (char c : indexes) {
    if (c == '.')
      out.push_back(0);
    else if (c >= '0' && c <= '9')
      out.push_back(static_cast<uint8_t>(c - '0'));
    else if (c >= 'a' && c <= 'f')
      out.push_back(static_cast<uint8_t>(c - 'a' + 10));
  }
  return out;
}

namespace {

// Returns the size field n of a table with 2 << n entries, the smallest that holds colors, up to
// 256. Five colors give 2, a table of 8 entries.
int size_bits(int colors) {
  int bits = 0;
  while ((2 << bits) < colors && bits < 7) ++bits;
  return bits;
}

}  // namespace

void Builder::u16(int v) {
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void Builder::palette(int colors) {
  for (int i = 0; i < (2 << size_bits(colors)); ++i) {
    Rgb c = palette_color(i);
    out_.insert(out_.end(), {c.r, c.g, c.b});
  }
}

Builder& Builder::screen(int width, int height, int colors, int background, const char* version) {
  out_.insert(out_.end(), version, version + strlen(version));
  u16(width);
  u16(height);
  out_.push_back(static_cast<uint8_t>(colors ? 0x80 | size_bits(colors) : 0));
  out_.push_back(static_cast<uint8_t>(background));
  out_.push_back(0);
  if (colors) palette(colors);
  return *this;
}

Builder& Builder::graphic_control(int disposal, int delay, int transparent) {
  uint8_t packed = static_cast<uint8_t>((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
  out_.insert(out_.end(), {0x21, 0xF9, 4, packed});
  u16(delay);
  out_.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
  out_.push_back(0);
  return *this;
}

Builder& Builder::extension(int label, const std::vector<Bytes>& blocks) {
  out_.insert(out_.end(), {0x21, static_cast<uint8_t>(label)});
  for (const Bytes& b : blocks) {
    out_.push_back(static_cast<uint8_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  out_.push_back(0);
  return *this;
}

namespace {

// 300 characters become blocks of 255 and 45; empty text gives no block, leaving just the
// terminator after the label.
std::vector<Bytes> split(const std::string& text) {
  std::vector<Bytes> blocks;
  for (size_t at = 0; at < text.size(); at += 255)
    blocks.emplace_back(text.begin() + at, text.begin() + std::min(text.size(), at + 255));
  return blocks;
}

}  // namespace

Builder& Builder::comment(const std::string& text) { return extension(0xFE, split(text)); }

Builder& Builder::name(const std::string& text) { return extension(0xCE, split(text)); }

Builder& Builder::loop(int count, const char* app) {
  Bytes id(app, app + strlen(app));
  // The count goes low byte first after a leading 1: 300 is stored as 1, 44, 1.
  return extension(0xFF, {id, {1, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)}});
}

Builder& Builder::image(const Frame& f) {
  out_.push_back(',');
  u16(f.left);
  u16(f.top);
  u16(f.width);
  u16(f.height);
  uint8_t packed = static_cast<uint8_t>((f.local_colors ? 0x80 | size_bits(f.local_colors) : 0) |
                                        (f.interlace ? 0x40 : 0));
  out_.push_back(packed);
  if (f.local_colors) palette(f.local_colors);
  Bytes data = f.raw_data ? f.data : lzw_data(f.min_code_size, f.codes, f.block_size);
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

Builder& Builder::trailer() {
  out_.push_back(';');
  return *this;
}

Builder& Builder::raw(const Bytes& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

}  // namespace gifbuild
