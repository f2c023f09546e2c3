// SPDX-License-Identifier: MIT
// The daemon's one event loop: the listening socket on 127.0.0.1 (bound here, or handed over by
// a service manager), the open sessions, the stop signals, and a timer that writes the refusal
// counts and drops the locks of ended processes a few at a time. Everything runs on the thread
// that calls run(); nothing here is touched from another.
#ifndef TEVCOMPATD_COMPAT_SERVER_H
#define TEVCOMPATD_COMPAT_SERVER_H

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "admin_peer.h"
#include "compat_session.h"
#include "refusal_log.h"
#include "request_handler.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {
class DaemonLog;
}

namespace tevcompatd {

// How many channels may be open at once, and how many of them one user other than root may
// hold. Each client holds one for as long as it stays below the idle time-out; the caps keep a
// local user from taking every channel, and kRootReserve of them are kept for root alone.
constexpr size_t kMaxSessions = 256;
constexpr size_t kMaxSessionsPerUser = 32;
constexpr size_t kRootReserve = 16;

class Server {
 public:
  Server(tevbd::DaemonLog& log, const tev::daemon::AdminPeerCheck& peers,
         SessionTimeouts timeouts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on 127.0.0.1 at port. false with the reason in *error.
  bool listen(uint16_t port, std::string* error);
  // Serves on the listening socket fd a service manager handed over; the server owns it from
  // now on. false with the reason in *error.
  bool adopt(int fd, std::string* error);
  // The port of the listening socket.
  uint16_t port() const;
  // Serves until Die or a stop signal.
  void run();
  // Closes the listening socket and every session; run() returns once they are gone.
  void stop();

 private:
  void waitForSignals();
  void accept();
  void onAccepted(asio::ip::tcp::socket socket);
  void onAcceptError(const std::error_code& ec);
  // Whether user uid may open one more channel.
  bool admits(uint32_t uid) const;
  void tick();

  asio::io_context io_;
  asio::signal_set signals_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::steady_timer ticker_;
  tevbd::DaemonLog& log_;
  const tev::daemon::AdminPeerCheck& peers_;
  tevbd::RefusalLog refusals_;
  RequestHandler handler_;
  SessionSet sessions_;
  const SessionTimeouts timeouts_;
  std::unordered_map<uint32_t, size_t> channelsByUser_;
  // Set while accepting is short of resources, so that a long shortage is logged once.
  bool short_ = false;
  bool stopped_ = false;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_SERVER_H
