// SPDX-License-Identifier: MIT
#include "library/initialise.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "common/install_root.h"
#include "daemon/startup.h"
#include "editlock/held_locks.h"
#include "editlock/run_fd.h"
#include "editlock/temp_name.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "frame/init.h"
#include "frame/self_owner.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace tev {
namespace {

// Mutex rules: the mutex guards the process records (frame/init.h) and every variable below while
// initialisation runs. initDone is set, with release order, only after all of them are written; a
// reader that sees it set reads them without the mutex, since nothing writes them again until a
// fork. The fork handlers take the mutex around the copy, and the child's handler clears initDone
// and sets forkedChild, so that the child's first call initialises again under the mutex.
//
// Lock order, the fork's prepare handler included: this mutex, then the registry's, then the
// record of run descriptors, then the local-time conversion's (platform::localTime). None of
// them is ever taken while holding one after it.
alignas(std::mutex) unsigned char initMutexStorage[sizeof(std::mutex)];
std::mutex& initMutex() {
  // Made once, in place, and never destroyed: the exit handler may run after statics have gone.
  static std::mutex* m = new (initMutexStorage) std::mutex;
  return *m;
}
std::atomic<bool> initDone{false};
// The process id that completed initialisation, for the exit handler alone.
std::atomic<uint32_t> initPid{0};
bool forkedChild = false;
bool handlersRegistered = false;

void exitHandler() {
  // A child made without the C library's fork (_Fork, a raw clone) runs no fork handler: it
  // inherits this handler and the parent's registry, and the parent's locks are not its to
  // release.
  if (!initDone.load(std::memory_order_acquire) ||
      initPid.load(std::memory_order_relaxed) != platform::currentProcessId()) {
    return;
  }
  editlock::releaseHeldLocks();
  // Other threads may be inside take-overs that exit() ends where they stand.
  editlock::removeTempNamesAtExit();
}

// Around fork: nothing the child needs may be half-changed by another thread at the moment the
// process is copied, and the child keeps no descriptor of a run in flight in the parent.
void prepareFork() {
  initMutex().lock();
  editlock::lockHeldLocksForFork();
  // Before the run descriptors': a temporary name is made while holding both.
  editlock::lockTempNamesForFork();
  editlock::lockRunFdsForFork();
  platform::holdLocalTimeForFork();
}

void afterForkInParent() {
  platform::releaseLocalTimeAfterFork();
  editlock::unlockRunFdsAfterFork();
  editlock::unlockTempNamesAfterFork();
  editlock::unlockHeldLocksAfterFork();
  initMutex().unlock();
}

void afterForkInChild() {
  platform::resetLocalTimeInForkedChild();
  editlock::closeRunFdsInForkedChild();
  editlock::forgetTempNamesInForkedChild();
  editlock::forgetHeldLocksInForkedChild();
  if (initDone.load(std::memory_order_relaxed)) {
    forkedChild = true;
    initDone.store(false, std::memory_order_relaxed);
  }
  // The child's one thread is a copy of the thread that took the mutex, not that thread: the
  // mutex is made anew rather than unlocked by another thread than its locker.
  new (initMutexStorage) std::mutex;
}

// Makes sure the local Boolean Daemon runs. A daemon that cannot be started is no failure: its
// text is shown only where the installation asks for it, and the caller's slot is left as it was.
void makeSureDaemonRuns(char** errMsg) {
  char* text = nullptr;
  char** slot = errMsg != nullptr ? &text : nullptr;
  if (daemon::ensureDaemonRuns(slot) == TEV_OK || text == nullptr) return;
  if (cmnGetInstallRootRequired() != 0) std::fprintf(stderr, "%s\n", text);
  dropText(&text);
}

// The exit handler a parent registered is inherited by a forked child and checks whose locks the
// registry holds; the fork handlers are inherited too. One registration serves every process.
int registerHandlers(char** errMsg) {
  if (handlersRegistered) return TEV_OK;
  if (std::atexit(exitHandler) != 0) {
    return tevSetErrMsg(TEV_SYSTEM_ERROR, "Initialization failed: atexit function failed",
                        errMsg);
  }
  int err = platform::onFork(prepareFork, afterForkInParent, afterForkInChild);
  if (err != 0) {
    return setErrMsg(TEV_SYSTEM_ERROR,
                     "Initialization failed: pthread_atfork function failed. " +
                         platform::errorText(err),
                     errMsg);
  }
  handlersRegistered = true;
  return TEV_OK;
}

struct OwnerDeleter {
  void operator()(tevOwnerInfo* owner) const { freeOwnerInfo(owner); }
};
using OwnerPtr = std::unique_ptr<tevOwnerInfo, OwnerDeleter>;

int initialise(const char* appIdentifier, char** errMsg) {
  if (platform::startNetwork() != 0) {
    return tevSetErrMsg(TEV_SYSTEM_ERROR, "Useable winsock.dll could not be found!", errMsg);
  }
  // A child forked without exec takes its own process identity and keeps the identifier its
  // parent recorded; the fork handler has already emptied its registry.
  const char* appId = forkedChild ? selfOwner().appIdentifier : appIdentifier;
  tevOwnerInfo* built = nullptr;
  int rc = tevBuildSelfOwner(appId, &built, errMsg);
  if (rc != TEV_OK) return rc;
  OwnerPtr owner(built);
  warnIfHostNamesNoHost(owner->process->hostName);
  auto newSettings = std::make_unique<Settings>(tevBuildSettings());

  makeSureDaemonRuns(errMsg);
  editlock::createHeldLocks();
  rc = registerHandlers(errMsg);
  if (rc != TEV_OK) return rc;

  replaceProcessRecords(owner.release(), std::move(newSettings));
  forkedChild = false;
  initPid.store(platform::currentProcessId(), std::memory_order_relaxed);
  initDone.store(true, std::memory_order_release);
  return TEV_OK;
}

}  // namespace

int initialiseOnce(const char* appIdentifier, char** errMsg) {
  if (initDone.load(std::memory_order_acquire)) return TEV_OK;
  return guardCall(errMsg, [&] {
    std::lock_guard<std::mutex> hold(initMutex());
    if (initDone.load(std::memory_order_relaxed)) return TEV_OK;
    return initialise(appIdentifier, errMsg);
  });
}

}  // namespace tev
