// SPDX-License-Identifier: MIT
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tevtest {

// Plays a fixed script of steps to each client that connects, on a thread that ScriptedPeer owns.
// The constructor listens and then starts serve, which accepts one connection at a time, lets play
// run the script on it, closes it and counts the session. Tests follow the progress through the
// counters and the frames, which a mutex guards. One byte in the stop pipe ends the waits for
// clients and data. connectLoopback and frame serve the client's side, with the same format of a
// four-byte length before the text.
int connectLoopback(int port, const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string frame(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  // The length goes out with its highest byte first; each cast keeps the low eight bits. A text of
  // 260 bytes gets the prefix 0, 0, 1, 4.
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return bytes + text;
}

// Sends the bytes as they are, without a length prefix, so a script can also send part of a frame
// or a wrong length.
PeerStep sendBytes(const std::string& bytes) { return {PeerStep::kSend, bytes, 0}; }
PeerStep sendFrame(const std::string& text) { return {PeerStep::kSend, frame(text), 0}; }
PeerStep pause(int milliseconds) { return {PeerStep::kPause, "", milliseconds}; }
PeerStep readFrame() { return {PeerStep::kReadFrame, "", 0}; }
PeerStep hold() { return {PeerStep::kHold, "", 0}; }
PeerStep drain() { return {PeerStep::kDrain, "", 0}; }

ScriptedPeer::ScriptedPeer(PeerScript script, const std::string& address)
    : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  // The port stays 0, so bind picks a free one and getsockname writes it back into a.
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("scripted peer: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  // Started last, because serve uses the listener, the stop pipe and the script at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  char byte = 1;
  // Nobody reads this byte, so the pipe stays readable and every later waitReadable fails too:
  // first play returns, then serve. A pause step is not cut short, so the join may have to wait
  // for it.
  ssize_t n = ::write(stopPipe_[1], &byte, 1);
  (void)n;
  thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> ScriptedPeer::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

// An accept is counted before the script starts, so the client's frames may not have been read
// yet.
bool ScriptedPeer::waitForAccepts(int n, int timeoutSeconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (accepts_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A session counts once its script has ended and its connection is closed, so its frames are then
// complete.
bool ScriptedPeer::waitForSessions(int n, int timeoutSeconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (finished_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Readable within timeoutMs, and the peer not asked to stop.
bool ScriptedPeer::waitReadable(int fd, int timeoutMs) const {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // A request to stop wins even if fd is readable as well. Any event on fd counts, hang-ups and
    // errors included, so that the following accept or recv can report them.
    return n > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
  }
}

void ScriptedPeer::serve() {
  for (;;) {
    if (!waitReadable(listener_, -1)) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++accepts_;
    int one = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Further clients wait in the listen queue until this script is over; a script that holds its
    // connection keeps them there.
    play(connection);
    ::close(connection);
    ++finished_;
  }
}

namespace {

// The stream may deliver a frame in pieces, so it reads on until size bytes are there. A close or
// an error before that gives false; size 0 succeeds without reading.
bool readExactly(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ScriptedPeer::play(int connection) {
  for (const PeerStep& step : script_) {
    switch (step.kind) {
      case PeerStep::kSend:
        // With MSG_NOSIGNAL, a client that has already closed makes send fail and ends the script,
        // where SIGPIPE would end the test process.
        if (::send(connection, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
        break;
      case PeerStep::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
        break;
      case PeerStep::kReadFrame: {
        unsigned char prefix[4];
        if (!waitReadable(connection, 10000) ||
            !readExactly(connection, reinterpret_cast<char*>(prefix), 4)) {
          return;
        }
        // The reverse of frame: the bytes 0, 0, 1, 4 give 256 + 4 = 260. The bytes are widened
        // first, so that a high bit is not shifted into the sign of an int.
        uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                     (uint32_t{prefix[2]} << 8) | prefix[3];
        std::string text(n, '\0');
        // A length above 1048576 or a stream that ends early ends the session, and the frame is
        // not recorded.
        if (n > (1u << 20) || !readExactly(connection, &text[0], n)) return;
        std::lock_guard<std::mutex> hold(mutex_);
        frames_.push_back(text);
        break;
      }
      case PeerStep::kHold:
      case PeerStep::kDrain: {
        char buffer[256];
        for (;;) {
          // Drain gives up after ten seconds without data, while hold waits until the client
          // closes or the peer is stopped. Whatever arrives is thrown away.
          if (!waitReadable(connection, step.kind == PeerStep::kDrain ? 10000 : -1)) return;
          ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
        }
        // Reached only when recv reports a close or an error, so a timeout or a stop is not
        // counted. Steps placed after a hold or drain are not played.
        ++clientCloses_;
        return;
      }
    }
  }
}

}  // namespace tevtest
