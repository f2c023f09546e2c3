// SPDX-License-Identifier: MIT
// Repeating an engine run that a signal interrupted.
#ifndef TEV_EDITLOCK_RETRY_H
#define TEV_EDITLOCK_RETRY_H

#include <functional>

namespace tev::editlock {

// At most this many repeats after the first run.
constexpr int kMaxRepeats = 10;

// Runs run (given a slot of its own) and repeats it at once while it fails with
// TEV_SYSTEM_ERROR and errno EINTR or ESTALE, at most kMaxRepeats times. The text of a run that is
// repeated is released; the final run's text, if it failed, goes to errMsg, which is written
// with nothing else: a text the caller left there is never released. errno is left as the final
// run left it.
int retryInterrupted(const std::function<int(char**)>& run, char** errMsg);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_RETRY_H
