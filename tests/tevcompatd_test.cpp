// SPDX-License-Identifier: MIT
// tevcompatd as a real program: its command line, where it listens, its lock table through the
// library's calls, the bounds on what a client sends, and who may steer it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/channel.h"
#include "compat_request.h"
#include "daemon/transport.h"
#include "support/daemon_support.h"
#include "support/net_namespace.h"
#include "support/scripted_peer.h"
#include "support/tevbd_process.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;
using tev::compat::CompatRequestKind;

// Checks tevcompatd from four sides: its request parser called in process, its binary run with
// various arguments, its lock table reached through tevCompatDWriteLock and tevCompatDUnLock, and
// raw frames written to its socket. Tests on a live daemon start one as a child in a temporary
// directory, then point clients at its port through TEV_COMPAT_PORTNUM. The library calls of one
// process share a single channel, so the CompatDaemon fixture closes it around each test and use()
// must run before the first call. Raw tests bypass that channel: sendAll writes the frames and
// replyOn takes the replies in order.
struct Slot {
  char* text = nullptr;
  // Owns the text a library call wrote into it, so a Slot must not be copied, or the text would be
  // freed twice. outOfMemMsg is recognised by its address and is not passed to tevFree.
  ~Slot() { tevFree(text != outOfMemMsg ? text : nullptr); }
  // A null text shows as "<unwritten>", so a failed comparison tells a slot that was not filled
  // from one that holds an empty string.
  std::string str() const { return text != nullptr ? text : "<unwritten>"; }
};

// Reuses the tevbd process harness for this daemon by changing the program it starts; args go on
// to the daemon's command line.
TevbdOptions compatDaemon(std::vector<std::string> args = {}) {
  TevbdOptions options;
  options.program = "tevcompatd";
  options.args = std::move(args);
  return options;
}

// One frame's text from fd, or "<none>" when none came within the transport's bound.
std::string replyOn(int fd) {
  char* text = nullptr;
  if (!tev::transport::readFrame(fd, &text, true)) return "<none>";
  // The copy must come before the free, because the buffer is this function's to release once
  // readFrame succeeds.
  std::string out = text;
  std::free(text);
  return out;
}

// Makes a single send and counts a short one as failure instead of sending the rest. MSG_NOSIGNAL
// turns a write to a closed connection into a false result, where SIGPIPE would end the whole test
// program.
bool sendAll(int fd, const std::string& bytes) {
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(bytes.size());
}

