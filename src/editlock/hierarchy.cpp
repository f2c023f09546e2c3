// SPDX-License-Identifier: MIT
// The walk descends by directory descriptors: each subdirectory is opened relative to its
// parent's descriptor, never through a symbolic link, and every engine run for a Lock-Stake file
// works relative to the descriptor of the directory it was found in. A walk that re-resolved
// textual paths could be steered out of its tree by anyone who may rename a directory inside it:
// replacing a subdirectory by a link to another tree after the walk has listed (or entered) it
// would make an administrator's release remove locks there.
//
// A walk stays on the file system of its top: a network or user-space file system mounted
// inside the tree (a user's FUSE mount) could otherwise hold a privileged walk forever.
#include "editlock/hierarchy.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "editlock/engine.h"
#include "editlock/liveness_cache.h"
#include "editlock/lock_path.h"
#include "editlock/lock_stake.h"
#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

const tevProcessId* holderOf(const tevLockStake* chain) {
  if (chain == nullptr || chain->owner == nullptr) return nullptr;
  return chain->owner->process;
}

// One directory of the walk: its entries, read whole when the walk entered it, and the open
// directory every run for its entries works relative to. Only the deepest kHeldLevels levels
// keep their directory open, so that a tree of any depth costs a bounded number of descriptors;
// a level above them is opened again through ".." of its child when the walk climbs back, and
// only if that is still the directory it left (its device and inode).
struct Entry {
  size_t at;      // where its name starts in Level::names
  size_t length;  // the name's length
  platform::EntryKind kind;
};

struct Level {
  platform::DirStream dir;  // closed while the level is above the held ones
  platform::FileId id;
  size_t pathLength = 0;    // the walk's path up to this directory
  std::string names;        // the entries' names, each ended by a zero byte
  std::vector<Entry> entries;
  size_t next = 0;
  // The names of the entries that are directories, and whether the directory left the kind of
  // any entry unsaid: with every kind known, whether a locked file is a directory needs no look.
  std::unordered_set<std::string_view> directories;
  bool kindsUnknown = false;
};

// How many levels of the walk keep their directory open at once.
constexpr size_t kHeldLevels = 48;

// One walk: its action, filter, report and count, and the slot its failures are read from.
// Single-threaded, like the directory streams it holds.
class Walker {
 public:
  // shared: whether liveness is the caller's, whose report may read what the walk learns.
  Walker(int action, const tevProcessId* filter, WalkReport& report, WalkTally& tally,
         LivenessCache& liveness, bool shared)
      : action_(action),
        filter_(filter),
        report_(report),
        tally_(tally),
        liveness_(liveness),
        learnsLiveness_(shared || action == TEV_RELEASE_IF_DEAD) {}
  ~Walker() { dropText(&text_); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks the top directory; TEV_OK unless it cannot be opened or the action is bad.
  int walkTop(const std::string& dirPath);
  // Hands the text of the failure just returned to the caller's slot (or drops it).
  void passTextTo(char** errMsg);

 private:
  void enter(platform::DirStream dir, const platform::FileId& id);
  void climb();
  int visitEntry(const Level& level, const Entry& entry);
  int visitStake(int dirFd, const char* name, size_t length, platform::EntryKind kind);
  void setEntryPath(const Level& level, const char* name, size_t length);
  int releaseStake(const Request& request, const LockPlace& place,
                   const tevLockStake* chain, bool selected);
  int checkAction();
  // A process filter or a report that narrows the selection.
  bool isFiltered() const { return filter_ != nullptr || report_.narrows(); }
  void descend(int parentFd, const char* name);
  bool isAncestor(const platform::FileId& id) const;
  void notWalked(const std::string& path, const std::string& why);

  const int action_;
  const tevProcessId* const filter_;
  WalkReport& report_;
  WalkTally& tally_;
  LivenessCache& liveness_;
  // Whether anyone reads what the walk learns of holders' liveness: the release of dead owners'
  // locks, or a report sharing the cache. A walk that only lists for a report that does not
  // show liveness (the printed listings) looks at no holder's liveness lock.
  const bool learnsLiveness_;
  uint64_t device_ = 0;  // the top's file system, which the walk never leaves
  // The path of the entry being visited: the caller's form of the top, then each level's name.
  // It has no length limit: the walk never hands it to the system.
  std::string path_;
  char separator_ = '/';  // joins names to path_, in the form of the top's path
  // The locked file's name and path for the Lock-Stake file being read: kept from one to the
  // next, so that a walk allocates no texts for each lock it reads.
  std::string lockedName_;
  std::string lockedPath_;
  ChainArena chains_;  // where each lock's chain is read
  std::vector<Level> levels_;  // the top first, the directory being read last
  // The walk's own slot: every failure it reports is read from here and dropped at once, so a
  // caller's slot never sees the texts of entries that were passed over.
  char* text_ = nullptr;
};

int Walker::walkTop(const std::string& dirPath) {
  platform::DirStream dir;
  int err = platform::openDirectory(dirPath.c_str(), &dir);
  platform::FileStatus top;
  if (err == 0) err = platform::statFd(platform::directoryFd(dir), &top);
  if (err != 0) {
    return setErrnoMsg(err == ENOTDIR ? TEV_NOT_A_DIRECTORY : TEV_SYSTEM_ERROR, err, &text_);
  }
  device_ = top.id.device;
  path_ = dirPath;
  separator_ = platform::separatorFor(dirPath);
  enter(std::move(dir), top.id);
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      climb();
      continue;
    }
    const Entry entry = level.entries[level.next++];
    int rc = visitEntry(level, entry);
    if (rc != TEV_OK) return rc;
  }
  return TEV_OK;
}

