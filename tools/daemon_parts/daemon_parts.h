// SPDX-License-Identifier: MIT
// Small pieces both daemons use the same way. Nothing here keeps state; the session set is used
// from its event loop's one thread only.
#ifndef TEV_TOOLS_DAEMON_PARTS_H
#define TEV_TOOLS_DAEMON_PARTS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace daemons {

// The words of a command line after the program's name, with "-name=value" taken as the two
// words "-name" and "value".
std::vector<std::string> optionWords(int argc, char** argv);
// The name of a command-line option given with one dash or two ("-portnum", "--help"), as the
// older daemons took them and administrators expect; empty for a word that is no option.
std::string optionName(const std::string& word);
// A port from 1 to 65535, read as the library reads the port variables (readPortValue): any
// other value is refused, never wrapped into range.
bool readPort(const std::string& text, int* port);
// The options both daemons take, with the meaning they have for both. Each daemon's own options
// record derives from this one and sets its own log directory.
struct CommonOptions {
  bool debug = false;
  bool help = false;
  bool version = false;
  std::string logFile;
  std::string logDir;
  std::string pidFile;
  // -timeout, when given: the bound on each wait for a peer, in place of TEV_TIMEOUT's.
  std::optional<std::chrono::milliseconds> timeout;
  bool portGiven = false;
  std::string portText;  // the value of -portnum, when given
  // Why the port variable was ignored, for the log; empty when it was not.
  std::string portWarning;
};

enum class OptionVerdict { kTaken, kOther, kBad };

// Reads words[*at] (and its value, moving *at past it) when it is one of the common options:
// kTaken, kOther for a word that is none of them, kBad with the reason in *error.
OptionVerdict readCommonOption(const std::vector<std::string>& words, size_t* at,
                               CommonOptions* options, std::string* error);

// The bound on each wait for a peer: -timeout, else TEV_TIMEOUT, else the library's default.
// A -timeout also becomes the bound of the library's own waits in this process.
std::chrono::milliseconds chooseTimeout(const CommonOptions& options);
// A bound as an administrator writes it: "6 s", "0.5 s", "1.25 s".
std::string secondsText(std::chrono::milliseconds bound);

// The port to listen on: -portnum, else the environment variable named, else fallback. A
// -portnum that is no port from 1 to 65535 is refused: false with the reason in *error. The
// variable follows the library's rule for it (readPortValue): a value that is no port is
// ignored, as every program of the library ignores it, and fallback is used, with the warning
// to give in *warning.
bool choosePort(const CommonOptions& options, const char* variable, int fallback, int* port,
                std::string* warning, std::string* error);

// Writes this process's id to path (created or emptied, never through a symbolic link). false
// with the reason in *error.
bool writePidFile(const std::string& path, std::string* error);

// The real and effective users of process pid, from the "Uid:" line of /proc/PID/status (the
// owner of /proc/PID would be root for a process that is not dumpable). 0, or the error number
// (ESRCH when there is no such process; ENOSYS where users are no numbers, on Windows).
int processUsers(uint32_t pid, uint32_t* real, uint32_t* effective);

// A text from the network as it may appear in a log line: its first 256 bytes, with control
// characters, which could end the line or forge another, shown as '?'.
std::string printable(const std::string& text);

// text as it travels: its 4-byte big-endian length, then its bytes.
std::string frameOf(const std::string& text);

// Whether accepting failed for want of descriptors or memory, which the sessions that hold them
// give back within their deadlines: accepting then rests instead of spinning.
bool isResourceShortage(const std::error_code& ec);

// The sessions that are open, so that stopping a daemon can end them all. Session::stop() must
// remove the session from the set.
template <typename Session>
class SessionSet {
 public:
  void add(const std::shared_ptr<Session>& session) { sessions_.insert(session); }
  void remove(const std::shared_ptr<Session>& session) { sessions_.erase(session); }
  void stopAll() {
    // stop() removes each session from the set, so walk a copy.
    std::vector<std::shared_ptr<Session>> open(sessions_.begin(), sessions_.end());
    for (const auto& session : open) session->stop();
  }
  size_t size() const { return sessions_.size(); }

 private:
  std::set<std::shared_ptr<Session>> sessions_;
};

}  // namespace daemons

#endif  // TEV_TOOLS_DAEMON_PARTS_H
