// SPDX-License-Identifier: MIT
// Several users sharing the locks of one tree: a lock taken by one user is taken over by another
// once its holder is dead, provided the tree's files stay group-writable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/editlock_support.h"

namespace {

using tevtest::LockOwner;

constexpr gid_t kSharedGroup = 100;

// The helper as another user of the shared group, under the given umask.
std::vector<std::string> asUser(uid_t uid, const char* umask) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(kSharedGroup),
          "--clear-groups", "sh", "-c", std::string("umask ") + umask + "; exec \"$0\""};
}

class SharedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to run helpers as other users";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(shared().c_str(), 0775));
    ASSERT_EQ(0, ::chown(shared().c_str(), 0, kSharedGroup));
    ASSERT_EQ(0, ::chmod(shared().c_str(), 02775));
  }
  std::string shared() const { return dir_.file("shared"); }
  std::string path() const { return shared() + "/plan.dat"; }

  tevtest::TempDir dir_;
};

TEST_F(SharedTreeTest, GroupWritableLocksPassBetweenUsers) {
  LockOwner first({}, asUser(65534, "002"));
  ASSERT_EQ(TEV_OK, first.rc("get " + path())) << first.lastText();
  struct stat st;
  ASSERT_EQ(0, ::stat((path() + ".orvlck").c_str(), &st));
  EXPECT_EQ(0664u, st.st_mode & 0777);
  EXPECT_EQ(65534u, st.st_uid);

  LockOwner second({}, asUser(1, "002"));
  EXPECT_EQ(TEV_ALREADY_LOCKED, second.rc("get " + path()));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, second.rc("release " + path()));
  first.kill();
  EXPECT_EQ(TEV_OK, second.rc("get " + path())) << second.lastText();
  EXPECT_EQ(TEV_OK, second.rc("confirm " + path()));
  EXPECT_EQ(TEV_OK, second.rc("release " + path()));
  EXPECT_TRUE(tevtest::listDir(shared()).empty());
}

// With a umask that takes group write away, the next user cannot take the lock over; that is
// why a shared tree wants umask 002.
TEST_F(SharedTreeTest, PrivateUmaskKeepsOthersOut) {
  LockOwner first({}, asUser(65534, "022"));
  ASSERT_EQ(TEV_OK, first.rc("get " + path()));
  first.kill();
  LockOwner second({}, asUser(1, "002"));
  EXPECT_EQ(TEV_SYSTEM_ERROR, second.rc("get " + path()));
  EXPECT_EQ("Permission denied", second.lastText());
  EXPECT_TRUE(tevtest::exists(path() + ".orvlck"));
}

// Under umask 022 another user's stake cannot be opened for writing, but it can be read: a live
// holder is an answer, not a failure. Only a change the caller may not make fails.
TEST_F(SharedTreeTest, AnotherUsersLiveLockIsAnsweredFromReadingIt) {
  LockOwner first({}, asUser(65534, "022"));
  ASSERT_EQ(TEV_OK, first.rc("get " + path()));
  const std::string before = tevtest::readFile(path() + ".orvlck");
  LockOwner second({}, asUser(1, "002"));
  struct Row {
    const char* command;
    int rc;
    const char* text;
  } rows[] = {
      {"get", TEV_ALREADY_LOCKED, "File is already locked by some other process."},
      {"release", TEV_OWNED_BY_OTHER, "Edit Lock is owned by some other process."},
      {"confirm", TEV_OWNED_BY_OTHER, "Edit Lock is owned by some other process."},
      {"action 6", TEV_ALREADY_LOCKED, "File is already locked by some other process."},
      {"steal", TEV_SYSTEM_ERROR, "Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(row.rc, second.rc(std::string(row.command) + " " + path()));
    EXPECT_EQ(row.text, second.lastText());
  }
  EXPECT_EQ(before, tevtest::readFile(path() + ".orvlck"));
  EXPECT_EQ(TEV_OK, first.rc("confirm " + path()));
}

}  // namespace
