// SPDX-License-Identifier: MIT
// Whole-file shared and exclusive locks on open files, never waiting.
#ifndef TEV_FILELOCK_FILE_LOCK_H
#define TEV_FILELOCK_FILE_LOCK_H

#include "platform/platform.h"

namespace tev::filelock {

constexpr char kAlreadyLockedText[] = "File is already locked by some other process.";

// The lock of the Lock-Stake files: the open-file-description lock alone. Takes a lock of the
// given mode on descriptor fd (the library initialised), with the result code and slot contract
// of the exported calls.
int acquire(int fd, platform::LockMode mode, char** errMsg);
// Releases whatever lock the open file holds; releasing nothing is TEV_OK.
int release(int fd, char** errMsg);

// The lock of the exported calls: a flock(2) lock and the open-file-description lock together,
// so that programs using either family (flock(1), lockf(3), fcntl) and tev exclude each other.
// A refused request leaves the open file holding what it held before, in both families; when
// that cannot be kept, both are released and the result is TEV_FAILURE with a text saying so.
int acquireBoth(int fd, platform::LockMode mode, char** errMsg);
// Releases both, always both; the result is that of the first release that failed.
int releaseBoth(int fd, char** errMsg);

}  // namespace tev::filelock

#endif  // TEV_FILELOCK_FILE_LOCK_H
