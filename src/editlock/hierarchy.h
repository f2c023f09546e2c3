// SPDX-License-Identifier: MIT
// The walk over a directory hierarchy that finds every Lock-Stake file in it, reads each lock
// through the request engine and optionally releases it.
//
// What the walk finds goes to a WalkReport, so that the same walk serves the printed reports of
// the exported calls and the structured listing of the administration tool. A walk keeps its
// count and its error texts to itself: walks on several threads share nothing but stdout.
#ifndef TEV_EDITLOCK_HIERARCHY_H
#define TEV_EDITLOCK_HIERARCHY_H

#include <cstddef>
#include <string>

#include "library/tools_export.h"
#include "tev/tev.h"

namespace tev::editlock {

class LivenessCache;

// The failure text of an action a hierarchy call does not run.
inline constexpr char kActionInvariantText[] =
    "INVARIANT failed. Action type is not the correct type or else actiontype is correct, but we "
    "should never have reached this stage.";

// Receives what a walk finds, in the order the directories give their entries. Texts handed in
// are valid only during the call and may be null.
class WalkReport {
 public:
  virtual ~WalkReport() = default;
  // A readable lock the filter selected (every lock when the walk has no filter).
  virtual void lockFound(const std::string& lockedPath, const tevLockStake& chain) = 0;
  // A malformed Lock-Stake file; only a walk without filter reports these.
  virtual void malformedStake(const std::string& lockedPath) = 0;
  // A Lock-Stake file that could not be read for another reason.
  virtual void readFailed(const std::string& lockedPath, const char* text) = 0;
  // A release that the engine refused or that failed.
  virtual void releaseFailed(const std::string& lockedPath, const char* text) = 0;
  // A part of the tree that was not walked: a subdirectory that could not be opened, a
  // directory whose reading broke off, one the walk is inside already (a loop), or directories
  // that were moved while the walk was in them. The walk goes on with the rest.
  virtual void directoryFailed(const std::string& path, const char* text) = 0;
  // The walk has read the entries of one more directory, count of them, and goes on to visit
  // them; for a report that shows how far the walk has come.
  virtual void entriesRead(size_t count) { (void)count; }
  // Selection beyond the walk's process filter: whether the caller wants the readable lock on
  // lockedPath at all. A lock it does not want is neither reported nor released. narrows() says
  // whether wants() may refuse one; a walk whose report narrows treats malformed and unreadable
  // Lock-Stake files as a walk with a process filter does, and releases nothing it has not read.
  virtual bool narrows() const { return false; }
  virtual bool wants(const std::string& lockedPath, const tevLockStake& chain) {
    (void)lockedPath;
    (void)chain;
    return true;
  }
};

struct WalkTally {
  // The count a SUMMARY line reports: locks reported (readable, malformed or unreadable), less
  // the releases that failed.
  int count = 0;
  int releaseFailures = 0;
  // The parts of the tree that were not walked (each reported through directoryFailed): locks in
  // them were neither reported nor released.
  int notWalked = 0;
};

// Walks dirHier depth first, without following symbolic links below it, at any depth: each
// directory is opened through its parent's descriptor and no path is handed to the system, so
// entry paths may be longer than the system's path limit. action is 0 (list only),
// TEV_FORCE_RELEASE or TEV_RELEASE_IF_DEAD; any other action stops the walk with TEV_FAILURE at
// the first Lock-Stake file or subdirectory. filter, when given, selects the locks reported and
// the only ones released. Initialises the library first. A release of dead owners' locks asks
// about each owner through liveness (a cache of the walk's own when null), which a report may
// share. Holders whose liveness lock the walk saw on reading their files are remembered alive
// there; a listing given no cache looks for no such lock.
//
// Returns TEV_OK whatever single entries and subdirectories gave; only a dirHier that cannot be
// opened (TEV_NOT_A_DIRECTORY, TEV_SYSTEM_ERROR), a failed initialisation and the bad action fail
// the walk, with their text in errMsg (may be null). tally is added to.
TEV_TOOLS_EXPORT int walkDirHier(const char* dirHier, int action, const tevProcessId* filter,
                                 WalkReport& report, WalkTally* tally, char** errMsg,
                                 LivenessCache* liveness = nullptr);

// True when filter selects the lock held by holder: the same host name byte for byte, and the
// same pid and creation time where the filter sets them.
bool filterSelects(const tevProcessId& filter, const tevProcessId& holder);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_HIERARCHY_H
