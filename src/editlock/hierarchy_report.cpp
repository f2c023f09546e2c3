// SPDX-License-Identifier: MIT
#include "editlock/hierarchy_report.h"

#include <cstdio>

#include "editlock/engine.h"
#include "editlock/lock_stake.h"
#include "frame/errors.h"

namespace tev::editlock {
namespace {


// Passing a null pointer to a %s conversion is undefined, so each text that may be null goes
// through here before it is printed.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Process ids print unsigned and creation times whole, as 64-bit signed numbers, whatever the
// width of long.
unsigned long pidOf(const tevProcessId& p) { return static_cast<unsigned long>(p.pid); }
// The cast makes the argument match %lld exactly, which a variadic call cannot do by itself.
long long timeOf(const tevProcessId& p) { return static_cast<long long>(p.creationTime); }

// Which of the three forms of a SUMMARY family the count takes: "No", "Only one", "A total of".
// A count below zero (more failed releases than locks listed) takes the third.
int formOf(int count) { return count == 0 ? 0 : count == 1 ? 1 : 2; }

// Only the third form prints the number. With one failed release more than locks listed,
// formOf(-1) gives 2 and the line would read "A total of -1".
std::string foundSummary(int count, const char* dir) {
  switch (formOf(count)) {
    case 0: return format("SUMMARY: No Edit Locks were found in the directory hierarchy: %s", dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock was found in the directory hierarchy: %s", dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks were found in the directory hierarchy: %s",
                    count, dir);
  }
}

// Serves a filter whose pid is 0, which selects by host alone, so the text names neither pid nor
// creation time.
std::string hostSummary(int count, const tevProcessId& f, const char* dir) {
  const char* host = orEmpty(f.hostName);
  switch (formOf(count)) {
    case 0:
      return format("SUMMARY: No Edit Locks from the host \"%s\" were found in the directory "
                    "hierarchy: %s", host, dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock from the host \"%s\" was found in the directory "
                    "hierarchy: %s", host, dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks from the host \"%s\" were found in the "
                    "directory hierarchy: %s", count, host, dir);
  }
}

// Serves a filter with a pid but no creation time. It can match successive processes that were
// given the same pid on that host, so the text speaks of a processId, not a process.
std::string pidSummary(int count, const tevProcessId& f, const char* dir) {
  const char* host = orEmpty(f.hostName);
  switch (formOf(count)) {
    case 0:
      return format("SUMMARY: No Edit Locks belonging to the processId \"%lu\" from host \"%s\" "
                    "were found in the directory hierarchy: %s", pidOf(f), host, dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock belonging to the processId \"%lu\" from host "
                    "\"%s\" were found in the directory hierarchy: %s", pidOf(f), host, dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks, belonging to the processId \"%lu\" from "
                    "host \"%s\" were found in the directory hierarchy: %s",
                    count, pidOf(f), host, dir);
  }
}

// Serves a filter with both pid and creation time set. The three values printed in quotes together
// identify one process.
std::string processSummary(int count, const tevProcessId& f, const char* dir) {
  const char* host = orEmpty(f.hostName);
  switch (formOf(count)) {
    case 0:
      return format("SUMMARY: No Edit Locks, belonging to the process \"%s %lu %lld\",  were "
                    "found in the directory hierarchy: %s", host, pidOf(f), timeOf(f), dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock, belonging to the process \"%s %lu %lld\", was "
                    "found in the directory hierarchy: %s", host, pidOf(f), timeOf(f), dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks, belonging to the process \"%s %lu %lld\", "
                    "were found in the directory hierarchy: %s",
                    count, host, pidOf(f), timeOf(f), dir);
  }
}

// The count handed in is already net of failed releases: three readable locks with one refused
// release arrive as 2 and print "A total of 2".
std::string releasedSummary(int count, const char* dir) {
  switch (formOf(count)) {
    case 0:
      return format("SUMMARY: No Edit Locks were released in the directory hierarchy: %s", dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock was released in the directory hierarchy: %s",
                    dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks were released in the directory "
                    "hierarchy: %s", count, dir);
  }
}

// Serves every filtered release, however much the filter sets. A filter naming only host "a"
// prints its unset fields as zeros: "a 0 0".
std::string processReleasedSummary(int count, const tevProcessId& f, const char* dir) {
  const char* host = orEmpty(f.hostName);
  switch (formOf(count)) {
    case 0:
      return format("SUMMARY: No Edit Locks belonging to the process \"%s %lu %lld\",  were "
                    "released in the directory hierarchy: %s", host, pidOf(f), timeOf(f), dir);
    case 1:
      return format("SUMMARY: Only one Edit Lock, belonging to the process \"%s %lu %lld\", was "
                    "released in the directory hierarchy: %s", host, pidOf(f), timeOf(f), dir);
    default:
      return format("SUMMARY: A total of %d Edit Locks, belonging to the process \"%s %lu %lld\", "
                    "were released in the directory hierarchy: %s",
                    count, host, pidOf(f), timeOf(f), dir);
  }
}

// Writes with fputs because the finished line holds a path, and a percent sign in it would be
// taken as a conversion if the line were used as a printf format.
void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// The filtered calls print the filter's host in their SUMMARY lines, and a walk cannot compare a
// host it does not have.
int checkFilter(const tevProcessId* filter, char** errMsg) {
  // Reads through filter without testing it, so callers must rule out a null filter, which is
  // valid and means every lock.
  if (filter->hostName == nullptr) {
    return tevSetErrMsg(TEV_FAILURE, "The process filter names no host", errMsg);
  }
  return TEV_OK;
}

// Callers run this before they print BEGIN, so a null directory gives an error text and no output
// at all.
int checkDirHier(const char* dirHier, char** errMsg) {
  if (dirHier != nullptr) return TEV_OK;
  return tevSetErrMsg(TEV_FAILURE, "NULL directory hierarchy supplied", errMsg);
}

}  // namespace

void PrintedReport::lockFound(const std::string& lockedPath, const tevLockStake& chain) {
  auto [owner, p, lock] = viewOf(chain);
  const char* path = lockedPath.c_str();
  // Each branch leaves out the columns the filter has already fixed: no filter prints all five, a
  // host filter drops the host, a pid filter leaves path and creation time, and a full filter
  // leaves the path alone. The tests must keep the order used in listSummary, so that the lines
  // and their SUMMARY describe the same selection.
  if (filter_ == nullptr) {
    std::printf(" %s %s %s %lu %lld \n", path, orEmpty(p.hostName), orEmpty(owner.loginName),
                pidOf(p), timeOf(p));
  } else if (filter_->pid == 0) {
    std::printf(" %s %s %lu %lld \n", path, orEmpty(owner.loginName), pidOf(p), timeOf(p));
  } else if (filter_->creationTime == 0) {
    std::printf(" %s %lld \n", path, timeOf(p));
  } else {
    std::printf(" %s\n", path);
  }
}

void PrintedReport::malformedStake(const std::string& lockedPath) {
  std::printf(" %s HAS MALFORMED LOCK STAKE!!! \n", lockedPath.c_str());
}

void PrintedReport::readFailed(const std::string& lockedPath, const char* text) {
  // lockedPath is the name of the locked file, so the suffix is added to show the Lock-Stake file
  // that could not be read.
  std::printf("Error reading %s%s. %s.\n", lockedPath.c_str(), ".orvlck", orEmpty(text));
}

void PrintedReport::releaseFailed(const std::string& lockedPath, const char* text) {
  std::printf("Error releasing lock %s%s . %s\n", lockedPath.c_str(), ".orvlck", orEmpty(text));
}

// The other callbacks write to standard output, so a listing redirected to a file does not contain
// these lines.
void PrintedReport::directoryFailed(const std::string& path, const char* text) {
  std::fflush(stdout);
  std::fprintf(stderr, "System error: %s %s\n", path.c_str(), orEmpty(text));
}

// Tests the filter from the widest selection to the narrowest. A pid of 0 decides first, so a
// filter with pid 0 and a creation time still gets the host form.
std::string listSummary(int count, const tevProcessId* filter, const char* dirHier) {
  if (filter == nullptr) return foundSummary(count, dirHier);
  if (filter->pid == 0) return hostSummary(count, *filter, dirHier);
  if (filter->creationTime == 0) return pidSummary(count, *filter, dirHier);
  return processSummary(count, *filter, dirHier);
}

std::string releaseSummary(int count, const tevProcessId* filter, const char* dirHier) {
  if (filter == nullptr) return releasedSummary(count, dirHier);
  return processReleasedSummary(count, *filter, dirHier);
}

int listEditLocks(const char* dirHier, const tevProcessId* filter, WalkTally* tally,
                  char** errMsg) {
  int rc = checkDirHier(dirHier, errMsg);
  // The filter is checked only when there is one, and only if the directory passed, so errMsg
  // holds the text of the first failure.
  if (rc == TEV_OK && filter != nullptr) rc = checkFilter(filter, errMsg);
  if (rc != TEV_OK) return rc;
  WalkTally own;
  // Counts go straight into the caller's tally when there is one; otherwise the local one serves,
  // since the SUMMARY needs a count either way.
  WalkTally& counts = tally != nullptr ? *tally : own;
  // walkDirHier adds to the tally it is given. Without this reset, a tally reused after a walk
  // that counted 5 would report 8 for a walk that finds 3.
  counts = WalkTally();
  std::fputs("BEGIN: Edit Locks List\n", stdout);
  PrintedReport report(filter);
  // Action 0 makes the walk list only. A failure is kept in rc and not returned at once, so that
  // END and SUMMARY still close the frame, with whatever was counted up to then.
  rc = walkDirHier(dirHier, 0, filter, report, &counts, errMsg);
  std::fputs("END: Edit Locks List\n\n", stdout);
  printLine(listSummary(counts.count, filter, dirHier));
  std::fflush(stdout);
  return rc;
}

int listLockLines(const char* dirHier, char** errMsg) {
  int rc = checkDirHier(dirHier, errMsg);
  if (rc != TEV_OK) return rc;
  PrintedReport report(nullptr);
  // No tally is passed because no SUMMARY follows; the result tells only whether the walk itself
  // ran.
  rc = walkDirHier(dirHier, 0, nullptr, report, nullptr, errMsg);
  std::fflush(stdout);
  return rc;
}

int releaseEditLocks(const char* dirHier, const tevProcessId* filter, int action,
                     WalkTally* tally, char** errMsg) {
  int rc = checkDirHier(dirHier, errMsg);
  if (rc == TEV_OK && filter != nullptr) rc = checkFilter(filter, errMsg);
  if (rc != TEV_OK) return rc;
  WalkTally own;
  WalkTally& counts = tally != nullptr ? *tally : own;
  // Reset for the same reason as in listEditLocks: the walk adds to the tally.
  counts = WalkTally();
  std::fputs("BEGIN: Release Edit Locks.\n", stdout);
  PrintedReport report(filter);
  // The walk reports each selected lock and releases it in the same pass. A single refused release
  // is printed and lowers the count but leaves rc at TEV_OK, so a caller who needs to know of it
  // must look at the tally's releaseFailures.
  rc = walkDirHier(dirHier, action, filter, report, &counts, errMsg);
  std::fputs("END: Release Edit Locks.\n", stdout);
  printLine(releaseSummary(counts.count, filter, dirHier));
  std::fflush(stdout);
  return rc;
}

// BEGIN is printed before the action is checked, so a refused action still gives a complete frame
// with the failure SUMMARY.
int releaseOneEditLock(const char* path, int action, char** errMsg) {
  std::fputs("BEGIN: Release One Edit Lock.\n", stdout);
  int rc;
  // Any other action would run as asked: a steal or a take-over reported as a release.
  if (action != TEV_RELEASE_LOCK && action != TEV_FORCE_RELEASE &&
      action != TEV_RELEASE_IF_DEAD) {
    rc = tevSetErrMsg(TEV_FAILURE, kActionInvariantText, errMsg);
  } else {
    // The path check reads the settings before the engine's first lock call initialises.
    rc = tevInit(nullptr, 0, errMsg);
    // Runs only after a successful initialisation; otherwise rc and errMsg keep tevInit's failure
    // and no release is tried.
    if (rc == TEV_OK) rc = runWithRetry(path, nullptr, action, 0, nullptr, nullptr, errMsg);
  }
  // The path line appears only after a release that succeeded; on failure the reason is in errMsg,
  // not in the printed frame.
  if (rc == TEV_OK) std::printf(" %s\n", path);
  std::fputs("END: Release One Edit Lock.\n", stdout);
  std::fputs(rc == TEV_OK ? "SUMMARY: Successfully released the Edit Lock\n"
                          : "SUMMARY: Failed to release the Edit Lock\n",
             stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace tev::editlock
