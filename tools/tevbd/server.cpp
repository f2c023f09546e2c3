// SPDX-License-Identifier: MIT
#include "server.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "daemon_log.h"
#include "daemon_parts.h"
#include "system_types.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

namespace tevbd {
namespace {

// How long accepting rests when the process is out of descriptors or memory: the sessions that
// hold them end within their deadline, and retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long the daemon's own connection to a listening socket, which wakes its accepting thread
// at the stop, may take to be made: a firewall or a full queue can hold it for minutes. Where it
// cannot be made, the thread still ends where its wait is bounded (Windows); on Linux only a
// socket a service manager handed over is woken this way.
constexpr std::chrono::milliseconds kWakeConnectionBound{500};
// How often a loop with sessions ends those past their deadline. One timer per loop instead of
// one per session: a session's deadline then costs no system call of its own.
constexpr std::chrono::milliseconds kSweepInterval{250};
// A loop serving fewer connections than this takes the next one; past it, another loop is
// chosen. Each connection waits a round trip for its request, so a loop serves a few at once
// without delaying any.
constexpr size_t kSessionsPerLoop = 1;

// How long refusals from one source are gathered into one count.
constexpr std::chrono::seconds kRefusalInterval{10};

// "TevBoolVersion 1" as a frame, the same for every connection.
constexpr char kGreetingFrame[] = "\0\0\0\x10TevBoolVersion 1";
constexpr size_t kGreetingFrameBytes = sizeof kGreetingFrame - 1;

}  // namespace

Server::Server(DaemonLog& log, const ServerLimits& limits)
    : loops_([&limits] {
        std::vector<std::unique_ptr<Loop>> loops;
        for (size_t i = 0; i < std::max<size_t>(1, limits.loops); ++i) {
          loops.push_back(std::make_unique<Loop>());
        }
        return loops;
      }()),
      signals_(loops_.front()->io, SIGINT, SIGTERM),
      log_(log),
      limits_(limits),
      connections_(limits.perSource, limits.overall),
      refusals_(log, kRefusalInterval),
      dispatcher_(log, refusals_, limits.keptProcesses, [this] { stop(); }) {
  if (dispatcher_.adminCheckError() != 0) {
    log_.note("every administrative request will be refused: the peer check cannot start: " +
              tev::platform::errorText(dispatcher_.adminCheckError()));
  }
  if (hangUpSignal() != 0) signals_.add(hangUpSignal());
  waitForSignals();
}

Server::~Server() {
  stopping_.store(true);
  endAccepting();
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    asio::post(loop->io, [l = loop.get()] { stopLoop(*l); });
    loop->thread.join();
  }
}

void Server::stopLoop(Loop& loop) {
  loop.stopping = true;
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
  auto listener = std::make_unique<Listener>(listening_);
  asio::ip::tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(at.protocol(), *ec);
  // (SO_REUSEPORT would let another daemon of the same user share the port, so one thread
  // accepts on this one socket instead.)
  if (!*ec) prepareListener(acceptor, ec);
  if (!*ec && at.protocol() == asio::ip::tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(true), *ec);
  }
  if (!*ec) acceptor.bind(at, *ec);
  if (!*ec) acceptor.listen(asio::socket_base::max_listen_connections, *ec);
  if (*ec) return false;
  listener->acceptedProtocol = at.protocol();
  listeners_.push_back(std::move(listener));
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
      listeners_.clear();
      return false;
    }
  }
  return true;
}

bool Server::adopt(const std::vector<daemons::HandedListener>& handed, std::string* error) {
  for (const auto& socket : handed) {
    auto listener = std::make_unique<Listener>(listening_);
    listener->acceptedProtocol = socket.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    std::error_code ec;
    listener->acceptor.assign(listener->acceptedProtocol, socket.fd, ec);
    if (ec) {
      *error = "cannot use the listening socket handed over: " + ec.message();
      return false;
    }
    prepareHandedListener(listener->acceptor.native_handle());
    listeners_.push_back(std::move(listener));
  }
  handedOver_ = true;
  return true;
}

uint16_t Server::port() const {
  std::error_code ec;
  return listeners_.empty() ? 0 : listeners_.front()->acceptor.local_endpoint(ec).port();
}

