// SPDX-License-Identifier: MIT
// A short bound on each wait for a peer, for tests whose peer never answers: such a test then
// waits that long instead of the default. Only for those: a peer that does answer keeps the
// default bound, so that a loaded machine cannot turn a late but real answer into a failure.
#ifndef TEV_TESTS_SUPPORT_PEER_TIMEOUT_H
#define TEV_TESTS_SUPPORT_PEER_TIMEOUT_H

#include <chrono>
#include <string>

#include "frame/settings.h"

namespace tevtest {

constexpr std::chrono::milliseconds kSilentPeerTimeout{200};
// The same bound for a helper or daemon started as a process.
inline const std::string kSilentPeerTimeoutEnv = "TEV_TIMEOUT=0.2";

// Sets this process's bound for the life of the object.
class ScopedPeerTimeout {
 public:
  explicit ScopedPeerTimeout(std::chrono::milliseconds bound = kSilentPeerTimeout)
      : saved_(tev::peerTimeout()) {
    tev::setPeerTimeout(bound);
  }
  ~ScopedPeerTimeout() { tev::setPeerTimeout(saved_); }
  ScopedPeerTimeout(const ScopedPeerTimeout&) = delete;
  ScopedPeerTimeout& operator=(const ScopedPeerTimeout&) = delete;

 private:
  const std::chrono::milliseconds saved_;
};

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_PEER_TIMEOUT_H
