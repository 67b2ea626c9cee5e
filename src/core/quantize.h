// Color reduction: adaptive palettes, dithering and the remapping of a stream onto a palette.
#pragma once

#include <cstdint>

#include "kcolor.h"
#include "tessark.h"

// Adaptive palettes from a compressed histogram, by od->colormap_algorithm. They reorder the
// histogram (blending rewrites chosen colors); the caller frees both.
Gif_Colormap* colormap_median_cut(kchist* kch, Gt_OutputData* od);
Gif_Colormap* colormap_diversity(kchist* kch, Gt_OutputData* od, int blend);
Gif_Colormap* colormap_blend_diversity(kchist* kch, Gt_OutputData* od);
Gif_Colormap* colormap_flat_diversity(kchist* kch, Gt_OutputData* od);

// Remaps every image of gfs (at least one) onto new_cm with od's dither, keeping transparency;
// the global colormap becomes the palette sorted by use. new_cm is enlarged to 256 slots and
// may gain a slot for transparency.
void colormap_stream(Gif_Stream* gfs, Gif_Colormap* new_cm, Gt_OutputData* od);

// ---------------------------------------------------------------------------------------------
// Dithering. Each image function writes the new index of every pixel that is not transparent
// into new_data (width * height, row-major), counts it in histogram, and leaves transparent
// pixels alone. kd3 is the tree over the new palette.

void colormap_image_posterize(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                              kd3_tree* kd3, uint32_t* histogram);
void colormap_image_floyd_steinberg(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                                    kd3_tree* kd3, uint32_t* histogram);
void colormap_image_ordered(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                            kd3_tree* kd3, uint32_t* histogram, const uint8_t* matrix);

// Threshold matrices: bytes width, height, levels L, color limit, then width * height
// thresholds in 0..L-1, row by row.
extern const uint8_t dither_matrix_o3x3[4 + 9];
extern const uint8_t dither_matrix_o4x4[4 + 16];
extern const uint8_t dither_matrix_o8x8[4 + 64];
extern const uint8_t dither_matrix_diagonal45_8[4 + 64];
extern const uint8_t* const dither_matrix_ro64x64;  // 4 + 4096 bytes

// A halftone screen owned by the caller (Gif_DeleteArray); sides must lie in 1..255.
uint8_t* make_halftone_matrix(int width, int height, int ncolors, bool triangular);

// Ordered-dither plans: palette indices, one per threshold level.
struct odselect_planitem {
  uint8_t plan;   // palette index
  uint16_t frac;  // share out of 32768
};
void set_ordered_dither_plan(uint8_t* plan, int nplan, int nc, Gif_Color* gfc, kd3_tree* kd3);
void limit_ordered_dither_plan(uint8_t* plan, int nplan, int nc, const kcolor* want,
                               kd3_tree* kd3);
void plan_from_cplan(uint8_t* plan, int nplan, const odselect_planitem* cp, int ncp, int whole);
int kc_line_closest(const kcolor* p0, const kcolor* p1, const kcolor* ref, double* t,
                    unsigned int* dist);
int kc_plane_closest(const kcolor* p0, const kcolor* p1, const kcolor* p2, const kcolor* ref,
                     double t[2], unsigned int* dist);
