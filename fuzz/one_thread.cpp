// libFuzzer's comparison tracing is shared by every thread, and worker threads contending for
// it make one input run ten times slower or worse, past the fuzzer's time limit. Fuzzed inputs
// run on one thread unless TESSARK_THREADS says otherwise; races are the thread checker's job,
// in the test suite.
#include <cstdlib>

#include "gif_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("TESSARK_THREADS")) gif_set_worker_count(1);
  return 0;
}
