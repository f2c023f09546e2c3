// SPDX-License-Identifier: MIT
// The liveness of processes this host is asked about again and again, for the Boolean Daemon.
#ifndef TEV_LIVENESS_PROCESS_STATUS_CACHE_H
#define TEV_LIVENESS_PROCESS_STATUS_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "library/tools_export.h"
#include "platform/platform.h"

namespace tev::liveness {

// Gives the status tevGetProcessStatus gives, without reading the process table again for a
// process it has seen. A look by the id (a signal check and a read of /proc/PID/stat) is most of
// what a daemon spends on a question; asked about the same holders over and over, it reads the
// same start time each time. So each process looked at is kept with a handle that follows that
// very process (a pidfd) and the creation time read for it. A process's creation time never
// changes and the handle never comes to name a later process given the same id, so while the
// handle says the process still runs, the kept time is its own; the handle also tells, as the
// look would, whether this process may signal it. Once it has ended, or where the handle cannot
// tell, the next question looks by the id again: no answer is ever given on the handle's word
// that the look would not give.
//
// A process is kept only when the handle, checked after the look, still follows a running
// process: then the look, which went by the id, saw that process and no later one.
//
// Each slot holds one descriptor, so a cache costs up to its slot count in descriptors. Without
// handles (Windows, an old kernel) every question looks by the id.
//
// Thread-safe: each slot has its own mutex, held while its handle is asked or replaced.
class ProcessStatusCache {
 public:
  // A cache of slots processes; with 0 every question looks by the id.
  explicit ProcessStatusCache(size_t slots)
      : count_(slots), slots_(slots > 0 ? std::make_unique<Slot[]>(slots) : nullptr) {}
  ProcessStatusCache(const ProcessStatusCache&) = delete;
  ProcessStatusCache& operator=(const ProcessStatusCache&) = delete;

  // The status of process pid for an owner recorded with creationTime, as tevGetProcessStatus.
  TEV_TOOLS_EXPORT int status(uint32_t pid, int64_t creationTime);

 private:
  struct Slot {
    std::mutex mutex;
    uint32_t pid = 0;
    platform::UniqueFd handle;  // follows the process pid named when it was kept
    std::optional<int64_t> utcField;  // its creation time, when the look could read it
  };

  // The status from the slot's process, when it is pid and its handle can answer.
  std::optional<int> kept(Slot& slot, uint32_t pid, int64_t creationTime);
  // The status from a look by the id, keeping the process in slot when it can be kept.
  int lookUp(Slot& slot, uint32_t pid, int64_t creationTime);

  const size_t count_;
  const std::unique_ptr<Slot[]> slots_;
};

}  // namespace tev::liveness

#endif  // TEV_LIVENESS_PROCESS_STATUS_CACHE_H
