// SPDX-License-Identifier: MIT
// What tevcompatd does with one request. Used from the event loop's one thread only.
//
// Every client is a program of this host, and the kernel tells the daemon which user owns its
// socket: a Lock or Unlock acts only for a process of that user (root acts for any), so that no
// user can take, release or pin a lock in another user's name.
#ifndef TEVCOMPATD_REQUEST_HANDLER_H
#define TEVCOMPATD_REQUEST_HANDLER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "compat_request.h"
#include "lock_table.h"

namespace tevbd {
class DaemonLog;
class RefusalLog;
}  // namespace tevbd

namespace tevcompatd {

// Who sent a request: the peer's address for the log, and the user owning its socket.
struct Sender {
  std::string peer;
  uint32_t uid = 0;
  // Whether the sender may send the administrative requests.
  bool mayAdminister = false;
};

// "user N", the source refusals are counted by.
std::string sourceOf(uint32_t uid);

class RequestHandler {
 public:
  // stopDaemon is called for an obeyed Die.
  RequestHandler(tevbd::DaemonLog& log, tevbd::RefusalLog& refusals,
                 std::function<void()> stopDaemon)
      : log_(log), refusals_(refusals), stopDaemon_(std::move(stopDaemon)) {}

  // Carries out request from sender. The reply text, for the requests that have one.
  std::optional<std::string> handle(const tev::compat::CompatRequest& request,
                                    const Sender& sender);

  LockTable& table() { return table_; }

 private:
  std::string lock(const tev::compat::CompatRequest& request, const Sender& sender);
  std::string unlock(const tev::compat::CompatRequest& request, const Sender& sender);
  void administer(const tev::compat::CompatRequest& request, const std::string& peer);
  // Whether sender may act for process pid; when not, why in *why (in the client's words).
  static bool actsFor(const Sender& sender, uint32_t pid, std::string* why);
  void refuse(const Sender& sender, const std::string& line);

  tevbd::DaemonLog& log_;
  tevbd::RefusalLog& refusals_;
  const std::function<void()> stopDaemon_;
  LockTable table_;
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_REQUEST_HANDLER_H
