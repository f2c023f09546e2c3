// SPDX-License-Identifier: MIT
#include "user_names.h"

namespace admin {

// Windows names its users by security identifiers, not by numbers; a number given for --user is
// taken as a login name.
bool userIdsExist() { return false; }
bool userExists(const std::string&) { return false; }
bool userNameOf(uint32_t, std::string*) { return false; }

}  // namespace admin