// Whether the daemon has closed fd's connection within a generous bound.
bool closedByDaemon(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  // Poll gives 0 when 20 seconds pass with nothing to read, which means the connection is still
  // open.
  if (::poll(&p, 1, 20000) <= 0) return false;
  char byte;
  // End of stream gives 0 and a reset gives -1, and both count as closed. A byte of data counts as
  // open and is consumed, so read expected replies first.
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// ---- The request parser ----

TEST(CompatRequest, Parse) {
  // For rows that are neither kLock nor kUnlock, the path, reason and pid are only fillers, since
  // the loop compares the kind alone.
  struct Row {
    const char* text;
    CompatRequestKind kind;
    const char* path;
    const char* reason;
    // The id uses the whole unsigned 32-bit range: 4294967295 parses, while 4294967296, one more,
    // makes the request malformed, as do -1 and 12x.
    uint32_t pid;
  } rows[] = {
      {"Lock \"/srv/a b\" \"my reason\" 12", CompatRequestKind::kLock, "/srv/a b", "my reason", 12},
      {"Lock \"\" \"\" 0", CompatRequestKind::kLock, "", "", 0},
      {"  Lock  \"/a\"\t\"\"  4294967295 ", CompatRequestKind::kLock, "/a", "", 4294967295u},
      {"Lock \"/a\" \"r\" 4294967296", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a\" \"r\" -1", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a\" \"r\" 12 13", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a\" \"r\" 12x", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a\" 12", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a\" \"r\" \"x\" 12", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock\"/a\" \"r\" 12", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Lock \"/a", CompatRequestKind::kMalformedLock, "", "", 0},
      {"Unlock \"/srv/a\" 7", CompatRequestKind::kUnlock, "/srv/a", "", 7},
      {"Unlock \"/srv/a\" \"r\" 7", CompatRequestKind::kMalformedUnlock, "", "", 0},
      {"Unlock \"/srv/a\"", CompatRequestKind::kMalformedUnlock, "", "", 0},
      {"VersionReq", CompatRequestKind::kVersionReq, "", "", 0},
      {"VersionReq  ", CompatRequestKind::kVersionReq, "", "", 0},
      {"VersionReq 2", CompatRequestKind::kInvalid, "", "", 0},
      {"Die", CompatRequestKind::kDie, "", "", 0},
      {"Diet", CompatRequestKind::kInvalid, "", "", 0},
      {"StopLog", CompatRequestKind::kStopLog, "", "", 0},
      {"ReportLog", CompatRequestKind::kReportLog, "", "", 0},
      {"Debug", CompatRequestKind::kDebug, "", "", 0},
      {"StartLog", CompatRequestKind::kInvalid, "", "", 0},
      {"StartLogx", CompatRequestKind::kInvalid, "", "", 0},
      {"GotLock TRUE", CompatRequestKind::kInvalid, "", "", 0},
      {"TevCompatDVersion 2", CompatRequestKind::kInvalid, "", "", 0},
      {"", CompatRequestKind::kInvalid, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    tev::compat::CompatRequest request = tev::compat::parseCompatRequest(row.text);
    EXPECT_EQ(row.kind, request.kind);
    // Malformed requests stop here too: they promise a kind that names the failed command, and
    // nothing about the other fields.
    if (request.kind != CompatRequestKind::kLock && request.kind != CompatRequestKind::kUnlock) {
      continue;
    }
    EXPECT_EQ(row.path, request.path);
    EXPECT_EQ(row.reason, request.reason);
    EXPECT_EQ(row.pid, request.pid);
  }
  // StartLog takes the rest of the text as one unquoted name: the spaces before it are dropped and
  // the one inside it is kept. Without a name the request is kInvalid, as the table shows.
  tev::compat::CompatRequest log = tev::compat::parseCompatRequest("StartLog   my log.txt");
  EXPECT_EQ(CompatRequestKind::kStartLog, log.kind);
  EXPECT_EQ("my log.txt", log.fileName);
  // The text ends at its first NUL.
  std::string withNul("Die\0 and more", 13);
  // The length 13 passed above carries the NUL and the tail into the string; built from the
  // literal alone it would hold just "Die" and prove nothing.
  EXPECT_EQ(CompatRequestKind::kDie, tev::compat::parseCompatRequest(withNul).kind);
}

// ---- The command line ----

TEST(Tevcompatd, HelpVersionAndBadCommandLines) {
  for (const char* form : {"-help", "--help"}) {
    SCOPED_TRACE(form);
    RunResult r = runCaptured({binPath("tevcompatd"), form});
    EXPECT_EQ(0, r.code);
    // Position 0 means the usage text opens standard output, with nothing printed before it.
    EXPECT_EQ(0u, r.out.find("Usage: tevcompatd")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("TEV_COMPAT_PORTNUM")) << r.out;
  }
  for (const char* form : {"-version", "--version"}) {
    SCOPED_TRACE(form);
    RunResult r = runCaptured({binPath("tevcompatd"), form});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0u, r.out.find("tevcompatd (tev) ")) << r.out;
  }
  // Covers unknown options, a missing value, values just outside the port range (0 and 65536),
  // trailing letters, a zero timeout and a stray word, with both the one-dash and the two-dash
  // spelling.
  const std::vector<std::vector<std::string>> bad = {
      {"--no-such-option"}, {"-portnum"}, {"-portnum", "0"}, {"-portnum", "65536"},
      {"-portnum", "12x"}, {"--portnum=70000"}, {"-timeout", "0"}, {"--timeout=x"}, {"stray"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> argv = {binPath("tevcompatd")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runCaptured(argv);
    // Exit code 2 marks a bad command line, apart from the 1 that a port already in use gives.
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("tevcompatd --help")) << r.err;
  }
}

// A TEV_COMPAT_PORTNUM that holds no port is ignored, with the warning the library gives for it,
// and the daemon listens on its default port, where the library then looks. A host of its own,
// since that port is the machine's.
TEST(Tevcompatd, BadPortVariableIsIgnoredAsTheLibraryIgnoresIt) {
  NetNamespace host("compatP");
  if (!host.ok()) GTEST_SKIP() << "cannot make a network namespace: " << host.error();
  TempDir dir;
  std::vector<std::string> argv = host.prefix();
  // The shell gets the daemon's path as $0 and its options as $@. It joins standard error to
  // standard output, so readLine sees the warning as well as the listening line, and exec puts the
  // daemon in the shell's place, so no shell is left between the test and the daemon when the
  // signal is sent.
  for (const std::string& word :
       {std::string("sh"), std::string("-c"), std::string("exec \"$0\" \"$@\" 2>&1"),
        binPath("tevcompatd"), std::string("-log-dir"), dir.path()}) {
    argv.push_back(word);
  }
  Child daemon(argv, {"TEV_COMPAT_PORTNUM=99999"});
  std::string said;
  // Reads until the listening line, an empty line or 20 lines. Reading on after the listening line
  // could wait for output that does not come. As said ends there, the warning must be printed
  // before the daemon reports its port.
  for (int n = 0; n < 20; ++n) {
    std::string line = daemon.readLine();
    said += line + "\n";
    if (line.empty() || line.rfind("tevcompatd: listening on port", 0) == 0) break;
  }
  EXPECT_NE(std::string::npos, said.find("tevcompatd: listening on port 16724\n")) << said;
  EXPECT_NE(std::string::npos,
            said.find("bad TEV_COMPAT_PORTNUM value \"99999\" ignored (a port from 1 to 65535)"))
      << said;
  daemon.kill(SIGTERM);
  EXPECT_EQ(0, exitCode(daemon.wait()));
}

// The local addresses of the listening sockets (state 0A) on port in a /proc/net/tcp table, in
// its hexadecimal form: 0100007F is 127.0.0.1.
std::vector<std::string> listeningOn(const std::string& table, int port) {
  char wanted[16];
  // The table writes ports as four uppercase hex digits: 16724 becomes ":4154".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::istringstream lines(readFile(table));
  std::string line;
  std::vector<std::string> found;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The suffix is five characters long, colon included, so the size check keeps the subtraction
    // from wrapping and requires an address before it. The table's heading line falls out because
    // its fourth word is not 0A.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
      // Keeps the address alone: "0100007F:4154" is stored as "0100007F".
      found.push_back(local.substr(0, local.size() - 5));
    }
  }
  return found;
}

