// SPDX-License-Identifier: MIT
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "daemon_host.h"
#include "daemon_log.h"
#include "daemon_parts.h"

#include <asio/post.hpp>

namespace tevbd {
namespace {

// How long accepting rests when the process is out of descriptors or memory: the sessions that
// hold them end within their deadline, and retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often each loop ends the sessions past their deadline. One timer per loop instead of one
// per session: a session's deadline then costs no system call of its own.
constexpr std::chrono::milliseconds kSweepInterval{250};
// While fewer sessions than this are open, the first loop serves new ones itself: waking another
// thread would cost a lone client more than it saves.
constexpr size_t kFirstLoopOnly = 2;
// Another loop is taken into use for every so many open sessions.
constexpr size_t kSessionsPerLoop = 2;

// At most this many connections are taken per wake-up of a further loop, so that the others get
// theirs too.
constexpr int kAcceptsPerWake = 8;

// How long refusals from one source are gathered into one count.
constexpr std::chrono::seconds kRefusalInterval{10};

}  // namespace

Server::Server(DaemonLog& log, const ServerLimits& limits)
    : signals_(first_.io, SIGINT, SIGTERM),
      log_(log),
      limits_(limits),
      connections_(limits.perSource, limits.overall),
      refusals_(log, kRefusalInterval),
      dispatcher_(log, refusals_, [this] { stop(); }) {
  if (dispatcher_.adminCheckError() != 0) {
    log_.note("every administrative request will be refused: the peer check cannot start: " +
              tev::platform::errorText(dispatcher_.adminCheckError()));
  }
  if (hangUpSignal() != 0) signals_.add(hangUpSignal());
  waitForSignals();
  for (size_t i = 0; i < limits.extraLoops; ++i) extra_.push_back(std::make_unique<Loop>());
}

Server::~Server() {
  for (auto& loop : extra_) {
    if (!loop->thread.joinable()) continue;
    asio::post(loop->io, [l = loop.get()] { stopLoop(*l); });
    loop->thread.join();
  }
}

Server::SharedListener::~SharedListener() { closeDescriptor(socket); }

void Server::stopLoop(Loop& loop) {
  loop.stopping = true;
  std::error_code ec;
  for (auto& listener : loop.listeners) {
    listener->acceptor.close(ec);
    listener->pause.cancel();
  }
  for (auto& listener : loop.shared) {
    listener->watch.close(ec);
    listener->pause.cancel();
  }
  loop.sessions.stopAll();
  loop.sweep.cancel();
  loop.keep.reset();
}

void Server::waitForSignals() {
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;
    if (signal == hangUpSignal()) {
      if (hangUp_) hangUp_();
      return waitForSignals();
    }
    log_.note("stopping on signal " + std::to_string(signal));
    stopOnFirstLoop();
  });
}

bool Server::openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec) {
  auto listener = std::make_unique<Listener>(first_);
  asio::ip::tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(at.protocol(), *ec);
  // (SO_REUSEPORT would let another daemon of the same user share the port, so the loops share
  // this one socket instead.)
  if (!*ec) prepareListener(acceptor, ec);
  if (!*ec && at.protocol() == asio::ip::tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(true), *ec);
  }
  if (!*ec) acceptor.bind(at, *ec);
  if (!*ec) acceptor.listen(asio::socket_base::max_listen_connections, *ec);
  if (*ec) return false;
  first_.listeners.push_back(std::move(listener));
  return true;
}

bool Server::listen(uint16_t port, std::string* error, bool* portTaken) {
  std::error_code ec;
  if (!openListener(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port), &ec)) {
    *portTaken = isPortTaken(ec);
    *error = *portTaken ? "port " + std::to_string(port) +
                              " is already in use (is another tevbd running?)"
                        : "cannot listen on port " + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // The library asks over IPv4 only, but other clients ask over IPv6. A program that holds the
  // port there would answer them in the daemon's name, so a port taken on either family stops
  // the start; only a host without IPv6 is served on IPv4 alone.
  if (!openListener(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), &ec)) {
    if (isWithoutIPv6(ec)) {
      log_.note("not listening on IPv6: " + ec.message());
    } else {
      *portTaken = isPortTaken(ec);
      *error = *portTaken ? "port " + std::to_string(port) +
                                " is already in use on IPv6 by another program, which would "
                                "answer IPv6 clients in tevbd's name"
                          : "cannot listen on IPv6 port " + std::to_string(port) + ": " +
                                ec.message();
      first_.listeners.clear();
      return false;
    }
  }
  for (auto& listener : first_.listeners) accept(*listener);
  return true;
}

bool Server::adopt(const std::vector<tev::platform::InheritedListener>& handed,
                   std::string* error) {
  for (const auto& socket : handed) {
    auto listener = std::make_unique<Listener>(first_);
    std::error_code ec;
    listener->acceptor.assign(socket.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket.fd,
                              ec);
    if (ec) {
      *error = "cannot use the listening socket handed over: " + ec.message();
      return false;
    }
    first_.listeners.push_back(std::move(listener));
  }
  for (auto& listener : first_.listeners) accept(*listener);
  return true;
}

uint16_t Server::port() const {
  std::error_code ec;
  return first_.listeners.empty() ? 0
                                  : first_.listeners.front()->acceptor.local_endpoint(ec).port();
}