// path_ becomes the path of the entry name of level. The separator is added even after a path
// that ends with one, so entry paths keep the form the caller gave.
void Walker::setEntryPath(const Level& level, const char* name, size_t length) {
  path_.resize(level.pathLength);
  path_ += separator_;
  path_.append(name, length);
}

void Walker::notWalked(const std::string& path, const std::string& why) {
  ++tally_.notWalked;
  report_.directoryFailed(path, why.c_str());
}

// Reads the entries of dir whole and makes it the level being read; path_ is its path. A read
// that breaks off is reported, and the entries read before it are still visited.
void Walker::enter(platform::DirStream dir, const platform::FileId& id) {
  Level level;
  level.id = id;
  level.pathLength = path_.size();
  for (;;) {
    platform::DirEntry entry;
    bool atEnd = false;
    int err = platform::readDirectory(dir, &entry, &atEnd);
    if (err != 0) notWalked(path_, platform::errorText(err));
    if (err != 0 || atEnd) break;
    if (isDotEntry(entry.name)) continue;
    const size_t length = std::strlen(entry.name);
    level.entries.push_back(Entry{level.names.size(), length, entry.kind});
    level.names.append(entry.name, length + 1);  // with its zero byte
    level.kindsUnknown = level.kindsUnknown || entry.kind == platform::EntryKind::kUnknown;
  }
  // The names buffer no longer grows: views into it stay valid.
  for (const Entry& entry : level.entries) {
    if (entry.kind == platform::EntryKind::kDirectory) {
      level.directories.emplace(level.names.data() + entry.at, entry.length);
    }
  }
  level.dir = std::move(dir);
  report_.entriesRead(level.entries.size());
  levels_.push_back(std::move(level));
  if (levels_.size() > kHeldLevels) levels_[levels_.size() - 1 - kHeldLevels].dir.close();
}

