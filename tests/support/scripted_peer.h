// SPDX-License-Identifier: MIT
// A stand-in for a Boolean Daemon: a loopback listener on a port of its own that plays a fixed
// script to every connection it accepts, one connection at a time, on a thread of its own, and
// records what arrived. Tests use it to make a peer misbehave for real: a wrong greeting, silence,
// a length of FF FF FF FF, a body in pieces, a close in the middle of a frame.
#ifndef TEV_TESTS_SUPPORT_SCRIPTED_PEER_H
#define TEV_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevtest {

// A connected, blocking TCP socket to address:port, or -1.
int connectLoopback(int port, const char* address = "127.0.0.1");

// The bytes of one frame: the 4-byte big-endian length of text, then text.
std::string frame(const std::string& text);

struct PeerStep {
  enum Kind {
    kSend,       // send bytes as they are
    kPause,      // wait milliseconds (only to make TCP deliver pieces apart; never a sync)
    kReadFrame,  // read one frame (at most 10 s) and record its text
    kHold,       // stay silent until the client closes or the peer is destroyed
    kDrain,      // read until the client closes; records whether it did (clientClosed)
  };
  Kind kind;
  std::string bytes;
  int milliseconds = 0;
};

using PeerScript = std::vector<PeerStep>;

// Script steps, for reading scripts as sentences.
PeerStep sendBytes(const std::string& bytes);
PeerStep sendFrame(const std::string& text);
PeerStep pause(int milliseconds);
PeerStep readFrame();
PeerStep hold();
PeerStep drain();

class ScriptedPeer {
 public:
  explicit ScriptedPeer(PeerScript script, const std::string& address = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepts() const { return accepts_.load(); }
  // Texts of the frames read by kReadFrame steps, in order.
  std::vector<std::string> frames() const;
  // How many kHold and kDrain steps saw the client close.
  int clientCloses() const { return clientCloses_.load(); }
  // Waits (at most timeoutSeconds) until n connections have been accepted.
  bool waitForAccepts(int n, int timeoutSeconds = 30) const;
  // Waits (at most timeoutSeconds) until n connections have been played to their end.
  bool waitForSessions(int n, int timeoutSeconds = 30) const;

 private:
  void serve();
  void play(int connection);
  bool waitReadable(int fd, int timeoutMs) const;

  const PeerScript script_;
  int listener_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> accepts_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> clientCloses_{0};
  mutable std::mutex mutex_;  // guards frames_
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_SCRIPTED_PEER_H
