// SPDX-License-Identifier: MIT
#include "compat_session.h"

#include <utility>

#include "compat/compat_request.h"
#include "daemon_log.h"
#include "request_handler.h"

#include <asio/write.hpp>

namespace tevcompatd {

using FrameVerdict = tev::bd::FrameAssembler::Verdict;

Session::Session(asio::ip::tcp::socket socket, RequestHandler& handler,
                 const PeerCheck& trustsPeer, tevbd::DaemonLog& log, SessionSet& sessions,
                 std::chrono::milliseconds timeout)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      handler_(handler),
      trustsPeer_(trustsPeer),
      log_(log),
      sessions_(sessions),
      timeout_(timeout) {}

void Session::start() {
  std::error_code ec;
  asio::ip::tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (ec) return stop();
  peer_ = remote.address().to_string() + " port " + std::to_string(remote.port());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  log_.trace("connection from " + peer_);
  assembler_.emplace(tev::compat::kMaxCompatRequestBytes);
  read();
}

void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  sessions_.remove(shared_from_this());
}

void Session::armDeadline() {
  bounded_ = true;
  deadline_.expires_after(timeout_);
  deadline_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->stopped_ || !self->bounded_) return;
    self->log_.trace("connection from " + self->peer_ + " timed out in the middle of a frame");
    self->stop();
  });
}

void Session::read() {
  socket_.async_read_some(
      asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
        if (self->stopped_) return;
        if (ec) {
          self->log_.trace("connection from " + self->peer_ + " closed");
          return self->stop();
        }
        self->inbox_.append(self->buffer_.data(), n);
        self->consumeInbox();
      });
}

void Session::consumeInbox() {
  while (!inbox_.empty()) {
    size_t used = 0;
    FrameVerdict verdict = assembler_->consume(inbox_.data(), inbox_.size(), &used);
    inbox_.erase(0, used);
    if (verdict == FrameVerdict::kTooLarge) {
      log_.trace("oversized request from " + peer_ + " refused");
      return stop();
    }
    if (verdict == FrameVerdict::kIncomplete) {
      // An unfinished frame takes every byte offered: a frame has begun, and its rest is due.
      if (!bounded_) armDeadline();
      break;
    }
    std::string text = assembler_->text();
    assembler_.emplace(tev::compat::kMaxCompatRequestBytes);
    return onFrame(text);
  }
  read();
}

void Session::onFrame(const std::string& text) {
  bounded_ = false;
  deadline_.cancel();
  tev::compat::CompatRequest request = tev::compat::parseCompatRequest(text);
  std::optional<std::string> reply =
      handler_.handle(request, peer_, [this] { return mayAdminister(); });
  if (stopped_) return;  // a Die stopped every session, this one too
  if (!reply) return consumeInbox();
  outgoing_ = daemons::frameOf(*reply);
  armDeadline();
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (self->stopped_) return;
                      if (ec) return self->stop();
                      self->bounded_ = false;
                      self->deadline_.cancel();
                      self->consumeInbox();
                    });
}

bool Session::mayAdminister() {
  std::string why;
  if (trustsPeer_(socket_.native_handle(), &why)) return true;
  log_.trace("peer " + peer_ + " may not administer the daemon: " + why);
  return false;
}

}  // namespace tevcompatd
