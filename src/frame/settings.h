// SPDX-License-Identifier: MIT
// The settings read from the environment once, at initialisation.
#ifndef TEV_FRAME_SETTINGS_H
#define TEV_FRAME_SETTINGS_H

#include <optional>
#include <string>
#include <vector>

namespace tev {

struct Settings {
  // TEV_LOCK_HARD_LINKS=YES: Edit Locks may be placed on a file with more than one hard link.
  bool lockHardLinks = false;
  // TEV_DONT_QUERY_REMOTE_HOSTS split at runs of blanks and tabs, at most kMaxDontQueryHosts
  // names; nothing when the variable is unset, an empty list when it names no host.
  std::optional<std::vector<std::string>> dontQueryHosts;
};

constexpr size_t kMaxDontQueryHosts = 99;

}  // namespace tev

// Reads the two variables from the environment. Running out of memory throws std::bad_alloc,
// which the guard of the exported call turns into TEV_NO_MEMORY with the shared text.
tev::Settings tevBuildSettings();

#endif  // TEV_FRAME_SETTINGS_H
