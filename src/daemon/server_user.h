// SPDX-License-Identifier: MIT
// Which user runs the program that answers on a port of this host. The ports need no privilege,
// so any local user may bind one before the daemon does (or on the address family the daemon
// does not hold) and answer in its name; the owner of the socket at the other end of a loopback
// connection, from the kernel's socket diagnostics, tells who really answers.
//
// Stateless and safe from any thread: each question opens a diagnostics channel of its own.
#ifndef TEV_DAEMON_SERVER_USER_H
#define TEV_DAEMON_SERVER_USER_H

#include <cstdint>

#include "library/tools_export.h"

namespace tev::daemon {

// The user owning the program's end of the connected loopback socket sock. Ask only once the
// program has answered on it: until it has accepted the connection, its end belongs to nobody.
// 0 with *uid; ENOENT when the other end is no open socket of this host; EOPNOTSUPP where the
// system cannot tell (Windows); else the error number of the look-up.
int acceptingUser(int sock, uint32_t* uid);

enum class Family { kIPv4, kIPv6 };

// Connects to this host's Boolean Daemon port over family's loopback address (127.0.0.1 or ::1),
// takes the greeting (each within the peer bound) and gives the user of the program
// that sent it. 0 with *uid; EPROTO when the greeting was not the daemon's; else the error number
// (ECONNREFUSED when nothing listens, EAFNOSUPPORT, EADDRNOTAVAIL or ENETUNREACH for IPv6 on a
// host without it).
TEV_TOOLS_EXPORT int greetingUser(Family family, uint16_t port, uint32_t* uid);

}  // namespace tev::daemon

#endif  // TEV_DAEMON_SERVER_USER_H
