// Building one output stream from every frame of a bench file, against only decoding the
// file: the ratio is what assembly (color marking, merging, per-frame options) adds to the
// decoding it needs anyway.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "gif.h"
#include "tessark.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

using AssemblyFile = bench::BenchFile;

std::vector<std::unique_ptr<AssemblyFile>>& assembly_files() {
  static std::vector<std::unique_ptr<AssemblyFile>> files;
  return files;
}

std::unique_ptr<AssemblyFile> load(const std::string& path) {
  std::unique_ptr<AssemblyFile> file = bench::load_file(path);
  return file && file->images > 0 ? std::move(file) : nullptr;
}

Gif_Stream* read_compressed(const AssemblyFile* file) {
  Gif_Record rec{file->bytes.data(), static_cast<uint32_t>(file->bytes.size())};
  return Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet);
}

// compress_immediately 0: output pixels stay for later passes, as with color reduction or
// optimization; 1: every output image is encoded as it is built, as for a plain copy.
void assemble(benchmark::State& state, const AssemblyFile* file, int compress_immediately) {
  Gif_SetErrorHandler(quiet);
  warn_local_colormaps = 0;
  initialize_def_frame();
  initialize_def_output_data();
  for (auto _ : state) {
    Gif_Stream* gfs = read_compressed(file);
    Gt_Frameset* fset = new_frameset(16);
    for (int i = 0; i < gfs->nimages; ++i)
      add_frame(fset, gfs, gfs->images[i])->position_is_offset = 1;
    int huge = 0;
    Gif_StreamPtr out(
        merge_frame_interval(fset, 0, -1, &active_output_data, compress_immediately, &huge));
    blank_frameset(fset, 0, 0, 1);
    benchmark::DoNotOptimize(out->nimages);
  }
  Gif_SetErrorHandler(nullptr);
  state.counters["pixels/s"] =
      benchmark::Counter(double(file->pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void decode_only(benchmark::State& state, const AssemblyFile* file) {
  for (auto _ : state) {
    Gif_StreamPtr gfs(read_compressed(file));
    for (int i = 0; i < gfs->nimages; ++i)
      (void)Gif_FullUncompressImage(gfs.get(), gfs->images[i], quiet);
    benchmark::DoNotOptimize(gfs->images[0]->img);
  }
  state.counters["pixels/s"] =
      benchmark::Counter(double(file->pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void register_cases(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::unique_ptr<AssemblyFile> file = load(path);
    if (!file) continue;
    const AssemblyFile* f = file.get();
    benchmark::RegisterBenchmark(("assemble/pixels/" + f->label).c_str(), assemble, f, 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("assemble/encoded/" + f->label).c_str(), assemble, f, 1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("assemble/decode-only/" + f->label).c_str(), decode_only, f)
        ->Unit(benchmark::kMillisecond);
    assembly_files().push_back(std::move(file));
  }
}

void summarize() {
  std::vector<double> kept, encoded, overhead;
  for (const auto& file : assembly_files()) {
    const double decode = bench::seconds("assemble/decode-only/" + file->label);
    const double pixels = bench::seconds("assemble/pixels/" + file->label);
    kept.push_back(pixels / decode);
    encoded.push_back(bench::seconds("assemble/encoded/" + file->label) / decode);
    overhead.push_back((pixels - decode) / decode);
  }
  std::printf("assembly time over decoding alone (geomean): %.2f keeping pixels, %.2f encoding\n",
              bench::geomean(kept), bench::geomean(encoded));
  // Everything assembly adds to the decoding it needs (pixels kept, so no encoding).
  std::printf("assembly overhead over decoding (geomean): %.2f\n", bench::geomean(overhead));
}

const bool registered = bench::add_area({.order = 5,
                                         .register_cases = register_cases,
                                         .summarize = summarize});

}  // namespace
