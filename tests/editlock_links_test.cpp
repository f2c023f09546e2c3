// SPDX-License-Identifier: MIT
// Symbolic links named to the application calls: every name of one file finds the same lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "editlock/held_locks.h"
#include "support/editlock_support.h"

namespace {

using tevtest::LockOwner;

class LinksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TEV_OK, tevInit("links test", 0, nullptr)); }
  void SetUp() override {
    tev::editlock::forgetHeldLocks();
    ASSERT_EQ(0, ::mkdir(path("d").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(path("e").c_str(), 0755));
  }
  void TearDown() override { tevReleaseAllMyEditLocks(nullptr); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(0, ::symlink(target.c_str(), path(name).c_str())) << name;
  }
  // The call's code, with its text in *text.
  int get(const std::string& p, std::string* text = nullptr) {
    char* err = nullptr;
    int rc = tevGetEditLock(p.c_str(), "links test", &err);
    if (text != nullptr) *text = err != nullptr ? err : "";
    if (err != nullptr && err != tevGetOutOfMemMsg()) tevFree(err);
    return rc;
  }

  tevtest::TempDir dir_;
};

struct AliasRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // target, link name
  std::string alias;
};

// Each row makes links to d/plan.dat (which is never made: a dangling link locks its target).
const AliasRow kAliases[] = {
    {"beside it", {{"plan.dat", "d/alias.dat"}}, "d/alias.dat"},
    {"a chain of two", {{"plan.dat", "d/a1"}, {"a1", "d/a2"}}, "d/a2"},
    {"from another directory", {{"../d/plan.dat", "e/other"}}, "e/other"},
    {"relative to a linked directory", {{"d", "dl"}, {"../d/plan.dat", "d/up"}}, "dl/up"},
    {"absolute", {{"@/d/plan.dat", "abs"}}, "abs"},
};

TEST_F(LinksTest, EveryAliasFindsTheSameLock) {
  for (const AliasRow& row : kAliases) {
    SCOPED_TRACE(row.name);
    for (const auto& [target, name] : row.links) {
      std::string t = target[0] == '@' ? dir_.path() + target.substr(1) : target;
      ASSERT_NO_FATAL_FAILURE(link(t, name));
    }
    const std::string plan = path("d/plan.dat"), alias = path(row.alias);
    {
      LockOwner other;
      ASSERT_EQ(TEV_OK, other.rc("get " + plan));
      EXPECT_EQ(TEV_ALREADY_LOCKED, get(alias));
      EXPECT_EQ(TEV_OWNED_BY_OTHER, tevConfirmEditLock(alias.c_str(), nullptr));
      EXPECT_EQ(TEV_OWNED_BY_OTHER, tevReleaseEditLock(alias.c_str(), nullptr));
      ASSERT_EQ(TEV_OK, other.rc("release " + plan));
    }
    ASSERT_EQ(TEV_OK, get(alias));
    EXPECT_FALSE(tevtest::exists(alias + ".orvlck"));
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(plan + ".orvlck"));
    ASSERT_NE(nullptr, chain);
    EXPECT_EQ(alias, chain->lockInfo->filePathUsed) << "the caller's name is recorded";
    std::vector<std::string> held = tev::editlock::heldLockPaths();
    ASSERT_EQ(1u, held.size());
    struct stat recorded, real;
    ASSERT_EQ(0, ::stat((held[0] + ".orvlck").c_str(), &recorded)) << held[0];
    ASSERT_EQ(0, ::stat((plan + ".orvlck").c_str(), &real));
    EXPECT_EQ(real.st_ino, recorded.st_ino) << "the registry records the file locked";
    {
      LockOwner other;
      EXPECT_EQ(TEV_ALREADY_LOCKED, other.rc("get " + plan));
    }
    EXPECT_EQ(TEV_OK, tevConfirmEditLock(plan.c_str(), nullptr));
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(alias.c_str(), nullptr));
    EXPECT_FALSE(tevtest::exists(plan + ".orvlck"));
    EXPECT_TRUE(tev::editlock::heldLockPaths().empty());
    for (const auto& link : row.links) ::unlink(path(link.second).c_str());
  }
}

TEST_F(LinksTest, LoopsLongChainsAndMissingDirectoriesAreErrors) {
  // Forty links are followed; the forty-first is one too many.
  std::string previous = "d/plan.dat";
  for (int i = 1; i <= 41; ++i) {
    std::string name = "l" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(link(previous, name));
    previous = name;
  }
  EXPECT_EQ(TEV_OK, get(path("l40")));
  EXPECT_TRUE(tevtest::exists(path("d/plan.dat.orvlck")));
  std::string text;
  EXPECT_EQ(TEV_SYSTEM_ERROR, get(path("l41"), &text));
  EXPECT_EQ("Too many levels of symbolic links", text);

  ASSERT_NO_FATAL_FAILURE(link("b", "a"));
  ASSERT_NO_FATAL_FAILURE(link("a", "b"));
  EXPECT_EQ(TEV_SYSTEM_ERROR, get(path("a"), &text));
  EXPECT_EQ("Too many levels of symbolic links", text);

  ASSERT_NO_FATAL_FAILURE(link("missing/plan.dat", "nowhere"));
  EXPECT_EQ(TEV_SYSTEM_ERROR, get(path("nowhere"), &text));
  EXPECT_EQ("No such file or directory", text);
  EXPECT_FALSE(tevtest::exists(path("nowhere.orvlck")));

  // A link to a directory locks nothing; one to a Lock-Stake file is refused as that file is.
  ASSERT_NO_FATAL_FAILURE(link("d", "dir"));
  EXPECT_EQ(TEV_IS_DIRECTORY, get(path("dir"), &text));
  EXPECT_EQ("Lock on the file path \"" + path("dir") + "\" is refused since it is a directory.",
            text);
  ASSERT_NO_FATAL_FAILURE(link("d/plan.dat.orvlck", "stake"));
  EXPECT_EQ(TEV_IS_LOCK_STAKE, get(path("stake")));
}

