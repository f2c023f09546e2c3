// SPDX-License-Identifier: MIT
// Runs one Boolean Daemon client call in a fresh process, so that a test controls the environment
// it reads once (TEV_PORTNUM, TEV_DONT_QUERY_REMOTE_HOSTS) and the network it runs in. Standard
// error is joined to standard output, warnings first, then one result line:
//   rc=<code> status=<status> text=<slot text or returned text, line ends written as \n>
//
//   port                     the ports of kinds 0, 1, 2 and 7 after tevBdInit
//   port-once VALUE          the port after tevBdInit, after TEV_PORTNUM=VALUE and tevBdInit
//                            again, and after tevBdDoEnv
//   check|die|stoplog|debug|reportlog HOST
//   startlog HOST FILE
//   alive HOST PID TIME      tevIsProcessAlive; it initialises first, prints "initialised" and
//                            waits for a line on standard input, so that a test can tell
//                            connections made by the initialisation from the question's own
//   send HOST REQUEST stay|close|reset
//                            the request as one frame after the greeting, then: wait for the
//                            daemon to close (at most 20 s), close at once, or reset the
//                            connection; prints "closed by daemon", "timed out" or "left"
//   blind REQUEST [COUNT]    connects to the daemon port on 127.0.0.1, sends the request frame
//                            without waiting for the greeting and closes at once; COUNT times
//   flood HOST COUNT         opens COUNT connections to the daemon of HOST and sends nothing;
//                            prints "flooding" and holds them until its standard input ends
//   ask HOST THREADS COUNT   THREADS threads each ask the daemon of HOST COUNT times whether this
//                            process lives; status is how many were not answered "Alive", text
//                            the first failure
//   storm TARGET FIRST SOURCES PER SECONDS
//                            holds PER connections to the daemon port of TARGET from each of
//                            SOURCES addresses from FIRST on (consecutive IPv4 addresses the
//                            host has), opening another at once for each the daemon closes;
//                            prints "storming" once the first are on their way, and stops after
//                            SECONDS or when its standard input ends
//   status PID TIME          tevGetProcessStatus
//   self                     this process as an owner: host, pid and creation time
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "frame/creation_time.h"
#include "frame/init.h"
#include "tev/tev.h"

namespace {

std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == '\n') out += "\\n";
    else out += *p;
  }
  return out;
}

int report(int rc, int status, const char* text) {
  std::printf("rc=%d status=%d text=%s\n", rc, status, escaped(text).c_str());
  return 0;
}

int adminCall(const std::string& command, const char* host, const char* file) {
  char* err = nullptr;
  int rc = -1;
  if (command == "check") rc = tevDaemonCheck(host, &err);
  else if (command == "die") rc = tevDaemonTerminate(host, &err);
  else if (command == "stoplog") rc = tevDaemonStopLog(host, &err);
  else if (command == "debug") rc = tevDaemonSetDebugMode(host, &err);
  else if (command == "startlog") rc = tevDaemonStartLog(host, file, &err);
  else if (command == "reportlog") {
    char* info = nullptr;
    rc = tevDaemonReportLog(host, &info, &err);
    if (rc == TEV_OK) {
      report(rc, -1, info);
      tevFree(info);
      return 0;
    }
  } else {
    return 2;
  }
  return report(rc, -1, err);
}

int alive(const char* host, const char* pid, const char* time) {
  char* err = nullptr;
  int rc = tevInit(nullptr, 0, &err);
  if (rc != TEV_OK) return report(rc, -1, err);
  std::printf("initialised\n");
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);
  std::string hostName = host;
  tevProcessId owner = {&hostName[0], static_cast<uint32_t>(std::strtoul(pid, nullptr, 10)),
                        std::strtoll(time, nullptr, 10)};
  int status = -1;
  rc = tevIsProcessAlive(&owner, &status, &err);
  return report(rc, status, rc == TEV_OK ? "" : err);
}

int sendAndLeave(const char* host, const char* request, const std::string& then) {
  tevBdInit();
  char* err = nullptr;
  int sock = -1;
  int rc = tevBdSendToDaemon(host, request, &sock, &err);
  if (rc != TEV_OK) return report(rc, -1, err);
  if (then == "stay") {
    struct timeval tv = {20, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(sock, buffer, sizeof buffer, 0)) > 0) {
    }
    std::printf("%s\n", n == 0 ? "closed by daemon" : "timed out");
  } else {
    if (then == "reset") {
      struct linger abort = {1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    std::printf("left\n");
  }
  ::close(sock);
  return report(rc, -1, "");
}

// A socket connected to the daemon port of address (host byte order), or -1.
int connectTo(uint32_t address) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(tevBdGetServerPort(0)));
  to.sin_addr.s_addr = htonl(address);
  if (::connect(sock, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

int sendBlind(const char* request, long count) {
  tevBdInit();
  uint32_t n = htonl(static_cast<uint32_t>(std::strlen(request)));
  std::string bytes(reinterpret_cast<const char*>(&n), 4);
  bytes += request;
  for (long i = 0; i < count; ++i) {
    int sock = connectTo(INADDR_LOOPBACK);
    if (sock < 0) return report(TEV_SYSTEM_ERROR, -1, std::strerror(errno));
    bool sent = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size());
    ::close(sock);
    if (!sent) return report(TEV_FAILURE, -1, "");
  }
  return report(TEV_OK, -1, "");
}

int flood(const char* host, long count) {
  tevBdInit();
  struct in_addr address;
  if (::inet_pton(AF_INET, host, &address) != 1) return 2;
  std::vector<int> open;
  for (long i = 0; i < count; ++i) {
    int sock = connectTo(ntohl(address.s_addr));
    if (sock >= 0) open.push_back(sock);
  }
  std::printf("flooding\n");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (int sock : open) ::close(sock);
  return 0;
}

int self() {
  char* err = nullptr;
  int rc = tevInit(nullptr, 0, &err);
  if (rc != TEV_OK) return report(rc, -1, err);
  const tevProcessId& p = *tev::selfOwner().process;
  std::printf("host=%s pid=%u time=%" PRId64 "\n", p.hostName, p.pid, p.creationTime);
  return 0;
}

}  // namespace

