// SPDX-License-Identifier: MIT
#include "liveness/process_status_cache.h"

#include "liveness/liveness.h"
#include "tev/tev.h"

namespace tev::liveness {

using platform::ProcessPresence;

int ProcessStatusCache::status(uint32_t pid, int64_t creationTime) {
  if (count_ == 0) return tevGetProcessStatus(pid, creationTime);
  // Ids with the same remainder share a slot and displace each other: with 8 slots, 9 and 17 both
  // use slot 1.
  Slot& slot = slots_[pid % count_];
  if (std::optional<int> answer = kept(slot, pid, creationTime)) return *answer;
  return lookUp(slot, pid, creationTime);
}

std::optional<int> ProcessStatusCache::kept(Slot& slot, uint32_t pid, int64_t creationTime) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.handle.valid() || slot.pid != pid) return std::nullopt;
  switch (platform::presenceOf(slot.handle)) {
    case ProcessPresence::kNotExaminable:
      return TEV_PROCESS_ALIVE;
    case ProcessPresence::kExaminable:
      // The answer depends on the owner's record: with 1000 kept, an owner recorded at 999 is
      // alive (difference 1), one at 990 dead (10).
      if (slot.utcField) return compareCreationTimes(*slot.utcField, creationTime);
      return std::nullopt;
    case ProcessPresence::kGone:
      break;
  }
  // Ended: the id may already be another process's, which only a look by the id can tell.
  slot.handle.reset();
  return std::nullopt;
}

int ProcessStatusCache::lookUp(Slot& slot, uint32_t pid, int64_t creationTime) {
  platform::UniqueFd handle;
  // Opened before the look: opened after it, the handle could follow a later process given the id
  // and be kept with the earlier one's time.
  bool followed = platform::openProcessHandle(pid, &handle) == 0;
  std::optional<int64_t> utcField;
  // The slot's mutex is not held here, so threads may look for one slot at once; the last to store
  // wins.
  int answer = examineOwner(pid, creationTime, &utcField);
  if (followed && platform::presenceOf(handle) != ProcessPresence::kGone) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.pid = pid;
    slot.handle = std::move(handle);
    slot.utcField = utcField;
  }
  return answer;
}

}  // namespace tev::liveness
