// The main of every test program: each case starts with the driver as a fresh process has it.
// The programs that run the passes in-process (TESSARK_TEST_WORKERS) do so on that many
// workers, so that the thread checker sees the work shared, and bytes that would depend on
// the count show against the fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gif_internal.h"
#include "tessark.h"

namespace {

class FreshDriver : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    reset_driver_state();
    tasks_ = gif_worker_tasks();
  }
  void OnTestEnd(const testing::TestInfo& t) override {
    if (std::getenv("TESSARK_SHOW_WORKER_TASKS"))
      std::printf("worker tasks %s.%s %llu\n", t.test_suite_name(), t.name(),
                  (unsigned long long)(gif_worker_tasks() - tasks_));
  }
  uint64_t tasks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshDriver);
#if defined(TESSARK_TEST_WORKERS)
  gif_set_worker_count(TESSARK_TEST_WORKERS);
  // A forked death test would inherit the pool but not its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  return RUN_ALL_TESTS();
}
