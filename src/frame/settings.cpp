// SPDX-License-Identifier: MIT
#include "frame/settings.h"

#include <cstdlib>
#include <cstring>

// Builds the settings from two environment variables. Hard links are turned on by exactly "YES",
// so "yes" or "1" leaves them off. Host names are split at blanks and tabs, and those beyond
// kMaxDontQueryHosts are dropped.
tev::Settings tevBuildSettings() {
  tev::Settings s;
  const char* hardLinks = std::getenv("TEV_LOCK_HARD_LINKS");
  s.lockHardLinks = hardLinks != nullptr && std::strcmp(hardLinks, "YES") == 0;
  const char* hosts = std::getenv("TEV_DONT_QUERY_REMOTE_HOSTS");
  if (hosts == nullptr) return s;
  std::vector<std::string> names;
  const char* p = hosts;
  while (*p != '\0' && names.size() < tev::kMaxDontQueryHosts) {
    p += std::strspn(p, " \t");
    size_t n = std::strcspn(p, " \t");
    // Reached after trailing blanks: "a b " gives "a" and "b", without an empty third name.
    if (n == 0) break;
    names.emplace_back(p, n);
    p += n;
  }
  s.dontQueryHosts = std::move(names);
  return s;
}
