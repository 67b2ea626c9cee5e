// Decoding whole bench files from memory: the project's reader (kept compressed data, then
// every image decoded, as the program does) against giflib's DGifSlurp.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "gif.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

using DecodeFile = bench::BenchFile;

// Owns the loaded files beyond register_cases, because the cases and the summary use them later.
std::vector<std::unique_ptr<DecodeFile>>& decode_files() {
  static std::vector<std::unique_ptr<DecodeFile>> files;
  return files;
}

std::unique_ptr<DecodeFile> load(const std::string& path) {
  std::unique_ptr<DecodeFile> file = bench::load_file(path);
  return file;
}

// Times reading, decoding and freeing together: the stream is destroyed at the end of each
// iteration.
void decode_tessark(benchmark::State& state, const DecodeFile* file) {
  Gif_Record rec{file->bytes.data(), static_cast<uint32_t>(file->bytes.size())};
  for (auto _ : state) {
    Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet));
    for (int i = 0; i < gfs->nimages; ++i)
      (void)Gif_FullUncompressImage(gfs.get(), gfs->images[i], quiet);
    // A file without images is not filtered out by load here, so images[0] is touched only when
    // there is one.
    benchmark::DoNotOptimize(gfs->nimages ? gfs->images[0]->img : nullptr);
  }
  // The counter holds the pixels of one pass; the library scales it by the iteration count before
  // dividing by time.
  state.counters["pixels/s"] =
      benchmark::Counter(double(file->pixels), benchmark::Counter::kIsIterationInvariantRate);
}

// Read cursor handed to giflib as user data. pos stays at or below size, so size - pos cannot wrap
// around.
struct MemorySource {
  const uint8_t* data;
  size_t size, pos;
};

int read_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* src = static_cast<MemorySource*>(gif->UserData);
  // Clamps to what is left: with size 10, pos 8 and len 4 it copies 2 bytes and returns 2. At the
  // end it returns 0, which tells giflib that the data ran out.
  size_t n = std::min(size_t(len), src->size - src->pos);
  std::memcpy(buf, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

void decode_giflib(benchmark::State& state, const DecodeFile* file) {
  for (auto _ : state) {
    // Reading advances pos, so every iteration needs a new source starting at 0.
    MemorySource src{file->bytes.data(), file->bytes.size(), 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, read_memory, &error);
    if (!gif) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("giflib cannot open the file");
      break;
    }
    // Decodes all images into SavedImages, which DGifCloseFile frees, so this side also pays for
    // its cleanup inside the timed loop.
    DGifSlurp(gif);
    benchmark::DoNotOptimize(gif->SavedImages);
    DGifCloseFile(gif, &error);
  }
  state.counters["pixels/s"] =
      benchmark::Counter(double(file->pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void register_cases(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::unique_ptr<DecodeFile> file = load(path);
    if (!file) continue;
    // The cases keep this raw pointer. Moving the unique_ptr into decode_files() below leaves the
    // object at the same address.
    const DecodeFile* f = file.get();
    benchmark::RegisterBenchmark(("decode/tessark/" + f->label).c_str(), decode_tessark, f)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/giflib/" + f->label).c_str(), decode_giflib, f)
        ->Unit(benchmark::kMillisecond);
    decode_files().push_back(std::move(file));
  }
}

// Divides giflib's time by the project's, so 30 ms against 10 ms gives 3.00 and values above 1
// mean the project's reader is faster. If either case has no time, the ratio is NaN and geomean
// drops it.
void summarize() {
  std::vector<double> ratios;
  for (const auto& file : decode_files())
    ratios.push_back(bench::seconds("decode/giflib/" + file->label) /
                     bench::seconds("decode/tessark/" + file->label));
  std::printf("decode speedup vs giflib (geomean): %.2f\n", bench::geomean(ratios));
}

const bool registered = bench::add_area({.order = 10,
                                         .register_cases = register_cases,
                                         .summarize = summarize});

}  // namespace
