// SPDX-License-Identifier: MIT
// The daemon's one event loop: the listening socket on 127.0.0.1, the open sessions and the stop
// signals. Everything runs on the thread that calls run(); nothing here is touched from another.
#ifndef TEVCOMPATD_COMPAT_SERVER_H
#define TEVCOMPATD_COMPAT_SERVER_H

#include <chrono>
#include <cstdint>
#include <string>

#include "compat_session.h"
#include "request_handler.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {
class DaemonLog;
}

namespace tevcompatd {

// How many channels may be open at once. Each client holds one for as long as it likes, so the
// cap is what keeps a local program from taking every descriptor the daemon has.
constexpr size_t kMaxSessions = 256;

class Server {
 public:
  Server(tevbd::DaemonLog& log, PeerCheck trustsPeer, std::chrono::milliseconds frameTimeout);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on 127.0.0.1 at port. false with the reason in *error.
  bool listen(uint16_t port, std::string* error);
  // Serves until Die or a stop signal.
  void run();
  // Closes the listening socket and every session; run() returns once they are gone.
  void stop();

 private:
  void accept();
  void onAcceptError(const std::error_code& ec);

  asio::io_context io_;
  asio::signal_set signals_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  tevbd::DaemonLog& log_;
  const PeerCheck trustsPeer_;
  RequestHandler handler_;
  SessionSet sessions_;
  const std::chrono::milliseconds frameTimeout_;
  // Set while accepting is short of resources, so that a long shortage is logged once.
  bool short_ = false;
  bool stopped_ = false;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_SERVER_H
