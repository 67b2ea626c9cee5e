// Internals of the GIF writer: byte sinks, the LZW code table and the encoder entry, shared by
// gifwrite.cpp, its tests, fuzzer and benchmark.
#pragma once

#include <cstdint>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "gif.h"
#include "gif_internal.h"

// One output in progress, with a file sink or a growable memory sink.
struct Gif_Writer {
  FILE* f = nullptr;       // file sink
  uint8_t* v = nullptr;    // memory sink buffer (Gif_Realloc), owned until handed to an image
  uint32_t pos = 0;        // bytes written into v
  uint32_t cap = 0;        // capacity of v
  Gif_CompressInfo gcinfo{};
  int global_size = 0;     // entries of the global table as written; 0: none
  int local_size = 0;      // same for the current image's local table
  int errors = 0;          // 1 once the file sink failed to write
  int cleared = 0;         // 1 when the last image's table was cleared before it filled the image
  void (*byte_putter)(uint8_t byte, Gif_Writer* grr) = nullptr;
  void (*block_putter)(const uint8_t* data, uint16_t length, Gif_Writer* grr) = nullptr;
};

void gif_make_file_writer(Gif_Writer* grr, FILE* f);
void gif_make_memory_writer(Gif_Writer* grr);
// The writer's sinks that the encoder's data section goes through.
void put_byte(Gif_Writer* grr, uint8_t b);
void put_subblocks(Gif_Writer* grr, const uint8_t* data, size_t length);

// One string of the code table. List nodes keep up to 4 children on a list (type - 1 counts
// them); a busy node becomes a table node (type 0) with a child array indexed by suffix.
// Lossy matching also keeps the set of its children's suffixes. A node fills one cache line.
struct alignas(64) Gif_Node {
  static constexpr uint16_t none = 0xFFFF;  // no node index
  Gif_Code code;
  uint8_t type;
  uint8_t suffix;
  Gif_Node* sibling;
  union {
    Gif_Node* s;
    Gif_Node** m;
  } child;
  std::array<uint64_t, 4> kids;  // bit c: a child with suffix c
};
static_assert(sizeof(Gif_Node) == 64);

// What lossy matching reads of a node while it grows heights and prunes, packed apart from
// the nodes so that it stays in the first-level cache. The height (the length of the node's
// longest chain of descendants) and the reach of all but the tallest child bound how long a
// string below the node can get.
struct Gif_NodeShape {
  uint16_t parent;        // index of the parent; Gif_Node::none for the one-pixel strings
  uint16_t height;
  uint16_t others_reach;  // 1 + the greatest height of a child other than the tallest; 0: none
  uint8_t suffix;
  uint8_t unused;
};

// Lossy matching's sets of values accepted in place of each value with no error carried,
// kept from image to image while the colors and the tolerance stay the same.
struct Gif_NearSets {
  enum : uint8_t { unknown, alone, with_others };  // state of each value's set
  std::array<uint32_t, 256> colors{};  // red << 16 | green << 8 | blue of each value
  int transparent = -1;
  uint64_t max_diff = 0;
  int values = 0;
  std::array<std::array<uint64_t, 4>, 256> sets{};
  std::array<uint8_t, 256> state{};
};

// Node and link storage lives for one file or one compressed image and serves each image.
// Lossless coding looks strings up by (code, pixel) in a small open hash instead of walking
// the trie: the same strings get the same codes, so the output is the same, but each pixel
// costs one probe in a cache-resident table instead of a chain of node loads. Lossy matching
// needs the trie's child order and walks the nodes.
struct Gif_CodeTable {
  static constexpr int table_size = 4096;
  static constexpr unsigned string_bits = 15;
  static constexpr unsigned string_slots = 1u << string_bits;
  // The trie, allocated when lossy coding first needs it, its nodes from a cache line on. An
  // aligned allocation would fragment the heap when a table is made per image.
  std::unique_ptr<unsigned char[]> node_store;
  // Lossy matching's pure runs: lossy_runs[v * run_cap + n] is the index of the node of n
  // pixels v, for n up to lossy_runs_defined[v].
  std::unique_ptr<Gif_Code[]> lossy_runs;
  std::array<uint16_t, 256> lossy_runs_defined{};
  std::unique_ptr<Gif_NearSets> lossy_near;
  // Lossy matching's shapes by node index, and steps: the tallest child's index (Gif_Node::none
  // when childless) | its suffix << 16 | 1 << 24 when the parent has another child accepted
  // in place of the node's suffix with no error carried. Following the exact match reads only
  // the steps while it meets tallest children.
  std::unique_ptr<Gif_NodeShape[]> lossy_shapes;
  std::unique_ptr<uint32_t[]> lossy_steps;
  // Lossy matching of an image with at most 2^direct_max_bits values: the child of node index
  // i with the value of rank r at lossy_direct[i << direct_max_bits | r], 0 when none, bit 15
  // set as in the child's step. All 0 between images.
  std::unique_ptr<uint16_t[]> lossy_direct;
  std::vector<Gif_Node*> link_store;
  Gif_Node* nodes = nullptr;
  int nodes_pos = 0;
  Gif_Node** links = nullptr;
  int links_pos = 0;
  std::array<uint64_t, 4096 / 64> link_used{};  // bit i: links[i] holds a child
  int clear_code = 0;
  // Per-image scratch kept between images: pixels in output order and the code bit buffer.
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> bits;
  // Scrambled child codes, string_slots of them once lossless coding first needs them.
  std::vector<Gif_Code> strings;
  bool strings_clear = true;  // false: strings holds entries to wipe before coding
  // With n <= 2^direct_max_bits distinct values, direct[code * n + rank of pixel] is the
  // child's code * n; all 0 between images.
  static constexpr int direct_max_bits = 2;
  std::vector<Gif_Code> direct;
  // A code's scrambled parent code << 8 | its last pixel: what its hash entry must match.
  std::vector<uint32_t> parent_key = std::vector<uint32_t>(table_size);
  // Pure runs: runs[v * run_cap + n] is the code of the string of n pixels v, for n from 2 to
  // runs_defined[v]; lossless coding crosses a run of one value in one step.
  static constexpr unsigned run_cap = 256;
  std::unique_ptr<Gif_Code[]> runs;
  std::array<uint16_t, 256> runs_defined{};
  std::array<uint8_t, table_size> pure_run{};  // 1: the code's string is one value repeated

