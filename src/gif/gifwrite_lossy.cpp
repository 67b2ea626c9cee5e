// Lossy LZW matching: the code table's trie and the search for the longest string within the
// allowed color difference.
#include "gifwrite_lossy.h"

#include <algorithm>
#include <cassert>
#include <cstring>

using gif_runs::count_equal;
using gif_runs::kRunWord;
using gif_runs::starts_run;

namespace {

constexpr int kMaxCodes = Gif_CodeTable::table_size;
constexpr unsigned kRunCap = 256;  // pure runs longer than this are walked
constexpr uint32_t kNearSibling = uint32_t(1) << 24;
constexpr unsigned kRankBits = Gif_CodeTable::direct_max_bits;
constexpr uint16_t kDirectNear = 0x8000, kDirectIndex = 0x0FFF;

inline unsigned tallest_of(uint32_t step) { return step & 0xFFFF; }
inline unsigned tallest_suffix_of(uint32_t step) { return (step >> 16) & 0xFF; }
inline bool tallest_is(uint32_t step, uint8_t v) {
  return tallest_suffix_of(step) == v && tallest_of(step) != Gif_Node::none;
}

// Marks link i as holding a child, so that the search can visit a table node's children
// without reading its empty entries.
inline void mark_link(Gif_CodeTable* gfc, size_t i) {
  gfc->link_used[i / 64] |= uint64_t(1) << (i % 64);
}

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

// `child`'s chain grew (or it is new): keep which child of `parent` reaches furthest, and how
// far the others reach.
inline void note_child_height(Gif_NodeShape* shapes, uint32_t* steps, unsigned parent,
                              unsigned child) {
  const unsigned tallest = tallest_of(steps[parent]);
  if (tallest == child) return;
  Gif_NodeShape& p = shapes[parent];
  const uint16_t height = shapes[child].height;
  // A parent stands one above its tallest child until the caller raises it.
  if (tallest == Gif_Node::none || height >= p.height) {
    if (tallest != Gif_Node::none) p.others_reach = p.height;
    steps[parent] = (steps[parent] & kNearSibling) | uint32_t(shapes[child].suffix) << 16 | child;
  } else {
    p.others_reach = std::max(p.others_reach, uint16_t(height + 1));
  }
}

inline matched_pixel match_against(Gif_Color color, bool transparent, rgb d) {
  return matched_pixel{color, transparent, d, rgb{d.r / 2, d.g / 2, d.b / 2},
                       rgb{d.r * 3 / 4, d.g * 3 / 4, d.b * 3 / 4}};
}

// color_diff against a.
inline unsigned diff_from(const matched_pixel& a, Gif_Color b, bool b_transparent) {
  if (a.transparent != b_transparent) return 0x2000000;
  if (a.transparent) return 0;
  const int dr = a.color.c.comp.red - b.c.comp.red, dg = a.color.c.comp.green - b.c.comp.green,
            db = a.color.c.comp.blue - b.c.comp.blue;
  const int er = dr + a.full.r, eg = dg + a.full.g, eb = db + a.full.b;
  const int hr = dr + a.half.r, hg = dg + a.half.g, hb = db + a.half.b;
  return std::min(unsigned(er * er + eg * eg + eb * eb), unsigned(hr * hr + hg * hg + hb * hb));
}

// diffused_difference against a.
inline rgb carry_from(const matched_pixel& a, Gif_Color b, bool b_transparent) {
  if (a.transparent != b_transparent) return rgb{0, 0, 0};
  return rgb{a.color.c.comp.red - b.c.comp.red + a.carry.r,
             a.color.c.comp.green - b.c.comp.green + a.carry.g,
             a.color.c.comp.blue - b.c.comp.blue + a.carry.b};
}

inline bool has(const std::array<uint64_t, 4>& set, unsigned v) {
  return (set[v / 64] >> (v % 64)) & 1;
}

}  // namespace

unsigned color_diff(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent, rgb dither) {
  return diff_from(match_against(a, a_transparent, dither), b, b_transparent);
}

rgb diffused_difference(Gif_Color a, Gif_Color b, bool a_transparent, bool b_transparent,
                        rgb dither) {
  return carry_from(match_against(a, a_transparent, dither), b, b_transparent);
}

