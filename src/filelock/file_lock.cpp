// SPDX-License-Identifier: MIT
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

// Sets the flock back to the mode the open-file-description lock holds, after that lock was
// refused to a request whose flock had been granted. 0 or the error number.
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

// Takes the shared flock again after a refused exclusive one, when the file held a read lock:
// the kernel removes the old flock before it looks for conflicts, so the refusal dropped it.
// Where the file system keeps the locks itself (GlusterFS through FUSE, which makes both
// families one lock on its servers) the kernel records none, the refusal dropped nothing, and
// nothing is done. 0 or the error number.
int retakeSharedFlock(int fd) {
  platform::HeldLock held;
  int err = platform::heldWholeFileLock(fd, &held);
  if (err != 0) return err;
  if (held != platform::HeldLock::kShared) return 0;
  return platform::flockWholeFile(fd, LockMode::kShared);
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

// The flock comes first and the open-file-description lock second. A shared flock that the file
// holds already, or that replaces its exclusive one, is never refused, so a refused shared flock
// changed nothing.
// Two refusals change the flock alone, and each is mended: an exclusive flock refused while the
// file held a shared one drops it, and a refused open-file-description lock leaves a flock that
// the other family does not have. fcntl checks conflicts before it converts, so the
// open-file-description lock still holds what it held before in both cases.
int acquireBoth(int fd, LockMode mode, char** errMsg) {
  int err = platform::flockWholeFile(fd, mode);
  int mendErr = 0;
  if (err == EAGAIN && mode == LockMode::kExclusive) {
    mendErr = retakeSharedFlock(fd);
  } else if (err != 0) {
    return refusal(err, errMsg);
  } else {
    err = platform::lockWholeFile(fd, mode);
    if (err == 0) return TEV_OK;
    mendErr = matchFlockToOfd(fd);
  }
  return mendErr == 0 ? refusal(err, errMsg) : lostLock(fd, mendErr, errMsg);
}

int releaseBoth(int fd, char** errMsg) {
  int err = platform::unlockWholeFile(fd);
  int flockErr = platform::unflockWholeFile(fd);
  if (err == 0) err = flockErr;
  return err == 0 ? TEV_OK : failure(err, errMsg);
}

}  // namespace tev::filelock
