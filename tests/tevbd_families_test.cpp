// SPDX-License-Identifier: MIT
// The daemon's port on both address families. The library asks over IPv4, other clients over
// IPv6, and the port needs no privilege: a local user who holds it on either family answers that
// family's clients in the daemon's name. Each test runs in a network namespace of its own, which
// has IPv4 and IPv6 on its loopback interface whatever the machine's own network is.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/net_namespace.h"
#include "support/tevbd_process.h"
#include "support/test_support.h"

namespace {

using namespace tevtest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> inside(const NetNamespace& ns, std::vector<std::string> command) {
  std::vector<std::string> argv = ns.prefix();
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// squatter_helper run as nobody inside ns, holding port on family ("ipv4" or "ipv6").
std::vector<std::string> squatterAsNobody(const NetNamespace& ns, const char* family, int port) {
  return inside(ns, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     binPathForAnyUser("squatter_helper"), family, std::to_string(port)});
}

class DaemonPortFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and setpriv";
    if (!ns_.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns_.error();
    port_ = freePort();
  }
  NetNamespace ns_{"tevfam"};
  int port_ = 0;
  TempDir dir_;
};

// A port another user holds on either family stops the start, with the reason on standard error
// and in the log file.
TEST_F(DaemonPortFamilies, APortTakenOnEitherFamilyStopsTheStart) {
  struct Row {
    const char* family;
    const char* why;
  } rows[] = {
      {"ipv6", "is already in use on IPv6 by another program"},
      {"ipv4", "is already in use (is another tevbd running?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    Child squatter(squatterAsNobody(ns_, row.family, port_));
    ASSERT_EQ("listening", squatter.readLine());
    const std::string log = dir_.file(std::string(row.family) + ".log");
    RunResult r = runCaptured(inside(ns_, {binPath("tevbd"), "-portnum", std::to_string(port_),
                                           "-log-file", log, "-log-dir", dir_.path()}),
                              {}, 60);
    EXPECT_EQ(1, r.code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "tevbd: port " + std::to_string(port_) + " " + row.why)) << r.err;
    EXPECT_TRUE(contains(readFile(log), "cannot start: port ")) << readFile(log);
    squatter.kill(SIGTERM);
    squatter.wait();
  }
  // Once the port is free, the daemon starts on both families, and the check finds one daemon.
  TevbdOptions options;
  options.prefix = ns_.prefix();
  options.port = port_;
  TevbdProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.started());
  RunResult check = runCaptured(
      inside(ns_, {binPath("tevAdminTool"), "daemon", "check", "--port", std::to_string(port_)}));
  EXPECT_EQ(0, check.code) << check.out << check.err;
  EXPECT_TRUE(contains(check.out, "is running.")) << check.out;
  EXPECT_EQ("", check.err);
}

// A daemon that serves IPv4 alone (a service manager handed it one IPv4 socket), and another
// user's program on IPv6: the check says so instead of "running".
TEST_F(DaemonPortFamilies, TheCheckNoticesAnotherProgramOnIPv6) {
  if (run({"sh", "-c", "command -v systemd-socket-activate >/dev/null"}) != 0) {
    GTEST_SKIP() << "systemd-socket-activate is missing (install the systemd package)";
  }
  Child squatter(squatterAsNobody(ns_, "ipv6", port_));
  ASSERT_EQ("listening", squatter.readLine());
  // It says on standard error when it listens.
  Child activator(inside(ns_, {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "systemd-socket-activate",
                               "-l", "127.0.0.1:" + std::to_string(port_), binPath("tevbd"),
                               "-log-dir", dir_.path(), "-pid-file", dir_.file("tevbd.pid")}));
  ASSERT_TRUE(contains(activator.readLine(), "Listening on 127.0.0.1:"));
  const std::vector<std::string> check =
      inside(ns_, {binPath("tevAdminTool"), "daemon", "check", "--port", std::to_string(port_)});
  RunResult r = runCaptured(check);
  EXPECT_EQ(3, r.code) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "is running")) << r.out;
  EXPECT_TRUE(contains(r.err, "is held by user 0 on IPv4 and by user 65534 on IPv6")) << r.err;
  // The daemon started on that first connection; it goes by its process id.
  if (exists(dir_.file("tevbd.pid"))) {
    ::kill(static_cast<pid_t>(std::stol(readFile(dir_.file("tevbd.pid")))), SIGTERM);
  }
  activator.kill(SIGTERM);
  activator.wait();
  squatter.kill(SIGTERM);
  squatter.wait();
}

}  // namespace
