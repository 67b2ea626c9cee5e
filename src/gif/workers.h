// Worker threads shared by every pass: compression, decoding ahead, the optimizer's trials and
// resizing. A task owns or copies what it reads, and each caller makes the result the same
// whichever worker runs it, so no output byte depends on the count.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

// Work on fewer pixels than this costs less done on the spot than handed to a worker and
// waited for: many tiny frames would spend their time waking threads.
constexpr uint64_t gif_worker_min_pixels = 16384;

// How many threads share the work; 1 is the sequential mode, where every task runs on the
// calling thread at once. Fixed at first use: by gif_set_worker_count, else TESSARK_THREADS=N,
// else one per core, at most 8.
int gif_worker_count();

// Sets the count from here on, as a test or an embedding program wants it. Waits for pending
// work first; must not race other calls into this module.
void gif_set_worker_count(int count);

// Runs task, which covers `pixels` pixels, on a worker when there is more than one and the task
// is worth one, else at once. Waits while a few tasks per worker are pending, which bounds
// memory. Tasks must not call into this module.
void gif_run_later(std::function<void()> task, uint64_t pixels);

// Waits until every task given to gif_run_later is done.
void gif_wait_all();

// Calls fn(a, b, worker) over rows [lo, hi) in chunks of `chunk` rows, on the workers and the
// calling thread together, when the `pixels` they cover are worth it, and returns once all are
// done. worker lies in [0, gif_worker_count()) and no two calls running at once share one, so
// fn may keep scratch memory per worker.
using gif_rows_fn = std::function<void(int lo, int hi, int worker)>;
void gif_parallel_rows(int lo, int hi, int chunk, uint64_t pixels, const gif_rows_fn& fn);

// Tasks handed to worker threads so far, so that a test can tell it reached them.
uint64_t gif_worker_tasks();

// The signals that come from outside the program: all but the faults a thread raises itself.
// Workers start with them blocked, so that a thread which holds them back holds them for the
// whole process.
void gif_outside_signals(sigset_t* set);