LossySearch::LossySearch(Gif_CodeTable* gfc, const uint8_t* pixels, uint64_t npixels,
                         const Gif_Colormap* gfcm, int transparent, uint64_t max_diff)
    : gfc_(gfc),
      px_(pixels),
      npixels_(npixels),
      transparent_(transparent),
      max_diff_(max_diff),
      clear_code_(unsigned(gfc->clear_code)),
      branches_(new Branch[Gif_CodeTable::table_size + 1]) {
  static constexpr Gif_Color black{};
  for (int i = 0; i < 256; ++i) colors_[i] = gfcm && i < gfcm->ncol ? gfcm->col[i] : black;
  if (!gfc->lossy_near) gfc->lossy_near = std::make_unique<Gif_NearSets>();
  near_ = gfc->lossy_near.get();
  std::array<uint32_t, 256> key;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto& c = colors_[i].c.comp;
    key[i] = uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
  }
  if (key != near_->colors || transparent != near_->transparent || max_diff != near_->max_diff ||
      gfc->clear_code != near_->values) {
    near_->colors = key;
    near_->transparent = transparent;
    near_->max_diff = max_diff;
    near_->values = gfc->clear_code;
    near_->state.fill(Gif_NearSets::unknown);
  }
  if (!gfc->node_store) {
    constexpr size_t line = sizeof(Gif_Node);
    gfc->node_store.reset(new unsigned char[Gif_CodeTable::table_size * line + line]);
    const auto at = reinterpret_cast<uintptr_t>(gfc->node_store.get());
    gfc->nodes = reinterpret_cast<Gif_Node*>((at + line - 1) / line * line);
    gfc->lossy_runs.reset(new Gif_Code[size_t(256) * kRunCap]);
    gfc->link_store.resize(Gif_CodeTable::table_size);
    gfc->links = gfc->link_store.data();
    gfc->lossy_shapes.reset(new Gif_NodeShape[Gif_CodeTable::table_size]);
    gfc->lossy_steps.reset(new uint32_t[Gif_CodeTable::table_size]);
  }
  shapes_ = gfc->lossy_shapes.get();
  steps_ = gfc->lossy_steps.get();
}

LossySearch::~LossySearch() {
  if (direct_) std::fill_n(direct_, size_t(gfc_->nodes_pos) << kRankBits, uint16_t(0));
}

void LossySearch::use_ranks(const uint8_t* rank) {
  if (!gfc_->lossy_direct)
    gfc_->lossy_direct.reset(new uint16_t[size_t(Gif_CodeTable::table_size) << kRankBits]());
  rank_ = rank;
  direct_ = gfc_->lossy_direct.get();
}

void LossySearch::clear() {
  Gif_CodeTable* gfc = gfc_;
  // Entries lie below the first unused index's; before this search's first clear, none do.
  if (direct_) std::fill_n(direct_, size_t(gfc->nodes_pos) << kRankBits, uint16_t(0));
  gfc->nodes_pos = gfc->clear_code;
  gfc->links_pos = 0;
  gfc->link_used.fill(0);
  for (int c = 0; c < gfc->clear_code; ++c) {
    constexpr uint16_t none = Gif_Node::none;
    gfc->nodes[c] = Gif_Node{Gif_Code(c), 1, uint8_t(c), nullptr, {nullptr}, {}};
    shapes_[c] = Gif_NodeShape{none, 0, 0, uint8_t(c), 0};
    steps_[c] = none;
    gfc->lossy_runs[size_t(c) * kRunCap + 1] = Gif_Code(c);
  }
  gfc->lossy_runs_defined.fill(1);
  std::fill_n(run_length_.begin(), gfc->clear_code, uint16_t(1));
}

