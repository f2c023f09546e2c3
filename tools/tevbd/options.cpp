#include "options.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tev/tev.h"

namespace tevbd {
namespace {

// Every option is accepted with one dash or two, as the older daemon took "-portnum" and
// "-daemon" and administrators expect "--help"; a value may follow as the next argument or after
// '=' ("--log-file=FILE").
std::string optionName(const char* arg) {
  if (std::strncmp(arg, "--", 2) == 0) return arg + 2;
  if (arg[0] == '-') return arg + 1;
  return std::string();
}

// A decimal port from 1 to 65535, digits only.
bool readPort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

bool readCount(const std::string& text, int* count) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < 1 || value > 1000000) return false;
  *count = static_cast<int>(value);
  return true;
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
         "Options (one dash or two; a value follows after a blank or '='):\n"
         "  -portnum N        listen on port N (1 to 65535) instead of TEV_PORTNUM or 16723\n"
         "  -daemon           detach into the background once the port is open\n"
         "  -foreground       stay in the foreground, logging also to standard error (default)\n"
         "  -log-file FILE    write the log to FILE from the start\n"
         "  -log-dir DIR      the directory in which a StartLog request may name its log file\n"
         "                    (default /var/log/tevbd)\n"
         "  -debug            start in debug mode: every connection and request is logged\n"
         "  -pid-file FILE    write the daemon's process id to FILE (removed when it ends)\n"
         "  -timeout SECONDS  how long a connection may take to send its request (default 5)\n"
         "  -max-per-source N how many connections one address may hold open at once\n"
         "                    (default 256); more are closed at once\n"
         "  -max-connections N  how many connections may be open at once (default: what the\n"
         "                    open-file limit, raised to its hard limit at start, leaves room for)\n"
         "  -help             show this text\n"
         "  -version          print the version of the tev library and exit\n"
         "\n"
         "Die, StartLog, StopLog and Debug requests are obeyed only from this host (127.0.0.0/8\n"
         "or ::1), and only from root or the daemon's own user. SIGTERM or SIGINT ends the\n"
         "daemon as Die does. Started by the service manager with a listening socket\n"
         "(tevbd.socket), it serves that socket instead of binding the port itself.\n"
         "\n"
         "Exit status: 0 when it ended on request, 1 when it could not start (the port is\n"
         "taken, a file cannot be opened), 2 for a bad command line or port.\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  std::string portText;
  const char* portFrom = nullptr;
  if (const char* env = std::getenv("TEV_PORTNUM")) {
    portText = env;
    portFrom = "TEV_PORTNUM";
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t equals = arg.find('=');
    if (arg.size() > 1 && arg[0] == '-' && equals != std::string::npos) {
      args.push_back(arg.substr(0, equals));
      args.push_back(arg.substr(equals + 1));
    } else {
      args.push_back(arg);
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = optionName(args[i].c_str());
    bool hasValue = i + 1 < args.size();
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
      portText = args[++i];
      portFrom = "-portnum";
    } else if (name == "log-file" && hasValue) {
      options->logFile = args[++i];
    } else if (name == "log-dir" && hasValue) {
      options->logDir = args[++i];
    } else if (name == "pid-file" && hasValue) {
      options->pidFile = args[++i];
    } else if (name == "timeout" && hasValue) {
      if (!readTimeout(args[++i], &options->timeoutSeconds)) {
        *error = "bad -timeout value \"" + args[i] + "\" (1 to 3600 seconds)";
        return false;
      }
    } else if ((name == "max-per-source" || name == "max-connections") && hasValue) {
      int* count = name == "max-per-source" ? &options->maxPerSource : &options->maxConnections;
      if (!readCount(args[++i], count)) {
        *error = "bad -" + name + " value \"" + args[i] + "\" (1 to 1000000)";
        return false;
      }
    } else if (name == "portnum" || name == "log-file" || name == "log-dir" ||
               name == "pid-file" || name == "timeout" || name == "max-per-source" ||
               name == "max-connections") {
      *error = "option " + args[i] + " needs a value";
      return false;
    } else {
      *error = "unknown option " + args[i];
      return false;
    }
  }
  if (portFrom == nullptr) {
    options->port = tevBdGetServerPort(0);
    return true;
  }
  if (!readPort(portText, &options->port)) {
    *error = std::string("bad ") + portFrom + " value \"" + portText + "\" (a port from 1 to 65535)";
    return false;
  }
  // The library's calls made by the daemon itself use the same port.
  tevBdProcessPortNum(std::to_string(options->port).c_str());
  return true;
}

}  // namespace tevbd
