// SPDX-License-Identifier: MIT
// Every wait of a call stays within the bound the README states, against peers that try to
// stretch it: a daemon that goes on sending after the request and never closes, and a name
// server that never answers.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/settings.h"
#include "support/net_namespace.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A daemon that greets, reads the request and then sends a byte every 100 ms for a minute
// without ever closing: the administrative call waits for the close one bound at most.
TEST(WaitBound, ADaemonThatTricklesBytesDoesNotHoldTheCall) {
  PeerScript script = {sendFrame("TevBoolVersion 1"), readFrame()};
  for (int i = 0; i < 600; ++i) {
    script.push_back(sendBytes("x"));
    script.push_back(pause(100));
  }
  ScriptedPeer peer(script);
  tevBdInit();
  tevBdProcessPortNum(std::to_string(peer.port()).c_str());
  tev::setPeerTimeout(std::chrono::milliseconds(1000));
  auto start = Clock::now();
  char* text = nullptr;
  int rc = tevDaemonCheck("127.0.0.1", &text);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  tevFree(text);
  EXPECT_EQ(TEV_OK, rc);
  // Three bounds at most (connection, greeting, close); anything near the peer's minute is a hang.
  EXPECT_LT(took.count(), 10000) << took.count() << " ms";
}

// A host whose name servers take every question and answer none, with two of them, two search
// domains and the resolver's own patience set high (5 seconds, two attempts each): getaddrinfo
// alone would wait well over half a minute for a name it cannot find. The host is a network
// namespace, and its resolver configuration a file mounted over /etc/resolv.conf in a mount
// namespace of the helper's own.
TEST(WaitBound, ANameServerThatNeverAnswersCostsOneBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  NetNamespace host("tevdns");
  if (!host.ok()) GTEST_SKIP() << "cannot make a network namespace: " << host.error();
  ASSERT_TRUE(host.exec({"ip", "addr", "add", "198.18.253.1/32", "dev", "lo"})) << host.error();
  ASSERT_TRUE(host.exec({"ip", "addr", "add", "198.18.253.2/32", "dev", "lo"})) << host.error();
  std::vector<std::unique_ptr<Child>> servers;
  for (const char* address : {"198.18.253.1", "198.18.253.2"}) {
    std::vector<std::string> argv = host.prefix();
    argv.insert(argv.end(), {binPath("silent_udp_helper"), address, "53"});
    servers.push_back(std::make_unique<Child>(argv));
    ASSERT_EQ("listening", servers.back()->readLine());
  }
  TempDir dir;
  writeFile(dir.file("resolv.conf"),
            "nameserver 198.18.253.1\nnameserver 198.18.253.2\nsearch a.test b.test\n"
            "options timeout:5 attempts:2\n");
  // Five calls of each kind, each of one bound and a second's slack; the resolver alone would
  // take over half a minute per call. The liveness question looks the name up before it asks,
  // and must not wait a second bound for it. The look-ups given up on leave at most a thread or
  // two of the C library's pool, not one per call.
  for (const char* kind : {"check", "alive"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> argv = host.prefix();
    argv.insert(argv.end(), {"unshare", "--mount", "sh", "-c",
                             "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                             dir.file("resolv.conf"), binPath("lookup_helper"), "5", "wks042"});
    if (std::string(kind) == "alive") argv.push_back("alive");
    auto start = Clock::now();
    // Initialisation (which tevIsProcessAlive runs) would launch a daemon in the namespace.
    RunResult r = runCaptured(argv, {"TEV_TIMEOUT=1", "TEV_NO_DAEMON=1"}, 300);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (r.code != 0 && contains(r.err, "unshare")) GTEST_SKIP() << "no mount namespace: " << r.err;
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(contains(r.out, "rc 19\ntext tev: Unable to look up host name \"wks042\"."))
        << r.out;
    EXPECT_LT(took.count(), 10000) << took.count() << " ms";
    size_t at = r.out.find("threads ");
    ASSERT_NE(std::string::npos, at) << r.out;
    EXPECT_LE(std::stoi(r.out.substr(at + 8)), 3) << r.out;
  }
}

}  // namespace
