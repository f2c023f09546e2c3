// SPDX-License-Identifier: MIT
// The real daemon, started by each test on a port of its own and ended by its process id.
#include <signal.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/creation_time.h"
#include "platform/platform.h"
#include "support/bd_helper.h"
#include "support/daemon_support.h"
#include "support/editlock_support.h"
#include "support/net_namespace.h"
#include "support/scripted_peer.h"
#include "support/tevbd_process.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;

void usePort(int port) {
  tevBdInit();
  tevBdProcessPortNum(std::to_string(port).c_str());
}

// Polls an observable state for at most 20 seconds. The daemon serves connections in whatever
// order they become ready, so a request sent after another may be carried out before it.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string reportLog() {
  char* info = nullptr;
  char* err = nullptr;
  int rc = tevDaemonReportLog("localhost", &info, &err);
  std::string out = rc == TEV_OK ? std::string(info) : "rc " + std::to_string(rc) + ": " + err;
  tevFree(info);
  tevFree(err);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A connection that has taken the greeting and then does what a test says.
int greetedConnection(int port) {
  int sock = connectLoopback(port);
  char* greeting = nullptr;
  if (sock < 0 || !tevNetRead(sock, &greeting)) return -1;
  EXPECT_STREQ("TevBoolVersion 1", greeting);
  tevFree(greeting);
  return sock;
}

int greetedConnectionFrom(const char* source, int port);

// Waits (at most 30 s) for the daemon to close sock; whatever it sent before is returned.
std::string untilClosed(int sock) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    struct timeval tv = {1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN) return received;
  }
  return received + "<still open>";
}

class TevbdTest : public ::testing::Test {
 protected:
  void start(const TevbdOptions& options = {}) {
    daemon_ = std::make_unique<TevbdProcess>(dir_, options);
    ASSERT_TRUE(daemon_->started()) << "tevbd did not start";
    usePort(daemon_->port());
  }
  TempDir dir_;
  std::unique_ptr<TevbdProcess> daemon_;
};

// ---- Administration ----

TEST_F(TevbdTest, LogCalls) {
  start();
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr));
  EXPECT_EQ(" " + daemon_->logFile() + " (debug on)", reportLog());

  EXPECT_EQ(TEV_OK, tevDaemonStartLog("localhost", "started.log", nullptr));
  std::string started = daemon_->logDir() + "/started.log";
  EXPECT_TRUE(eventually([&] { return reportLog() == " " + started + " (debug on)"; }))
      << reportLog();
  EXPECT_TRUE(contains(readFile(started), "ReportLog from 127.0.0.1"));
  struct stat st;
  ASSERT_EQ(0, ::lstat(started.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_EQ(TEV_OK, tevDaemonStopLog("localhost", nullptr));
  EXPECT_TRUE(eventually([&] { return reportLog() == " off (debug on)"; })) << reportLog();
  EXPECT_TRUE(daemon_->running());
}

TEST_F(TevbdTest, DebugSwitchesDebugModeOn) {
  TevbdOptions options;
  options.debug = false;
  start(options);
  EXPECT_EQ(" " + daemon_->logFile(), reportLog());
  EXPECT_FALSE(contains(daemon_->log(), "ReportLog from")) << "requests are logged in debug only";
  EXPECT_EQ(TEV_OK, tevDaemonSetDebugMode("localhost", nullptr));
  EXPECT_TRUE(eventually([&] { return reportLog() == " " + daemon_->logFile() + " (debug on)"; }));
  EXPECT_TRUE(contains(daemon_->log(), "ReportLog from 127.0.0.1"));
}

// Any local user can send StartLog; it may only name a file of the daemon's log directory.
TEST_F(TevbdTest, StartLogStaysInTheLogDirectory) {
  start();
  const std::string logDir = daemon_->logDir();
  const std::string outside = dir_.file("outside.log");
  ASSERT_EQ(0, ::symlink(outside.c_str(), (logDir + "/link.log").c_str()));
  ASSERT_EQ(0, ::mkfifo((logDir + "/fifo.log").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((logDir + "/sub").c_str(), 0755));
  const std::string before = reportLog();
  for (const std::string& name : {std::string("../outside.log"), outside, std::string("sub/x.log"),
                                 std::string("."), std::string(".."), std::string("link.log"),
                                 std::string("fifo.log"), std::string("sub"),
                                 std::string("two\nlines.log")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TEV_OK, tevDaemonStartLog("localhost", name.c_str(), nullptr));
    std::string shown = name.find('\n') != std::string::npos ? "two?lines.log" : name;
    EXPECT_TRUE(eventually([&] {
      return contains(daemon_->log(), "StartLog \"" + shown + "\" from 127.0.0.1 refused");
    })) << daemon_->log();
    EXPECT_EQ(before, reportLog());
  }
  EXPECT_FALSE(exists(outside));
  EXPECT_FALSE(exists(logDir + "/sub/x.log"));
  EXPECT_TRUE(daemon_->running());
}

TEST_F(TevbdTest, DieEndsItAndRemovesThePidFile) {
  start();
  EXPECT_EQ(std::to_string(daemon_->pid()) + "\n", readFile(daemon_->pidFile()));
  EXPECT_EQ(TEV_OK, tevDaemonTerminate("localhost", nullptr));
  EXPECT_EQ(0, daemon_->waitExit());
  EXPECT_FALSE(exists(daemon_->pidFile()));
  char* err = nullptr;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevDaemonCheck("localhost", &err));
  tevFree(err);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The port needs no privilege, so a local user who could stop the daemon could answer in its
// place. Only root and the daemon's own user may steer it, however the sender leaves the
// connection. A socket whose program has closed it shows as root's: a request whose sender has
// gone by the time it is judged is refused, even root's. The daemon is held stopped while such
// a sender comes and goes, so that it judges the request only afterwards.
TEST_F(TevbdTest, OnlyRootOrItsOwnUserMaySteerIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as nobody";
  TevbdOptions options;
  options.debug = false;
  start(options);
  const std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon_->port())};
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  const std::vector<std::string> root;
  struct Row {
    const std::vector<std::string>& user;
    std::vector<std::string> args;
    bool goneBeforeJudged;
    const char* refused;
  } rows[] = {
      {nobody, {"send", "127.0.0.1", "Die", "stay"}, false,
       "Die from 127.0.0.1 refused: sent by user 65534"},
      {nobody, {"send", "127.0.0.1", "Die", "close"}, false, "Die from 127.0.0.1 refused"},
      {nobody, {"send", "127.0.0.1", "Die", "reset"}, false, "Die from 127.0.0.1 refused"},
      {nobody, {"die", "127.0.0.1"}, false, "Die from 127.0.0.1 refused: sent by user 65534"},
      {nobody, {"blind", "Die"}, true, "Die from 127.0.0.1 refused: the sender's socket"},
      {root, {"blind", "Die"}, true, "Die from 127.0.0.1 refused: the sender's socket"},
      {nobody, {"debug", "127.0.0.1"}, false, "Debug from 127.0.0.1 refused"},
      {nobody, {"send", "127.0.0.1", "Debug", "close"}, false, "Debug from 127.0.0.1 refused"},
      {nobody, {"stoplog", "127.0.0.1"}, false, "StopLog from 127.0.0.1 refused"},
      {nobody, {"send", "127.0.0.1", "StartLog nobody.log", "reset"}, false,
       "StartLog from 127.0.0.1 refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + (row.user.empty() ? " as root" : ""));
    size_t before = occurrences(daemon_->log(), row.refused);
    if (row.goneBeforeJudged) {
      ASSERT_EQ(0, ::kill(daemon_->pid(), SIGSTOP));
    }
    HelperResult r = runBdHelper(row.args, env, row.user);
    if (row.goneBeforeJudged) {
      ASSERT_EQ(0, ::kill(daemon_->pid(), SIGCONT));
    }
    EXPECT_EQ(TEV_OK, r.rc) << r.output;
    EXPECT_TRUE(eventually([&] { return occurrences(daemon_->log(), row.refused) > before; }))
        << daemon_->log();
    ASSERT_TRUE(daemon_->running());
  }
  EXPECT_EQ(" " + daemon_->logFile(), reportLog()) << "log and debug mode are as they were";
  EXPECT_FALSE(exists(daemon_->logDir() + "/nobody.log"));
  // Root, holding the connection as the library's calls do, is obeyed.
  HelperResult r = runBdHelper({"send", "127.0.0.1", "Die", "stay"}, env);
  EXPECT_TRUE(contains(r.output, "closed by daemon")) << r.output;
  EXPECT_EQ(0, daemon_->waitExit());
}

// Refused requests are logged in bounded amounts: a flood from one source writes a burst of
// lines and then one line that counts the rest, never a line for each.
TEST_F(TevbdTest, RefusalsAreLoggedInBoundedAmounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as nobody";
  TevbdOptions options;
  options.debug = false;
  start(options);
  const std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon_->port())};
  HelperResult r = runBdHelper({"blind", "Die", "300"}, env,
                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(TEV_OK, r.rc) << r.output;
  EXPECT_TRUE(eventually([&] { return contains(daemon_->log(), "more refused from 127.0.0.0/8"); }))
      << daemon_->log();
  const std::string log = daemon_->log();
  EXPECT_LE(occurrences(log, "Die from 127.0.0.1 refused"), 20u) << log;
  EXPECT_GE(occurrences(log, "Die from 127.0.0.1 refused"), 1u) << log;
  EXPECT_TRUE(daemon_->running());
}

