// Peak memory of resizing against the bytes of the frames it makes: each case resizes one
// bench file in one form in a child process, so that its peak resident size is its own. The
// frames are decoded first, as merging leaves them; the peak counts what resizing adds on top.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "gif.h"
#include "resize.h"
#include "workers.h"

namespace {

void quiet(Gif_Stream*, Gif_Image*, int, const char*) {}

struct Form {
  const char* label;
  double scale;
  int method;
};

constexpr Form forms[] = {
    {"point-half", 0.5, resize_point},  {"box-half", 0.5, resize_box},
    {"mix-half", 0.5, resize_mix},      {"catrom-half", 0.5, resize_catrom},
    {"lanczos3-half", 0.5, resize_lanczos3}, {"mix-double", 2, resize_mix},
};

struct Measure {
  double seconds = NAN;
  double peak_bytes = NAN;    // resident bytes added during the resize, at most
  double frame_bytes = NAN;   // pixels of the resized frames
};

std::vector<std::unique_ptr<bench::BenchFile>>& resize_files() {
  static std::vector<std::unique_ptr<bench::BenchFile>> files;
  return files;
}

std::deque<std::string>& case_names() {
  static std::deque<std::string> names;
  return names;
}

std::vector<std::pair<std::string, Measure>>& measures() {
  static std::vector<std::pair<std::string, Measure>> list;
  return list;
}

double resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Runs in the child.
Measure resize_once(const bench::BenchFile& file, const Form& form) {
  Gif_Record rec{file.bytes.data(), static_cast<uint32_t>(file.bytes.size())};
  Gif_StreamPtr gfs(Gif_FullReadRecord(&rec, READ_KEEP_COMPRESSED, nullptr, quiet));
  for (int i = 0; i < gfs->nimages; ++i) {
    (void)Gif_FullUncompressImage(gfs.get(), gfs->images[i], quiet);
    Gif_ReleaseCompressedImage(gfs->images[i]);
  }
  Gif_CalculateScreenSize(gfs.get(), 0);
  // The first sine pages in about 0.3 MB of the maths library's code, which is no memory
  // that resizing holds.
  benchmark::DoNotOptimize(scale_weight_lanczos3(0.5));
  // Nor are the workers' stacks and allocation arenas, which the first parallel task starts
  // whatever its size: started here, they are part of the floor for every case alike.
  gif_parallel_rows(0, 64, 1, gif_worker_min_pixels, [](int lo, int hi, int) {
    std::vector<double> scratch(size_t(hi - lo) * 64);
    benchmark::DoNotOptimize(scratch.data());
  });
  // Decoding may have peaked higher than the resize will: the peak is counted from here.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  Measure m;
  const double before = resident_bytes();
  const auto start = std::chrono::steady_clock::now();
  resize_stream(gfs.get(), gfs->screen_width * form.scale, gfs->screen_height * form.scale, 0,
                form.method, 0);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  m.peak_bytes = std::max(0.0, double(ru.ru_maxrss) * 1024 - before);
  m.frame_bytes = 0;
  for (int i = 0; i < gfs->nimages; ++i)
    m.frame_bytes += double(gfs->images[i]->width) * gfs->images[i]->height;
  return m;
}

Measure measure_in_child(const bench::BenchFile& file, const Form& form) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Measure m = resize_once(file, form);
    (void)!write(fds[1], &m, sizeof m);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (pid < 0 || read(fds[0], &m, sizeof m) != ssize_t(sizeof m)) m = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return m;
}

void resize_case(benchmark::State& state, const bench::BenchFile* file, const Form* form,
                 const std::string* name) {
  Measure m;
  for (auto _ : state) {
    m = measure_in_child(*file, *form);
    if (!std::isfinite(m.seconds)) {
      state.SkipWithError("the resizing child failed");
      break;
    }
    state.SetIterationTime(m.seconds);
  }
  state.counters["peak_MB"] = m.peak_bytes / (1 << 20);
  state.counters["frames_MB"] = m.frame_bytes / (1 << 20);
  state.counters["peak/frames"] = m.peak_bytes / m.frame_bytes;
  measures().emplace_back(*name, m);
}

void register_cases(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::unique_ptr<bench::BenchFile> file = bench::load_file(path);
    if (!file) continue;
    for (const Form& form : forms) {
      const std::string* name =
          &case_names().emplace_back("resize/tessark/" + file->label + "/" + form.label);
      benchmark::RegisterBenchmark(name->c_str(), resize_case, file.get(), &form, name)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    resize_files().push_back(std::move(file));
  }
}

// The floor is what a resize adds whatever its frames: the smallest peak measured.
void summarize() {
  double worst = NAN, floor = NAN;
  std::string worst_case;
  for (const auto& [name, m] : measures()) {
    if (!std::isfinite(m.peak_bytes) || !(m.frame_bytes > 0)) continue;
    floor = std::isfinite(floor) ? std::min(floor, m.peak_bytes) : m.peak_bytes;
  }
  for (const auto& [name, m] : measures()) {
    if (!std::isfinite(m.peak_bytes) || !(m.frame_bytes > 0)) continue;
    const double ratio = std::max(0.0, m.peak_bytes - floor) / m.frame_bytes;
    if (!std::isfinite(worst) || ratio > worst) worst = ratio, worst_case = name;
  }
  std::printf("resize peak memory vs resized frames (max): %.2f above a floor of %.1f MB (%s)\n",
              worst, floor / (1 << 20), worst_case.c_str());
}

const bool registered = bench::add_area({.order = 60,
                                         .register_cases = register_cases,
                                         .summarize = summarize});

}  // namespace
