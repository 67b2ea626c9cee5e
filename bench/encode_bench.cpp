// Encoding whole bench files: the project's writer against giflib's encoder on the same
// indexes and color tables, and the lossy mode against lossless.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "gif.h"
#include "gifwrite.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

// giflib's input: color tables and each image's rows in file order (giflib masks the rows it
// is given, so it gets its own copy).
struct GiflibImage {
  int left, top, width, height;
  bool interlace;
  std::vector<GifColorType> local;  // empty: none
  std::vector<GifPixelType> rows;
};

// Both encoders' inputs for one file, prepared before timing starts: gfs for the project's writer,
// global and images for giflib.
struct BenchFile {
  std::string label;
  Gif_StreamPtr gfs;  // pixels only, no stored compressed data, so every write encodes
  std::vector<GifColorType> global;
  std::vector<GiflibImage> images;
  uint64_t pixels = 0;
};

std::vector<std::unique_ptr<BenchFile>>& bench_files() {
  static std::vector<std::unique_ptr<BenchFile>> files;
  return files;
}

// Output bytes by full case name. The cases fill it while they run and summarize reads it, so a
// case that was filtered out has no entry.
std::map<std::string, size_t>& encoded_sizes() {
  static std::map<std::string, size_t> sizes;
  return sizes;
}

// giflib wants power-of-two tables; pad as the project's writer does.
std::vector<GifColorType> giflib_colors(const Gif_Colormap* gfcm) {
  // An empty result stands for "no table"; make_map turns it into a null map.
  if (!gfcm || gfcm->ncol <= 0) return {};
  // Five colors give size 8 with the last three entries black, and a single color gives 2.
  // Doubling stops at 256, the largest table a GIF can hold.
  size_t size = 2;
  while (size < size_t(gfcm->ncol) && size < 256) size *= 2;
  std::vector<GifColorType> out(size, GifColorType{0, 0, 0});
  for (size_t i = 0; i < size && i < size_t(gfcm->ncol); ++i)
    out[i] = {gfcm->col[i].c.comp.red, gfcm->col[i].c.comp.green, gfcm->col[i].c.comp.blue};
  return out;
}

// Decodes the file once, outside any timing, and derives giflib's copy from the decoded stream.
// Returns null when the file cannot be opened or read as a GIF, and the caller then skips it.
std::unique_ptr<BenchFile> load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  auto file = std::make_unique<BenchFile>();
  file->gfs.reset(Gif_FullReadFile(f, READ_DECODE_PIXELS, nullptr, quiet));
  std::fclose(f);
  if (!file->gfs) return nullptr;
  file->label = bench::file_label(path);
  file->global = giflib_colors(file->gfs->global);
  for (int i = 0; i < file->gfs->nimages; ++i) {
    const Gif_Image* gfi = file->gfs->images[i];
    GiflibImage im{gfi->left, gfi->top, gfi->width, gfi->height, gfi->interlace != 0,
                   giflib_colors(gfi->local), {}};
    im.rows.resize(size_t(gfi->width) * gfi->height);
    for (int k = 0; k < gfi->height; ++k) {
      // Row k of the copy is the k-th row as stored in the file. For an interlaced image of height
      // 8 the screen rows come in the order 0, 4, 2, 6, 1, 3, 5, 7, so k = 1 takes row 4.
      int y = gfi->interlace ? Gif_InterlaceLine(k, gfi->height) : k;
      std::copy(gfi->img[y], gfi->img[y] + gfi->width, im.rows.begin() + long(k) * gfi->width);
    }
    file->pixels += im.rows.size();
    file->images.push_back(std::move(im));
  }
  return file;
}

// Encodes the whole stream into a memory buffer and returns its length; loss 0 is lossless. The
// buffer is freed on each call, so allocating it is part of the measured time.
size_t tessark_encode(Gif_Stream* gfs, int loss) {
  Gif_Writer grr;
  gif_make_memory_writer(&grr);
  grr.gcinfo.loss = loss;
  write_gif(gfs, &grr);
  size_t size = grr.pos;
  Gif_Free(grr.v);
  return size;
}

// Appends giflib's output to the vector passed as user data. Returning the full length reports
// success; giflib takes a shorter count as a write error.
int giflib_sink(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// GifMakeMapObject accepts only power-of-two counts, which the padding in giflib_colors ensures.
// The caller must free the returned map.
ColorMapObject* make_map(std::vector<GifColorType>& colors) {
  return colors.empty() ? nullptr : GifMakeMapObject(int(colors.size()), colors.data());
}

size_t giflib_encode(BenchFile* file) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, giflib_sink, &error);
  ColorMapObject* global = make_map(file->global);
  EGifPutScreenDesc(gif, file->gfs->screen_width, file->gfs->screen_height, 8,
                    file->gfs->background, global);
  // giflib keeps its own copy of the map given to the screen or image descriptor, so each map can
  // be freed as soon as the call returns.
  GifFreeMapObject(global);
  for (GiflibImage& im : file->images) {
    ColorMapObject* local = make_map(im.local);
    EGifPutImageDesc(gif, im.left, im.top, im.width, im.height, im.interlace, local);
    GifFreeMapObject(local);
    // The rows are already in file order, so they are passed straight through for interlaced
    // images too.
    for (int k = 0; k < im.height; ++k)
      EGifPutLine(gif, im.rows.data() + size_t(k) * im.width, im.width);
  }
  // Closing writes the trailer, so the size is taken only afterwards.
  EGifCloseFile(gif, &error);
  return out.size();
}

