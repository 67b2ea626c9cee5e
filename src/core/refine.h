// The refined palette method: Lloyd (k-means) iterations over the histogram, started from the
// blend-diversity palette.
#pragma once

#include <cstddef>

#include "kcolor.h"
#include "tessark.h"

// Rounds after the start, at most; each costs one pass over the histogram.
inline constexpr int refine_max_rounds = 24;
// Moves of the least useful entry tried after the rounds settle; each costs a run of rounds.
inline constexpr int refine_swaps = 8;
// Moves stop short when colors times moves would pass this.
inline constexpr size_t refine_swap_budget = 4000000;
// Stop once a round lowers the squared error by less than 1/refine_min_gain of it.
inline constexpr int refine_min_gain = 1000;

// An adaptive palette method of quantize.h, as a start to refine.
using palette_builder = Gif_Colormap* (*)(kchist*, Gt_OutputData*);

// Same contract as the other adaptive palettes (quantize.h); kch is gfs's histogram. The colors
// are weighted by how many frames show them, not by how many pixels hold them. Each start is
// refined and the better result kept; `second` is tried only when not every color fits.
Gif_Colormap* colormap_refine(kchist* kch, Gif_Stream* gfs, Gt_OutputData* od,
                              palette_builder first, palette_builder second);

// Improves the first gfcm->ncol entries for the colors of kch (compressed) under the installed
// gamma by Lloyd rounds, then by up to `swaps` moves of the least useful entry. The result has
// no repeated entry and a squared error no larger than the start's.
void refine_palette(const kchist* kch, Gif_Colormap* gfcm, int max_rounds, int swaps);
