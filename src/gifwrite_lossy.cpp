// Lossy LZW matching: the code table's trie and the search for the longest string within the
// allowed color difference.
#include "gifwrite_lossy.h"

#include <algorithm>
#include <cassert>

namespace {

// One limit bounds both the node array and the link array, so every position handed out in either
// must stay below it.
constexpr int kMaxCodes = Gif_CodeTable::table_size;

// Marks link i as holding a child, so that the search can visit a table node's children
// without reading its empty entries.
inline void mark_link(Gif_CodeTable* gfc, size_t i) {
  // Link 130, for example, is bit 2 of word 2.
  gfc->link_used[i / 64] |= uint64_t(1) << (i % 64);
}

// Turns a child list into an array of clear_code links indexed by suffix. The type and child.m are
// set last because both loops still walk the list from child.s.
void change_node_to_table(Gif_CodeTable* gfc, Gif_Node* work_node, Gif_Node* next_node) {
  Gif_Node** table = gfc->links + gfc->links_pos;
  gfc->links_pos += gfc->clear_code;
  std::fill(table, table + gfc->clear_code, nullptr);
  table[next_node->suffix] = next_node;
  for (Gif_Node* n = work_node->child.s; n; n = n->sibling) table[n->suffix] = n;
  const size_t base = size_t(table - gfc->links);
  mark_link(gfc, base + next_node->suffix);
  for (Gif_Node* n = work_node->child.s; n; n = n->sibling) mark_link(gfc, base + n->suffix);
  work_node->type = 0;
  work_node->child.m = table;
}

}  // namespace

unsigned color_diff(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent,
                    rgb dither) {
  // Far above 195075 (3 * 255 * 255), the largest undithered difference between 8-bit colors.
  if (a_transparent != b_transparent) return 0x2000000;
  if (a_transparent) return 0;
  int dr = a.c.comp.red - b.c.comp.red, dg = a.c.comp.green - b.c.comp.green,
      db = a.c.comp.blue - b.c.comp.blue;
  int er = dr + dither.r, eg = dg + dither.g, eb = db + dither.b;
  int hr = dr + dither.r / 2, hg = dg + dither.g / 2, hb = db + dither.b / 2;
  unsigned full = unsigned(er * er + eg * eg + eb * eb);
  unsigned half = unsigned(hr * hr + hg * hg + hb * hb);
  // Taking the smaller sum lets carried error help a match without spoiling a close one: with only
  // red differing, dr = 0 and dither.r = 8 give 64 and 16, so 16 is returned.
  return std::min(full, half);
}

rgb diffused_difference(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent,
                        rgb dither) {
  if (a_transparent != b_transparent) return rgb{0, 0, 0};
  return rgb{a.c.comp.red - b.c.comp.red + dither.r * 3 / 4,
             a.c.comp.green - b.c.comp.green + dither.g * 3 / 4,
             a.c.comp.blue - b.c.comp.blue + dither.b * 3 / 4};
}

LossySearch::LossySearch(Gif_CodeTable* gfc, const uint8_t* pixels, uint64_t npixels,
                         const Gif_Colormap* gfcm, int transparent, uint64_t max_diff)
    : gfc_(gfc), px_(pixels), npixels_(npixels), transparent_(transparent),
      max_diff_(max_diff) {
  static constexpr Gif_Color black{};
  // Filling all 256 entries lets any pixel byte index colors_ without a range check.
  for (int i = 0; i < 256; ++i) colors_[i] = gfcm && i < gfcm->ncol ? gfcm->col[i] : black;
  if (gfc->node_store.empty()) {
    gfc->node_store.resize(Gif_CodeTable::table_size);
    gfc->link_store.resize(Gif_CodeTable::table_size);
    gfc->nodes = gfc->node_store.data();
    gfc->links = gfc->link_store.data();
  }
}

// Must run before the first search or define, with clear_code already set. Old links may stay,
// since a new table is nulled when allocated, but stale link_used bits would lead the search to
// null children.
void LossySearch::clear() {
  Gif_CodeTable* gfc = gfc_;
  gfc->nodes_pos = gfc->clear_code;
  gfc->links_pos = 0;
  gfc->link_used.fill(0);
  for (int c = 0; c < gfc->clear_code; ++c)
    gfc->nodes[c] = Gif_Node{Gif_Code(c), 1, uint8_t(c), 0, nullptr, {nullptr}, nullptr};
}

