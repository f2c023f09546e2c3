// SPDX-License-Identifier: MIT
// This host's users, as --user names them: user_names_posix.cpp and user_names_win32.cpp.
#ifndef TEV_TOOLS_ADMIN_USER_NAMES_H
#define TEV_TOOLS_ADMIN_USER_NAMES_H

#include <cstdint>
#include <string>

namespace admin {

// True where users have numeric ids that name them (not on Windows).
bool userIdsExist();
// True when a user of this host has the login name.
bool userExists(const std::string& name);
// The login name of the user with this id; false when there is none.
bool userNameOf(uint32_t id, std::string* name);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_USER_NAMES_H
