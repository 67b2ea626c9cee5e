// The lossy string search, checked choice by choice against a plain walk of the same trie
// that visits every acceptable string and keeps the first best one.
#include "gifwrite_lossy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gif.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Palette {
  std::vector<Gif_Color> colors;
  Gif_Colormap map() {
    Gif_Colormap m{};
    m.ncol = int(colors.size());
    m.capacity = m.ncol;
    m.col = colors.data();
    return m;
  }
};

Gif_Color rgb_color(int r, int g, int b) {
  Gif_Color c{};
  c.c.comp = {uint8_t(r), uint8_t(g), uint8_t(b)};
  return c;
}

// The per-pixel difference and the carried error, worked by hand: the smaller of the full and
// the halved carried error wins, halves and three quarters truncate toward zero, and
// transparency either costs the most or carries nothing.
TEST(LossyDifference, MatchesTheWorkedCases) {
  struct Case {
    const char* what;
    Gif_Color a, b;
    bool a_transparent, b_transparent;
    rgb dither;
    unsigned diff;
    rgb carried;
  };
  const Gif_Color a = rgb_color(100, 50, 20), b = rgb_color(90, 60, 20);
  for (const Case& c : {
           Case{"no error carried", a, b, false, false, {0, 0, 0}, 200, {10, -10, 0}},
           Case{"the full error is smaller", a, b, false, false, {-7, 5, 3}, 43, {5, -7, 2}},
           Case{"the halved error is smaller", rgb_color(10, 0, 0), rgb_color(0, 0, 0), false,
                false, {-20, 0, 0}, 0, {-5, 0, 0}},
           Case{"small errors truncate to nothing", rgb_color(5, 5, 5), rgb_color(5, 5, 5),
                false, false, {-1, -1, -1}, 0, {0, 0, 0}},
           Case{"transparent against opaque", a, b, true, false, {-7, 5, 3}, 0x2000000, {0, 0, 0}},
           Case{"opaque against transparent", a, b, false, true, {-7, 5, 3}, 0x2000000, {0, 0, 0}},
           Case{"both transparent", a, b, true, true, {-7, 5, 3}, 0, {5, -7, 2}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(color_diff(c.a, c.b, c.a_transparent, c.b_transparent, c.dither), c.diff);
    const rgb carried = diffused_difference(c.a, c.b, c.a_transparent, c.b_transparent, c.dither);
    EXPECT_EQ(carried.r, c.carried.r);
    EXPECT_EQ(carried.g, c.carried.g);
    EXPECT_EQ(carried.b, c.carried.b);
  }
}

class PlainSearch {
 public:
  PlainSearch(const Gif_CodeTable& gfc, const Bytes& px, const Gif_Colormap& gfcm, int transparent,
              uint64_t max_diff)
      : gfc_(gfc), px_(px), gfcm_(gfcm), transparent_(transparent), max_diff_(max_diff) {}

  selected_node lookup(uint64_t pos, Gif_Node* node, uint64_t base_diff, rgb dither) const {
    selected_node best{node, pos + 1, base_diff};
    if (pos >= px_.size()) return best;
    const uint8_t s = px_[pos];
    if (!node) return lookup(pos + 1, &gfc_.nodes[s], base_diff, rgb{0, 0, 0});
    auto try_child = [&](Gif_Node* child) {
      const uint8_t c = child->suffix;
      const bool a_transparent = s == transparent_, b_transparent = c == transparent_;
      unsigned diff = 0;
      if (c != s) {
        diff = color_diff(color(s), color(c), a_transparent, b_transparent, dither);
        if (diff > max_diff_) return;
      }
      const selected_node t =
          lookup(pos + 1, child, base_diff + diff,
                 diffused_difference(color(s), color(c), a_transparent, b_transparent, dither));
      if (t.pos > best.pos || (t.pos == best.pos && t.diff < best.diff)) best = t;
    };
    if (node->type == 0) {
      for (int c = 0; c < gfc_.clear_code; ++c)
        if (node->child.m[c]) try_child(node->child.m[c]);
    } else {
      for (Gif_Node* child = node->child.s; child; child = child->sibling) try_child(child);
    }
    return best;
  }

 private:
  Gif_Color color(uint8_t v) const { return v < gfcm_.ncol ? gfcm_.col[v] : Gif_Color{}; }

  const Gif_CodeTable& gfc_;
  const Bytes& px_;
  const Gif_Colormap& gfcm_;
  int transparent_;
  uint64_t max_diff_;
};

// Whether the string of `node` shows other values than the pixels from `start` on.
bool differs(const Gif_CodeTable& gfc, const Gif_Node* node, const Bytes& px, uint64_t start) {
  auto parent = [&](const Gif_Node* n) {
    const unsigned up = gfc.lossy_shapes[size_t(n - gfc.nodes)].parent;
    return up == Gif_Node::none ? nullptr : &gfc.nodes[up];
  };
  uint64_t pos = start;
  for (const Gif_Node* n = node; n; n = parent(n)) ++pos;
  for (const Gif_Node* n = node; n; n = parent(n))
    if (px[--pos] != n->suffix) return true;
  return false;
}

// Ranks of the values in px, as the encoder numbers them when there are few; empty when there
// are more.
std::vector<uint8_t> few_value_ranks(const Bytes& px) {
  std::vector<uint8_t> rank(256, 0xFF);
  unsigned count = 0;
  for (uint8_t v : px) {
    if (rank[v] != 0xFF) continue;
    if (count == 1u << Gif_CodeTable::direct_max_bits) return {};
    rank[v] = uint8_t(count++);
  }
  return rank;
}

// Codes the pixels as the encoder does, the table cleared whenever it fills, and compares
// every choice. Returns how many chosen strings differ from the pixels. A table passed in
// serves image after image, as in a file.
size_t expect_same_choices(const Bytes& px, Palette palette, int min_code_bits, int transparent,
                           int loss, Gif_CodeTable* shared = nullptr) {
  Gif_CodeTable own;
  Gif_CodeTable& gfc = shared ? *shared : own;
  gfc.clear_code = 1 << min_code_bits;
  Gif_Colormap gfcm = palette.map();
  const uint64_t max_diff = uint64_t(loss) * 10;
  LossySearch search(&gfc, px.data(), px.size(), &gfcm, transparent, max_diff);
  const std::vector<uint8_t> rank = few_value_ranks(px);
  if (!rank.empty()) search.use_ranks(rank.data());
  const PlainSearch plain(gfc, px, gfcm, transparent, max_diff);
  search.clear();
  unsigned next_code = unsigned(gfc.clear_code) + 2;
  size_t inexact = 0;
  for (uint64_t pos = 0; pos < px.size();) {
    const selected_node want = plain.lookup(pos, nullptr, 0, rgb{0, 0, 0});
    const selected_node got = search.longest_match(pos);
    EXPECT_EQ(got.node, want.node) << "at pixel " << pos;
    EXPECT_EQ(got.pos, want.pos) << "at pixel " << pos;
    EXPECT_EQ(got.diff, want.diff) << "at pixel " << pos;
    if (got.node != want.node || got.pos != want.pos) return inexact;
    inexact += differs(gfc, want.node, px, pos);
    if (want.pos > px.size()) break;
    if (next_code < unsigned(Gif_CodeTable::table_size)) {
      search.define(want.node, px[want.pos - 1], Gif_Code(next_code++));
    } else {
      search.clear();
      next_code = unsigned(gfc.clear_code) + 2;
    }
    pos = want.pos - 1;
  }
  return inexact;
}

// A gray ramp whose neighbours lie 6 apart per component, so that a loss of 20 accepts the
// next step and higher losses several.
Palette ramp(int n) {
  Palette p;
  for (int i = 0; i < n; ++i) p.colors.push_back(rgb_color(6 * i, 6 * i, 6 * i));
  return p;
}

// Values drifting by small steps, with runs: strings part and meet in many ways.
Bytes drift(size_t n, int values, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes px(n);
  int v = values / 2;
  for (size_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 8;
    if (r < 2) v = std::max(0, v - 1);
    if (r == 2) v = std::min(values - 1, v + 1);
    if (r == 3) v = int(rng() % unsigned(values));
    px[i] = uint8_t(v);
  }
  return px;
}

// A short pattern repeated with values nudged here and there: long strings that grow in turn.
Bytes nudged_pattern(size_t n, int values, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes pattern(37);
  for (uint8_t& v : pattern) v = uint8_t(rng() % unsigned(values));
  Bytes px(n);
  for (size_t i = 0; i < n; ++i) {
    int v = pattern[i % pattern.size()];
    if (rng() % 10 == 0) v = std::clamp(v + int(rng() % 3) - 1, 0, values - 1);
    px[i] = uint8_t(v);
  }
  return px;
}

// Runs of random values and lengths up to 60, long enough for strings of pure runs.
Bytes runs(size_t n, int values, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes px;
  while (px.size() < n) px.insert(px.end(), 1 + rng() % 60, uint8_t(rng() % unsigned(values)));
  px.resize(n);
  return px;
}

// Values 0 and 1 close, the others far from every value.
Palette one_close_pair(int n) {
  Palette p;
  p.colors.push_back(rgb_color(0, 0, 0));
  for (int i = 1; i < n; ++i) p.colors.push_back(rgb_color(i == 1 ? 8 : 60 * i, 0, 0));
  return p;
}

TEST(LossySearch, ChoosesAsThePlainSearch) {
  struct Case {
    std::string name;
    Bytes px;
    Palette palette;
    int min_code_bits, transparent, loss;
  };
  // Neighbouring colors at a squared distance of exactly 200.
  Palette on_tolerance;
  for (int i = 0; i < 16; ++i) on_tolerance.colors.push_back(rgb_color(10 * i, 10 * i, 0));
  const Case cases[] = {
      {"ramp of 16 at loss 20", drift(60000, 16, 1), ramp(16), 4, -1, 20},
      {"ramp of 16 at loss 80", drift(60000, 16, 2), ramp(16), 4, -1, 80},
      {"ramp of 4, tables by direct index", drift(60000, 4, 3), ramp(4), 2, -1, 200},
      {"ramp with a transparent step", drift(40000, 16, 4), ramp(16), 4, 7, 80},
      {"ramp of 256, lists outgrow the links", drift(80000, 256, 5), ramp(256), 8, -1, 80},
      {"nudged pattern on a ramp", nudged_pattern(80000, 32, 8), ramp(32), 5, -1, 80},
      {"nudged pattern, wide tolerance", nudged_pattern(80000, 16, 9), ramp(16), 4, 2, 300},
      {"neighbours right on the tolerance", drift(60000, 16, 10), on_tolerance, 4, -1, 20},
      {"long runs, a close pair among far values", runs(200000, 8, 11), one_close_pair(8), 3, -1,
       20},
      {"four values by direct index, a close pair", runs(100000, 4, 13), one_close_pair(4), 2, -1,
       20},
  };
  // Equal colors under different values tie on length and difference: the order of the
  // children decides.
  Palette twins;
  for (int i = 0; i < 8; ++i) {
    twins.colors.push_back(rgb_color(40 * i, 0, 0));
    twins.colors.push_back(rgb_color(40 * i, 0, 0));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(expect_same_choices(c.px, c.palette, c.min_code_bits, c.transparent, c.loss), 0u);
  }
  SCOPED_TRACE("twin colors");
  EXPECT_GT(expect_same_choices(drift(60000, 16, 6), twins, 4, -1, 20), 0u);
}

TEST(LossySearch, LeavesNothingToTheNextImage) {
  // Images of few values and of many, with other clear codes and other ranks, in one table;
  // the small one in between uses only the first strings.
  Gif_CodeTable gfc;
  Bytes reversed = runs(60000, 4, 15);
  for (uint8_t& v : reversed) v = uint8_t(3 - v);
  EXPECT_GT(expect_same_choices(runs(60000, 4, 14), one_close_pair(4), 2, -1, 20, &gfc), 0u);
  expect_same_choices(drift(300, 16, 16), ramp(16), 4, -1, 80, &gfc);
  EXPECT_GT(expect_same_choices(reversed, one_close_pair(8), 3, -1, 20, &gfc), 0u);
}

TEST(LossySearch, FarColorsGiveTheExactMatch) {
  // No two colors within the tolerance: every string is the exact one.
  Palette far;
  for (int i = 0; i < 16; ++i) far.colors.push_back(rgb_color(16 * i, 255 - 16 * i, 0));
  EXPECT_EQ(expect_same_choices(drift(60000, 16, 7), far, 4, 3, 20), 0u);
  EXPECT_EQ(expect_same_choices(runs(200000, 16, 12), far, 4, 3, 20), 0u);
}

}  // namespace
