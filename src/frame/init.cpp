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

void exitHandler() {
  // A child forked without exec inherits this handler and the parent's registry; the parent's
  // locks are not the child's to release.
  if (!initDone.load(std::memory_order_acquire) ||
      initPid.load(std::memory_order_relaxed) != platform::currentProcessId()) {
    return;
  }
  editlock::releaseHeldLocks();
}

// Step 5: the local Boolean Daemon. A daemon that cannot be started is no failure; its text is
// shown only where the installation asks for it, and the caller's slot is left as it was.
void makeSureDaemonRuns(char** errMsg) {
  char* text = nullptr;
  char** slot = errMsg != nullptr ? &text : nullptr;
  if (daemon::ensureDaemonRuns(slot) == TEV_OK || text == nullptr) return;
  if (cmnGetInstallRootRequired() != 0) std::fprintf(stderr, "%s\n", text);
  dropText(&text);
}

int initialise(const char* appIdentifier, char** errMsg) {
  bool forkedChild = initDone.load(std::memory_order_relaxed);
  if (platform::startNetwork() != 0) {
    return tevSetErrMsg(TEV_SYSTEM_ERROR, "Useable winsock.dll could not be found!", errMsg);
  }
  // A forked child keeps the identifier its parent recorded and takes its own process identity.
  std::string appId = forkedChild ? *recordedAppIdentifier
                                  : std::string(appIdentifier != nullptr ? appIdentifier : "");
  bool hasAppId = forkedChild || appIdentifier != nullptr;
  tevOwnerInfo* owner = nullptr;
  int rc = buildSelfOwner(hasAppId ? appId.c_str() : nullptr, &owner, errMsg);
  if (rc != TEV_OK) return rc;
  auto newSettings = std::make_unique<Settings>(buildSettings());

  makeSureDaemonRuns(errMsg);
  editlock::createHeldLocks();
  if (forkedChild) editlock::forgetHeldLocks();

  if (!exitHandlerRegistered) {
    if (std::atexit(exitHandler) != 0) {
      freeOwnerInfo(owner);
      return tevSetErrMsg(TEV_SYSTEM_ERROR, "Initialization failed: atexit function failed",
                          errMsg);
    }
    exitHandlerRegistered = true;
  }

  freeOwnerInfo(self);
  self = owner;
  delete currentSettings;
  currentSettings = newSettings.release();
  auto appIdCopy = std::make_unique<std::string>(owner->appIdentifier);
  delete recordedAppIdentifier;
  recordedAppIdentifier = appIdCopy.release();
  initPid.store(platform::currentProcessId(), std::memory_order_relaxed);
  initDone.store(true, std::memory_order_release);
  return TEV_OK;
}

}  // namespace

const tevOwnerInfo& selfOwner() { return *self; }
const Settings& settings() { return *currentSettings; }

}  // namespace tev

extern "C" TEV_EXPORT int tevInit(const char* appIdentifier, int reserved, char** errMsg) {
  using namespace tev;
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
