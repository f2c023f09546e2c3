// SPDX-License-Identifier: MIT
// The command line of tevcompatd.
#ifndef TEVCOMPATD_COMPAT_OPTIONS_H
#define TEVCOMPATD_COMPAT_OPTIONS_H

#include <chrono>
#include <string>

#include "daemon_parts.h"

namespace tevcompatd {

struct Options : daemons::CommonOptions {
  Options() { logDir = "/var/log/tevcompatd"; }
  // 1 to 65535: -portnum, else TEV_COMPAT_PORTNUM when it holds a port, else 16724.
  int port = 0;
  // -idle-timeout: how long a channel may stay idle between requests before the daemon closes
  // it, 0.1 to 3600 seconds.
  std::chrono::milliseconds idle{300000};
};

// Reads argv into options, and the port from -portnum or TEV_COMPAT_PORTNUM. A -portnum that is
// not a number from 1 to 65535 is refused; TEV_COMPAT_PORTNUM follows the library's rule, which
// ignores such a value (options->portWarning says so). false with a reason in *error for a
// command line that cannot be run.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
std::string usage();

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_OPTIONS_H
