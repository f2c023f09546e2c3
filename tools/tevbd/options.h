// SPDX-License-Identifier: MIT
// The command line of tevbd.
#ifndef TEVBD_OPTIONS_H
#define TEVBD_OPTIONS_H

#include <string>

#include "daemon_host.h"
#include "daemon_parts.h"

namespace tevbd {

struct Options : daemons::CommonOptions {
  Options() { logDir = defaultLogDirectory(); }
  bool detach = false;
  // How many connections one source may hold open at once, and all sources together (0: as many
  // as the descriptor limit leaves room for). One host with a thousand processes asking at once
  // is served under the default.
  int maxPerSource = 1024;
  int maxConnections = 0;
  // 1 to 65535: -portnum, else TEV_PORTNUM when it holds a port, else the library's port.
  int port = 0;
  // -boot-record: settle this boot's creation-time record, say what it holds, and exit.
  bool bootRecord = false;
};

// Reads argv into options, and the port from -portnum or TEV_PORTNUM (which is also passed to the
// library's port setting). A -portnum that is not a number from 1 to 65535 is refused, never
// wrapped into range or passed over; TEV_PORTNUM follows the library's rule, which ignores such a
// value (options->portWarning says so). false with a reason in *error for a command line that
// cannot be run.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
std::string usage();

}  // namespace tevbd

#endif  // TEVBD_OPTIONS_H
