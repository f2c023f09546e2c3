// SPDX-License-Identifier: MIT
#include "editlock/retry.h"

#include <cerrno>

#include "editlock/engine.h"
#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

// A signal (EINTR), or a network file system whose handle on a file went stale because another
// client replaced the file (ESTALE): a fresh run opens everything again and sees the new file.
bool isWorthRepeating(int err) { return err == EINTR || err == ESTALE; }

}  // namespace

int retryInterrupted(const std::function<int(char**)>& run, char** errMsg) {
  for (int repeats = 0;; ++repeats) {
    char* text = nullptr;
    int rc = run(errMsg != nullptr ? &text : nullptr);
    int err = platform::lastError();
    if (rc == TEV_SYSTEM_ERROR && isWorthRepeating(err) && repeats < kMaxRepeats) {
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

int runAtWithRetry(const Request& request, const LockPlace& place, RunNotes* notes,
                   char** errMsg) {
  // One reference captured: a std::function keeps so small a callable without allocating, and
  // a walk makes one run for every lock it reads.
  struct {
    const Request& request;
    const LockPlace& place;
    RunNotes* notes;
  } args{request, place, notes};
  return retryInterrupted(
      [&args](char** slot) {
        if (args.notes != nullptr) *args.notes = RunNotes();
        return runAt(args.request, args.place, args.notes, slot);
      },
      errMsg);
}

int runOnWithRetry(const Request& request, const char* target, char** errMsg) {
  // A repeated run looks at everything again.
  Request each = request;
  return retryInterrupted(
      [&](char** slot) {
        int rc = runOn(each, target, slot);
        each.look = nullptr;
        return rc;
      },
      errMsg);
}

}  // namespace tev::editlock
