// SPDX-License-Identifier: MIT
// Exported whole-file lock calls: check the handle, initialise, run the lock routine.
#include "filelock/file_lock.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "tev/tev.h"

namespace {

using tev::platform::LockMode;

// The handle check comes before initialisation, so a bad handle is refused even when the library
// cannot initialise.
template <typename Op>
int onDescriptor(int fd, char** errMsg, Op op) {
  // Only a negative number is refused here. A non-negative descriptor that is not open passes and
  // fails later in the lock call.
  if (fd < 0) return tevSetErrMsg(TEV_BAD_HANDLE, "Invalid file handle", errMsg);
  return tev::guardCall(errMsg, [&] {
    // Each call goes through tevInit; when that fails, its code is returned unchanged and no lock
    // is tried.
    int rc = tevInit(nullptr, 1, errMsg);
    return rc != TEV_OK ? rc : op(fd);
  });
}

// Reduces the stream to its descriptor, so a lock taken through a FILE* can be released through
// the descriptor call and the other way round.
template <typename Op>
int onStream(FILE* stream, char** errMsg, Op op) {
  return onDescriptor(tev::platform::streamFd(stream), errMsg, op);
}

// Building the lambda locks nothing. It runs only after onDescriptor has checked the handle and
// initialised.
auto acquireShared(char** errMsg) {
  return [errMsg](int fd) { return tev::filelock::acquireBoth(fd, LockMode::kShared, errMsg); };
}
auto acquireExclusive(char** errMsg) {
  return [errMsg](int fd) { return tev::filelock::acquireBoth(fd, LockMode::kExclusive, errMsg); };
}
// One routine serves all four release calls, because releaseBoth drops whatever mode is held:
// tevReleaseReadLock_fd also gives up an exclusive lock.
auto releaseAny(char** errMsg) {
  return [errMsg](int fd) { return tev::filelock::releaseBoth(fd, errMsg); };
}

}  // namespace

extern "C" {

// On a file that already holds the exclusive lock this converts it to a shared one, since locks do
// not nest; one release then drops it.
TEV_EXPORT int tevGetReadLock_fd(int fd, char** errMsg) {
  return onDescriptor(fd, errMsg, acquireShared(errMsg));
}
TEV_EXPORT int tevGetReadLock_FILE(FILE* stream, char** errMsg) {
  return onStream(stream, errMsg, acquireShared(errMsg));
}
TEV_EXPORT int tevGetWriteLock_fd(int fd, char** errMsg) {
  return onDescriptor(fd, errMsg, acquireExclusive(errMsg));
}
TEV_EXPORT int tevGetWriteLock_FILE(FILE* stream, char** errMsg) {
  return onStream(stream, errMsg, acquireExclusive(errMsg));
}
TEV_EXPORT int tevReleaseReadLock_fd(int fd, char** errMsg) {
  return onDescriptor(fd, errMsg, releaseAny(errMsg));
}
TEV_EXPORT int tevReleaseWriteLock_fd(int fd, char** errMsg) {
  return onDescriptor(fd, errMsg, releaseAny(errMsg));
}
TEV_EXPORT int tevReleaseReadLock_FILE(FILE* stream, char** errMsg) {
  return onStream(stream, errMsg, releaseAny(errMsg));
}
TEV_EXPORT int tevReleaseWriteLock_FILE(FILE* stream, char** errMsg) {
  return onStream(stream, errMsg, releaseAny(errMsg));
}

}  // extern "C"
