// Dithering: the dither names, threshold matrices, nearest-color mapping, Floyd-Steinberg and
// ordered dithering with plans.
#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quantize.h"

// ---------------------------------------------------------------------------------------------
// Matrices

const uint8_t dither_matrix_o3x3[4 + 9] = {3, 3, 9, 9, 2, 6, 3, 5, 0, 8, 1, 7, 4};

// The four header bytes are width, height, number of levels and the most colors a plan may mix;
// the cells follow row by row. A cell is an index into a plan, so it must stay below the level
// count. Here 0 to 15 occur once each, so a flat area shows the 16 plan entries equally often.
const uint8_t dither_matrix_o4x4[4 + 16] = {4,  4, 16, 16, 0, 8,  3, 10, 12, 4,
                                            14, 6, 2,  11, 1, 9, 15, 7,  13, 5};

// Levels and color limit are both 64, so the test nc < nplan in set_ordered_dither_plan fails and
// plans from this matrix are not simplified unless the user gives a smaller limit.
const uint8_t dither_matrix_o8x8[4 + 64] = {
    8,  8,  64, 64,                          //
    0,  48, 12, 60, 3,  51, 15, 63,          //
    32, 16, 44, 28, 35, 19, 47, 31,          //
    8,  56, 4,  52, 11, 59, 7,  55,          //
    40, 24, 36, 20, 43, 27, 39, 23,          //
    2,  50, 14, 62, 1,  49, 13, 61,          //
    34, 18, 46, 30, 33, 17, 45, 29,          //
    10, 58, 6,  54, 9,  57, 5,  53,          //
    42, 26, 38, 22, 41, 25, 37, 21};

// Lines at 45 degrees; a plan may mix only two colors, so the lines stay clean.
const uint8_t dither_matrix_diagonal45_8[4 + 64] = {
    8,  8,  64, 2,                           //
    16, 32, 48, 56, 40, 24, 8,  0,           //
    36, 52, 60, 44, 28, 12, 4,  20,          //
    49, 57, 41, 25, 9,  1,  17, 33,          //
    61, 45, 29, 13, 5,  21, 37, 53,          //
    42, 26, 10, 2,  18, 34, 50, 58,          //
    30, 14, 6,  22, 38, 54, 62, 46,          //
    11, 3,  19, 35, 51, 59, 43, 27,          //
    7,  23, 39, 55, 63, 47, 31, 15};

