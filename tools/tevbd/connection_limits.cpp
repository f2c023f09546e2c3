// SPDX-License-Identifier: MIT
#include "connection_limits.h"

namespace tevbd {

// Counts open connections by source and in total, under one mutex. A successful admit raises both
// counts and hands out a place whose destructor calls release, which lowers them again.
std::string ConnectionLimits::sourceOf(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

SourceKey ConnectionLimits::keyOf(const asio::ip::address& address) {
  asio::ip::address_v6 v6 = address.is_v4()
                                ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4())
                                : address.to_v6();
  SourceKey key = v6.to_bytes();
  // An IPv4 address sits in the last four bytes of its mapped form, so clearing from byte 8 would
  // put all IPv4 sources under one key.
  if (!v6.is_v4_mapped()) {
    for (size_t i = 8; i < key.size(); ++i) key[i] = 0;
  }
  return key;
}

ConnectionPlace ConnectionLimits::admit(const asio::ip::address& address) {
  const SourceKey source = keyOf(address);
  std::lock_guard<std::mutex> hold(mutex_);
  // Both limits are checked before either count is raised, so a refused connection has nothing to
  // give back.
  if (open_ >= overall_) return ConnectionPlace();
  size_t& count = bySource_[source];
  if (count >= perSource_) return ConnectionPlace();
  ++count;
  ++open_;
  return ConnectionPlace(this, source);
}

size_t ConnectionLimits::open() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

void ConnectionLimits::release(const SourceKey& source) {
  std::lock_guard<std::mutex> hold(mutex_);
  --open_;
  auto found = bySource_.find(source);
  // An entry that falls to 0 is erased, so sources that have left do not pile up in the map.
  if (found != bySource_.end() && --found->second == 0) bySource_.erase(found);
}

}  // namespace tevbd
