#include "session.h"

#include <utility>

#include "daemon_log.h"
#include "dispatcher.h"

#include <asio/write.hpp>

namespace tevbd {

using FrameVerdict = tev::bd::FrameAssembler::Verdict;

constexpr char kGreeting[] = "TevBoolVersion 1";

Session::Session(asio::ip::tcp::socket socket, Dispatcher& dispatcher, DaemonLog& log,
                 SessionSet& sessions, std::chrono::seconds timeout)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      dispatcher_(dispatcher),
      log_(log),
      sessions_(sessions),
      timeout_(timeout) {}

void Session::start() {
  std::error_code ec;
  peer_ = socket_.remote_endpoint(ec).address();
  if (ec) return stop();
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  log_.trace("connection from " + peer_.to_string());
  armDeadline();
  sendGreeting();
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
  deadline_.expires_after(timeout_);
  deadline_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->stopped_) return;
    self->log_.trace("connection from " + self->peer_.to_string() + " timed out");
    self->stop();
  });
}

void Session::sendGreeting() {
  outgoing_ = daemons::frameOf(kGreeting);
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (self->stopped_) return;
                      if (ec) return self->stop();
                      self->readRequest();
                    });
}

void Session::readRequest() {
  socket_.async_read_some(
      asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
        if (self->stopped_) return;
        // End of file before the frame is complete: the peer gave up; there is nothing to answer.
        if (ec) return self->stop();
        size_t used = 0;
        FrameVerdict verdict = self->assembler_.consume(self->buffer_.data(), n, &used);
        if (verdict == FrameVerdict::kIncomplete) return self->readRequest();
        if (verdict == FrameVerdict::kTooLarge) {
          self->log_.trace("oversized request from " + self->peer_.to_string() + " refused");
          return self->stop();
        }
        self->onFrame();
      });
}

void Session::onFrame() {
  tev::bd::Request request = tev::bd::parseRequest(assembler_.text());
  std::optional<std::string> reply = dispatcher_.handle(request, peer_, socket_.native_handle());
  if (stopped_) return;  // a Die stopped every session, this one too
  if (!reply) return stop();
  sendReply(*reply);
}

void Session::sendReply(const std::string& text) {
  outgoing_ = daemons::frameOf(text);
  asio::async_write(socket_, asio::buffer(outgoing_),
                    [self = shared_from_this()](const std::error_code&, size_t) { self->stop(); });
}

}  // namespace tevbd
