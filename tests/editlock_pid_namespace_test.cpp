// SPDX-License-Identifier: MIT
// Holders and contenders in different PID namespaces under one host name, as containers that
// share a volume and a host name are (a pod, --network host, a sandbox): a process id names
// another process, or none, on the other side, so only the holder's lock on its Lock-Stake file
// can tell whether it lives. Each case: refused while the holder lives, taken over once it is
// killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/editlock_support.h"

namespace {

using tevtest::LockOwner;

// A PID namespace of its own with its own /proc; killing unshare kills everything inside.
const std::vector<std::string> kNewPidNamespace = {"unshare", "--pid", "--fork", "--mount-proc",
                                                   "--kill-child"};

// A process id that no process of this namespace has now, high enough that the host will not
// hand it out during a test.
pid_t unusedPid() {
  long limit = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> limit;
  if (limit < 1024) return 0;
  for (long pid = limit / 2 + ::getpid() * 97L % (limit / 4); pid < limit; ++pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return static_cast<pid_t>(pid);
  }
  return 0;
}

// The helper in a new PID namespace, under the process id pid there (ns_last_pid is the id the
// namespace gave last).
std::vector<std::string> inNamespaceAs(pid_t pid) {
  std::vector<std::string> prefix = kNewPidNamespace;
  prefix.insert(prefix.end(),
                {"sh", "-c",
                 "echo " + std::to_string(pid - 1) +
                     " > /proc/sys/kernel/ns_last_pid && \"$0\"; exit $?"});
  return prefix;
}

struct Case {
  const char* name;
  bool holderInside;     // in a new namespace, under a process id the host does not use
  bool contenderInside;  // in a (further) new namespace
};

constexpr Case kCases[] = {
    {"holder outside, contender in a new PID namespace", false, true},
    {"holder in a new PID namespace, contender outside", true, false},
    {"holder and contender in two PID namespaces", true, true},
};

class PidNamespaceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (tevtest::run({"unshare", "--pid", "--fork", "--mount-proc", "true"}) != 0) {
      GTEST_SKIP() << "SKIPPED: cannot make a PID namespace here (needs root and unshare)";
    }
  }
  std::string path() const { return dir_.file("plan.dat"); }

  tevtest::TempDir dir_;
};

TEST_P(PidNamespaceTest, LiveHolderIsRefusedAndDeadOneTakenOver) {
  const Case& row = GetParam();
  pid_t insidePid = row.holderInside ? unusedPid() : 0;
  if (row.holderInside) {
    ASSERT_NE(0, insidePid);
  }
  LockOwner holder({}, row.holderInside ? inNamespaceAs(insidePid) : std::vector<std::string>{});
  ASSERT_EQ(TEV_OK, holder.rc("get " + path())) << holder.lastText();
  if (row.holderInside) {
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(path() + ".orvlck"));
    ASSERT_NE(nullptr, chain);
    ASSERT_EQ(static_cast<uint32_t>(insidePid), chain->owner->process->pid)
        << "the holder should record a process id nobody outside has";
  }

  LockOwner contender({}, row.contenderInside ? kNewPidNamespace : std::vector<std::string>{});
  EXPECT_EQ(TEV_ALREADY_LOCKED, contender.rc("get " + path())) << contender.lastText();
  EXPECT_EQ(TEV_ALREADY_LOCKED, contender.rc("action 6 " + path())) << contender.lastText();
  EXPECT_EQ(TEV_OK, holder.rc("confirm " + path())) << holder.lastText();

  holder.kill();
  // Killing unshare ends the namespace, whose processes die a moment later: the end of the
  // helper's output says it has.
  while (!holder.readLine().empty()) {
  }
  EXPECT_EQ(TEV_OK, contender.rc("get " + path())) << contender.lastText();
  // The lock taken over is proven like a new one: a third process in a namespace of its own,
  // where the new holder's id names nobody, is refused.
  LockOwner third({}, kNewPidNamespace);
  EXPECT_EQ(TEV_ALREADY_LOCKED, third.rc("get " + path())) << third.lastText();
  EXPECT_EQ(TEV_OK, contender.rc("release " + path())) << contender.lastText();
}

// The administrator's walk outside the namespace lists the holder as alive and its release of
// dead holders' locks leaves the lock, where the process id alone would call the holder dead.
TEST_F(PidNamespaceTest, WalkOutsideListsTheHolderInsideAsAlive) {
  const std::string tool = tevtest::binPath("tevAdminTool");
  if (!tevtest::exists(tool)) GTEST_SKIP() << "SKIPPED: tevAdminTool is not built";
  pid_t insidePid = unusedPid();
  ASSERT_NE(0, insidePid);
  LockOwner holder({}, inNamespaceAs(insidePid));
  ASSERT_EQ(TEV_OK, holder.rc("get " + path())) << holder.lastText();

  tevtest::RunResult list =
      tevtest::runCaptured({tool, "list", "--noheadings", "-o", "PID,STATUS", dir_.path()});
  EXPECT_EQ(0, list.code) << list.err;
  EXPECT_EQ(std::to_string(insidePid) + " ALIVE\n", list.out);
  tevtest::RunResult release = tevtest::runCaptured({tool, "release", dir_.path()});
  EXPECT_TRUE(tevtest::exists(path() + ".orvlck")) << release.out;
  EXPECT_EQ(TEV_OK, holder.rc("confirm " + path())) << holder.lastText();
}

INSTANTIATE_TEST_SUITE_P(Cases, PidNamespaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
