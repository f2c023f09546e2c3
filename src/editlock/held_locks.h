// SPDX-License-Identifier: MIT
// The process-wide registry of the paths on which this process holds Edit Locks, released by
// tevReleaseAllMyEditLocks and by the exit handler.
//
// Thread safety: every routine may be called from any thread; one mutex guards the entries, each a
// path with the count of its takes in flight, whether one of them succeeded, and the Lock-Stake
// file kept open for its release. Releasing calls
// out into the engine, and never while holding that mutex.
#ifndef TEV_EDITLOCK_HELD_LOCKS_H
#define TEV_EDITLOCK_HELD_LOCKS_H

#include <string>
#include <vector>

#include "editlock/kept_stake.h"

namespace tev::editlock {

// Creates the registry once; true when it exists afterwards. It is never destroyed, so that the
// exit handler can use it after every static has gone.
bool createHeldLocks();

// Marks a take of path (exactly as given) as in flight, recording path before its lock is taken:
// running out of memory afterwards would leave a lock that nobody releases. False when path is
// null or empty (never recorded). Throws std::bad_alloc. Each call that returns true is followed
// by one endTake with the same path.
bool beginTake(const char* path);
// Ends a take begun by beginTake. A successful take leaves path recorded as held. A failed one
// removes the entry only when no other take of the path is in flight and none has succeeded:
// of two threads taking one path at once, the one that fails must not drop the winner's entry.
// kept is the Lock-Stake file the take put in place, if any: a successful take keeps it with the
// entry for the release, in place of one the entry kept before (a lock lost and taken again),
// unless maxKeptStakes() are kept; otherwise it is closed, never under the registry's mutex.
// name, when given and other than path, is the caller's name that led to path (a symbolic
// link): a successful take records it, so that a release under that name finds this lock even
// once the link leads elsewhere.
void endTake(const char* path, bool succeeded, KeptPtr kept = nullptr,
             const char* name = nullptr);
// Gives back the file takeKept handed out, after a release that left the lock held (readers
// kept it from the exclusive lock): kept with the entry again if path is still held, else
// closed.
void keepAgain(const char* path, KeptPtr kept);
// Whether this process keeps the Lock-Stake file stake open for a lock it holds.
bool keepsStake(const platform::FileId& stake);
// Takes out the Lock-Stake file kept for path, for a release to use; null when none is kept.
KeptPtr takeKept(const char* path);
// Whether any Lock-Stake file is kept, so that a release through a path under which none is kept
// need look no further when none is.
bool anyKept();
// Takes out the Lock-Stake file kept as the file stake, whatever path it is kept for (a release
// may spell the path another way than the get did), and stores that path in *pathOut; null when
// none is.
KeptPtr takeKeptFile(const platform::FileId& stake, std::string* pathOut);
// The path recorded for the lock this process took under name (a link that led to it), or ""
// when it took none under that name that it still holds. Throws std::bad_alloc.
std::string heldUnder(const char* name);
// After a successful release: path is no longer held. Its entry goes once no take of it is in
// flight. True when there was an entry.
bool removeHeldLock(const char* path);

// Empties the registry without releasing anything: a child forked without exec does not hold
// its parent's locks.
void forgetHeldLocks();
// The fork handlers' part: prepare takes the registry's mutex, so that the child gets the
// registry whole; the parent gives it back; the child empties it under a new mutex, since a child
// forked without exec holds none of its parent's locks.
void lockHeldLocksForFork();
void unlockHeldLocksAfterFork();
void forgetHeldLocksInForkedChild();

// Releases every recorded path with no take in flight (those the takes decide); those whose
// release fails stay recorded.
void releaseHeldLocks();

// The recorded paths, in no particular order.
std::vector<std::string> heldLockPaths();

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_HELD_LOCKS_H
