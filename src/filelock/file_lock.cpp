#include "filelock/file_lock.h"

#include <cerrno>
#include <string>

#include "frame/errors.h"

namespace tev::filelock {
namespace {

using platform::LockMode;

// The lock call itself tells whether the descriptor is open, so no separate check is made: a
// descriptor that is not open (EBADF) gets the C library's text for its error number, any other
// failure the system's text. A descriptor open without the access the lock needs (reading for a
// shared lock, writing for an exclusive one) also fails with EBADF on POSIX.
int failure(int err, char** errMsg) {
  if (err == EBADF) return setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
  platform::setLastError(err);
  return tevSetSystemErrMsg(static_cast<uint32_t>(err), errMsg);
}

int refusal(int err, char** errMsg) {
  if (err == EAGAIN) return tevSetErrMsg(TEV_ALREADY_LOCKED, kAlreadyLockedText, errMsg);
  return failure(err, errMsg);
}

// Gives the open file the flock that matches its open-file-description lock again, after a
// refused request changed the flock alone. 0 or the error number.
int matchFlockToOfd(int fd) {
  platform::HeldLock held;
  int err = platform::heldWholeFileLock(fd, &held);
  if (err != 0) return err;
  switch (held) {
    case platform::HeldLock::kShared: return platform::flockWholeFile(fd, LockMode::kShared);
    case platform::HeldLock::kExclusive: return platform::flockWholeFile(fd, LockMode::kExclusive);
    case platform::HeldLock::kNone: break;
  }
  return platform::unflockWholeFile(fd);
}

// The two families could not be brought back into step, so the file keeps neither: a lock that
// only fcntl users see would let flock users in unannounced.
int lostLock(int fd, int err, char** errMsg) {
  platform::unlockWholeFile(fd);
  platform::unflockWholeFile(fd);
  std::string text =
      "The lock was not taken, and the lock this file held before is released as well: ";
  text += err == EAGAIN ? "a flock(2) user locked the file while tev was converting its lock"
                        : platform::errorText(err);
  text += ". The file holds no lock now.";
  return tevSetErrMsg(TEV_FAILURE, text.c_str(), errMsg);
}

}  // namespace

int acquire(int fd, LockMode mode, char** errMsg) {
  int err = platform::lockWholeFile(fd, mode);
  return err == 0 ? TEV_OK : refusal(err, errMsg);
}

int release(int fd, char** errMsg) {
  int err = platform::unlockWholeFile(fd);
  return err == 0 ? TEV_OK : failure(err, errMsg);
}

// The flock comes first and the open-file-description lock second. Shared to shared and
// exclusive to shared never conflict in either family, so a refused shared flock changed nothing.
// Two refusals change the flock alone: an exclusive flock refused while the file held a shared
// one drops it (the kernel removes the old flock before it looks for conflicts), and a refused
// open-file-description lock leaves a flock that the other family does not have. Both are
// mended by setting the flock back to the mode the open-file-description lock still holds; that
// lock is never changed by a refusal, since fcntl checks conflicts before it converts.
int acquireBoth(int fd, LockMode mode, char** errMsg) {
  int err = platform::flockWholeFile(fd, mode);
  if (err == 0) {
    err = platform::lockWholeFile(fd, mode);
    if (err == 0) return TEV_OK;
  } else if (err != EAGAIN || mode == LockMode::kShared) {
    return refusal(err, errMsg);
  }
  int mendErr = matchFlockToOfd(fd);
  return mendErr == 0 ? refusal(err, errMsg) : lostLock(fd, mendErr, errMsg);
}

int releaseBoth(int fd, char** errMsg) {
  int err = platform::unlockWholeFile(fd);
  int flockErr = platform::unflockWholeFile(fd);
  if (err == 0) err = flockErr;
  return err == 0 ? TEV_OK : failure(err, errMsg);
}

}  // namespace tev::filelock