// The whole list is compared, so a second listener, for example on 00000000 for every interface,
// fails the test just as a missing one does.
TEST(Tevcompatd, ListensOnLoopbackOnlyAndRefusesATakenPort) {
  TempDir dir;
  TevbdProcess daemon(dir, compatDaemon());
  ASSERT_TRUE(daemon.started());
  EXPECT_EQ((std::vector<std::string>{"0100007F"}), listeningOn("/proc/net/tcp", daemon.port()));
  EXPECT_TRUE(listeningOn("/proc/net/tcp6", daemon.port()).empty());

  // The first daemon is still running here, so the second must give up by itself with code 1 and
  // name the cause.
  RunResult r = runCaptured({binPath("tevcompatd"), "-portnum", std::to_string(daemon.port())});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("already in use")) << r.err;
  EXPECT_EQ(0, daemon.stop());
}

// ---- The lock table, through the library's calls ----

class CompatDaemon : public ::testing::Test {
 protected:
  // The channel may be closed only while the lock from lockChannel is held. A channel left open by
  // an earlier test would lead to that test's daemon, whatever port the variable now names.
  void SetUp() override {
    auto lock = tev::compat::lockChannel();
    tev::compat::closeChannel();
  }
  // Runs the same steps, so no channel to a daemon that has ended outlives the test.
  void TearDown() override { SetUp(); }
  // Overwrites the port left by an earlier test; the variable is not restored afterwards. Call it
  // before starting threads, since setenv is not safe beside other threads that read the
  // environment.
  void use(const TevbdProcess& daemon) {
    ::setenv("TEV_COMPAT_PORTNUM", std::to_string(daemon.port()).c_str(), 1);
  }
  // Belongs to the fixture so that it outlives the daemon, which is a local of the test body and
  // keeps its files here.
  TempDir dir_;
};

