// SPDX-License-Identifier: MIT
// What list and release print while they walk a tree: the library's report lines, with every
// name escaped as shown() escapes it, so that one lock is one line whatever its path holds, and
// with the holder's liveness (ALIVE, DEAD or UNKNOWN) as a last column where the command asks
// for it. A release without --force and a listing ask anyway; a forced release does not.
#ifndef TEV_TOOLS_ADMIN_TREE_REPORT_H
#define TEV_TOOLS_ADMIN_TREE_REPORT_H

#include <set>
#include <string>

#include "editlock/hierarchy.h"
#include "editlock/liveness_cache.h"
#include "lock_selection.h"
#include "tev/tev.h"

namespace admin {

// The line after the SUMMARY line when parts of the tree (each named on standard error) were not
// walked: locks in them were not found (what: "found") or not released ("released").
std::string notWalkedSummary(int parts, const std::string& shownDir, const char* what);

// The holder's liveness in one word, asked through the walk's cache; osType is the one its stake
// records. A question that fails is "UNKNOWN" with its text in *why (else *why is cleared).
const char* livenessWord(tev::editlock::LivenessCache& liveness, const tevProcessId& holder,
                         const char* osType, std::string* why);

enum class ReportKind {
  kList,              // what is there
  kRelease,           // what is there, then what could not be released
  kDryRunIfDead,      // what a release of the dead owners' locks would do
  kDryRunForce,       // what a forced release would do
};

// Not thread-safe; one per walk.
class TreeReport : public tev::editlock::WalkReport {
 public:
  // liveness: the walk's cache, or null for no liveness column.
  TreeReport(ReportKind kind, const tevProcessId* filter,
             tev::editlock::LivenessCache* liveness);

  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override;
  void malformedStake(const std::string& lockedPath) override;
  void readFailed(const std::string& lockedPath, const char* text) override;
  void releaseFailed(const std::string& lockedPath, const char* text) override;
  void directoryFailed(const std::string& path, const char* text) override;
  bool narrows() const override { return selection_.narrows(); }
  bool wants(const std::string& lockedPath, const tevLockStake& chain) override;
  // Selects by login name, application and age too, from now on.
  void narrowTo(const LockSelection& selection) { selection_ = selection; }
  // Prints the line still held back: to be called once the walk has ended.
  void finish();

  // For a dry run: the locks that would be released, and those that would be left.
  int wouldRelease() const { return wouldRelease_; }
  int wouldLeave() const { return wouldLeave_; }

 protected:
  // The holder's liveness word, asked through the walk's cache; a host whose owners' liveness
  // cannot be told is named on standard error, once. Needs the cache.
  std::string livenessOf(const tevProcessId& holder, const char* osType);

 private:
  std::string statusColumn(const tevProcessId& holder, const char* osType);
  // The dry run's verdict for a lock whose owner has this liveness word, counted.
  std::string verdict(bool released, const std::string& why);
  // A release's line is held back until the walk has tried the release, so that a lock left in
  // place is one line that says why; any other report prints it first.
  void holdBack(const std::string& lockedPath, const std::string& line, const std::string& why);
  void flush();

  const ReportKind kind_;
  const tevProcessId* const filter_;
  tev::editlock::LivenessCache* const liveness_;
  LockSelection selection_;
  std::set<std::string> hostsWarned_;
  int wouldRelease_ = 0;
  int wouldLeave_ = 0;
  std::string heldPath_;
  std::string heldLine_;
  std::string heldWhy_;  // why the lock would stay, when the release is refused
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_TREE_REPORT_H