// SIGHUP reopens the log file under its name, as logrotate expects, and does not end the daemon.
TEST_F(TevbdTest, HangUpReopensTheLog) {
  start();
  const std::string rotated = daemon_->logFile() + ".1";
  ASSERT_EQ(0, ::rename(daemon_->logFile().c_str(), rotated.c_str()));
  ASSERT_EQ(0, ::kill(daemon_->pid(), SIGHUP));
  EXPECT_TRUE(eventually([&] { return contains(daemon_->log(), "log reopened on SIGHUP"); }));
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr));
  EXPECT_TRUE(eventually([&] { return contains(daemon_->log(), "Null from 127.0.0.1"); }));
  EXPECT_FALSE(contains(readFile(rotated), "Null from")) << "the rotated file was still written";
  EXPECT_TRUE(daemon_->running());
}

TEST_F(TevbdTest, SigtermEndsIt) {
  start();
  EXPECT_EQ(0, daemon_->stop());
  EXPECT_FALSE(exists(daemon_->pidFile()));
}

// ---- ProcAlive ----

TEST_F(TevbdTest, AnswersProcAliveFromTheProcessTable) {
  start();
  Child child({"sleep", "600"});
  const std::string pid = std::to_string(child.pid());
  const int64_t start = tevGetProcessCreationTimes(static_cast<uint32_t>(child.pid())).utcField;
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);
  struct Row {
    std::string request;
    std::string reply;
  } rows[] = {
      {"ProcAlive " + pid + " " + std::to_string(start), "Alive"},
      {"ProcAlive " + pid + " " + std::to_string(start - 1), "Alive"},
      {"ProcAlive " + pid + " " + std::to_string(start - 2), "NotAlive"},
      {"ProcAlive " + pid + " 17", "Alive"},
      {"ProcAlive " + pid + " " + std::to_string(tev::widenLow32(start + (int64_t{1} << 32))),
       "Alive"},
      {"ProcAlive " + std::to_string(reaped) + " 17", "NotAlive"},
      {"ProcAlive 0 17", "NotAlive"},
      {"ProcAlive -1 17", "NotAlive"},
      {"ProcAlive 4294967296 17", "NotAlive"},
      // Numbers that do not parse get no answer at all.
      {"ProcAlive", "<none>"},
      {"ProcAlive x y", "<none>"},
      {"ProcAlive " + pid, "<none>"},
      {"ProcAlive " + pid + " later", "<none>"},
      // Requests without an answer, and the daemon's own messages, are answered with nothing.
      {"Null", "<none>"},
      {"Alive", "<none>"},
      {"TevBoolVersion 1", "<none>"},
      {"", "<none>"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.reply, askLocalDaemon(row.request)) << row.request;
  EXPECT_TRUE(contains(daemon_->log(), "ProcAlive " + pid + " 17 from 127.0.0.1: Alive"));
  EXPECT_TRUE(daemon_->running());
}

