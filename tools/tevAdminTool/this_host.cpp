// SPDX-License-Identifier: MIT
#include "this_host.h"

#include <cstdint>
#include <vector>

#include "frame/settings.h"
#include "platform/platform.h"

namespace admin {

// Tells whether a host name means this machine by resolving it and comparing addresses, not
// spellings; a name that cannot be resolved counts as another host.
std::string thisHostName() {
  std::string name;
  if (tev::platform::hostName(&name) != 0 || name.empty()) return "localhost";
  return name;
}

bool isThisHost(const std::string& name) {
  if (tev::platform::startNetwork() != 0) return false;
  std::vector<uint32_t> addresses;
  const auto bound = static_cast<int>(tev::peerTimeout().count());
  if (tev::platform::resolveIPv4All(name.c_str(), &addresses, bound) != 0) return false;
  for (uint32_t address : addresses) {
    bool loopback = (address >> 24) == 127;
    if (loopback || tev::platform::isOwnIPv4Address(address)) return true;
  }
  return false;
}

}  // namespace admin
