// SPDX-License-Identifier: MIT
#include "this_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/platform.h"

namespace admin {
namespace {

// Tells whether a name means this machine: its IPv4 addresses are tested in turn until one is
// loopback or can be bound to. A failure to start the network or to resolve the name gives false.
bool isLoopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// Only an address of one of this machine's interfaces can be bound to.
bool isOwnAddress(sockaddr_in address) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  // With port 0 the bind tests the address alone, not whether some port is free.
  address.sin_port = 0;
  bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(s);
  return bound;
}

}  // namespace

std::string thisHostName() {
  std::string name;
  if (tev::platform::hostName(&name) != 0 || name.empty()) return "localhost";
  return name;
}

bool isThisHost(const std::string& name) {
  // Winsock calls fail until it is started, so this precedes getaddrinfo and the sockets of
  // isOwnAddress.
  if (tev::platform::startNetwork() != 0) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // IPv4 results only, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool local = false;
  for (const addrinfo* a = found; a != nullptr && !local; a = a->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    local = isLoopback(*address) || isOwnAddress(*address);
  }
  ::freeaddrinfo(found);
  return local;
}

}  // namespace admin
