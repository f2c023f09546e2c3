// SPDX-License-Identifier: MIT
// silent_udp_helper ADDRESS PORT: a name server that never answers. It binds a UDP socket at
// ADDRESS:PORT, prints "listening", and reads and drops every datagram for at most 120 seconds.
// (With nothing bound there, the asker would get a port-unreachable at once instead of waiting.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: silent_udp_helper ADDRESS PORT\n");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
    std::perror("silent_udp_helper");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[1500];
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) (void)::recv(fd, buffer, sizeof buffer, 0);
  }
  return 0;
}
