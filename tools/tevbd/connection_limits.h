// SPDX-License-Identifier: MIT
// How many connections one source, and all sources together, may hold open at once. A host that
// opens connections faster than their deadlines close them would otherwise take every descriptor
// the daemon has, and no other host's question would be answered.
//
// Shared by every event loop of the daemon: the counts are guarded by mutex_.
#ifndef TEVBD_CONNECTION_LIMITS_H
#define TEVBD_CONNECTION_LIMITS_H

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <asio/ip/address.hpp>

namespace tevbd {

class ConnectionPlace;

// A source as the limits count it: the 16 bytes of its address, IPv4 mapped into IPv6 and IPv6
// cut to its /64, made without a text or an allocation.
using SourceKey = std::array<unsigned char, 16>;

class ConnectionLimits {
 public:
  ConnectionLimits(size_t perSource, size_t overall) : perSource_(perSource), overall_(overall) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A place for a connection from address, or an empty place when its source, or everyone, is
  // at the limit.
  ConnectionPlace admit(const asio::ip::address& address);
  // The connections open now.
  size_t open() const;

  // The source an address counts for: an IPv4 address (mapped into IPv6 or not) by itself, an
  // IPv6 address by its /64, which one host may fill with as many addresses as it likes.
  static std::string sourceOf(const asio::ip::address& address);

 private:
  friend class ConnectionPlace;
  static SourceKey keyOf(const asio::ip::address& address);
  void release(const SourceKey& source);

  const size_t perSource_;
  const size_t overall_;
  mutable std::mutex mutex_;  // guards open_ and bySource_
  size_t open_ = 0;
  std::map<SourceKey, size_t> bySource_;
};

// One connection's place, given back when the place is destroyed. Move-only.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  ConnectionPlace(ConnectionPlace&& other) noexcept
      : limits_(other.limits_), source_(other.source_) {
    other.limits_ = nullptr;
  }
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() {
    if (limits_ != nullptr) limits_->release(source_);
  }

  bool taken() const { return limits_ != nullptr; }

 private:
  friend class ConnectionLimits;
  ConnectionPlace(ConnectionLimits* limits, const SourceKey& source)
      : limits_(limits), source_(source) {}
  ConnectionLimits* limits_ = nullptr;
  SourceKey source_{};
};

}  // namespace tevbd

#endif  // TEVBD_CONNECTION_LIMITS_H
