// SPDX-License-Identifier: MIT
// One connection to the daemon: greeting, one request frame, the reply if the request has one,
// and the close. The whole exchange has one deadline, so a silent or slow peer, or one that sends
// half a frame, ends its own session and nothing else.
//
// A session lives on one event loop and is touched only from that loop's thread; the set of open
// sessions belongs to the loop as well, and its sweep ends the sessions past their deadline.
#ifndef TEVBD_SESSION_H
#define TEVBD_SESSION_H

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "connection_limits.h"
#include "daemon/bd_request.h"

#include <asio/ip/tcp.hpp>

namespace tevbd {

class DaemonLog;
class Dispatcher;
class Session;

using SteadyClock = std::chrono::steady_clock;

// The sessions open on one event loop, so that stopping the daemon can end them all and the
// loop's sweep can end those past their deadline.
class SessionSet {
 public:
  void add(const std::shared_ptr<Session>& session) { sessions_.insert(session); }
  void remove(const std::shared_ptr<Session>& session) { sessions_.erase(session); }
  void stopAll();
  // Ends every session whose deadline is before now.
  void stopExpired(SteadyClock::time_point now);
  size_t size() const { return sessions_.size(); }

 private:
  std::set<std::shared_ptr<Session>> sessions_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // socket belongs to the loop the session runs on; peer is the address accept gave.
  Session(asio::ip::tcp::socket socket, const asio::ip::address& peer, ConnectionPlace place,
          Dispatcher& dispatcher, DaemonLog& log, SessionSet& sessions,
          SteadyClock::time_point deadline);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the session's loop: joins the loop's set and greets.
  void start();
  // Closes the connection and leaves the set; again is harmless.
  void stop();
  // stop() for a session past its deadline.
  void expire();
  SteadyClock::time_point deadline() const { return deadline_; }
  const asio::ip::address& peer() const { return peer_; }

 private:
  void sendGreeting();
  void readRequest();
  void onFrame();
  void sendReply(const std::string& text);

  asio::ip::tcp::socket socket_;
  const asio::ip::address peer_;
  const ConnectionPlace place_;
  Dispatcher& dispatcher_;
  DaemonLog& log_;
  SessionSet& sessions_;
  const SteadyClock::time_point deadline_;
  tev::bd::FrameAssembler assembler_{tev::bd::kMaxRequestBytes};
  std::array<char, 512> buffer_{};
  std::string outgoing_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SESSION_H
