// SPDX-License-Identifier: MIT
// The selection of list and release beyond the owner process: by the owner's login name, by the
// application that placed the lock, by the lock's age. Each one given narrows the selection; a
// lock is selected only when every one given holds for what its Lock-Stake file records.
#ifndef TEV_TOOLS_ADMIN_LOCK_SELECTION_H
#define TEV_TOOLS_ADMIN_LOCK_SELECTION_H

#include <cstdint>
#include <optional>
#include <string>

#include "tev/tev.h"

namespace admin {

struct LockSelection {
  std::optional<std::string> user;  // the owner's login name, byte for byte
  std::optional<std::string> app;   // the recorded application identifier, byte for byte
  std::optional<int64_t> olderThan;  // seconds: placed longer ago than this

  bool narrows() const { return user || app || olderThan; }
  // Whether the lock on lockedPath, whose chain is given and which was placed at lockedAt (when
  // that can be told), is selected. A lock whose age cannot be told is not older than anything.
  bool selects(const tevLockStake& chain, std::optional<int64_t> lockedAt, int64_t now) const;
  // The same for the lock on lockedPath as it is now: its age from its Lock-Stake file.
  bool selectsLockOn(const std::string& lockedPath, const tevLockStake& chain) const;
};

// The login name --user means: the text itself, or for a number that is no user's name but a
// user id of this host, that user's name. false with *why set when a number names no user.
bool loginNameFor(const std::string& given, std::string* name, std::string* why);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_LOCK_SELECTION_H
