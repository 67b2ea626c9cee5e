// Shared plumbing of tessark_bench: each *_bench.cpp registers its cases for the bench files
// and a summary that prints ratios after every case has run.
//
//   static const bool registered = bench::add_area({
//       .order = 10,
//       .register_cases = [](const std::vector<std::string>& files) { ... },
//       .summarize = [] { std::printf("decode speedup vs giflib (geomean): %.2f\n", ...); }});
//
// Name cases "<area>/<implementation>/<file name>"; bench::seconds(name) then gives the
// measured real time per iteration of that case (NaN when it did not run).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Area {
  int order = 0;  // summaries print in increasing order
  std::function<void(const std::vector<std::string>& files)> register_cases;
  std::function<void()> summarize;
};

bool add_area(Area area);

double seconds(const std::string& case_name);

// Geometric mean of the finite, positive values; NaN when there are none.
double geomean(const std::vector<double>& values);

// The last path component, used in case names.
std::string file_label(const std::string& path);

// A bench file held in memory, with its image count and total pixel count.
struct BenchFile {
  std::string label;
  std::vector<uint8_t> bytes;
  int images = 0;
  uint64_t pixels = 0;
};

// None when the file cannot be read or is not a GIF.
std::unique_ptr<BenchFile> load_file(const std::string& path);

}  // namespace bench
