// SPDX-License-Identifier: MIT
// tevAdminTool release: release the Edit Locks of a tree, or of one host or process in it, or
// say what a release would do.
#include <cstdio>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "editlock/liveness_cache.h"
#include "exit_status.h"
#include "process_filter.h"
#include "progress.h"
#include "shown_text.h"
#include "tree_report.h"
#include "tree_top.h"

namespace admin {
namespace {

// A walk that only starts the questions about the owners of the locks a release will meet. The
// release acts on each lock as it reaches it, after its owner's answer: asked there, one host
// that does not answer would cost a bound per host in turn; asked here, side by side, the
// answers are in (or being waited for together) by the time the release walk needs them.
int askAheadOfRelease(const std::string& dir, const tevProcessId* filter,
                      tev::editlock::LivenessCache& liveness, Progress& progress) {
  OwnerPrefetch prefetch(liveness, &progress);
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, prefetch, nullptr, &text,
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
  tev::editlock::WalkTally tally;
  char* text = nullptr;
  std::fputs("BEGIN: Release Edit Locks.\n", stdout);
  std::fflush(stdout);
  if (!options.force) askAheadOfRelease(options.dir, selected, liveness, progress);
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
  return options.dryRun ? dryRun(options, selected) : releaseTree(options, selected);
}

}  // namespace admin
