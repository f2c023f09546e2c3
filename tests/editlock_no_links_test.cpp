// SPDX-License-Identifier: MIT
// Edit Locks where the file system has no hard links (exFAT and FAT media, some SMB and FUSE file
// systems): first made so on ext4 by the fault shim, then on a real exFAT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "editlock/engine.h"
#include "support/editlock_support.h"

namespace {

using tevtest::LockOwner;

// Lock cycles that every way of putting a new stake in place must carry: a new lock, a live
// contender refused, a killed holder taken over, a steal, a release; no leftovers.
void exerciseLocks(const std::string& dir, const std::vector<std::string>& env) {
  const std::string path = dir + "/plan.dat";
  const std::string stake = path + ".orvlck";
  LockOwner first(env), second(env);
  ASSERT_EQ(TEV_OK, first.rc("get " + path)) << first.lastText();
  EXPECT_EQ(TEV_OK, first.rc("confirm " + path));
  EXPECT_EQ(TEV_ALREADY_LOCKED, second.rc("get " + path));
  EXPECT_NE(nullptr, tevtest::parseStake(tevtest::readFile(stake)));
  first.kill();
  EXPECT_EQ(TEV_OK, second.rc("get " + path)) << second.lastText();
  LockOwner third(env);
  EXPECT_EQ(TEV_OK, third.rc("steal " + path)) << third.lastText();
  EXPECT_EQ(TEV_OWNED_BY_OTHER, second.rc("confirm " + path));
  EXPECT_EQ(TEV_OK, third.rc("release " + path));
  EXPECT_FALSE(tevtest::exists(stake));
  // A second lock on the same file system goes the way the first found.
  EXPECT_EQ(TEV_OK, third.rc("get " + dir + "/other.dat"));
  EXPECT_EQ(TEV_OK, third.rc("releaseall"));
  for (const std::string& name : tevtest::listDir(dir)) {
    // A rename over a stake that another process holds open leaves a hidden file on FUSE.
    EXPECT_EQ(0u, name.find(".fuse_hidden")) << name;
  }
}

struct WayRow {
  const char* name;
  std::vector<std::string> shim;
};

class NoHardLinksTest : public ::testing::TestWithParam<WayRow> {
 protected:
  tevtest::TempDir dir_;
};

TEST_P(NoHardLinksTest, LocksWorkWithoutHardLinks) {
  exerciseLocks(dir_.path(), tevtest::faultShim(GetParam().shim));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NoHardLinksTest,
    ::testing::Values(
        WayRow{"unnamed_file_renamed", {"TEV_SHIM_NO_LINK=1"}},
        WayRow{"named_file_renamed", {"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_NO_LINK=1"}},
        WayRow{"created_in_place",
               {"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_NO_LINK=1", "TEV_SHIM_NO_RENAME2=1"}}),
    [](const ::testing::TestParamInfo<WayRow>& info) { return info.param.name; });

// A stake that is empty or lacks its last line end is being written in place (or its writer was
// killed a moment ago): it counts as locked, never as malformed, until it is a few seconds old;
// one dated further ahead than hosts' clocks differ is no write in progress. A forced release
// without filter removes it whatever its age: it names no owner.
TEST(StakeWrittenInPlace, YoungIncompleteStakeIsLockedOldOneIsMalformed) {
  ASSERT_EQ(TEV_OK, tevInit("no links test", 0, nullptr));
  tevtest::TempDir dir;
  const std::string path = dir.file("plan.dat");
  const std::string stake = path + ".orvlck";
  LockOwner writer;
  ASSERT_EQ(TEV_OK, writer.rc("get " + dir.file("whole.dat")));
  const std::string whole = tevtest::readFile(dir.file("whole.dat.orvlck"));
  auto dateBy = [&](long seconds) {
    struct timeval when[2] = {{::time(nullptr) + seconds, 0}, {::time(nullptr) + seconds, 0}};
    ASSERT_EQ(0, ::utimes(stake.c_str(), when));
  };
  for (const std::string& bytes : {std::string(), whole.substr(0, whole.size() / 2),
                                   whole.substr(0, whole.size() - 1)}) {
    SCOPED_TRACE(bytes.size());
    tevtest::writeFile(stake, bytes);
    for (int action : {TEV_GET_DETAILS, TEV_GET_LOCK}) {
      tevLockStake* chain = nullptr;
      EXPECT_EQ(TEV_ALREADY_LOCKED,
                tevEditLockAction(path.c_str(), nullptr, action, 0, nullptr, &chain, nullptr))
          << "action " << action;
    }
    for (long seconds : {-60L, 3600L}) {
      SCOPED_TRACE(seconds);
      ASSERT_NO_FATAL_FAILURE(dateBy(seconds));
      EXPECT_EQ(TEV_MALFORMED_STAKE,
                tevEditLockAction(path.c_str(), nullptr, TEV_GET_LOCK, 0, nullptr, nullptr,
                                  nullptr));
    }
    ASSERT_NO_FATAL_FAILURE(dateBy(0));
    EXPECT_EQ(TEV_OK, tevEditLockAction(path.c_str(), nullptr, TEV_FORCE_RELEASE, 0, nullptr,
                                        nullptr, nullptr));
    EXPECT_FALSE(tevtest::exists(stake));
  }
}

// A writer in place killed halfway leaves a stake that holds the path for a few seconds only.
TEST(StakeWrittenInPlace, WriterKilledHalfwayHoldsThePathBriefly) {
  tevtest::TempDir dir;
  const std::string path = dir.file("plan.dat");
  LockOwner victim(tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_NO_LINK=1",
                                       "TEV_SHIM_NO_RENAME2=1", "TEV_SHIM_PAUSE=write",
                                       // The first write is to the file a link would have put
                                       // in place, before the link is found missing.
                                       "TEV_SHIM_PAUSE_SKIP=1"}));
  victim.send("get " + path + " " + std::string(3000, 'r'));
  ASSERT_EQ("paused write", victim.readLine());
  victim.kill();
  LockOwner next;
  EXPECT_EQ(TEV_ALREADY_LOCKED, next.rc("get " + path));
  std::string stake = path + ".orvlck";
  struct timeval old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(0, ::utimes(stake.c_str(), old));
  EXPECT_EQ(TEV_MALFORMED_STAKE, next.rc("get " + path));
  EXPECT_EQ(TEV_OK, next.rc("action 5 " + path));
  EXPECT_EQ(TEV_OK, next.rc("get " + path));
}

