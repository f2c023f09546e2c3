// SPDX-License-Identifier: MIT
// Whether a recorded Edit Lock owner still lives.
#ifndef TEV_LIVENESS_LIVENESS_H
#define TEV_LIVENESS_LIVENESS_H

#include <cstdint>
#include <optional>
#include <string>

#include "library/tools_export.h"
#include "tev/tev.h"

// The first place in text where pattern begins, letter case ignored, or null; null when either
// is null. An empty text never matches; an empty pattern matches any non-empty text at once.
const char* tevStrIStr(const char* text, const char* pattern);

namespace tev::liveness {

// The status of a process created at actualTime, for an owner recorded with recordedTime: a
// process created more than a second after the recorded time holds a reused id. Both are compared
// as the 32-bit values the Lock-Stake file carries, by their wrapped difference, and the second of
// grace covers two reads of the boot time that differ by one second.
int compareCreationTimes(int64_t actualTime, int64_t recordedTime);

// The status tevGetProcessStatus gives pid for an owner recorded with creationTime, from one look
// at the process by its id. Where the look read the process's creation time, *utcField is set to
// it, in the form compareCreationTimes takes.
int examineOwner(uint32_t pid, int64_t creationTime, std::optional<int64_t>* utcField);

// The daemon's question about owner: "ProcAlive <pid> <low 32 bits of the time, signed>".
std::string procAliveRequest(const tevProcessId& owner);

// Why the liveness of an owner recorded with hostName by a build of osType cannot be told here,
// or an empty text when it can. A stake that names this host but was written by another system's
// build (the Windows build under Wine, seen from Linux, or the other way round) records a process
// id of that system, which this system's process table does not know, even though both run under
// one host name. A missing or empty osType (an older stake, another writer) names no system.
TEV_TOOLS_EXPORT std::string foreignOwnerReason(const char* hostName, const char* osType);

// Whether an owner lives, as tevIsProcessAlive answers for its process, given the osType its
// stake records (null or empty for none). An owner foreignOwnerReason names gives
// TEV_OWNER_UNKNOWN with that reason as the text. The library must be initialised.
int isOwnerAlive(const tevProcessId& process, const char* osType, int* status, char** errMsg);

// Whether the holder of a Lock-Stake file lives, as isOwnerAlive answers, except where its
// recorded host name names no host: a name every host may give itself ("localhost" and its
// kin), or one that resolves to a loopback address here without being this host's own name.
// Such a holder may run on any host that shares the tree, and this host's process table or
// daemon says nothing about it: TEV_PROCESS_UNDETERMINED, unless this host's process table
// finds it alive (which only ever refuses the lock). The lock's own proof, the holder's liveness
// lock, is the caller's to look at first.
int isHolderAlive(const tevProcessId& process, const char* osType, int* status, char** errMsg);

// Asks the Boolean Daemon of owner's host (an owner on another host, which may be queried).
// With TEV_OK *status is set.
int askOwnerDaemon(const tevProcessId& owner, int* status, char** errMsg);

}  // namespace tev::liveness

#endif  // TEV_LIVENESS_LIVENESS_H
