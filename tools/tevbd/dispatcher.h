// SPDX-License-Identifier: MIT
// What the daemon does with one request. Thread-safe: every event loop of the daemon hands its
// requests here; what it shares (the log, the refusal counts, the peer check) is thread-safe.
#ifndef TEVBD_DISPATCHER_H
#define TEVBD_DISPATCHER_H

#include <functional>
#include <optional>
#include <string>

#include "admin_peer.h"
#include "bd_request.h"
#include "liveness/process_status_cache.h"

#include <asio/ip/address.hpp>

namespace tevbd {

class DaemonLog;
class RefusalLog;

// True for 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6. Debian maps the host's own name to
// 127.0.1.1, so the whole /8 is this host.
bool isLoopback(const asio::ip::address& address);

class Dispatcher {
 public:
  // stopDaemon is called for an obeyed Die; refused administrative requests go to refusals. The
  // liveness of up to keptProcesses processes is kept between questions.
  Dispatcher(DaemonLog& log, RefusalLog& refusals, size_t keptProcesses,
             std::function<void()> stopDaemon)
      : log_(log),
        refusals_(refusals),
        stopDaemon_(std::move(stopDaemon)),
        processes_(keptProcesses) {}

  // Carries out request from peer, which came on the connected socket socketFd (still open: an
  // administrative request is judged by the owner of the socket at its other end). The reply
  // text to send back, if the request has one.
  std::optional<std::string> handle(const tev::bd::Request& request,
                                    const asio::ip::address& peer, int socketFd);

  // 0, or why the peer check cannot work (every administrative request is refused then).
  int adminCheckError() const { return adminCheck_.openError(); }

 private:
  std::string procAlive(const tev::bd::Request& request, const asio::ip::address& peer);
  void localOnly(const tev::bd::Request& request, const std::string& peer);

  DaemonLog& log_;
  RefusalLog& refusals_;
  const std::function<void()> stopDaemon_;
  const tev::daemon::AdminPeerCheck adminCheck_;
  tev::liveness::ProcessStatusCache processes_;
};

}  // namespace tevbd

#endif  // TEVBD_DISPATCHER_H
