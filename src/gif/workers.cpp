// Worker threads shared by every pass.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gif_internal.h"

namespace {

class CompressPool {
 public:
  explicit CompressPool(int threads) : limit_(size_t(threads) * 2) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() + running_ < limit_; });
    queue_.push_back(std::move(task));
    ready_.notify_one();
  }

  void finish() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running_;
      room_.notify_all();
    }
  }

  size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  std::vector<std::thread> workers_;  // run for the whole process
};

// Started on first use and never stopped: workers wait idle, and exit ends them.
CompressPool* pool() {
  static CompressPool* p = gif_thread_count() > 1 ? new CompressPool(gif_thread_count()) : nullptr;
  return p;
}

}  // namespace

int gif_thread_count() {
  static const int count = [] {
    if (const char* env = std::getenv("TESSARK_THREADS")) {
      char* end = nullptr;
      const long n = std::strtol(env, &end, 10);
      if (end != env && *end == '\0' && n >= 1) return int(std::min(n, 64L));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 8u));
  }();
  return count;
}

void gif_run_later(std::function<void()> task, uint64_t pixels) {
  if (CompressPool* p = pool(); p && pixels >= gif_worker_min_pixels)
    p->submit(std::move(task));
  else
    task();
}

void gif_compress_finish() {
  if (CompressPool* p = pool()) p->finish();
}
