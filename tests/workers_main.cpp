// The main of the test programs that run the program's passes in-process: on four workers, so
// that the thread checker sees the work shared, and bytes that depend on the count show up
// against the fixtures.
#include <gtest/gtest.h>

#include "gif_internal.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gif_set_worker_count(4);
  // A forked death test would inherit the pool but not its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
