// SPDX-License-Identifier: MIT
// What the installation asks of the library's start-up messages.
#ifndef TEV_COMMON_INSTALL_ROOT_H
#define TEV_COMMON_INSTALL_ROOT_H

// Non-zero when this library runs from a complete installation, one whose program directory
// (found as for orvGetToolsPath) holds the Boolean Daemon. Such an installation means the daemon
// to run on this host, so a daemon that cannot be started there is a fault worth showing on the
// standard error stream. A library installed or copied without the daemon stays silent: a missing
// daemon is then what its installer chose, and an application should not print about it.
int cmnGetInstallRootRequired();

#endif  // TEV_COMMON_INSTALL_ROOT_H
