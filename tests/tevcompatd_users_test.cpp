// SPDX-License-Identifier: MIT
// tevcompatd among the users of one host: a user acts only for processes of its own, cannot take
// every channel or every lock, cannot fill the log, and cannot answer in the daemon's name. The
// other user is nobody, through setpriv; the daemon and the test run as root.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/channel.h"
#include "support/daemon_support.h"
#include "support/tevbd_process.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::vector<std::string> asNobody(std::vector<std::string> command) {
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

class CompatUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as nobody";
    auto lock = tev::compat::lockChannel();
    tev::compat::closeChannel();
  }
  void TearDown() override {
    auto lock = tev::compat::lockChannel();
    tev::compat::closeChannel();
  }
  void start(std::vector<std::string> args = {}) {
    TevbdOptions options;
    options.program = "tevcompatd";
    options.args = std::move(args);
    daemon_ = std::make_unique<TevbdProcess>(dir_, options);
    ASSERT_TRUE(daemon_->started());
    port_ = std::to_string(daemon_->port());
    ::setenv("TEV_COMPAT_PORTNUM", port_.c_str(), 1);
  }
  // compat_client_helper with args, as nobody.
  RunResult helperAsNobody(std::vector<std::string> args) {
    args.insert(args.begin(), binPathForAnyUser("compat_client_helper"));
    return runCaptured(asNobody(args), {"TEV_COMPAT_PORTNUM=" + port_});
  }
  TempDir dir_;
  std::unique_ptr<TevbdProcess> daemon_;
  std::string port_;
};

// Root's process holds a path. nobody can neither release it, nor take or pin any path in a root
// process's name; for its own process it can.
TEST_F(CompatUsers, ARequestActsOnlyForTheSendersOwnProcesses) {
  start();
  Child rootHolder({"/bin/sleep", "300"});
  const std::string root = std::to_string(rootHolder.pid());
  ASSERT_EQ(TEV_OK, tevCompatDWriteLock("/srv/plan.dat", "", rootHolder.pid(), nullptr));
  Child own(asNobody({"/bin/sleep", "300"}));
  ASSERT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(own.pid()) + "/status")
                                         .find("\nUid:\t65534") != std::string::npos; },
                        20000));
  const std::string mine = std::to_string(own.pid());
  RunResult r = helperAsNobody({"unlock", "/srv/plan.dat", root, "lock", "/srv/plan.dat", root,
                                "lock", "/srv/other.dat", root, "lock", "/srv/mine.dat", mine,
                                "unlock", "/srv/mine.dat", mine});
  ASSERT_EQ(0, r.code) << r.err;
  const std::string refusal = " is not the sender's: only root may ask for another user's process";
  EXPECT_EQ("unlock rc=19 text=Process " + root + refusal + "\n" +
                "lock rc=19 text=Process " + root + refusal + "\n" +
                "lock rc=19 text=Process " + root + refusal + "\n" +
                "lock rc=0 text=\nunlock rc=0 text=\n",
            r.out);
  // Root's lock is as it was, and root may act for nobody's process.
  char* text = nullptr;
  EXPECT_EQ(TEV_ALREADY_LOCKED, tevCompatDWriteLock("/srv/plan.dat", "", ::getpid(), &text));
  tevFree(text);
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/other.dat", "", own.pid(), nullptr));
  EXPECT_TRUE(daemon_->running());
}

// nobody opens as many channels as it can and leaves them idle: it gets its share, root is served
// at once, and the idle channels are closed; a client whose idle channel was closed opens a new
// one for its next request without a failure.
TEST_F(CompatUsers, ChannelsArePerUserAndIdleOnesAreClosed) {
  start({"-idle-timeout", "2"});
  Child holder(asNobody({binPathForAnyUser("compat_client_helper"), "hold", "256"}),
               {"TEV_COMPAT_PORTNUM=" + port_});
  EXPECT_EQ("held 32", holder.readLine(60));
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/root.dat", "", ::getpid(), nullptr));
  EXPECT_EQ("closed 32", holder.readLine(60));
  // This process's own channel has been idle as long, and was closed too.
  ASSERT_TRUE(waitUntil([] {
    auto lock = tev::compat::lockChannel();
    return tev::compat::channelHasInput();
  }, 20000));
  EXPECT_EQ(TEV_OK, tevCompatDUnLock("/srv/root.dat", ::getpid(), nullptr));
  EXPECT_TRUE(contains(daemon_->log(), "refused: it holds as many channels as one user may (32)"))
      << daemon_->log();
}

