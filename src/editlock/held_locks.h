// The process-wide registry of the paths on which this process holds Edit Locks.
#ifndef TEV_EDITLOCK_HELD_LOCKS_H
#define TEV_EDITLOCK_HELD_LOCKS_H

namespace tev::editlock {

// Creates the registry once; true when it exists afterwards.
bool createHeldLocks();
// Empties the registry without releasing anything: a child forked without exec does not hold its
// parent's locks.
void forgetHeldLocks();
// Releases every recorded path; those whose release fails stay recorded.
void releaseHeldLocks();

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_HELD_LOCKS_H