// Locks belong to the process id given in the call, not to the caller, so this one process can
// play two holders. Both ids must be of running processes, hence the sleeping child.
TEST_F(CompatDaemon, OneProcessAtATimeHoldsAPath) {
  TevbdProcess daemon(dir_, compatDaemon());
  ASSERT_TRUE(daemon.started());
  use(daemon);
  const auto self = static_cast<uint32_t>(::getpid());
  Child sleeper({"/bin/sleep", "300"});
  const auto other = static_cast<uint32_t>(sleeper.pid());
  const char* path = "/srv/Reports/plan.dat";

  EXPECT_EQ(TEV_OK, tevCompatDWriteLock(path, "editing", self, nullptr));
  // Asking again for a lock already held succeeds but does not count twice: the single unlock
  // below frees the path, and the next one finds it not locked.
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock(path, "again", self, nullptr));
  {
    Slot s;
    EXPECT_EQ(TEV_ALREADY_LOCKED, tevCompatDWriteLock(path, "mine", other, &s.text));
    EXPECT_EQ("Requested lock is held by process " + std::to_string(self), s.str());
  }
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDUnLock(path, other, &s.text));
    EXPECT_EQ("The lock is held by process " + std::to_string(self), s.str());
  }
  // This second lock of the child stays in place until the child ends, to show that all its paths
  // are freed, not just the one first asked for.
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/Reports/other.dat", "", other, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDUnLock(path, self, nullptr));
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDUnLock(path, self, &s.text));
    EXPECT_EQ("The path is not locked", s.str());
  }
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock(path, nullptr, other, nullptr));

  // The holder ends: its locks go to the next asker.
  sleeper.kill(SIGKILL);
  // Until it is reaped, a killed child remains as a zombie whose id still exists, so the checks
  // below must come after this wait.
  sleeper.wait();
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock(path, "", self, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/Reports/other.dat", "", self, nullptr));
  {
    Slot s;
    // An ended process cannot be given a lock even on a path that nobody holds.
    EXPECT_EQ(TEV_FAILURE, tevCompatDWriteLock("/srv/x", "", other, &s.text));
    EXPECT_EQ("No process " + std::to_string(other) + " runs on this host", s.str());
  }
  EXPECT_TRUE(daemon.running());
}

// A log rotated away is reopened on SIGHUP, and the daemon keeps running with its whole table.
TEST_F(CompatDaemon, HangUpReopensTheLogAndKeepsTheLocks) {
  TevbdProcess daemon(dir_, compatDaemon());
  ASSERT_TRUE(daemon.started());
  use(daemon);
  Child sleeper({"/bin/sleep", "300"});
  // The holder must be a process other than this one: a repeated request from the holder itself is
  // granted whether or not the table survived, while a refusal to this process proves that it did.
  const auto holder = static_cast<uint32_t>(sleeper.pid());
  const char* path = "/srv/Reports/plan.dat";
  ASSERT_EQ(TEV_OK, tevCompatDWriteLock(path, "editing", holder, nullptr));

  // A rename does not detach a file that is already open, so the message can appear under the old
  // name only if the daemon creates a new file there.
  ASSERT_EQ(0, std::rename(daemon.logFile().c_str(), (daemon.logFile() + ".1").c_str()));
  ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
  // The signal is handled at some later moment, so the file is polled for up to 20 seconds.
  EXPECT_TRUE(waitUntil([&] { return readFile(daemon.logFile()).find("log reopened on SIGHUP") !=
                                         std::string::npos; },
                        20000))
      << "no new log at " << daemon.logFile();
  EXPECT_TRUE(daemon.running());
  Slot s;
  EXPECT_EQ(TEV_ALREADY_LOCKED,
            tevCompatDWriteLock(path, "", static_cast<uint32_t>(::getpid()), &s.text));
  EXPECT_EQ("Requested lock is held by process " + std::to_string(holder), s.str());
}

