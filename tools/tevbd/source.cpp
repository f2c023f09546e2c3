// SPDX-License-Identifier: MIT
#include "source.h"

namespace tevbd {
namespace {

// IPv4 addresses sit in the last 4 bytes of ::ffff:0:0/96; loopback is kept as 127.0.0.0.
constexpr size_t kV4 = 12;

// Compares the 12 bytes before the IPv4 part, so the loopback key made below also counts as
// mapped.
bool isMappedV4(const SourceKey& key) {
  static const unsigned char kPrefix[kV4] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(key.data(), kPrefix, kV4) == 0;
}

SourceKey loopbackKey() {
  SourceKey key{};
  key[10] = key[11] = 0xff;
  key[kV4] = 127;
  return key;
}

void clearFrom(SourceKey* key, size_t from) {
  for (size_t i = from; i < key->size(); ++i) (*key)[i] = 0;
}

}  // namespace

SourceKey sourceKeyOf(const asio::ip::address& address) {
  asio::ip::address_v6 v6 = address.is_v4()
                                ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4())
                                : address.to_v6();
  SourceKey key = v6.to_bytes();
  if (v6.is_loopback() || (isMappedV4(key) && key[kV4] == 127)) return loopbackKey();
  // A mapped address is left whole, since clearing from byte 8 would wipe its ff ff prefix and
  // turn every IPv4 source into the same zero key.
  if (!isMappedV4(key)) clearFrom(&key, 8);
  return key;
}

SourceKey networkKeyOf(const SourceKey& source) {
  SourceKey key = source;
  if (key == loopbackKey()) return key;
  clearFrom(&key, isMappedV4(key) ? kV4 + 3 : 6);
  return key;
}

std::string sourceText(const SourceKey& source) {
  if (source == loopbackKey()) return "127.0.0.0/8";
  asio::ip::address_v6 v6(source);
  if (isMappedV4(source)) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  return v6.to_string() + "/64";
}

}  // namespace tevbd