void LossySearch::define(Gif_Node* work_node, uint8_t suffix, Gif_Code next_code) {
  Gif_CodeTable* gfc = gfc_;
  assert(gfc->nodes_pos < kMaxCodes);
  Gif_Node* next_node = &gfc->nodes[gfc->nodes_pos++];
  *next_node = Gif_Node{next_code, 1, suffix, 0, nullptr, {nullptr}, work_node};
  // Ancestors grow only while the new leaf lengthens their longest chain.
  uint16_t h = 1;
  // A leaf has height 0. The walk can stop at the first ancestor already tall enough, because
  // those above it are taller still.
  for (Gif_Node* a = work_node; a && a->height < h; a = a->parent, ++h) a->height = h;
  if (work_node->type == 0) {
    work_node->child.m[suffix] = next_node;
    mark_link(gfc, size_t(work_node->child.m - gfc->links) + suffix);
  } else if (work_node->type < 5) {
    next_node->sibling = work_node->child.s;
    work_node->child.s = next_node;
    ++work_node->type;
  } else if (gfc->links_pos + gfc->clear_code <= kMaxCodes) {
    change_node_to_table(gfc, work_node, next_node);
  } else {
    // With no room for another table the list simply keeps growing, and type stays 5.
    next_node->sibling = work_node->child.s;
    work_node->child.s = next_node;
  }
}

selected_node LossySearch::longest_match(uint64_t start) {
  bound_pos_ = 0;
  bound_diff_ = 0;
  return lookup(start, nullptr, 0, rgb{0, 0, 0});
}

// Here pos is the first pixel not yet matched, and the result holds pos + 1: a one-pixel match
// from 0 returns 2.
selected_node LossySearch::lookup(uint64_t pos, Gif_Node* node, uint64_t base_diff, rgb dither) {
  selected_node best{node, pos + 1, base_diff};
  if (node && (pos + 1 > bound_pos_ || (pos + 1 == bound_pos_ && base_diff < bound_diff_))) {
    bound_pos_ = pos + 1;
    bound_diff_ = base_diff;
  }
  if (pos >= npixels_) return best;
  uint8_t s = px_[pos];
  // The first pixel is always matched exactly, through its root node.
  if (!node) return lookup(pos + 1, &gfc_->nodes[s], base_diff, rgb{0, 0, 0});
  const unsigned clear_code = unsigned(gfc_->clear_code);
  if (node->type == 0) {
    // Children in increasing suffix order, found through the used-link bits.
    const size_t base = size_t(node->child.m - gfc_->links);
    for (size_t i = base; i < base + clear_code;) {
      uint64_t word = gfc_->link_used[i / 64] >> (i % 64);
      const size_t span = std::min<size_t>(64 - i % 64, base + clear_code - i);
      // A table may start or end inside a word, so bits of neighboring tables are masked off. A
      // span of 64 skips this because shifting by 64 is undefined.
      if (span < 64) word &= (uint64_t(1) << span) - 1;
      while (word) {
        const size_t c = i + size_t(__builtin_ctzll(word)) - base;
        word &= word - 1;
        try_node(pos, node->child.m[c], s, uint8_t(c), dither, base_diff, &best);
      }
      i += span;
    }
  } else {
    for (Gif_Node* child = node->child.s; child; child = child->sibling)
      try_node(pos, child, s, child->suffix, dither, base_diff, &best);
  }
  return best;
}

void LossySearch::try_node(uint64_t pos, Gif_Node* node, uint8_t suffix, uint8_t next_suffix,
                           rgb dither, uint64_t base_diff, selected_node* best) {
  bool a_transparent = suffix == transparent_;
  bool b_transparent = next_suffix == transparent_;
  const Gif_Color& a = colors_[suffix];
  const Gif_Color& b = colors_[next_suffix];
  unsigned diff = 0;
  if (suffix != next_suffix) {
    diff = color_diff(a, b, a_transparent, b_transparent, dither);
    // The limit applies to each pixel separately, not to the running total.
    if (diff > max_diff_) return;
  }
  // Nothing below this child can beat the best string found so far in the whole search, and
  // on a full tie the one found first stays: the result cannot come from here.
  const uint64_t reach = std::min(pos + 2 + node->height, npixels_ + 1);
  if (reach < bound_pos_ || (reach == bound_pos_ && base_diff + diff >= bound_diff_)) return;
  rgb next_dither = diffused_difference(a, b, a_transparent, b_transparent, dither);
  selected_node t = lookup(pos + 1, node, base_diff + diff, next_dither);
  if (t.pos > best->pos || (t.pos == best->pos && t.diff < best->diff)) *best = t;
}
