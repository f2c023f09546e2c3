#include "compat_options.h"

#include <cstdlib>

#include "compat/channel.h"
#include "daemon_parts.h"

namespace tevcompatd {
namespace {

bool readNumber(const std::string& text, long low, long high, int* out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

std::string usage() {
  return "Usage: tevcompatd [options]\n"
         "\n"
         "The Compatibility Daemon of tev: takes and releases the older daemon's locks on paths\n"
         "for the processes of this host (tevCompatDWriteLock, tevCompatDUnLock). Its lock table\n"
         "lives in memory: a path is held by one process at a time, and a process that has ended\n"
         "loses its locks to the next asker. It listens on 127.0.0.1 only, at TCP port\n"
         "TEV_COMPAT_PORTNUM (default 16724).\n"
         "\n"
         "Options (one dash or two):\n"
         "  -portnum N        listen on port N (1 to 65535), not TEV_COMPAT_PORTNUM or 16724\n"
         "  -foreground       stay in the foreground, logging also to standard error (default)\n"
         "  -log-file FILE    write the log to FILE from the start\n"
         "  -log-dir DIR      the directory in which a StartLog request may name its log file\n"
         "                    (default /var/log/tevcompatd)\n"
         "  -debug            start in debug mode: every connection and request is logged\n"
         "  -pid-file FILE    write the daemon's process id to FILE (removed when it ends)\n"
         "  -timeout SECONDS  how long a request or a reply may take once begun (default 6)\n"
         "  -version          print the version of the tev library and exit\n"
         "  -help             show this text\n"
         "\n"
         "Die, StartLog, StopLog and Debug requests are obeyed only from a program of this host\n"
         "run by root or by the daemon's own user. SIGTERM or SIGINT ends the daemon as Die does.\n"
         "\n"
         "Exit status: 0 when it ended on request, 1 when it could not start (the port is\n"
         "taken, a file cannot be opened), 2 for a bad command line.\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  options->port = tev::compat::compatPort();
  for (int i = 1; i < argc; ++i) {
    // One dash or two, as tevbd takes them.
    std::string name = daemons::optionName(argv[i]);
    bool hasValue = i + 1 < argc;
    if (name == "help" || name == "h") {
      options->help = true;
    } else if (name == "version") {
      options->version = true;
    } else if (name == "foreground") {
    } else if (name == "debug") {
      options->debug = true;
    } else if (name == "portnum" && hasValue) {
      if (!readNumber(argv[++i], 1, 65535, &options->port)) {
        *error = std::string("bad -portnum value \"") + argv[i] + "\" (1 to 65535)";
        return false;
      }
    } else if (name == "log-file" && hasValue) {
      options->logFile = argv[++i];
    } else if (name == "log-dir" && hasValue) {
      options->logDir = argv[++i];
    } else if (name == "pid-file" && hasValue) {
      options->pidFile = argv[++i];
    } else if (name == "timeout" && hasValue) {
      if (!readNumber(argv[++i], 1, 3600, &options->timeoutSeconds)) {
        *error = std::string("bad -timeout value \"") + argv[i] + "\" (1 to 3600 seconds)";
        return false;
      }
    } else if (name == "portnum" || name == "log-file" || name == "log-dir" ||
               name == "pid-file" || name == "timeout") {
      *error = "option " + std::string(argv[i]) + " needs a value";
      return false;
    } else {
      *error = "unknown option " + std::string(argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace tevcompatd
