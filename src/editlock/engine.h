// SPDX-License-Identifier: MIT
// The Edit Lock request engine: one action on one path.
#ifndef TEV_EDITLOCK_ENGINE_H
#define TEV_EDITLOCK_ENGINE_H

#include "editlock/kept_stake.h"
#include "editlock/lock_path.h"
#include "editlock/lock_stake.h"
#include "library/tools_export.h"
#include "tev/tev.h"

// Runs one action (TEV_GET_DETAILS .. TEV_RELEASE_IF_DEAD) on path. reason is recorded by
// GET_LOCK and STEAL_LOCK (null: "Not specified"); exArg has no effect; processFilter is read by
// FORCE_RELEASE only; stakeOut is written by GET_DETAILS only (the chain, or null with
// TEV_NO_EDIT_LOCK), the chain then belonging to the caller. Initialises the library when it is
// not yet. A lock that another live process holds is refused at once; a removal, and a take-over
// from a dead holder, try for up to a quarter of a second while readers hold the file. With a
// failure, errno is left as the failure found it (EINTR for the interrupted-call retry).
//
// The directory of path is opened once, and every step of the run works relative to it. A
// symbolic link as the last component of path is not followed: the Lock-Stake file is the link's
// name with ".orvlck" added (the application calls follow links before they call the engine).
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
inline constexpr char kOwnedByOtherText[] = "Edit Lock is owned by some other process.";

// What a caller asks of one run. path is the caller's own form: the texts show it and GET_LOCK
// and STEAL_LOCK record it as filePathUsed. The other fields are those of tevEditLockAction.
struct Request {
  const char* path;
  const char* reason;
  int action;
  const tevProcessId* filter;
  tevLockStake** stakeOut;
  // GET_LOCK and STEAL_LOCK: where the Lock-Stake file this run puts in place is kept, with its
  // liveness lock (its slot allocated before the run); null: nothing is kept, and the holder is
  // judged by its process id alone.
  KeptPtr* keepOut = nullptr;
  // RELEASE_LOCK: the file kept since this process took the lock, released through first. The
  // run closes it whatever it finds, except when readers kept the release from its exclusive
  // lock (TEV_ALREADY_LOCKED): the lock is still held and the file stays open there. null: none.
  KeptStake* kept = nullptr;
  // The look at the target that found it no link, used by the first run instead of its own
  // (runOn: its directory too; runAt: only its status, which may leave dirFd invalid); null:
  // none.
  const FirstLook* look = nullptr;
  // A directory listing showed the Lock-Stake file as a regular file: a run that only reads
  // asks for its status only if its bytes are incomplete (runAt only).
  bool listedRegular = false;
  // GET_DETAILS: the chain is read into arena rather than allocated, and *stakeOut is then the
  // arena's (valid until its next read), not the caller's; null: the caller's.
  ChainArena* arena = nullptr;
  // FORCE_RELEASE of a holder the caller judged dead from its record: the run still refuses
  // when the holder's liveness lock shows it alive (TEV_ALREADY_LOCKED), or hides whether it
  // is (TEV_OWNER_UNKNOWN).
  bool judgedDead = false;
};

// Where a run acts: an open directory (a handle or a directory stream's descriptor, borrowed for
// the run) and the name in it of the file the lock is for. The Lock-Stake file is name + ".orvlck"
// in that directory.
struct LockPlace {
  int dirFd;
  const char* name;
};

// What a run did beyond its result, for a caller that must tell a lock removed from one left.
struct RunNotes {
  // A FORCE_RELEASE with a filter found another holder and left the lock in place (TEV_OK).
  bool leftForFilter = false;
  // A GET_DETAILS found another process's holder proven alive by its liveness lock. Only a run
  // given notes looks.
  bool holderShownAlive = false;
};

// One run at place, with the slot contract of tevEditLockAction. notes may be null.
int runAt(const Request& request, const LockPlace& place, RunNotes* notes, char** errMsg);
// One run on the lock of the file target, whose directory is opened once for the run; target is
// request.path itself, or where the caller's links lead.
int runOn(const Request& request, const char* target, char** errMsg);

// The three repeated while they fail with TEV_SYSTEM_ERROR and EINTR (a signal) or ESTALE (a
// network file system's handle on a file that was replaced), at most 11 runs in all.
int runAtWithRetry(const Request& request, const LockPlace& place, RunNotes* notes,
                   char** errMsg);
int runOnWithRetry(const Request& request, const char* target, char** errMsg);
TEV_TOOLS_EXPORT int runWithRetry(const char* path, const char* reason, int action, int exArg,
                                  const tevProcessId* processFilter, tevLockStake** stakeOut,
                                  char** errMsg);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_ENGINE_H
