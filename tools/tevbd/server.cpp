#include "server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "daemon_host.h"
#include "daemon_log.h"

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
// How long refusals from one source are gathered into one count.
constexpr std::chrono::seconds kRefusalInterval{10};

bool isResourceShortage(const std::error_code& ec) {
  int e = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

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
    asio::post(loop->io, [l = loop.get()] {
      l->sessions.stopAll();
      l->sweep.cancel();
      l->keep.reset();
    });
    loop->thread.join();
  }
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
  auto listener = std::make_unique<Listener>(first_.io);
  asio::ip::tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(at.protocol(), *ec);
  // (SO_REUSEPORT would let another daemon of the same user share the port, so the loops share
  // one acceptor instead.)
  if (!*ec) prepareListener(acceptor, ec);
  if (!*ec && at.protocol() == asio::ip::tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(true), *ec);
  }
  if (!*ec) acceptor.bind(at, *ec);
  if (!*ec) acceptor.listen(asio::socket_base::max_listen_connections, *ec);
  if (*ec) return false;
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
  // The library asks over IPv4 only; IPv6 is served where the host has it, and its absence is no
  // failure.
  if (!openListener(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), &ec)) {
    if (log_.debug()) log_.trace("not listening on IPv6: " + ec.message());
  }
  for (auto& listener : listeners_) accept(*listener);
  return true;
}

bool Server::adopt(const std::vector<tev::platform::InheritedListener>& handed,
                   std::string* error) {
  for (const auto& socket : handed) {
    auto listener = std::make_unique<Listener>(first_.io);
    std::error_code ec;
    listener->acceptor.assign(socket.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket.fd,
                              ec);
    if (ec) {
      *error = "cannot use the listening socket handed over: " + ec.message();
      return false;
    }
    listeners_.push_back(std::move(listener));
  }
  for (auto& listener : listeners_) accept(*listener);
  return true;
}

uint16_t Server::port() const {
  std::error_code ec;
  return listeners_.empty() ? 0 : listeners_.front()->acceptor.local_endpoint(ec).port();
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
  for (auto& listener : listeners_) {
    listener->acceptor.close(ec);
    listener->pause.cancel();
  }
  signals_.cancel(ec);
  first_.sessions.stopAll();
  first_.sweep.cancel();
  for (auto& loop : extra_) {
    if (!loop->thread.joinable()) continue;
    asio::post(loop->io, [l = loop.get()] {
      l->sessions.stopAll();
      l->sweep.cancel();
      l->keep.reset();
    });
  }
  refusals_.flush();
}

void Server::sweep(Loop& loop) {
  loop.sessions.stopExpired(SteadyClock::now());
  if (&loop == &first_) refusals_.flush();
  loop.sweep.expires_after(kSweepInterval);
  loop.sweep.async_wait([this, &loop](const std::error_code& ec) {
    if (ec || (stopped_ && &loop == &first_)) return;
    sweep(loop);
  });
}

// Decided when an accept is started, from the sessions open then: the first loop while few are
// open, else the further loops in turn, as many of them as the load asks for.
Server::Loop& Server::loopForNextConnection() {
  size_t open = connections_.open();
  if (extra_.empty() || open < kFirstLoopOnly) return first_;
  size_t inUse = std::min(extra_.size(), 1 + open / kSessionsPerLoop);
  Loop& loop = *extra_[nextExtra_++ % inUse];
  if (!loop.thread.joinable()) {
    loop.keep.emplace(loop.io.get_executor());
    asio::post(loop.io, [this, &loop] { sweep(loop); });
    loop.thread = std::thread([&loop] { loop.io.run(); });
  }
  return loop;
}

void Server::accept(Listener& listener) {
  Loop& loop = loopForNextConnection();
  listener.acceptor.async_accept(
      loop.io, listener.peer,
      [this, &listener, &loop](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) return onAcceptError(listener, ec);
        listener.short_ = false;
        onAccepted(listener, loop, std::move(socket));
        accept(listener);
      });
}

// The peer's address comes from accept itself: no look-up of its own per connection.
void Server::onAccepted(Listener& listener, Loop& loop, asio::ip::tcp::socket socket) {
  const asio::ip::address peer = listener.peer.address();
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
  if (&loop == &first_) return session->start();
  // The socket is not yet in use on its own loop, so the greeting may go out from here: the peer
  // gets it without waiting for that loop's thread to wake.
  session->greetAtOnce();
  asio::post(loop.io, [session] { session->start(); });
}

void Server::onAcceptError(Listener& listener, const std::error_code& ec) {
  if (!isResourceShortage(ec)) {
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
    if (waitEc || stopped_) return;
    accept(listener);
  });
}

}  // namespace tevbd
