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

SessionSet::Position SessionSet::add(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> hold(mutex_);
  return sessions_.insert(sessions_.end(), session);
}

void SessionSet::remove(Position position) {
  std::shared_ptr<Session> leaving;  // released after the mutex: it may be the last owner
  {
    std::lock_guard<std::mutex> hold(mutex_);
    leaving = std::move(*position);
    sessions_.erase(position);
  }
  handed_.fetch_sub(1, std::memory_order_relaxed);
}

void SessionSet::stopAll() {
  // stop() removes each session from the set, so walk a copy.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    open.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& session : open) session->stop();
}

void SessionSet::stopExpired(SteadyClock::time_point now) {
  for (;;) {
    std::shared_ptr<Session> expired;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (sessions_.empty() || sessions_.front()->deadline() >= now) return;
      expired = sessions_.front();
    }
    expired->expire();
  }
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
  position_ = sessions_.add(shared_from_this());
  if (log_.debug()) log_.trace("connection from " + peer_.to_string());
  waitForRequest();
}

// Closing without a shutdown first: nothing of the connection is shared with another process.
void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  place_.release();
  std::error_code ec;
  socket_.close(ec);
  sessions_.remove(position_);
}

void Session::expire() {
  if (log_.debug()) log_.trace("connection from " + peer_.to_string() + " timed out");
  stop();
}

// Waiting for readiness and then reading, rather than reading at once: the request comes a round
// trip after the greeting, so a read before the wait would nearly always find nothing.
void Session::waitForRequest() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const std::error_code& ec) {
                       if (self->stopped_) return;
                       if (ec) return self->stop();
                       self->readRequest();
                     });
}

// One read takes all that has come: the buffer holds more than the largest frame, so a read that
// leaves the frame incomplete has emptied the socket, and the next bytes make it ready again.
void Session::readRequest() {
  SessionSet::ReadBuffer& buffer = sessions_.readBuffer();
  std::error_code ec;
  size_t n = socket_.read_some(asio::buffer(buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return waitForRequest();
  // End of file before the frame is complete: the peer gave up; there is nothing to answer.
  if (ec) return stop();
  size_t used = 0;
  FrameVerdict verdict = assembler_.consume(buffer.data(), n, &used);
  if (verdict == FrameVerdict::kIncomplete) return waitForRequest();
  if (verdict == FrameVerdict::kTooLarge) {
    if (log_.debug()) log_.trace("oversized request from " + peer_.to_string() + " refused");
    return stop();
  }
  onFrame();
}

void Session::onFrame() {
  tev::bd::Request request = tev::bd::parseRequest(assembler_.text());
  std::optional<std::string> reply = dispatcher_.handle(request, peer_, socket_.native_handle());
  if (stopped_) return;  // a Die stopped every session, this one too
  if (!reply) return stop();
  sendReply(*reply);
}

// The place is given back before the reply goes: an asker may connect again the moment it has
// its answer, and must not find this connection still counted against its host. A reply fits in
// the socket's buffer and is sent at once; only a long one (a log path) may need a wait.
void Session::sendReply(const std::string& text) {
  place_.release();
  outgoing_ = daemons::frameOf(text);
  std::error_code ec;
  size_t sent = socket_.send(asio::buffer(outgoing_), 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    if (ec || sent == outgoing_.size()) return stop();
  }
  if (ec) sent = 0;
  asio::async_write(socket_, asio::buffer(outgoing_.data() + sent, outgoing_.size() - sent),
                    [self = shared_from_this()](const std::error_code&, size_t) { self->stop(); });
}

}  // namespace tevbd
