// Whole-file shared and exclusive locks on open files, never waiting.
#ifndef TEV_FILELOCK_FILE_LOCK_H
#define TEV_FILELOCK_FILE_LOCK_H

#include "platform/platform.h"

namespace tev::filelock {

constexpr char kAlreadyLockedText[] = "File is already locked by some other process.";

// Takes a lock of the given mode on descriptor fd (the library initialised), with the result
// code and slot contract of the exported calls.
int acquire(int fd, platform::LockMode mode, char** errMsg);
// Releases whatever lock the open file holds; releasing nothing is TEV_OK.
int release(int fd, char** errMsg);

}  // namespace tev::filelock

#endif  // TEV_FILELOCK_FILE_LOCK_H
