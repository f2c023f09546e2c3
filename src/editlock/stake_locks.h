// SPDX-License-Identifier: MIT
// The system locks on a Lock-Stake file, on the ranges stake_ranges.h fixes: the stake range
// that guards reading and changing it, and the liveness range by which a holder proves itself
// alive to every process that can open the file.
//
// Thread safety: plain calls on descriptors, which belong to their callers.
#ifndef TEV_EDITLOCK_STAKE_LOCKS_H
#define TEV_EDITLOCK_STAKE_LOCKS_H

#include "platform/platform.h"

namespace tev::editlock {

// The stake range, never waiting: 0, EAGAIN while another open file holds a conflicting lock,
// or the error number.
int lockStake(int fd, platform::LockMode mode);
int unlockStake(int fd);
// The same exclusive lock, trying again for a short while (at most a quarter of a second) when
// readers hold shared ones, with no lock held in between.
int lockStakePatiently(int fd);
// Whether the exclusive stake lock fd holds still holds, asked through fd where a network file
// system asks its server (platform::confirmRangeLock): NFS forgets the locks of a client cut
// off for longer than the server's lease, and another client may hold the lock by then. 0 while
// the lock holds, else the error number.
int confirmExclusiveStake(int fd);

// The holder's shared lock on the liveness range, taken before its Lock-Stake file can be seen,
// and given up only by the release (or the end of the process). A try that meets another
// process's look at the range is made again for a short while. 0 or the error number.
int holdLiveness(int fd);
int dropLiveness(int fd);

// What the liveness range of the open Lock-Stake file fd says about its holder.
enum class HolderProof {
  kAlive,     // a holder's lock is on it
  kNoProof,   // nothing is, or the system cannot tell: the holder is judged as before
  kHidden,    // a wider lock stayed on it (an older build, a user's whole-file lock)
};
HolderProof lookForHolder(int fd);
// One look, for a report rather than a decision: a wider lock in the way is no proof
// (kNoProof) instead of being waited out.
HolderProof glanceForHolder(int fd);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_STAKE_LOCKS_H
