// SPDX-License-Identifier: MIT
// The harness's reach: it finds and ends the daemons its own tests started, wherever the
// library's way of launching them put them, and leaves every other process alone, even one that
// names its port from another network namespace.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_support.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace tevtest;

// A program named tevbd that only sleeps: a copy of sleep(1).
std::string sleeperNamedTevbd(const TempDir& dir) {
  std::string path = dir.file("tevbd");
  std::filesystem::copy_file("/bin/sleep", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Starts argv through an intermediate process that ends at once, as the library launches a
// daemon, with extraEnv ("NAME=value") added to its environment. The started process's id, or -1.
pid_t startThroughIntermediate(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnv) {
  // Everything the children need is made before fork: the test process has threads.
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t started = ::fork();
    if (started == 0) {
      ::execvpe(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    (void)!::write(pipeFds[1], &started, sizeof started);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pid_t started = -1;
  if (::read(pipeFds[0], &started, sizeof started) != sizeof started) started = -1;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(intermediate, &status, 0);
  return started;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string netNamespaceOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

TEST(Harness, LeavesADaemonItDidNotStartAlone) {
  TempDir dir;
  const std::string sleeper = sleeperNamedTevbd(dir);
  const int port = isolationPort();
  ASSERT_NE(0, port);
  // Launched while this process is no subreaper, the sleeper is handed to another process, as
  // another suite's or another user's daemon would be: it does not descend from this one.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0));
  pid_t foreign = startThroughIntermediate({"unshare", "--net", sleeper, "600"},
                                           {"TEV_PORTNUM=" + std::to_string(port)});
  ASSERT_TRUE(becomeChildSubreaper());
  ASSERT_GT(foreign, 0);
  // unshare becomes the sleeper once the namespace is made.
  bool named = waitUntil([&] { return contains(foreignDaemonPidsOnPort(port), foreign); }, 30000);
  if (!named && !processRuns(foreign)) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(named);
  EXPECT_NE(netNamespaceOf(::getpid()), netNamespaceOf(foreign));
  EXPECT_FALSE(descendsFromThisProcess(foreign));

  EXPECT_FALSE(contains(daemonPidsOnPort(port), foreign));
  EXPECT_EQ(0, stopDaemonsOnPort(port));
  EXPECT_TRUE(processRuns(foreign));
  ::kill(foreign, SIGKILL);
}

TEST(Harness, FindsAndEndsItsOwnDaemonsWhereverTheLaunchPutThem) {
  TempDir dir;
  const std::string sleeper = sleeperNamedTevbd(dir);
  const int port = freePort();
  pid_t orphan = startThroughIntermediate({sleeper, "600"}, {"TEV_PORTNUM=" + std::to_string(port)});
  ASSERT_GT(orphan, 0);
  // Its intermediate has ended: as a subreaper, this process took it over.
  EXPECT_EQ(::getpid(), parentOf(orphan));
  EXPECT_TRUE(waitUntil([&] { return contains(daemonPidsOnPort(port), orphan); }, 30000));
  // Other programs on the machine may name the port as well; this one is not among them.
  EXPECT_FALSE(contains(foreignDaemonPidsOnPort(port), orphan));
  EXPECT_EQ(1, stopDaemonsOnPort(port));
  EXPECT_FALSE(processRuns(orphan));
  int status = 0;
  EXPECT_EQ(orphan, ::waitpid(orphan, &status, 0));
}

// A script under isolated_run_helper that waits for a process it let go of to end sees it end:
// the helper, which takes such processes over, reaps them.
TEST(Harness, IsolatedRunReapsWhatItTakesOver) {
  TempDir dir;
  const std::string sleeper = sleeperNamedTevbd(dir);
  const std::string script =
      "pid=$(sh -c '\"$0\" 600 >/dev/null 2>&1 & echo $!' \"$0\")\n"
      "kill \"$pid\"\n"
      "for _ in $(seq 1200); do kill -0 \"$pid\" 2>/dev/null || exit 0; sleep 0.05; done\n"
      "echo \"process $pid never went\"; exit 1\n";
  std::string out;
  EXPECT_EQ(0, run({binPath("isolated_run_helper"), "sh", "-c", script, sleeper}, &out)) << out;
}

// ---- The exit status of a run whose cases skipped ----

// Cases for the test below, which runs them one selection at a time; disabled, so that they
// never run in the suite itself.
TEST(SkipStatusCases, DISABLED_Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(SkipStatusCases, DISABLED_Passes) {}
TEST(SkipStatusCases, DISABLED_Fails) { ADD_FAILURE() << "failed on purpose"; }
class SkipStatusTeardown : public ::testing::Test {
 protected:
  void TearDown() override { ADD_FAILURE() << "teardown failed on purpose"; }
};
TEST_F(SkipStatusTeardown, DISABLED_SkipsThenFailsInTeardown) { GTEST_SKIP() << "skipped"; }

// A run shows as skipped (77, ctest's SKIP_RETURN_CODE) only when every case it ran skipped and
// nothing failed, teardown included; a skip beside a pass is a pass.
TEST(Harness, SkippedRunsExitWithTheSkipStatus) {
  struct Row {
    const char* filter;
    int code;
  } rows[] = {
      {"SkipStatusCases.DISABLED_Skips", 77},
      {"SkipStatusCases.DISABLED_Skips:SkipStatusCases.DISABLED_Passes", 0},
      {"SkipStatusCases.DISABLED_Skips:SkipStatusCases.DISABLED_Fails", 1},
      {"SkipStatusTeardown.DISABLED_SkipsThenFailsInTeardown", 1},
      {"SkipStatusCases.DISABLED_NoSuchCase", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    std::string out;
    EXPECT_EQ(row.code, run({binPath("harness_test"), "--gtest_also_run_disabled_tests",
                             std::string("--gtest_filter=") + row.filter},
                            &out))
        << out;
  }
}

}  // namespace
