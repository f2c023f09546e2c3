// SPDX-License-Identifier: MIT
// Whether a host name names the machine the tool runs on.
#ifndef TEV_TOOLS_ADMIN_THIS_HOST_H
#define TEV_TOOLS_ADMIN_THIS_HOST_H

#include <string>

namespace admin {

// The name this host gives itself, for messages.
std::string thisHostName();

// True when name resolves to a loopback address or to an address of one of this machine's own
// interfaces.
bool isThisHost(const std::string& name);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_THIS_HOST_H
