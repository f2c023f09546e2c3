// SPDX-License-Identifier: MIT
// Exported Edit Lock calls: initialise, follow a link the caller named to the file it leads to,
// run the engine under the interrupted-call retry, keep the registry of held locks.
#include <string>
#include <utility>

#include "editlock/engine.h"
#include "editlock/held_locks.h"
#include "editlock/lock_path.h"
#include "editlock/lock_stake.h"
#include "frame/guard.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace {

using tev::editlock::Request;

// The file the lock on path is for. A null or empty path and a Lock-Stake name are left for the
// engine to refuse: a link must never turn a refused name into a lockable one.
int lockTarget(const char* path, std::string* target, tev::editlock::FirstLook* look,
               char** errMsg) {
  if (path == nullptr || path[0] == '\0' || tev::editlock::isStakeFileName(path)) return TEV_OK;
  return tev::editlock::resolveLockPath(path, target, look, errMsg);
}

const char* orNull(const char* path, const std::string& target) {
  return path == nullptr ? nullptr : target.c_str();
}

// The file a call's lock is for, and the look at it that found it no link.
struct Target {
  std::string path;
  tev::editlock::FirstLook look;
};

// What every application call does first: initialise, then follow the caller's links.
int prepare(const char* path, Target* target, char** errMsg) {
  int rc = tevInit(nullptr, 1, errMsg);
  target->path = path != nullptr ? path : "";
  if (rc == TEV_OK) rc = lockTarget(path, &target->path, &target->look, errMsg);
  return rc;
}

// Get and steal: the path is recorded before the lock is taken, and the take ends in the registry
// with its outcome, which keeps the entry of any take of the path that succeeded.
int takeLock(const char* path, const char* reason, int action, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    Target target;
    int rc = prepare(path, &target, errMsg);
    if (rc != TEV_OK) return rc;
    const char* held = orNull(path, target.path);
    bool recorded = tev::editlock::beginTake(held);
    tev::editlock::KeptPtr kept;
    Request request{path, reason, action, nullptr, nullptr};
    request.look = &target.look;
    if (recorded) request.keepOut = &kept;
    rc = tev::editlock::runOnWithRetry(request, held, errMsg);
    if (recorded) tev::editlock::endTake(held, rc == TEV_OK, std::move(kept), path);
    return rc;
  });
}

// afterSuccess is given the path of the file the lock is for.
template <typename AfterSuccess>
int runAction(const char* path, int action, tevLockStake** stakeOut, char** errMsg,
              AfterSuccess afterSuccess) {
  return tev::guardCall(errMsg, [&] {
    Target target;
    int rc = prepare(path, &target, errMsg);
    if (rc != TEV_OK) return rc;
    Request request{path, nullptr, action, nullptr, stakeOut};
    request.look = &target.look;
    rc = tev::editlock::runOnWithRetry(request, orNull(path, target.path), errMsg);
    if (rc == TEV_OK) afterSuccess(target.path.c_str());
    return rc;
  });
}

void nothingMore(const char*) {}

// The Lock-Stake file kept for the lock on target, found by the file's identity when the get
// spelled the path another way (a kept file left open would keep a removed stake alive where the
// system frees a name only with its last handle). *keptPath is then the path the get recorded,
// whose entry stays: entries are texts, and the release on exit finds nothing left there.
tev::editlock::KeptPtr keptFor(const Target& target, const char* held, std::string* keptPath) {
  tev::editlock::KeptPtr kept = tev::editlock::takeKept(held);
  if (kept != nullptr || held == nullptr || !tev::editlock::anyKept()) return kept;
  std::string stakeName = target.look.name + tev::editlock::kStakeSuffix;
  tev::platform::FileStatus stake;
  int err = target.look.dirFd.valid()
                ? tev::platform::statAtNoFollow(target.look.dirFd.get(), stakeName.c_str(), &stake)
                : tev::platform::statPathNoFollow(
                      (std::string(held) + tev::editlock::kStakeSuffix).c_str(), &stake);
  return err == 0 ? tev::editlock::takeKeptFile(stake.id, keptPath) : nullptr;
}

// The file whose lock a release under path is for: the one this process took the lock of under
// that name, where the registry knows one (a link since pointed elsewhere must not leave that
// lock held while the release reports success), else where path now leads.
int releaseTarget(const char* path, Target* target, char** errMsg) {
  int rc = tevInit(nullptr, 1, errMsg);
  if (rc != TEV_OK) return rc;
  std::string recorded = tev::editlock::heldUnder(path);
  if (recorded.empty()) return prepare(path, target, errMsg);
  target->path = std::move(recorded);
  return TEV_OK;
}

// A release goes through the Lock-Stake file kept since the get where there is one.
int releaseLock(const char* path, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    Target target;
    int rc = releaseTarget(path, &target, errMsg);
    if (rc != TEV_OK) return rc;
    const char* held = orNull(path, target.path);
    std::string keptPath;
    tev::editlock::KeptPtr kept = keptFor(target, held, &keptPath);
    Request request{path, nullptr, TEV_RELEASE_LOCK, nullptr, nullptr};
    request.kept = kept.get();
    request.look = &target.look;
    rc = tev::editlock::runOnWithRetry(request, held, errMsg);
    if (rc == TEV_OK) tev::editlock::removeHeldLock(target.path.c_str());
    if (rc != TEV_OK && kept != nullptr && kept->fd.valid()) {
      tev::editlock::keepAgain(keptPath.empty() ? held : keptPath.c_str(), std::move(kept));
    }
    return rc;
  });
}

}  // namespace

extern "C" {

// exArg has no effect.
TEV_EXPORT int tevGetEditLockEx(const char* path, const char* reason, int /*exArg*/,
                                char** errMsg) {
  return takeLock(path, reason, TEV_GET_LOCK, errMsg);
}
TEV_EXPORT int tevGetEditLock(const char* path, const char* reason, char** errMsg) {
  return tevGetEditLockEx(path, reason, 0, errMsg);
}

TEV_EXPORT int tevStealEditLockEx(const char* path, const char* reason, int /*exArg*/,
                                  char** errMsg) {
  return takeLock(path, reason, TEV_STEAL_LOCK, errMsg);
}
TEV_EXPORT int tevStealEditLock(const char* path, const char* reason, char** errMsg) {
  return tevStealEditLockEx(path, reason, 0, errMsg);
}

TEV_EXPORT int tevReleaseEditLockEx(const char* path, int /*exArg*/, char** errMsg) {
  return releaseLock(path, errMsg);
}
TEV_EXPORT int tevReleaseEditLock(const char* path, char** errMsg) {
  return tevReleaseEditLockEx(path, 0, errMsg);
}

TEV_EXPORT int tevConfirmEditLockEx(const char* path, int /*exArg*/, char** errMsg) {
  return runAction(path, TEV_CONFIRM_LOCK, nullptr, errMsg, nothingMore);
}
TEV_EXPORT int tevConfirmEditLock(const char* path, char** errMsg) {
  return tevConfirmEditLockEx(path, 0, errMsg);
}

TEV_EXPORT int tevGetEditLockDetailsEx(const char* path, tevLockStake** lockStakeDetails,
                                       int /*exArg*/, char** errMsg) {
  return runAction(path, TEV_GET_DETAILS, lockStakeDetails, errMsg, nothingMore);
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
