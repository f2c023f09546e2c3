// SPDX-License-Identifier: MIT
// The lock table of the older daemon, kept in memory: each path (compared as the text the client
// sent) is held by at most one process of this host. A holder is recorded with its creation time,
// so that a process that has ended loses its locks to the next asker, and a new process that
// happens to get the same id never inherits them.
//
// Locks are also filed by holding process, so that the locks of processes that have ended are
// found a few processes at a time (dropSomeEnded), never by a walk of the whole table while a
// client waits; and they are counted by the user who asked, so that one user cannot fill the
// table for everyone.
//
// Used from the event loop's one thread only, so it takes no lock.
#ifndef TEVCOMPATD_LOCK_TABLE_H
#define TEVCOMPATD_LOCK_TABLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tevcompatd {

// The table holds at most this many locks, and paths of at most this many bytes in all; an
// asker beyond either is refused. A user other than root holds at most kMaxLocksPerUser.
constexpr size_t kMaxLocks = 100000;
constexpr size_t kMaxPathBytes = 64u << 20;
constexpr size_t kMaxLocksPerUser = 10000;

struct Verdict {
  bool granted = false;
  std::string message;  // the refusal, in the words the client reads
};

class LockTable {
 public:
  // Grants path to pid, asked by user uid, when nobody else holds it, or when pid holds it
  // already. Whether uid may ask for pid is the caller's to decide.
  Verdict lock(const std::string& path, uint32_t pid, uint32_t uid);
  // Releases path when pid holds it.
  Verdict unlock(const std::string& path, uint32_t pid);
  // Looks at up to budget holding processes, going round the table from where the last look
  // stopped, and drops the locks of those that have ended.
  void dropSomeEnded(size_t budget);
  size_t size() const { return holders_.size(); }

 private:
  struct ProcessKey {
    uint32_t pid = 0;
    int64_t creationTime = 0;
    bool operator<(const ProcessKey& o) const {
      return pid != o.pid ? pid < o.pid : creationTime < o.creationTime;
    }
  };
  struct Holder {
    ProcessKey process;
    uint32_t uid;  // who asked for the lock
  };
  using Holders = std::unordered_map<std::string, Holder>;
  // The paths each process holds, as the keys in holders_ (which stay where they are until the
  // entry is erased).
  using Processes = std::map<ProcessKey, std::unordered_set<const std::string*>>;

  // The live holder of path, or null; a holder that has ended is removed on the way.
  const Holder* liveHolder(const std::string& path);
  bool full(const std::string& path, uint32_t uid) const;
  void erase(Holders::iterator at);
  void dropProcess(Processes::iterator at);

  Holders holders_;
  Processes processes_;
  std::unordered_map<uint32_t, size_t> locksByUser_;
  size_t pathBytes_ = 0;  // the sizes of the paths in holders_
  ProcessKey cursor_;     // where dropSomeEnded goes on
};

}  // namespace tevcompatd

#endif  // TEVCOMPATD_LOCK_TABLE_H
