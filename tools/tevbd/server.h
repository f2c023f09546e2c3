// SPDX-License-Identifier: MIT
// The daemon's event loops: the listening sockets (IPv4 on every interface, and IPv6 where the
// host has it, or the sockets a service manager handed over), the stop signals and the open
// sessions.
//
// The first loop, on the thread that calls run(), accepts and serves connections while few are
// open: a lone client is answered without waking another thread. As more are open at once,
// further loops, each on a thread of its own and started when first needed, accept from the same
// listening sockets and serve what they accept, so that no connection has to pass through a
// second thread; a loop stops accepting again when the load falls. The further loops wait for a
// connection exclusively (EPOLLEXCLUSIVE, through an epoll descriptor of their own that the loop
// watches), so that one connection wakes one of them, not all. The signals and the list of loops belong to the first loop's thread; each
// loop's listeners and sessions to its own thread; the connection limits, the dispatcher and the
// log are shared and thread-safe.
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
#include "service_manager.h"
#include "session.h"
#include "system_types.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {

class DaemonLog;

struct ServerLimits {
  std::chrono::milliseconds sessionTimeout{6000};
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
  bool adopt(const std::vector<daemons::HandedListener>& handed, std::string* error);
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
  struct Loop;
  // One loop's descriptor of a listening socket.
  struct Listener {
    explicit Listener(Loop& l) : loop(l), acceptor(l.io), pause(l.io) {}
    Loop& loop;
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer pause;
    asio::ip::tcp::endpoint peer;
    // Set while accepting is short of resources, so that a long shortage is logged once.
    bool short_ = false;
  };
  // A further loop's way to a listening socket: its own descriptor of the socket, and an epoll
  // descriptor that holds it for exclusive wake-ups and that the loop watches.
  struct SharedListener {
    SharedListener(Loop& l, int socketFd, bool v6)
        : loop(l), socket(socketFd), ipv6(v6), watch(l.io), pause(l.io) {}
    ~SharedListener();
    Loop& loop;
    const int socket;
    const bool ipv6;
    ReadinessWatch watch;
    asio::steady_timer pause;
    bool waiting = false;  // a wait or a pause is under way; on the loop's own thread
  };
  // One event loop, its listeners and the sessions it serves.
  struct Loop {
    asio::io_context io{1};
    SessionSet sessions;
    asio::steady_timer sweep{io};
    std::vector<std::unique_ptr<Listener>> listeners;      // the first loop's
    std::vector<std::unique_ptr<SharedListener>> shared;  // a further loop's
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;
    // Whether this loop's listeners wait for connections; set by the first loop when the load
    // asks for this loop, cleared by the loop itself when the load falls.
    std::atomic<bool> accepting{false};
    bool stopping = false;  // on the loop's own thread
  };

  bool openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec);
  void waitForSignals();
  void accept(Listener& listener);
  void waitToAccept(SharedListener& listener);
  void acceptWaiting(SharedListener& listener);
  void onAccepted(Loop& loop, const asio::ip::address& peer, asio::ip::tcp::socket socket);
  void onAcceptError(Listener& listener, const std::error_code& ec);
  void growLoops();
  bool startLoop(Loop& loop);
  void sweep(Loop& loop);
  void stopOnFirstLoop();
  static void stopLoop(Loop& loop);

  Loop first_;
  asio::signal_set signals_;
  DaemonLog& log_;
  const ServerLimits limits_;
  ConnectionLimits connections_;
  RefusalLog refusals_;
  Dispatcher dispatcher_;
  std::vector<std::unique_ptr<Loop>> extra_;  // started one by one as load grows
  std::function<void()> hangUp_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SERVER_H
