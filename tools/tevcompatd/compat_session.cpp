// SPDX-License-Identifier: MIT
#include "compat_session.h"

#include <utility>

#include "compat_request.h"
#include "daemon_log.h"
#include "request_handler.h"

#include <asio/write.hpp>

namespace tevcompatd {

using FrameVerdict = tev::bd::FrameAssembler::Verdict;

// The timer takes its executor from the member socket_, not from the parameter, which has been
// moved from by then; socket_ must therefore stay declared before deadline_.
Session::Session(asio::ip::tcp::socket socket, Sender sender, RequestHandler& handler,
                 tevbd::DaemonLog& log, SessionSet& sessions, SessionTimeouts timeouts,
                 std::function<void()> ended)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      sender_(std::move(sender)),
      handler_(handler),
      log_(log),
      sessions_(sessions),
      timeouts_(timeouts),
      ended_(std::move(ended)) {}

// The session must already be owned by a shared_ptr, because the timer and the read both call
// shared_from_this().
void Session::start() {
  std::error_code ec;
  asio::ip::tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (ec) return stop();
  sender_.peer = remote.address().to_string() + " port " + std::to_string(remote.port());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  log_.trace("connection from " + sender_.peer + " (user " + std::to_string(sender_.uid) + ")");
  assembler_.emplace(tev::compat::kMaxCompatRequestBytes);
  armDeadline(false);
  read();
}

// The flag is set before anything else, so a second call, even one made from ended_, returns at
// once and the user's channel is given back only once.
void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  if (ended_) ended_();
  ended_ = nullptr;
  sessions_.remove(shared_from_this());
}

// Setting a new expiry cancels the wait before it. A handler already queued by then still runs
// without an error, so it also compares its own bound with bounded_ and does nothing if the
// session has since changed over.
void Session::armDeadline(bool bounded) {
  bounded_ = bounded;
  deadline_.expires_after(bounded ? timeouts_.frame : timeouts_.idle);
  deadline_.async_wait([self = shared_from_this(), bounded](const std::error_code& ec) {
    if (ec || self->stopped_ || self->bounded_ != bounded) return;
    self->log_.trace("connection from " + self->sender_.peer +
                     (bounded ? " timed out in the middle of a frame" : " closed: idle too long"));
    self->stop();
  });
}

// The handler holds a reference to the session, which keeps buffer_ alive until the read
// completes, even after stop() has taken the session out of the set.
void Session::read() {
  socket_.async_read_some(
      asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
        if (self->stopped_) return;
        if (ec) {
          self->log_.trace("connection from " + self->sender_.peer + " closed");
          return self->stop();
        }
        self->inbox_.append(self->buffer_.data(), n);
        self->consumeInbox();
      });
}

// Takes one frame at a time and returns after handing it on; onFrame() comes back here when that
// request is finished. If one read brings two requests, the second waits in inbox_ until the first
// reply is sent, so replies keep the order of the requests.
void Session::consumeInbox() {
  while (!inbox_.empty()) {
    size_t used = 0;
    FrameVerdict verdict = assembler_->consume(inbox_.data(), inbox_.size(), &used);
    inbox_.erase(0, used);
    if (verdict == FrameVerdict::kTooLarge) {
      log_.trace("oversized request from " + sender_.peer + " refused");
      return stop();
    }
    // The bound is armed once per frame and later pieces do not extend it: with 6 seconds, a frame
    // begun at 0 must be whole by 6, even if more bytes came at 5.
    if (verdict == FrameVerdict::kIncomplete) {
      // An unfinished frame takes every byte offered: a frame has begun, and its rest is due.
      if (!bounded_) armDeadline(true);
      break;
    }
    std::string text = assembler_->text();
    assembler_.emplace(tev::compat::kMaxCompatRequestBytes);
    return onFrame(text);
  }
  read();
}

void Session::onFrame(const std::string& text) {
  tev::compat::CompatRequest request = tev::compat::parseCompatRequest(text);
  std::optional<std::string> reply = handler_.handle(request, sender_);
  if (stopped_) return;  // a Die stopped every session, this one too
  if (!reply) {
    armDeadline(false);
    return consumeInbox();
  }
  // Kept in a member because asio::buffer only refers to the bytes, which must last until the
  // write completes.
  outgoing_ = daemons::frameOf(*reply);
  armDeadline(true);
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (self->stopped_) return;
                      if (ec) return self->stop();
                      // Clears bounded_ before the inbox is looked at again; otherwise a partial
                      // next frame would run on the reply's deadline instead of getting its own.
                      self->armDeadline(false);
                      self->consumeInbox();
                    });
}

}  // namespace tevcompatd
