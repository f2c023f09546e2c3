// SPDX-License-Identifier: MIT
// One client's channel: any number of request frames, each answered in turn when it has a reply.
// Between requests the channel may stay idle as long as the client likes; once a frame has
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

#include "daemon/bd_request.h"
#include "daemon_parts.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {
class DaemonLog;
}

namespace tevcompatd {

class RequestHandler;
class Session;

// Whether the peer of a connected socket may send administrative requests; when not, why.
using PeerCheck = std::function<bool(int socketFd, std::string* why)>;

using SessionSet = daemons::SessionSet<Session>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, RequestHandler& handler, const PeerCheck& trustsPeer,
          tevbd::DaemonLog& log, SessionSet& sessions, std::chrono::milliseconds timeout);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Closes the connection and leaves the set; again is harmless.
  void stop();

 private:
  void armDeadline();
  void read();
  // Feeds the bytes not yet used to the frame being assembled, answering each complete frame.
  void consumeInbox();
  void onFrame(const std::string& text);
  bool mayAdminister();

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  RequestHandler& handler_;
  const PeerCheck& trustsPeer_;
  tevbd::DaemonLog& log_;
  SessionSet& sessions_;
  const std::chrono::milliseconds timeout_;
  std::string peer_;
  std::optional<tev::bd::FrameAssembler> assembler_;
  std::array<char, 4096> buffer_{};
  std::string inbox_;
  std::string outgoing_;
  // Whether the deadline runs: while a frame is incomplete or a reply is on its way.
  bool bounded_ = false;
  bool stopped_ = false;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_SESSION_H
