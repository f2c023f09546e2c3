// SPDX-License-Identifier: MIT
// tevAdminTool list: the Edit Locks of a tree with their owners and whether those live, as
// report lines or as JSON.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "editlock/liveness_cache.h"
#include "editlock/lock_stake.h"
#include "exit_status.h"
#include "lock_json.h"
#include "process_filter.h"
#include "progress.h"
#include "shown_text.h"
#include "tree_report.h"
#include "tree_top.h"

namespace admin {
namespace {

// Collects the locks as JSON objects; problems with directories still go to standard error as
// the printed report has them. The questions about the owners are started as the walk finds
// them, and their answers put in once it has ended.
class JsonReport : public TreeReport {
 public:
  JsonReport(const tevProcessId* filter, tev::editlock::LivenessCache& liveness,
             Progress& progress)
      : TreeReport(ReportKind::kList, filter, nullptr, &progress), liveness_(liveness) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    progress()->addLock();
    auto [owner, holder, lockInfo] = tev::editlock::viewOf(chain);
    (void)lockInfo;
    if (holder.hostName != nullptr) {
      liveness_.prefetch(holder, owner.osType);
      asked_.emplace_back(locks_.size(), RecordedHolder(holder, owner.osType));
    }
    locks_.push_back(ownerJson(lockedPath, chain));
  }
  // Puts in the answers, waiting for those still outstanding.
  void addStatuses() {
    for (const auto& [at, holder] : asked_) {
      std::string why;
      nlohmann::ordered_json& lock = locks_[at];
      lock["status"] = livenessWord(liveness_, holder.id(), holder.osType.c_str(), &why);
      if (!why.empty()) putText(lock, "statusError", why.c_str());
    }
    asked_.clear();
  }
  void malformedStake(const std::string& lockedPath) override {
    locks_.push_back(unreadableJson(lockedPath, "Malformed Lock-Stake file"));
  }
  void readFailed(const std::string& lockedPath, const char* text) override {
    locks_.push_back(unreadableJson(lockedPath, text != nullptr ? text : ""));
  }
  // Said in the document too, so that a script never takes a partial listing for a whole one.
  void directoryFailed(const std::string& path, const char* text) override {
    TreeReport::directoryFailed(path, text);
    locks_.push_back(notWalkedJson(path, text != nullptr ? text : ""));
  }
  const nlohmann::ordered_json& locks() const { return locks_; }

 private:
  tev::editlock::LivenessCache& liveness_;
  nlohmann::ordered_json locks_ = nlohmann::ordered_json::array();
  std::vector<std::pair<size_t, RecordedHolder>> asked_;  // where each lock asked about is
};

// The locked paths alone, as recorded, each ended by a NUL byte (for xargs -0): no line of a name
// needs escaping, and no owner is asked about.
class PathsReport : public TreeReport {
 public:
  PathsReport(const tevProcessId* filter, Progress& progress)
      : TreeReport(ReportKind::kList, filter, nullptr, &progress) {}
  void lockFound(const std::string& lockedPath, const tevLockStake&) override {
    printPath(lockedPath);
  }
  void malformedStake(const std::string& lockedPath) override { printPath(lockedPath); }
  void readFailed(const std::string& lockedPath, const char*) override { printPath(lockedPath); }

 private:
  void printPath(const std::string& path) {
    progress()->addLock();
    print([&] {
      std::fwrite(path.data(), 1, path.size(), stdout);
      std::fputc('\0', stdout);
    });
  }
};

int listPaths(const std::string& dir, const tevProcessId* filter) {
  Progress progress(nullptr);
  PathsReport report(filter, progress);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, report, &tally, &text, nullptr);
  report.finish();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, dir);
  return tally.notWalked > 0 ? kExitFailure : kExitOk;
}

int listJson(const std::string& dir, const tevProcessId* filter) {
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  JsonReport report(filter, liveness, progress);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, report, &tally, &text, &liveness);
  report.finish();
  if (rc == TEV_OK) report.addStatuses();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, dir);
  std::printf("%s\n", dumpJson(report.locks()).c_str());
  return tally.notWalked > 0 ? kExitFailure : kExitOk;
}

int listPrinted(const ListOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  TreeReport report(ReportKind::kList, selected, &liveness, &progress);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  if (!options.linesOnly) std::fputs("BEGIN: Edit Locks List\n", stdout);
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, selected, report, &tally, &text,
                                      &liveness);
  report.finish();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, options.dir);
  const int status = tally.notWalked > 0 ? kExitFailure : kExitOk;
  if (options.linesOnly) return status;
  std::fputs("END: Edit Locks List\n\n", stdout);
  ShownFilter shownFilter(filter);
  std::printf("%s\n", tev::editlock::listSummary(tally.count, shownFilter.get(),
                                                 shown(options.dir).c_str())
                          .c_str());
  if (tally.notWalked > 0) {
    std::printf("%s\n", notWalkedSummary(tally.notWalked, shown(options.dir), "found").c_str());
  }
  return status;
}

}  // namespace

int listCommand(const ListOptions& options) {
  int status = checkTreeTop(options.dir);
  if (status != kExitOk) return status;
  ProcessFilter filter;
  const bool filtered = selectsSome(options.who);
  if (filtered) {
    char* text = nullptr;
    int rc = makeFilter(options.who, &filter, &text);
    if (rc != TEV_OK) return reportFailure(rc, &text);
  }
  if (options.nulSeparated) return listPaths(options.dir, filtered ? &filter.id : nullptr);
  if (options.json) return listJson(options.dir, filtered ? &filter.id : nullptr);
  return listPrinted(options, filtered ? &filter : nullptr);
}

}  // namespace admin
