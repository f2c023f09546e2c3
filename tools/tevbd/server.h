// SPDX-License-Identifier: MIT
// The daemon's threads: one accepting thread per listening socket (IPv4 on every interface, and
// IPv6 where the host has it, or the sockets a service manager handed over), and the event loops
// that serve the connections.
//
// An accepting thread waits in accept itself, so one connection wakes one thread and no event
// loop is disturbed by connections it does not serve. It counts the connection against the
// limits, greets it (the client's next step needs nothing else from the daemon) and hands it to
// one loop: the first loop that serves few connections, else the least busy, starting a further
// loop, up to the number the limits allow, when every running loop is busy. Handing over is
// registering the socket with that loop's reactor, which wakes nobody: the loop wakes once, when
// the request comes. A light load stays on the first loop, and no loop ever wakes for a
// connection it does not serve.
//
// Thread ownership: the signals belong to the first loop's thread, the thread that calls run();
// each loop's sessions to its own thread once their first wait has ended (session.h); the
// connection limits, the refusal log, the
// dispatcher and the log are shared and thread-safe. The list of loops is made whole at
// construction and never changes; which of them run is counted by started_, grown under
// startMutex_.
#ifndef TEVBD_SERVER_H
#define TEVBD_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_limits.h"
#include "daemon_host.h"
#include "dispatcher.h"
#include "platform/platform.h"
#include "refusal_log.h"
#include "service_manager.h"
#include "session.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {

class DaemonLog;

struct ServerLimits {
  std::chrono::milliseconds sessionTimeout{6000};
  size_t perSource = 1024;
  size_t overall = 1024;
  // Event loops, the first included; further ones start as the load asks for them.
  size_t loops = 1;
  // Processes whose liveness is kept between questions, each with one descriptor.
  size_t keptProcesses = 0;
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
  // Starts the accepting threads and serves until Die or a stop signal, then waits for every
  // thread to end. No thread runs before: the daemon may fork first.
  void run();
  // Closes the listening sockets and every session; run() returns once they are gone. Safe from
  // any thread.
  void stop();
  // Called on SIGHUP, on the first loop's thread.
  void onHangUp(std::function<void()> handler) { hangUp_ = std::move(handler); }

  // The first loop, which must be told of a fork before any thread starts.
  asio::io_context& context() { return loops_.front()->io; }

 private:
  // One event loop and the sessions it serves.
  struct Loop {
    asio::io_context io{1};
    SessionSet sessions;
    asio::steady_timer sweep{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;     // none for the first loop, which runs on run()'s thread
    bool stopping = false;  // on the loop's own thread
  };
  // One listening socket and the thread that accepts on it.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp acceptedProtocol = asio::ip::tcp::v4();
    std::thread thread;
  };

  bool openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec);
  void waitForSignals();
  void acceptLoop(Listener& listener);
  void endAccepting();
  void connectToSelf(Listener& listener);
  // Connects to at and closes again, waiting at most kWakeConnectionBound; whether it connected.
  bool wakeBy(const asio::ip::tcp::endpoint& at);
  ConnectionPlace admitAndGreet(NativeSocket socket, const asio::ip::address& peer);
  Loop& chooseLoop();
  bool startLoop(size_t index);
  void startSession(Loop& loop, NativeSocket socket, const asio::ip::tcp& protocol,
                    const asio::ip::address& peer, ConnectionPlace place);
  void sweep(Loop& loop);
  void stopOnFirstLoop();
  static void stopLoop(Loop& loop);

  std::vector<std::unique_ptr<Loop>> loops_;
  // The listening sockets' own context, which no thread runs. Asio puts a socket in its
  // context's epoll set when the socket is opened; in a loop's set, every connection would wake
  // that loop for nothing, as the accepting threads take the connections.
  asio::io_context listening_{1};
  asio::signal_set signals_;
  DaemonLog& log_;
  const ServerLimits limits_;
  ConnectionLimits connections_;
  RefusalLog refusals_;
  Dispatcher dispatcher_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex startMutex_;            // serialises starting further loops
  std::atomic<size_t> started_{1};   // loops running, the first included
  std::atomic<bool> stopping_{false};
  bool handedOver_ = false;  // the listening sockets came from a service manager
  std::function<void()> hangUp_;
};

}  // namespace tevbd

#endif  // TEVBD_SERVER_H
