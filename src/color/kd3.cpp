// Nearest-color search over a palette: a k-d tree in kcolor space.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "kcolor.h"

namespace {

// The search keeps a fixed stack, so the tree may have at most this many levels.
constexpr int kd3_max_levels = 32;

// Kept in every build: a broken invariant here would overrun the search stack.
void kd3_check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s: internal error: %s\n", program_name, what);
    abort();
  }
}

bool color_less(const kcolor& x, const kcolor& y) {
  if (x.a[0] != y.a[0]) return x.a[0] < y.a[0];
  if (x.a[1] != y.a[1]) return x.a[1] < y.a[1];
  return x.a[2] < y.a[2];
}

bool color_equal(const kcolor& x, const kcolor& y) {
  return x.a[0] == y.a[0] && x.a[1] == y.a[1] && x.a[2] == y.a[2];
}

// The tree and the radii are both computed from ks, so any change to the items must drop them
// together. Null pointers make the next search or radius request rebuild them.
void free_derived(kd3_tree* kd3) {
  Gif_DeleteArray(kd3->tree);
  kd3->tree = nullptr;
  Gif_DeleteArray(kd3->xradius);
  kd3->xradius = nullptr;
}

// Builds the subtree of perm[0..m-1] at node n; returns its size in nodes.
int build_subtree(kd3_tree* kd3, int* perm, int m, int n, int depth) {
  // Nodes are laid out in preorder: the left child directly follows its parent and the right child
  // follows the whole left subtree. The array may move during recursion, so nodes are reached
  // through kd3->tree and no pointer to one is held.
  kd3->maxdepth = std::max(kd3->maxdepth, depth);
  while (n >= kd3->ntree) {
    kd3->ntree *= 2;
    Gif_ReArray(kd3->tree, kd3_treepos, static_cast<size_t>(kd3->ntree));
  }
  if (m <= 1) {
    // An empty segment occurs only at the root of an empty palette, because the split below leaves
    // at least one item on both sides.
    kd3->tree[n] = {m ? perm[0] : -1, -1};
    return 1;
  }
  kd3_check(depth + 1 < kd3_max_levels, "k-d tree too deep");

  // The axis cycles with depth, and the search must derive it in the same way.
  const int axis = depth % 3;
  const kcolor* ks = kd3->ks;
  std::stable_sort(perm, perm + m, [ks, axis](int x, int y) { return ks[x].a[axis] < ks[y].a[axis]; });
  auto v = [ks, axis, perm](int i) { return int(ks[perm[i]].a[axis]); };

  // Equal values never straddle the split unless the whole segment shares one value.
  int s = m / 2;
  while (s > 0 && v(s) == v(s - 1)) --s;
  // The lower half is all one value, so the split moves up instead. For 5, 5, 5, 9 it goes from 2
  // down to 0, restarts at 2 and stops at 3, giving a pivot of 7.
  if (s == 0) {
    s = m / 2;
    while (s < m - 1 && v(s) == v(s - 1)) ++s;
  }

  // Rounds down, so neighbors 5 and 6 give pivot 5. Left values are at most the pivot and right
  // values at least the pivot.
  const int pivot = v(s - 1) + ((v(s) - v(s - 1)) >> 1);
  const int left_size = build_subtree(kd3, perm, s, n + 1, depth + 1);
  const int right_size = build_subtree(kd3, perm + s, m - s, n + 1 + left_size, depth + 1);
  kd3->tree[n] = {pivot, left_size + 1};
  return 1 + left_size + right_size;
}

}  // namespace

void kd3_init(kd3_tree* kd3, void (*transform)(kcolor*)) {
  kd3->tree = nullptr;
  kd3->ntree = 0;
  kd3->disabled = -1;
  kd3->items_cap = 256;
  kd3->ks = Gif_NewArray(kcolor, static_cast<size_t>(kd3->items_cap));
  kd3->nitems = 0;
  kd3->maxdepth = 0;
  kd3->transform = transform;
  kd3->xradius = nullptr;
}

void kd3_cleanup(kd3_tree* kd3) {
  free_derived(kd3);
  Gif_DeleteArray(kd3->ks);
  kd3->ks = nullptr;
}

void kd3_add_transformed(kd3_tree* kd3, const kcolor* k) {
  if (kd3->nitems == kd3->items_cap) {
    kd3->items_cap *= 2;
    Gif_ReArray(kd3->ks, kcolor, static_cast<size_t>(kd3->items_cap));
  }
  kd3->ks[kd3->nitems++] = *k;
  free_derived(kd3);
}

// Items pass through the same transform as 8-bit queries, so both are compared in one space.
void kd3_add8g(kd3_tree* kd3, int a0, int a1, int a2) {
  kcolor k = kc_make8g(a0, a1, a2);
  if (kd3->transform) kd3->transform(&k);
  kd3_add_transformed(kd3, &k);
}

