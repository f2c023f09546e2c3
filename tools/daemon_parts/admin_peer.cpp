// SPDX-License-Identifier: MIT
#include "admin_peer.h"

#include <cerrno>

namespace tev::daemon {

// Decides whether the program at the other end of a socket may steer the daemon. The constructor
// records the daemon's own user and opens one diagnostics channel; trusts() has peerUser() ask
// that channel who owns the peer's socket, then compares the user. Each refusal fills the reason
// text.
AdminPeerCheck::AdminPeerCheck() : daemonUid_(platform::effectiveUserId()) {
  openError_ = platform::openSocketDiagnostics(&diag_);
}

bool AdminPeerCheck::trusts(int socketFd, std::string* why) const {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  uint32_t uid = 0;
  if (!peerUser(socketFd, &uid, why)) return false;
  if (!trustsUser(uid)) {
    *why = "sent by user " + std::to_string(uid) + ", neither root nor the daemon's user";
    return false;
  }
  return true;
}

bool AdminPeerCheck::peerUser(int socketFd, uint32_t* uid, std::string* why) const {
  if (!diag_.valid()) {
    *why = "the peer's user cannot be looked up: " + platform::errorText(openError_);
    return false;
  }
  platform::PeerSocketOwner owner;
  int err;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    err = platform::lookUpPeerSocketOwner(diag_.get(), socketFd, &owner);
  }
  // ENOENT has two readings, told apart by owner.loopback. This test must come first, because the
  // next one accepts every remaining ENOENT.
  if (err == ENOENT && !owner.loopback) {
    *why = "only this host may send it";
    return false;
  }
  if (err == ENOENT || err == ENOTCONN) {
    *why = "the sender's socket is no longer open";
    return false;
  }
  if (err != 0) {
    *why = "the sender's user cannot be looked up: " + platform::errorText(err);
    return false;
  }
  *uid = owner.uid;
  return true;
}

}  // namespace tev::daemon
