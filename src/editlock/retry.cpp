#include "editlock/retry.h"

#include <cerrno>

#include "editlock/engine.h"
#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {

int retryInterrupted(const std::function<int(char**)>& run, char** errMsg) {
  for (int repeats = 0;; ++repeats) {
    char* text = nullptr;
    int rc = run(errMsg != nullptr ? &text : nullptr);
    int err = platform::lastError();
    if (rc == TEV_SYSTEM_ERROR && err == EINTR && repeats < kMaxRepeats) {
      dropText(&text);
      continue;
    }
    if (rc != TEV_OK && text != nullptr) {
      *errMsg = text;
    } else {
      dropText(&text);
    }
    platform::setLastError(err);
    return rc;
  }
}

int runWithRetry(const char* path, const char* reason, int action, int exArg,
                 const tevProcessId* processFilter, tevLockStake** stakeOut, char** errMsg) {
  return retryInterrupted(
      [&](char** slot) {
        return tevEditLockAction(path, reason, action, exArg, processFilter, stakeOut, slot);
      },
      errMsg);
}

}  // namespace tev::editlock
