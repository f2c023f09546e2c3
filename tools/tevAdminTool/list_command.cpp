// SPDX-License-Identifier: MIT
// tevAdminTool list: the Edit Locks of a tree with their owners and whether those live, as
// report lines or as JSON.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "editlock/liveness_cache.h"
#include "editlock/lock_stake.h"
#include "exit_status.h"
#include "lock_json.h"
#include "process_filter.h"
#include "shown_text.h"
#include "tree_report.h"
#include "tree_top.h"

namespace admin {
namespace {

// Collects the locks as JSON objects; problems with directories still go to standard error as
// the printed report has them.
class JsonReport : public TreeReport {
 public:
  JsonReport(const tevProcessId* filter, tev::editlock::LivenessCache& liveness)
      : TreeReport(ReportKind::kList, filter, nullptr), liveness_(liveness) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    nlohmann::ordered_json lock = ownerJson(lockedPath, chain);
    auto [owner, holder, lockInfo] = tev::editlock::viewOf(chain);
    (void)lockInfo;
    if (holder.hostName != nullptr) {
      std::string why;
      lock["status"] = livenessWord(liveness_, holder, owner.osType, &why);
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
    locks_.push_back(notWalkedJson(path, text != nullptr ? text : ""));
  }
  const nlohmann::ordered_json& locks() const { return locks_; }

 private:
  tev::editlock::LivenessCache& liveness_;
  nlohmann::ordered_json locks_ = nlohmann::ordered_json::array();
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

int listPaths(const std::string& dir, const tevProcessId* filter) {
  PathsReport report(filter);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, report, &tally, &text, nullptr);
  if (rc != TEV_OK) return reportPathFailure(rc, &text, dir);
  return tally.notWalked > 0 ? kExitFailure : kExitOk;
}

int listJson(const std::string& dir, const tevProcessId* filter) {
  tev::editlock::LivenessCache liveness;
  JsonReport report(filter, liveness);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, report, &tally, &text, &liveness);
  if (rc != TEV_OK) return reportPathFailure(rc, &text, dir);
  std::printf("%s\n", dumpJson(report.locks()).c_str());
  return tally.notWalked > 0 ? kExitFailure : kExitOk;
}

int listPrinted(const ListOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  TreeReport report(ReportKind::kList, selected, &liveness);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  if (!options.linesOnly) std::fputs("BEGIN: Edit Locks List\n", stdout);
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, selected, report, &tally, &text,
                                      &liveness);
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
