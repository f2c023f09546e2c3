// SPDX-License-Identifier: MIT
// The settings read from the environment once, at initialisation.
#ifndef TEV_FRAME_SETTINGS_H
#define TEV_FRAME_SETTINGS_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/tools_export.h"

namespace tev {

struct Settings {
  // TEV_LOCK_HARD_LINKS=YES: Edit Locks may be placed on a file with more than one hard link.
  bool lockHardLinks = false;
  // TEV_DONT_QUERY_REMOTE_HOSTS split at runs of blanks and tabs, at most kMaxDontQueryHosts
  // names; nothing when the variable is unset, an empty list when it names no host.
  std::optional<std::vector<std::string>> dontQueryHosts;
};

constexpr size_t kMaxDontQueryHosts = 99;

// The bound on each wait for a peer: the library's waits for a daemon's connection, greeting and
// reply, and the daemons' wait for a client's request. TEV_TIMEOUT gives it as a decimal number
// of seconds; a program's own --timeout option may replace it.
constexpr std::chrono::milliseconds kDefaultPeerTimeout{6000};
constexpr std::chrono::milliseconds kShortestPeerTimeout{100};
constexpr std::chrono::milliseconds kLongestPeerTimeout{3600000};

// Reads a decimal number of seconds ("6", "0.5", "12.25"): digits with at most one '.', no sign
// or exponent, from 0.1 to 3600. Digits below a millisecond are dropped. false, *bound untouched,
// for anything else.
TEV_TOOLS_EXPORT bool parseTimeoutSeconds(std::string_view text, std::chrono::milliseconds* bound);

// The bound, read from TEV_TIMEOUT at the first call and kept for the life of the process, or
// what setPeerTimeout gave. A value that parseTimeoutSeconds refuses is reported once on
// standard error, naming the variable, and the default is used. Safe from any thread.
TEV_TOOLS_EXPORT std::chrono::milliseconds peerTimeout();

// Replaces the bound for every later wait of this process; for a program whose command line
// gives it. bound must be one that parseTimeoutSeconds can give.
TEV_TOOLS_EXPORT void setPeerTimeout(std::chrono::milliseconds bound);

}  // namespace tev

// Reads the variables from the environment. Running out of memory throws std::bad_alloc,
// which the guard of the exported call turns into TEV_NO_MEMORY with the shared text.
tev::Settings tevBuildSettings();

#endif  // TEV_FRAME_SETTINGS_H
