// SPDX-License-Identifier: MIT
#include "compat_options.h"

#include <vector>

#include "compat/channel.h"
#include "daemon_parts.h"
#include "frame/settings.h"

namespace tevcompatd {

// The limits and defaults are written out by hand in this text, so a change to Options (300
// seconds idle, the log directory) or to kMaxSessionsPerUser (32 channels) has to be repeated
// here.
std::string usage() {
  return "Usage: tevcompatd [options]\n"
         "\n"
         "The Compatibility Daemon of tev: takes and releases the older daemon's locks on paths\n"
         "for the processes of this host (tevCompatDWriteLock, tevCompatDUnLock). Its lock table\n"
         "lives in memory: a path is held by one process at a time, and a process that has ended\n"
         "loses its locks to the next asker. It listens on 127.0.0.1 only, at TCP port\n"
         "TEV_COMPAT_PORTNUM (default 16724); one that is no port from 1 to 65535 is ignored\n"
         "with a warning, as the library ignores it.\n"
         "\n"
         "Options (one dash or two; a value follows after a blank or '='):\n"
         "  -portnum N        listen on port N (1 to 65535), not TEV_COMPAT_PORTNUM or 16724\n"
         "  -foreground       stay in the foreground, logging also to standard error (default)\n"
         "  -log-file FILE    write the log to FILE from the start\n"
         "  -log-dir DIR      the directory in which a StartLog request may name its log file\n"
         "                    (default /var/log/tevcompatd)\n"
         "  -debug            start in debug mode: every connection and request is logged\n"
         "  -pid-file FILE    write the daemon's process id to FILE (removed when it ends)\n"
         "  -timeout SECONDS  how long a request or a reply may take once begun, e.g. 6 or 0.5\n"
         "                    (0.1 to 3600; default TEV_TIMEOUT, else 6)\n"
         "  -idle-timeout SECONDS  how long a channel may stay idle before the daemon closes\n"
         "                    it (default 300; the library opens a new one when needed)\n"
         "  -version          print the version of the tev library and exit\n"
         "  -help             show this text\n"
         "\n"
         "Lock and Unlock act only for a process of the user who sends them (root may act for\n"
         "any); a user other than root may hold 32 channels and 10000 locks at most. Die,\n"
         "StartLog, StopLog and Debug requests are obeyed only from a program of this host\n"
         "run by root or by the daemon's own user. SIGTERM or SIGINT ends the daemon as Die does.\n"
         "\n"
         "Exit status: 0 when it ended on request, 1 when it could not start (the port is\n"
         "taken, a file cannot be opened), 2 for a bad command line.\n";
}

// Walks the words once, filling options as it goes, so after false some fields may already hold
// new values. Each word is offered to the reader shared by the daemons first, and only what that
// leaves over is compared with this daemon's own options.
bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  const std::vector<std::string> args = daemons::optionWords(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    // The reader gets the address of i so that it can step over a value it has used; the loop's
    // own ++i then moves to the next option.
    daemons::OptionVerdict common = daemons::readCommonOption(args, &i, options, error);
    if (common == daemons::OptionVerdict::kBad) return false;
    if (common == daemons::OptionVerdict::kTaken) continue;
    std::string name = daemons::optionName(args[i]);
    if (name == "idle-timeout") {
      // The bound is tested before args[i + 1] is read: with -idle-timeout as the last word there
      // is no value, and that gets the same error as a bad one.
      if (i + 1 >= args.size() || !tev::parseTimeoutSeconds(args[i + 1], &options->idle)) {
        *error = "bad -idle-timeout value (0.1 to 3600 seconds)";
        return false;
      }
      // Steps over the value, which would otherwise be taken for an option on the next pass.
      ++i;
      continue;
    }
    // Accepted without effect, as staying in the foreground is already the default; any other name
    // left at this point ends the parse.
    if (name != "foreground") {
      *error = "unknown option " + args[i];
      return false;
    }
  }
  // The port is settled only after every word has been read, so the order of options on the
  // command line does not matter.
  return daemons::choosePort(*options, "TEV_COMPAT_PORTNUM", tev::compat::kDefaultCompatPort,
                             &options->port, &options->portWarning, error);
}

}  // namespace tevcompatd
