// SPDX-License-Identifier: MIT
// The printed reports of the hierarchy calls: one line per lock on standard output, framed by
// BEGIN, END and SUMMARY lines, and the "System error" lines on standard error.
//
// Each call prints its lines as it goes and flushes standard output before it returns, and before
// each line it writes to standard error, so that the two streams read in order on one terminal.
#ifndef TEV_EDITLOCK_HIERARCHY_REPORT_H
#define TEV_EDITLOCK_HIERARCHY_REPORT_H

#include <string>

#include "editlock/hierarchy.h"
#include "library/tools_export.h"
#include "tev/tev.h"

namespace tev::editlock {

// Prints what a walk finds in the line forms the filter chooses. Holds nothing but the filter;
// reports on several threads at once mix their lines on the shared streams.
class PrintedReport : public WalkReport {
 public:
  explicit PrintedReport(const tevProcessId* filter) : filter_(filter) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override;
  void malformedStake(const std::string& lockedPath) override;
  void readFailed(const std::string& lockedPath, const char* text) override;
  void releaseFailed(const std::string& lockedPath, const char* text) override;
  void directoryFailed(const std::string& path, const char* text) override;

 private:
  const tevProcessId* const filter_;
};

// The framed listing: every lock (filter null) or those of a host or process.
int listEditLocks(const char* dirHier, const tevProcessId* filter, WalkTally* tally,
                  char** errMsg);
// The lock lines of every lock, without BEGIN, END and SUMMARY.
int listLockLines(const char* dirHier, char** errMsg);
// The framed release of every lock (filter null) or of those the filter selects.
int releaseEditLocks(const char* dirHier, const tevProcessId* filter, int action,
                     WalkTally* tally, char** errMsg);
// The framed release of the lock on one path. Only the release actions are run; any other
// action fails with TEV_FAILURE and the INVARIANT text.
int releaseOneEditLock(const char* path, int action, char** errMsg);

// The SUMMARY lines, without their line end.
TEV_TOOLS_EXPORT std::string listSummary(int count, const tevProcessId* filter,
                                         const char* dirHier);
TEV_TOOLS_EXPORT std::string releaseSummary(int count, const tevProcessId* filter,
                                            const char* dirHier);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_HIERARCHY_REPORT_H
