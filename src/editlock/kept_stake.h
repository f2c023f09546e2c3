// SPDX-License-Identifier: MIT
// A Lock-Stake file this process put in place, kept open while it holds the lock: its shared lock
// on the liveness range (stake_ranges.h) proves the holder alive to every process that can open
// the file, and the release need not open, lock and read again a file it wrote itself.
//
// A kept file holds no lock on the stake range while kept: readers must be able to read it. The
// release takes its exclusive lock, then checks through the lock's directory that the Lock-Stake
// name still names this file and reads its bytes again, since another host or another build may
// have replaced the file or rewritten it in place meanwhile; only when both hold does it remove
// the file through the kept descriptor's lock. Anything else and it closes the kept file and runs
// as if nothing had been kept. The descriptor is recorded like a run's (RunFd), so that a child
// forked without exec closes its copy.
#ifndef TEV_EDITLOCK_KEPT_STAKE_H
#define TEV_EDITLOCK_KEPT_STAKE_H

#include <memory>
#include <string>

#include "editlock/run_fd.h"

namespace tev::editlock {

struct KeptStake;

// How many Lock-Stake files a process keeps open at once, from its descriptor limit: half the
// numbers from platform::keptDescriptorFloor() up to the limit, or, where the limit leaves none
// there, kLowKeptStakes wherever the system numbers them. A process holding more locks releases
// the others by opening them again, and without a kept file's liveness lock those holders are
// judged by their process ids alone. Read afresh each time: a caller may raise its limit.
int maxKeptStakes();
inline constexpr int kLowKeptStakes = 64;
// Moves the kept file's descriptor to platform::keptDescriptorFloor() or above, where the limit
// allows: callers who wait with select() keep the low numbers.
void moveAboveSelectRange(KeptStake* kept);

// Thread safety: belongs to one holder at a time, the registry entry of its path or the one run
// that took it out of the registry to release the lock.
struct KeptStake {
  RunFd fd;
  std::string bytes;  // what this process wrote into it
  platform::FileId id;  // the file's identity, by which a release through another path finds it
};
using KeptPtr = std::unique_ptr<KeptStake>;

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_KEPT_STAKE_H
