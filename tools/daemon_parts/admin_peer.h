// SPDX-License-Identifier: MIT
// Who may steer a daemon of this host. Administrative requests (stopping the daemon, its log, its
// debug mode) are obeyed only from a program of this host whose socket belongs to root or to the
// daemon's own user: the port itself needs no privilege, so any local user could otherwise stop
// the daemon and answer in its place.
//
// The peer's user comes from the kernel's socket diagnostics, which describe the peer's own end
// of the connection. That end must still be open when the request is judged: once its program
// has closed it, the kernel reports it as root's. Clients therefore keep the connection open
// until the daemon closes it, and the daemon judges a request before it closes.
//
// Thread-safe: one check may serve several event loops; the diagnostics channel it holds is used
// by one question at a time, under mutex_.
#ifndef TEV_DAEMON_PARTS_ADMIN_PEER_H
#define TEV_DAEMON_PARTS_ADMIN_PEER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tev::daemon {

class AdminPeerCheck {
 public:
  // Opens the diagnostics channel now, in the network namespace the daemon serves; a channel
  // that cannot be opened makes every later check refuse (openError() says why).
  AdminPeerCheck();
  AdminPeerCheck(const AdminPeerCheck&) = delete;
  AdminPeerCheck& operator=(const AdminPeerCheck&) = delete;

  // True when the peer of the connected TCP socket socketFd may steer the daemon. When it may
  // not, *why (unless null) says what was found, for the daemon's log. Any failure refuses.
  bool trusts(int socketFd, std::string* why) const;
  // The user owning the socket at the other end of socketFd, a program of this host: true with
  // *uid, or false with *why saying what was found (a peer of another host, one that has closed,
  // a failed look-up).
  bool peerUser(int socketFd, uint32_t* uid, std::string* why) const;
  // Whether requests of user uid may steer the daemon: root's and the daemon's own user's.
  bool trustsUser(uint32_t uid) const { return uid == 0 || uid == daemonUid_; }

  // 0, or the error number that kept the channel from opening.
  int openError() const { return openError_; }

 private:
  mutable std::mutex mutex_;  // guards the use of diag_
  platform::UniqueFd diag_;
  int openError_ = 0;
  const uint32_t daemonUid_;
};

}  // namespace tev::daemon

#endif  // TEV_DAEMON_PARTS_ADMIN_PEER_H
