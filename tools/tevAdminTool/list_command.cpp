// SPDX-License-Identifier: MIT
// tevAdminTool list: the Edit Locks of a tree with their owners and whether those live, as a
// table, as report lines or as JSON.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "editlock/liveness_cache.h"
#include "editlock/lock_stake.h"
#include "exit_status.h"
#include "lock_json.h"
#include "lock_table.h"
#include "lock_time.h"
#include "process_filter.h"
#include "shown_text.h"
#include "tree_report.h"
#include "tree_top.h"

namespace admin {
namespace {

const tevProcessId* holderOf(const tevLockStake& chain) {
  return chain.owner != nullptr ? chain.owner->process : nullptr;
}

// Collects the locks as JSON objects; problems with directories still go to standard error as
// the printed report has them.
class JsonReport : public TreeReport {
 public:
  JsonReport(const tevProcessId* filter, tev::editlock::LivenessCache& liveness)
      : TreeReport(ReportKind::kList, filter, nullptr), liveness_(liveness) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    nlohmann::ordered_json lock = lockJson(lockedPath, chain, lockedAtOf(lockedPath));
    const tevProcessId* holder = holderOf(chain);
    if (holder != nullptr && holder->hostName != nullptr) {
      std::string why;
      lock["status"] = livenessWord(liveness_, *holder, chain.owner->osType, &why);
      if (!why.empty()) putText(lock, "statusError", why.c_str());
    }
    locks_.push_back(std::move(lock));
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
};

// The locks as rows of a table, printed once the walk is done. The owners' liveness is asked
// only when the STATUS column is shown.
class TableReport : public TreeReport {
 public:
  TableReport(const tevProcessId* filter, tev::editlock::LivenessCache* liveness,
              LockTable& table)
      : TreeReport(ReportKind::kList, filter, liveness), asks_(liveness != nullptr),
        table_(table) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    LockCells cells{lockedPath, &chain, lockedAtOf(lockedPath), ""};
    const tevProcessId* holder = holderOf(chain);
    if (asks_) {
      cells.status = holder != nullptr && holder->hostName != nullptr
                         ? livenessOf(*holder, chain.owner->osType)
                         : "UNKNOWN";
    }
    table_.add(cells);
  }
  void malformedStake(const std::string& lockedPath) override {
    table_.add(LockCells{lockedPath, nullptr, lockedAtOf(lockedPath), "MALFORMED"});
  }
  void readFailed(const std::string& lockedPath, const char* text) override {
    printError(shown(lockedPath + ".orvlck") + " cannot be read: " +
               std::string(text != nullptr ? text : "") + ".");
    table_.add(LockCells{lockedPath, nullptr, std::nullopt, "UNREADABLE"});
  }

 private:
  const bool asks_;
  LockTable& table_;
};

// The locked paths alone, as recorded, each ended by a NUL byte (for xargs -0): no line of a name
// needs escaping, and no owner is asked about.
class PathsReport : public TreeReport {
 public:
  explicit PathsReport(const tevProcessId* filter)
      : TreeReport(ReportKind::kList, filter, nullptr) {}
  void lockFound(const std::string& lockedPath, const tevLockStake&) override {
    print(lockedPath);
  }
  void malformedStake(const std::string& lockedPath) override { print(lockedPath); }
  void readFailed(const std::string& lockedPath, const char*) override { print(lockedPath); }

 private:
  static void print(const std::string& path) {
    std::fwrite(path.data(), 1, path.size(), stdout);
    std::fputc('\0', stdout);
  }
};

// Walks the tree into report: true when the walk went through, with *status kExitOk, or
// kExitFailure when parts of the tree were not walked; false with *status that of a top that
// cannot be walked (said on standard error).
bool walk(const ListOptions& options, const tevProcessId* filter, TreeReport& report,
          tev::editlock::LivenessCache* liveness, tev::editlock::WalkTally* tally, int* status) {
  report.narrowTo(options.selection);
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, filter, report, tally, &text,
                                      liveness);
  if (rc != TEV_OK) {
    *status = reportPathFailure(rc, &text, options.dir);
    return false;
  }
  *status = tally->notWalked > 0 ? kExitFailure : kExitOk;
  return true;
}

int listPaths(const ListOptions& options, const tevProcessId* filter) {
  PathsReport report(filter);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  walk(options, filter, report, nullptr, &tally, &status);
  return status;
}

int listJson(const ListOptions& options, const tevProcessId* filter) {
  tev::editlock::LivenessCache liveness;
  JsonReport report(filter, liveness);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  if (!walk(options, filter, report, &liveness, &tally, &status)) return status;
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
  LockTable table(options.columns, options.raw, nowSeconds());
  TableReport report(selected, showsStatus(options.columns) ? &liveness : nullptr, table);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  if (!walk(options, selected, report, &liveness, &tally, &status)) return status;
  const bool plain = !options.raw && !options.noHeadings;
  table.print(!options.noHeadings);
  if (plain) printSummary(options, filter, tally);
  return status;
}

// The report lines of earlier versions, without BEGIN, END and SUMMARY.
int listLines(const ListOptions& options) {
  tev::editlock::LivenessCache liveness;
  TreeReport report(ReportKind::kList, nullptr, &liveness);
  tev::editlock::WalkTally tally;
  int status = kExitOk;
  walk(options, nullptr, report, &liveness, &tally, &status);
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