// A process whose main thread has ended lives on in its other threads, and the daemon says so.
TEST_F(TevbdTest, AnswersAliveForAProcessWhoseMainThreadEnded) {
  start();
  LockOwner owner;
  const std::string pid = std::to_string(owner.pid());
  const int64_t start = tevGetProcessCreationTimes(static_cast<uint32_t>(owner.pid())).utcField;
  ASSERT_EQ("mainexited", owner.ask("mainexit"));
  EXPECT_EQ("Alive", askLocalDaemon("ProcAlive " + pid + " " + std::to_string(start)));
  EXPECT_EQ("Alive", askLocalDaemon("ProcAlive " + pid + " 17"));
  owner.kill();
  EXPECT_EQ("NotAlive", askLocalDaemon("ProcAlive " + pid + " " + std::to_string(start)));
}

// ---- A process id given again ----

// A child that waits to be killed.
pid_t startWaiter() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// The seconds after boot at which pid started, as the process table counts them.
int64_t startSecond(pid_t pid) {
  tev::platform::ProcessStart start;
  return tev::platform::processStart(static_cast<uint32_t>(pid), &start) == 0 ? start.seconds : -1;
}

// The first process of a PID namespace of its own, with its own /proc, where the test chooses
// which id the next process gets. It asks a daemon of the namespace about one process, ends it,
// starts another under the same id two seconds of process-table time later, and asks about the
// id again, once with the first one's time and once with the second one's. Writes what it saw to
// report, one line each, and returns the exit status of the namespace.
int reuseAnIdInsideANamespace(int report) {
  // What it saw goes to report; each step also goes to standard error, so that a run that
  // does not finish shows where it stopped.
  auto step = [](const char* what) { std::fprintf(stderr, "in the namespace: %s\n", what); };
  auto say = [report](const std::string& line) {
    std::string text = line + "\n";
    return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    say(std::string("cannot mount /proc: ") + std::strerror(errno));
    return 1;
  }
  TempDir dir;
  TevbdProcess daemon(dir);
  if (!daemon.started()) {
    say("tevbd did not start");
    return 1;
  }
  step("the daemon listens");
  usePort(daemon.port());
  auto ask = [](pid_t pid, int64_t time) {
    return askLocalDaemon("ProcAlive " + std::to_string(pid) + " " + std::to_string(time));
  };
  pid_t first = startWaiter();
  int64_t firstTime = tevGetProcessCreationTimes(static_cast<uint32_t>(first)).utcField;
  int64_t firstStart = startSecond(first);
  step("asking about the first process");
  say("first, while it runs: " + ask(first, firstTime));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // A process started in the same second as the first, or the next, could be either of them:
  // the one after that is not.
  step("waiting for the clock");
  for (;;) {
    struct timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    if (now.tv_sec >= firstStart + 2) break;
    ::usleep(20000);
  }
  {
    std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
    lastPid << first - 1 << std::flush;
  }
  pid_t second = startWaiter();
  step("asking about the second process");
  say(second == first ? "the id is given again" : "the id is not given again");
  int64_t secondTime = tevGetProcessCreationTimes(static_cast<uint32_t>(second)).utcField;
  say("the first: " + ask(first, firstTime));
  say("the second: " + ask(first, secondTime));
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
  return 0;
}

// A process the daemon was asked about is gone once it has ended, reaped or not.
TEST_F(TevbdTest, AProcessAskedAboutBeforeIsGoneOnceItEnds) {
  start();
  pid_t waiter = startWaiter();
  ASSERT_GT(waiter, 0);
  const std::string question =
      "ProcAlive " + std::to_string(waiter) + " " +
      std::to_string(tevGetProcessCreationTimes(static_cast<uint32_t>(waiter)).utcField);
  EXPECT_EQ("Alive", askLocalDaemon(question));
  EXPECT_EQ("Alive", askLocalDaemon(question));
  ::kill(waiter, SIGKILL);
  siginfo_t ended;
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(waiter), &ended, WEXITED | WNOWAIT));
  EXPECT_EQ("NotAlive", askLocalDaemon(question)) << "ended, not yet reaped";
  ::waitpid(waiter, nullptr, 0);
  EXPECT_EQ("NotAlive", askLocalDaemon(question)) << "reaped";
}

// The first process of the namespace of the test below, for the hang check's alarm.
volatile pid_t namespaceInit = 0;

