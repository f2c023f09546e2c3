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
// How long refusals from one user are gathered into one count.
constexpr std::chrono::seconds kRefusalInterval{10};
// Every tick writes the refusal counts due and looks at a few holding processes.
constexpr std::chrono::seconds kTickInterval{1};
constexpr size_t kChecksPerTick = 256;

}  // namespace

Server::Server(tevbd::DaemonLog& log, const tev::daemon::AdminPeerCheck& peers,
               SessionTimeouts timeouts)
    : signals_(io_, SIGINT, SIGTERM, SIGHUP),
      acceptor_(io_),
      pause_(io_),
      ticker_(io_),
      log_(log),
      peers_(peers),
      refusals_(log, kRefusalInterval),
      handler_(log, refusals_, [this] { stop(); }),
      timeouts_(timeouts) {
  waitForSignals();
}

// SIGHUP reopens the log (rotated away beneath it); the lock table lives only in this process,
// so the daemon stops on SIGINT and SIGTERM alone.
void Server::waitForSignals() {
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      log_.reopenOnHangUp();
      return waitForSignals();
    }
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

bool Server::adopt(int fd, std::string* error) {
  std::error_code ec;
  acceptor_.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    *error = "cannot use the listening socket handed over: " + ec.message();
    return false;
  }
  accept();
  return true;
}

uint16_t Server::port() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::run() {
  tick();
  io_.run();
}

void Server::tick() {
  refusals_.flush();
  handler_.table().dropSomeEnded(kChecksPerTick);
  ticker_.expires_after(kTickInterval);
  ticker_.async_wait([this](const std::error_code& ec) {
    if (!ec && !stopped_) tick();
  });
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  acceptor_.close(ec);
  pause_.cancel();
  ticker_.cancel();
  signals_.cancel(ec);
  sessions_.stopAll();
  refusals_.flush();
}

void Server::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) return onAcceptError(ec);
    short_ = false;
    onAccepted(std::move(socket));
    accept();
  });
}

bool Server::admits(uint32_t uid) const {
  if (uid == 0) return sessions_.size() < kMaxSessions;
  if (sessions_.size() >= kMaxSessions - kRootReserve) return false;
  auto mine = channelsByUser_.find(uid);
  return mine == channelsByUser_.end() || mine->second < kMaxSessionsPerUser;
}

// The client's socket is open while it waits for its first reply, so its user is known from
// the start; a client whose user cannot be told is served by nobody.
void Server::onAccepted(asio::ip::tcp::socket socket) {
  Sender sender;
  std::string why;
  std::error_code ignored;
  if (!peers_.peerUser(socket.native_handle(), &sender.uid, &why)) {
    refusals_.refused("unknown users", "connection refused: " + why);
    socket.close(ignored);
    return;
  }
  if (!admits(sender.uid)) {
    refusals_.refused(sourceOf(sender.uid),
                      "connection from user " + std::to_string(sender.uid) +
                          " refused: it holds as many channels as one user may (" +
                          std::to_string(kMaxSessionsPerUser) + "), or every channel is taken");
    socket.close(ignored);
    return;
  }
  sender.mayAdminister = peers_.trustsUser(sender.uid);
  const uint32_t uid = sender.uid;
  ++channelsByUser_[uid];
  auto session = std::make_shared<Session>(std::move(socket), std::move(sender), handler_, log_,
                                           sessions_, timeouts_, [this, uid] {
                                             auto mine = channelsByUser_.find(uid);
                                             if (mine != channelsByUser_.end() &&
                                                 --mine->second == 0) {
                                               channelsByUser_.erase(mine);
                                             }
                                           });
  sessions_.add(session);
  session->start();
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
