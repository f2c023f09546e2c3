// SPDX-License-Identifier: MIT
// A program that takes a daemon's port before the daemon and answers in its name, as any local
// user can: "squatter_helper ipv4|ipv6 PORT [bd|compat]" listens on 127.0.0.1 or on [::] (IPv6
// only) at PORT, prints "listening", and answers every connection the way a forged daemon would:
// as tevbd (the default), greeting and saying "NotAlive" to every question; as tevcompatd, saying
// version 2 and granting every lock. It ends after 120 seconds at the latest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return bytes + text;
}

// One frame's text, or false when the client closed or stayed silent for 5 seconds.
bool readFrame(int fd, std::string* text) {
  std::string got;
  size_t want = 4;
  while (got.size() < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
    if (want == 4 && got.size() == 4) {
      auto* b = reinterpret_cast<const unsigned char*>(got.data());
      uint32_t length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                        uint32_t{b[3]};
      if (length > (1u << 16)) return false;
      want = 4 + length;
    }
  }
  *text = got.substr(4);
  return true;
}

void send(int fd, const std::string& text) {
  std::string bytes = frameOf(text);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void answerAsBd(int fd) {
  send(fd, "TevBoolVersion 1");
  std::string request;
  if (readFrame(fd, &request) && request.compare(0, 9, "ProcAlive") == 0) send(fd, "NotAlive");
}

void answerAsCompat(int fd) {
  std::string request;
  while (readFrame(fd, &request)) {
    if (request == "VersionReq") send(fd, "TevCompatDVersion 2");
    if (request.compare(0, 5, "Lock ") == 0) send(fd, "GotLock TRUE");
    if (request.compare(0, 7, "Unlock ") == 0) send(fd, "DidUnLock TRUE");
  }
}

int listenOn(bool ipv6, int port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_in6 at = {};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(static_cast<uint16_t>(port));
    at.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at);
  } else {
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: squatter_helper ipv4|ipv6 PORT [bd|compat]\n");
    return 2;
  }
  const bool ipv6 = std::strcmp(argv[1], "ipv6") == 0;
  const bool compat = argc > 3 && std::strcmp(argv[3], "compat") == 0;
  int listener = listenOn(ipv6, std::atoi(argv[2]));
  if (listener < 0) {
    std::perror("squatter_helper: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (compat) answerAsCompat(fd);
    else answerAsBd(fd);
    ::close(fd);
  }
  return 0;
}
