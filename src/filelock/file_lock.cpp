#include "filelock/file_lock.h"

#include <cerrno>

#include "frame/errors.h"

namespace tev::filelock {
namespace {

// A descriptor that is not open fails with the C library's text (a bad file descriptor); the
// lock call itself is then not made.
int checkOpen(int fd, char** errMsg) {
  int err = platform::checkFdOpen(fd);
  return err == 0 ? TEV_OK : setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
}

}  // namespace

int acquire(int fd, platform::LockMode mode, char** errMsg) {
  int rc = checkOpen(fd, errMsg);
  if (rc != TEV_OK) return rc;
  int err = platform::lockWholeFile(fd, mode);
  if (err == 0) return TEV_OK;
  if (err == EAGAIN) return tevSetErrMsg(TEV_ALREADY_LOCKED, kAlreadyLockedText, errMsg);
  platform::setLastError(err);
  return tevSetSystemErrMsg(static_cast<uint32_t>(err), errMsg);
}

int release(int fd, char** errMsg) {
  int rc = checkOpen(fd, errMsg);
  if (rc != TEV_OK) return rc;
  int err = platform::unlockWholeFile(fd);
  if (err == 0) return TEV_OK;
  platform::setLastError(err);
  return tevSetSystemErrMsg(static_cast<uint32_t>(err), errMsg);
}

}  // namespace tev::filelock