// A channel opened by another process has a table in common with this one's.
TEST_F(CompatDaemon, ProcessesShareTheTable) {
  TevbdProcess daemon(dir_, compatDaemon());
  ASSERT_TRUE(daemon.started());
  use(daemon);
  const std::string self = std::to_string(::getpid());
  ASSERT_EQ(TEV_OK, tevCompatDWriteLock("/srv/shared", "", ::getpid(), nullptr));
  std::string out;
  // The helper asks for process 1, which exists on any host, and exits with 0 even when the daemon
  // refuses. The last request, on a free path, shows that the refusals came from the holder and
  // not from the id.
  ASSERT_EQ(0, run({binPath("compat_client_helper"), "lock", "/srv/shared", "1", "unlock",
                    "/srv/shared", "1", "lock", "/srv/free", "1"},
                   &out, {"TEV_COMPAT_PORTNUM=" + std::to_string(daemon.port())}));
  EXPECT_EQ("lock rc=1 text=Requested lock is held by process " + self +
                "\nunlock rc=19 text=The lock is held by process " + self +
                "\nlock rc=0 text=\n",
            out);
}

// A process id used again by a newer process: in a process namespace of its own, the next id is
// chosen through ns_last_pid, so the holder's id comes back to life in another process. That
// process inherits nothing, and the lock goes to the next asker. The creation times are seconds,
// so the new process starts a few seconds after the old one.
TEST_F(CompatDaemon, AReusedProcessIdInheritsNoLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process namespace";
  // The kernel gives out the id after ns_last_pid: if the old sleeper was 250, writing 249 makes
  // the next process 250. Keep the echo and the new sleep next to each other, since any process
  // started between them would take the id; echo is built into bash and starts none. Exit code 77
  // tells the test that the id could not be arranged.
  const std::string script = R"(
    export TEV_COMPAT_PORTNUM=$PORT
    "$DAEMON" -portnum "$PORT" -log-file "$LOG" -debug >/dev/null 2>&1 &
    daemon=$!
    trap 'kill $daemon 2>/dev/null' EXIT
    for i in $(seq 100); do
      "$ADMIN" compat check --port "$PORT" >/dev/null 2>&1 && break
      sleep 0.1
    done
    sleep 300 & old=$!
    "$HELPER" lock /srv/p $old
    kill $old; wait $old
    sleep 3
    echo $((old - 1)) >/proc/sys/kernel/ns_last_pid || exit 77
    sleep 300 & new=$!
    [ "$new" = "$old" ] || { echo "not reused: $old $new"; kill $new; exit 77; }
    "$HELPER" unlock /srv/p $new lock /srv/p $$ lock /srv/p $new
    kill $new
  )";
  TempDir dir;
  // Paths and the port travel as environment variables, so they need no quoting inside the script.
  RunResult r = runCaptured(
      {"unshare", "--pid", "--fork", "--mount-proc", "bash", "-c", script},
      {"DAEMON=" + binPath("tevcompatd"), "ADMIN=" + binPath("tevAdminTool"),
       "HELPER=" + binPath("compat_client_helper"), "PORT=" + std::to_string(freePort()),
       "LOG=" + dir.file("compatd.log")});
  // Searching for "unshare" also catches the case where the tool itself fails before the script
  // runs.
  if (r.code == 77 || r.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no process namespace with a chosen next id: " << r.out << r.err;
  }
  EXPECT_EQ(0, r.code) << r.err;
  // The unlock under the reused id finds no lock. The shell, which is process 1 of its namespace,
  // then takes the path, and so the new process is refused with that number.
  EXPECT_EQ("lock rc=0 text=\n"
            "unlock rc=19 text=The path is not locked\n"
            "lock rc=0 text=\n"
            "lock rc=1 text=Requested lock is held by process 1\n",
            r.out)
      << readFile(dir.file("compatd.log"));
}

