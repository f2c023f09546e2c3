// SPDX-License-Identifier: MIT
#include "compat_server.h"

#include <csignal>
#include <memory>
#include <utility>

#include "daemon_log.h"

namespace tevcompatd {
namespace {

// How long accepting rests when the process is out of descriptors or memory: retrying at once
// would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

Server::Server(tevbd::DaemonLog& log, PeerCheck trustsPeer, std::chrono::milliseconds frameTimeout)
    : signals_(io_, SIGINT, SIGTERM),
      acceptor_(io_),
      pause_(io_),
      log_(log),
      trustsPeer_(std::move(trustsPeer)),
      handler_(log, [this] { stop(); }),
      frameTimeout_(frameTimeout) {
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;
    log_.note("stopping on signal " + std::to_string(signal));
    stop();
  });
}

bool Server::listen(uint16_t port, std::string* error) {
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  acceptor_.open(at.protocol(), ec);
  // SO_REUSEADDR lets a restarted daemon bind beside connections of its predecessor that wait out
  // TIME_WAIT; on Linux it never lets two programs listen on one port.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec == asio::error::address_in_use
                 ? "port " + std::to_string(port) + " is already in use (is another tevcompatd "
                   "running?)"
                 : "cannot listen on 127.0.0.1 port " + std::to_string(port) + ": " + ec.message();
    return false;
  }
  accept();
  return true;
}

void Server::run() { io_.run(); }

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  acceptor_.close(ec);
  pause_.cancel();
  signals_.cancel(ec);
  sessions_.stopAll();
}

void Server::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) return onAcceptError(ec);
    short_ = false;
    if (sessions_.size() >= kMaxSessions) {
      log_.trace("connection refused: " + std::to_string(kMaxSessions) + " channels are open");
      std::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    auto session = std::make_shared<Session>(std::move(socket), handler_, trustsPeer_, log_,
                                             sessions_, frameTimeout_);
    sessions_.add(session);
    session->start();
    accept();
  });
}

void Server::onAcceptError(const std::error_code& ec) {
  if (!daemons::isResourceShortage(ec)) {
    // A connection that was reset while it waited in the queue, and the like: the next is fine.
    log_.trace("accept: " + ec.message());
    return accept();
  }
  if (!short_) {
    log_.note("accept: " + ec.message() + "; pausing with " + std::to_string(sessions_.size()) +
              " channels open");
    short_ = true;
  }
  pause_.expires_after(kAcceptPause);
  pause_.async_wait([this](const std::error_code& waitEc) {
    if (waitEc || stopped_) return;
    accept();
  });
}

}  // namespace tevcompatd