int ask(const char* host, int threads, long count) {
  tevBdInit();
  auto pid = static_cast<uint32_t>(::getpid());
  const std::string request =
      "ProcAlive " + std::to_string(pid) + " " + std::to_string(tevGetProcessCreationTimes(pid).utcField);
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::atomic<bool> noted{false};
  std::vector<std::thread> askers;
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&] {
      for (long q = 0; q < count; ++q) {
        int sock = -1;
        char* err = nullptr;
        char* reply = nullptr;
        int rc = tevBdSendToDaemon(host, request.c_str(), &sock, &err);
        bool alive = rc == TEV_OK && tevNetRead(sock, &reply) && std::strcmp(reply, "Alive") == 0;
        if (!alive && ++failed == 1) {
          firstFailure = rc != TEV_OK ? (err != nullptr ? err : "") : "no Alive after the request";
          noted = true;
        }
        tevFree(err);
        tevFree(reply);
        if (sock >= 0) tevClose(sock);
      }
    });
  }
  for (auto& asker : askers) asker.join();
  return report(TEV_OK, failed.load(), noted ? firstFailure.c_str() : "");
}

// One storm connection from source to target, connecting without waiting; -1 when it cannot be
// made (the source is not this host's, say).
int stormConnection(int epoll, uint32_t source, uint32_t target) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(tevBdGetServerPort(0)));
  to.sin_addr.s_addr = htonl(target);
  if (::bind(sock, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(sock, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(sock);
    return -1;
  }
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = (static_cast<uint64_t>(source) << 32) | static_cast<uint32_t>(sock);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, sock, &event);
  return sock;
}

int storm(const char* targetText, const char* firstText, long sources, long per, long seconds) {
  tevBdInit();
  struct in_addr target;
  struct in_addr first;
  if (::inet_pton(AF_INET, targetText, &target) != 1 ||
      ::inet_pton(AF_INET, firstText, &first) != 1 || sources < 1 || per < 1) {
    return 2;
  }
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event input = {};
  input.events = EPOLLIN;
  input.data.u64 = ~0ull;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &input);
  long opened = 0;
  for (long s = 0; s < sources; ++s) {
    for (long c = 0; c < per; ++c) {
      if (stormConnection(epoll, ntohl(first.s_addr) + static_cast<uint32_t>(s),
                          ntohl(target.s_addr)) >= 0) {
        ++opened;
      }
    }
  }
  std::printf("storming\n");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long reopened = 0;
  struct epoll_event ready[256];
  char buffer[256];
  while (std::chrono::steady_clock::now() < end) {
    int n = ::epoll_wait(epoll, ready, 256, 100);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == ~0ull) {
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) end = std::chrono::steady_clock::now();
        continue;
      }
      int sock = static_cast<int>(ready[i].data.u64 & 0xffffffffu);
      ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;  // the greeting: hold on
      ::close(sock);
      if (stormConnection(epoll, static_cast<uint32_t>(ready[i].data.u64 >> 32),
                          ntohl(target.s_addr)) >= 0) {
        ++reopened;
      }
    }
  }
  std::printf("opened=%ld reopened=%ld\n", opened, reopened);
  return 0;
}

int main(int argc, char** argv) {
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "port") {
    tevBdInit();
    std::printf("ports=%d %d %d %d\n", tevBdGetServerPort(0), tevBdGetServerPort(1),
                tevBdGetServerPort(2), tevBdGetServerPort(7));
    return 0;
  }
  if (command == "port-once" && argc == 3) {
    tevBdInit();
    int first = tevBdGetServerPort(0);
    ::setenv("TEV_PORTNUM", argv[2], 1);
    tevBdInit();
    int second = tevBdGetServerPort(0);
    tevBdDoEnv();
    std::printf("ports=%d %d %d\n", first, second, tevBdGetServerPort(0));
    return 0;
  }
  if (command == "alive" && argc == 5) return alive(argv[2], argv[3], argv[4]);
  if (command == "status" && argc == 4) {
    std::printf("status=%d\n", tevGetProcessStatus(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                                  std::strtoll(argv[3], nullptr, 10)));
    return 0;
  }
  if (command == "self") return self();
  if (command == "blind" && (argc == 3 || argc == 4)) {
    return sendBlind(argv[2], argc == 4 ? std::atol(argv[3]) : 1);
  }
  if (command == "flood" && argc == 4) return flood(argv[2], std::atol(argv[3]));
  if (command == "ask" && argc == 5) return ask(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  if (command == "storm" && argc == 7) {
    return storm(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
  }
  if (command == "send" && argc == 5) return sendAndLeave(argv[2], argv[3], argv[4]);
  if (argc == 3) return adminCall(command, argv[2], nullptr);
  if (argc == 4 && command == "startlog") return adminCall(command, argv[2], argv[3]);
  return 2;
}
