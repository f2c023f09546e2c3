// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdlib>
#include <vector>

#include "daemon_parts.h"
#include "tev/tev.h"

namespace tevbd {
namespace {

// Accepts a decimal count from 1 to 1000000 and leaves *count untouched on failure. strtol skips
// leading blanks and takes a sign, so "+5" reads as 5.
bool readCount(const std::string& text, int* count) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // An empty text or one without digits leaves end at the start, and "12x" leaves it on the x;
  // both are refused. A number too large for long comes back as LONG_MAX or LONG_MIN, which the
  // range test refuses without a look at errno. The bounds also keep the cast to int from losing
  // anything.
  if (end == text.c_str() || *end != '\0' || value < 1 || value > 1000000) return false;
  *count = static_cast<int>(value);
  return true;
}

}  // namespace

std::string usage() {
  return std::string(
         "Usage: tevbd [options]\n"
         "\n"
         "The Boolean Daemon of tev: tells other hosts whether a process of this host still\n"
         "lives, so that their Edit Lock requests can take over locks of ended processes.\n"
         "It listens on TCP port TEV_PORTNUM (default 16723) on every interface; a TEV_PORTNUM\n"
         "that is no port from 1 to 65535 is ignored with a warning, as the library ignores it.\n"
         "\n"
         "Options (one dash or two; a value follows after a blank or '='):\n"
         "  -portnum N        listen on port N (1 to 65535) instead of TEV_PORTNUM or 16723\n"
         "  -daemon           detach into the background once the port is open\n"
         "  -foreground       stay in the foreground, logging also to standard error (default)\n"
         "  -log-file FILE    write the log to FILE from the start\n"
         "  -log-dir DIR      the directory in which a StartLog request may name its log file\n"
         "                    (default ") + defaultLogDirectory() + ")\n"
         "  -debug            start in debug mode: every connection and request is logged\n"
         "  -pid-file FILE    write the daemon's process id to FILE (removed when it ends)\n"
         "  -timeout SECONDS  how long a connection may take to send its request, e.g. 6 or\n"
         "                    0.5 (0.1 to 3600; default TEV_TIMEOUT, else 6)\n"
         "  -max-per-source N how many connections one source may hold open at once\n"
         "                    (default 1024); more are closed at once. Every loopback\n"
         "                    address is one source, an IPv6 /64 is one, and near the overall\n"
         "                    limit so is an IPv4 /24 or an IPv6 /48\n"
         "  -max-connections N  how many connections may be open at once (default: " +
         kConnectionLimitText + ")\n" + kBootRecordOptionText +
         "  -help             show this text\n"
         "  -version          print the version of the tev library and exit\n"
         "\n" + kOrdersAndServiceText +
         "\n"
         "Exit status: 0 when it ended on request, 1 when it could not start (the port is\n"
         "taken, a file cannot be opened), 2 for a bad command line or port.\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Every option is accepted with one dash or two, as the older daemon took "-portnum" and
  // "-daemon" and administrators expect "--help"; a value may follow as the next argument or
  // after '=' ("--log-file=FILE").
  const std::vector<std::string> args = daemons::optionWords(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    daemons::OptionVerdict common = daemons::readCommonOption(args, &i, options, error);
    if (common == daemons::OptionVerdict::kBad) return false;
    if (common == daemons::OptionVerdict::kTaken) continue;
    std::string name = daemons::optionName(args[i]);
    if (name == "daemon") {
      options->detach = true;
    } else if (name == "boot-record") {
      options->bootRecord = true;
    } else if (name == "foreground") {
      options->detach = false;
    } else if ((name == "max-per-source" || name == "max-connections") && i + 1 < args.size()) {
      int* count = name == "max-per-source" ? &options->maxPerSource : &options->maxConnections;
      if (!readCount(args[++i], count)) {
        *error = "bad -" + name + " value \"" + args[i] + "\" (1 to 1000000)";
        return false;
      }
    } else if (name == "max-per-source" || name == "max-connections") {
      *error = "option " + args[i] + " needs a value";
      return false;
    } else {
      *error = "unknown option " + args[i];
      return false;
    }
  }
  if (!daemons::choosePort(*options, "TEV_PORTNUM", tevBdGetServerPort(0), &options->port,
                           &options->portWarning, error)) {
    return false;
  }
  // The library's calls made by the daemon itself use the same port.
  tevBdProcessPortNum(std::to_string(options->port).c_str());
  return true;
}

}  // namespace tevbd
