// The daemon's one event loop: the listening sockets (IPv4 on every interface, and IPv6 where
// the host has it), the open sessions and the stop signals. Everything runs on the thread that
// calls run(); nothing here is touched from another thread.
#ifndef TEVBD_SERVER_H
#define TEVBD_SERVER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "platform/platform.h"
#include "session.h"

#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {

class DaemonLog;

class Server {
 public:
  Server(DaemonLog& log, std::chrono::seconds sessionTimeout);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets on port. false with the reason in *error, and *portTaken set
  // when another program already listens there.
  bool listen(uint16_t port, std::string* error, bool* portTaken);
  // Serves on listening sockets a service manager handed over (socket activation); the server
  // owns them from now on. false with the reason in *error.
  bool adopt(const std::vector<tev::platform::InheritedListener>& handed, std::string* error);
  // The port of the first listening socket.
  uint16_t port() const;
  // Serves until Die or a stop signal.
  void run();
  // Closes the listening sockets and every session; run() returns once they are gone.
  void stop();

  asio::io_context& context() { return io_; }

 private:
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), pause(io) {}
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
    // Set while accepting is short of resources, so that a long shortage is logged once.
    bool short_ = false;
  };

  bool openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec);
  void accept(Listener& listener);
  void onAcceptError(Listener& listener, const std::error_code& ec);

  asio::io_context io_;
  asio::signal_set signals_;
  DaemonLog& log_;
  Dispatcher dispatcher_;
  SessionSet sessions_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  const std::chrono::seconds sessionTimeout_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SERVER_H
