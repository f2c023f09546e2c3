// One connection to the daemon: greeting, one request frame, the reply if the request has one,
// and the close. The whole exchange has one deadline, so a silent or slow peer, or one that sends
// half a frame, ends its own session and nothing else.
//
// Sessions live on the event loop's one thread; none of their members is touched from another.
#ifndef TEVBD_SESSION_H
#define TEVBD_SESSION_H

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "daemon/bd_request.h"
#include "daemon_parts.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace tevbd {

class DaemonLog;
class Dispatcher;
class Session;

using SessionSet = daemons::SessionSet<Session>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, Dispatcher& dispatcher, DaemonLog& log,
          SessionSet& sessions, std::chrono::seconds timeout);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Closes the connection and leaves the set; again is harmless.
  void stop();

 private:
  void armDeadline();
  void sendGreeting();
  void readRequest();
  void onFrame();
  void sendReply(const std::string& text);

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  Dispatcher& dispatcher_;
  DaemonLog& log_;
  SessionSet& sessions_;
  const std::chrono::seconds timeout_;
  asio::ip::address peer_;
  tev::bd::FrameAssembler assembler_{tev::bd::kMaxRequestBytes};
  std::array<char, 512> buffer_{};
  std::string outgoing_;
  bool stopped_ = false;
};

}  // namespace tevbd

#endif  // TEVBD_SESSION_H
