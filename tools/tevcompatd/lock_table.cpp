// SPDX-License-Identifier: MIT
#include "lock_table.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "frame/creation_time.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tevcompatd {
namespace {

// Holding processes looked at when the table is full, before the asker is refused.
constexpr size_t kChecksWhenFull = 64;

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
  const ProcessKey process = found->second.process;
  if (ended(process.pid, process.creationTime)) {
    dropProcess(processes_.find(process));
    return nullptr;
  }
  return &found->second;
}

void LockTable::dropSomeEnded(size_t budget) {
  auto it = processes_.lower_bound(cursor_);
  for (size_t n = std::min(budget, processes_.size()); n > 0; --n) {
    if (it == processes_.end()) it = processes_.begin();
    auto next = std::next(it);
    if (ended(it->first.pid, it->first.creationTime)) dropProcess(it);
    it = next;
  }
  cursor_ = it == processes_.end() ? ProcessKey{} : it->first;
}

bool LockTable::full(const std::string& path, uint32_t uid) const {
  if (holders_.size() >= kMaxLocks || pathBytes_ + path.size() > kMaxPathBytes) return true;
  if (uid == 0) return false;
  auto mine = locksByUser_.find(uid);
  return mine != locksByUser_.end() && mine->second >= kMaxLocksPerUser;
}

void LockTable::erase(Holders::iterator at) {
  auto process = processes_.find(at->second.process);
  if (process != processes_.end()) {
    process->second.erase(&at->first);
    if (process->second.empty()) processes_.erase(process);
  }
  auto mine = locksByUser_.find(at->second.uid);
  if (mine != locksByUser_.end() && --mine->second == 0) locksByUser_.erase(mine);
  pathBytes_ -= at->first.size();
  holders_.erase(at);
}

void LockTable::dropProcess(Processes::iterator at) {
  if (at == processes_.end()) return;
  // erase() takes each path out of the process's set, and the process out of the map with the
  // last one: walk a copy.
  std::vector<const std::string*> paths(at->second.begin(), at->second.end());
  for (const std::string* path : paths) erase(holders_.find(*path));
}

Verdict LockTable::lock(const std::string& path, uint32_t pid, uint32_t uid) {
  const Holder* holder = liveHolder(path);
  if (holder != nullptr) {
    // A live holder with the asker's id is the asker itself: one id names one live process.
    if (holder->process.pid == pid) return Verdict{true, ""};
    // The client reports "already locked" only when the message's last capital R begins these
    // words, so nothing after them may hold one.
    return refused("Requested lock is held by process " + std::to_string(holder->process.pid));
  }
  tev::CreationTimes times = tevGetProcessCreationTimes(pid);
  if (!times.ok) {
    int err = tev::platform::lastError();
    return refused(err == ESRCH || err == ENOENT
                       ? "No process " + std::to_string(pid) + " runs on this host"
                       : "The creation time of process " + std::to_string(pid) +
                             " cannot be read");
  }
  if (full(path, uid)) dropSomeEnded(kChecksWhenFull);
  if (full(path, uid)) {
    return refused(holders_.size() >= kMaxLocks || pathBytes_ + path.size() > kMaxPathBytes
                       ? "The lock table is full"
                       : "The user holds as many locks as one user may (" +
                             std::to_string(kMaxLocksPerUser) + ")");
  }
  const ProcessKey process{pid, times.utcField};
  auto inserted = holders_.emplace(path, Holder{process, uid});
  processes_[process].insert(&inserted.first->first);
  ++locksByUser_[uid];
  pathBytes_ += path.size();
  return Verdict{true, ""};
}

Verdict LockTable::unlock(const std::string& path, uint32_t pid) {
  const Holder* holder = liveHolder(path);
  if (holder == nullptr) return refused("The path is not locked");
  if (holder->process.pid != pid) {
    return refused("The lock is held by process " + std::to_string(holder->process.pid));
  }
  erase(holders_.find(path));
  return Verdict{true, ""};
}

}  // namespace tevcompatd
