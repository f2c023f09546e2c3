// The daemon's event loops: the listening sockets (IPv4 on every interface, and IPv6 where the
// host has it, or the sockets a service manager handed over), the stop signals and the open
// sessions.
//
// The first loop, on the thread that calls run(), accepts every connection and serves it while
// few are open: a lone client is answered without waking another thread. As more are open at
// once, new connections are accepted into further loops, each on a thread of its own, started
// when first needed. A session stays on the loop it was accepted into. The listening sockets,
// the signals and the list of loops belong to the first loop's thread; each loop's sessions to
// its own thread; the connection limits, the dispatcher and the log are shared and thread-safe.
#ifndef TEVBD_SERVER_H
#define TEVBD_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_limits.h"
#include "dispatcher.h"
#include "platform/platform.h"
#include "refusal_log.h"
#include "session.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {

class DaemonLog;

struct ServerLimits {
  std::chrono::seconds sessionTimeout{5};
  size_t perSource = 256;
  size_t overall = 1024;
  // Further loops beyond the first; 0 serves everything on the first.
  size_t extraLoops = 0;
};

class Server {
 public:
  Server(DaemonLog& log, const ServerLimits& limits);
  ~Server();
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
  // Serves until Die or a stop signal, then waits for every loop to end.
  void run();
  // Closes the listening sockets and every session; run() returns once they are gone. Safe from
  // any thread.
  void stop();
  // Called on SIGHUP, on the first loop's thread.
  void onHangUp(std::function<void()> handler) { hangUp_ = std::move(handler); }

  // The first loop, which must be told of a fork before any other loop runs.
  asio::io_context& context() { return first_.io; }

 private:
  // One event loop and the sessions it serves.
  struct Loop {
    asio::io_context io{1};
    SessionSet sessions;
    asio::steady_timer sweep{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;
  };
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), pause(io) {}
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
    asio::ip::tcp::endpoint peer;
    // Set while accepting is short of resources, so that a long shortage is logged once.
    bool short_ = false;
  };

  bool openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec);
  void waitForSignals();
  void accept(Listener& listener);
  void onAccepted(Listener& listener, Loop& loop, asio::ip::tcp::socket socket);
  void onAcceptError(Listener& listener, const std::error_code& ec);
  Loop& loopForNextConnection();
  void sweep(Loop& loop);
  void stopOnFirstLoop();

  Loop first_;
  asio::signal_set signals_;
  DaemonLog& log_;
  const ServerLimits limits_;
  ConnectionLimits connections_;
  RefusalLog refusals_;
  Dispatcher dispatcher_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Loop>> extra_;  // started one by one as load grows
  size_t nextExtra_ = 0;
  std::function<void()> hangUp_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SERVER_H
