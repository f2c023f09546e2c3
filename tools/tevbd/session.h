// SPDX-License-Identifier: MIT
// One connection to the daemon, greeted already by the thread that accepted it: one request
// frame, the reply if the request has one, and the close. The whole exchange has one deadline,
// so a silent or slow peer, or one that sends half a frame, ends its own session and nothing
// else.
//
// A session lives on one event loop. The accepting thread makes it and starts its first wait,
// which puts nothing in the loop's queue and wakes nobody: the loop's thread first hears of the
// session when its request comes. From then on the session is touched only from that loop's
// thread (Asio's own locks order the two). The set of open sessions belongs to the loop, and its
// sweep ends the sessions past their deadline.
#ifndef TEVBD_SESSION_H
#define TEVBD_SESSION_H

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "bd_request.h"
#include "connection_limits.h"

#include <asio/ip/tcp.hpp>

namespace tevbd {

class DaemonLog;
class Dispatcher;
class Session;

using SteadyClock = std::chrono::steady_clock;

// The sessions open on one event loop, in the order they began, which is the order of their
// deadlines (every session of a daemon has the same time-out): the sweep ends the expired ones
// from the front and never walks the rest. Accepting threads add to the list and the loop's
// thread removes from it: mutex_ guards it. The buffer every session of the loop reads into is
// the loop thread's; the count of sessions handed to the loop is atomic, since the accepting
// threads read it to choose a loop.
class SessionSet {
 public:
  using Position = std::list<std::shared_ptr<Session>>::iterator;
  // Room for the largest request frame and its length, so that one read takes a whole frame.
  using ReadBuffer = std::array<char, tev::bd::kMaxRequestBytes + 5>;

  Position add(const std::shared_ptr<Session>& session);
  // Removes a session add() gave position for, and counts it ended.
  void remove(Position position);
  void stopAll();
  // Ends every session whose deadline is before now.
  void stopExpired(SteadyClock::time_point now);
  ReadBuffer& readBuffer() { return buffer_; }

  // A connection is on its way to this loop (from any thread).
  void noteHanded() { handed_.fetch_add(1, std::memory_order_relaxed); }
  // The connections handed to this loop that have not ended (from any thread).
  size_t handed() const { return handed_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;  // guards sessions_
  std::list<std::shared_ptr<Session>> sessions_;
  ReadBuffer buffer_{};
  std::atomic<size_t> handed_{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // socket belongs to the loop the session runs on and has had its greeting; peer is the address
  // accept gave.
  Session(asio::ip::tcp::socket socket, const asio::ip::address& peer, ConnectionPlace place,
          Dispatcher& dispatcher, DaemonLog& log, SessionSet& sessions,
          SteadyClock::time_point deadline);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the accepting thread: joins the loop's set and waits for the request.
  void start();
  // Closes the connection and leaves the set; again is harmless.
  void stop();
  // stop() for a session past its deadline.
  void expire();
  SteadyClock::time_point deadline() const { return deadline_; }

 private:
  void waitForRequest();
  void readRequest();
  void onFrame();
  void sendReply(const std::string& text);

  asio::ip::tcp::socket socket_;
  const asio::ip::address peer_;
  ConnectionPlace place_;
  Dispatcher& dispatcher_;
  DaemonLog& log_;
  SessionSet& sessions_;
  SessionSet::Position position_{};
  const SteadyClock::time_point deadline_;
  tev::bd::FrameAssembler assembler_{tev::bd::kMaxRequestBytes};
  std::string outgoing_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SESSION_H
