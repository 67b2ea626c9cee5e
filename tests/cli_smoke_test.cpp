/*
 * Checks that the tessark binary can be started.
 */
#include <gtest/gtest.h>

#include "cli.h"

TEST(Cli, BinaryRuns) {
  testsupport::CliResult r = testsupport::run_tessark({.args = {"--version"}});
  // Any other status passes, even a failing one.
  EXPECT_NE(r.status, 127) << "binary not found at " << testsupport::tessark_path();
}
