#include "filelock/file_lock.h"

#include <cerrno>

#include "frame/errors.h"

namespace tev::filelock {
namespace {

// The lock call itself tells whether the descriptor is open, so no separate check is made: a
// descriptor that is not open (EBADF) gets the C library's text for its error number, any other
// failure the system's text. A descriptor open without the access the lock needs (reading for a
// shared lock, writing for an exclusive one) also fails with EBADF on POSIX.
int failure(int err, char** errMsg) {
  if (err == EBADF) return setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
  platform::setLastError(err);
  return tevSetSystemErrMsg(static_cast<uint32_t>(err), errMsg);
}

}  // namespace

int acquire(int fd, platform::LockMode mode, char** errMsg) {
  int err = platform::lockWholeFile(fd, mode);
  if (err == 0) return TEV_OK;
  if (err == EAGAIN) return tevSetErrMsg(TEV_ALREADY_LOCKED, kAlreadyLockedText, errMsg);
  return failure(err, errMsg);
}

int release(int fd, char** errMsg) {
  int err = platform::unlockWholeFile(fd);
  return err == 0 ? TEV_OK : failure(err, errMsg);
}

}  // namespace tev::filelock
