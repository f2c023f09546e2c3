// SPDX-License-Identifier: MIT
// Framed messages over a connected TCP socket: a 4-byte big-endian length, then the text's bytes
// without a NUL.
//
// The routines keep no state and are safe from any thread, one thread per socket. They report by
// their result alone (a count, -1, or a truth value) and never write an error-text slot; a
// failing system call is also reported as a warning line on standard error. Every failure leaves
// errno saying why, so that a caller's text is never a stale one: ETIMEDOUT when a bound ran out,
// ECONNRESET when the peer closed before a frame was complete, EMSGSIZE for a length beyond
// kMaxFrameBytes, ENOMEM when the text cannot be allocated.
#ifndef TEV_DAEMON_TRANSPORT_H
#define TEV_DAEMON_TRANSPORT_H

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tev::transport {

// The largest frame text a reader accepts. The protocol's messages are a few dozen bytes; the
// limit keeps a broken or hostile peer from making the reader allocate what its length claims.
constexpr uint32_t kMaxFrameBytes = 1u << 20;
constexpr size_t kFramePrefixBytes = 4;

// One receive: the byte count, 0 when the peer has closed, -1 on failure (with a warning).
int receive(int sock, char* buffer, int size);
// One send: the byte count or -1 on failure (with a warning).
int send(int sock, const char* data, int length);
// Shuts the connection down and closes the socket, which is closed in every case. 0, or -1 when
// either step failed (with a warning for each).
int closeConnection(int sock);

// Sends text (up to its NUL) as one frame. false for a null text or a short send.
bool writeFrame(int sock, const char* text);
// writeFrame with one send for a short frame (the protocol's requests are), for a caller that
// learns of a dead connection from what follows: a reply it reads, or the close it waits for.
bool writeFrameAtOnce(int sock, const char* text);
// Receives one frame into a new NUL-terminated text from the C heap (the caller releases it with
// tevFree) and stores it through textOut; on failure textOut is left alone and nothing stays
// allocated. With waitForStart the whole frame must have come within peerTimeout()
// (frame/settings.h); otherwise the reader waits for its start as long as it takes, and the whole
// frame must have come within peerTimeout() of its first byte.
bool readFrame(int sock, char** textOut, bool waitForStart);

// Reads and drops whatever the peer sends until it closes the connection, for at most
// peerTimeout(). true once it has closed; false when the time ran out or the receive failed.
bool readUntilClosed(int sock);

// Releases a text from the C heap.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using ReceivedText = std::unique_ptr<char, FreeText>;

// Owns one connected socket and ends it with closeConnection once, keeping errno as it was, so
// that a caller can still read why a step failed. Move-only; not for sharing between threads.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int sock) : sock_(sock) {}
  Connection(Connection&& other) noexcept : sock_(other.release()) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { reset(); }

  int get() const { return sock_; }
  int release() {
    int sock = sock_;
    sock_ = -1;
    return sock;
  }
  void reset(int sock = -1);

 private:
  int sock_ = -1;
};

}  // namespace tev::transport

#endif  // TEV_DAEMON_TRANSPORT_H
