/*
 * Runs every registered benchmark area over one list of bench files and prints the areas'
 * summaries at the end. Areas arrive through add_area, called from initializers of namespace-scope
 * variables, so the area list is filled before main starts. The order in main matters: areas are
 * sorted, each registers its cases, the cases run, and only then do the summaries read times.
 * Those times travel through the map behind timings(), which the reporter fills and seconds()
 * reads.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "bench_summary.h"
#include "gif.h"

namespace bench {
namespace {

// A function-local static is built on first use, so add_area works from any file's static
// initializers, whatever order those run in.
std::vector<Area>& areas() {
  static std::vector<Area> list;
  return list;
}

std::map<std::string, double>& timings() {
  static std::map<std::string, double> map;
  return map;
}

// Keeps the console output and remembers each case's time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are left out, and the iteration check avoids dividing by zero.
    // With repetitions, the last run of a name replaces earlier ones.
    for (const Run& run : runs)
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
        timings()[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

std::vector<std::string> collect_files(int argc, char** argv) {
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots.emplace_back(TESSARK_BENCH_DIR);
  std::vector<std::string> files;
  for (const auto& root : roots) {
    if (std::filesystem::is_directory(root)) {
      // A directory is scanned one level deep for the exact extension .gif, while a path named
      // directly is taken whatever its extension.
      for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".gif")
          files.push_back(entry.path().string());
    } else {
      files.push_back(root.string());
    }
  }
  // Directory iteration has no defined order; sorting keeps the case order the same between runs.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool add_area(Area area) {
  areas().push_back(std::move(area));
  return true;
}

double seconds(const std::string& case_name) {
  auto it = timings().find(case_name);
  return it == timings().end() ? NAN : it->second;
}

double geomean(const std::vector<double>& values) {
  double log_sum = 0;
  int count = 0;
  for (double v : values)
    if (std::isfinite(v) && v > 0) {
      // Averaging logarithms turns ratios 2 and 8 into exp(ln 16 / 2) = 4. A NaN from a case that
      // did not run is skipped and not counted, so it cannot spoil the result.
      log_sum += std::log(v);
      ++count;
    }
  return count ? std::exp(log_sum / count) : NAN;
}

std::string file_label(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::unique_ptr<BenchFile> load_file(const std::string& path) {
  auto file = std::make_unique<BenchFile>();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  for (int c; (c = std::getc(f)) != EOF;) file->bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  // The record only points into file->bytes. This parse serves the counts, and its stream is freed
  // on return; the cases read the bytes again.
  Gif_Record rec{file->bytes.data(), static_cast<uint32_t>(file->bytes.size())};
  auto quiet = [](Gif_Stream*, Gif_Image*, int, const char*) {};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, 0, nullptr, quiet));
  if (!gfs) return nullptr;
  file->images = gfs->nimages;
  for (int i = 0; i < gfs->nimages; ++i)
    file->pixels += uint64_t(gfs->images[i]->width) * gfs->images[i]->height;
  file->label = file_label(path);
  return file;
}

}  // namespace bench

int main(int argc, char** argv) {
  // Initialize removes the flags it recognizes from argv, so it must come before the rest is taken
  // as paths.
  benchmark::Initialize(&argc, argv);
  const std::vector<std::string> files = bench::collect_files(argc, argv);
  auto& list = bench::areas();
  std::stable_sort(list.begin(), list.end(),
                   [](const bench::Area& a, const bench::Area& b) { return a.order < b.order; });
  for (const auto& area : list)
    if (area.register_cases) area.register_cases(files);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& area : list)
    if (area.summarize) area.summarize();
  return 0;
}