void LossySearch::define(Gif_Node* work_node, uint8_t suffix, Gif_Code next_code) {
  Gif_CodeTable* gfc = gfc_;
  assert(gfc->nodes_pos < kMaxCodes);
  Gif_Node* next_node = &gfc->nodes[gfc->nodes_pos++];
  Gif_Node* const nodes = gfc->nodes;
  const size_t index = size_t(next_node - nodes);
  const size_t work_index = size_t(work_node - nodes);
  *next_node = Gif_Node{next_code, 1, suffix, nullptr, {nullptr}, {}};
  shapes_[index] = Gif_NodeShape{uint16_t(work_index), 0, 0, suffix, 0};
  steps_[index] = Gif_Node::none;
  note_near_siblings(work_node, suffix, index);
  if (direct_)
    direct_[work_index << kRankBits | rank_[suffix]] =
        uint16_t(index | (steps_[index] & kNearSibling ? kDirectNear : 0));
  // A pure run and one more of its value make the next pure run.
  const unsigned work_run = run_length_[work_index];
  const unsigned run = work_node->suffix == suffix && work_run ? work_run + 1 : 0;
  run_length_[index] = uint16_t(run);
  if (run && run < kRunCap) {
    gfc->lossy_runs[size_t(suffix) * kRunCap + run] = Gif_Code(index);
    gfc->lossy_runs_defined[suffix] = uint16_t(run);
  }
  work_node->kids[suffix / 64] |= uint64_t(1) << (suffix % 64);
  note_child_height(shapes_, steps_, unsigned(work_index), unsigned(index));
  // Ancestors grow only while the new leaf lengthens their longest chain.
  uint16_t h = 1;
  for (unsigned a = unsigned(work_index); shapes_[a].height < h; ++h) {
    shapes_[a].height = h;
    const unsigned parent = shapes_[a].parent;
    if (parent == Gif_Node::none) break;
    note_child_height(shapes_, steps_, parent, a);
    a = parent;
  }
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
    next_node->sibling = work_node->child.s;
    work_node->child.s = next_node;
  }
}

selected_node LossySearch::longest_match(uint64_t start) {
  if (start >= npixels_) return selected_node{nullptr, start + 1, 0};
  // The exact match is always acceptable and no string differs less, so its length bounds
  // the search from the start; being found out of order, it cannot settle a full tie. On the
  // way, the nodes that have a child other than the exact one accepted with no error carried
  // are the only places where the search may branch.
  Branch* const branches = branches_.get();
  size_t nbranches = 0;
  const uint8_t first = px_[start];
  Gif_Node* node = &gfc_->nodes[first];
  uint64_t pos = start + 1;
  // Along a run of a value that no other replaces, the exact match goes down the chain of
  // its pure runs without a place to branch: jump to the longest the run covers.
  if (const unsigned defined = gfc_->lossy_runs_defined[first];
      defined > kRunWord && npixels_ - pos >= kRunWord && starts_run(px_ + pos, first) &&
      alone(first)) {
    const unsigned length = 1 + count_equal(px_ + pos, px_ + npixels_, first, defined - 1);
    node = &gfc_->nodes[gfc_->lossy_runs[size_t(first) * kRunCap + length]];
    pos = start + length;
  }
  Gif_Node* const nodes = gfc_->nodes;
  if (direct_) {
    unsigned index = index_of(node);
    for (; pos < npixels_; ++pos) {
      const unsigned entry = direct_[index << kRankBits | rank_[px_[pos]]];
      if (!entry) break;
      if (entry & kDirectNear) branches[nbranches++] = Branch{&nodes[index], pos};
      index = entry & kDirectIndex;
    }
    node = &nodes[index];
  }
  for (unsigned index = index_of(node); !direct_ && pos < npixels_; ++pos) {
    const uint8_t v = px_[pos];
    const uint32_t step = steps_[index];
    unsigned child;
    if (tallest_is(step, v)) {
      child = tallest_of(step);
    } else {
      if (!has(node->kids, v)) break;
      child = index_of(other_child(node, v));
    }
    if (steps_[child] & kNearSibling) branches[nbranches++] = Branch{node, pos};
    index = child;
    node = &nodes[child];
  }
  bound_pos_ = pos + 1;
  bound_diff_ = 0;
  bound_first_ = false;
  // Most often no such node has another child that could lead to a string as long, and none
  // extends the exact match at its end: then it is the result. Otherwise the search goes on
  // from the first node that may branch, as it would get there with no error.
  for (size_t k = 0; k < nbranches; ++k) {
    Gif_Node* n = branches[k].node;
    const uint64_t at = branches[k].pos;
    const unsigned others = shapes_[index_of(n)].others_reach;
    const bool others_short = tallest_suffix_of(steps_[index_of(n)]) == px_[at] &&
                              (others == 0 || at + 1 + others < bound_pos_);
    if (!others_short) return lookup(at, n, 0, rgb{0, 0, 0});
  }
  if (pos < npixels_ && !alone(px_[pos]) && !only_exact_near(node, px_[pos]))
    return lookup(pos, node, 0, rgb{0, 0, 0});
  return selected_node{node, pos + 1, 0};
}

