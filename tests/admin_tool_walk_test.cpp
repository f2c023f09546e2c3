// SPDX-License-Identifier: MIT
// tevAdminTool walking a tree whose locks name hosts that cannot be reached. The tool runs in a
// network namespace of the test's own, where the owners' hosts are addresses on the far side of
// a veth pair and nftables drops every packet to them: a connection to them is never refused, it
// only waits for its bound, as one to a host cut off the network does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/lock_stake_fixture.h"
#include "support/net_namespace.h"
#include "support/test_support.h"

namespace {

using tevtest::NetNamespace;
using tevtest::StakeOwner;

constexpr int kCutOffHosts = 5;
// Locks of owners on this host that have ended, found among the others in the directory's own
// order: their answers are in at once, and their lines must still wait for the lines before.
constexpr int kEndedHere = 5;

std::string tool() { return tevtest::binPath("tevAdminTool"); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string cutOffHost(int n) { return "198.18.253." + std::to_string(11 + n); }

// A namespace whose route to 198.18.253.0/24 leads into another, with every packet to those
// addresses but the link's own dropped on its way out.
class CutOffHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tevtest::exists(tool())) GTEST_SKIP() << "tevAdminTool is not built";
    if (!net_.ok()) GTEST_SKIP() << "SKIPPED: cannot make a network namespace: " << net_.error();
    if (!beyond_.ok() || !NetNamespace::link(net_, "198.18.253.1/24", beyond_, "198.18.253.2/24")) {
      GTEST_SKIP() << "SKIPPED: cannot route to the cut-off hosts: " << net_.error()
                   << beyond_.error();
    }
    if (!net_.exec({"nft", "add", "table", "inet", "tevcut"}) ||
        !net_.exec({"nft", "add", "chain", "inet", "tevcut", "out",
                    "{ type filter hook output priority -10; policy accept; }"}) ||
        !net_.exec({"nft", "add", "rule", "inet", "tevcut", "out", "ip", "daddr",
                    "198.18.253.10-198.18.253.99", "drop"})) {
      GTEST_SKIP() << "SKIPPED: nftables does not work in a network namespace: " << net_.error();
    }
    for (int n = 0; n < kCutOffHosts; ++n) {
      StakeOwner owner;
      owner.host = cutOffHost(n);
      owner.pid = 101;
      owner.creationTime = 1000;
      tevtest::writeLockStake(dir_.file("remote" + std::to_string(n)), {owner});
    }
    StakeOwner ended = tevtest::selfStakeOwner();
    ended.pid = tevtest::kNeverAPid;
    ended.creationTime = 1000;
    for (int n = 0; n < kEndedHere; ++n) {
      tevtest::writeLockStake(dir_.file("local" + std::to_string(n)), {ended});
    }
  }

  // The locked paths in the order the walk meets them, as the listing of paths alone gives them
  // without asking anyone.
  std::vector<std::string> walkOrder() const {
    tevtest::RunResult r = tevtest::runCaptured(command({"list", "-0", dir_.path()}));
    std::vector<std::string> paths;
    for (size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1) {
      paths.push_back(r.out.substr(at, end - at));
    }
    return paths;
  }

  // The tool as the namespace runs it, asking the owners' hosts, with a hang guard only.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = net_.prefix();
    for (const char* word : {"env", "-u", "TEV_DONT_QUERY_REMOTE_HOSTS", "TEV_NO_DAEMON=1",
                             "timeout", "300"}) {
      argv.push_back(word);
    }
    argv.push_back(tool());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // How many connections of the namespace wait for their first answer right now.
  int connectionsWaiting() {
    std::vector<std::string> argv = net_.prefix();
    for (const char* word : {"ss", "-H", "-t", "-n", "state", "syn-sent"}) argv.push_back(word);
    tevtest::RunResult r = tevtest::runCaptured(argv);
    int lines = 0;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines += contains(r.out.substr(at, end - at), "198.18.253.") ? 1 : 0;
    }
    return lines;
  }

  struct Watched {
    int code = -1;
    std::string out;  // standard output and standard error
    int mostWaiting = 0;
  };

  // Runs the tool and watches its connections until as many wait at once as enough says, or the
  // tool has ended (questions asked in turn never reach more than one).
  Watched runWatched(const std::vector<std::string>& args, int enough = kCutOffHosts) {
    std::vector<std::string> argv = net_.prefix();
    for (const char* word : {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"}) argv.push_back(word);
    const std::vector<std::string> run = command(args);
    argv.insert(argv.end(), run.begin() + static_cast<long>(net_.prefix().size()), run.end());
    tevtest::Child tool(argv);
    Watched watched;
    for (int look = 0; look < 1500 && watched.mostWaiting < enough; ++look) {
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(tool.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          ended.si_pid != 0) {
        break;
      }
      watched.mostWaiting = std::max(watched.mostWaiting, connectionsWaiting());
      if (watched.mostWaiting < enough) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watched.out = tool.readAll(300);
    watched.code = tevtest::exitCode(tool.wait());
    return watched;
  }

  NetNamespace net_{"adminW"};
  NetNamespace beyond_{"adminX"};  // the network the route leads into
  tevtest::TempDir dir_;
};

// The questions about the owners of five cut-off hosts are in flight together, so a listing in
// any form waits about one bound, not five; every owner is reported as unknown.
TEST_F(CutOffHosts, ListingAsksEveryHostAtOnce) {
  struct Row {
    std::vector<std::string> form;
    const char* unknown;  // what marks an owner whose liveness cannot be told
    int code;
    bool ordered;  // one line per lock, its path first
  } rows[] = {
      {{"list", "-n", "-o", "PATH,STATUS"}, " UNKNOWN\n", 0, true},
      {{"list", "--lines-only"}, " UNKNOWN\n", 0, true},
      {{"list", "--json"}, "\"UNKNOWN\"", 0, false},
      {{"release", "--dry-run"},
       " UNKNOWN would be left in place: whether its owner lives cannot be told\n", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.form));
    std::vector<std::string> args = row.form;
    for (const std::string& word : {std::string("--timeout"), std::string("5"), dir_.path()}) {
      args.push_back(word);
    }
    Watched listing = runWatched(args);
    EXPECT_EQ(row.code, listing.code) << listing.out;
    EXPECT_EQ(kCutOffHosts, listing.mostWaiting) << "questions in flight at once";
    EXPECT_EQ(static_cast<size_t>(kCutOffHosts), occurrences(listing.out, row.unknown))
        << listing.out;
    EXPECT_FALSE(contains(listing.out, "scanned")) << "standard error is no terminal";
    if (row.ordered) {
      // The lines of the locks answered at once wait for those before them.
      std::vector<std::string> listed;
      for (size_t at = 0, end; (end = listing.out.find('\n', at)) != std::string::npos;
           at = end + 1) {
        std::string line = listing.out.substr(at, end - at);
        if (line.rfind(' ', 0) == 0) line.erase(0, 1);
        if (line.rfind(dir_.path(), 0) == 0) listed.push_back(line.substr(0, line.find(' ')));
      }
      EXPECT_EQ(static_cast<size_t>(kCutOffHosts + kEndedHere), listed.size()) << listing.out;
      EXPECT_EQ(walkOrder(), listed) << listing.out;
    }
  }
}

// A release of dead owners' locks asks ahead as the listing does, and leaves each lock whose
// owner's host cannot be asked where it is; the locks of the owner that has ended go.
TEST_F(CutOffHosts, ReleaseAsksEveryHostAtOnceAndLeavesTheirLocks) {
  Watched release = runWatched({"release", "--timeout", "10", dir_.path()});
  EXPECT_EQ(1, release.code) << release.out;
  EXPECT_EQ(kCutOffHosts, release.mostWaiting) << "questions in flight at once";
  EXPECT_EQ(static_cast<size_t>(kCutOffHosts),
            occurrences(release.out,
                        " UNKNOWN left in place: whether its owner lives cannot be told"))
      << release.out;
  EXPECT_EQ(static_cast<size_t>(kCutOffHosts), occurrences(release.out, " live cannot be told"))
      << release.out;
  for (int n = 0; n < kCutOffHosts; ++n) {
    EXPECT_TRUE(tevtest::exists(dir_.file("remote" + std::to_string(n)) + ".orvlck")) << n;
  }
  for (int n = 0; n < kEndedHere; ++n) {
    EXPECT_FALSE(tevtest::exists(dir_.file("local" + std::to_string(n)) + ".orvlck")) << n;
  }
}

// However many hosts do not answer, at most 16 questions are in flight at once; the rest wait
// their turn and are asked as the first ones end.
TEST_F(CutOffHosts, QuestionsInFlightAreBounded) {
  constexpr int kHosts = 20;
  for (int n = kCutOffHosts; n < kHosts; ++n) {
    StakeOwner owner;
    owner.host = cutOffHost(n);
    owner.pid = 101;
    owner.creationTime = 1000;
    tevtest::writeLockStake(dir_.file("remote" + std::to_string(n)), {owner});
  }
  Watched listing = runWatched({"list", "--lines-only", "--timeout", "3", dir_.path()}, kHosts);
  EXPECT_EQ(0, listing.code) << listing.out;
  EXPECT_EQ(16, listing.mostWaiting) << "questions in flight at once";
  EXPECT_EQ(static_cast<size_t>(kHosts), occurrences(listing.out, " UNKNOWN\n")) << listing.out;
}

// What a program started with its standard error on a new pseudo-terminal writes there, read
// until it ends; its standard output goes to *out.
std::string runOnTerminal(const std::vector<std::string>& argv, std::string* out, int* status) {
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return "no pty";
  const std::string side = ::ptsname(terminal);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(side.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::dup2(slave, 2);
    ::dup2(output[1], 1);
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(output[1]);
  std::string written;
  char buffer[4096];
  // The terminal reads end (EIO) once the program and its children have closed their side; its
  // output is read alongside, so that neither fills up.
  struct pollfd ends[2] = {{terminal, POLLIN, 0}, {output[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(ends, 2, 300000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? written : *out).append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::close(ends[i].fd);
      ends[i].fd = -1;
      --open;
    }
  }
  for (const struct pollfd& end : ends) {
    if (end.fd >= 0) ::close(end.fd);
  }
  ::waitpid(pid, status, 0);
  return written;
}

// On a terminal a walk that waits shows how far it has come, on one line drawn over again, and
// wipes that line at the end, before its last messages; its output is untouched.
TEST_F(CutOffHosts, WaitingWalkShowsItsProgressOnATerminal) {
  std::string out;
  int status = -1;
  const std::string terminal =
      runOnTerminal(command({"list", "--timeout", "5", "-o", "PATH,STATUS", dir_.path()}), &out,
                    &status);
  EXPECT_EQ(0, tevtest::exitCode(status)) << terminal;
  EXPECT_TRUE(contains(terminal, "\rtevAdminTool: ")) << terminal;
  EXPECT_TRUE(contains(terminal, " files scanned, 10 locks found, waiting on 5 hosts")) << terminal;
  // The last line drawn is wiped before anything follows it.
  const size_t last = terminal.rfind(" files scanned");
  ASSERT_NE(std::string::npos, last) << terminal;
  const size_t wipe = terminal.find("\r", last);
  ASSERT_NE(std::string::npos, wipe) << terminal;
  const size_t blank = terminal.find_first_not_of(' ', wipe + 1);
  ASSERT_NE(std::string::npos, blank) << terminal;
  EXPECT_EQ('\r', terminal[blank]) << terminal;
  EXPECT_GT(blank, wipe + 30) << "the whole line is blanked";
  EXPECT_EQ(static_cast<size_t>(kCutOffHosts), occurrences(out, " UNKNOWN\n")) << out;
  EXPECT_FALSE(contains(out, "scanned")) << out;
}

}  // namespace
