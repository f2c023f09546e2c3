// SPDX-License-Identifier: MIT
// What the daemons say to and take from a service manager: the listening sockets it hands over
// (socket activation) and the readiness it is told of (systemd's Type=notify). On Linux this is
// libsystemd's sd_listen_fds(3) and sd_notify(3); without a service manager (the library's
// launch, a start by hand, Windows) nothing is handed over and nothing is told.
#ifndef TEV_DAEMON_PARTS_SERVICE_MANAGER_H
#define TEV_DAEMON_PARTS_SERVICE_MANAGER_H

#include <string>
#include <vector>

namespace daemons {

struct HandedListener {
  int fd = -1;
  bool ipv6 = false;  // an AF_INET6 socket (dual-stack unless it is IPv6-only), else AF_INET
};

// The listening sockets the service manager handed to this process. The variables that describe
// them are removed from the environment in every case, so that no child takes them for its own;
// each descriptor taken is close-on-exec and the caller's to close. 0 with *out filled (empty
// when none were handed over), or ENOTSOCK when a descriptor handed over is no listening TCP
// socket (none is taken then).
int takeHandedListeners(std::vector<HandedListener>* out);

// Tells the service manager that the daemon serves now, with status as the text it shows.
void notifyReady(const std::string& status);
// Tells the service manager that the daemon is stopping.
void notifyStopping();

}  // namespace daemons

#endif  // TEV_DAEMON_PARTS_SERVICE_MANAGER_H
