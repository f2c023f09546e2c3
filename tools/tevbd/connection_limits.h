// SPDX-License-Identifier: MIT
// How many connections one source, and all sources together, may hold open at once. A host that
// opens connections faster than their deadlines close them would otherwise take every descriptor
// the daemon has, and no other host's question would be answered. No source may hold more than
// half of the overall limit, whatever its own limit; and near the overall limit (half of it in
// use) a whole network (an IPv4 /24, an IPv6 /48) counts as one source, so that a host with many
// addresses of its own cannot fill what is left either.
//
// A connection holds its place from accept until the daemon has its reply ready; the place is
// given back before the reply is sent, so that an asker that asks again at once never finds its
// previous connection still counted.
//
// Shared by the accepting threads and every event loop: the counts are guarded by mutex_. Each
// admission and release costs a constant amount of work (two hash look-ups).
#ifndef TEVBD_CONNECTION_LIMITS_H
#define TEVBD_CONNECTION_LIMITS_H

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "source.h"

#include <asio/ip/address.hpp>

namespace tevbd {

class ConnectionPlace;

class ConnectionLimits {
 public:
  ConnectionLimits(size_t perSource, size_t overall)
      : perSource_(std::max<size_t>(1, std::min(perSource, overall / 2))), overall_(overall) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A place for a connection from source, or an empty place when its source (or, near the
  // limit, its network), or everyone, is at the limit.
  ConnectionPlace admit(const SourceKey& source);
  // The connections open now.
  size_t open() const;

 private:
  friend class ConnectionPlace;
  using Counts = std::unordered_map<SourceKey, size_t, SourceKeyHash>;
  void release(const SourceKey& source, const SourceKey& network);
  static void drop(Counts* counts, const SourceKey& key);

  const size_t perSource_;
  const size_t overall_;
  mutable std::mutex mutex_;  // guards open_, bySource_ and byNetwork_
  size_t open_ = 0;
  Counts bySource_;
  Counts byNetwork_;
};

// One connection's place, given back by release() or when the place is destroyed. Move-only.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  ConnectionPlace(ConnectionPlace&& other) noexcept
      : limits_(other.limits_), source_(other.source_), network_(other.network_) {
    other.limits_ = nullptr;
  }
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { release(); }

  bool taken() const { return limits_ != nullptr; }
  // Gives the place back now; again is harmless.
  void release() {
    if (limits_ != nullptr) limits_->release(source_, network_);
    limits_ = nullptr;
  }

 private:
  friend class ConnectionLimits;
  ConnectionPlace(ConnectionLimits* limits, const SourceKey& source, const SourceKey& network)
      : limits_(limits), source_(source), network_(network) {}
  ConnectionLimits* limits_ = nullptr;
  SourceKey source_{};
  SourceKey network_{};
};

}  // namespace tevbd

#endif  // TEVBD_CONNECTION_LIMITS_H
