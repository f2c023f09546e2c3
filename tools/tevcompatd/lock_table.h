// SPDX-License-Identifier: MIT
// The lock table of the older daemon, kept in memory: each path (compared as the text the client
// sent) is held by at most one process of this host. A holder is recorded with its creation time,
// so that a process that has ended loses its locks to the next asker, and a new process that
// happens to get the same id never inherits them.
//
// Used from the event loop's one thread only, so it takes no lock.
#ifndef TEVCOMPATD_LOCK_TABLE_H
#define TEVCOMPATD_LOCK_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tevcompatd {

// The table holds at most this many locks, and paths of at most this many bytes in all; an
// asker beyond either is refused. Every lock belongs to a live process, so only a process that
// takes locks without end fills it.
constexpr size_t kMaxLocks = 100000;
constexpr size_t kMaxPathBytes = 64u << 20;

struct Verdict {
  bool granted = false;
  std::string message;  // the refusal, in the words the client reads
};

class LockTable {
 public:
  // Grants path to pid when nobody else holds it, or when pid holds it already.
  Verdict lock(const std::string& path, uint32_t pid);
  // Releases path when pid holds it.
  Verdict unlock(const std::string& path, uint32_t pid);
  size_t size() const { return holders_.size(); }

 private:
  struct Holder {
    uint32_t pid;
    int64_t creationTime;
  };

  // The live holder of path, or null; a holder that has ended is removed on the way.
  const Holder* liveHolder(const std::string& path);
  void dropEndedHolders();
  bool full(const std::string& path) const;
  void erase(std::unordered_map<std::string, Holder>::iterator at);

  std::unordered_map<std::string, Holder> holders_;
  size_t pathBytes_ = 0;  // the sizes of the paths in holders_
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_LOCK_TABLE_H
