// The command line of tevcompatd.
#ifndef TEVCOMPATD_COMPAT_OPTIONS_H
#define TEVCOMPATD_COMPAT_OPTIONS_H

#include <string>

namespace tevcompatd {

struct Options {
  int port = 0;  // TEV_COMPAT_PORTNUM or 16724 unless -portnum names another
  bool debug = false;
  bool help = false;
  bool version = false;
  std::string logFile;
  std::string logDir = "/var/log/tevcompatd";
  std::string pidFile;
  int timeoutSeconds = 6;
};

// Reads argv into options. false with a reason in *error for a command line that cannot be run.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
std::string usage();

}  // namespace tevcompatd

#endif  // TEVCOMPATD_COMPAT_OPTIONS_H
