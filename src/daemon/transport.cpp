// SPDX-License-Identifier: MIT
#include "daemon/transport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "frame/settings.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tev::transport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Frames up to this size, length included, are sent with one send.
constexpr size_t kOneSendBytes = 512;

// "Warning (who): <text of the current error> (0xN)", errno kept.
void warnLastError(const char* who) {
  char text[256];
  NTGetLastErrorText(text, sizeof text);
  std::fprintf(stderr, "Warning (%s): %s\n", who, text);
}

int millisecondsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether sock becomes readable before deadline; false with errno ETIMEDOUT when it does not, or
// with the wait's own error when the wait failed.
bool readableBefore(int sock, SteadyClock::time_point deadline) {
  int ready = platform::waitReadable(sock, millisecondsLeft(deadline));
  if (ready == 0) platform::setLastError(ETIMEDOUT);
  return ready > 0;
}

// Receives exactly size bytes, each receive waiting no later than deadline. A peer that closes
// first leaves ECONNRESET, one that falls silent ETIMEDOUT.
bool receiveBefore(int sock, char* buffer, size_t size, SteadyClock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (!readableBefore(sock, deadline)) return false;
    int n = receive(sock, buffer + got, static_cast<int>(size - got));
    if (n <= 0) {
      if (n == 0) platform::setLastError(ECONNRESET);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

uint32_t bigEndian32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The length prefix. Its first receive blocks (the caller has already waited, boundedly or not,
// for the frame to begin). With bounded false the frame's bound starts now and is stored in
// *deadline; otherwise *deadline is the bound already running. The rest of a prefix that TCP
// split is gathered within it.
bool receivePrefix(int sock, uint32_t* length, SteadyClock::time_point* deadline, bool bounded) {
  unsigned char prefix[kFramePrefixBytes];
  int n = receive(sock, reinterpret_cast<char*>(prefix), sizeof prefix);
  if (n <= 0) {
    if (n == 0) platform::setLastError(ECONNRESET);
    return false;
  }
  if (!bounded) *deadline = SteadyClock::now() + peerTimeout();
  size_t got = static_cast<size_t>(n);
  if (!receiveBefore(sock, reinterpret_cast<char*>(prefix) + got, sizeof prefix - got, *deadline)) {
    return false;
  }
  *length = bigEndian32(prefix);
  return true;
}

}  // namespace

int receive(int sock, char* buffer, int size) {
  if (size < 0) {
    platform::setLastError(EINVAL);
    warnLastError("tevRead");
    return -1;
  }
  long n = platform::receiveSome(sock, buffer, static_cast<size_t>(size));
  if (n < 0) warnLastError("tevRead");
  return static_cast<int>(n);
}

int send(int sock, const char* data, int length) {
  if (length < 0) {
    platform::setLastError(EINVAL);
    warnLastError("tevWrite");
    return -1;
  }
  long n = platform::sendSome(sock, data, static_cast<size_t>(length));
  if (n < 0) warnLastError("tevWrite");
  return static_cast<int>(n);
}

int closeConnection(int sock) {
  int result = 0;
  int err = platform::shutdownSocket(sock);
  if (err != 0) {
    platform::setLastError(err);
    warnLastError("tevClose");
    result = -1;
  }
  err = platform::closeSocket(sock);
  if (err != 0) {
    platform::setLastError(err);
    warnLastError("tevClose");
    result = -1;
  }
  return result;
}

namespace {

// The prefix of a frame for text, or false (errno EMSGSIZE) for a text too long for one.
bool framePrefix(const char* text, size_t* length, char prefix[kFramePrefixBytes]) {
  *length = std::strlen(text);
  if (*length > static_cast<size_t>(INT32_MAX)) {
    platform::setLastError(EMSGSIZE);
    return false;
  }
  auto n = static_cast<uint32_t>(*length);
  prefix[0] = static_cast<char>(n >> 24);
  prefix[1] = static_cast<char>(n >> 16);
  prefix[2] = static_cast<char>(n >> 8);
  prefix[3] = static_cast<char>(n);
  return true;
}

}  // namespace

// Two sends: on a connection whose peer has gone, the first draws the peer's reset and the second
// fails, so that a message no one answers is not reported sent into a dead connection.
bool writeFrame(int sock, const char* text) {
  if (text == nullptr) return false;
  size_t length = 0;
  char prefix[kFramePrefixBytes];
  if (!framePrefix(text, &length, prefix)) return false;
  if (send(sock, prefix, sizeof prefix) != static_cast<int>(sizeof prefix)) return false;
  return send(sock, text, static_cast<int>(length)) == static_cast<int>(length);
}

bool writeFrameAtOnce(int sock, const char* text) {
  if (text == nullptr) return false;
  size_t length = 0;
  char whole[kOneSendBytes];
  if (!framePrefix(text, &length, whole)) return false;
  if (kFramePrefixBytes + length > sizeof whole) return writeFrame(sock, text);
  std::memcpy(whole + kFramePrefixBytes, text, length);
  int size = static_cast<int>(kFramePrefixBytes + length);
  return send(sock, whole, size) == size;
}

// One bound for the whole frame, its start, its length and its body together: a peer that
// sends each piece just before its own bound ran out would otherwise hold the reader for
// several bounds in a row.
bool readFrame(int sock, char** textOut, bool waitForStart) {
  SteadyClock::time_point deadline = SteadyClock::now() + peerTimeout();
  if (waitForStart && !readableBefore(sock, deadline)) return false;
  uint32_t length = 0;
  if (!receivePrefix(sock, &length, &deadline, waitForStart)) return false;
  // Also refuses every length with its top bit set, which a signed count would read as negative.
  if (length > kMaxFrameBytes) {
    platform::setLastError(EMSGSIZE);
    return false;
  }
  ReceivedText text(static_cast<char*>(std::malloc(size_t{length} + 1)));
  if (!text) {
    platform::setLastError(ENOMEM);
    return false;
  }
  if (!receiveBefore(sock, text.get(), length, deadline)) return false;
  text.get()[length] = '\0';
  *textOut = text.release();
  return true;
}

bool readUntilClosed(int sock) {
  auto deadline = SteadyClock::now() + peerTimeout();
  char scratch[256];
  for (;;) {
    if (!readableBefore(sock, deadline)) return false;
    long n = platform::receiveSome(sock, scratch, sizeof scratch);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Connection::reset(int sock) {
  if (sock_ >= 0) {
    int saved = platform::lastError();
    closeConnection(sock_);
    platform::setLastError(saved);
  }
  sock_ = sock;
}

}  // namespace tev::transport
