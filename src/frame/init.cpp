#include "frame/init.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/install_root.h"
#include "daemon/startup.h"
#include "editlock/held_locks.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "frame/self_owner.h"
#include "platform/platform.h"

namespace tev {
namespace {

// Mutex rules: initMutex guards every variable below while initialisation runs. initDone is
// set, with release order, only after all of them are written; a reader that sees it set under
// its own process id reads them without the mutex, since nothing writes them again in that
// process. A forked child sees a different id and initialises again under the mutex.
std::mutex& initMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::atomic<bool> initDone{false};
std::atomic<uint32_t> initPid{0};
bool exitHandlerRegistered = false;
tevOwnerInfo* self = nullptr;
Settings* currentSettings = nullptr;
// The identifier the completed initialisation recorded, kept for a forked child's new identity.
std::string* recordedAppIdentifier = nullptr;

void tevExitHandler() {
  // A child forked without exec inherits this handler and the parent's registry; the parent's
  // locks are not the child's to release.
  if (!initDone.load(std::memory_order_acquire) ||
      initPid.load(std::memory_order_relaxed) != platform::currentProcessId()) {
    return;
  }
  editlock::releaseHeldLocks();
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

struct OwnerDeleter {
  void operator()(tevOwnerInfo* owner) const { freeOwnerInfo(owner); }
};
using OwnerPtr = std::unique_ptr<tevOwnerInfo, OwnerDeleter>;

// Replaces the process-wide records with the new ones. Nothing here allocates or fails, so a
// failed initialisation never leaves half of them replaced.
void commit(OwnerPtr owner, std::unique_ptr<Settings> newSettings,
            std::unique_ptr<std::string> appId) {
  freeOwnerInfo(self);
  self = owner.release();
  delete currentSettings;
  currentSettings = newSettings.release();
  delete recordedAppIdentifier;
  recordedAppIdentifier = appId.release();
  initPid.store(platform::currentProcessId(), std::memory_order_relaxed);
  initDone.store(true, std::memory_order_release);
}

int initialise(const char* appIdentifier, char** errMsg) {
  // A process whose flag is set under another id is a child forked without exec: it takes its
  // own process identity, keeps the identifier its parent recorded, and holds none of its
  // parent's Edit Locks.
  bool forkedChild = initDone.load(std::memory_order_relaxed);
  if (platform::startNetwork() != 0) {
    return tevSetErrMsg(TEV_SYSTEM_ERROR, "Useable winsock.dll could not be found!", errMsg);
  }
  const char* appId = forkedChild ? recordedAppIdentifier->c_str() : appIdentifier;
  tevOwnerInfo* built = nullptr;
  int rc = tevBuildSelfOwner(appId, &built, errMsg);
  if (rc != TEV_OK) return rc;
  OwnerPtr owner(built);
  auto newSettings = std::make_unique<Settings>(tevBuildSettings());
  auto appIdCopy = std::make_unique<std::string>(owner->appIdentifier);

  makeSureDaemonRuns(errMsg);
  editlock::createHeldLocks();
  if (forkedChild) editlock::forgetHeldLocks();

  // The handler a parent registered is inherited by a forked child and checks whose locks the
  // registry holds, so one registration serves every process.
  if (!exitHandlerRegistered) {
    if (std::atexit(tevExitHandler) != 0) {
      return tevSetErrMsg(TEV_SYSTEM_ERROR, "Initialization failed: atexit function failed",
                          errMsg);
    }
    exitHandlerRegistered = true;
  }
  commit(std::move(owner), std::move(newSettings), std::move(appIdCopy));
  return TEV_OK;
}

}  // namespace

const tevOwnerInfo& selfOwner() { return *self; }
const Settings& settings() { return *currentSettings; }

int initialiseOnce(const char* appIdentifier, char** errMsg) {
  if (initDone.load(std::memory_order_acquire) &&
      initPid.load(std::memory_order_relaxed) == platform::currentProcessId()) {
    return TEV_OK;
  }
  return guardCall(errMsg, [&] {
    std::lock_guard<std::mutex> hold(initMutex());
    if (initDone.load(std::memory_order_relaxed) &&
        initPid.load(std::memory_order_relaxed) == platform::currentProcessId()) {
      return TEV_OK;
    }
    return initialise(appIdentifier, errMsg);
  });
}

}  // namespace tev
