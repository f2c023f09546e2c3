// SPDX-License-Identifier: MIT
// The main of every suite: GoogleTest's own, except for its exit status when every case that
// ran was skipped (GTEST_SKIP) and nothing failed: 77, which ctest shows as skipped
// (SKIP_RETURN_CODE), so that a case that could not run is never shown as passed. Anything that
// failed, a case's teardown or the process's own checks at its end included, gives 1 as
// before, however many cases skipped.
#include <gtest/gtest.h>

namespace {

constexpr int kExitSkipped = 77;

bool everyCaseSkipped() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  return unit.Passed() && unit.test_to_run_count() > 0 &&
         unit.skipped_test_count() == unit.test_to_run_count();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && everyCaseSkipped()) return kExitSkipped;
  return rc;
}