// A new child with `suffix` under `parent`, not yet linked: it and each sibling accepted in its
// place with no error carried (the relation is symmetric) become places to branch.
void LossySearch::note_near_siblings(Gif_Node* parent, uint8_t suffix, size_t index) {
  if (alone(suffix)) return;
  const ValueSet& near = near_->sets[suffix];
  for (size_t w = 0; w < near.size(); ++w)
    for (uint64_t word = parent->kids[w] & near[w]; word; word &= word - 1) {
      const uint8_t c = uint8_t(w * 64 + size_t(__builtin_ctzll(word)));
      steps_[index] |= kNearSibling;
      steps_[index_of(child_with_suffix(parent, c))] |= kNearSibling;
      if (direct_) direct_[index_of(parent) << kRankBits | rank_[c]] |= kDirectNear;
    }
}

// Whether no child of `node` other than the exact one is accepted for pixel value s with no
// error carried.
bool LossySearch::only_exact_near(const Gif_Node* node, uint8_t s) {
  const ValueSet& near = near_without_error(s);
  for (size_t w = 0; w < near.size(); ++w) {
    uint64_t others = node->kids[w] & near[w];
    if (w == s / 64u) others &= ~(uint64_t(1) << (s % 64u));
    if (others) return false;
  }
  return true;
}

// The child of `node` with suffix v, which must exist. The tallest child is the usual one.
Gif_Node* LossySearch::child_with_suffix(const Gif_Node* node, uint8_t v) const {
  const uint32_t step = steps_[index_of(node)];
  if (tallest_is(step, v)) return &gfc_->nodes[tallest_of(step)];
  return other_child(node, v);
}

// Same when that child is not the tallest.
Gif_Node* LossySearch::other_child(const Gif_Node* node, uint8_t v) const {
  if (node->type == 0) return node->child.m[v];
  Gif_Node* child = node->child.s;
  while (child->suffix != v) child = child->sibling;
  return child;
}

// With no error carried the difference is the squared distance of the two colors.
const LossySearch::ValueSet& LossySearch::near_without_error(uint8_t s) {
  ValueSet& set = near_->sets[s];
  if (near_->state[s] != Gif_NearSets::unknown) return set;
  set = {};
  const Gif_Color a = colors_[s];
  const bool s_transparent = s == transparent_;
  const bool across = color_diff(a, a, true, false, rgb{0, 0, 0}) <= max_diff_;
  bool others = false;
  for (unsigned c = 0; c < clear_code_; ++c) {
    const Gif_Color b = colors_[c];
    const int dr = a.c.comp.red - b.c.comp.red, dg = a.c.comp.green - b.c.comp.green,
              db = a.c.comp.blue - b.c.comp.blue;
    const bool c_transparent = int(c) == transparent_;
    const bool ok = s_transparent != c_transparent
                        ? across
                        : s_transparent || unsigned(dr * dr + dg * dg + db * db) <= max_diff_;
    set[c / 64] |= uint64_t(ok) << (c % 64);
    others |= ok && c != s;
  }
  near_->state[s] = others ? Gif_NearSets::with_others : Gif_NearSets::alone;
  return set;
}

selected_node LossySearch::lookup(uint64_t pos, Gif_Node* node, uint64_t base_diff, rgb dither) {
  // Where a single child can extend the string, its result always beats the string as it
  // is, so the search goes on there in place of a call.
  while (true) {
    // Without branches: whether this string beats the bound is a coin toss.
    const bool longer = pos + 1 > bound_pos_, as_long = pos + 1 == bound_pos_;
    const bool better =
        longer |
        (as_long & ((base_diff < bound_diff_) | ((base_diff == bound_diff_) & !bound_first_)));
    bound_pos_ = better ? pos + 1 : bound_pos_;
    bound_diff_ = better ? base_diff : bound_diff_;
    bound_first_ = better | bound_first_;
    const selected_node best{node, pos + 1, base_diff};
    if (pos >= npixels_) return best;
    const uint8_t s = px_[pos];
    // A child reaches at most pos + 2 + its height; children short of the best string so far
    // cannot give the result, which often leaves none or only the exact one.
    const uint32_t step = steps_[index_of(node)];
    if (tallest_of(step) == Gif_Node::none) return best;
    // The tallest child stands one below the node.
    const Gif_NodeShape& shape = shapes_[index_of(node)];
    if (pos + 1 + shape.height < bound_pos_) return best;
    Gif_Node* next = nullptr;
    const bool no_error = dither.r == 0 && dither.g == 0 && dither.b == 0;
    if (tallest_suffix_of(step) == s &&
        (shape.others_reach == 0 || pos + 1 + shape.others_reach < bound_pos_)) {
      next = &gfc_->nodes[tallest_of(step)];
    } else if (no_error) {
      const ValueSet& near = near_without_error(s);
      ValueSet candidates;
      unsigned count = 0;
      for (size_t w = 0; w < candidates.size(); ++w) {
        candidates[w] = node->kids[w] & near[w];
        if (candidates[w]) count += (candidates[w] & (candidates[w] - 1)) ? 2 : 1;
      }
      if (count > 1) {
        selected_node result = best;
        try_children_in(pos, node, s, candidates, base_diff, &result);
        return result;
      }
      if (count == 0) return best;
      size_t w = 0;
      while (!candidates[w]) ++w;
      next = child_with_suffix(node, uint8_t(w * 64 + size_t(__builtin_ctzll(candidates[w]))));
    } else {
      selected_node result = best;
      try_children(pos, node, s, match_against(colors_[s], s == transparent_, dither), base_diff,
                   &result);
      return result;
    }
    const matched_pixel a = match_against(colors_[s], s == transparent_, dither);
    unsigned diff;
    if (!admit(pos, next, s, a, base_diff, &diff)) return best;
    dither = carry_from(a, colors_[next->suffix], next->suffix == transparent_);
    base_diff += diff;
    node = next;
    ++pos;
  }
}

