// SPDX-License-Identifier: MIT
// A Lock-Stake file this process created, kept open while it holds the lock, so that the release
// need not open, lock and read again a file it wrote itself.
//
// A kept file holds no whole-file lock while kept: readers must be able to read it. The release
// takes its exclusive lock, then checks through the lock's directory that the Lock-Stake name
// still names this file and reads its bytes again, since another host or another build may have
// replaced the file or rewritten it in place meanwhile; only when both hold does it remove the
// file through the kept descriptor's lock. Anything else and it closes the kept file and runs as
// if nothing had been kept. The descriptor is recorded like a run's (RunFd), so that a child
// forked without exec closes its copy.
#ifndef TEV_EDITLOCK_KEPT_STAKE_H
#define TEV_EDITLOCK_KEPT_STAKE_H

#include <memory>
#include <string>

#include "editlock/run_fd.h"

namespace tev::editlock {

// At most this many Lock-Stake files are kept open at once: a process holding more locks
// releases the others as before, and the descriptors it may open stay its own.
inline constexpr int kMaxKeptStakes = 64;

// Thread safety: belongs to one holder at a time, the registry entry of its path or the one run
// that took it out of the registry to release the lock.
struct KeptStake {
  RunFd fd;
  std::string bytes;  // what this process wrote into it
  platform::FileId id;  // the file's identity, by which a release through another path finds it
  // The lock's directory, opened when the lock was taken, and the name of the locked file in it,
  // so that the release need not look the path up again; an invalid dir where the take could
  // not keep it (a path through links), and the release then looks.
  platform::UniqueFd dir;
  std::string name;
};
using KeptPtr = std::unique_ptr<KeptStake>;

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_KEPT_STAKE_H
