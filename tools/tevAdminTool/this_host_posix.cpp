// SPDX-License-Identifier: MIT
#include "this_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace admin {
namespace {

// Tells whether a name means this machine by resolving it to IPv4 addresses and testing them until
// one is loopback or can be bound to. A name that does not resolve, or has no IPv4 address, counts
// as another host.
bool isLoopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// Only an address of one of this machine's interfaces can be bound to.
bool isOwnAddress(sockaddr_in address) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // Port 0 lets the system pick a free port, so that a port in use cannot make an own address look
  // foreign.
  address.sin_port = 0;
  bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return bound;
}

}  // namespace

std::string thisHostName() {
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  // gethostname need not terminate a name it had to cut.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

bool isThisHost(const std::string& name) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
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