void register_file(BenchFile* file) {
  // Registers one encoder under its own case name. The inner lambda captures name and encode by
  // value because it runs long after this function has returned.
  auto add = [file](const std::string& impl, std::function<size_t()> encode) {
    const std::string name = "encode/" + impl + "/" + file->label;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [name, file, encode](benchmark::State& state) {
                                   size_t size = 0;
                                   for (auto _ : state) size = encode();
                                   // Stored after the timed loop so that the map access is not
                                   // measured. The library may call the case several times while
                                   // choosing an iteration count; each call just overwrites the
                                   // entry.
                                   encoded_sizes()[name] = size;
                                   // Expects the total over all iterations, hence the
                                   // multiplication.
                                   state.SetItemsProcessed(int64_t(state.iterations()) *
                                                           int64_t(file->pixels));
                                 })
        ->Unit(benchmark::kMillisecond);
  };
  add("tessark", [file] { return tessark_encode(file->gfs.get(), 0); });
  add("giflib", [file] { return giflib_encode(file); });
  add("lossy80", [file] { return tessark_encode(file->gfs.get(), 80); });
}

// Per-image setup of the encoder: many tiny frames, where table preparation outweighs the
// pixels. Items are frames.
void register_tiny_frames() {
  constexpr int frames = 2000, side = 8;
  // Shared ownership lets the benchmark lambda keep the stream alive after this function returns.
  auto gfs = std::make_shared<Gif_StreamPtr>(Gif_NewStream());
  (*gfs)->global = Gif_NewFullColormap(256, 256);
  (*gfs)->global->refcount++;
  for (int i = 0; i < frames; ++i) {
    Gif_Image* gfi = Gif_NewImage();
    gfi->width = gfi->height = side;
    Gif_CreateUncompressedImage(gfi, 0);
    // Alternately few values (direct lookup) and many (hash lookup).
    const int colors = i % 2 ? 3 : 200;
    // The 64 pixels of an even frame are 64 different values, since they count up modulo 200; an
    // odd frame uses only 0, 1 and 2. The i * 7 term shifts the start: frame 1 begins with 7 % 3 =
    // 1. All values stay below the 256 colors of the global table.
    for (int j = 0; j < side * side; ++j) gfi->image_data[j] = uint8_t((i * 7 + j) % colors);
    Gif_AddImage(gfs->get(), gfi);
  }
  benchmark::RegisterBenchmark("encode/setup/tiny-frames",
                               [gfs](benchmark::State& state) {
                                 for (auto _ : state)
                                   benchmark::DoNotOptimize(tessark_encode(gfs->get(), 0));
                                 state.SetItemsProcessed(int64_t(state.iterations()) * frames);
                               })
      ->Unit(benchmark::kMicrosecond);
}

// Returns a over b, as encoded sizes or as times per iteration. NaN marks a missing measurement,
// which geomean later leaves out.
double ratio(const std::string& a, const std::string& b, bool sizes) {
  if (sizes) {
    auto& m = encoded_sizes();
    // The count checks come first because operator[] would insert a zero entry for a missing name.
    if (!m.count(a) || !m.count(b) || !m[b]) return NAN;
    return double(m[a]) / double(m[b]);
  }
  return bench::seconds(a) / bench::seconds(b);
}

void summarize() {
  std::vector<double> speedup, size_vs_giflib, lossy_size, lossy_speed, lossy20_size;
  for (const auto& file : bench_files()) {
    const std::string& f = file->label;
    // Speed ratios put the baseline's time on top, so above 1 means faster than the baseline. Size
    // ratios put the baseline below, so under 1 means smaller output.
    speedup.push_back(ratio("encode/giflib/" + f, "encode/tessark/" + f, false));
    size_vs_giflib.push_back(ratio("encode/tessark/" + f, "encode/giflib/" + f, true));
    lossy_size.push_back(ratio("encode/lossy80/" + f, "encode/tessark/" + f, true));
    lossy_speed.push_back(ratio("encode/tessark/" + f, "encode/lossy80/" + f, false));
    // No case is registered for loss 20, so the file is encoded here once, untimed, just for its
    // size. The lossless size comes from the recorded run; without it the file is left out.
    auto lossless = encoded_sizes().find("encode/tessark/" + f);
    if (lossless != encoded_sizes().end() && lossless->second)
      lossy20_size.push_back(double(tessark_encode(file->gfs.get(), 20)) /
                             double(lossless->second));
  }
  std::printf("lossy=20 size vs lossless (geomean): %.3f\n", bench::geomean(lossy20_size));
  std::printf("encode speedup vs giflib (geomean): %.2f\n", bench::geomean(speedup));
  std::printf("encoded size vs giflib (geomean): %.3f\n", bench::geomean(size_vs_giflib));
  std::printf("lossy=80 size vs lossless (geomean): %.3f\n", bench::geomean(lossy_size));
  std::printf("lossy=80 speed vs lossless (geomean): %.2f\n", bench::geomean(lossy_speed));
}

const bool registered = bench::add_area({
    .order = 20,
    .register_cases =
        [](const std::vector<std::string>& paths) {
          for (const std::string& path : paths)
            if (auto file = load(path)) {
              // Registration takes the raw pointer and must come before the move, which leaves
              // file null. The object itself stays where it is.
              register_file(file.get());
              bench_files().push_back(std::move(file));
            }
          // Needs no bench file, so this case is registered even when none could be loaded;
          // summarize does not report it.
          register_tiny_frames();
        },
    .summarize = summarize,
});

}  // namespace
