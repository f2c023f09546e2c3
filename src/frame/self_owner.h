// SPDX-License-Identifier: MIT
// The calling process as an Edit Lock owner.
#ifndef TEV_FRAME_SELF_OWNER_H
#define TEV_FRAME_SELF_OWNER_H

#include <string>

#include "tev/tev.h"

// Builds the owner record of the calling process: a tevOwnerInfo whose texts and process record
// are separate malloc'd blocks, as the Lock-Stake reader makes them. On failure returns the code
// (with its text in the slot) and stores nothing.
int tevBuildSelfOwner(const char* appIdentifier, tevOwnerInfo** out, char** errMsg);

namespace tev {

// Releases a record built by tevBuildSelfOwner.
void freeOwnerInfo(tevOwnerInfo* owner);

// The host name rule: the official name of the host, unless that is a loopback name, in which
// case the name the host gives itself. A hosts file that lists the machine's name after
// "localhost" on the 127.0.0.1 line would otherwise make every host record "localhost" and judge
// the others' owners from its own process table.
std::string chooseHostName(const std::string& given, const std::string& official);

// Whether name is one that every host may give itself and so names no host: "localhost" and
// its kin ("localhost.localdomain", "localhost6", "ip6-localhost", names under ".localhost").
// Letter case is ignored, as host names ignore it.
bool isLoopbackHostName(const std::string& name);

// Warns once per process, on the standard error stream, when the host's own name is such a
// name: its holders' stakes cannot be told from those of any other host that calls itself so.
void warnIfHostNamesNoHost(const char* hostName);

}  // namespace tev

#endif  // TEV_FRAME_SELF_OWNER_H
