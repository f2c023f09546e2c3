// SPDX-License-Identifier: MIT
#include "lock_selection.h"

#include <cstring>

#include "editlock/lock_stake.h"
#include "lock_time.h"
#include "user_names.h"

namespace admin {
namespace {

// Decides whether a lock passes the given filters, and settles which login name a typed text
// means. selectsLockOn fetches the lock's age, only if that filter is set, and the present time
// for selects, which stops at the first filter that fails. A null recorded text matches nothing,
// not even an empty wanted one.
bool sameText(const char* recorded, const std::string& wanted) {
  return recorded != nullptr && wanted == recorded;
}

}  // namespace

bool LockSelection::selects(const tevLockStake& chain, std::optional<int64_t> lockedAt,
                            int64_t now) const {
  auto [owner, process, lock] = tev::editlock::viewOf(chain);
  (void)process;
  (void)lock;
  if (user && !sameText(owner.loginName, *user)) return false;
  if (app && !sameText(owner.appIdentifier, *app)) return false;
  // The limit itself does not count as older: with olderThan 60, an age of 60 is rejected and 61
  // passes.
  if (olderThan && (!lockedAt || now - *lockedAt <= *olderThan)) return false;
  return true;
}

bool LockSelection::selectsLockOn(const std::string& lockedPath,
                                  const tevLockStake& chain) const {
  return selects(chain, olderThan ? lockedAtOf(lockedPath) : std::nullopt, nowSeconds());
}

bool loginNameFor(const std::string& given, std::string* name, std::string* why) {
  *name = given;
  const bool number = !given.empty() && given.find_first_not_of("0123456789") == std::string::npos;
  if (!number || userExists(given)) return true;
  // The length test runs first, so std::stoull never sees a number too large for it.
  if (given.size() > 10 || std::stoull(given) > 4294967295ULL) {
    *why = "no user has the id " + given;
    return false;
  }
  if (userNameOf(static_cast<uint32_t>(std::stoull(given)), name)) return true;
  if (!userIdsExist()) return true;  // a system without user ids takes the number as a name
  *why = "no user of this host has the id " + given + " (a login name that is a number is "
         "taken as the name only where such a user exists)";
  return false;
}

}  // namespace admin