// The daemon keeps what it learnt of a process between questions; a later process under the same
// id is another process all the same.
TEST(TevbdProcessIds, AnIdGivenAgainNamesAnotherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to make a PID namespace";
  int pipeEnds[2];
  ASSERT_EQ(0, ::pipe2(pipeEnds, O_CLOEXEC));
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(pipeEnds[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    pid_t init = ::fork();
    if (init == 0) ::_exit(reuseAnIdInsideANamespace(pipeEnds[1]));
    // A namespace that does not finish is ended, with everything in it, after two minutes: a
    // hang check, far beyond the few seconds a run takes.
    namespaceInit = init;
    struct sigaction onAlarm = {};
    onAlarm.sa_handler = [](int) { ::kill(namespaceInit, SIGKILL); };
    ::sigaction(SIGALRM, &onAlarm, nullptr);
    ::alarm(120);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(pipeEnds[1]);
  std::string seen;
  char buffer[256];
  for (;;) {
    struct pollfd ready = {pipeEnds[0], POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) break;
    ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "SKIPPED: cannot make a PID namespace here";
  }
  EXPECT_EQ(
      "first, while it runs: Alive\n"
      "the id is given again\n"
      "the first: NotAlive\n"
      "the second: Alive\n",
      seen);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An owner recorded under another name of this host is remote to the library, which then asks
// the daemon; the daemon's log shows that it was asked.
TEST_F(TevbdTest, OwnerUnderAnotherNameOfThisHostIsAskedThroughTheDaemon) {
  start();
  HelperResult self = runBdHelper({"self"});
  if (contains(self.output, "host=localhost ")) GTEST_SKIP() << "this host calls itself localhost";
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const int64_t time = tevGetProcessCreationTimes(pid).utcField;
  std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon_->port()),
                                  "TEV_DONT_QUERY_REMOTE_HOSTS"};
  struct Row {
    int64_t time;
    int status;
  } rows[] = {{time, TEV_PROCESS_ALIVE}, {time - 2, TEV_PROCESS_DEAD}};
  for (const Row& row : rows) {
    Child child({binPath("bd_client_helper"), "alive", "localhost", std::to_string(pid),
                 std::to_string(row.time)},
                env);
    ASSERT_EQ("initialised", child.readLine());
    child.writeLine("go");
    std::string out = child.readAll(30);
    child.wait();
    EXPECT_TRUE(contains(out, "rc=0 status=" + std::to_string(row.status))) << out;
    EXPECT_TRUE(contains(daemon_->log(), "ProcAlive " + std::to_string(pid) + " " +
                                             std::to_string(row.time) + " from 127.0.0.1"))
        << daemon_->log();
  }
}

// ---- Start-up and options ----

TEST(TevbdStart, DaemonFlagDetachesAndHonoursTevPortnum) {
  TempDir dir;
  int port = freePort();
  std::string pidFile = dir.file("tevbd.pid");
  std::string out;
  // It returns once the port is open and the pid file written.
  ASSERT_EQ(0, run({binPath("tevbd"), "-daemon", "--pid-file", pidFile},
                   &out, {"TEV_PORTNUM=" + std::to_string(port)}))
      << out;
  pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
  ASSERT_GT(pid, 0);
  // Not this process's child, so ended here by its pid should the test stop early.
  struct EndDaemon {
    pid_t pid;
    const std::string& pidFile;
    ~EndDaemon() {
      if (exists(pidFile)) ::kill(pid, SIGKILL);
    }
  } endDaemon{pid, pidFile};
  usePort(port);
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr));
  EXPECT_EQ(0, ::kill(pid, SIGTERM));
  // Not this process's child: it is gone when its pid file is removed and the port closed.
  EXPECT_TRUE(eventually([&] { return !exists(pidFile); }));
  EXPECT_TRUE(eventually([&] { return tevDaemonCheck("localhost", nullptr) != TEV_OK; }));
}

// Every option is taken with one dash or two, its value after a blank or '='.
TEST(TevbdStart, OptionsWithOneDashOrTwo) {
  TempDir dir;
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-portnum", "P", "-pid-file", dir.file("a.pid")},
        {"--portnum", "P", "--pid-file", dir.file("b.pid")},
        {"--portnum=P", "--pid-file=" + dir.file("c.pid")}}) {
    SCOPED_TRACE(::testing::PrintToString(form));
    int port = freePort();
    std::vector<std::string> argv = {binPath("tevbd")};
    for (std::string arg : form) {
      size_t at = arg.find('P');
      if (at != std::string::npos && (at == 0 || arg[at - 1] == '=')) {
        arg.replace(at, 1, std::to_string(port));
      }
      argv.push_back(arg);
    }
    Child daemon(argv);
    EXPECT_EQ("tevbd: listening on port " + std::to_string(port), daemon.readLine());
    daemon.kill(SIGTERM);
    EXPECT_EQ(0, exitCode(daemon.wait()));
  }
}

// A -portnum that is no number from 1 to 65535 is a usage error: never wrapped into range, never
// passed over for another port.
TEST(TevbdStart, BadPortsAreUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  } rows[] = {
      {{"-portnum", "12x"}, {}, "tevbd: bad -portnum value \"12x\" (a port from 1 to 65535)"},
      {{"--portnum", "0"}, {}, "bad -portnum value \"0\""},
      {{"-portnum", "65536"}, {}, "bad -portnum value \"65536\""},
      {{"-portnum", "82000"}, {}, "bad -portnum value \"82000\""},
      {{"-portnum", "-1"}, {}, "bad -portnum value \"-1\""},
      {{"-portnum", ""}, {}, "bad -portnum value \"\""},
      {{"-portnum", "70000"}, {"TEV_PORTNUM=17000"}, "bad -portnum value \"70000\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", binPath("tevbd")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string out;
    EXPECT_EQ(2, run(argv, &out, row.env));
    EXPECT_TRUE(contains(out, row.says)) << out;
  }
}

// The lines a daemon started through "sh -c" with its standard error joined to its output writes
// up to and with its "tevbd: listening on port" line (at most 20); empty when it never says it listens.
std::vector<std::string> linesUntilListening(Child& daemon) {
  std::vector<std::string> lines;
  for (int n = 0; n < 20; ++n) {
    std::string line = daemon.readLine();
    if (line.empty()) return {};
    lines.push_back(line);
    if (line.rfind("tevbd: listening on port", 0) == 0) return lines;
  }
  return {};
}

// A TEV_PORTNUM that holds no port is ignored, with the same warning, by the daemon and by the
// library of the programs that share its environment (the daemon the library launches among
// them), so that both meet on the default port. A host of its own, since that port is the
// machine's.
TEST(TevbdStart, BadPortVariableIsIgnoredAsTheLibraryIgnoresIt) {
  for (const char* value : {"abc", "70000", "0"}) {
    SCOPED_TRACE(value);
    NetNamespace host("tevbdP");
    if (!host.ok()) GTEST_SKIP() << "cannot make a network namespace: " << host.error();
    TempDir dir;
    const std::string variable = std::string("TEV_PORTNUM=") + value;
    const std::string warning =
        std::string("bad TEV_PORTNUM value \"") + value + "\" ignored (a port from 1 to 65535)";
    std::vector<std::string> argv = host.prefix();
    for (const std::string& word : {std::string("sh"), std::string("-c"),
                                    std::string("exec \"$0\" \"$@\" 2>&1"), binPath("tevbd"),
                                    std::string("-foreground"), std::string("-pid-file"),
                                    dir.file("tevbd.pid")}) {
      argv.push_back(word);
    }
    Child daemon(argv, {variable});
    const std::vector<std::string> lines = linesUntilListening(daemon);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("tevbd: listening on port 16723", lines.back());
    std::string said;
    for (const std::string& line : lines) said += line + "\n";
    EXPECT_TRUE(contains(said, warning)) << said;

    HelperResult r = runBdHelper({"check", "localhost"}, {variable}, host.prefix());
    EXPECT_EQ(TEV_OK, r.rc) << r.output;
    EXPECT_TRUE(contains(r.output, "Warning (tevbd): " + warning)) << r.output;
    daemon.kill(SIGTERM);
    EXPECT_EQ(0, exitCode(daemon.wait()));
  }
}