// Calls from several threads take turns on the one channel: each gets the reply to its own
// request.
TEST_F(CompatDaemon, ThreadsShareTheChannel) {
  TevbdProcess daemon(dir_, compatDaemon());
  ASSERT_TRUE(daemon.started());
  use(daemon);
  const auto self = static_cast<uint32_t>(::getpid());
  Child sleeper({"/bin/sleep", "300"});
  // With this path held by the child, each round expects granted, refused, granted. A reply that
  // reached the wrong thread would therefore tend to show up as a wrong code.
  ASSERT_EQ(TEV_OK, tevCompatDWriteLock("/srv/held", "", static_cast<uint32_t>(sleeper.pid()),
                                        nullptr));
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Each thread writes only its own element and the vector does not grow, so the counts need no
  // mutex. They are read after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives until the joins.
    threads.emplace_back([&, t] {
      const std::string path = "/srv/thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (tevCompatDWriteLock(path.c_str(), "", self, nullptr) != TEV_OK) ++wrong[t];
        if (tevCompatDWriteLock("/srv/held", "", self, nullptr) != TEV_ALREADY_LOCKED) ++wrong[t];
        if (tevCompatDUnLock(path.c_str(), self, nullptr) != TEV_OK) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), wrong);
}

// ---- What a client may send ----

TEST_F(CompatDaemon, RequestsOnOneChannel) {
  // One second is the bound on a single frame, and the pause of 2.5 seconds further down is
  // deliberately longer.
  TevbdProcess daemon(dir_, compatDaemon({"--timeout=1"}));
  ASSERT_TRUE(daemon.started());
  int fd = connectLoopback(daemon.port());
  ASSERT_GE(fd, 0);
  tev::transport::Connection connection(fd);
  // Several requests in one piece are answered in turn; one without a reply gets none.
  ASSERT_TRUE(sendAll(fd, frame("VersionReq") + frame("Hello") + frame("Lock \"/a\" 12") +
                              frame("Unlock \"/a\"") + frame("ReportLog")));
  EXPECT_EQ("TevCompatDVersion 2", replyOn(fd));
  // Hello is the second request but gets no answer, so the second reply already belongs to the
  // malformed Lock.
  EXPECT_EQ("GotLock FALSE \"Malformed Lock request\"", replyOn(fd));
  EXPECT_EQ("DidUnLock FALSE \"Malformed Unlock request\"", replyOn(fd));
  EXPECT_EQ(0u, replyOn(fd).find("LogInfo "));
  // A channel may stay idle for longer than a frame may take.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(sendAll(fd, frame("VersionReq")));
  EXPECT_EQ("TevCompatDVersion 2", replyOn(fd));
}

TEST_F(CompatDaemon, OversizedAndUnfinishedFramesEndTheirOwnChannel) {
  TevbdProcess daemon(dir_, compatDaemon({"-timeout", "1"}));
  ASSERT_TRUE(daemon.started());
  // Opened before the two bad channels and used again after them, to show that each failure stays
  // on its own connection.
  int keeper = connectLoopback(daemon.port());
  tev::transport::Connection keep(keeper);
  ASSERT_TRUE(sendAll(keeper, frame("VersionReq")));
  EXPECT_EQ("TevCompatDVersion 2", replyOn(keeper));

  int big = connectLoopback(daemon.port());
  tev::transport::Connection bigConnection(big);
  // The explicit length 4 is needed because the header starts with NUL bytes; without it the
  // string would be empty.
  ASSERT_TRUE(sendAll(big, std::string("\x00\x00\x40\x01", 4) + std::string(100, 'x')));
  EXPECT_TRUE(closedByDaemon(big));

  int half = connectLoopback(daemon.port());
  tev::transport::Connection halfConnection(half);
  // Sends the first 6 bytes and nothing more, so the one-second timeout has to end the channel,
  // well within the 20 seconds closedByDaemon allows.
  ASSERT_TRUE(sendAll(half, frame("VersionReq").substr(0, 6)));
  EXPECT_TRUE(closedByDaemon(half));

  // A frame at the limit is read, and the other channel still works.
  std::string path(tev::compat::kMaxCompatRequestBytes - 20, 'p');
  // The request puts 12 characters around the path, so its text is kMaxCompatRequestBytes - 20 +
  // 12, or 8 below the constant.
  ASSERT_TRUE(sendAll(keeper, frame("Lock \"" + path + "\" \"\" 1")));
  // Only the start of the reply is checked, since a grant for process 1 depends on the user
  // running the test; either answer shows that the frame was read.
  EXPECT_EQ(0u, replyOn(keeper).find("GotLock "));
  ASSERT_TRUE(sendAll(keeper, frame("VersionReq")));
  EXPECT_EQ("TevCompatDVersion 2", replyOn(keeper));
}

