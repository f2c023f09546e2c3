// SPDX-License-Identifier: MIT
// Liveness of a process on this host.
#include <cerrno>
#include <optional>

#include "frame/creation_time.h"
#include "liveness/liveness.h"
#include "platform/platform.h"

namespace tev::liveness {

// A recorded creation time of 17 marks an owner whose time is not to be compared.
constexpr int64_t kAnyCreationTime = 17;

int compareCreationTimes(int64_t actualTime, int64_t recordedTime) {
  if (recordedTime == kAnyCreationTime) return TEV_PROCESS_ALIVE;
  auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(actualTime) -
                                      static_cast<uint32_t>(recordedTime));
  return wrapped > 1 ? TEV_PROCESS_DEAD : TEV_PROCESS_ALIVE;
}

int examineOwner(uint32_t pid, int64_t creationTime, std::optional<int64_t>* utcField) {
  using platform::ProcessPresence;
  ProcessPresence presence = ProcessPresence::kGone;
  platform::ProcessStart start;
  int err = platform::examineProcess(pid, &presence, &start);
  switch (presence) {
    case ProcessPresence::kGone:
      return TEV_PROCESS_DEAD;
    case ProcessPresence::kNotExaminable:
      return TEV_PROCESS_ALIVE;
    case ProcessPresence::kExaminable:
      break;
  }
  if (err != 0) return TEV_PROCESS_UNDETERMINED;
  CreationTimes times = creationTimesOf(start);
  if (!times.ok) return TEV_PROCESS_UNDETERMINED;
  *utcField = times.utcField;
  return compareCreationTimes(times.utcField, creationTime);
}

}  // namespace tev::liveness

// One look at the process: whether it exists, may be examined, and its start, which is turned
// into the UTC-field value exactly as tevGetProcessCreationTimes turns it, so that a process
// compares equal to the time it recorded for itself.
extern "C" TEV_EXPORT int tevGetProcessStatus(uint32_t pid, int64_t creationTime) {
  std::optional<int64_t> utcField;
  return tev::liveness::examineOwner(pid, creationTime, &utcField);
}