// Under socket activation the service manager holds the port and hands the daemon its listening
// socket, which the daemon serves instead of binding a port of its own. Variables meant for
// another process (LISTEN_PID naming someone else) are not taken for its own.
TEST(TevbdStart, ServesTheSocketAServiceManagerHandsOver) {
  if (run({"sh", "-c", "command -v systemd-socket-activate"}) != 0) {
    GTEST_SKIP() << "systemd-socket-activate is missing (install the systemd package)";
  }
  TempDir dir;
  const int handedPort = freePort();
  const int ownPort = freePort();
  Child activator({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(handedPort),
                   binPath("tevbd"), "-portnum", std::to_string(ownPort), "--pid-file",
                   dir.file("pid"), "-log-dir", dir.path()});
  usePort(handedPort);
  // The first connection starts the daemon, which takes the socket over and greets.
  EXPECT_TRUE(eventually([&] { return tevDaemonCheck("localhost", nullptr) == TEV_OK; }));
  ASSERT_TRUE(eventually([&] { return exists(dir.file("pid")); }));
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(dir.file("pid"))));
  usePort(ownPort);
  EXPECT_NE(TEV_OK, tevDaemonCheck("localhost", nullptr)) << "it bound a port of its own";
  EXPECT_TRUE(stopProcess(daemon));

  const std::vector<std::string> notOurs = {"LISTEN_PID=1", "LISTEN_FDS=1"};
  Child bound({binPath("tevbd"), "-portnum", std::to_string(ownPort), "-log-dir", dir.path()},
              notOurs);
  EXPECT_EQ("tevbd: listening on port " + std::to_string(ownPort), bound.readLine());
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr));
}

// The socket a service manager hands over is the manager's as well: when the daemon ends, the
// manager still listens on it (and would start the daemon again for the next connection). The
// test stands in for the manager: it holds the socket, hands it over, and accepts on it after.
TEST(TevbdStart, AHandedOverSocketStillListensAfterTheDaemonEnds) {
  TempDir dir;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<struct sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, ::listen(listener, 16));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&at), &length));
  const std::string program = binPath("tevbd");
  const std::string logDir = dir.path();
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::dup2(listener, 3);  // the copy is not close-on-exec
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "-log-dir", logDir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  usePort(ntohs(at.sin_port));
  EXPECT_TRUE(eventually([&] { return tevDaemonCheck("localhost", nullptr) == TEV_OK; }));
  EXPECT_EQ(TEV_OK, tevDaemonTerminate("localhost", nullptr));
  int status = 0;
  ASSERT_EQ(daemon, ::waitpid(daemon, &status, 0));
  EXPECT_EQ(0, exitCode(status));

  int client = connectLoopback(ntohs(at.sin_port));
  ASSERT_GE(client, 0) << "the handed-over socket no longer takes connections";
  struct pollfd ready = {listener, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ready, 1, 20000));
  int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// A service manager hands over one socket for both families (a dual-stack [::] socket, as
// systemd binds ListenStream=PORT), on a host whose loopback has no IPv6 address (IPv6 disabled
// by sysctl): the daemon's own connection that wakes its accepting thread at the stop cannot go
// to ::1, and goes to 127.0.0.1, which the socket takes as well. The daemon, in a network
// namespace of its own, must end on SIGTERM.
TEST(TevbdStart, AHandedOverDualStackSocketStopsWithoutIPv6OnLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for a network namespace";
  TempDir dir;
  int out[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  const std::string program = binPath("tevbd");
  const std::string logDir = dir.path();
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    auto give = [](const char* why) {
      std::fprintf(stderr, "%s: %s\n", why, std::strerror(errno));
      ::_exit(77);
    };
    if (::unshare(CLONE_NEWNET) != 0) give("unshare");
    if (std::system("ip link set lo up") != 0) give("ip link set lo up");
    {
      std::ofstream off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
      off << "1" << std::flush;
      if (!off) give("disable_ipv6");
    }
    int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    struct sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (listener < 0 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
        ::bind(listener, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listener, 16) != 0) {
      give("a dual-stack socket");
    }
    ::dup2(listener, 3);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "-log-dir", logDir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buffer[256];
  struct pollfd ready = {out[0], POLLIN, 0};
  while (said.find("listening") == std::string::npos && ::poll(&ready, 1, 30000) == 1) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
  ASSERT_GE(ended, 0);
  if (said.find("listening") == std::string::npos) {
    ::kill(daemon, SIGKILL);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    ::close(ended);
    if (exitCode(status) == 77) GTEST_SKIP() << "SKIPPED: cannot make the namespace here";
    FAIL() << "the daemon did not start: " << said;
  }
  // Greeted from inside the namespace: the accepting thread waits for connections.
  const int port = std::atoi(said.c_str() + said.find("port ") + 5);
  pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    int net = ::open(("/proc/" + std::to_string(daemon) + "/ns/net").c_str(), O_RDONLY);
    if (net < 0 || ::setns(net, CLONE_NEWNET) != 0) ::_exit(2);
    int sock = connectLoopback(port);
    char* greeting = nullptr;
    ::_exit(sock >= 0 && tevNetRead(sock, &greeting) &&
                    std::strcmp(greeting, "TevBoolVersion 1") == 0
                ? 0
                : 1);
  }
  int asked = 0;
  ::waitpid(asker, &asked, 0);
  EXPECT_EQ(0, exitCode(asked)) << "no greeting from inside the namespace";
  ::kill(daemon, SIGTERM);
  // A hang check: the stop takes a moment, a daemon that waits for its accepting thread never
  // ends.
  struct pollfd gone = {ended, POLLIN, 0};
  bool stopped = ::poll(&gone, 1, 30000) == 1;
  ::close(ended);
  if (!stopped) ::kill(daemon, SIGKILL);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  ASSERT_TRUE(stopped) << "still running 30 s after SIGTERM";
  EXPECT_EQ(0, exitCode(status));
}

