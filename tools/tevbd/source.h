// SPDX-License-Identifier: MIT
// Where a connection comes from, as the daemon's limits and its refusal log count it. One host
// can give itself many addresses, so an address is not always a source: every loopback address
// (127.0.0.0/8, ::1) is this host, and an IPv6 host may fill its /64 with as many addresses as it
// likes. A source key holds 16 bytes and is made without a text or an allocation, so that a
// connection refused in a flood costs no more than one accepted.
#ifndef TEVBD_SOURCE_H
#define TEVBD_SOURCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <asio/ip/address.hpp>

namespace tevbd {

// An address mapped into IPv6 and cut to the part that names its source.
using SourceKey = std::array<unsigned char, 16>;

struct SourceKeyHash {
  size_t operator()(const SourceKey& key) const {
    // FNV-1a over the 16 bytes: keys are short and fixed, and the table only needs them spread.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : key) hash = (hash ^ byte) * 1099511628211ull;
    return static_cast<size_t>(hash ^ (hash >> 32));
  }
};

// The source of address: every loopback address is one source, this host; another IPv4
// address (mapped into IPv6 or not) is a source by itself; an IPv6 address counts by its /64.
SourceKey sourceKeyOf(const asio::ip::address& address);

// The network a source belongs to, which counts as one source when the daemon is near its
// limit: an IPv4 /24, an IPv6 /48 (what a site is given); this host is its own network.
SourceKey networkKeyOf(const SourceKey& source);

// The source as a log line names it: "127.0.0.0/8", "198.18.0.7", "2001:db8:1:2::/64".
std::string sourceText(const SourceKey& source);

}  // namespace tevbd

#endif  // TEVBD_SOURCE_H
