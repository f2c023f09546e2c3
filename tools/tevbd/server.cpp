#include "server.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include "daemon_host.h"
#include "daemon_log.h"

namespace tevbd {
namespace {

// How long accepting rests when the process is out of descriptors or memory: the sessions that
// hold them end within their deadline, and retrying at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool isResourceShortage(const std::error_code& ec) {
  int e = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace

Server::Server(DaemonLog& log, std::chrono::seconds sessionTimeout)
    : signals_(io_, SIGINT, SIGTERM),
      log_(log),
      dispatcher_(log, [this] { stop(); }),
      sessionTimeout_(sessionTimeout) {
  if (dispatcher_.adminCheckError() != 0) {
    log_.note("every administrative request will be refused: the peer check cannot start: " +
              tev::platform::errorText(dispatcher_.adminCheckError()));
  }
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec) return;
    log_.note("stopping on signal " + std::to_string(signal));
    stop();
  });
}

bool Server::openListener(const asio::ip::tcp::endpoint& at, std::error_code* ec) {
  auto listener = std::make_unique<Listener>(io_);
  asio::ip::tcp::acceptor& acceptor = listener->acceptor;
  acceptor.open(at.protocol(), *ec);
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
    log_.trace("not listening on IPv6: " + ec.message());
  }
  for (auto& listener : listeners_) accept(*listener);
  return true;
}

bool Server::adopt(const std::vector<tev::platform::InheritedListener>& handed,
                   std::string* error) {
  for (const auto& socket : handed) {
    auto listener = std::make_unique<Listener>(io_);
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

void Server::run() { io_.run(); }

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  for (auto& listener : listeners_) {
    listener->acceptor.close(ec);
    listener->pause.cancel();
  }
  signals_.cancel(ec);
  sessions_.stopAll();
}

void Server::accept(Listener& listener) {
  listener.acceptor.async_accept(
      [this, &listener](const std::error_code& ec, asio::ip::tcp::socket socket) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) return onAcceptError(listener, ec);
        listener.short_ = false;
        auto session = std::make_shared<Session>(std::move(socket), dispatcher_, log_, sessions_,
                                                 sessionTimeout_);
        sessions_.add(session);
        session->start();
        accept(listener);
      });
}

void Server::onAcceptError(Listener& listener, const std::error_code& ec) {
  if (!isResourceShortage(ec)) {
    // A connection that was reset while it waited in the queue, and the like: the next is fine.
    log_.trace("accept: " + ec.message());
    return accept(listener);
  }
  if (!listener.short_) {
    log_.note("accept: " + ec.message() + "; pausing with " + std::to_string(sessions_.size()) +
              " connections open");
    listener.short_ = true;
  }
  listener.pause.expires_after(kAcceptPause);
  listener.pause.async_wait([this, &listener](const std::error_code& waitEc) {
    if (waitEc || stopped_) return;
    accept(listener);
  });
}

}  // namespace tevbd
