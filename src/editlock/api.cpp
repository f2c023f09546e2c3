// Exported Edit Lock calls: initialise, run the engine under the interrupted-call retry, keep
// the registry of held locks.
#include "editlock/engine.h"
#include "editlock/held_locks.h"
#include "editlock/lock_stake.h"
#include "frame/guard.h"
#include "tev/tev.h"

namespace {

using tev::editlock::runWithRetry;

// Get and steal: the path is recorded before the lock is taken, and the take ends in the registry
// with its outcome, which keeps the entry of any take of the path that succeeded.
int takeLock(const char* path, const char* reason, int action, int exArg, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    int rc = tevInit(nullptr, 1, errMsg);
    if (rc != TEV_OK) return rc;
    bool recorded = tev::editlock::beginTake(path);
    rc = runWithRetry(path, reason, action, exArg, nullptr, nullptr, errMsg);
    if (recorded) tev::editlock::endTake(path, rc == TEV_OK);
    return rc;
  });
}

template <typename AfterSuccess>
int runAction(const char* path, int action, int exArg, tevLockStake** stakeOut, char** errMsg,
              AfterSuccess afterSuccess) {
  return tev::guardCall(errMsg, [&] {
    int rc = tevInit(nullptr, 1, errMsg);
    if (rc != TEV_OK) return rc;
    rc = runWithRetry(path, nullptr, action, exArg, nullptr, stakeOut, errMsg);
    if (rc == TEV_OK) afterSuccess();
    return rc;
  });
}

void nothingMore() {}

}  // namespace

extern "C" {

TEV_EXPORT int tevGetEditLockEx(const char* path, const char* reason, int exArg, char** errMsg) {
  return takeLock(path, reason, TEV_GET_LOCK, exArg, errMsg);
}
TEV_EXPORT int tevGetEditLock(const char* path, const char* reason, char** errMsg) {
  return tevGetEditLockEx(path, reason, 0, errMsg);
}

TEV_EXPORT int tevStealEditLockEx(const char* path, const char* reason, int exArg,
                                  char** errMsg) {
  return takeLock(path, reason, TEV_STEAL_LOCK, exArg, errMsg);
}
TEV_EXPORT int tevStealEditLock(const char* path, const char* reason, char** errMsg) {
  return tevStealEditLockEx(path, reason, 0, errMsg);
}

TEV_EXPORT int tevReleaseEditLockEx(const char* path, int exArg, char** errMsg) {
  return runAction(path, TEV_RELEASE_LOCK, exArg, nullptr, errMsg,
                   [&] { tev::editlock::removeHeldLock(path); });
}
TEV_EXPORT int tevReleaseEditLock(const char* path, char** errMsg) {
  return tevReleaseEditLockEx(path, 0, errMsg);
}

TEV_EXPORT int tevConfirmEditLockEx(const char* path, int exArg, char** errMsg) {
  return runAction(path, TEV_CONFIRM_LOCK, exArg, nullptr, errMsg, nothingMore);
}
TEV_EXPORT int tevConfirmEditLock(const char* path, char** errMsg) {
  return tevConfirmEditLockEx(path, 0, errMsg);
}

TEV_EXPORT int tevGetEditLockDetailsEx(const char* path, tevLockStake** lockStakeDetails,
                                       int exArg, char** errMsg) {
  return runAction(path, TEV_GET_DETAILS, exArg, lockStakeDetails, errMsg, nothingMore);
}
TEV_EXPORT int tevGetEditLockDetails(const char* path, tevLockStake** lockStakeDetails,
                                     char** errMsg) {
  return tevGetEditLockDetailsEx(path, lockStakeDetails, 0, errMsg);
}

TEV_EXPORT int tevListAllMyEditLocks(void* reserved, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tevInit(nullptr, 1, errMsg); });
}

TEV_EXPORT int tevReleaseAllMyEditLocks(char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    int rc = tevInit(nullptr, 1, errMsg);
    if (rc == TEV_OK) tev::editlock::releaseHeldLocks();
    return rc;
  });
}

TEV_EXPORT void tevFreeLockStake(tevLockStake* chain) { tev::editlock::freeChain(chain); }

TEV_EXPORT int tevIsLockStakeFileName(const char* name) {
  return tev::editlock::isStakeFileName(name) ? 1 : 0;
}

}  // extern "C"
