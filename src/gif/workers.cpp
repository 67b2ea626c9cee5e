#include "workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Set on the pool's threads, so that sanitizer builds catch a task that would wait for
// itself.
thread_local bool on_worker = false;
std::atomic<uint64_t> submitted{0};

class Pool {
 public:
  // Workers take no signals: the main thread alone decides when one may end the program
  // (not in the middle of changing a file). They inherit the mask they start with.
  explicit Pool(int threads) : limit_(size_t(threads) * 2) {
    sigset_t outside, old;
    gif_outside_signals(&outside);
    pthread_sigmask(SIG_BLOCK, &outside, &old);
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void submit(std::function<void()> task) {
    submitted.fetch_add(1, std::memory_order_relaxed);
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
    on_worker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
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
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

std::mutex setup_mutex;
std::atomic<int> chosen_count{0};  // 0: not decided yet
Pool* the_pool = nullptr;          // started on first use; see pool()

// Every count goes through here.
int usable_count(long wanted) {
#ifdef __EMSCRIPTEN__
  (void)wanted;
  return 1;  // the WebAssembly build has no threads
#else
  return int(std::clamp(wanted, 1L, 64L));
#endif
}

int default_count() {
  if (const char* env = std::getenv("TESSARK_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1) return usable_count(n);
  }
  return usable_count(std::min(long(std::thread::hardware_concurrency()), 8L));
}

// Never stopped at exit: idle workers wait, and the process's end ends them, even when it
// comes from a worker.
Pool* pool() {
  const int count = gif_worker_count();
  if (count == 1) return nullptr;
  std::lock_guard lock(setup_mutex);
  if (!the_pool) the_pool = new Pool(count);
  return the_pool;
}

// One gif_parallel_rows call: the next chunk to hand out and the chunks being computed.
// Shared with its helper tasks, which may start after the call returned and then find no rows.
struct RowShare {
  std::mutex mutex;
  std::condition_variable idle;
  int next, hi, chunk;
  int busy = 0;
  const gif_rows_fn* fn;

  void take(int worker) {
    for (;;) {
      int a;
      {
        std::lock_guard lock(mutex);
        if (next >= hi) return;
        a = next;
        next = std::min(hi, a + chunk);
        ++busy;
      }
      (*fn)(a, std::min(hi, a + chunk), worker);
      std::lock_guard lock(mutex);
      if (--busy == 0) idle.notify_all();
    }
  }
};

}  // namespace

int gif_worker_count() {
  if (const int n = chosen_count.load(std::memory_order_acquire)) return n;
  std::lock_guard lock(setup_mutex);
  if (chosen_count.load(std::memory_order_relaxed) == 0)
    chosen_count.store(default_count(), std::memory_order_release);
  return chosen_count.load(std::memory_order_relaxed);
}

void gif_set_worker_count(int count) {
  assert(!on_worker && count >= 1);
  std::lock_guard lock(setup_mutex);
  if (the_pool) {
    the_pool->finish();
    delete std::exchange(the_pool, nullptr);
  }
  chosen_count.store(usable_count(count), std::memory_order_release);
}

void gif_run_later(std::function<void()> task, uint64_t pixels) {
  assert(!on_worker);
  if (Pool* p = pixels >= gif_worker_min_pixels ? pool() : nullptr)
    p->submit(std::move(task));
  else
    task();
}

void gif_wait_all() {
  assert(!on_worker);
  std::lock_guard lock(setup_mutex);
  if (the_pool) the_pool->finish();
}

uint64_t gif_worker_tasks() { return submitted.load(std::memory_order_relaxed); }

void gif_parallel_rows(int lo, int hi, int chunk, uint64_t pixels, const gif_rows_fn& fn) {
  assert(!on_worker && chunk >= 1);
  if (hi <= lo) return;
  Pool* p = pixels >= gif_worker_min_pixels ? pool() : nullptr;
  const int helpers = p ? std::min(gif_worker_count() - 1, (hi - lo - 1) / chunk) : 0;
  if (helpers <= 0) {
    fn(lo, hi, 0);
    return;
  }
  auto share = std::make_shared<RowShare>();
  share->next = lo;
  share->hi = hi;
  share->chunk = chunk;
  share->fn = &fn;
  for (int w = 1; w <= helpers; ++w) p->submit([share, w] { share->take(w); });
  share->take(0);
  std::unique_lock lock(share->mutex);
  share->idle.wait(lock, [&] { return share->busy == 0; });
}

void gif_outside_signals(sigset_t* set) {
  sigfillset(set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(set, sig);
}