  Gif_CodeTable() = default;
  Gif_CodeTable(const Gif_CodeTable&) = delete;
  Gif_CodeTable& operator=(const Gif_CodeTable&) = delete;
};

// Encodes gfi's pixel rows (which must exist) as minimum code size byte, sub-blocks and
// terminator through grr. Every pixel must be below 1 << min_code_bits.
void write_compressed_data(Gif_Stream* gfs, Gif_Image* gfi, int min_code_bits,
                           Gif_CodeTable* gfc, Gif_Writer* grr);

// Writes the whole stream through grr's sinks, completing its screen size first; a failed
// write shows in grr->errors.
// encode_ahead: images are encoded on worker threads ahead of their turn, the bytes unchanged.
void write_gif(Gif_Stream* gfs, Gif_Writer* grr, bool encode_ahead = false);

// The data section write_gif writes for gfi, given grr's settings and global table size.
void gif_write_image_data(Gif_Stream* gfs, Gif_Image* gfi, Gif_CodeTable* gfc, Gif_Writer* grr);
// The same for two images with pixel rows and no stored data, coded losslessly, each through
// its own writer: together on this thread where that pays.
void gif_write_image_data_pair(Gif_Stream* gfs, Gif_Image* gfi, Gif_Image* next,
                               Gif_Writer* grr, Gif_Writer* next_grr);

// Encodes the images of a stream being written on worker threads, a few ahead of the writer,
// each as write_gif would: images with pixel rows and no stored data. Neither the stream nor
// its images may change until it is gone.
class Gif_EncodeAhead {
 public:
  // settings: the writer's compression settings and global table size.
  Gif_EncodeAhead(Gif_Stream* gfs, const Gif_Writer& settings);
  Gif_EncodeAhead(const Gif_EncodeAhead&) = delete;
  Gif_EncodeAhead& operator=(const Gif_EncodeAhead&) = delete;
  ~Gif_EncodeAhead();
  // Image i's data section in a memory writer, or none when the writer must make it; called
  // for each image in order. Valid until the next call.
  const Gif_Writer* take(int i);

 private:
  struct Job;
  void top_up(int i);
  Gif_Stream* gfs_;
  Gif_CompressInfo gcinfo_;
  int global_size_;
  size_t most_;
  int next_ = 0;
  std::deque<std::unique_ptr<Job>> jobs_;  // in image order
  std::unique_ptr<Job> current_;
};

// Signed color error carried along a lossy string, in colormap units.
struct rgb {
  int r, g, b;
};

// Lossy matching cost of showing candidate color b where the image has color a.
unsigned color_diff(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent, rgb dither);
rgb diffused_difference(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent,
                        rgb dither);

// Runs of one value, which both encoders jump over.
namespace gif_runs {

// Runs shorter than a word are walked like any string: a jump costs more than it saves.
constexpr unsigned kRunWord = 8;

inline bool starts_run(const uint8_t* p, uint8_t v) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word == 0x0101010101010101ull * v;
}

// How many of the bytes from p on, at most limit, equal v.
inline unsigned count_equal(const uint8_t* p, const uint8_t* end, uint8_t v, unsigned limit) {
  const uint64_t pattern = 0x0101010101010101ull * v;
  unsigned n = 0;
  while (n + 8 <= limit && end - p - n >= 8) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    if (const uint64_t x = word ^ pattern) return n + unsigned(__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < limit && p + n != end && p[n] == v) ++n;
  return n;
}

}  // namespace gif_runs
