#include "editlock/hierarchy.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "editlock/engine.h"
#include "editlock/liveness_cache.h"
#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

constexpr size_t kStakeSuffixLength = 7;  // ".orvlck"

struct FreeChain {
  void operator()(tevLockStake* chain) const { tevFreeLockStake(chain); }
};
using ChainPtr = std::unique_ptr<tevLockStake, FreeChain>;

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

const tevProcessId* holderOf(const tevLockStake* chain) {
  if (chain == nullptr || chain->owner == nullptr) return nullptr;
  return chain->owner->process;
}

// One walk: its action, filter, report and count, and the slot its failures are read from.
// Single-threaded, like the directory streams it holds.
class Walker {
 public:
  Walker(int action, const tevProcessId* filter, WalkReport& report, WalkTally& tally,
         LivenessCache& liveness)
      : action_(action), filter_(filter), report_(report), tally_(tally), liveness_(liveness) {}
  ~Walker() { dropText(&text_); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks one directory; TEV_OK unless it cannot be opened or the action is bad.
  int walk(const std::string& dirPath);
  // Hands the text of the failure just returned to the caller's slot (or drops it).
  void passTextTo(char** errMsg);

 private:
  int visitEntry(const platform::DirStream& dir, const platform::DirEntry& entry,
                 const std::string& entryPath);
  int visitStake(const std::string& entryPath);
  int releaseStake(const std::string& lockedPath, const tevLockStake* chain, bool selected);
  int checkAction();
  void descend(const std::string& entryPath);

  const int action_;
  const tevProcessId* const filter_;
  WalkReport& report_;
  WalkTally& tally_;
  LivenessCache& liveness_;
  // The walk's own slot: every failure it reports is read from here and dropped at once, so a
  // caller's slot never sees the texts of entries that were passed over.
  char* text_ = nullptr;
};

int Walker::walk(const std::string& dirPath) {
  platform::DirStream dir;
  int err = platform::openDirectory(dirPath.c_str(), &dir);
  if (err != 0) {
    return setErrnoMsg(err == ENOTDIR ? TEV_NOT_A_DIRECTORY : TEV_SYSTEM_ERROR, err, &text_);
  }
  // The "/" is added even after a path that ends with one, so entry paths keep the form the
  // caller gave.
  std::string entryPath = dirPath + "/";
  const size_t base = entryPath.size();
  for (;;) {
    platform::DirEntry entry;
    bool atEnd = false;
    err = platform::readDirectory(dir, &entry, &atEnd);
    if (err != 0) report_.directoryFailed(dirPath, platform::errorText(err).c_str());
    if (err != 0 || atEnd) return TEV_OK;
    if (isDotEntry(entry.name)) continue;
    entryPath.resize(base);
    entryPath += entry.name;
    if (entryPath.size() > kMaxEntryPath) {
      report_.directoryFailed(entryPath, platform::errorText(ENAMETOOLONG).c_str());
      continue;
    }
    int rc = visitEntry(dir, entry, entryPath);
    if (rc != TEV_OK) return rc;
  }
}

int Walker::visitEntry(const platform::DirStream& dir, const platform::DirEntry& entry,
                       const std::string& entryPath) {
  if (tevIsLockStakeFileName(entry.name) == 1) return visitStake(entryPath);
  // The entry's own kind decides, without a stat where the directory already tells it. A link
  // is never followed: a link to a directory above would send the walk round forever.
  platform::EntryKind kind = entry.kind;
  if (kind == platform::EntryKind::kUnknown &&
      platform::entryKind(dir, entry.name, &kind) != 0) {
    return TEV_OK;  // gone since it was listed
  }
  if (kind != platform::EntryKind::kDirectory) return TEV_OK;
  int rc = checkAction();
  if (rc != TEV_OK) return rc;
  descend(entryPath);
  return TEV_OK;
}

int Walker::visitStake(const std::string& entryPath) {
  const std::string lockedPath = entryPath.substr(0, entryPath.size() - kStakeSuffixLength);
  char* stakePath = nullptr;
  int rc = tevCheckLockPath(lockedPath.c_str(), &stakePath, &text_);
  tevFree(stakePath);
  dropText(&text_);
  // A Lock-Stake name beside a directory (or just ".orvlck") names no lock the engine could have
  // made; like a locked path the check refuses, it is passed over and left alone.
  if (rc != TEV_OK) return TEV_OK;

  tevLockStake* read = nullptr;
  rc = runWithRetry(lockedPath.c_str(), nullptr, TEV_GET_DETAILS, 0, nullptr, &read, &text_);
  ChainPtr chain(rc == TEV_OK ? read : nullptr);
  bool selected = filter_ == nullptr;
  if (rc == TEV_OK) {
    const tevProcessId* holder = holderOf(chain.get());
    selected = filter_ == nullptr || (holder != nullptr && filterSelects(*filter_, *holder));
    if (selected) {
      ++tally_.count;
      report_.lockFound(lockedPath, *chain);
    }
  } else if (rc == TEV_MALFORMED_STAKE) {
    if (filter_ != nullptr) {
      dropText(&text_);
      return TEV_OK;
    }
    ++tally_.count;
    report_.malformedStake(lockedPath);
  } else if (rc != TEV_NO_EDIT_LOCK && rc != TEV_IS_DIRECTORY) {
    ++tally_.count;
    report_.readFailed(lockedPath, text_);
  }
  dropText(&text_);
  return releaseStake(lockedPath, chain.get(), selected);
}

int Walker::releaseStake(const std::string& lockedPath, const tevLockStake* chain,
                         bool selected) {
  int rc = checkAction();
  if (rc != TEV_OK || action_ == 0) return rc;
  // A filtered release acts only on the locks its filter selected. The engine is told the
  // holder just read rather than the filter itself: a filter with pid or creation time 0 names
  // no single process, and the engine would leave such a lock in place while reporting success.
  // Naming the holder still leaves a lock alone that changed hands since it was read.
  if (filter_ != nullptr && !selected) return TEV_OK;
  const tevProcessId* holder = holderOf(chain);
  if (action_ == TEV_RELEASE_IF_DEAD && holder != nullptr) {
    // The walk's one question about liveness, answered once per owner and host. Only the lock
    // of the dead owner asked about is removed; one that changed hands since is left alone.
    rc = liveness_.requireDead(*holder, &text_);
    if (rc == TEV_OK) {
      rc = runWithRetry(lockedPath.c_str(), nullptr, TEV_FORCE_RELEASE, 0, holder, nullptr,
                        &text_);
    }
  } else {
    const tevProcessId* owner = filter_ != nullptr ? holder : nullptr;
    rc = runWithRetry(lockedPath.c_str(), nullptr, action_, 0, owner, nullptr, &text_);
  }
  if (rc != TEV_OK) {
    --tally_.count;
    ++tally_.releaseFailures;
    report_.releaseFailed(lockedPath, text_);
    dropText(&text_);
  }
  return TEV_OK;
}

int Walker::checkAction() {
  if (action_ == 0 || action_ == TEV_FORCE_RELEASE || action_ == TEV_RELEASE_IF_DEAD) {
    return TEV_OK;
  }
  return tevSetErrMsg(TEV_FAILURE, kActionInvariantText, &text_);
}

void Walker::descend(const std::string& entryPath) {
  int rc = walk(entryPath);
  // A subdirectory replaced by a file since it was listed is no failure.
  if (rc != TEV_OK && rc != TEV_NOT_A_DIRECTORY) report_.directoryFailed(entryPath, text_);
  dropText(&text_);
}

void Walker::passTextTo(char** errMsg) {
  if (errMsg != nullptr && text_ != nullptr) {
    *errMsg = text_;
    text_ = nullptr;
  }
  dropText(&text_);
}

}  // namespace

bool filterSelects(const tevProcessId& filter, const tevProcessId& holder) {
  if (filter.hostName == nullptr || holder.hostName == nullptr ||
      std::strcmp(filter.hostName, holder.hostName) != 0) {
    return false;
  }
  if (filter.pid == 0) return true;
  if (filter.pid != holder.pid) return false;
  return filter.creationTime == 0 || filter.creationTime == holder.creationTime;
}

int walkDirHier(const char* dirHier, int action, const tevProcessId* filter, WalkReport& report,
                WalkTally* tally, char** errMsg, LivenessCache* liveness) {
  // The path check reads the settings (for files with hard links) before the engine's first
  // lock call would have initialised the library.
  int rc = tevInit(nullptr, 0, errMsg);
  if (rc != TEV_OK) return rc;
  WalkTally own;
  LivenessCache ownLiveness;
  Walker walker(action, filter, report, tally != nullptr ? *tally : own,
                liveness != nullptr ? *liveness : ownLiveness);
  rc = walker.walk(dirHier);
  if (rc != TEV_OK) walker.passTextTo(errMsg);
  return rc;
}

}  // namespace tev::editlock
