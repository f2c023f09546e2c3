// SPDX-License-Identifier: MIT
#include "lock_table.h"

#include <cerrno>
#include <iterator>
#include <vector>

#include "frame/creation_time.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tevcompatd {
namespace {

// An undetermined answer counts as alive: a lock is handed on only when its holder is known to
// have ended.
bool ended(uint32_t pid, int64_t creationTime) {
  return tevGetProcessStatus(pid, creationTime) == TEV_PROCESS_DEAD;
}

Verdict refused(std::string message) { return Verdict{false, std::move(message)}; }

}  // namespace

const LockTable::Holder* LockTable::liveHolder(const std::string& path) {
  auto found = holders_.find(path);
  if (found == holders_.end()) return nullptr;
  if (ended(found->second.pid, found->second.creationTime)) {
    erase(found);
    return nullptr;
  }
  return &found->second;
}

void LockTable::dropEndedHolders() {
  for (auto it = holders_.begin(); it != holders_.end();) {
    auto next = std::next(it);
    if (ended(it->second.pid, it->second.creationTime)) erase(it);
    it = next;
  }
}

bool LockTable::full(const std::string& path) const {
  return holders_.size() >= kMaxLocks || pathBytes_ + path.size() > kMaxPathBytes;
}

void LockTable::erase(std::unordered_map<std::string, Holder>::iterator at) {
  pathBytes_ -= at->first.size();
  holders_.erase(at);
}

Verdict LockTable::lock(const std::string& path, uint32_t pid) {
  const Holder* holder = liveHolder(path);
  if (holder != nullptr) {
    // A live holder with the asker's id is the asker itself: one id names one live process.
    if (holder->pid == pid) return Verdict{true, ""};
    // The client reports "already locked" only when the message's last capital R begins these
    // words, so nothing after them may hold one.
    return refused("Requested lock is held by process " + std::to_string(holder->pid));
  }
  tev::CreationTimes times = tevGetProcessCreationTimes(pid);
  if (!times.ok) {
    int err = tev::platform::lastError();
    return refused(err == ESRCH || err == ENOENT
                       ? "No process " + std::to_string(pid) + " runs on this host"
                       : "The creation time of process " + std::to_string(pid) +
                             " cannot be read");
  }
  if (full(path)) dropEndedHolders();
  if (full(path)) return refused("The lock table is full");
  holders_.emplace(path, Holder{pid, times.utcField});
  pathBytes_ += path.size();
  return Verdict{true, ""};
}

Verdict LockTable::unlock(const std::string& path, uint32_t pid) {
  const Holder* holder = liveHolder(path);
  if (holder == nullptr) return refused("The path is not locked");
  if (holder->pid != pid) {
    return refused("The lock is held by process " + std::to_string(holder->pid));
  }
  erase(holders_.find(path));
  return Verdict{true, ""};
}

}  // namespace tevcompatd