void kd3_init_build(kd3_tree* kd3, void (*transform)(kcolor*), const Gif_Colormap* gfcm) {
  kd3_init(kd3, transform);
  for (int i = 0; i < gfcm->ncol; ++i) {
    const Gif_Color& c = gfcm->col[i];
    kd3_add8g(kd3, c.c.comp.red, c.c.comp.green, c.c.comp.blue);
  }
  kd3_build(kd3);
}

// Requires that no tree exists; adding an item drops the old one.
void kd3_build(kd3_tree* kd3) {
  kd3_check(!kd3->tree, "k-d tree built twice");
  kd3->ntree = 256;
  kd3->tree = Gif_NewArray(kd3_treepos, static_cast<size_t>(kd3->ntree));
  kd3->maxdepth = 0;

  // A repeated color is searched as its first copy, the lowest index.
  std::vector<int> perm(static_cast<size_t>(kd3->nitems));
  std::iota(perm.begin(), perm.end(), 0);
  const kcolor* ks = kd3->ks;
  // A stable sort keeps equal colors in index order, and removing adjacent repeats then leaves the
  // lowest index. Later copies stay in ks but not in the tree.
  std::stable_sort(perm.begin(), perm.end(),
                   [ks](int x, int y) { return color_less(ks[x], ks[y]); });
  perm.erase(std::unique(perm.begin(), perm.end(),
                         [ks](int x, int y) { return color_equal(ks[x], ks[y]); }),
             perm.end());

  build_subtree(kd3, perm.data(), static_cast<int>(perm.size()), 0, 0);
}

void kd3_build_xradius(kd3_tree* kd3) {
  if (kd3->xradius) return;
  const int n = kd3->nitems;
  kd3->xradius = Gif_NewArray(unsigned int, static_cast<size_t>(std::max(n, 1)));
  unsigned int* xr = kd3->xradius;
  std::fill_n(xr, n, UINT32_MAX);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      // A quarter of the squared distance is the square of half the distance. Items 200 apart get
      // 10000, and a color 99 away from one is at least 101 from the other. Repeated colors get 0.
      const unsigned int r = kc_distance(&kd3->ks[i], &kd3->ks[j]) >> 2;
      xr[i] = std::min(xr[i], r);
      xr[j] = std::min(xr[j], r);
    }
}

// Depth-first search with an explicit stack holding the path from the root, so top is also the
// depth and selects the axis. Each leaf reached may lower the best distance, which then prunes far
// subtrees.
int kd3_closest_transformed(kd3_tree* kd3, const kcolor* k, unsigned int* dist_store) {
  if (!kd3->tree) kd3_build(kd3);
  struct level {
    int node;
    int state;  // 0: near child next; 1: far child next; 2: done
  };
  level stack[kd3_max_levels];
  const kd3_treepos* tree = kd3->tree;
  const kcolor* ks = kd3->ks;
  const int disabled = kd3->disabled;
  uint32_t best = UINT32_MAX;
  int result = -1;

  int top = 0;
  stack[0] = {0, 0};
  while (top >= 0) {
    const int node = stack[top].node;
    const kd3_treepos& p = tree[node];
    int child = -1;
    if (p.offset < 0) {
      if (p.pivot >= 0 && p.pivot != disabled) {
        const uint32_t d = kc_distance(&ks[p.pivot], k);
        if (d < best) {
          best = d;
          result = p.pivot;
        }
      }
    } else {
      // The sign picks the nearer side. The other side can help only if the splitting plane is
      // closer than the best match: at 100 with pivot 130, it is visited only while best exceeds
      // 900.
      const int delta = k->a[top % 3] - p.pivot;
      if (stack[top].state == 0)
        child = delta < 0 ? node + 1 : node + p.offset;
      else if (stack[top].state == 1 && uint32_t(delta) * uint32_t(delta) < best)
        child = delta < 0 ? node + p.offset : node + 1;
    }
    if (child >= 0) {
      stack[++top] = {child, 0};
    } else if (--top >= 0) {
      // Finishing a child advances its parent from the near side to the far side, then to done.
      ++stack[top].state;
    }
  }

  if (dist_store) *dist_store = best;
  return result;
}

int kd3_closest8g(kd3_tree* kd3, int a0, int a1, int a2) {
  kcolor k = kc_make8g(a0, a1, a2);
  if (kd3->transform) kd3->transform(&k);
  return kd3_closest_transformed(kd3, &k, nullptr);
}

// One item can be excluded at a time, though repeating the same index is allowed. The search
// checks it at the leaves, so the tree needs no rebuild.
void kd3_disable(kd3_tree* kd3, int i) {
  kd3_check(i >= 0 && i < kd3->nitems, "disabling a missing item");
  kd3_check(kd3->disabled < 0 || kd3->disabled == i, "disabling a second item");
  kd3->disabled = i;
}

void kd3_enable_all(kd3_tree* kd3) { kd3->disabled = -1; }