// In the background, without a log file, the daemon logs to the system log, never nowhere.
TEST(TevbdStart, InTheBackgroundWithoutALogFileItLogsToSyslog) {
  TempDir dir;
  int port = freePort();
  std::string pidFile = dir.file("tevbd.pid");
  std::string out;
  ASSERT_EQ(0, run({binPath("tevbd"), "-daemon", "-portnum", std::to_string(port), "--pid-file",
                    pidFile, "-log-dir", dir.path()},
                   &out))
      << out;
  pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
  usePort(port);
  EXPECT_EQ(" syslog", reportLog());
  EXPECT_TRUE(stopProcess(pid));
}

TEST(TevbdStart, SecondDaemonOnATakenPortLeavesAtOnce) {
  TempDir dir;
  TevbdProcess first(dir);
  ASSERT_TRUE(first.started());
  std::string out;
  EXPECT_EQ(1, run({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", binPath("tevbd"), "-portnum",
                    std::to_string(first.port()), "--pid-file", dir.file("second.pid")},
                   &out));
  EXPECT_EQ("tevbd: port " + std::to_string(first.port()) +
                " is already in use (is another tevbd running?)\n",
            out);
  EXPECT_FALSE(exists(dir.file("second.pid")));
  EXPECT_TRUE(first.running());
}

TEST(TevbdStart, HelpAndBadCommandLines) {
  std::string out;
  EXPECT_EQ(0, run({binPath("tevbd"), "--help"}, &out));
  for (const char* option : {"-portnum N", "-daemon", "-log-file FILE", "-log-dir DIR", "-debug",
                             "-pid-file FILE", "Exit status"}) {
    EXPECT_TRUE(contains(out, option)) << option;
  }
  struct Row {
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{"--bogus"}, "tevbd: unknown option --bogus"},
      {{"-portnum"}, "tevbd: option -portnum needs a value"},
      {{"-timeout", "0"}, "tevbd: bad -timeout value \"0\""},
      {{"-portnum", "65536"}, "bad -portnum value \"65536\""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", binPath("tevbd")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(2, run(argv, &out)) << row.says;
    EXPECT_TRUE(contains(out, row.says)) << out;
  }
}

// Both daemons take the bound on each wait for a peer from -timeout, else TEV_TIMEOUT, else 6 s;
// a TEV_TIMEOUT they cannot read is reported once on standard error and the default used.
TEST(TevbdStart, PeerBoundFromOptionOrTimeoutSetting) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    const char* bound;
    bool warns;
  } rows[] = {
      {"default", {"TEV_TIMEOUT"}, {}, "has 6 s to", false},
      {"from the setting", {"TEV_TIMEOUT=0.25"}, {}, "has 0.25 s to", false},
      {"option wins", {"TEV_TIMEOUT=0.25"}, {"--timeout", "1.5"}, "has 1.5 s to", false},
      {"unreadable setting", {"TEV_TIMEOUT=6s"}, {}, "has 6 s to", true},
  };
  for (const char* program : {"tevbd", "tevcompatd"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(program) + ": " + row.name);
      TempDir dir;
      const std::string err = dir.file("stderr");
      TevbdOptions options;
      options.program = program;
      options.env = row.env;
      options.args = row.args;
      options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"" + err + "\""};
      TevbdProcess daemon(dir, options);
      ASSERT_TRUE(daemon.started());
      EXPECT_TRUE(waitUntil([&] { return contains(daemon.log(), row.bound); }, 20000))
          << daemon.log();
      EXPECT_EQ(0, daemon.stop());
      EXPECT_EQ(row.warns, contains(readFile(err), "TEV_TIMEOUT=\"6s\"")) << readFile(err);
    }
  }
}

// ---- Load and hostile peers ----

TEST_F(TevbdTest, ManyClientsAtOnceWhileSilentOnesWait) {
  start();
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connectLoopback(daemon_->port()));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::string request =
      "ProcAlive " + std::to_string(pid) + " " + std::to_string(tevGetProcessCreationTimes(pid).utcField);
  constexpr int kThreads = 32;
  constexpr int kQuestions = 25;
  std::atomic<int> alive{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int q = 0; q < kQuestions; ++q) {
        if (askLocalDaemon(request) == "Alive") ++alive;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kQuestions, alive.load());
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(daemon_->running());
}

TEST_F(TevbdTest, MisbehavingPeersEndOnlyTheirOwnConnection) {
  TevbdOptions options;
  options.args = {"-timeout", "1"};
  start(options);
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"oversized", std::string("\0\0\x10\x01", 4) + "ProcAlive"},
      {"negative", std::string(4, '\xFF')},
      {"garbage", frame("Hello there")},
      {"silent", ""},
      {"half a prefix", std::string("\0\0", 2)},
      {"half a body", std::string("\0\0\0\x20", 4) + "ProcAlive 1"},
      {"request that does not parse", frame("ProcAlive one two")},
  };
  for (const Row& row : rows) {
    int sock = greetedConnection(daemon_->port());
    ASSERT_GE(sock, 0) << row.name;
    ::send(sock, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL);
    // The others are served while this one waits for its end.
    EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr)) << row.name;
    EXPECT_EQ("", untilClosed(sock)) << row.name;
    ::close(sock);
  }
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", nullptr));
}

// Kept to a few descriptors, the daemon closes the connections it has no room for instead of
// ending, spinning or running out.
TEST_F(TevbdTest, ShortOfDescriptorsItClosesWhatItHasNoRoomFor) {
  TevbdOptions options;
  options.prefix = {"prlimit", "--nofile=32:32"};
  start(options);
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(connectLoopback(daemon_->port()));
  EXPECT_TRUE(eventually([&] {
    return contains(daemon_->log(), "as many connections as the daemon allows");
  })) << daemon_->log();
  EXPECT_TRUE(daemon_->running());
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return tevDaemonCheck("localhost", nullptr) == TEV_OK; }));
  EXPECT_EQ("Alive", askLocalDaemon("ProcAlive " + std::to_string(::getpid()) + " 17"));
  EXPECT_TRUE(daemon_->running());
}

// The voluntary context switches of every thread of process pid so far: each is one wait that
// ended, which is how often the process was woken.
double wakeUps(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return total;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string status = readFile(tasks + "/" + entry->d_name + "/status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) total += std::atof(status.c_str() + at + 25);
  }
  ::closedir(dir);
  return total;
}