void Server::run() {
  Loop& first = *loops_.front();
  first.keep.emplace(first.io.get_executor());
  sweep(first);
  for (auto& listener : listeners_) {
    Listener* l = listener.get();
    try {
      l->thread = std::thread([this, l] { acceptLoop(*l); });
    } catch (const std::system_error& e) {
      log_.note(std::string("cannot start accepting: ") + e.what());
      stopOnFirstLoop();
      break;
    }
  }
  first.io.run();
  for (auto& listener : listeners_) {
    if (listener->thread.joinable()) listener->thread.join();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void Server::stop() {
  asio::post(loops_.front()->io, [this] { stopOnFirstLoop(); });
}

// Ends the accepting threads first, so that every connection they hand over reaches its loop
// before that loop's stop does (each loop runs its handlers in the order they were posted).
void Server::stopOnFirstLoop() {
  if (stopping_.exchange(true)) return;
  std::error_code ec;
  signals_.cancel(ec);
  endAccepting();
  for (auto& listener : listeners_) listener->acceptor.close(ec);
  size_t running = started_.load(std::memory_order_acquire);
  for (size_t i = 1; i < running; ++i) {
    asio::post(loops_[i]->io, [l = loops_[i].get()] { stopLoop(*l); });
  }
  stopLoop(*loops_.front());
  refusals_.flushAll();
}

// Wakes every accepting thread, which sees stopping_ set, and waits for it to end. A socket a
// service manager handed over is the manager's too: shutting it down would leave the port dead
// for the manager, so its thread is woken by a connection of the daemon's own instead.
void Server::endAccepting() {
  for (auto& listener : listeners_) {
    if (!listener->thread.joinable()) continue;
    if (handedOver_ || !interruptAccept(listener->acceptor)) connectToSelf(*listener);
    listener->thread.join();
  }
}

// A listening socket bound to every address is reached over loopback. A socket for both
// families (a service manager's [::] socket that is not IPv6-only) takes IPv4 as well, which
// reaches it where loopback has no IPv6 address (IPv6 disabled by sysctl).
void Server::connectToSelf(Listener& listener) {
  std::error_code ec;
  asio::ip::tcp::endpoint at = listener.acceptor.local_endpoint(ec);
  if (ec) return;
  if (!at.address().is_unspecified()) {
    wakeBy(at);
    return;
  }
  const asio::ip::tcp::endpoint overIPv4(asio::ip::address_v4::loopback(), at.port());
  if (at.protocol() != asio::ip::tcp::v6()) {
    wakeBy(overIPv4);
    return;
  }
  if (wakeBy(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), at.port()))) return;
  asio::ip::v6_only ipv6Only;
  listener.acceptor.get_option(ipv6Only, ec);
  if (!ec && !ipv6Only.value()) wakeBy(overIPv4);
}

// The listening sockets' context runs here, and only here, for the connection's sake: until it
// is made or the bound runs out, and then until its handler has seen it closed. The outcome is
// shared with the handler, which may outlive this call if the close is slow to come through.
bool Server::wakeBy(const asio::ip::tcp::endpoint& at) {
  auto outcome = std::make_shared<std::optional<std::error_code>>();
  asio::ip::tcp::socket waker(listening_);
  waker.async_connect(at, [outcome](const std::error_code& ec) { *outcome = ec; });
  listening_.restart();
  listening_.run_for(kWakeConnectionBound);
  bool made = outcome->has_value() && !outcome->value();
  std::error_code ignored;
  waker.close(ignored);
  listening_.restart();
  listening_.run_for(kWakeConnectionBound);
  return made;
}

