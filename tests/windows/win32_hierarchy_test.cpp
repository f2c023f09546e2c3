// SPDX-License-Identifier: MIT
// The walk of a directory hierarchy on Windows, over directories read with FindFirstFileA and
// reached through directory handles: a dead owner's lock is released, a live one is kept.
#include <gtest/gtest.h>

#include <string>

#include "support/lock_stake_fixture.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

TEST(Win32Hierarchy, ReleasesTheLocksOfDeadOwnersOnly) {
  tevtest::TempDir top;
  ASSERT_TRUE(CreateDirectoryA(top.file("sub").c_str(), nullptr));
  const std::string dead = top.file("sub/dead.dat");
  const std::string mine = top.file("mine.dat");
  tevtest::writeFile(dead, "x");
  tevtest::writeFile(mine, "x");
  tevtest::StakeOwner gone = tevtest::selfStakeOwner();
  gone.pid = tevtest::kNeverAPid;
  tevtest::writeLockStake(dead, {gone});
  char* err = nullptr;
  ASSERT_EQ(TEV_OK, tevGetEditLock(mine.c_str(), "kept", &err));

  EXPECT_EQ(TEV_OK, tevListEditLocksInDirHier(top.path().c_str(), &err));
  EXPECT_TRUE(tevtest::exists(dead + ".orvlck"));
  EXPECT_EQ(TEV_OK, tevReleaseEditLocksInDirHier(top.path().c_str(), TEV_RELEASE_IF_DEAD, &err));
  tevFree(err);
  EXPECT_FALSE(tevtest::exists(dead + ".orvlck"));
  EXPECT_TRUE(tevtest::exists(mine + ".orvlck"));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(mine.c_str(), &err));
}

}  // namespace