void Server::run() {
  sweep(first_);
  first_.io.run();
  for (auto& loop : extra_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void Server::stop() {
  asio::post(first_.io, [this] { stopOnFirstLoop(); });
}

void Server::stopOnFirstLoop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  signals_.cancel(ec);
  stopLoop(first_);
  for (auto& loop : extra_) {
    if (!loop->thread.joinable()) continue;
    asio::post(loop->io, [l = loop.get()] { stopLoop(*l); });
  }
  refusals_.flush();
}

void Server::sweep(Loop& loop) {
  loop.sessions.stopExpired(SteadyClock::now());
  if (&loop == &first_) refusals_.flush();
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([this, &loop](const std::error_code& ec) {
    if (ec || loop.stopping) return;
    sweep(loop);
  });
}

// On the first loop, after each connection it accepted: takes as many further loops into use as
// the open sessions ask for, starting them when first needed, and has those that rest accept
// again.
void Server::growLoops() {
  size_t open = connections_.open();
  if (extra_.empty() || open < kFirstLoopOnly) return;
  size_t inUse = std::min(extra_.size(), 1 + open / kSessionsPerLoop);
  for (size_t i = 0; i < inUse; ++i) {
    Loop& loop = *extra_[i];
    if (loop.accepting.load(std::memory_order_acquire)) continue;
    if (!loop.thread.joinable() && !startLoop(loop)) return;
    loop.accepting.store(true, std::memory_order_release);
    asio::post(loop.io, [this, &loop] {
      if (loop.stopping) return;
      for (auto& listener : loop.shared) waitToAccept(*listener);
    });
  }
}

// Gives loop its own descriptors of the listening sockets, each in an exclusive waiter, and its
// thread. false when they cannot be had (the loop stays unused then).
bool Server::startLoop(Loop& loop) {
  for (auto& first : first_.listeners) {
    std::error_code ec;
    bool ipv6 = first->acceptor.local_endpoint(ec).protocol() == asio::ip::tcp::v6();
    int fd = ec ? -1 : duplicateListener(first->acceptor);
    if (fd < 0) {
      loop.shared.clear();
      return false;
    }
    auto listener = std::make_unique<SharedListener>(loop, fd, ipv6);
    int waiter = exclusiveWaiter(fd);
    if (waiter >= 0) listener->watch.assign(waiter, ec);
    if (waiter < 0 || ec) {
      if (waiter >= 0 && ec) closeDescriptor(waiter);
      loop.shared.clear();
      return false;
    }
    loop.shared.push_back(std::move(listener));
  }
  loop.keep.emplace(loop.io.get_executor());
  asio::post(loop.io, [this, &loop] { sweep(loop); });
  loop.thread = std::thread([&loop] { loop.io.run(); });
  return true;
}

void Server::waitToAccept(SharedListener& listener) {
  if (listener.waiting) return;
  listener.waiting = true;
  listener.watch.async_wait(ReadinessWatch::wait_read,
                            [this, &listener](const std::error_code& ec) {
                              listener.waiting = false;
                              if (listener.loop.stopping || ec) return;
                              acceptWaiting(listener);
                            });
}

// Takes the connections waiting (a few at most), then waits again, unless few are open: then
// the first loop takes the next ones alone again.
void Server::acceptWaiting(SharedListener& listener) {
  Loop& loop = listener.loop;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    asio::ip::address from;
    int fd = acceptWaitingConnection(listener.socket, &from);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      std::error_code ec(errno, asio::error::get_system_category());
      if (!daemons::isResourceShortage(ec)) continue;  // reset while queued, and the like
      listener.waiting = true;
      listener.pause.expires_after(kAcceptPause);
      listener.pause.async_wait([this, &listener](const std::error_code& waitEc) {
        listener.waiting = false;
        if (!waitEc && !listener.loop.stopping) waitToAccept(listener);
      });
      return;
    }
    asio::ip::tcp::socket socket(loop.io);
    std::error_code ec;
    socket.assign(listener.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      closeDescriptor(fd);
      continue;
    }
    onAccepted(loop, from, std::move(socket));
  }
  if (connections_.open() < kFirstLoopOnly) {
    loop.accepting.store(false, std::memory_order_release);
    return;
  }
  waitToAccept(listener);
}

void Server::accept(Listener& listener) {
  listener.acceptor.async_accept(
      listener.peer, [this, &listener](const std::error_code& ec, asio::ip::tcp::socket socket) {
        Loop& loop = listener.loop;
        if (loop.stopping || ec == asio::error::operation_aborted) return;
        if (ec) return onAcceptError(listener, ec);
        listener.short_ = false;
        onAccepted(loop, listener.peer.address(), std::move(socket));
        growLoops();
        accept(listener);
      });
}

// The peer's address comes from accept itself: no look-up of its own per connection.
void Server::onAccepted(Loop& loop, const asio::ip::address& peer, asio::ip::tcp::socket socket) {
  ConnectionPlace place = connections_.admit(peer);
  if (!place.taken()) {
    std::string source = ConnectionLimits::sourceOf(peer);
    refusals_.refused(source, "connection from " + peer.to_string() +
                                  " closed: it, or every source together, holds as many "
                                  "connections as the daemon allows");
    std::error_code ec;
    socket.close(ec);
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), peer, std::move(place), dispatcher_,
                                           log_, loop.sessions,
                                           SteadyClock::now() + limits_.sessionTimeout);
  session->start();
}

void Server::onAcceptError(Listener& listener, const std::error_code& ec) {
  if (!daemons::isResourceShortage(ec)) {
    // A connection that was reset while it waited in the queue, and the like: the next is fine.
    if (log_.debug()) log_.trace("accept: " + ec.message());
    return accept(listener);
  }
  if (!listener.short_) {
    log_.note("accept: " + ec.message() + "; pausing with " +
              std::to_string(connections_.open()) + " connections open");
    listener.short_ = true;
  }
  listener.pause.expires_after(kAcceptPause);
  listener.pause.async_wait([this, &listener](const std::error_code& waitEc) {
    if (waitEc || listener.loop.stopping) return;
    accept(listener);
  });
}

}  // namespace tevbd