// On a listener's own thread until the daemon stops.
void Server::acceptLoop(Listener& listener) {
  const NativeSocket fd = listener.acceptor.native_handle();
  bool failing = false;  // the last accept failed for want of resources, or for good
  while (!stopping_.load(std::memory_order_acquire)) {
    asio::ip::address peer;
    std::error_code ec;
    NativeSocket socket = acceptConnection(fd, &peer, &ec);
    if (stopping_.load(std::memory_order_acquire)) {
      if (!ec) closeSocket(socket);
      return;
    }
    if (ec == asio::error::would_block) continue;
    if (ec) {
      bool broken = ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
                    ec == asio::error::not_socket;
      if (daemons::isResourceShortage(ec) || broken) {
        // Out of descriptors or memory, or a listening socket that fails for good (which would
        // fail at once forever): rest between tries, and say so once.
        if (!failing) {
          log_.note("accept: " + ec.message() + "; pausing with " +
                    std::to_string(connections_.open()) + " connections open");
        }
        failing = true;
        std::this_thread::sleep_for(kAcceptPause);
      } else if (log_.debug()) {
        // A connection reset while it waited in the queue, or a network error Linux reports for
        // it (EPROTO, ENETUNREACH and the like): the next one is fine, and a peer that makes such
        // errors on purpose must not slow accepting down.
        log_.trace("accept: " + ec.message());
      }
      continue;
    }
    failing = false;
    ConnectionPlace place = admitAndGreet(socket, peer);
    if (!place.taken()) {
      closeSocket(socket);
      continue;
    }
    Loop* loop = nullptr;
    try {
      loop = &chooseLoop();
    } catch (const std::bad_alloc&) {
      closeSocket(socket);
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    try {
      startSession(*loop, socket, listener.acceptedProtocol, peer, std::move(place));
    } catch (const std::bad_alloc&) {
      // startSession has closed the socket, and the place is given back as the exception
      // leaves; nothing may leave the thread, and memory comes back as sessions end.
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

// The peer's address comes from accept itself: no look-up of its own per connection, and a
// refused connection makes the text of its line only when the line is written. An empty place
// when the connection is refused, its greeting did not go, or memory ran short.
ConnectionPlace Server::admitAndGreet(NativeSocket socket, const asio::ip::address& peer) {
  try {
    const SourceKey source = sourceKeyOf(peer);
    ConnectionPlace place = connections_.admit(source);
    if (!place.taken()) {
      refusals_.refused(sourceText(source), [&peer] {
        return "connection from " + peer.to_string() +
               " closed: it, or every source together, holds as many connections as the "
               "daemon allows";
      });
      return place;
    }
    if (!sendGreeting(socket, kGreetingFrame, kGreetingFrameBytes)) return ConnectionPlace();
    return place;
  } catch (const std::bad_alloc&) {
    return ConnectionPlace();
  }
}

// The first running loop that serves few connections, else the least busy one, after starting
// another loop if there is one to start.
Server::Loop& Server::chooseLoop() {
  size_t running = started_.load(std::memory_order_acquire);
  Loop* least = loops_.front().get();
  size_t leastHanded = least->sessions.handed();
  for (size_t i = 0; i < running; ++i) {
    Loop& loop = *loops_[i];
    size_t handed = loop.sessions.handed();
    if (handed < kSessionsPerLoop) return loop;
    if (handed < leastHanded) {
      least = &loop;
      leastHanded = handed;
    }
  }
  if (running < loops_.size() && startLoop(running)) return *loops_[running];
  return *least;
}

// Starts loop index (the next one not running) on a thread of its own. false when no thread can
// be had: the loops that run serve everything then.
bool Server::startLoop(size_t index) {
  std::lock_guard<std::mutex> hold(startMutex_);
  if (started_.load(std::memory_order_relaxed) > index) return true;
  Loop& loop = *loops_[index];
  loop.keep.emplace(loop.io.get_executor());
  try {
    loop.thread = std::thread([&loop] { loop.io.run(); });
  } catch (const std::system_error&) {
    loop.keep.reset();
    return false;
  }
  started_.store(index + 1, std::memory_order_release);
  asio::post(loop.io, [this, &loop] { sweep(loop); });
  return true;
}

// On the accepting thread. Registering the socket with the loop's reactor and starting its wait
// from here costs the loop nothing until the request comes; a post would wake it once more per
// connection. Every loop is stopped only after the accepting threads have ended.
void Server::startSession(Loop& loop, NativeSocket socket, const asio::ip::tcp& protocol,
                          const asio::ip::address& peer, ConnectionPlace place) {
  std::error_code ec;
  std::optional<AcceptedSocket> connection;
  try {
    connection.emplace(loop.io, protocol, socket, ec);
  } catch (const std::bad_alloc&) {
    closeSocket(socket);  // not yet the Asio socket's
    throw;
  }
  if (ec) {
    closeSocket(socket);
    return;
  }
  // From here on the socket is closed by its owner, whatever throws.
  loop.sessions.noteHanded();
  auto session = std::make_shared<Session>(std::move(*connection), peer, std::move(place),
                                           dispatcher_, log_, loop.sessions,
                                           SteadyClock::now() + limits_.sessionTimeout);
  session->start();
}

// Every running loop sweeps; the first also writes the refusal counts of the intervals that
// ended.
void Server::sweep(Loop& loop) {
  loop.sessions.stopExpired(SteadyClock::now());
  if (&loop == loops_.front().get()) refusals_.flush();
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([this, &loop](const std::error_code& ec) {
    if (ec || loop.stopping) return;
    sweep(loop);
  });
}

}  // namespace tevbd
