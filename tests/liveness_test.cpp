// SPDX-License-Identifier: MIT
// Liveness on this host, with real processes: running, reaped, zombie, a zombie leader whose
// other thread runs, another user's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "frame/creation_time.h"
#include "liveness/liveness.h"
#include "support/bd_helper.h"
#include "support/editlock_support.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

int64_t creationTime(pid_t pid) {
  tev::CreationTimes times = tevGetProcessCreationTimes(static_cast<uint32_t>(pid));
  EXPECT_TRUE(times.ok) << "pid " << pid;
  return times.utcField;
}

TEST(StrIStr, FindsIgnoringCase) {
  struct Row {
    const char* text;
    const char* pattern;
    int at;  // -1: no match
  } rows[] = {
      {"Lab12", "lab", 0},    {"MyLab", "LAB", 2},   {"mylab", "Lab", 2}, {"wks042", "042", 3},
      {"abc", "", 0},         {"", "", -1},          {"", "a", -1},       {"ab", "abc", -1},
      {"labla", "LA", 0},     {"xlAb", "lab", 1},    {"host", "other", -1},
  };
  for (const Row& row : rows) {
    const char* found = tevStrIStr(row.text, row.pattern);
    int at = found == nullptr ? -1 : static_cast<int>(found - row.text);
    EXPECT_EQ(row.at, at) << '"' << row.text << "\" / \"" << row.pattern << '"';
  }
  EXPECT_EQ(nullptr, tevStrIStr(nullptr, "a"));
  EXPECT_EQ(nullptr, tevStrIStr("a", nullptr));
}

// The recorded time against the process's own: later than recorded by more than a second is a
// reused id; the comparison is of the 32-bit values the Lock-Stake file carries.
TEST(ProcessStatus, RecordedTimeAgainstTheRealStart) {
  tevtest::Child child({"sleep", "600"});
  const int64_t start = creationTime(child.pid());
  const int64_t k2to32 = int64_t{1} << 32;
  struct Row {
    const char* name;
    int64_t recorded;
    int status;
  } rows[] = {
      {"the real start", start, TEV_PROCESS_ALIVE},
      {"a second before it", start - 1, TEV_PROCESS_ALIVE},
      {"two seconds before it", start - 2, TEV_PROCESS_DEAD},
      {"an hour before it", start - 3600, TEV_PROCESS_DEAD},
      {"after it", start + 3600, TEV_PROCESS_ALIVE},
      {"17, never compared", 17, TEV_PROCESS_ALIVE},
      {"the same low 32 bits", start + k2to32, TEV_PROCESS_ALIVE},
      {"two seconds before, in 32 bits", start - 2 - k2to32, TEV_PROCESS_DEAD},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.status, tevGetProcessStatus(static_cast<uint32_t>(child.pid()), row.recorded))
        << row.name;
  }
  EXPECT_EQ(TEV_PROCESS_ALIVE,
            tevGetProcessStatus(static_cast<uint32_t>(::getpid()), creationTime(::getpid())));
}

TEST(ProcessStatus, EndedProcessesAreDead) {
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(reaped, ::waitpid(reaped, &status, 0));
  EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(static_cast<uint32_t>(reaped), 17));

  // A zombie: ended, not yet reaped by its parent (waitid with WNOWAIT leaves it so).
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info;
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(0, ::kill(zombie, 0)) << "the zombie's id must still exist for the case to matter";
  EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(static_cast<uint32_t>(zombie), 17));
  ::waitpid(zombie, &status, 0);
}

// A process whose main thread has called pthread_exit lives while another of its threads runs:
// its leader shows as a zombie then, and only the end of the whole thread group ends the process.
// The library is used first before the main thread ends, and first after it.
TEST(ProcessStatus, MainThreadEndedWhileAnotherRuns) {
  struct Row {
    const char* name;
    bool lockedFirst;
  } rows[] = {{"locked before the main thread ended", true},
              {"library first used after it ended", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tevtest::TempDir dir;
    const std::string path = dir.file("plan.dat");
    tevtest::writeFile(path, "plan\n");
    tevtest::LockOwner owner;
    if (row.lockedFirst) {
      ASSERT_EQ(TEV_OK, owner.rc("get " + path)) << owner.lastText();
    }
    ASSERT_EQ("mainexited", owner.ask("mainexit"));
    if (!row.lockedFirst) {
      ASSERT_EQ(TEV_OK, owner.rc("get " + path)) << owner.lastText();
    }
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(path + ".orvlck"));
    ASSERT_NE(nullptr, chain);
    const tevProcessId recorded = *chain->owner->process;
    ASSERT_EQ(static_cast<uint32_t>(owner.pid()), recorded.pid);

    EXPECT_EQ(TEV_PROCESS_ALIVE, tevGetProcessStatus(recorded.pid, recorded.creationTime));
    char* err = nullptr;
    EXPECT_EQ(TEV_ALREADY_LOCKED, tevGetEditLock(path.c_str(), nullptr, &err)) << err;
    tevFree(err);
    EXPECT_EQ(TEV_OK, owner.rc("confirm " + path)) << owner.lastText();

    owner.kill();
    EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(recorded.pid, recorded.creationTime));
    err = nullptr;
    EXPECT_EQ(TEV_OK, tevGetEditLock(path.c_str(), nullptr, &err)) << err;
    tevFree(err);
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(path.c_str(), nullptr));
  }
}

// kill(0, 0) and kill(-1, 0) succeed for the caller's own group, and 2^31 and above turn negative
// as a pid_t: none of these names one process.
TEST(ProcessStatus, IdsThatNameNoProcess) {
  for (uint32_t pid : {0u, 2147483648u, 4294967295u, 4294967294u}) {
    EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(pid, 17)) << pid;
  }
}

// A process that exists but may not be examined lives, whatever its times say. Tests run as
// root, who may examine everything, so the asker runs as nobody.
TEST(ProcessStatus, AnotherUsersProcessIsAliveWithoutComparison) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the asker as nobody";
  std::string pid = std::to_string(::getpid());
  std::string longBefore = std::to_string(creationTime(::getpid()) - 100000);
  tevtest::HelperResult asRoot = tevtest::runBdHelper({"status", pid, longBefore});
  EXPECT_NE(std::string::npos, asRoot.output.find("status=2")) << asRoot.output;
  tevtest::HelperResult asNobody = tevtest::runBdHelper(
      {"status", pid, longBefore}, {},
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_NE(std::string::npos, asNobody.output.find("status=0")) << asNobody.output;
}

}  // namespace
