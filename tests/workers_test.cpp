// The worker module: every task and every row runs once, scratch per worker is never shared,
// and the sequential mode runs everything on the calling thread at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gif_internal.h"

namespace {

// The parameter is the worker count. TearDown goes back to one worker, so a count of four doesn't
// leak into the next test.
class Workers : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { gif_set_worker_count(GetParam()); }
  void TearDown() override { gif_set_worker_count(1); }
};

TEST_P(Workers, EveryTaskRunsOnceBeforeWaitAllReturns) {
  EXPECT_EQ(gif_worker_count(), GetParam());
  std::vector<std::atomic<int>> runs(200);
  // Indexes 0, 3, 6 and so on pass a size one below gif_worker_min_pixels, the others exactly
  // that, so both sides of the limit are covered.
  for (size_t i = 0; i < runs.size(); ++i)
    gif_run_later([&runs, i] { runs[i].fetch_add(1); },
                  i % 3 ? gif_worker_min_pixels : gif_worker_min_pixels - 1);
  gif_wait_all();
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST_P(Workers, RowsRunOnceWithScratchOfTheirOwn) {
  const int count = gif_worker_count();
  // Plain ints suffice while no row is handed out twice; the join makes them readable afterwards.
  std::vector<int> seen(1000);
  std::vector<std::atomic<int>> busy(static_cast<size_t>(count));
  std::atomic<bool> shared{false};
  const int rows = int(seen.size());
  // Starting at 7, off any multiple of 16, shows that rows 0 to 6 stay untouched.
  gif_parallel_rows(7, rows, 16, gif_worker_min_pixels, [&](int lo, int hi, int worker) {
    ASSERT_GE(worker, 0);
    ASSERT_LT(worker, count);
    // fetch_add returns the old value, so nonzero means another call with this index is still
    // running.
    if (busy[size_t(worker)].fetch_add(1) != 0) shared = true;
    for (int y = lo; y < hi; ++y) ++seen[size_t(y)];
    busy[size_t(worker)].fetch_sub(1);
  });
  EXPECT_FALSE(shared);
  for (int y = 0; y < rows; ++y) EXPECT_EQ(seen[size_t(y)], y >= 7 ? 1 : 0) << y;
}

INSTANTIATE_TEST_SUITE_P(Counts, Workers, testing::Values(1, 4));

TEST(WorkersSequential, RunsOnTheCallingThreadAtOnce) {
  gif_set_worker_count(1);
  const std::thread::id here = std::this_thread::get_id();
  bool ran = false;
  // No gif_wait_all follows: the task must have finished when the call returns.
  gif_run_later([&] { ran = std::this_thread::get_id() == here; }, uint64_t(1) << 30);
  EXPECT_TRUE(ran);
  int calls = 0;
  gif_parallel_rows(0, 500, 8, uint64_t(1) << 30, [&](int lo, int hi, int worker) {
    EXPECT_EQ(std::this_thread::get_id(), here);
    EXPECT_EQ(worker, 0);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 500);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
