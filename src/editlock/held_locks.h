// The process-wide registry of the paths on which this process holds Edit Locks, released by
// tevReleaseAllMyEditLocks and by the exit handler.
//
// Thread safety: every routine may be called from any thread; one mutex guards the set of paths.
// Releasing calls out into the engine, and never while holding that mutex.
#ifndef TEV_EDITLOCK_HELD_LOCKS_H
#define TEV_EDITLOCK_HELD_LOCKS_H

#include <string>
#include <vector>

namespace tev::editlock {

// Creates the registry once; true when it exists afterwards. It is never destroyed, so that the
// exit handler can use it after every static has gone.
bool createHeldLocks();

// Records path, exactly as given, before its lock is taken: running out of memory afterwards
// would leave a lock that nobody releases. True when this call added the entry, false when it
// was there already or path is null or empty (never recorded). Throws std::bad_alloc.
bool addHeldLock(const char* path);
// Removes the entry for path; true when there was one.
bool removeHeldLock(const char* path);

// Empties the registry without releasing anything: a child forked without exec does not hold
// its parent's locks.
void forgetHeldLocks();
// Releases every recorded path; those whose release fails stay recorded.
void releaseHeldLocks();

// The recorded paths, in no particular order.
std::vector<std::string> heldLockPaths();

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_HELD_LOCKS_H