namespace {

// A dispersed screen: cells ranked by repeatedly filling the emptiest spot of a torus, with
// each rank band of 256 cells taking one of the 16 levels.
constexpr char ro64_levels[] =
    "2c6d27b4a2e539072c173063783692d7f6e41f4eb258be61eb0e1d9bda250d64"
    "7e14f51e69d1ce4ae84bd9ec2fb17f04928c68a31af0c29d75d8b3f461df7b1f"
    "a3ac93c80374a27c36d25418594da59bd3b0a26c8d6947f43a2460827b84a38c"
    "52860da4facf86f190a7f9ae0d263c2617e5fc0f513e51a0c8fc9eacf3072d50"
    "bed3f726b1520a3c6eb30c637a8e07d8fa294738a6b8dbc6e507253159cea6f9"
    "740a4b1e4897ec582485e24bd35b9f14c06c1eae1d4027327b3adc97e28414b2"
    "c6f85c97d0eb391fbd1d98f190f24a6b58f4b65279fa5f8d92f840fa4d6f9d81"
    "9a2c1e35a24617d37a6270a5c86c380e3d9290d4c357d1a406d168260b13705f"
    "40d3860bf8daf4a504ec4de24e91aec9713c7fa8e0b293c5fb49ebd9f7c9eba3"
    "e7b5fad61370b2ce9b71a387b05f7542fb6e53156ad4e681a80b531483a5246c"
    "269172497ce39581d25f951f6c82c086c4a0dbce1837b0de35d2f7cd2e0d8f08"
    "4cf3ce3f0b46fd374ac06db41e379ead03782684b6f1a5947c96a086ab63b5da"
    "e1486a8b52a1a09fb683e29d8a5b14369ebe490a2d5c3e2b0f13d4f3158f1937"
    "59bd0516ec8d74c20d1b84062c0f6d8c2531cf5e790a86f795ae7b2bde47c4d0"
    "f723f9d380462e5874f5afc9e4792b0f7ca873b183f71c03d480269862a0e28b"
    "2c69b72b5afcb91fca92173b1ae3c5a490f629d4cb5d4a96b2e7ce40f59c5a74"
    "a0e416d9e1730d63507bd8157280f862d53bda06a2193e5f1ca481da3c173f1e"
    "58da3f406c95849be2e46eacf4c5a1eac6a147e3f7eb70b4860f3b758e4d8b69"
    "b3297ca73d1ebf2769c8024609d72d4082e8d52c8264f692e95c692f0a6a04d1"
    "7d6e082fb48263c0a41afc9e3a14b79f5b4c29b70c91c2d7c3d81d3c74c2e92f"
    "091b4d5196db09e5cf73571b85e9f063c706f0d4e5ea83a04b14ae592f1957a4"
    "bd5f3ab6e037ea7280d9d4d62c725ad29e9a486a183075e9f68f270da6b3d1e8"
    "63a870e38ca2541da642a03af0b6c38c143c1e3f9b6fdb1630c5a8b51d5a7c42"
    "f1c2d94b25f8db9f3cbf8ce6493e1f75d7f6a7c04d19428db9e31c3f480e269c"
    "7954f61f9c173065170635918d5972b0a2b04d5b27c38bf27528f479bc694e05"
    "2e8b09c7064cafc8ea5da1fb2c1bd49f469e8296ea5f605a1eb6a2e051f2da8b"
    "40d37b35d9e82531b2f4c7396f730c63ce15cf1d3081be38d490d68c37b6073e"
    "86a5e2e82b15eb7d47180d5e04ae59e185b36a489ce694af62c53b4fad48cf1a"
    "3f1c961a4f7c092f9cae6927b82c724ad09e0b3f524c0d270b7fa17250e2395d"
    "c572d4f7c0385c4603524fb3e5d08fb72f47d681d7a838b59e418ebd96ca6e80"
    "94ea07b259eaf2da8ec8a0c5193b5d05b6c192c6b0f5e6f3d17d46341b270b26"
    "d1b58c19e6241781b51d3796d7f6283e92a3f4e3a42b190a86b90cae8f5df4be"
    "827d3e4b1c8d9b4f2796f1d2a03cea7c15d68a07c8e73c472f38f27063926915"
    "af4916a753b53e06c4e2b4af4b94152b8f902c6d216ad8fbc05b4d5cad0ca3c6"
    "3c0bf90df80f27b9d80a850685e7bdf463be5f195fb052154ad7193e27f58e0d"
    "158625b24ad69c531b5f3cdb1d093809d1748a3ca73e8ae97e28db815831b469"
    "bec4d8e7c51b40fa7e2c7173f62e61c5e8b2c16e0691c63d0b3460faceb9d2f7"
    "4271a14907e3e82d49694f95a8cb4fa263d6f8b42db47b18569fa374602673c1"
    "9fa5f6d3fb86a5b70f3b0b2e0471957d0a50a25f8c3e0f4bf1c17ed1b8fd0a5d"
    "60c39b0a6420d13c5a1e85c6bd2ed03b8fc94d197168a57d37d5295ae395be83"
    "b48d257e1aec96e92d46d39185a36ae46136e8b3e5f4d290a48b3c082619261e"
    "9e16bf3c974752a1f7b2a1e73f08c519ea7b026d0ac1b3e6ce0fa7f5dbec48c5"
    "17c3a715f0b1fd84690f86c4db6e2f7b05d3fa49627958c527361d249057f0d3"
    "f59e08bd26ea50be2c35e3a0924908c3d81958e1fb4f0ea1f9ac48b7f3a28b6a"
    "0b4c5d47a483973a5da9c18f6e7db4625f7c03c47c1d6247b51e93e1c8ce53e7"
    "d28162f0bd1ec1f8072174d53c153ceac2b4e97a0595ac8e0d37065a26419c14"
    "6eafca953726a5d4bf6e9b0b2a9f71809418c61d9e381f25a69cfad4f9db75f9"
    "b153741edaf480961a4d26f86e42b94d7df723f526bd496c2e152817c052e0a3"
    "c48d0eb8508be3e7d380b493d07d6e3b52a5ea8bd0a27e0a48da3d6b37a84d82"
    "ea2b69362c351c4b1c6f7d1a5c93082f1c806c0748f6c38fb06f7c2e4fd1b596"
    "07f4a1fcaf6da962e5914c6f826fac6894e3d42ad5291b527c29058a0826f1e4"
    "c918d574092703fa83eb2903c1e815e3d67a95f91c7e4d7e38e4bf36b5c973a7"
    "5d36c2ad5b4ec5b06c07e8d79b43b70b1b0e1b73e60c61a0951d71dc1e30bd82"
    "b4eb0e618e1a817e4a8451b52e6d8fa49f584d08a49a38f5cfb62a6497af451f"
    "082594cb39726ea26d2cfa3f70a4125d72ac26b5d2f1d5c273094e80f2682ad6"
    "d7af7380f5cf4c19f179064ac39fb9e13d06f9e1c675b0949c8fb29c5b1ec739"
    "1c3d1be5a180975c85e3d8c16d51648b6c84a13790d92f7e1d5316e37d9350f4"
    "5e056927d36bd2e30b4a52e92b7c3d0f91e3d58d4f3a6d3a62a7d94b162fa7b8"
    "b78ae4c09be538ad68c1fb37f40e9c5246a72eb2b17c1805c8f1c50f8c48c1e2"
    "0f2d17f5821af0591f268590c8a51a7dbe0c69059c5e4bfd70493ad39e073549"
    "c4a492b3ce478c4e74be0d3b61f683f08394b4f6e28096293eb58e7163bfadb6"
    "81e6c6ea16ad26b30c93a6f7d3b2db496d2f1d81a4be3c74a17f025cad427083"
    "f5b0f4078c03f1a8d615c241957a06e1c5b7593cf16a7f0cf6c3bd9f718c5e2d"
    "0983a8d2f58b7d5f4af8e8cae0ce4b83a093db0759d315a38259753046e93b7a";

// Turns the digit string into the same layout as the other matrices, one lowercase hex digit per
// cell, row by row: '7' gives 7 and 'c' gives 12. An uppercase digit would give a wrong level,
// because letters are counted from 'a'.
constexpr std::array<uint8_t, 4 + 4096> make_ro64() {
  std::array<uint8_t, 4 + 4096> m{};
  m[0] = 64;
  m[1] = 64;
  m[2] = 16;
  m[3] = 16;
  for (int i = 0; i < 4096; ++i) {
    const char c = ro64_levels[i];
    m[size_t(4 + i)] = static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return m;
}

// Evaluated at compile time, so the matrix needs no start-up code and is ready before any other
// static object could ask for it.
constexpr std::array<uint8_t, 4 + 4096> ro64 = make_ro64();

}  // namespace

// Points into static storage, so it stays valid for the whole run and must not be passed to
// Gif_DeleteArray.
const uint8_t* const dither_matrix_ro64x64 = ro64.data();

namespace {

// One matrix cell while the halftone screen is being ranked. The vector holds cells row by row, so
// a cell's position in it is also its offset in the finished matrix.
struct halftone_pixelinfo {
  int x, y;         // cell
  double distance;  // squared distance to the nearest dot center; negative while unset
  double angle;     // direction from that center
};

// Measures the cells against one more dot center and keeps the nearer one. The comparison is
// strict, so a cell equally far from two centers stays with the one offered first; changing the
// order of the calls can change the angles and so the ranking.
void offer_center(std::vector<halftone_pixelinfo>& cells, double cx, double cy) {
  for (halftone_pixelinfo& c : cells) {
    const double dx = c.x - cx, dy = c.y - cy, d = dx * dx + dy * dy;
    if (c.distance < 0 || d < c.distance) {
      c.distance = d;
      c.angle = std::atan2(dy, dx);
    }
  }
}

}  // namespace

// Ranks the cells by distance from the nearest dot center, then by angle, and uses the rank as
// threshold. In a 3x3 square screen the middle cell gets 0, its four side neighbors (squared
// distance 1) get 1 to 4, and the corners (squared distance 2) get 5 to 8. The caller owns the
// returned array and releases it with Gif_DeleteArray.
uint8_t* make_halftone_matrix(int width, int height, int ncolors, bool triangular) {
  assert(width >= 1 && width <= 255 && height >= 1 && height <= 255);
  const int ncells = width * height;
  std::vector<halftone_pixelinfo> cells;
  cells.reserve(size_t(ncells));
  // Row by row, because colormap_image_ordered reads the matrix at y * width + x.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) cells.push_back({x, y, -1, 0});

  // Dots grow from the centers outward, turning around each center as they go.
  offer_center(cells, (width - 1) / 2.0, (height - 1) / 2.0);
  if (triangular) {
    // The corners of the tile: tiled, they put the dots on a triangular lattice.
    offer_center(cells, -0.5, -0.5);
    offer_center(cells, width - 0.5, -0.5);
    offer_center(cells, -0.5, height - 0.5);
    offer_center(cells, width - 0.5, height - 0.5);
  }
  // Maps rank to cell: after the sort, order[0] is the cell with the lowest threshold.
  std::vector<int> order(static_cast<size_t>(ncells));
  for (int i = 0; i < ncells; ++i) order[size_t(i)] = i;
  // Squared distances on this grid are multiples of 1/4, so the tolerance never chains.
  std::sort(order.begin(), order.end(), [&cells](int i, int j) {
    // Nearer cells come first, so dots grow as compact spots; at equal distance the angle, from
    // -pi to pi, decides.
    const halftone_pixelinfo &a = cells[size_t(i)], &b = cells[size_t(j)];
    if (std::fabs(a.distance - b.distance) > 0.01) return a.distance < b.distance;
    if (a.angle != b.angle) return a.angle < b.angle;
    // Cells belonging to different centers can agree in both distance and angle. Falling back on
    // the index makes the order total, so the result does not depend on how std::sort treats equal
    // elements.
    return i > j;
  });

  uint8_t* m = Gif_NewArray(uint8_t, 4 + size_t(ncells));
  // The level count has to fit in a header byte. Larger screens therefore share thresholds between
  // neighboring ranks.
  const int levels = ncells <= 255 ? ncells : 255;
  m[0] = static_cast<uint8_t>(width);
  m[1] = static_cast<uint8_t>(height);
  m[2] = static_cast<uint8_t>(levels);
  m[3] = static_cast<uint8_t>(ncolors);
  for (int r = 0; r < ncells; ++r) {
    // Scaling keeps the threshold below the level count. With 16x16 = 256 cells, ranks 0 and 1
    // both give 0, and the last rank, 255, gives 254, the highest index of a 255-entry plan.
    const int t = ncells <= 255 ? r : int((255.0 / ncells) * r);
    m[4 + order[size_t(r)]] = static_cast<uint8_t>(t);
  }
  return m;
}

// ---------------------------------------------------------------------------------------------
// Dither names

namespace {

// Links a spelling on the command line to what set_dither_type does with it. Several spellings may
// share one kind.
struct dither_word {
  const char* name;
  int kind;  // dither type, or one of the matrix kinds below
};

// Starts at 10 so that these values can share dither_word::kind with the dither types:
// set_dither_type takes anything below kind_o as a plain type. A dither type used in the table
// must therefore stay below 10.
enum { kind_o = 10, kind_o3, kind_o4, kind_o8, kind_ro64, kind_diagonal, kind_tri, kind_square };

// Compared exactly, including case. A name here must not contain a comma, since the first comma
// starts the parameters.
constexpr dither_word dither_words[] = {
    {"none", dither_none},
    {"posterize", dither_none},
    {"default", dither_default},
    {"floyd-steinberg", dither_floyd_steinberg},
    {"fs", dither_floyd_steinberg},
    {"o3x3", kind_o3},
    {"o3", kind_o3},
    {"o4x4", kind_o4},
    {"o4", kind_o4},
    {"o8x8", kind_o8},
    {"o8", kind_o8},
    {"ro64", kind_ro64},
    {"ro64x64", kind_ro64},
    {"ordered", kind_ro64},
    {"o", kind_o},
    {"diag45", kind_diagonal},
    {"diagonal", kind_diagonal},
    {"halftone", kind_tri},
    {"half", kind_tri},
    {"trihalftone", kind_tri},
    {"trihalf", kind_tri},
    {"sqhalftone", kind_square},
    {"sqhalf", kind_square},
    {"squarehalftone", kind_square},
};

// Numbers after the name: "o8,2", "halftone,10,3". Each number starts right after a
// separator; a separator not followed by a digit ends the list.
std::vector<int> dither_parameters(const char* text) {
  // Expects text to point at the separator, not at the first digit. Any character serves as
  // separator, as only the one after it is tested: ",10,3" gives 10 and 3, while ",10,-3" stops
  // after 10.
  std::vector<int> params;
  while (*text && std::isdigit(static_cast<unsigned char>(text[1]))) {
    char* end;
    // The test for a digit guarantees that strtol moves forward, so the loop ends. On overflow
    // strtol returns LONG_MAX, which becomes INT_MAX in the next line; numbers after the fourth
    // are read but dropped.
    const long v = std::strtol(text + 1, &end, 10);
    if (params.size() < 4) params.push_back(int(std::min<long>(v, INT_MAX)));
    text = end;
  }
  return params;
}

// Returns one of the static matrices, which the caller must neither change nor free. For kind_o
// the first parameter selects the size, so "o,4" means the same as "o4"; without a parameter, or
// with another number, it falls back to the 64x64 matrix, as does kind_ro64 through the default
// case.
const uint8_t* builtin_matrix(int kind, const std::vector<int>& params) {
  switch (kind) {
    case kind_o3: return dither_matrix_o3x3;
    case kind_o4: return dither_matrix_o4x4;
    case kind_o8: return dither_matrix_o8x8;
    case kind_diagonal: return dither_matrix_diagonal45_8;
    case kind_o:
      if (!params.empty() && params[0] == 3) return dither_matrix_o3x3;
      if (!params.empty() && params[0] == 4) return dither_matrix_o4x4;
      if (!params.empty() && params[0] == 8) return dither_matrix_o8x8;
      return dither_matrix_ro64x64;
    default: return dither_matrix_ro64x64;
  }
}

// Size of the header and cells together, for example 4 + 64 * 64 = 4100 bytes for the 64x64
// matrix.
size_t matrix_bytes(const uint8_t* m) { return 4 + size_t(m[0]) * m[1]; }

}  // namespace

// Selects the dither type and matrix from text such as "fs", "o8,2" or "halftone,10,3", returning
// 0, or -1 for an unknown name. The dither_type field also records ownership: dither_data belongs
// to od when the type is dither_ordered_new and is a shared static matrix when it is
// dither_ordered. The type must therefore hold a valid value before the first call.
int set_dither_type(Gt_OutputData* od, const char* name) {
  std::string word = name;
  std::vector<int> params;
  // A comma beyond the first 256 characters is ignored; the whole text is then taken as the name
  // and matches nothing.
  if (const char* comma = std::strchr(name, ','); comma && comma - name < 256) {
    word.assign(name, size_t(comma - name));
    params = dither_parameters(comma);
  }

  // The old matrix has to go before the type is overwritten, because the type is what tells that
  // it was allocated. An unknown name thus still discards the previous setting and leaves
  // dithering off.
  if (od->dither_type == dither_ordered_new)
    Gif_DeleteArray(const_cast<uint8_t*>(od->dither_data));
  od->dither_type = dither_none;
  od->dither_data = nullptr;

  const dither_word* found = nullptr;
  for (const dither_word& w : dither_words)
    if (word == w.name) found = &w;
  if (!found) return -1;
  // Parameters are ignored for the plain types: "fs,3" is the same as "fs".
  if (found->kind < kind_o) {
    od->dither_type = found->kind;
    return 0;
  }

  // A color limit past 255 cannot be stored; 255 already means "never simplify".
  const int limit = params.size() >= 2 ? std::min(params[1], 255) : 0;
  if (found->kind == kind_tri || found->kind == kind_square) {
    // A missing or zero size becomes 6. The second number is the color limit, and 0 or 1 there
    // becomes 2.
    int size = !params.empty() && params[0] > 0 ? params[0] : 6;
    const int ncolors = limit > 1 ? limit : 2;
    const bool triangular = found->kind == kind_tri;
    // Matrix sides are bytes: a larger screen is limited to the largest that fits.
    size = std::min(size, triangular ? 147 : 255);
    // A tile sqrt(3) times as high as wide puts its middle as far from its corners as the corners
    // are from each other along the width, which makes the lattice equilateral. Size 10 gives 17
    // rows; the cap of 147 gives 255, the largest side that fits in a byte.
    const int height = triangular ? int(size * 1.7320508075688772 + 0.5) : size;
    od->dither_type = dither_ordered_new;
    od->dither_data = make_halftone_matrix(size, height, ncolors, triangular);
    return 0;
  }

  const uint8_t* matrix = builtin_matrix(found->kind, params);
  od->dither_type = dither_ordered;
  od->dither_data = matrix;
  // A limit of 0 or 1 keeps the matrix's own limit, and an equal limit needs no copy. For "o8,2"
  // the header says 64, so the matrix is copied and byte 3 set to 2.
  if (limit > 1 && limit != matrix[3]) {
    const size_t n = matrix_bytes(matrix);
    // The built-in matrices are constant and shared, so the limit goes into a private copy.
    // Setting dither_ordered_new below lets the next call release it.
    uint8_t* copy = Gif_NewArray(uint8_t, n);
    std::memcpy(copy, matrix, n);
    copy[3] = static_cast<uint8_t>(limit);
    od->dither_type = dither_ordered_new;
    od->dither_data = copy;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Nearest color and Floyd-Steinberg

namespace {

// Per source color: its kcolor under the tree's transform and its nearest palette index.
// Pixel values past the colormap have no color; they are mapped as black.
struct source_colors {
  // Both arrays have 256 entries, so any pixel byte can index them without a check against the
  // colormap size.
  kcolor k[256];
  uint8_t nearest[256];
};

// Fills the table once per image, so the pixel loops need no tree search for an unchanged color.
// It also writes the chosen palette index into old_cm, in the pixel and haspixel fields.
void prepare_sources(source_colors* src, Gif_Colormap* old_cm, kd3_tree* kd3) {
  for (int i = 0; i < 256; ++i) {
    kcolor k = {{0, 0, 0}};
    if (i < old_cm->ncol) k = kc_makegfcg(&old_cm->col[i]);
    if (kd3->transform) kd3->transform(&k);
    src->k[i] = k;
    // A negative search result is replaced by 0, so that it cannot wrap to a large index in the
    // byte array.
    const int nearest = std::max(kd3_closest_transformed(kd3, &k, nullptr), 0);
    src->nearest[i] = static_cast<uint8_t>(nearest);
    if (i < old_cm->ncol) {
      old_cm->col[i].haspixel = 1;
      old_cm->col[i].pixel = static_cast<uint32_t>(nearest);
    }
  }
}

}  // namespace

// Replaces each opaque pixel with the palette color nearest to its own color, with no error
// carried over. Transparent pixels are skipped, so their bytes in new_data keep whatever the
// caller put there. The counts are added to histogram, which is not cleared here.
void colormap_image_posterize(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                              kd3_tree* kd3, uint32_t* histogram) {
  source_colors src;
  prepare_sources(&src, old_cm, kd3);
  // Kept as an int: a negative value equals no pixel byte, so such an image is treated as fully
  // opaque.
  const int transparent = gfi->transparent;
  for (int y = 0; y < gfi->height; ++y) {
    const uint8_t* row = gfi->img[y];
    uint8_t* out = new_data + size_t(y) * gfi->width;
    for (int x = 0; x < gfi->width; ++x)
      if (row[x] != transparent) {
        out[x] = src.nearest[row[x]];
        ++histogram[out[x]];
      }
  }
}

namespace {

#ifdef __EMSCRIPTEN__
// glibc's random() from its unseeded state (the 31-word additive generator), so that the
// WebAssembly build, whose C library has another sequence, dithers as the native program.
class UnseededRandom {
 public:
  UnseededRandom() {
    int32_t word = 1;
    state_[0] = 1;
    for (int i = 1; i < 31; ++i) {
      // Computes 16807 * word mod 2147483647 in 32 bits. Since 2147483647 = 16807 * 127773 + 2836,
      // splitting word this way keeps both products in range; a negative difference is brought
      // back by adding the modulus. The first step turns 1 into 16807.
      const int32_t hi = word / 127773, lo = word % 127773;
      word = 16807 * lo - 2836 * hi;
      if (word < 0) word += 2147483647;
      state_[i] = uint32_t(word);
    }
    // Ten rounds over the 31 words are thrown away, as glibc does after seeding; leaving them out
    // would shift the whole sequence.
    for (int i = 0; i < 310; ++i) next();
  }
  long next() {
    // The unsigned sum wraps modulo 2^32, which the generator relies on. Both positions then move
    // on together, so front_ stays three places ahead of rear_ around the ring.
    state_[front_] += state_[rear_];
    // Dropping the lowest bit leaves 31 bits, so the result is non-negative even where long has 32
    // bits.
    const long result = long(state_[front_] >> 1);
    front_ = (front_ + 1) % 31;
    rear_ = (rear_ + 1) % 31;
    return result;
  }

 private:
  uint32_t state_[31];
  int front_ = 3, rear_ = 0;
};

long unseeded_random() {
  // One generator for the whole run: later calls continue the sequence instead of restarting it.
  static UnseededRandom generator;
  return generator.next();
}
#else
// Shares its state with other users of random(), so the noise table repeats from run to run
// provided nothing has called srandom() or drawn numbers before the table is made.
long unseeded_random() { return random(); }
#endif

// Made once per run from random()'s unseeded sequence, so that a run dithers the same image
// the same way every time, and frames at the same place alike.
const int32_t* fs_noise() {
  static int32_t noise[512];
  static bool made = false;
  if (!made) {
    // Gives values from -1023 to 1022. At eight times the color scale this shifts a component by
    // at most 128, enough to break up regular patterns in the first row.
    for (int32_t& v : noise) v = static_cast<int32_t>(unseeded_random() % 2046) - 1023;
    made = true;
  }
  return noise;
}

// Keeps a component within 0 to 32767, the range used for kcolor values here.
inline int16_t clamp15(int32_t v) { return static_cast<int16_t>(std::clamp(v, 0, 32767)); }

}  // namespace

// Maps the image row by row in alternating directions, passing each pixel's color error on to
// neighbors not yet visited. Two row buffers hold the errors: current for the row being mapped,
// next for the one below. Transparent pixels are left untouched in new_data, and histogram is
// added to, not cleared.
void colormap_image_floyd_steinberg(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                                    kd3_tree* kd3, uint32_t* histogram) {
  source_colors src;
  prepare_sources(&src, old_cm, kd3);
  // Has to run before kd3->xradius is read on the next line.
  kd3_build_xradius(kd3);
  const unsigned int* xradius = kd3->xradius;
  const kcolor* ks = kd3->ks;
  const int width = gfi->width, transparent = gfi->transparent;

  // Entry x + 1 belongs to pixel x; errors are kept at eight times the color scale.
  std::vector<wkcolor> current(size_t(width) + 2), next(size_t(width) + 2);
  const int32_t* noise = fs_noise();
  for (size_t j = 0; j < current.size(); ++j)
    for (int k = 0; k < 3; ++k)
      current[j].a[k] = noise[(3 * size_t(gfi->left) + 3 * j + size_t(k)) % 512];

  // Runs left to right on even rows and right to left on odd ones, which avoids the slanted trails
  // of a single direction.
  int dir = 1;
  for (int y = 0; y < gfi->height; ++y) {
    // After the swap this buffer still holds errors already used; without clearing they would be
    // added a second time.
    for (wkcolor& e : next) wkc_clear(&e);
    const uint8_t* row = gfi->img[y];
    uint8_t* out = new_data + size_t(y) * width;
    int x = dir > 0 ? 0 : width - 1;
    for (int n = 0; n < width; ++n, x += dir) {
      const uint8_t value = row[x];
      // A transparent pixel passes nothing on, and the error that had reached it is dropped with
      // it.
      if (value == transparent) continue;
      const kcolor& q = src.k[value];
      wkcolor& here = current[size_t(x + 1)];
      kcolor u;
      // The shift by 3 brings the stored error back from eight times scale.
      for (int k = 0; k < 3; ++k) u.a[k] = clamp15(q.a[k] + (here.a[k] >> 3));

      // The adjusted color is often still close to the source color, so the precomputed index is
      // tried first. The tree is searched only when the color lies at or beyond that palette
      // entry's xradius.
      int chosen = src.nearest[value];
      if (kc_distance(&ks[chosen], &u) >= xradius[chosen])
        chosen = std::max(kd3_closest_transformed(kd3, &u, nullptr), 0);
      out[x] = static_cast<uint8_t>(chosen);
      ++histogram[chosen];

      wkcolor& ahead = current[size_t(x + 1 + dir)];
      wkcolor& below_behind = next[size_t(x + 1 - dir)];
      wkcolor& below = next[size_t(x + 1)];
      wkcolor& below_ahead = next[size_t(x + 1 + dir)];
      for (int k = 0; k < 3; ++k) {
        // Measured from the clamped color, so an error that would push a component out of range is
        // not piled up from pixel to pixel.
        const int32_t e = u.a[k] - ks[chosen].a[k];
        if (e == 0) continue;
        // The usual shares of 7, 3, 5 and 1 sixteenths, multiplied by the buffer scale of eight.
        // For e = 16 the four additions are 56, 24, 40 and 8, which read back as 7, 3, 5 and 1 and
        // add up to 16.
        ahead.a[k] += (56 * e) >> 4;
        below_behind.a[k] += (24 * e) >> 4;
        below.a[k] += (40 * e) >> 4;
        below_ahead.a[k] += (8 * e) >> 4;
      }
    }
    std::swap(current, next);
    dir = -dir;
  }
}

// ---------------------------------------------------------------------------------------------
// Ordered dithering

int kc_line_closest(const kcolor* p0, const kcolor* p1, const kcolor* ref, double* t,
                    unsigned int* dist) {
  // Drops a perpendicular from ref onto the segment p0 to p1 and reports its foot as fraction t.
  // With p0 = (0,0,0), p1 = (100,0,0) and ref = (25,30,0), t is 2500 / 10000 = 0.25. The sums are
  // 64-bit because products of component differences can exceed 32 bits.
  int64_t e[3], r[3];
  for (int k = 0; k < 3; ++k) {
    e[k] = p1->a[k] - p0->a[k];
    r[k] = ref->a[k] - p0->a[k];
  }
  const int64_t den = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  // Equal endpoints define no line. On either return of 0, *t and *dist keep their old values.
  if (den == 0) return 0;
  const double tt = double(r[0] * e[0] + r[1] * e[1] + r[2] * e[2]) / double(den);
  // Beyond the ends the mixture would need a negative share. The end colors themselves are tried
  // separately by limit_ordered_dither_plan.
  if (tt < 0 || tt > 1) return 0;
  kcolor q;
  for (int k = 0; k < 3; ++k) q.a[k] = clamp15(p0->a[k] + int32_t(double(e[k]) * tt));
  *t = tt;
  *dist = kc_distance(&q, ref);
  return 1;
}

namespace {

void cross(const int64_t a[3], const int64_t b[3], int64_t out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

template <typename A, typename B>
double dot(const A a[3], const B b[3]) {
  // Converts before multiplying, so that large cross products cannot overflow an integer.
  return double(a[0]) * double(b[0]) + double(a[1]) * double(b[1]) + double(a[2]) * double(b[2]);
}

}  // namespace

int kc_plane_closest(const kcolor* p0, const kcolor* p1, const kcolor* p2, const kcolor* ref,
                     double t[2], unsigned int* dist) {
  // Finds the weights u and v for which p0 + u * e1 + v * e2 is the point of the plane closest to
  // ref, and returns 0 if it lies outside the triangle. For p0 = (0,0,0), p1 = (10,0,0), p2 =
  // (0,10,0) and ref = (2,3,4) the weights are 0.2 and 0.3 and the squared distance is 16.
  int64_t e1[3], e2[3], r[3], n[3], qv[3];
  for (int k = 0; k < 3; ++k) {
    e1[k] = p1->a[k] - p0->a[k];
    e2[k] = p2->a[k] - p0->a[k];
    r[k] = ref->a[k] - p0->a[k];
  }
  // ref is projected onto the plane along its normal, as a ray meets a triangle.
  cross(e1, e2, n);
  const double pv[3] = {double(n[1]) * double(e2[2]) - double(n[2]) * double(e2[1]),
                        double(n[2]) * double(e2[0]) - double(n[0]) * double(e2[2]),
                        double(n[0]) * double(e2[1]) - double(n[1]) * double(e2[0])};
  const double det = dot(e1, pv);
  // The determinant vanishes when the three colors lie on one line and span no plane.
  if (std::fabs(det) <= 0.0001220703125) return 0;
  const double g = 1 / det;
  const double u = dot(r, pv) * g;
  if (u < 0 || u > 1) return 0;
  cross(r, e1, qv);
  const double v = dot(n, qv) * g;
  // With u + v at most 1, the share left for p0 is not negative.
  if (v < 0 || v > 1 || u + v > 1) return 0;
  // The distance along the normal, in units of the normal's length; hence the factor dot(n, n) in
  // the squared distance. The 0.5 rounds to the nearest integer.
  const double s = dot(e2, qv) * g;
  const double d = s * s * dot(n, n) + 0.5;
  t[0] = u;
  t[1] = v;
  *dist = d >= 4294967295.0 ? UINT32_MAX : static_cast<unsigned int>(d);
  return 1;
}

// Expands weighted colors into runs of plan entries. The end of a run comes from the running
// total, not from the single share, so rounding losses do not add up: two halves of a three-entry
// plan give runs of 1 and 2. The shares must sum to whole, or the plan is not filled exactly.
void plan_from_cplan(uint8_t* plan, int nplan, const odselect_planitem* cp, int ncp, int whole) {
  int64_t total = 0;
  int pos = 0;
  for (int i = 0; i < ncp; ++i) {
    total += cp[i].frac;
    const int end = int(nplan * total / whole);
    for (; pos < end; ++pos) plan[pos] = cp[i].plan;
  }
  assert(pos == nplan);
}

// Rebuilds a plan from at most three of its own colors, choosing the single color, pair or triple
// that comes closest to want. Equal entries must be adjacent on entry, which the sort in
// set_ordered_dither_plan ensures.
void limit_ordered_dither_plan(uint8_t* plan, int nplan, int nc, const kcolor* want,
                               kd3_tree* kd3) {
  const int limit = std::min(nc, 16);
  odselect_planitem cp[256];
  int ncp = 0;
  // Collapses runs into a list of distinct colors. The order is kept, and i < j < k below
  // preserves it, so the new plan still runs from dark to light.
  for (int i = 0; i < nplan; ++i)
    if (ncp == 0 || cp[ncp - 1].plan != plan[i]) cp[ncp++] = {plan[i], 0};

  const kcolor* ks = kd3->ks;
  odselect_planitem best[3];
  int nbest = 0;
  uint32_t best_dist = UINT32_MAX;
  // Shares are in units of 1/32768 and rounded down. The first color receives the remainder, so
  // the total is exactly 32768, as plan_from_cplan needs: t = 0.25 gives 8192 and 24576.
  auto share = [](double f) { return static_cast<uint16_t>(std::floor(f * 32768)); };
  for (int i = 0; i < ncp; ++i) {
    const kcolor* ci = &ks[cp[i].plan];
    if (kc_distance(ci, want) < best_dist) {
      best_dist = kc_distance(ci, want);
      best[0] = {cp[i].plan, 32768};
      nbest = 1;
    }
    if (limit <= 1) continue;
    for (int j = i + 1; j < ncp; ++j) {
      const kcolor* cj = &ks[cp[j].plan];
      double t;
      unsigned int d;
      // A strict comparison, so a mixture replaces a candidate found earlier only if it is really
      // closer.
      if (kc_line_closest(ci, cj, want, &t, &d) && d < best_dist) {
        best_dist = d;
        const uint16_t fj = share(t);
        best[0] = {cp[i].plan, uint16_t(32768 - fj)};
        best[1] = {cp[j].plan, fj};
        nbest = 2;
      }
      if (limit <= 2) continue;
      for (int k = j + 1; k < ncp; ++k) {
        double tt[2];
        if (kc_plane_closest(ci, cj, &ks[cp[k].plan], want, tt, &d) && d < best_dist) {
          best_dist = d;
          const uint16_t fu = share(tt[0]), fv = share(tt[1]);
          best[0] = {cp[i].plan, uint16_t(32768 - fu - fv)};
          best[1] = {cp[j].plan, fu};
          best[2] = {cp[k].plan, fv};
          nbest = 3;
        }
      }
    }
  }
  plan_from_cplan(plan, nplan, best, nbest, 32768);
}

// Chooses nplan palette colors whose average approximates the wanted color. On a gray axis with
// palette values 0 and 32767 and a wanted 8000, the trials are 8000, 16000, 24000 and 0 (clamped
// from -767), so a four-entry plan gets one light entry and three dark ones.
void set_ordered_dither_plan(uint8_t* plan, int nplan, int nc, Gif_Color* gfc, kd3_tree* kd3) {
  kcolor want = kc_makegfcg(gfc);
  if (kd3->transform) kd3->transform(&want);
  const kcolor* ks = kd3->ks;
  wkcolor err;
  wkc_clear(&err);
  for (int i = 0; i < nplan; ++i) {
    kcolor trial;
    for (int k = 0; k < 3; ++k) trial.a[k] = clamp15(want.a[k] + err.a[k]);
    const int idx = std::max(kd3_closest_transformed(kd3, &trial, nullptr), 0);
    plan[i] = static_cast<uint8_t>(idx);
    // The error is taken against want rather than trial, so whatever the clamping cut off is still
    // carried to the next choice.
    for (int k = 0; k < 3; ++k) err.a[k] += want.a[k] - ks[idx].a[k];
  }

  // Dark to light, so that low thresholds show the dark members of the mixture.
  std::sort(plan, plan + nplan, [ks](uint8_t x, uint8_t y) {
    const int lx = kc_luminance(&ks[x]), ly = kc_luminance(&ks[y]);
    return lx != ly ? lx < ly : x < y;
  });
  // In a sorted plan, equal first and last entries mean a single color, so there is nothing to
  // simplify.
  if (nc < nplan && plan[0] != plan[nplan - 1]) {
    int ncolors = 1;
    for (int i = 1; i < nplan; ++i) ncolors += plan[i] != plan[i - 1];
    if (ncolors > nc) limit_ordered_dither_plan(plan, nplan, nc, &want, kd3);
  }
  // Marks the plan as made; colormap_image_ordered tests this flag before calling.
  gfc->haspixel = 1;
}

// Looks up each opaque pixel in the plan of its source color, using the matrix cell at that screen
// position as index. Transparent pixels are left as they are in new_data.
void colormap_image_ordered(Gif_Image* gfi, uint8_t* new_data, Gif_Colormap* old_cm,
                            kd3_tree* kd3, uint32_t* histogram, const uint8_t* matrix) {
  const int mw = matrix[0], mh = matrix[1], levels = matrix[2], nc = matrix[3];
  // Plans are made lazily, at each source color's first pixel; values past the colormap are
  // planned as black.
  std::vector<uint8_t> plans(256 * size_t(levels));
  Gif_Color sources[256];
  for (int i = 0; i < 256; ++i) {
    // Works on copies with the flag cleared, because haspixel means "plan made" here and may
    // already be set in old_cm.
    sources[i] = i < old_cm->ncol ? old_cm->col[i] : Gif_Color{};
    sources[i].haspixel = 0;
  }
  const uint8_t* thresholds = matrix + 4;
  const int transparent = gfi->transparent;
  // The matrix is aligned to the screen, so frames share one pattern.
  for (int y = 0; y < gfi->height; ++y) {
    const uint8_t* row = gfi->img[y];
    uint8_t* out = new_data + size_t(y) * gfi->width;
    const uint8_t* mrow = thresholds + size_t(mw) * size_t((y + gfi->top) % mh);
    int mx = (gfi->left) % mw;
    // Steps through the matrix row and wraps at its end without a division per pixel. With left =
    // 6 and a matrix 4 wide, the cells used are 2, 3, 0, 1 and so on.
    for (int x = 0; x < gfi->width; ++x, mx = mx + 1 == mw ? 0 : mx + 1) {
      const uint8_t value = row[x];
      if (value == transparent) continue;
      uint8_t* plan = &plans[size_t(value) * size_t(levels)];
      if (!sources[value].haspixel) set_ordered_dither_plan(plan, levels, nc, &sources[value], kd3);
      out[x] = plan[mrow[mx]];
      ++histogram[out[x]];
    }
  }
  // Set for the whole colormap, whether or not a pixel used the entry; unlike prepare_sources, no
  // palette index is stored, since one source color can map to several.
  for (int i = 0; i < old_cm->ncol && i < 256; ++i) old_cm->col[i].haspixel = 1;
}