// ---- Who may steer it ----

TEST_F(CompatDaemon, AnotherUserCannotSteerIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as nobody";
  TevbdProcess daemon(dir_, compatDaemon({"-debug"}));
  ASSERT_TRUE(daemon.started());
  // Each steering command is tried first and the report comes last, so a log switched off or moved
  // by any of them would show in the report.
  RunResult r = runCaptured(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       binPathForAnyUser("compat_client_helper"), "debug", "stoplog", "startlog", "x.log",
       // The refused Die is never answered with the close the client waits for.
       "bound", "0.2", "die", "bound", "6", "report"},
      {"TEV_COMPAT_PORTNUM=" + std::to_string(daemon.port())});
  // Code 127 is the shell convention for a command that was not found; both cases mean the client
  // never ran as the other user.
  if (r.code == 127 || r.err.find("setpriv") != std::string::npos) {
    GTEST_SKIP() << "cannot run as nobody: " << r.err;
  }
  EXPECT_EQ(0, r.code) << r.err;
  // The log is still the one it started with, and the daemon still runs.
  EXPECT_NE(std::string::npos, r.out.find("report rc=0 text= " + daemon.logFile())) << r.out;
  EXPECT_TRUE(daemon.running());
  // The daemon must name the sender's address and the refusal in its log, so that a rejected
  // attempt leaves a trace.
  EXPECT_NE(std::string::npos, daemon.log().find("Die from 127.0.0.1")) << daemon.log();
  EXPECT_NE(std::string::npos, daemon.log().find("refused")) << daemon.log();
  EXPECT_EQ(0, daemon.stop());
}

}  // namespace

namespace {

// A report follows every change, so each command is checked by its effect and not just by its
// return code.
TEST_F(CompatDaemon, RootSteersIt) {
  TevbdProcess daemon(dir_, compatDaemon());
  ASSERT_TRUE(daemon.started());
  std::string out;
  ASSERT_EQ(0, run({binPath("compat_client_helper"), "report", "stoplog", "report", "startlog",
                    "steered.log", "report", "debug", "report", "die"},
                   &out, {"TEV_COMPAT_PORTNUM=" + std::to_string(daemon.port())}));
  // The bare name steered.log lands in the daemon's log directory. Debug is on before its command
  // and still on after it, so the command does not act as a toggle.
  EXPECT_EQ("report rc=0 text= " + daemon.logFile() + " (debug on)\n"
                "stoplog rc=0 text=\n"
                "report rc=0 text= off (debug on)\n"
                "startlog rc=0 text=\n"
                "report rc=0 text= " + daemon.logDir() + "/steered.log (debug on)\n"
                "debug rc=0 text=\n"
                "report rc=0 text= " + daemon.logDir() + "/steered.log (debug on)\n"
                "die rc=0 text=\n",
            out);
  // Waits for the daemon to end by itself, because calling stop() here would hide a Die that had
  // no effect.
  EXPECT_EQ(0, daemon.waitExit());
  // The closing message must be in the log chosen last, which shows that startlog moved the output
  // and did not merely change the reported name.
  EXPECT_NE(std::string::npos, readFile(daemon.logDir() + "/steered.log").find("stopping on Die"));
}

}  // namespace
