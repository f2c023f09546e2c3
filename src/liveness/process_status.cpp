// Liveness of a process on this host.
#include <cerrno>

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

}  // namespace tev::liveness

extern "C" TEV_EXPORT int tevGetProcessStatus(uint32_t pid, int64_t creationTime) {
  using tev::platform::ProcessPresence;
  switch (tev::platform::probeProcess(pid)) {
    case ProcessPresence::kGone:
      return TEV_PROCESS_DEAD;
    case ProcessPresence::kNotExaminable:
      return TEV_PROCESS_ALIVE;
    case ProcessPresence::kExaminable:
      break;
  }
  tev::CreationTimes times = tevGetProcessCreationTimes(pid);
  if (!times.ok) {
    // Gone between the two looks: it has ended. Any other failure leaves the question open.
    return tev::platform::lastError() == ESRCH ? TEV_PROCESS_DEAD : TEV_PROCESS_UNDETERMINED;
  }
  return tev::liveness::compareCreationTimes(times.utcField, creationTime);
}
