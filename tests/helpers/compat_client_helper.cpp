// SPDX-License-Identifier: MIT
// compat_client_helper REQUEST...: makes the Compatibility Daemon calls named on the command line,
// in order, over one channel, and prints "REQUEST rc=N text=..." for each (text= holds the log
// information of a report). Requests: lock PATH PID, unlock PATH PID, debug, stoplog,
// startlog FILE, report, die; and bound SECONDS, which sets the bound on each later wait for the
// daemon (for a request it is known never to answer) and prints nothing. Used to make the calls
// as another user or another process.
//
// Three more stand for a client that presses on the daemon, each over sockets of its own:
// "hold N" opens N channels and prints "held K" (those the daemon answered VersionReq on), then
// "closed K" once the daemon has closed them all (or after 30 seconds); "lockmany PREFIX N PID"
// asks for the N paths PREFIX0... for PID over one channel and prints "granted K" and the first
// refusal; "flood N TEXT" sends N frames of TEXT over one channel and prints "sent".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/settings.h"
#include "support/scripted_peer.h"
#include "tev/tev.h"

namespace {

void print(const std::string& request, int rc, char* text) {
  std::printf("%s rc=%d text=%s\n", request.c_str(), rc, text != nullptr ? text : "");
  if (text != outOfMemMsg) tevFree(text);
  std::fflush(stdout);
}

uint32_t pidOf(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

int daemonPort() {
  const char* text = std::getenv("TEV_COMPAT_PORTNUM");
  return text != nullptr ? std::atoi(text) : 16724;
}

bool sendFrame(int fd, const std::string& text) {
  std::string bytes = tevtest::frame(text);
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// The next frame's text on fd, or "" when none came within 10 seconds.
std::string replyOn(int fd) {
  char* text = nullptr;
  if (!tevNetRead(fd, &text)) return "";
  std::string out = text;
  tevFree(text);
  return out;
}

void hold(int count) {
  std::vector<int> answered;
  for (int i = 0; i < count; ++i) {
    int fd = tevtest::connectLoopback(daemonPort());
    if (fd < 0) continue;
    if (sendFrame(fd, "VersionReq") && replyOn(fd) == "TevCompatDVersion 2") {
      answered.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  std::printf("held %zu\n", answered.size());
  std::fflush(stdout);
  size_t closed = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<bool> done(answered.size(), false);
  while (closed < answered.size() && std::chrono::steady_clock::now() < end) {
    std::vector<struct pollfd> open;
    for (size_t i = 0; i < answered.size(); ++i) {
      if (!done[i]) open.push_back({answered[i], POLLIN, 0});
    }
    if (::poll(open.data(), open.size(), 1000) <= 0) continue;
    for (const auto& p : open) {
      char byte;
      if (p.revents == 0 || ::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
      for (size_t i = 0; i < answered.size(); ++i) {
        if (answered[i] == p.fd) done[i] = true;
      }
      ++closed;
    }
  }
  std::printf("closed %zu\n", closed);
  for (int fd : answered) ::close(fd);
}

void lockMany(const std::string& prefix, int count, const std::string& pid) {
  int fd = tevtest::connectLoopback(daemonPort());
  int granted = 0;
  std::string refusal;
  for (int i = 0; fd >= 0 && i < count; ++i) {
    if (!sendFrame(fd, "Lock \"" + prefix + std::to_string(i) + "\" \"\" " + pid)) break;
    std::string reply = replyOn(fd);
    if (reply == "GotLock TRUE") {
      ++granted;
    } else if (refusal.empty()) {
      refusal = reply;
    }
  }
  std::printf("granted %d\nrefusal %s\n", granted, refusal.c_str());
  if (fd >= 0) ::close(fd);
}

void flood(int count, const std::string& text) {
  int fd = tevtest::connectLoopback(daemonPort());
  for (int i = 0; fd >= 0 && i < count && sendFrame(fd, text); ++i) {
  }
  // The daemon judges each request by the owner of this socket, which must stay open until it
  // has read them: ReportLog's reply comes after all of them.
  if (fd >= 0 && sendFrame(fd, "ReportLog")) replyOn(fd);
  std::printf("sent\n");
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "hold" && argc == 3) return hold(std::atoi(argv[2])), 0;
  if (first == "lockmany" && argc == 5) return lockMany(argv[2], std::atoi(argv[3]), argv[4]), 0;
  if (first == "flood" && argc == 4) return flood(std::atoi(argv[2]), argv[3]), 0;
  for (int i = 1; i < argc; ++i) {
    std::string request = argv[i];
    char* text = nullptr;
    int rc = -1;
    if (request == "bound" && i + 1 < argc) {
      std::chrono::milliseconds bound{};
      if (!tev::parseTimeoutSeconds(argv[++i], &bound)) return 2;
      tev::setPeerTimeout(bound);
      continue;
    }
    if (request == "lock" && i + 2 < argc) {
      rc = tevCompatDWriteLock(argv[i + 1], "helper", pidOf(argv[i + 2]), &text);
      i += 2;
    } else if (request == "unlock" && i + 2 < argc) {
      rc = tevCompatDUnLock(argv[i + 1], pidOf(argv[i + 2]), &text);
      i += 2;
    } else if (request == "startlog" && i + 1 < argc) {
      rc = tevCompatDStartLog(argv[++i], &text);
    } else if (request == "debug") {
      rc = tevCompatDSetDebugMode(&text);
    } else if (request == "stoplog") {
      rc = tevCompatDStopLog(&text);
    } else if (request == "die") {
      rc = tevCompatDTerminate(&text);
    } else if (request == "report") {
      char* info = nullptr;
      rc = tevCompatDReportLog(&info, &text);
      if (rc == TEV_OK) text = info;
    } else {
      std::fprintf(stderr, "compat_client_helper: bad request %s\n", request.c_str());
      return 2;
    }
    print(request, rc, text);
  }
  return 0;
}
