// SPDX-License-Identifier: MIT
// A take-over that loses its lock halfway, as an NFS client does once it was cut off for longer
// than the server's lease: the server forgets its locks, another client may take the path over
// meanwhile, and every lock the cut-off client asks for afterwards fails with EIO. The fault shim
// plays the cut: the take-over stops at a chosen call, loses its locks there, and resumes once
// the test has let another process act.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/editlock_support.h"
#include "support/lock_stake_fixture.h"

namespace {

using tevtest::LockOwner;

std::string ownHostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class LostLockTest : public ::testing::Test {
 protected:
  // A stake whose holder is dead: the next get takes it over.
  void SetUp() override {
    tevtest::StakeOwner dead;
    dead.host = ownHostName();
    dead.pid = tevtest::kNeverAPid;
    dead.creationTime = 1000;
    tevtest::writeLockStake(path(), {dead});
    before_ = tevtest::readFile(stake());
  }
  std::string path() const { return dir_.file("plan.dat"); }
  std::string stake() const { return path() + ".orvlck"; }

  // A take-over that stops at call, losing its locks there.
  std::unique_ptr<LockOwner> cutOffAt(const std::string& call, const std::string& name = "") {
    std::vector<std::string> options = {"TEV_SHIM_PAUSE=" + call, "TEV_SHIM_LOSE_LOCKS=1"};
    if (!name.empty()) options.push_back("TEV_SHIM_PAUSE_NAME=" + name);
    auto owner = std::make_unique<LockOwner>(tevtest::faultShim(options));
    owner->send("get " + path());
    EXPECT_EQ("paused " + call, owner->readLine());
    return owner;
  }

  tevtest::TempDir dir_;
  std::string before_;
};

// Cut off after the new text was written and before the rename: the lock is gone before the
// rename, which therefore does not happen.
TEST_F(LostLockTest, LockLostBeforeTheRenameStopsTheTakeOver) {
  auto cut = cutOffAt("write");
  cut->send("");
  std::string answer = cut->readLine();
  EXPECT_EQ(0u, answer.find("rc " + std::to_string(TEV_SYSTEM_ERROR))) << answer;
  EXPECT_NE(std::string::npos, answer.find("lost")) << answer;
  EXPECT_EQ(before_, tevtest::readFile(stake()));
  EXPECT_NE(TEV_OK, cut->rc("confirm " + path()));
}

// Cut off inside the rename: another process took the path over meanwhile, and the late rename
// replaced its stake. The cut-off take-over learns of the loss right after, reports it and takes
// its stake away again, so that no stake names a process that was told it holds nothing; the
// other holder's confirm then tells it that it lost the lock before it commits anything.
TEST_F(LostLockTest, LockLostAcrossTheRenameIsReportedAndUndone) {
  auto cut = cutOffAt("rename", "plan.dat.orvlck");
  LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("get " + path())) << other.lastText();
  cut->send("");
  std::string answer = cut->readLine();
  EXPECT_EQ(0u, answer.find("rc " + std::to_string(TEV_SYSTEM_ERROR))) << answer;
  EXPECT_NE(TEV_OK, cut->rc("confirm " + path()));
  EXPECT_NE(TEV_OK, other.rc("confirm " + path()))
      << "both processes would believe they hold the lock";
  if (tevtest::exists(stake())) {
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(stake()));
    ASSERT_NE(nullptr, chain);
    EXPECT_NE(static_cast<uint32_t>(cut->pid()), chain->owner->process->pid);
  }
}

}  // namespace
