#include "options.h"

#include <cstdlib>
#include <cstring>

#include "tev/tev.h"

namespace tevbd {
namespace {

// Every option is accepted with one dash or two, as the older daemon took "-portnum" and
// "-daemon" and administrators expect "--help".
std::string optionName(const char* arg) {
  if (std::strncmp(arg, "--", 2) == 0) return arg + 2;
  if (arg[0] == '-') return arg + 1;
  return std::string();
}

bool readTimeout(const std::string& text, int* seconds) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 1 || value > 3600) return false;
  *seconds = static_cast<int>(value);
  return true;
}

}  // namespace

std::string usage() {
  return "Usage: tevbd [options]\n"
         "\n"
         "The Boolean Daemon of tev: tells other hosts whether a process of this host still\n"
         "lives, so that their Edit Lock requests can take over locks of ended processes.\n"
         "It listens on TCP port TEV_PORTNUM (default 16723) on every interface.\n"
         "\n"
         "Options (one dash or two):\n"
         "  -portnum N        listen on port N (its low 16 bits) instead of TEV_PORTNUM or 16723\n"
         "  -daemon           detach into the background once the port is open\n"
         "  -foreground       stay in the foreground, logging also to standard error (default)\n"
         "  -log-file FILE    write the log to FILE from the start\n"
         "  -log-dir DIR      the directory in which a StartLog request may name its log file\n"
         "                    (default /var/log/tevbd)\n"
         "  -debug            start in debug mode: every connection and request is logged\n"
         "  -pid-file FILE    write the daemon's process id to FILE (removed when it ends)\n"
         "  -timeout SECONDS  how long a connection may take to send its request (default 5)\n"
         "  -help             show this text\n"
         "  -version          print the version of the tev library and exit\n"
         "\n"
         "Die, StartLog, StopLog and Debug requests are obeyed only from this host (127.0.0.0/8\n"
         "or ::1). SIGTERM or SIGINT ends the daemon as Die does.\n"
         "\n"
         "Exit status: 0 when it ended on request, 1 when it could not start (the port is\n"
         "taken, a file cannot be opened), 2 for a bad command line.\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  tevBdDoEnv();
  for (int i = 1; i < argc; ++i) {
    std::string name = optionName(argv[i]);
    bool hasValue = i + 1 < argc;
    if (name == "help" || name == "h") {
      options->help = true;
    } else if (name == "version") {
      options->version = true;
    } else if (name == "daemon") {
      options->detach = true;
    } else if (name == "foreground") {
      options->detach = false;
    } else if (name == "debug") {
      options->debug = true;
    } else if (name == "portnum" && hasValue) {
      tevBdProcessPortNum(argv[++i]);
    } else if (name == "log-file" && hasValue) {
      options->logFile = argv[++i];
    } else if (name == "log-dir" && hasValue) {
      options->logDir = argv[++i];
    } else if (name == "pid-file" && hasValue) {
      options->pidFile = argv[++i];
    } else if (name == "timeout" && hasValue) {
      if (!readTimeout(argv[++i], &options->timeoutSeconds)) {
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

}  // namespace tevbd
