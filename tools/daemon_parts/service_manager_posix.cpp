// SPDX-License-Identifier: MIT
#include "service_manager.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>

namespace daemons {

int takeHandedListeners(std::vector<HandedListener>* out) {
  out->clear();
  // Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES whatever it finds, takes the descriptors
  // only when LISTEN_PID names this process, and makes them close-on-exec.
  int count = sd_listen_fds(1);
  if (count < 0) return -count;
  std::vector<HandedListener> taken;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    HandedListener listener;
    listener.fd = fd;
    listener.ipv6 = sd_is_socket(fd, AF_INET6, SOCK_STREAM, 1) > 0;
    if (!listener.ipv6 && sd_is_socket(fd, AF_INET, SOCK_STREAM, 1) <= 0) return ENOTSOCK;
    taken.push_back(listener);
  }
  *out = std::move(taken);
  return 0;
}

void notifyReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace daemons