std::string procAliveOfThisProcess() {
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  return "ProcAlive " + std::to_string(pid) + " " +
         std::to_string(tevGetProcessCreationTimes(pid).utcField);
}

// Once a burst has started every loop, a lone asker still wakes only the thread that accepts and
// the one loop that serves it, not every loop. The bound is generous (two wake-ups a question
// are what it takes) and independent of speed.
TEST_F(TevbdTest, AfterABurstAQuestionWakesOneLoop) {
  TevbdOptions options;
  options.debug = false;
  start(options);
  const std::string request = procAliveOfThisProcess();
  std::vector<std::thread> burst;
  std::atomic<int> alive{0};
  for (int t = 0; t < 64; ++t) {
    burst.emplace_back([&] {
      for (int q = 0; q < 20; ++q) alive += askLocalDaemon(request) == "Alive";
    });
  }
  for (auto& thread : burst) thread.join();
  ASSERT_EQ(64 * 20, alive.load());

  constexpr int kQuestions = 200;
  double before = wakeUps(daemon_->pid());
  for (int q = 0; q < kQuestions; ++q) ASSERT_EQ("Alive", askLocalDaemon(request));
  double perQuestion = (wakeUps(daemon_->pid()) - before) / kQuestions;
  EXPECT_LE(perQuestion, 6.0) << "threads woken per question after the burst";
}

// Connections from one host are counted while they are open and no longer: as many askers as
// the limit, each asking again the moment it has its answer, are all served; and a default
// daemon serves a thousand askers of one host at once.
TEST(TevbdLimits, AsManyAskersAsTheLimitAreAllServed) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int askers;
    int questions;
  } rows[] = {
      {"askers at the limit", {"-max-per-source", "64"}, 64, 40},
      {"a thousand askers, default limit", {}, 1000, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    TevbdOptions options;
    options.args = row.args;
    options.debug = false;
    TevbdProcess daemon(dir, options);
    ASSERT_TRUE(daemon.started());
    HelperResult r = runBdHelper(
        {"ask", "127.0.0.1", std::to_string(row.askers), std::to_string(row.questions)},
        {"TEV_PORTNUM=" + std::to_string(daemon.port())});
    EXPECT_EQ(0, r.status) << "questions not answered; first: " << r.text << "\n"
                           << daemon.log();
    EXPECT_FALSE(contains(daemon.log(), "closed: it, or every source")) << daemon.log();
    EXPECT_TRUE(daemon.running());
  }
}

// A connection to port on 127.0.0.1 from the loopback address source, or -1.
int connectFrom(const char* source, int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(sock, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// A connection from source that has taken the greeting, or -1.
int greetedConnectionFrom(const char* source, int port) {
  int sock = connectFrom(source, port);
  char* greeting = nullptr;
  if (sock < 0 || !tevNetRead(sock, &greeting)) return -1;
  bool ok = std::strcmp(greeting, "TevBoolVersion 1") == 0;
  tevFree(greeting);
  return ok ? sock : -1;
}

// Every address of 127.0.0.0/8 is this host: a local user cannot multiply its share by using
// more of them.
TEST_F(TevbdTest, EveryLoopbackAddressIsOneSource) {
  TevbdOptions options;
  options.args = {"-max-per-source", "4"};
  options.debug = false;
  start(options);
  std::vector<int> held;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.1.2.3"}) {
    held.push_back(greetedConnectionFrom(source, daemon_->port()));
    ASSERT_GE(held.back(), 0) << source;
  }
  int refused = connectFrom("127.0.0.5", daemon_->port());
  ASSERT_GE(refused, 0);
  EXPECT_EQ("", untilClosed(refused)) << "a fifth loopback address was greeted";
  ::close(refused);
  EXPECT_TRUE(eventually([&] { return contains(daemon_->log(), "connection from 127.0.0.5 closed"); }))
      << daemon_->log();
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return askLocalDaemon(procAliveOfThisProcess()) == "Alive"; }));
}

// Accepting takes one accept4 per connection, which makes the socket non-blocking and
// close-on-exec itself: no ioctl to make it non-blocking, and no accept that finds nothing.
TEST_F(TevbdTest, AcceptsWithOneSystemCallPerConnection) {
  if (run({"sh", "-c", "command -v strace"}) != 0) GTEST_SKIP() << "strace is missing (install the strace package)";
  const std::string trace = dir_.path() + "/accept.trace";
  TevbdOptions options;
  options.prefix = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=ioctl,accept,accept4"};
  options.debug = false;
  // A sanitizer build's leak check cannot run under ptrace, and would fail the daemon's exit.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
                 ":detect_leaks=0"};
  start(options);
  const std::string request = procAliveOfThisProcess();
  for (int q = 0; q < 50; ++q) ASSERT_EQ("Alive", askLocalDaemon(request));
  // strace holds back the signals that would end it: the daemon is stopped by Die, and strace
  // ends with it.
  ASSERT_EQ(TEV_OK, tevDaemonTerminate("localhost", nullptr));
  EXPECT_EQ(0, daemon_->waitExit());
  const std::string calls = readFile(trace);
  EXPECT_GE(occurrences(calls, "accept4("), 50u) << calls;
  EXPECT_EQ(0u, occurrences(calls, "FIONBIO")) << calls;
  EXPECT_EQ(0u, occurrences(calls, "EAGAIN")) << calls;
  EXPECT_EQ(0u, occurrences(calls, " accept(")) << calls;
}

// Two hosts made of network namespaces, joined by a veth pair with an address at each end. The
// addresses are in 198.18.251.0/24 and 198.18.252.0/24, which the shell suites leave alone
// (theirs are 198.18.1-250 and 198.19.1-250). false, with the reason in *why, where this
// machine cannot make them.
bool joined(NetNamespace& a, const std::string& addressA, NetNamespace& b,
            const std::string& addressB, std::string* why) {
  if (!a.ok() || !b.ok()) {
    *why = "cannot make network namespaces: " + a.error() + b.error();
    return false;
  }
  if (!NetNamespace::link(a, addressA, b, addressB)) {
    *why = "cannot join the namespaces: " + a.error() + b.error();
    return false;
  }
  return true;
}

