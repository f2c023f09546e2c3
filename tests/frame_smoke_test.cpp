/*
 * Checks that a successful tevInit keeps the caller's error pointer.
 */
#include <gtest/gtest.h>

#include "frame/errors.h"

TEST(ErrorSlot, SuccessLeavesSlotUntouched) {
  char sentinel[] = "earlier";
  char* slot = sentinel;
  EXPECT_EQ(TEV_OK, tevInit("smoke", 0, &slot));
  // Compares addresses, so even a reset to null fails.
  EXPECT_EQ(sentinel, slot);
}
