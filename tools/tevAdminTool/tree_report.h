// SPDX-License-Identifier: MIT
// What list and release print while they walk a tree: the library's report lines, with every
// name escaped as shown() escapes it, so that one lock is one line whatever its path holds, and
// with the holder's liveness (ALIVE, DEAD or UNKNOWN) as a last column where the command asks
// for it. A release without --force and a listing ask anyway; a forced release does not.
#ifndef TEV_TOOLS_ADMIN_TREE_REPORT_H
#define TEV_TOOLS_ADMIN_TREE_REPORT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "editlock/hierarchy.h"
#include "editlock/liveness_cache.h"
#include "lock_selection.h"
#include "progress.h"
#include "tev/tev.h"

namespace admin {

// The line after the SUMMARY line when parts of the tree (each named on standard error) were not
// walked: locks in them were not found (what: "found") or not released ("released").
std::string notWalkedSummary(int parts, const std::string& shownDir, const char* what);

// The holder's liveness in one word, asked through the walk's cache; osType is the one its stake
// records. A question that fails is "UNKNOWN" with its text in *why (else *why is cleared).
const char* livenessWord(tev::editlock::LivenessCache& liveness, const tevProcessId& holder,
                         const char* osType, std::string* why);

// A holder as its stake recorded it, kept beyond the walk's call: the question about it may be
// answered after the stake it came from is gone.
struct RecordedHolder {
  RecordedHolder(const tevProcessId& holder, const char* osType);
  // A view of the record, valid while it lives.
  tevProcessId id() const;

  std::string host;
  uint32_t pid = 0;
  int64_t creationTime = 0;
  std::string osType;
};

enum class ReportKind {
  kList,              // what is there
  kRelease,           // what is there, then what could not be released
  kDryRunIfDead,      // what a release of the dead owners' locks would do
  kDryRunForce,       // what a forced release would do
};

// Every report line is held until the question it needs has been answered, and the lines go out
// in the order the walk found them: the walk goes on meanwhile, and the questions about the
// owners it has found are asked side by side on the cache's threads. At most kMostHeld lines are
// held; past that the walk waits for the first one's answer.
//
// Not thread-safe; one per walk, used on the walk's thread.
class TreeReport : public tev::editlock::WalkReport {
 public:
  static constexpr size_t kMostHeld = 10000;

  // liveness: the walk's cache, or null for no liveness column. progress: what shows how far the
  // walk has come, or null.
  TreeReport(ReportKind kind, const tevProcessId* filter,
             tev::editlock::LivenessCache* liveness, Progress* progress = nullptr);

  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override;
  void malformedStake(const std::string& lockedPath) override;
  void readFailed(const std::string& lockedPath, const char* text) override;
  void releaseFailed(const std::string& lockedPath, const char* text) override;
  void directoryFailed(const std::string& path, const char* text) override;
  bool narrows() const override { return selection_.narrows(); }
  bool wants(const std::string& lockedPath, const tevLockStake& chain) override;
  // Selects by login name, application and age too, from now on.
  void narrowTo(const LockSelection& selection) { selection_ = selection; }
  void entriesRead(size_t count) override;
  // Waits for every answer still outstanding and prints every line still held: to be called once
  // the walk has ended.
  void finish();

  // For a dry run, once finished: the locks that would be released, and those that would be left.
  int wouldRelease() const { return wouldRelease_; }
  int wouldLeave() const { return wouldLeave_; }

 protected:
  // The holder's liveness word, asked through the walk's cache (waiting for the answer); a host
  // whose owners' liveness cannot be told is named on standard error, once. Needs the cache.
  std::string livenessOf(const tevProcessId& holder, const char* osType);
  // Runs write, which prints, out of the progress line's way.
  void print(const std::function<void()>& write);
  Progress* progress() const { return progress_; }

 private:
  struct Held {
    std::function<void()> show;
    std::shared_ptr<const RecordedHolder> holder;  // whose answer show needs, or null
  };

  // Holds show until the answer about holder (when given) is in, then runs it in turn.
  void hold(std::function<void()> show, std::shared_ptr<const RecordedHolder> holder = nullptr);
  // Shows the held lines in turn while their answers are in; with waitForAll, or while more
  // than kMostHeld are held, waits for the answers.
  void release(bool waitForAll);
  void showLock(const std::string& lockedPath, std::string line, const RecordedHolder* holder);
  void showReleaseFailed(const std::string& lockedPath, const std::string& text);
  std::string statusColumn(const tevProcessId& holder, const char* osType);
  // The dry run's verdict for a lock whose owner has this liveness word, counted.
  std::string verdict(bool released, const std::string& why);
  // A release's line is held back until the walk has tried the release, so that a lock left in
  // place is one line that says why; any other report prints it first.
  void holdBack(const std::string& lockedPath, const std::string& line, const std::string& why);
  void flush();
  void printLine(const std::string& line);

  const ReportKind kind_;
  const tevProcessId* const filter_;
  tev::editlock::LivenessCache* const liveness_;
  LockSelection selection_;
  Progress* const progress_;
  std::deque<Held> held_;
  std::set<std::string> hostsWarned_;
  int wouldRelease_ = 0;
  int wouldLeave_ = 0;
  std::string heldPath_;
  std::string heldLine_;
  std::string heldWhy_;  // why the lock would stay, when the release is refused
};

// The first walk of a release of dead owners' locks: it only starts the questions about the
// owners of the locks the release will meet, so that the release, walking the tree again, finds
// their answers in and acts on each lock as it reaches it.
class OwnerPrefetch : public tev::editlock::WalkReport {
 public:
  // selection: the release's, so that only the owners of the locks it will act on are asked.
  OwnerPrefetch(tev::editlock::LivenessCache& liveness, Progress* progress,
                const LockSelection& selection)
      : liveness_(liveness), progress_(progress), selection_(selection) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override;
  bool narrows() const override { return selection_.narrows(); }
  bool wants(const std::string& lockedPath, const tevLockStake& chain) override {
    return selection_.selectsLockOn(lockedPath, chain);
  }
  void malformedStake(const std::string&) override {}
  void readFailed(const std::string&, const char*) override {}
  void releaseFailed(const std::string&, const char*) override {}
  void directoryFailed(const std::string&, const char*) override {}
  void entriesRead(size_t count) override;

 private:
  tev::editlock::LivenessCache& liveness_;
  Progress* const progress_;
  const LockSelection selection_;
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_TREE_REPORT_H
