// The Edit Lock request engine: one action on one path.
#ifndef TEV_EDITLOCK_ENGINE_H
#define TEV_EDITLOCK_ENGINE_H

#include "tev/tev.h"

// Runs one action (TEV_GET_DETAILS .. TEV_RELEASE_IF_DEAD) on path. reason is recorded by
// GET_LOCK and STEAL_LOCK (null: "Not specified"); exArg has no effect; processFilter is read by
// FORCE_RELEASE only; stakeOut is written by GET_DETAILS only (the chain, or null with
// TEV_NO_EDIT_LOCK), the chain then belonging to the caller. Initialises the library when it is
// not yet. A lock that another live process holds is refused at once; a removal, and a take-over
// from a dead holder, try for up to a quarter of a second while readers hold the file. With a
// failure, errno is left as the failure found it (EINTR for the interrupted-call retry).
int tevEditLockAction(const char* path, const char* reason, int action, int exArg,
                      const tevProcessId* processFilter, tevLockStake** stakeOut, char** errMsg);

// Checks that path may carry an Edit Lock (it is absent, or no directory) and stores a new text,
// path + ".orvlck", through stakePathOut (release with tevFree). Hard links are not refused here:
// only taking a lock refuses them (GET_LOCK, STEAL_LOCK, inside tevEditLockAction), so that a link
// made meanwhile never hides a lock from its owner, an administrator or a listing.
int tevCheckLockPath(const char* path, char** stakePathOut, char** errMsg);

namespace tev::editlock {

// The text of TEV_OWNER_UNKNOWN: whether the holder lives could not be told.
inline constexpr char kOwnerUnknownText[] =
    "The status of the Edit Lock owner could not be conclusively determined";

// tevEditLockAction repeated while it fails with TEV_SYSTEM_ERROR and EINTR, at most 11 runs.
int runWithRetry(const char* path, const char* reason, int action, int exArg,
                 const tevProcessId* processFilter, tevLockStake** stakeOut, char** errMsg);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_ENGINE_H