// Another host, made of two network namespaces joined by a veth pair: it may ask, but it may not
// stop the daemon, steer its log or switch its debug mode.
TEST(TevbdRemote, NonLoopbackPeerCannotStopIt) {
  NetNamespace daemonHost("tevbdA");
  NetNamespace otherHost("tevbdB");
  std::string why;
  if (!joined(daemonHost, "198.18.251.1/24", otherHost, "198.18.251.2/24", &why)) GTEST_SKIP() << why;
  TempDir dir;
  TevbdOptions options;
  options.prefix = daemonHost.prefix();
  TevbdProcess daemon(dir, options);
  ASSERT_TRUE(daemon.started());
  std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon.port())};

  for (const char* command : {"die", "debug", "stoplog"}) {
    HelperResult r = runBdHelper({command, "198.18.251.1"}, env, otherHost.prefix());
    EXPECT_EQ(TEV_OK, r.rc) << command << ": " << r.output;
  }
  HelperResult r = runBdHelper({"startlog", "198.18.251.1", "remote.log"}, env, otherHost.prefix());
  EXPECT_EQ(TEV_OK, r.rc) << r.output;
  for (const char* refused : {"Die from 198.18.251.2 refused", "Debug from 198.18.251.2 refused",
                              "StopLog from 198.18.251.2 refused",
                              "StartLog from 198.18.251.2 refused"}) {
    EXPECT_TRUE(eventually([&] { return contains(daemon.log(), refused); }))
        << refused << "\n" << daemon.log();
  }
  EXPECT_TRUE(daemon.running());
  EXPECT_FALSE(exists(daemon.logDir() + "/remote.log"));

  // Questions and checks from the other host are answered.
  r = runBdHelper({"check", "198.18.251.1"}, env, otherHost.prefix());
  EXPECT_EQ(TEV_OK, r.rc) << r.output;
  r = runBdHelper({"reportlog", "198.18.251.1"}, env, otherHost.prefix());
  EXPECT_EQ(" " + daemon.logFile() + " (debug on)", r.text) << r.output;

  // From its own host, Die is obeyed.
  r = runBdHelper({"die", "127.0.0.1"}, env, daemonHost.prefix());
  EXPECT_EQ(TEV_OK, r.rc) << r.output;
  EXPECT_EQ(0, daemon.waitExit());
}

// A daemon on host kept to a number of descriptors, whose connections may stay idle long enough
// for a flood to hold them.
TevbdOptions heldDownIn(const NetNamespace& host, int descriptors) {
  TevbdOptions options;
  options.prefix = host.prefix();
  const std::string limit = std::to_string(descriptors);
  options.prefix.insert(options.prefix.end(), {"prlimit", "--nofile=" + limit + ":" + limit});
  options.args = {"-timeout", "30"};
  options.debug = false;
  return options;
}

// One host holding thousands of idle connections, under the usual limit of 1,024 descriptors,
// gets its share and no more: another host's questions are still answered.
TEST(TevbdRemote, FloodingHostDoesNotStopAnotherHostsQuestions) {
  NetNamespace daemonHost("tevbdF");
  NetNamespace otherHost("tevbdG");
  std::string why;
  if (!joined(daemonHost, "198.18.252.1/24", otherHost, "198.18.252.2/24", &why)) GTEST_SKIP() << why;
  TempDir dir;
  TevbdProcess daemon(dir, heldDownIn(daemonHost, 1024));
  ASSERT_TRUE(daemon.started());
  std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon.port())};
  std::vector<std::string> argv = otherHost.prefix();
  argv.insert(argv.end(), {binPath("bd_client_helper"), "flood", "198.18.252.1", "2000"});
  Child flooder(argv, env);
  ASSERT_EQ("flooding", flooder.readLine(60));
  HelperResult r = runBdHelper({"check", "127.0.0.1"}, env, daemonHost.prefix());
  EXPECT_EQ(TEV_OK, r.rc) << r.output;
  EXPECT_TRUE(contains(daemon.log(), "connection from 198.18.252.2 closed")) << daemon.log();
  EXPECT_TRUE(daemon.running());
}

// A host with a hundred addresses holds as many connections as it can from each, opening
// another for each the daemon closes, past what the daemon has descriptors for. Near its limit
// the daemon counts the host's network as one source, keeps descriptors for what its loops use,
// and answers an honest host in another network all the while.
TEST(TevbdRemote, HostWithManyAddressesDoesNotCrowdOutAnother) {
  NetNamespace daemonHost("tevbdS");
  NetNamespace otherHost("tevbdT");
  std::string why;
  if (!joined(daemonHost, "198.18.253.1/24", otherHost, "198.18.253.2/24", &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(daemonHost.exec({"ip", "addr", "add", "198.18.254.1/24", "dev", "tva"}))
      << daemonHost.error();
  constexpr int kSources = 100;
  for (int i = 0; i < kSources; ++i) {
    ASSERT_TRUE(otherHost.exec({"ip", "addr", "add", "198.18.254." + std::to_string(10 + i) + "/24",
                                "dev", "tvb"}))
        << otherHost.error();
  }
  TempDir dir;
  TevbdProcess daemon(dir, heldDownIn(daemonHost, 4096));
  ASSERT_TRUE(daemon.started());
  std::vector<std::string> env = {"TEV_PORTNUM=" + std::to_string(daemon.port())};
  // 100 addresses with 64 connections each: more than the 4,096 descriptors allow.
  std::vector<std::string> argv = otherHost.prefix();
  argv.insert(argv.end(), {binPath("bd_client_helper"), "storm", "198.18.254.1", "198.18.254.10",
                           std::to_string(kSources), "64", "120"});
  Child storm(argv, env);
  ASSERT_EQ("storming", storm.readLine(60));
  EXPECT_TRUE(eventually([&] { return contains(daemon.log(), "connection from 198.18.254."); }))
      << daemon.log();

  HelperResult r = runBdHelper({"ask", "198.18.253.1", "4", "25"}, env, otherHost.prefix());
  EXPECT_EQ(0, r.status) << "questions of the honest host not answered; first: " << r.text;
  storm.writeLine("");
  storm.kill(SIGTERM);
  storm.wait();
  EXPECT_FALSE(contains(daemon.log(), "Too many open files")) << daemon.log();
  EXPECT_TRUE(daemon.running());
}

}  // namespace
