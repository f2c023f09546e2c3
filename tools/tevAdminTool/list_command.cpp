// SPDX-License-Identifier: MIT
// tevAdminTool list: the Edit Locks of a tree with their owners and whether those live, as a
// table, as report lines or as JSON.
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
#include "lock_table.h"
#include "lock_time.h"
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
    locks_.push_back(lockJson(lockedPath, chain, lockedAtOf(lockedPath)));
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
    notWalked_.push_back(notWalkedJson(path, text != nullptr ? text : ""));
  }
  const nlohmann::ordered_json& locks() const { return locks_; }
  const nlohmann::ordered_json& notWalked() const { return notWalked_; }

 private:
  tev::editlock::LivenessCache& liveness_;
  nlohmann::ordered_json locks_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json notWalked_ = nlohmann::ordered_json::array();
  std::vector<std::pair<size_t, RecordedHolder>> asked_;  // where each lock asked about is
};

// The locks as rows of a table, printed once the walk is done. The owners' liveness is asked
// only when the STATUS column is shown: each question is started as the walk finds its lock, and
// the answers are put in once it has ended.
class TableReport : public TreeReport {
 public:
  TableReport(const tevProcessId* filter, tev::editlock::LivenessCache* liveness,
              Progress& progress, LockTable& table)
      : TreeReport(ReportKind::kList, filter, liveness, &progress), liveness_(liveness),
        table_(table) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    progress()->addLock();
    auto [owner, holder, lockInfo] = tev::editlock::viewOf(chain);
    (void)lockInfo;
    const bool asks = liveness_ != nullptr && holder.hostName != nullptr;
    const size_t row = table_.add(LockCells{lockedPath, &chain, lockedAtOf(lockedPath),
                                            liveness_ != nullptr && !asks ? "UNKNOWN" : ""});
    if (asks) {
      liveness_->prefetch(holder, owner.osType);
      asked_.emplace_back(row, RecordedHolder(holder, owner.osType));
    }
  }
  void malformedStake(const std::string& lockedPath) override {
    progress()->addLock();
    table_.add(LockCells{lockedPath, nullptr, lockedAtOf(lockedPath), "MALFORMED"});
  }
  void readFailed(const std::string& lockedPath, const char* text) override {
    progress()->addLock();
    const std::string why = shown(lockedPath + ".orvlck") + " cannot be read: " +
                            std::string(text != nullptr ? text : "") + ".";
    print([&] { printError(why); });
    table_.add(LockCells{lockedPath, nullptr, std::nullopt, "UNREADABLE"});
  }
  // Puts in the answers, waiting for those still outstanding.
  void addStatuses() {
    for (const auto& [row, holder] : asked_) {
      table_.setStatus(row, livenessOf(holder.id(), holder.osType.c_str()));
    }
    asked_.clear();
  }

 private:
  tev::editlock::LivenessCache* const liveness_;
  LockTable& table_;
  std::vector<std::pair<size_t, RecordedHolder>> asked_;  // the row of each lock asked about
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

// Walks the tree into report and waits for what it holds back: true when the walk went
// through, with *status kExitOk, or kExitFailure when parts of the tree were not walked; false
// with *status that of a top that cannot be walked (said on standard error).
bool walk(const ListOptions& options, const tevProcessId* filter, TreeReport& report,
          tev::editlock::LivenessCache* liveness, tev::editlock::WalkTally* tally, int* status) {
  report.narrowTo(options.selection);
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, filter, report, tally, &text,
                                      liveness);
  report.finish();
  if (rc != TEV_OK) {
    *status = reportPathFailure(rc, &text, options.dir);
    return false;
  }
  *status = tally->notWalked > 0 ? kExitFailure : kExitOk;
  return true;
}

int listPaths(const ListOptions& options, const tevProcessId* filter) {
  Progress progress(nullptr);
  PathsReport report(filter, progress);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  walk(options, filter, report, nullptr, &tally, &status);
  progress.stop();
  return status;
}

int listJson(const ListOptions& options, const tevProcessId* filter) {
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  JsonReport report(filter, liveness, progress);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  const bool walked = walk(options, filter, report, &liveness, &tally, &status);
  if (walked) report.addStatuses();
  progress.stop();
  if (!walked) return status;
  nlohmann::ordered_json document = documentJson("list");
  putText(document, "dir", options.dir.c_str());
  document["locks"] = report.locks();
  document["notWalked"] = report.notWalked();
  std::printf("%s\n", dumpJson(document).c_str());
  return status;
}

void printSummary(const ListOptions& options, const ProcessFilter* filter,
                  const tev::editlock::WalkTally& tally) {
  ShownFilter shownFilter(filter);
  std::printf("%s\n", tev::editlock::listSummary(tally.count, shownFilter.get(),
                                                 shown(options.dir).c_str())
                          .c_str());
  if (tally.notWalked > 0) {
    std::printf("%s\n", notWalkedSummary(tally.notWalked, shown(options.dir), "found").c_str());
  }
}

bool showsStatus(const std::vector<Column>& columns) {
  for (Column column : columns) {
    if (column == Column::kStatus) return true;
  }
  return false;
}

int listTable(const ListOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  const bool asks = showsStatus(options.columns);
  Progress progress(asks ? &liveness : nullptr);
  LockTable table(options.columns, options.raw, nowSeconds());
  TableReport report(selected, asks ? &liveness : nullptr, progress, table);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  const bool walked =
      walk(options, selected, report, asks ? &liveness : nullptr, &tally, &status);
  if (walked) report.addStatuses();
  progress.stop();
  if (!walked) return status;
  table.print(!options.noHeadings);
  if (!options.raw && !options.noHeadings) printSummary(options, filter, tally);
  return status;
}

// The report lines of earlier versions, without BEGIN, END and SUMMARY.
int listLines(const ListOptions& options) {
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  TreeReport report(ReportKind::kList, nullptr, &liveness, &progress);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  walk(options, nullptr, report, &liveness, &tally, &status);
  progress.stop();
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
  if (options.nulSeparated) return listPaths(options, filtered ? &filter.id : nullptr);
  if (options.json) return listJson(options, filtered ? &filter.id : nullptr);
  if (options.linesOnly) return listLines(options);
  return listTable(options, filtered ? &filter : nullptr);
}

}  // namespace admin
