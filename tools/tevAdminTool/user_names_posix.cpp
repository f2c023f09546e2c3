// SPDX-License-Identifier: MIT
#include <pwd.h>
#include <cerrno>
#include <sys/types.h>

#include <vector>

#include "user_names.h"

namespace admin {
namespace {

// getpwnam_r and getpwuid_r, with a buffer that grows while the entry does not fit.
template <typename Key, typename Lookup>
bool lookUp(Key key, Lookup lookup, std::string* name) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    if (name != nullptr) *name = found->pw_name;
    return true;
  }
}

}  // namespace

bool userIdsExist() { return true; }

bool userExists(const std::string& name) {
  return lookUp(name.c_str(), ::getpwnam_r, nullptr);
}

bool userNameOf(uint32_t id, std::string* name) {
  return lookUp(static_cast<uid_t>(id), ::getpwuid_r, name);
}

}  // namespace admin
