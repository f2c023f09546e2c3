// SPDX-License-Identifier: MIT
// Framed messages over Windows Sockets, with the library at both ends of real loopback
// connections: a daemon played by this test greets, takes one request and answers as told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

// A listening socket on a loopback port of its own, made before any call of the library, whose
// port the library reads once per process (TEV_PORTNUM).
class Listener {
 public:
  Listener() {
    tev::platform::startNetwork();
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    _putenv_s("TEV_PORTNUM", std::to_string(port_).c_str());
  }
  ~Listener() { ::closesocket(socket_); }
  int accept() { return static_cast<int>(::accept(socket_, nullptr, nullptr)); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

Listener& listener() {
  static Listener* shared = new Listener;
  return *shared;
}

// One connection of the played daemon: the greeting (unless told to close at once), one
// request read, and the reply, if any.
struct PlayedDaemon {
  std::string greeting = "TevBoolVersion 1";
  std::string reply;
  bool closeAtOnce = false;
  std::string request;
  std::thread thread;

  void start() {
    listener();
    thread = std::thread([this] {
      int sock = listener().accept();
      if (!closeAtOnce && tevNetWrite(sock, greeting.c_str()) == 1) {
        char* text = nullptr;
        if (tevNetRead(sock, &text) == 1) request = text;
        tevFree(text);
        if (!reply.empty()) tevNetWrite(sock, reply.c_str());
      }
      tevClose(sock);
    });
  }
  void join() { thread.join(); }
};

TEST(Win32Transport, DaemonCheckSendsNull) {
  PlayedDaemon daemon;
  daemon.start();
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevDaemonCheck("localhost", &err)) << (err != nullptr ? err : "");
  tevFree(err);
  daemon.join();
  EXPECT_EQ("Null", daemon.request);
}

TEST(Win32Transport, ReportLogReadsTheReply) {
  PlayedDaemon daemon;
  daemon.reply = "LogInfo logging to C:\\tev\\tevbd.log";
  daemon.start();
  char* text = nullptr;
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevDaemonReportLog("127.0.0.1", &text, &err)) << (err != nullptr ? err : "");
  daemon.join();
  EXPECT_EQ("ReportLog", daemon.request);
  ASSERT_NE(nullptr, text);
  EXPECT_NE(std::string::npos, std::string(text).find("C:\\tev\\tevbd.log")) << text;
  tevFree(text);
  tevFree(err);
}

TEST(Win32Transport, WrongVersionAndClosedPeerAreTold) {
  struct Row {
    const char* name;
    std::string greeting;
    bool closeAtOnce;
    int expected;
  };
  const Row kRows[] = {
      {"other_version", "TevBoolVersion 2", false, TEV_DAEMON_PROTOCOL},
      {"closed_before_greeting", "", true, TEV_FAILURE},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    PlayedDaemon daemon;
    daemon.greeting = row.greeting;
    daemon.closeAtOnce = row.closeAtOnce;
    daemon.start();
    char* err = nullptr;
    EXPECT_EQ(row.expected, tevDaemonCheck("localhost", &err));
    daemon.join();
    ASSERT_NE(nullptr, err);
    std::cout << row.name << " on " << tevtest::checkedOn() << ": " << err << std::endl;
    EXPECT_NE('\0', err[0]);
    tevFree(err);
  }
}

}  // namespace
