// SPDX-License-Identifier: MIT
// tevAdminTool release: release the Edit Locks of a tree, or of one host or process in it, or
// say what a release would do.
#include <cstdio>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "editlock/liveness_cache.h"
#include "exit_status.h"
#include "lock_json.h"
#include "lock_time.h"
#include "process_filter.h"
#include "progress.h"
#include "shown_text.h"
#include "tree_report.h"
#include "tree_top.h"

namespace admin {
namespace {

constexpr char kOwnerLives[] = "its owner lives (release --force releases it)";
constexpr char kOwnerUnknown[] = "whether its owner lives cannot be told";

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Collects each lock with what the release did to it (or, in a dry run, would do): "outcome"
// released or left, and "leftBecause" for a lock left in place.
class JsonReleaseReport : public TreeReport {
 public:
  JsonReleaseReport(const ReleaseOptions& options, const tevProcessId* filter,
                    tev::editlock::LivenessCache* liveness, Progress& progress)
      : TreeReport(ReportKind::kList, filter, liveness, &progress), options_(options),
        asks_(liveness != nullptr) {}

  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    nlohmann::ordered_json lock = lockJson(lockedPath, chain, lockedAtOf(lockedPath));
    std::string status;
    const tevProcessId* holder = chain.owner != nullptr ? chain.owner->process : nullptr;
    if (asks_ && holder != nullptr && holder->hostName != nullptr) {
      status = livenessOf(*holder, chain.owner->osType);
      lock["status"] = status;
    }
    const bool wouldGo = options_.force || status == "DEAD";
    add(std::move(lock), !options_.dryRun || wouldGo,
        status == "ALIVE" ? kOwnerLives : kOwnerUnknown);
  }
  void malformedStake(const std::string& lockedPath) override {
    add(unreadableJson(lockedPath, "Malformed Lock-Stake file"),
        !options_.dryRun || options_.force, "it is malformed (release --force removes it)");
  }
  void readFailed(const std::string& lockedPath, const char* text) override {
    add(unreadableJson(lockedPath, withoutLineEnd(text != nullptr ? text : "")),
        !options_.dryRun, "it cannot be read");
  }
  // A lock the walk could not release: the one reported last, or one of its own.
  void releaseFailed(const std::string& lockedPath, const char* text) override {
    std::string why = withoutLineEnd(text != nullptr ? text : "");
    if (locks_.empty() || locks_.back()["path"] != nlohmann::ordered_json(lockedPath)) {
      nlohmann::ordered_json lock = nlohmann::ordered_json::object();
      putText(lock, "path", lockedPath.c_str());
      add(std::move(lock), true, "");
    }
    nlohmann::ordered_json& lock = locks_.back();
    if (lock.contains("status") && lock["status"] == "ALIVE") why = kOwnerLives;
    lock["outcome"] = "left";
    putText(lock, "leftBecause", why.c_str());
    --released_;
    ++left_;
  }
  void directoryFailed(const std::string& path, const char* text) override {
    TreeReport::directoryFailed(path, text);
    notWalked_.push_back(notWalkedJson(path, text != nullptr ? text : ""));
  }

  void print(const ReleaseOptions& options) const {
    nlohmann::ordered_json document = documentJson("release");
    putText(document, "dir", options.dir.c_str());
    document["force"] = options.force;
    document["dryRun"] = options.dryRun;
    document["locks"] = locks_;
    document["notWalked"] = notWalked_;
    document["released"] = released_;
    document["left"] = left_;
    std::printf("%s\n", dumpJson(document).c_str());
  }
  int left() const { return left_; }
  bool walkedWhole() const { return notWalked_.empty(); }

 private:
  // A real release counts a lock released until the walk says otherwise.
  void add(nlohmann::ordered_json lock, bool released, const std::string& why) {
    lock["outcome"] = released ? "released" : "left";
    if (!released) putText(lock, "leftBecause", why.c_str());
    ++(released ? released_ : left_);
    locks_.push_back(std::move(lock));
  }

  const ReleaseOptions& options_;
  const bool asks_;
  nlohmann::ordered_json locks_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json notWalked_ = nlohmann::ordered_json::array();
  int released_ = 0;
  int left_ = 0;
};

// A walk that only starts the questions about the owners of the locks a release will meet. The
// release acts on each lock as it reaches it, after its owner's answer: asked there, one host
// that does not answer would cost a bound per host in turn; asked here, side by side, the
// answers are in (or being waited for together) by the time the release walk needs them.
int askAheadOfRelease(const ReleaseOptions& options, const tevProcessId* filter,
                      tev::editlock::LivenessCache& liveness, Progress& progress) {
  OwnerPrefetch prefetch(liveness, &progress, options.selection);
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, filter, prefetch, nullptr, &text,
                                      &liveness);
  tevFree(text);
  progress.restartCounts();
  return rc;
}

