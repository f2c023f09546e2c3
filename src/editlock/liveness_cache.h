// SPDX-License-Identifier: MIT
// The liveness answers of one walk over a directory hierarchy.
//
// A tree may hold many locks of one owner, and of owners on a host whose daemon does not answer,
// where each question costs up to the daemon's time limits (6 seconds for the greeting, 6 for
// the reply). Within one walk each owner is therefore asked about once, and a host whose daemon
// could not be asked (no connection, no greeting, no reply, an answer that is none) is not asked
// again: every later owner on it gets the first failure's code and text. An owner is its process
// and the osType its stake records: the same process record written by the other system's build
// on this host is another owner, whose liveness cannot be told here. The answers are kept
// for the walk only, since an owner may end and a host come back at any time.
#ifndef TEV_EDITLOCK_LIVENESS_CACHE_H
#define TEV_EDITLOCK_LIVENESS_CACHE_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "library/tools_export.h"
#include "tev/tev.h"

namespace tev::editlock {

// Not thread-safe: it belongs to one walk, which runs on one thread.
class LivenessCache {
 public:
  // liveness::isOwnerAlive's contract: TEV_OK with *status set, or a failure code with its text
  // in errMsg (a new text each call; may be null). osType is the one the owner's stake records
  // (null or empty for none). The library must be initialised.
  TEV_TOOLS_EXPORT int ask(const tevProcessId& owner, const char* osType, int* status,
                           char** errMsg);

  // Records owner as alive for the rest of the walk: its liveness lock was seen on a stake.
  void rememberAlive(const tevProcessId& owner, const char* osType);

  // What releasing a dead owner's lock needs to know: TEV_OK when owner is dead;
  // TEV_ALREADY_LOCKED or TEV_OWNER_UNKNOWN, with the engine's texts, when it lives or whether it
  // does cannot be told; or the failure of the question.
  int requireDead(const tevProcessId& owner, const char* osType, char** errMsg);

 private:
  struct Answer {
    int rc = TEV_OK;
    int status = TEV_PROCESS_UNDETERMINED;
    std::string text;
  };
  using OwnerKey = std::tuple<std::string, uint32_t, int64_t, std::string>;

  int give(const Answer& answer, int* status, char** errMsg) const;

  std::map<OwnerKey, Answer> owners_;
  std::map<std::string, Answer> failedHosts_;
};

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_LIVENESS_CACHE_H