// Every child, in search order.
void LossySearch::try_children(uint64_t pos, Gif_Node* node, uint8_t s, const matched_pixel& a,
                               uint64_t base_diff, selected_node* best) {
  if (node->type == 0) {
    // Children in increasing suffix order, found through the used-link bits.
    const size_t base = size_t(node->child.m - gfc_->links);
    for (size_t i = base; i < base + clear_code_;) {
      uint64_t word = gfc_->link_used[i / 64] >> (i % 64);
      const size_t span = std::min<size_t>(64 - i % 64, base + clear_code_ - i);
      if (span < 64) word &= (uint64_t(1) << span) - 1;
      while (word) {
        const size_t c = i + size_t(__builtin_ctzll(word)) - base;
        word &= word - 1;
        try_node(pos, node->child.m[c], s, a, base_diff, best);
      }
      i += span;
    }
  } else {
    for (Gif_Node* child = node->child.s; child; child = child->sibling)
      try_node(pos, child, s, a, base_diff, best);
  }
}

// The children whose suffixes are in `candidates`, in search order, with no error carried in.
void LossySearch::try_children_in(uint64_t pos, Gif_Node* node, uint8_t s,
                                  const ValueSet& candidates, uint64_t base_diff,
                                  selected_node* best) {
  const matched_pixel a = match_against(colors_[s], s == transparent_, rgb{0, 0, 0});
  if (node->type == 0) {
    for (size_t w = 0; w < candidates.size(); ++w)
      for (uint64_t word = candidates[w]; word; word &= word - 1) {
        const size_t c = w * 64 + size_t(__builtin_ctzll(word));
        try_node(pos, node->child.m[c], s, a, base_diff, best);
      }
    return;
  }
  for (Gif_Node* child = node->child.s; child; child = child->sibling)
    if (has(candidates, child->suffix)) try_node(pos, child, s, a, base_diff, best);
}

// Whether the search should go on below `child` against actual pixel value s at pos, and the
// difference it costs. Nothing below a child that cannot beat the best string found so far,
// nor tie it when that string comes first, can be the result.
bool LossySearch::admit(uint64_t pos, const Gif_Node* child, uint8_t s, const matched_pixel& a,
                        uint64_t base_diff, unsigned* diff) const {
  const uint64_t reach = std::min(pos + 2 + shapes_[index_of(child)].height, npixels_ + 1);
  if (reach < bound_pos_) return false;
  *diff = 0;
  if (child->suffix != s) {
    *diff = diff_from(a, colors_[child->suffix], child->suffix == transparent_);
    if (*diff > max_diff_) return false;
  }
  const uint64_t total = base_diff + *diff;
  return reach > bound_pos_ || total < bound_diff_ || (total == bound_diff_ && !bound_first_);
}

void LossySearch::try_node(uint64_t pos, Gif_Node* child, uint8_t s, const matched_pixel& a,
                           uint64_t base_diff, selected_node* best) {
  unsigned diff;
  if (!admit(pos, child, s, a, base_diff, &diff)) return;
  const rgb next_dither = carry_from(a, colors_[child->suffix], child->suffix == transparent_);
  const selected_node t = lookup(pos + 1, child, base_diff + diff, next_dither);
  if (t.pos > best->pos || (t.pos == best->pos && t.diff < best->diff)) *best = t;
}