int releaseTree(const ReleaseOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  // A forced release does not ask whether owners live; the other asks anyway.
  TreeReport report(ReportKind::kRelease, selected, options.force ? nullptr : &liveness,
                    &progress);
  report.narrowTo(options.selection);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  std::fputs("BEGIN: Release Edit Locks.\n", stdout);
  std::fflush(stdout);
  if (!options.force) askAheadOfRelease(options, selected, liveness, progress);
  int rc = tev::editlock::walkDirHier(options.dir.c_str(),
                                      options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD,
                                      selected, report, &tally, &text, &liveness);
  report.finish();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, options.dir);
  std::fputs("END: Release Edit Locks.\n", stdout);
  ShownFilter shownFilter(filter);
  std::printf("%s\n", tev::editlock::releaseSummary(tally.count, shownFilter.get(),
                                                    shown(options.dir).c_str())
                          .c_str());
  if (tally.notWalked > 0) {
    std::printf("%s\n",
                notWalkedSummary(tally.notWalked, shown(options.dir), "released").c_str());
    return kExitFailure;
  }
  // The report has named every lock left in place; the status tells a script that some were.
  return tally.releaseFailures > 0 ? kExitRefused : kExitOk;
}

// Lists what a release would do, walking without any action: nothing is changed.
int dryRun(const ReleaseOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  TreeReport report(options.force ? ReportKind::kDryRunForce : ReportKind::kDryRunIfDead,
                    selected, options.force ? nullptr : &liveness, &progress);
  report.narrowTo(options.selection);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  std::fputs("BEGIN: Release Edit Locks (dry run: nothing is changed).\n", stdout);
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), 0, selected, report, &tally, &text,
                                      &liveness);
  report.finish();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, options.dir);
  std::fputs("END: Release Edit Locks (dry run).\n", stdout);
  const int total = report.wouldRelease() + report.wouldLeave();
  std::printf("SUMMARY (dry run): %d of %d Edit Lock%s would be released in the directory "
              "hierarchy: %s\n",
              report.wouldRelease(), total, total == 1 ? "" : "s", shown(options.dir).c_str());
  if (tally.notWalked > 0) {
    std::printf("%s\n", notWalkedSummary(tally.notWalked, shown(options.dir), "found").c_str());
    return kExitFailure;
  }
  return report.wouldLeave() > 0 ? kExitRefused : kExitOk;
}

// The release, or the dry run, as one JSON document. The questions about the owners are asked
// side by side first, as for the printed release.
int releaseJson(const ReleaseOptions& options, const ProcessFilter* filter) {
  const tevProcessId* selected = filter != nullptr ? &filter->id : nullptr;
  tev::editlock::LivenessCache liveness;
  Progress progress(&liveness);
  JsonReleaseReport report(options, selected, options.force ? nullptr : &liveness, progress);
  report.narrowTo(options.selection);
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  if (!options.force) askAheadOfRelease(options, selected, liveness, progress);
  const int action = options.dryRun ? 0 : options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  int rc = tev::editlock::walkDirHier(options.dir.c_str(), action, selected, report, &tally,
                                      &text, &liveness);
  report.finish();
  progress.stop();
  if (rc != TEV_OK) return reportPathFailure(rc, &text, options.dir);
  report.print(options);
  if (!report.walkedWhole()) return kExitFailure;
  return report.left() > 0 ? kExitRefused : kExitOk;
}

}  // namespace

int releaseCommand(const ReleaseOptions& options) {
  int status = checkTreeTop(options.dir);
  if (status != kExitOk) return status;
  ProcessFilter filter;
  const bool filtered = selectsSome(options.who);
  if (filtered) {
    char* text = nullptr;
    int rc = makeFilter(options.who, &filter, &text);
    if (rc != TEV_OK) return reportFailure(rc, &text);
  }
  const ProcessFilter* selected = filtered ? &filter : nullptr;
  if (options.json) return releaseJson(options, selected);
  return options.dryRun ? dryRun(options, selected) : releaseTree(options, selected);
}

}  // namespace admin
