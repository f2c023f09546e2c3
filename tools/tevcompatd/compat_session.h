// SPDX-License-Identifier: MIT
// One client's channel: any number of request frames, each answered in turn when it has a reply.
// Between requests the channel may stay idle up to the idle time-out, after which the daemon
// closes it (the library's client opens a new one for its next request); once a frame has
// begun, the rest of it must come within the timeout, and so must the sending of a reply. A
// client that breaks either bound, or sends a frame beyond the limit, ends its own session only.
//
// Sessions live on the event loop's one thread; none of their members is touched from another.
#ifndef TEVCOMPATD_COMPAT_SESSION_H
#define TEVCOMPATD_COMPAT_SESSION_H

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bd_request.h"
#include "daemon_parts.h"
#include "request_handler.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {
class DaemonLog;
}

namespace tevcompatd {

class Session;

using SessionSet = daemons::SessionSet<Session>;

struct SessionTimeouts {
  std::chrono::milliseconds frame{6000};
  std::chrono::milliseconds idle{300000};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // sender is who the kernel says owns the client's socket. ended is called once, when the
  // session stops.
  Session(asio::ip::tcp::socket socket, Sender sender, RequestHandler& handler,
          tevbd::DaemonLog& log, SessionSet& sessions, SessionTimeouts timeouts,
          std::function<void()> ended);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Closes the connection and leaves the set; again is harmless.
  void stop();

 private:
  // Runs the deadline: the frame bound while a frame is incomplete or a reply is on its way
  // (bounded), else the idle time-out.
  void armDeadline(bool bounded);
  void read();
  // Feeds the bytes not yet used to the frame being assembled, answering each complete frame.
  void consumeInbox();
  void onFrame(const std::string& text);

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  Sender sender_;
  RequestHandler& handler_;
  tevbd::DaemonLog& log_;
  SessionSet& sessions_;
  const SessionTimeouts timeouts_;
  std::function<void()> ended_;
  std::optional<tev::bd::FrameAssembler> assembler_;
  std::array<char, 4096> buffer_{};
  std::string inbox_;
  std::string outgoing_;
  // Whether the frame bound runs, rather than the idle time-out.
  bool bounded_ = false;
  bool stopped_ = false;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_SESSION_H
