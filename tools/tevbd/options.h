// The command line of tevbd.
#ifndef TEVBD_OPTIONS_H
#define TEVBD_OPTIONS_H

#include <string>

namespace tevbd {

struct Options {
  bool detach = false;
  bool debug = false;
  bool help = false;
  bool version = false;
  std::string logFile;
  std::string logDir = "/var/log/tevbd";
  std::string pidFile;
  int timeoutSeconds = 5;
};

// Reads argv into options. The port goes to the library's port setting (TEV_PORTNUM first, then
// -portnum). false with a reason in *error for a command line that cannot be run.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
std::string usage();

}  // namespace tevbd

#endif  // TEVBD_OPTIONS_H