// The hierarchy calls act on the Lock-Stake file of the name they are given, link or not.
TEST_F(LinksTest, ReleaseOneActsOnTheNameItIsGiven) {
  ASSERT_NO_FATAL_FAILURE(link("plan.dat", "d/alias.dat"));
  LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("get " + path("d/plan.dat")));
  std::string out;
  tevtest::run({tevtest::binPath("hierarchy_helper"), "release-one", path("d/alias.dat"), "5"},
               &out);
  EXPECT_TRUE(tevtest::exists(path("d/plan.dat.orvlck"))) << out;
}

// In a directory that others than its owner may write (/tmp, a group's shared directory), a
// link that neither the caller nor the directory's owner owns is not followed: anyone who may
// write there could otherwise make root's lock, and later its removal, land anywhere.
TEST_F(LinksTest, ForeignLinkInADirectoryOthersMayWriteIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own links as another user";
  struct Row {
    const char* name;
    mode_t mode;
    bool followed;
  };
  const Row rows[] = {
      {"sticky, everyone writes", 01777, false},
      {"everyone writes", 0777, false},
      {"group writes, set-group-id", 02775, false},
      {"group writes", 0770, false},
      {"only its owner writes", 0755, true},
  };
  ASSERT_NO_FATAL_FAILURE(link(path("secret/x"), "d/foreign"));
  ASSERT_EQ(0, ::lchown(path("d/foreign").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::mkdir(path("secret").c_str(), 0700));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, ::chmod(path("d").c_str(), row.mode));
    std::string text;
    int rc = get(path("d/foreign"), &text);
    EXPECT_EQ(tevtest::exists(path("secret/x.orvlck")), row.followed);
    EXPECT_FALSE(tevtest::exists(path("d/foreign.orvlck")));
    if (row.followed) {
      EXPECT_EQ(TEV_OK, rc) << text;
      EXPECT_EQ(TEV_OK, tevReleaseEditLock(path("d/foreign").c_str(), nullptr));
      EXPECT_FALSE(tevtest::exists(path("secret/x.orvlck")));
      continue;
    }
    EXPECT_EQ(TEV_SYSTEM_ERROR, rc);
    EXPECT_EQ("Lock on the file path \"" + path("d/foreign") +
                  "\" is refused since the symbolic link \"" + path("d/foreign") +
                  "\" is in a directory that others than its owner may write, and belongs "
                  "neither to you nor to the directory's owner",
              text);
  }
  // The directory's owner's link, and the caller's own, are followed.
  ASSERT_EQ(0, ::chmod(path("d").c_str(), 02775));
  ASSERT_NO_FATAL_FAILURE(link(path("plan.dat"), "d/own"));
  EXPECT_EQ(TEV_OK, get(path("d/own")));
  EXPECT_TRUE(tevtest::exists(path("plan.dat.orvlck")));
}

// A release under a link releases the lock this process took under that name, even once the
// link leads elsewhere; the file it leads to now is left alone.
TEST_F(LinksTest, ReleaseThroughARetargetedLinkReleasesTheLockTakenThroughIt) {
  const std::string link1 = path("d/link.dat"), t1 = path("d/t1.dat"), t2 = path("d/t2.dat");
  struct Row {
    const char* name;
    const char* newTarget;  // where the link leads at the release; null: the link is gone
  };
  const Row rows[] = {
      {"pointed at another file", "t2.dat"},
      {"pointed into a missing directory", "missing/t2.dat"},
      {"replaced by nothing", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(link("t1.dat", "d/link.dat"));
    ASSERT_EQ(TEV_OK, get(link1));
    ASSERT_TRUE(tevtest::exists(t1 + ".orvlck"));
    ASSERT_EQ(0, ::unlink(link1.c_str()));
    if (row.newTarget != nullptr) {
      ASSERT_NO_FATAL_FAILURE(link(row.newTarget, "d/link.dat"));
    }
    LockOwner other;
    ASSERT_EQ(TEV_OK, other.rc("get " + t2));
    char* text = nullptr;
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(link1.c_str(), &text)) << (text ? text : "");
    if (text != nullptr) tevFree(text);
    EXPECT_FALSE(tevtest::exists(t1 + ".orvlck")) << "the lock taken through the link";
    EXPECT_TRUE(tevtest::exists(t2 + ".orvlck")) << "the other process's lock";
    EXPECT_TRUE(tev::editlock::heldLockPaths().empty());
    EXPECT_EQ(TEV_OK, other.rc("release " + t2));
    ::unlink(link1.c_str());
  }
  // Released under its own path, the lock is gone and the link's name leads where it leads now.
  ASSERT_NO_FATAL_FAILURE(link("t1.dat", "d/link.dat"));
  ASSERT_EQ(TEV_OK, get(link1));
  ASSERT_EQ(TEV_OK, tevReleaseEditLock(t1.c_str(), nullptr));
  ASSERT_EQ(0, ::unlink(link1.c_str()));
  ASSERT_NO_FATAL_FAILURE(link("t2.dat", "d/link.dat"));
  ASSERT_EQ(TEV_OK, get(t2));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(link1.c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(t2 + ".orvlck"));
}

}  // namespace