// The way found for a file system is remembered: the next new lock there is written in place
// at once, without first writing a file that a link would have put in place.
TEST(StakeWrittenInPlace, TheWayFoundIsRememberedForTheFileSystem) {
  tevtest::TempDir dir;
  // The first get writes twice (the file for a link, then in place); the second get's first
  // write is the third.
  LockOwner owner(tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_NO_LINK=1",
                                      "TEV_SHIM_NO_RENAME2=1", "TEV_SHIM_PAUSE=write",
                                      "TEV_SHIM_PAUSE_SKIP=2"}));
  ASSERT_EQ(TEV_OK, owner.rc("get " + dir.file("a.dat")));
  owner.send("get " + dir.file("b.dat"));
  ASSERT_EQ("paused write", owner.readLine());
  EXPECT_EQ((std::vector<std::string>{"a.dat.orvlck", "b.dat.orvlck"}),
            tevtest::listDir(dir.path()));
  owner.send("go");
  EXPECT_EQ("rc 0", owner.readLine());
}

// A real exFAT through exfat-fuse, which wants a block device: an image on a loop device.
class ExfatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: exFAT needs root to set up a loop device";
    for (const char* need : {"/dev/fuse", "/dev/loop-control", "/usr/sbin/mkfs.exfat",
                             "/usr/sbin/mount.exfat-fuse"}) {
      if (!tevtest::exists(need)) GTEST_SKIP() << "SKIPPED: exFAT suite needs " << need;
    }
    const std::string image = work_.file("exfat.img");
    mount_ = work_.file("mnt");
    ASSERT_EQ(0, ::mkdir(mount_.c_str(), 0755));
    ASSERT_EQ(0, tevtest::run({"truncate", "-s", "16M", image}));
    std::string out;
    if (tevtest::run({"mkfs.exfat", image}, &out) != 0) {
      GTEST_SKIP() << "SKIPPED: mkfs.exfat failed: " << out;
    }
    if (tevtest::run({"losetup", "--find", "--show", image}, &out) != 0 || out.empty()) {
      GTEST_SKIP() << "SKIPPED: no loop device: " << out;
    }
    loop_ = out.substr(0, out.find('\n'));
    if (tevtest::run({"mount.exfat-fuse", loop_, mount_}, &out) != 0) {
      GTEST_SKIP() << "SKIPPED: mount.exfat-fuse failed: " << out;
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) tevtest::run({"umount", mount_});
    if (!loop_.empty()) tevtest::run({"losetup", "-d", loop_});
  }

  tevtest::TempDir work_;
  std::string mount_;
  std::string loop_;
  bool mounted_ = false;
};

TEST_F(ExfatTest, LocksWorkOnExfat) { exerciseLocks(mount_, {}); }

}  // namespace