// Leaves the directory being read for its parent, opening the parent again through ".." where
// it was closed. A parent that is no longer the directory the walk left (the child was moved
// elsewhere meanwhile) is not walked further, and neither is any level above it that was closed:
// the walk goes on with the deepest level still open, and reports each of those it gave up with
// entries left to visit.
void Walker::climb() {
  Level child = std::move(levels_.back());
  levels_.pop_back();
  if (levels_.empty() || levels_.back().dir.valid()) return;
  platform::DirStream parent;
  int err = platform::openSubdirectoryAt(platform::directoryFd(child.dir), "..", &parent);
  platform::FileStatus opened;
  if (err == 0) err = platform::statFd(platform::directoryFd(parent), &opened);
  if (err == 0 && opened.id == levels_.back().id) {
    levels_.back().dir = std::move(parent);
    return;
  }
  const std::string why = err != 0 ? platform::errorText(err)
                                   : "it was moved during the walk";
  while (!levels_.empty() && !levels_.back().dir.valid()) {
    const Level& given = levels_.back();
    if (given.next < given.entries.size()) notWalked(path_.substr(0, given.pathLength), why);
    levels_.pop_back();
  }
}

bool hasStakeSuffix(const char* name, size_t length) {
  return length >= kStakeSuffixLength &&
         std::memcmp(name + length - kStakeSuffixLength, kStakeSuffix, kStakeSuffixLength) == 0;
}

// Most entries are neither Lock-Stake files nor directories, and cost nothing more than the test.
int Walker::visitEntry(const Level& level, const Entry& entry) {
  const int dirFd = platform::directoryFd(level.dir);
  const char* name = level.names.c_str() + entry.at;
  if (hasStakeSuffix(name, entry.length)) {
    setEntryPath(level, name, entry.length);
    return visitStake(dirFd, name, entry.length, entry.kind);
  }
  // The entry's own kind decides, without a stat where the directory already tells it. A link
  // is never followed: a link to a directory above would send the walk round forever.
  platform::EntryKind kind = entry.kind;
  if (kind == platform::EntryKind::kUnknown) {
    platform::FileStatus status;
    if (platform::peekAt(dirFd, name, &status) != 0) return TEV_OK;  // gone since it was listed
    kind = status.isDirectory ? platform::EntryKind::kDirectory : platform::EntryKind::kOther;
  }
  if (kind != platform::EntryKind::kDirectory) return TEV_OK;
  int rc = checkAction();
  if (rc != TEV_OK) return rc;
  setEntryPath(level, name, entry.length);
  // Copied: the descent may move the levels, and the names with them.
  const std::string subdirectory(name, entry.length);
  descend(dirFd, subdirectory.c_str());
  return TEV_OK;
}

int Walker::visitStake(int dirFd, const char* name, size_t length, platform::EntryKind kind) {
  // A Lock-Stake entry named just ".orvlck" would lock the directory being read; like one beside
  // a directory, it names no lock the engine could have made, and is passed over.
  if (length == kStakeSuffixLength) return TEV_OK;
  lockedName_.assign(name, length - kStakeSuffixLength);
  lockedPath_.assign(path_, 0, path_.size() - kStakeSuffixLength);
  const std::string& lockedPath = lockedPath_;
  const LockPlace place{dirFd, lockedName_.c_str()};
  // What the engine would look up first, whether the locked file is a directory, the listing
  // has said already (its status is not needed otherwise for reading or releasing).
  FirstLook listed;
  const Level& level = levels_.back();
  if (!level.kindsUnknown) listed.status.isDirectory = level.directories.count(lockedName_) != 0;
  const FirstLook* known = level.kindsUnknown ? nullptr : &listed;
  tevLockStake* read = nullptr;
  Request details{lockedPath.c_str(), nullptr, TEV_GET_DETAILS, nullptr, &read};
  details.arena = &chains_;
  details.look = known;
  details.listedRegular = kind == platform::EntryKind::kRegular;
  RunNotes notes;
  int rc = runAtWithRetry(details, place, learnsLiveness_ ? &notes : nullptr, &text_);
  // The arena's, valid until the next lock is read.
  const tevLockStake* chain = rc == TEV_OK ? read : nullptr;
  const bool filtered = isFiltered();
  bool selected = !filtered;
  if (rc == TEV_OK) {
    const tevProcessId* holder = holderOf(chain);
    // Its liveness lock answers for the holder before any process table or daemon is asked.
    if (holder != nullptr && notes.holderShownAlive) {
      liveness_.rememberAlive(*holder, chain->owner->osType);
    }
    selected = filter_ == nullptr || (holder != nullptr && filterSelects(*filter_, *holder));
    if (selected && report_.narrows()) {
      selected = holder != nullptr && report_.wants(lockedPath, *chain);
    }
    if (selected) {
      ++tally_.count;
      report_.lockFound(lockedPath, *chain);
    }
  } else if (rc == TEV_IS_DIRECTORY || (rc == TEV_MALFORMED_STAKE && filtered)) {
    dropText(&text_);
    return TEV_OK;
  } else if (rc == TEV_MALFORMED_STAKE) {
    ++tally_.count;
    report_.malformedStake(lockedPath);
  } else if (rc != TEV_NO_EDIT_LOCK) {
    ++tally_.count;
    report_.readFailed(lockedPath, text_);
  }
  dropText(&text_);
  Request release{lockedPath.c_str(), nullptr, action_, nullptr, nullptr};
  release.look = known;
  return releaseStake(release, place, chain, selected);
}

