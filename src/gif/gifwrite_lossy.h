// The lossy string search of the LZW encoder: over the code table's trie, the longest string
// whose colors stay close enough to the pixels, shared by gifwrite.cpp and gifwrite_lossy.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "gifwrite.h"

struct selected_node {
  Gif_Node* node;  // chosen string, or none
  uint64_t pos;    // one more than the position of the first pixel after the string
  uint64_t diff;   // sum of accepted per-pixel differences
};

// The pixel that children are matched against, with the parts of the carried error that
// color_diff and diffused_difference take from it worked out once for all the children.
struct matched_pixel {
  Gif_Color color;
  bool transparent;
  rgb full, half, carry;  // the carried error d, d / 2 and 3 * d / 4
};

class LossySearch {
 public:
  // gfc->clear_code must be set; pixels stay the caller's and outlive the search.
  LossySearch(Gif_CodeTable* gfc, const uint8_t* pixels, uint64_t npixels, const Gif_Colormap* gfcm,
              int transparent, uint64_t max_diff);
  LossySearch(const LossySearch&) = delete;
  LossySearch& operator=(const LossySearch&) = delete;
  ~LossySearch();

  // The pixels take only the values that `rank` numbers from 0 to 2^direct_max_bits - 1; rank
  // outlives the search, and the call comes before the first clear.
  void use_ranks(const uint8_t* rank);

  // Back to the one-pixel strings.
  void clear();
  // Adds the string of `node` followed by `suffix` under `code`.
  void define(Gif_Node* node, uint8_t suffix, Gif_Code code);
  // The string to code at pixel `start`; no node at the end of the pixels.
  selected_node longest_match(uint64_t start);

 private:
  using ValueSet = std::array<uint64_t, 4>;  // bit v: pixel value v

  Gif_Node* child_with_suffix(const Gif_Node* node, uint8_t v) const;
  Gif_Node* other_child(const Gif_Node* node, uint8_t v) const;
  unsigned index_of(const Gif_Node* node) const { return unsigned(node - gfc_->nodes); }
  void note_near_siblings(Gif_Node* parent, uint8_t suffix, size_t index);
  const ValueSet& near_without_error(uint8_t s);
  bool only_exact_near(const Gif_Node* node, uint8_t s);
  // Whether no other value is accepted in place of s with no error carried.
  bool alone(uint8_t s) {
    if (near_->state[s] == Gif_NearSets::unknown) near_without_error(s);
    return near_->state[s] == Gif_NearSets::alone;
  }
  selected_node lookup(uint64_t pos, Gif_Node* node, uint64_t base_diff, rgb dither);
  // The tries of children go inline into the search: a call per child costs as much as the
  // try itself.
  [[gnu::always_inline]] inline bool admit(uint64_t pos, const Gif_Node* child, uint8_t s,
                                           const matched_pixel& a, uint64_t base_diff,
                                           unsigned* diff) const;
  [[gnu::always_inline]] inline void try_node(uint64_t pos, Gif_Node* child, uint8_t s,
                                              const matched_pixel& a, uint64_t base_diff,
                                              selected_node* best);
  [[gnu::always_inline]] inline void try_children(uint64_t pos, Gif_Node* node, uint8_t s,
                                                  const matched_pixel& a, uint64_t base_diff,
                                                  selected_node* best);
  [[gnu::always_inline]] inline void try_children_in(uint64_t pos, Gif_Node* node, uint8_t s,
                                                     const ValueSet& candidates, uint64_t base_diff,
                                                     selected_node* best);

  Gif_CodeTable* gfc_;
  const uint8_t* px_;
  uint64_t npixels_;
  std::array<Gif_Color, 256> colors_{};
  int transparent_;
  uint64_t max_diff_;
  unsigned clear_code_;
  // The best string of the current search so far.
  uint64_t bound_pos_ = 0, bound_diff_ = 0;
  bool bound_first_ = false;  // that string comes first in search order
  // Per actual pixel value, the values accepted in its place when no error is carried.
  Gif_NearSets* near_;
  // Nodes along the exact match where the search may branch, and the pixel each is tried on.
  struct Branch {
    Gif_Node* node;
    uint64_t pos;
  };
  std::unique_ptr<Branch[]> branches_;
  // Length of the pure run each node is, by index; 0: not one.
  std::array<uint16_t, Gif_CodeTable::table_size> run_length_;
  Gif_NodeShape* shapes_;
  uint32_t* steps_;
  const uint8_t* rank_ = nullptr;  // with few values: the exact match goes by direct index
  uint16_t* direct_ = nullptr;
};
