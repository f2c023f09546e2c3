// SPDX-License-Identifier: MIT
#include "session.h"

#include <utility>
#include <vector>

#include "daemon_log.h"
#include "daemon_parts.h"
#include "dispatcher.h"

#include <asio/write.hpp>

namespace tevbd {

using FrameVerdict = tev::bd::FrameAssembler::Verdict;

namespace {

// "TevBoolVersion 1" as a frame, the same for every connection.
constexpr char kGreetingFrame[] = "\0\0\0\x10TevBoolVersion 1";
constexpr size_t kGreetingFrameBytes = sizeof kGreetingFrame - 1;

}  // namespace

void SessionSet::stopAll() {
  // stop() removes each session from the set, so walk a copy.
  std::vector<std::shared_ptr<Session>> open(sessions_.begin(), sessions_.end());
  for (const auto& session : open) session->stop();
}

void SessionSet::stopExpired(SteadyClock::time_point now) {
  std::vector<std::shared_ptr<Session>> expired;
  for (const auto& session : sessions_) {
    if (session->deadline() < now) expired.push_back(session);
  }
  for (const auto& session : expired) session->expire();
}

Session::Session(asio::ip::tcp::socket socket, const asio::ip::address& peer,
                 ConnectionPlace place, Dispatcher& dispatcher, DaemonLog& log,
                 SessionSet& sessions, SteadyClock::time_point deadline)
    : socket_(std::move(socket)),
      peer_(peer),
      place_(std::move(place)),
      dispatcher_(dispatcher),
      log_(log),
      sessions_(sessions),
      deadline_(deadline) {}

// No TCP_NODELAY: the greeting is the first segment, and the reply follows the request that
// acknowledged it, so Nagle's algorithm never holds either back.
void Session::start() {
  sessions_.add(shared_from_this());
  if (log_.debug()) log_.trace("connection from " + peer_.to_string());
  sendGreeting();
}


// Closing without a shutdown first: nothing of the connection is shared with another process.
void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ec;
  socket_.close(ec);
  sessions_.remove(shared_from_this());
}

void Session::expire() {
  if (log_.debug()) log_.trace("connection from " + peer_.to_string() + " timed out");
  stop();
}

void Session::sendGreeting() {
  asio::async_write(socket_, asio::buffer(kGreetingFrame, kGreetingFrameBytes),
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
          if (self->log_.debug()) {
            self->log_.trace("oversized request from " + self->peer_.to_string() + " refused");
          }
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