int Walker::releaseStake(const Request& request, const LockPlace& place,
                         const tevLockStake* chain, bool selected) {
  int rc = checkAction();
  if (rc != TEV_OK || action_ == 0) return rc;
  // A filtered release acts only on the locks its filter selected. The engine is told the
  // holder just read rather than the filter itself: a filter with pid or creation time 0 names
  // no single process, and the engine would leave such a lock in place while reporting success.
  // A lock that changed hands since it was read is left alone, and that is no release.
  const bool filtered = isFiltered();
  if (filtered && !selected) return TEV_OK;
  const tevProcessId* holder = holderOf(chain);
  Request forHolder = request;
  forHolder.filter = filtered ? holder : nullptr;
  if (action_ == TEV_RELEASE_IF_DEAD && holder != nullptr) {
    // The walk's one question about liveness, answered once per owner and host; then only the
    // lock of that dead owner is removed.
    rc = liveness_.requireDead(*holder, chain->owner->osType, &text_);
    forHolder.action = TEV_FORCE_RELEASE;
    forHolder.filter = holder;
    forHolder.judgedDead = true;
  }
  RunNotes notes;
  if (rc == TEV_OK) rc = runAtWithRetry(forHolder, place, &notes, &text_);
  if (rc == TEV_OK && notes.leftForFilter) {
    rc = tevSetErrMsg(TEV_OWNED_BY_OTHER, kOwnedByOtherText, &text_);
  }
  if (rc != TEV_OK) {
    --tally_.count;
    ++tally_.releaseFailures;
    report_.releaseFailed(request.path, text_);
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

bool Walker::isAncestor(const platform::FileId& id) const {
  for (const Level& level : levels_) {
    if (level.id == id) return true;
  }
  return false;
}

// Enters a subdirectory through its parent's descriptor. One that is on another file system, or
// that was replaced since it was listed (by a file, or by a link, which is never followed), is
// passed over in silence; one that cannot be opened, or that is one of the directories the walk
// is in already (a bind mount of an ancestor), is reported as not walked.
void Walker::descend(int parentFd, const char* name) {
  platform::FileStatus peeked;
  if (platform::peekAt(parentFd, name, &peeked) != 0 || !peeked.isDirectory ||
      peeked.id.device != device_) {
    return;
  }
  platform::DirStream sub;
  int err = platform::openSubdirectoryAt(parentFd, name, &sub);
  platform::FileStatus opened;
  if (err == 0) err = platform::statFd(platform::directoryFd(sub), &opened);
  if (err == ELOOP || err == ENOTDIR || err == ENOENT) return;
  if (err != 0) return notWalked(path_, platform::errorText(err));
  if (opened.id.device != device_) return;
  if (isAncestor(opened.id)) {
    return notWalked(path_, "it is a directory the walk is inside already (a loop)");
  }
  enter(std::move(sub), opened.id);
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
                liveness != nullptr ? *liveness : ownLiveness, liveness != nullptr);
  rc = walker.walkTop(dirHier);
  if (rc != TEV_OK) walker.passTextTo(errMsg);
  return rc;
}

}  // namespace tev::editlock