// One user's locks are capped, so the table has room for everyone else; the locks of a holder
// that has ended are dropped when room is needed.
TEST_F(CompatUsers, LocksArePerUserAndThoseOfEndedHoldersAreDropped) {
  start({"-debug"});
  Child first(asNobody({"/bin/sleep", "300"}));
  ASSERT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(first.pid()) + "/status")
                                         .find("\nUid:\t65534") != std::string::npos; },
                        20000));
  RunResult r = helperAsNobody({"lockmany", "/srv/n", "10001", std::to_string(first.pid())});
  EXPECT_EQ("granted 10000\nrefusal GotLock FALSE \"The user holds as many locks as one user may "
            "(10000)\"\n",
            r.out)
      << r.err;
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/root.dat", "", ::getpid(), nullptr));
  first.kill(SIGKILL);
  first.wait();
  Child second(asNobody({"/bin/sleep", "300"}));
  ASSERT_TRUE(waitUntil([&] { return readFile("/proc/" + std::to_string(second.pid()) + "/status")
                                         .find("\nUid:\t65534") != std::string::npos; },
                        20000));
  r = helperAsNobody({"lockmany", "/srv/again", "10", std::to_string(second.pid())});
  EXPECT_EQ("granted 10\nrefusal \n", r.out) << r.err;
}

// Refused requests are logged in bounded amounts, as tevbd logs them.
TEST_F(CompatUsers, RefusalsAreLoggedInBoundedAmounts) {
  start();
  RunResult r = helperAsNobody({"flood", "2000", "Die"});
  EXPECT_EQ("sent\n", r.out) << r.err;
  EXPECT_TRUE(daemon_->running());
  const std::string log = daemon_->log();
  EXPECT_LE(count(log, "Die from 127.0.0.1"), 20u) << log.substr(0, 4000);
  EXPECT_GE(count(log, "Die from 127.0.0.1"), 1u) << log.substr(0, 4000);
}

// Another user's program holds the port: the client does not believe its grants, and the check
// says it is not the daemon. The daemon started later cannot take the port.
TEST_F(CompatUsers, AProgramOfAnotherUserOnThePortIsNotBelieved) {
  port_ = std::to_string(freePort());
  Child squatter(
      asNobody({binPathForAnyUser("squatter_helper"), "ipv4", port_, "compat"}));
  ASSERT_EQ("listening", squatter.readLine());
  const std::vector<std::string> env = {"TEV_COMPAT_PORTNUM=" + port_};
  for (int i = 0; i < 2; ++i) {
    std::string out;
    run({binPath("compat_client_helper"), "lock", "/srv/plan.dat", std::to_string(::getpid())},
        &out, env);
    EXPECT_TRUE(contains(out, "lock rc=19 text=tev: the program answering on 127.0.0.1 port " +
                                  port_ + " runs as user 65534, neither root nor tevcompatd"))
        << out;
  }
  RunResult check = runCaptured({binPath("tevAdminTool"), "compat", "check", "--port", port_});
  EXPECT_NE(0, check.code) << check.out;
  EXPECT_FALSE(contains(check.out, "is running")) << check.out;
  RunResult daemon = runCaptured({binPath("tevcompatd"), "-portnum", port_}, {}, 60);
  EXPECT_EQ(1, daemon.code) << daemon.err;
  squatter.kill(SIGTERM);
  squatter.wait();
}

}  // namespace

namespace {

// Under its socket unit the service manager holds the port and hands it over: the daemon serves
// that socket and binds none of its own.
TEST(CompatSocketUnit, ServesTheSocketAServiceManagerHandsOver) {
  if (run({"sh", "-c", "command -v systemd-socket-activate >/dev/null"}) != 0) {
    GTEST_SKIP() << "systemd-socket-activate is missing (install the systemd package)";
  }
  TempDir dir;
  const std::string handed = std::to_string(freePort());
  const std::string own = std::to_string(freePort());
  Child activator({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "systemd-socket-activate", "-l",
                   "127.0.0.1:" + handed, binPath("tevcompatd"), "-portnum", own, "-log-dir",
                   dir.path()});
  ASSERT_TRUE(contains(activator.readLine(), "Listening on 127.0.0.1:" + handed));
  std::string out;
  EXPECT_EQ(0, run({binPath("compat_client_helper"), "lock", "/srv/a", std::to_string(::getpid())},
                   &out, {"TEV_COMPAT_PORTNUM=" + handed}));
  EXPECT_EQ("lock rc=0 text=\n", out);
  run({binPath("compat_client_helper"), "lock", "/srv/a", "1"}, &out,
      {"TEV_COMPAT_PORTNUM=" + own});
  EXPECT_TRUE(contains(out, "cannot reach the Compatibility Daemon")) << "it bound a port: " << out;
  activator.kill(SIGTERM);
  activator.wait();
}

}  // namespace
