// SPDX-License-Identifier: MIT
// The Edit Lock request engine.
//
// How a Lock-Stake file changes hands, and why it is shaped this way:
//
// Readers hold the shared whole-file lock on the Lock-Stake file only while they read its bytes,
// never while they parse them or ask whether the holder lives; whoever changes what the path
// names holds the exclusive lock on the file the path names. A get reads without any lock first
// (refuseUnlocked): contenders that retry a held path over and over would otherwise keep the
// holder's release from the exclusive lock for as long as it tried, most of all where each lock
// is a round trip to a server. A lock that another process holds is refused at once with
// TEV_ALREADY_LOCKED; only a removal and the take-over of a dead holder's lock try a little
// longer for the exclusive lock (for up to a quarter of a second, stake_locks.h) while readers
// hold shared ones.
//
// A Lock-Stake file is never written where others can see it. A process killed between creating a
// file and writing it, or between rewriting and cutting it, would leave an empty or half-written
// file that reads as malformed and blocks the path until someone removes it by hand. So the text
// goes into a new file in the same directory (unnamed, O_TMPFILE, where the file system has it),
// which holds its exclusive lock before it has a name, and is put in place whole: by link for a new
// lock (an existing name is EEXIST: someone else took it first) or by rename over the old file for
// a take-over or steal. A full disk therefore costs the new file only, never the path. Where a
// rename cannot replace a file that is open (Windows, and the run holds the old one open), a
// take-over or steal writes the text it has just written in full over the old file instead,
// under that file's exclusive lock, in an order that no killed writer can leave a valid stake of.
//
// Every change to the path (link, rename, removal) is made while holding the exclusive lock on the
// file the path names, right after checking by device and inode that the path still names that
// file. On POSIX a file can be renamed over or removed while another process has it open and
// locked, so without that check two contenders that both read the same dead holder could each
// replace the file in turn, and a late removal could remove a lock someone had just taken. Once it
// holds the exclusive lock, the engine also reads the file again and goes on only if its bytes are
// still those it decided on: a build that rewrites in place may have changed it meanwhile.
//
// Leftovers: where O_TMPFILE is missing (NFS), the new file has a name, ".tevstake-PID-N.tmp" in
// the lock's directory, from its creation until it is linked or renamed into place; a take-over
// names even an unnamed file so for the instant between two calls. A writer killed in that window
// leaves such a file behind. A removal on Windows parks the file under such a name for the
// instant between its rename and its deletion, and the file stays there while others still have
// it open. It never ends in ".orvlck", so it is never taken for a lock, and it is safe to remove
// once it is more than a few seconds old.
//
// File systems without hard links (FAT and exFAT media, some SMB and FUSE file systems) put a new
// lock in place by a rename that refuses to replace, and where even that is missing the file is
// created under its final name (O_EXCL), locked at once and written there. A reader may then meet
// it empty or half-written for an instant, or left so by a writer that was killed: such a file is
// taken for a lock being written, never for a malformed one, until it is kYoungStakeSeconds old.
//
// Every step of a run works relative to one open directory, the directory of the lock: a run
// never resolves its path again halfway, so that nobody who can rename a directory above it, or
// put a link in place of one, can send the run's later steps to a file elsewhere.
#include "editlock/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "editlock/held_locks.h"
#include "editlock/lock_path.h"
#include "editlock/lock_stake.h"
#include "editlock/run_fd.h"
#include "editlock/stake_locks.h"
#include "editlock/stake_methods.h"
#include "editlock/temp_name.h"
#include "filelock/file_lock.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "frame/init.h"
#include "liveness/liveness.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

using platform::FileStatus;
using platform::UniqueFd;

constexpr char kNullPathText[] = "NULL file path supplied";
constexpr char kEmptyPathText[] = "Empty file path supplied";
constexpr char kIsStakeText[] = "Lock-Stake files cannot be manipulated for Edit";
constexpr char kNullDetailsText[] =
    "Internal error: Request is: GET_DETAILS. But a NULL lockStakeDetails has been passed.";
constexpr char kNoEditLockText[] = "There is no Edit Lock on the file.";
constexpr char kInvariantText[] =
    "INVARIANT failed. Action type is not the correct type or else actiontype is correct, but we "
    "should never have reached this stage.";

constexpr int kTempNameAttempts = 16;
// The most a get reads of a Lock-Stake file without a lock; a longer one (a long chain of former
// owners) is read under the lock.
constexpr size_t kMaxUnlockedBytes = 64 * 1024;
// How long an empty or unterminated Lock-Stake file counts as one being written in place.
constexpr int64_t kYoungStakeSeconds = 5;

// One run of the engine: what it was asked, where, and the slot its texts go to. This and the
// two records below belong to one run in one thread; runs share nothing but the file system.
struct Run : Request {
  RunNotes* notes;
  char** slot;
  int dirFd;  // the lock's directory, or -1 when it does not exist
  std::string name;
  std::string stakeName;
  const FirstLook* known = nullptr;  // the status of name, when it was looked at already
};

// What was found out about a holder's liveness: TEV_OK with status, or the question's failure
// with its text and error number, kept so that it can be given again without asking again.
struct Judgement {
  int rc = TEV_OK;
  int status = TEV_PROCESS_UNDETERMINED;
  int err = 0;
  std::string text;
};

// The Lock-Stake file as this run opened it.
struct StakeFile {
  RunFd fd;
  FileStatus status;
  bool read = false;   // whether bytes holds the file: only a sane regular file is read
  std::string bytes;   // what was read under the shared lock
  int writeRefusal = 0;  // why it is open for reading only, when the caller may not write it
  bool statusRead = false;  // whether status holds the file's own (else only its kind is known)
  // A get's read without any lock, and what it found of the holder those bytes name (absent
  // when they name none, or this process): a read under the lock that finds the same bytes
  // goes by that, rather than asking about the same holder twice.
  std::string unlockedBytes;
  std::optional<Judgement> unlockedJudgement;
};

// A new Lock-Stake text in a file nobody else can see yet. A temporary name it still has when
// this goes out of scope is removed (before the file is closed): nothing half-made is left
// behind, nor by a thread that exit() ends halfway.
struct NewStake {
  RunFd fd;
  TempName temp;
  std::string text;  // what was written into it
};

int already(char** slot) {
  return tevSetErrMsg(TEV_ALREADY_LOCKED, filelock::kAlreadyLockedText, slot);
}
int systemError(int err, char** slot) { return setErrnoMsg(TEV_SYSTEM_ERROR, err, slot); }

// The result of a lock on a Lock-Stake file: a conflict is a lock someone else holds.
int lockResult(const Run& run, int err) {
  if (err == 0) return TEV_OK;
  if (err == EAGAIN) return already(run.slot);
  return systemError(err, run.slot);
}

bool takesLock(int action) { return action == TEV_GET_LOCK || action == TEV_STEAL_LOCK; }
bool isReadOnly(int action) { return action == TEV_GET_DETAILS || action == TEV_CONFIRM_LOCK; }

// Open-file failures that say nothing about the file: they pass, and the file must be left alone.
bool isPassingOpenError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR || err == ESTALE;
}

// Failures of link that mean the file system has no hard links at all.
bool isNoHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
// Failures of a rename that refuses to replace, where the file system cannot make one.
bool isNoRenameNoReplace(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// "Close": closing also ends the system locks. A failure replaces the outcome the run had reached.
int tevCloseStakeFile(RunFd* file, int outcome, char** slot) {
  if (!file->valid()) return outcome;
  int err = file->close();
  if (err == 0) return outcome;
  dropText(slot);
  return systemError(err, slot);
}

// On FAT and exFAT a file's index (its identity on Windows) comes from its directory entry, and a
// rename to a longer name may move the entry: the check after writing would then take the stake
// just put in place for another file. The name is padded to the stake name's length, so that
// putting it in place never lengthens it.
std::string tempName(const Run& run) {
  std::string name = format(".tevstake-%u-%016llx.tmp", selfOwner().process->pid,
                            static_cast<unsigned long long>(platform::uniqueNumber()));
  if (name.size() < run.stakeName.size()) {
    name.insert(name.size() - 4, run.stakeName.size() - name.size(), '_');
  }
  return name;
}

// ---- Checks before anything is opened ----

int checkArguments(const Run& run) {
  if (run.path == nullptr) return tevSetErrMsg(TEV_FAILURE, kNullPathText, run.slot);
  // An empty path would lock ".orvlck" in the working directory, a lock no registry records.
  if (run.path[0] == '\0') return tevSetErrMsg(TEV_FAILURE, kEmptyPathText, run.slot);
  // The name too: a link the caller named may lead to a Lock-Stake file.
  if (isStakeFileName(run.path) || isStakeFileName(run.name.c_str())) {
    return tevSetErrMsg(TEV_IS_LOCK_STAKE, kIsStakeText, run.slot);
  }
  if (run.action == TEV_GET_DETAILS && run.stakeOut == nullptr) {
    return tevSetErrMsg(TEV_FAILURE, kNullDetailsText, run.slot);
  }
  return TEV_OK;
}

// The file itself: no directory; and for taking a lock, no hard links unless permitted. The
// other actions go on with hard links, so that a link made meanwhile never hides a lock from its
// owner or an administrator.
int checkPath(const Run& run) {
  FileStatus status;
  int err = ENOENT;
  if (run.known != nullptr) {
    status = run.known->status;
    err = run.known->statusErr;
  } else if (run.dirFd >= 0) {
    err = platform::statAt(run.dirFd, run.name.c_str(), &status);
  }
  if (err != 0 && err != ENOENT) return systemError(err, run.slot);
  if (err == 0 && status.isDirectory) {
    return setErrMsg(TEV_IS_DIRECTORY,
                     format("Lock on the file path \"%s\" is refused since it is a directory.",
                            run.path),
                     run.slot);
  }
  if (err == 0 && takesLock(run.action) && status.linkCount >= 2 &&
      !settings().lockHardLinks) {
    return setErrMsg(TEV_HARD_LINKS,
                     format("Lock on the file path \"%s\" is refused since it has Hard Links. To "
                            "override this, set the TEV_LOCK_HARD_LINKS environment variable to "
                            "YES",
                            run.path),
                     run.slot);
  }
  return TEV_OK;
}

// ---- Writing a new Lock-Stake file ----

int makeNamedTempFile(const Run& run, NewStake* stake) {
  int err = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = tempName(run);
    err = stake->temp.make(run.dirFd, name, [&] {
      return stake->fd.open(
          [&](UniqueFd* fd) { return platform::createNewFileAt(run.dirFd, name.c_str(), fd); });
    });
    if (err == 0) return TEV_OK;
    if (err != EEXIST) break;
  }
  return systemError(err, run.slot);
}

int makeTempFile(const Run& run, PutInPlace method, NewStake* stake) {
  // A rename can only move a file that has a name.
  if (method != PutInPlace::kLink) return makeNamedTempFile(run, stake);
  int err = stake->fd.open([&](UniqueFd* fd) { return platform::createUnnamedFileAt(run.dirFd, fd); });
  if (err == 0) return TEV_OK;
  if (err != EOPNOTSUPP) return systemError(err, run.slot);
  return makeNamedTempFile(run, stake);
}

int writeFailed(int err, char** slot) {
  // A full disk costs only the new file, which the caller discards; the path is never touched.
  return setErrMsg(TEV_FAILURE, "fflush failed. " + platform::errorText(err), slot);
}

// Writes this process as the new holder above former at the file position of fd, which holds
// its exclusive lock. A file others may see already (a named one) is flushed: a network file
// system may report a full disk only when the data reaches the server, and it must have arrived
// before the file counts as a lock.
int writeStakeText(const Run& run, const tevLockStake* former, int fd, bool named,
                   std::string* written) {
  std::string timeLocked = readableNow();
  if (timeLocked.empty()) return tevSetErrnoMsg(TEV_SYSTEM_ERROR, run.slot);
  std::string text = renderNewStake(selfOwner(), run.path, run.reason, timeLocked, former);
  if (text.size() > static_cast<size_t>(kMaxStakeBytes)) {
    return tevSetErrMsg(TEV_FAILURE, kStakeTooLargeText, run.slot);
  }
  int err = platform::writeAll(fd, text.data(), text.size());
  if (err == 0 && named) err = platform::syncData(fd);
  if (err != 0) return writeFailed(err, run.slot);
  *written = std::move(text);
  return TEV_OK;
}

// Writes a new lock's file, which nobody can see yet, holding the holder's liveness lock, so
// that the holder is proven alive from the moment the file has its name. It takes no stake
// lock: nobody can open the file before it has its name, and it is complete when it gets it.
// A file system without range locks gives no proof of the holder; its holder is judged by its
// process id alone.
int writeNewStake(const Run& run, PutInPlace method, NewStake* stake) {
  int rc = makeTempFile(run, method, stake);
  if (rc != TEV_OK) return rc;
  holdLiveness(stake->fd.get());
  return writeStakeText(run, nullptr, stake->fd.get(), !stake->temp.empty(), &stake->text);
}

// Writes the new file of a take-over or steal, holding its exclusive lock as well, so that it
// is locked from the moment it replaces the old one until the check after writing is done.
int writeLockedNewStake(const Run& run, const tevLockStake* former, PutInPlace method,
                        NewStake* stake) {
  int rc = makeTempFile(run, method, stake);
  if (rc != TEV_OK) return rc;
  int err = lockStake(stake->fd.get(), platform::LockMode::kExclusive);
  if (err != 0) return lockResult(run, err);
  holdLiveness(stake->fd.get());
  return writeStakeText(run, former, stake->fd.get(), !stake->temp.empty(), &stake->text);
}

// Gives an unnamed new file a temporary name, so that it can be renamed over the old one.
// 0 or the error number of the link.
int nameTempFile(const Run& run, NewStake* stake) {
  int err = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = tempName(run);
    err = stake->temp.make(run.dirFd, name, [&] {
      return platform::linkUnnamedFileAt(stake->fd.get(), run.dirFd, name.c_str());
    });
    if (err == 0) return 0;
    if (err != EEXIST) break;
  }
  return err;
}

// Whether the Lock-Stake name now names the open file fd. 0 with *names set, or the error
// number (ENOENT when the name names nothing).
int stakeNames(const Run& run, int fd, bool* names) {
  FileStatus onPath, file;
  int err = platform::statAtNoFollow(run.dirFd, run.stakeName.c_str(), &onPath);
  if (err == 0) err = platform::statFd(fd, &file);
  if (err == 0) *names = onPath.id == file.id;
  return err;
}

// The check after writing: the path names the file this run wrote. Anything else means another
// process changed the path meanwhile.
int checkWritten(const Run& run, int fd) {
  bool names = false;
  int err = stakeNames(run, fd, &names);
  if (err == ENOENT) return setErrnoMsg(TEV_FAILURE, err, run.slot);
  if (err != 0) return systemError(err, run.slot);
  return names ? TEV_OK : already(run.slot);
}

// The device of the lock's directory, looked up only once some file system is known to need
// another way than the link.
PutInPlace methodOf(const Run& run, uint64_t* device) {
  *device = 0;
  if (!anyWithoutLinks()) return PutInPlace::kLink;
  FileStatus dir;
  if (platform::statFd(run.dirFd, &dir) != 0) return PutInPlace::kLink;
  *device = dir.id.device;
  return methodFor(dir.id.device);
}

void rememberFor(const Run& run, uint64_t* device, PutInPlace method) {
  FileStatus dir;
  if (*device == 0 && platform::statFd(run.dirFd, &dir) == 0) *device = dir.id.device;
  if (*device != 0) rememberMethod(*device, method);
}

// Puts a named new file in place under the Lock-Stake name, where nothing may be replaced: by a
// link, or where there are none by a rename that refuses to replace. A link that reports EEXIST
// although it was made (a network file system that retransmitted the request after the reply
// was lost) is told from a real EEXIST by the identity of what the name now names.
int putNamedInPlace(const Run& run, const NewStake& stake, PutInPlace* method) {
  const char* from = stake.temp.name().c_str();
  const char* to = run.stakeName.c_str();
  int err = 0;
  if (*method == PutInPlace::kLink) {
    err = platform::linkAt(run.dirFd, from, to);
    bool made = false;
    if (err == EEXIST && stakeNames(run, stake.fd.get(), &made) == 0 && made) return 0;
    if (!isNoHardLinks(err)) return err;
    *method = PutInPlace::kRenameNoReplace;
  }
  err = platform::renameNoReplaceAt(run.dirFd, from, to);
  if (isNoRenameNoReplace(err)) *method = PutInPlace::kCreateInPlace;
  return err;
}

// Removes the Lock-Stake name of the file fd, which the run holds open under its exclusive lock,
// so that the name is free at once whoever else still has the file open: a process that had it
// open for reading must never find it under its name again, nor may this one's next get. Where
// the system can only do that by renaming the file first, it is parked under a temporary name
// and deleted there. 0 or the error number.
int removeLockedStake(const Run& run, int fd) {
  int err = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    err = platform::removeOpenFileAt(run.dirFd, run.stakeName.c_str(), fd,
                                     [&run] { return tempName(run); });
    if (err != EEXIST) break;
  }
  return err;
}

// A release through the file kept since this process took the lock, with the checks of any
// removal: under its exclusive lock, the Lock-Stake name still names it and it still holds the
// bytes this process wrote (another host may have replaced it, or rewritten it in place). When
// either fails, or anything else does before the removal, the kept file is closed and *done left
// false: the run then goes on as if nothing had been kept, and finds out what the path now holds.
//
// The liveness lock stays until the file is closed where one open file can hold it beside the
// exclusive lock; elsewhere it is given up before the exclusive lock is asked for, and taken
// again when readers keep the exclusive lock away. The lock is then still held, and the kept
// file stays with run.kept for the caller to keep.
int releaseKept(const Run& run, bool* done) {
  RunFd fd;  // a run's from here on: a fork while it holds the lock waits for the child
  fd.resumeFrom(&run.kept->fd);
  const bool livenessStays = platform::holdsRangesSideBySide();
  if (!livenessStays) dropLiveness(fd.get());
  int err = lockStakePatiently(fd.get());
  if (err == EAGAIN) {
    *done = true;
    if (!livenessStays && holdLiveness(fd.get()) != 0) {
      return tevCloseStakeFile(&fd, already(run.slot), run.slot);
    }
    run.kept->fd.keepFrom(&fd);
    return already(run.slot);
  }
  // The kept file's identity was taken when it was put in place; only the name's is looked up.
  FileStatus onPath;
  if (err == 0) err = platform::statAtNoFollow(run.dirFd, run.stakeName.c_str(), &onPath);
  const bool names = err == 0 && onPath.id == run.kept->id;
  std::string now;
  if (err == 0 && names) err = platform::readFromStart(fd.get(), run.kept->bytes.size(), &now);
  if (err != 0 || !names || now != run.kept->bytes) {
    fd.close();
    return TEV_OK;
  }
  *done = true;
  err = removeLockedStake(run, fd.get());
  int rc = err == 0 || err == ENOENT ? TEV_OK : systemError(err, run.slot);
  return tevCloseStakeFile(&fd, rc, run.slot);
}

// The Lock-Stake file this run put in place, fd, holding text and no stake lock, ends the run:
// kept for the release where the caller asked, with its liveness lock held, else closed (which
// gives that up).
int keepTaken(const Run& run, RunFd* fd, std::string* text, KeptPtr kept) {
  FileStatus status;
  if (kept == nullptr || platform::statFd(fd->get(), &status) != 0) {
    return tevCloseStakeFile(fd, TEV_OK, run.slot);
  }
  kept->id = status.id;
  kept->fd.keepFrom(fd);
  kept->bytes = std::move(*text);
  *run.keepOut = std::move(kept);
  return TEV_OK;
}

// The same for a file this run put in place under its stake lock, which is given up first.
int finishTaken(const Run& run, RunFd* fd, std::string* text, KeptPtr kept) {
  if (kept != nullptr && unlockStake(fd->get()) != 0) {
    return tevCloseStakeFile(fd, TEV_OK, run.slot);
  }
  return keepTaken(run, fd, text, std::move(kept));
}

// Where a file can be neither linked nor renamed into place without replacing: the Lock-Stake
// file is created under its own name and written there. Readers take it for a lock being written
// while it is empty or unterminated and young, so the instant before its lock is taken and a
// writer killed halfway cost nothing but a few seconds. A file this run could not complete is
// removed again, under its exclusive lock, if the name still names it.
int createInPlace(const Run& run) {
  KeptPtr kept = run.keepOut != nullptr ? std::make_unique<KeptStake>() : nullptr;
  RunFd fd;
  int err = fd.open([&](UniqueFd* made) {
    return platform::createNewFileAt(run.dirFd, run.stakeName.c_str(), made);
  });
  if (err == EEXIST) return already(run.slot);
  if (err != 0) return systemError(err, run.slot);
  err = lockStakePatiently(fd.get());
  if (err == 0) holdLiveness(fd.get());
  std::string written;
  int rc = err == 0 ? writeStakeText(run, nullptr, fd.get(), true, &written) : already(run.slot);
  if (rc == TEV_OK) rc = checkWritten(run, fd.get());
  if (rc == TEV_OK) return finishTaken(run, &fd, &written, std::move(kept));
  bool names = false;
  if (err == 0 && stakeNames(run, fd.get(), &names) == 0 && names) {
    removeLockedStake(run, fd.get());
  }
  return tevCloseStakeFile(&fd, rc, run.slot);
}

// One try at a new lock on an absent file with the way believed to work. When the file system
// turns out to lack that way, *method is lowered and *again set, and nothing is left behind.
int tryCreate(const Run& run, PutInPlace* method, bool* again) {
  if (*method == PutInPlace::kCreateInPlace) return createInPlace(run);
  const PutInPlace tried = *method;
  // Made before the file is put in place: running out of memory afterwards would fail a take
  // that had succeeded.
  KeptPtr kept = run.keepOut != nullptr ? std::make_unique<KeptStake>() : nullptr;
  NewStake stake;
  int rc = writeNewStake(run, *method, &stake);
  if (rc != TEV_OK) return rc;
  int err = 0;
  const bool named = !stake.temp.empty();
  if (!named) {
    // Where many contend for one path, all of them find the name free right after a release and
    // write a new file; a link holds the directory's lock for writing, and the links bound to
    // fail would keep every lookup in the directory, and the next release, waiting. A look at
    // the name (a lookup, no lock) lets those that came too late refuse without linking; the
    // link still decides between those that did not.
    FileStatus taken;
    if (platform::statAtNoFollow(run.dirFd, run.stakeName.c_str(), &taken) == 0) {
      return already(run.slot);
    }
    err = platform::linkUnnamedFileAt(stake.fd.get(), run.dirFd, run.stakeName.c_str());
    // An unnamed file cannot be renamed: the next try writes a named one.
    if (isNoHardLinks(err)) *method = PutInPlace::kRenameNoReplace;
  } else {
    err = putNamedInPlace(run, stake, method);
    if (err == 0 && tried == PutInPlace::kLink && *method == PutInPlace::kLink) {
      platform::removeAt(run.dirFd, stake.temp.name().c_str());
    }
    if (err == 0) stake.temp.forget();
  }
  // The way only ever moves on (link, rename, in place), so this ends after three tries.
  *again = err != 0 && *method != tried;
  if (*again) return TEV_OK;
  if (err == EEXIST) return already(run.slot);
  if (err != 0) return systemError(err, run.slot);
  // A link of an unnamed file either gives the name to this very file or fails: a check of the
  // name afterwards would prove nothing the link has not said. A named file was put in place by
  // a step that a network file system may have replayed, so its name is checked.
  if (named) rc = checkWritten(run, stake.fd.get());
  if (rc != TEV_OK) return tevCloseStakeFile(&stake.fd, rc, run.slot);
  return keepTaken(run, &stake.fd, &stake.text, std::move(kept));
}

// A new lock on an absent file: the new file is put in place by a step that fails when another
// process made one first. A way that fails for want of support is remembered for the file system
// and the next is tried.
int createStake(const Run& run) {
  if (run.dirFd < 0) return systemError(ENOENT, run.slot);
  uint64_t device = 0;
  PutInPlace method = methodOf(run, &device);
  PutInPlace first = method;
  for (;;) {
    bool again = false;
    int rc = tryCreate(run, &method, &again);
    if (method != first) rememberFor(run, &device, method);
    if (!again) return rc;
  }
}

// ---- Changing what the path names ----

// Takes the exclusive lock on the open Lock-Stake file. The run has held no lock on it since its
// read (two readers that each kept a shared lock while asking for the exclusive one would refuse
// each other for as long as they tried); what may happen in the gap is caught by the checks that
// follow. A file the caller may only read cannot be changed by it.
int tradeForExclusive(const StakeFile& file) {
  if (file.writeRefusal != 0) return file.writeRefusal;
  return lockStake(file.fd.get(), platform::LockMode::kExclusive);
}

int lockExclusiveNow(const Run& run, const StakeFile& file) {
  return lockResult(run, tradeForExclusive(file));
}

// The same, trying again for a short while with no lock held in between. Readers that come and
// go (every contender holds the shared lock while it reads) must not make a release fail, nor
// keep a dead holder's lock from ever being taken over: contenders that all found the same dead
// holder would otherwise refuse each other for as long as they try.
int lockExclusivePatiently(const Run& run, const StakeFile& file) {
  int err = tradeForExclusive(file);
  if (err == EAGAIN) err = lockStakePatiently(file.fd.get());
  return lockResult(run, err);
}

// Under the exclusive lock: the file still holds the bytes the run decided on. A file that was
// not read (no regular file, or far too large) is judged by what it is.
int checkUnchanged(const Run& run, const StakeFile& file) {
  if (!file.read) return TEV_OK;
  std::string now;
  int err = platform::readFromStart(file.fd.get(), file.bytes.size(), &now);
  if (err != 0) return systemError(err, run.slot);
  return now == file.bytes ? TEV_OK : already(run.slot);
}

enum class PathNames { kTheFile, kAnother, kNothing };

int whatPathNames(const Run& run, const StakeFile& file, PathNames* out) {
  FileStatus onPath;
  int err = platform::statAtNoFollow(run.dirFd, run.stakeName.c_str(), &onPath);
  if (err == ENOENT) {
    *out = PathNames::kNothing;
    return TEV_OK;
  }
  if (err != 0) return systemError(err, run.slot);
  *out = onPath.id == file.status.id ? PathNames::kTheFile : PathNames::kAnother;
  return TEV_OK;
}

// Removes the Lock-Stake file the run read. A path that meanwhile names another file is
// refused; one that names nothing any more has nothing left to release.
int removeStake(const Run& run, StakeFile* file) {
  int rc = lockExclusivePatiently(run, *file);
  if (rc == TEV_OK) rc = checkUnchanged(run, *file);
  PathNames names = PathNames::kNothing;
  if (rc == TEV_OK) rc = whatPathNames(run, *file, &names);
  if (rc == TEV_OK && names == PathNames::kAnother) rc = already(run.slot);
  if (rc == TEV_OK && names == PathNames::kTheFile) {
    int err = removeLockedStake(run, file->fd.get());
    if (err != 0 && err != ENOENT) rc = systemError(err, run.slot);
  }
  return tevCloseStakeFile(&file->fd, rc, run.slot);
}

// The new file for a take-over, with a name to rename it by. An unnamed file is named by a link;
// where links turn out to be missing, that is remembered and a named file is written instead.
int writeNamedStake(const Run& run, const tevLockStake* former, NewStake* stake) {
  uint64_t device = 0;
  int rc = writeLockedNewStake(run, former, methodOf(run, &device), stake);
  if (rc != TEV_OK || !stake->temp.empty()) return rc;
  int err = nameTempFile(run, stake);
  if (err == 0) return TEV_OK;
  if (!isNoHardLinks(err)) return systemError(err, run.slot);
  rememberFor(run, &device, PutInPlace::kRenameNoReplace);
  stake->fd.close();
  return writeLockedNewStake(run, former, PutInPlace::kRenameNoReplace, stake);
}

// The run's exclusive lock on fd still holds (see replaceLocked). A lock another process took
// meanwhile is a lock someone else holds; any other answer is reported with its reason.
int confirmHeld(const Run& run, int fd) {
  int err = confirmExclusiveStake(fd);
  if (err == 0) return TEV_OK;
  if (err == EAGAIN) return already(run.slot);
  platform::setLastError(err);
  return setErrMsg(TEV_SYSTEM_ERROR,
                   "The lock on the Lock-Stake file was lost while the Edit Lock changed "
                   "hands, and the Edit Lock was not taken: " +
                       platform::errorText(err),
                   run.slot);
}

// Takes away the Lock-Stake file fd that this run has just put in place, if the name still
// names it: fd holds its exclusive lock, which no other writer has had.
void withdrawPlaced(const Run& run, int fd) {
  bool names = false;
  if (stakeNames(run, fd, &names) == 0 && names) {
    platform::removeAt(run.dirFd, run.stakeName.c_str());
  }
}

// Writes text over the whole of the open file fd. The file is cut to nothing first, and the
// first byte goes in last, after the rest: a writer killed halfway leaves an empty file, or one
// that starts with a zero byte, and neither ever reads as anyone's stake, whatever the point it
// stopped at (a text cut at the end of an owner's block would read as a shorter chain). Flushed
// like any file others can see.
int overwrite(int fd, const std::string& text) {
  int err = platform::setFileLength(fd, 0);
  if (err == 0 && text.size() > 1) {
    err = platform::writeAllAt(fd, 1, text.data() + 1, text.size() - 1);
  }
  if (err == 0 && !text.empty()) err = platform::writeAllAt(fd, 0, text.data(), 1);
  if (err == 0) err = platform::syncData(fd);
  return err;
}

// Where a rename cannot replace a file that is open (Windows), the old file, which this run holds
// open under its exclusive lock, takes the new text itself and the new file is discarded. Those
// who read the same bytes before and wait for the exclusive lock then find them changed and
// refuse; readers read under the shared lock, which waits for the end of this. A holder that
// kept the file for its release finds its bytes gone and leaves the file alone. A write that
// fails puts the old bytes back where it can.
//
// The old file becomes this process's: it takes the liveness lock on it before the new text is
// there (a stolen-from holder's own liveness lock may stay beside it until that holder finds out,
// which only ever makes the lock look held).
int rewriteLocked(const Run& run, StakeFile* file, NewStake* stake, KeptPtr kept) {
  stake->fd.close();
  holdLiveness(file->fd.get());
  int err = overwrite(file->fd.get(), stake->text);
  if (err != 0) {
    overwrite(file->fd.get(), file->bytes);
    dropLiveness(file->fd.get());
    return writeFailed(err, run.slot);
  }
  int rc = confirmHeld(run, file->fd.get());
  if (rc == TEV_OK) rc = checkWritten(run, file->fd.get());
  if (rc != TEV_OK) return rc;
  return finishTaken(run, &file->fd, &stake->text, std::move(kept));
}

// A take-over on a network file system may lose its lock halfway: NFS forgets the locks of a
// client cut off for longer than its lease, and another client may take the path over meanwhile.
// The run's lock on the old file is therefore confirmed right before the rename, and again right
// after it: a rename made without the lock may have replaced another holder's new Lock-Stake
// file, and the file this run put there is then taken away again (if the name still names it),
// so that no stake names a process that was told it holds nothing.
int replaceLocked(const Run& run, StakeFile* file, const tevLockStake* former) {
  // Made before the rename: running out of memory afterwards would fail a take that had
  // succeeded.
  KeptPtr kept = run.keepOut != nullptr ? std::make_unique<KeptStake>() : nullptr;
  NewStake stake;
  int rc = writeNamedStake(run, former, &stake);
  PathNames names = PathNames::kNothing;
  if (rc == TEV_OK) rc = whatPathNames(run, *file, &names);
  if (rc == TEV_OK && names != PathNames::kTheFile) rc = already(run.slot);
  if (rc == TEV_OK) rc = confirmHeld(run, file->fd.get());
  if (rc != TEV_OK) return rc;
  int err = platform::renameAt(run.dirFd, stake.temp.name().c_str(), run.stakeName.c_str());
  if (err == EACCES && !platform::renameReplacesOpenFiles()) {
    return rewriteLocked(run, file, &stake, std::move(kept));
  }
  if (err != 0) return systemError(err, run.slot);
  stake.temp.forget();
  rc = confirmHeld(run, file->fd.get());
  if (rc != TEV_OK) {
    withdrawPlaced(run, stake.fd.get());
    return tevCloseStakeFile(&stake.fd, rc, run.slot);
  }
  rc = checkWritten(run, stake.fd.get());
  if (rc != TEV_OK) return tevCloseStakeFile(&stake.fd, rc, run.slot);
  return finishTaken(run, &stake.fd, &stake.text, std::move(kept));
}

// Takes the lock over from a dead holder, whose chain is dropped: this process is the only owner.
int takeOverFromDead(const Run& run, StakeFile* file) {
  int rc = lockExclusivePatiently(run, *file);
  if (rc == TEV_OK) rc = checkUnchanged(run, *file);
  if (rc == TEV_OK) rc = replaceLocked(run, file, nullptr);
  return tevCloseStakeFile(&file->fd, rc, run.slot);
}

// Takes the lock whoever holds it, keeping every holder read as a former owner.
int steal(const Run& run, StakeFile* file, const tevLockStake* chain) {
  int rc = lockExclusiveNow(run, *file);
  if (rc == TEV_OK) rc = checkUnchanged(run, *file);
  if (rc == TEV_OK) rc = replaceLocked(run, file, chain);
  return tevCloseStakeFile(&file->fd, rc, run.slot);
}

// ---- The tables ----

int actOnAbsent(const Run& run) {
  switch (run.action) {
    case TEV_GET_DETAILS:
      *run.stakeOut = nullptr;
      return tevSetErrMsg(TEV_NO_EDIT_LOCK, kNoEditLockText, run.slot);
    case TEV_GET_LOCK:
    case TEV_STEAL_LOCK:
      return createStake(run);
    case TEV_CONFIRM_LOCK:
      return tevSetErrMsg(TEV_NO_EDIT_LOCK, kNoEditLockText, run.slot);
    case TEV_RELEASE_LOCK:
    case TEV_FORCE_RELEASE:
    case TEV_RELEASE_IF_DEAD:
      return TEV_OK;
    default:
      return tevSetErrMsg(TEV_FAILURE, kInvariantText, run.slot);
  }
}

bool isForcedWithoutFilter(const Run& run) {
  return run.action == TEV_FORCE_RELEASE && run.filter == nullptr;
}

// A file that cannot be opened: a forced release without a filter removes it by its name, since
// nothing else can; a passing failure (no descriptors or memory left) says nothing about the
// file, which then stays. A symbolic link is never followed: whoever may write the directory
// could point it at a device, which an administrator's release would then open. The library
// never makes one, so it is malformed, and a forced release removes the link, not its target.
int actOnUnopenable(const Run& run, int err) {
  if (err == ELOOP && !isForcedWithoutFilter(run)) {
    return tevSetErrMsg(TEV_MALFORMED_STAKE, kMalformedText, run.slot);
  }
  if (!isForcedWithoutFilter(run) || isPassingOpenError(err)) return systemError(err, run.slot);
  int removeErr = platform::removeAt(run.dirFd, run.stakeName.c_str());
  return removeErr == 0 || removeErr == ENOENT ? TEV_OK : systemError(removeErr, run.slot);
}

// A malformed file blocks every action but a forced release without a filter (a filter names a
// holder, which a malformed file has not). That release leaves no text behind on success: the
// run's slot holds nothing but the malformed text at this point.
int actOnMalformed(const Run& run, StakeFile* file) {
  if (!isForcedWithoutFilter(run)) {
    return tevCloseStakeFile(&file->fd, TEV_MALFORMED_STAKE, run.slot);
  }
  dropText(run.slot);
  return removeStake(run, file);
}

// Whether holder lives. The holder's liveness lock on the open file comes first: it proves the
// holder alive from any PID namespace and any host, where its process id may name nobody, or
// somebody else. Without it the holder is judged by its record: a holder recorded on this host
// by the other system's build is TEV_OWNER_UNKNOWN here, with the reason as its text, since its
// process id is not this system's. A wider lock that stays on the range leaves the question open.
Judgement judge(const StakeFile& file, const HolderView& holder) {
  Judgement judgement;
  switch (lookForHolder(file.fd.get())) {
    case HolderProof::kAlive:
      judgement.status = TEV_PROCESS_ALIVE;
      return judgement;
    case HolderProof::kHidden:
      judgement.status = TEV_PROCESS_UNDETERMINED;
      return judgement;
    case HolderProof::kNoProof:
      break;
  }
  // Only now are the holder's texts copied: a holder proven alive by its lock needs none.
  std::string hostName(holder.hostName), osType(holder.osType);
  tevProcessId process{&hostName[0], holder.pid, holder.creationTime};
  char* text = nullptr;
  judgement.rc = liveness::isHolderAlive(process, osType.c_str(), &judgement.status, &text);
  judgement.err = platform::lastError();
  if (judgement.rc != TEV_OK && text != nullptr && text != outOfMemMsg) judgement.text = text;
  dropText(&text);
  return judgement;
}

// What a judgement means for the run: TEV_OK for a dead holder, else the refusal or failure.
int outcomeOf(const Run& run, const Judgement& judgement) {
  if (judgement.rc == TEV_NO_MEMORY) return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, run.slot);
  if (judgement.rc != TEV_OK) {
    int rc = setErrMsg(judgement.rc, judgement.text, run.slot);
    platform::setLastError(judgement.err);
    return rc;
  }
  switch (judgement.status) {
    case TEV_PROCESS_ALIVE:
      return already(run.slot);
    case TEV_PROCESS_UNDETERMINED:
      return tevSetErrMsg(TEV_OWNER_UNKNOWN, kOwnerUnknownText, run.slot);
    case TEV_PROCESS_DEAD:
      return TEV_OK;
    default:
      return tevSetErrMsg(TEV_FAILURE, kInvariantText, run.slot);
  }
}

// Whether the holder lives, for the bytes the run read under the lock: what the read without
// the lock found out is given again when the bytes are the same.
int askLiveness(const Run& run, const StakeFile& file, const tevOwnerInfo& holder) {
  if (file.unlockedJudgement && file.unlockedBytes == file.bytes) {
    return outcomeOf(run, *file.unlockedJudgement);
  }
  return outcomeOf(run, judge(file, holderOf(holder)));
}

// The holder is this process. The other system's build on this host may record the same
// process id and creation time: such a holder is never this process.
bool isMine(const HolderView& holder) {
  return sameProcess(holder, *selfOwner().process) &&
         liveness::foreignOwnerReason(std::string(holder.hostName).c_str(),
                                      std::string(holder.osType).c_str())
             .empty();
}
bool isMine(const tevLockStake& chain) { return isMine(holderOf(*chain.owner)); }

// A holder the caller judged dead from its record alone may still show its liveness lock.
int checkJudgedDead(const Run& run, const StakeFile& file) {
  switch (lookForHolder(file.fd.get())) {
    case HolderProof::kAlive:
      return already(run.slot);
    case HolderProof::kHidden:
      return tevSetErrMsg(TEV_OWNER_UNKNOWN, kOwnerUnknownText, run.slot);
    case HolderProof::kNoProof:
      break;
  }
  return TEV_OK;
}

int forceRelease(const Run& run, StakeFile* file, const tevProcessId& holder) {
  if (run.filter == nullptr || sameProcess(*run.filter, holder)) {
    int rc = run.judgedDead ? checkJudgedDead(run, *file) : TEV_OK;
    if (rc != TEV_OK) return tevCloseStakeFile(&file->fd, rc, run.slot);
    return removeStake(run, file);
  }
  if (run.notes != nullptr) run.notes->leftForFilter = true;
  return tevCloseStakeFile(&file->fd, TEV_OK, run.slot);
}

// A holder whose record names this process may still be another: a process of another PID
// namespace under the same host name with the same id, started in the same second, records the
// same (the first process of every container is process 1). A liveness lock on a file this
// process does not keep is that other holder's.
bool heldHere(const StakeFile& file) {
  if (glanceForHolder(file.fd.get()) != HolderProof::kAlive) return true;
  // A run that only reads a listed file may not have asked for its status.
  FileStatus own;
  if (!file.statusRead && platform::statFd(file.fd.get(), &own) != 0) return false;
  return keepsStake(file.statusRead ? file.status.id : own.id);
}

// The details read. Only a caller that takes notes learns whether another process's holder
// showed its liveness lock: a plain listing asks the range nothing.
int giveDetails(const Run& run, StakeFile* file, ChainPtr chain) {
  if (run.notes != nullptr && !(isMine(*chain) && heldHere(*file))) {
    run.notes->holderShownAlive = glanceForHolder(file->fd.get()) == HolderProof::kAlive;
  }
  int rc = tevCloseStakeFile(&file->fd, TEV_OK, run.slot);
  if (rc == TEV_OK) *run.stakeOut = chain.release();
  return rc;
}

int actOnPresent(const Run& run, StakeFile* file, ChainPtr chain) {
  if (run.action == TEV_GET_DETAILS) return giveDetails(run, file, std::move(chain));
  const tevProcessId& holder = *chain->owner->process;
  const bool mine = isMine(*chain) && heldHere(*file);
  int rc = TEV_OK;
  switch (run.action) {
    case TEV_GET_LOCK:
      if (mine) break;
      rc = askLiveness(run, *file, *chain->owner);
      if (rc == TEV_OK) return takeOverFromDead(run, file);
      break;
    case TEV_STEAL_LOCK:
      if (mine) break;
      return steal(run, file, chain.get());
    case TEV_CONFIRM_LOCK:
      if (!mine) rc = tevSetErrMsg(TEV_OWNED_BY_OTHER, kOwnedByOtherText, run.slot);
      break;
    case TEV_RELEASE_LOCK:
      if (mine) return removeStake(run, file);
      rc = tevSetErrMsg(TEV_OWNED_BY_OTHER, kOwnedByOtherText, run.slot);
      break;
    case TEV_FORCE_RELEASE:
      return forceRelease(run, file, holder);
    case TEV_RELEASE_IF_DEAD:
      rc = askLiveness(run, *file, *chain->owner);
      if (rc == TEV_OK) return removeStake(run, file);
      break;
    default:
      rc = tevSetErrMsg(TEV_FAILURE, kInvariantText, run.slot);
      break;
  }
  return tevCloseStakeFile(&file->fd, rc, run.slot);
}

// ---- One run ----

// The Lock-Stake file, opened for writing where the action may change it. A caller who may not
// write another user's file still gets an answer from reading it (a live holder, a lock owned by
// someone else); only a change it would then need fails, with the refusal. A forced release
// without filter is not answered so: it removes what it cannot open by its name.
int openStake(const Run& run, StakeFile* file) {
  bool readOnly = isReadOnly(run.action);
  const char* name = run.stakeName.c_str();
  auto openAs = [&](platform::OpenAccess access) {
    return file->fd.open(
        [&](UniqueFd* fd) { return platform::openExistingAt(run.dirFd, name, access, fd); });
  };
  int err = openAs(readOnly ? platform::OpenAccess::kRead : platform::OpenAccess::kReadWrite);
  if ((err == EACCES || err == EROFS) && !readOnly && !isForcedWithoutFilter(run) &&
      openAs(platform::OpenAccess::kRead) == 0) {
    file->writeRefusal = err;
    err = 0;
  }
  return err;
}

// A FIFO would hang every reader and a device is no file to read; an oversized file is no
// Lock-Stake file. Both are malformed before anything is read or allocated.
bool isReadable(const StakeFile& file) {
  return file.status.isRegular && file.status.size <= kMaxStakeBytes;
}

// Empty, or without the line end every complete Lock-Stake file ends in, and written to lately:
// a file being written in place under its own name, or one whose writer was killed a moment ago.
// Hosts' clocks differ by a few seconds, so a time as far ahead counts as lately too; one
// further ahead is no write in progress, and junk dated years ahead must not block a path.
bool isBeingWritten(const StakeFile& file) {
  if (!file.bytes.empty() && file.bytes.back() == '\n') return false;
  int64_t age = platform::wallClockSeconds() - file.status.modifiedSeconds;
  return age < kYoungStakeSeconds && age > -kYoungStakeSeconds;
}

int readStake(const Run& run, StakeFile* file, ChainPtr* chain) {
  if (!isReadable(*file)) return tevSetErrMsg(TEV_MALFORMED_STAKE, kMalformedText, run.slot);
  int rc = lockResult(run, lockStake(file->fd.get(), platform::LockMode::kShared));
  if (rc != TEV_OK) return rc;
  // A file whose size is not known yet is read a first part of, and its size asked for only
  // when it is longer: a tree full of huge junk files costs a small read each, not 16 MiB.
  const size_t first = file->statusRead ? kMaxStakeBytes : kMaxUnlockedBytes;
  int err = platform::readFromStart(file->fd.get(), first, &file->bytes);
  if (err == 0 && !file->statusRead && file->bytes.size() > first) {
    err = platform::statFd(file->fd.get(), &file->status);
    file->statusRead = err == 0;
    if (err == 0 && !isReadable(*file)) {
      return tevSetErrMsg(TEV_MALFORMED_STAKE, kMalformedText, run.slot);
    }
    if (err == 0) err = platform::readFromStart(file->fd.get(), kMaxStakeBytes, &file->bytes);
  }
  // A run that only reads closes the file right after the parse, which gives the lock up.
  if (err == 0 && !isReadOnly(run.action)) err = unlockStake(file->fd.get());
  if (err != 0) return systemError(err, run.slot);
  file->read = true;
  if (file->bytes.size() > static_cast<size_t>(kMaxStakeBytes)) {
    return tevSetErrMsg(TEV_MALFORMED_STAKE, kMalformedText, run.slot);
  }
  const bool complete = !file->bytes.empty() && file->bytes.back() == '\n';
  if (!complete && !file->statusRead) {
    err = platform::statFd(file->fd.get(), &file->status);
    if (err != 0) return systemError(err, run.slot);
    file->statusRead = true;
  }
  // A forced release without filter removes a file that names no owner, young or not: a writer
  // still at work holds its exclusive lock, which the removal must have first.
  if (isBeingWritten(*file) && !isForcedWithoutFilter(run)) return already(run.slot);
  if (run.arena != nullptr && run.action == TEV_GET_DETAILS) {
    return parseLockStake(file->bytes, run.arena, chain, run.slot);
  }
  return parseLockStake(file->bytes, chain, run.slot);
}

// A get reads the file without any lock first, so that contenders for a held lock hold no lock
// that the holder's release (or a take-over) must wait for: on a network file system every lock
// is a round trip to the server, and a hundred contenders' shared locks overlap without a gap.
// Where a stake is rewritten in place (the Windows build's take-over and steal, file systems
// without links) bytes read so may be torn, even into a well-formed mix of two owners. So they
// may only ever lead to a refusal, of a holder that is alive; everything else (no holder, this
// process, a dead or unknown one) is decided on a read under a lock.
//
// The file's status is not asked for first: a refusal needs none, and what is no regular file
// (a FIFO fails the read) or larger than kMaxUnlockedBytes is left to the read under the lock.
int refuseUnlocked(const Run& run, StakeFile* file) {
  if (platform::readFromStart(file->fd.get(), kMaxUnlockedBytes, &file->unlockedBytes) != 0 ||
      file->unlockedBytes.size() > kMaxUnlockedBytes || file->unlockedBytes.empty() ||
      file->unlockedBytes.back() != '\n') {
    file->unlockedBytes.clear();
    return TEV_OK;
  }
  HolderView holder;
  if (!readHolder(file->unlockedBytes, &holder) || isMine(holder)) return TEV_OK;
  file->unlockedJudgement = judge(*file, holder);
  const Judgement& judgement = *file->unlockedJudgement;
  if (judgement.rc == TEV_OK && judgement.status == TEV_PROCESS_ALIVE) return already(run.slot);
  return TEV_OK;
}

int runAction(Run* run) {
  int rc = checkArguments(*run);
  if (rc == TEV_OK) rc = tevInit(nullptr, 1, run->slot);
  if (rc == TEV_OK) rc = checkPath(*run);
  if (rc != TEV_OK) return rc;
  if (run->dirFd < 0) return actOnAbsent(*run);
  if (run->action == TEV_RELEASE_LOCK && run->kept != nullptr && run->kept->fd.valid()) {
    bool done = false;
    rc = releaseKept(*run, &done);
    if (done) return rc;
  }
  StakeFile file;
  int err = openStake(*run, &file);
  if (err == ENOENT && !file.fd.valid()) return actOnAbsent(*run);
  if (err != 0 && !file.fd.valid()) return actOnUnopenable(*run, err);
  if (run->action == TEV_GET_LOCK) {
    rc = refuseUnlocked(*run, &file);
    if (rc != TEV_OK) return tevCloseStakeFile(&file.fd, rc, run->slot);
  }
  if (run->listedRegular && isReadOnly(run->action)) {
    // The read's size limit stands in for the size; the age is asked for only if needed.
    file.status.isRegular = true;
  } else {
    err = platform::statFd(file.fd.get(), &file.status);
    if (err != 0) return tevCloseStakeFile(&file.fd, systemError(err, run->slot), run->slot);
    file.statusRead = true;
  }
  if (run->action == TEV_GET_LOCK) {
    // A holder found dead is taken over straight from the exclusive lock, under which the
    // bytes are read again and must be those judged: contenders that all found the same dead
    // holder then hold no shared locks that keep each other's exclusive lock away.
    const auto& judged = file.unlockedJudgement;
    if (judged && judged->rc == TEV_OK && judged->status == TEV_PROCESS_DEAD) {
      file.bytes = file.unlockedBytes;
      file.read = true;
      return takeOverFromDead(*run, &file);
    }
  }
  ChainPtr chain;
  rc = readStake(*run, &file, &chain);
  if (rc == TEV_MALFORMED_STAKE) return actOnMalformed(*run, &file);
  if (rc != TEV_OK) return tevCloseStakeFile(&file.fd, rc, run->slot);
  return actOnPresent(*run, &file, std::move(chain));
}

Run makeRun(const Request& request, int dirFd, const char* name, RunNotes* notes, char** slot) {
  Run run{request, notes, slot, dirFd, name, {}};
  run.stakeName = run.name + kStakeSuffix;
  return run;
}

// Opens the directory of target once and runs there. A path ending in "/" names a directory
// ("." inside it); a directory that does not exist holds no lock, and none can be made in it.
int runOnTarget(const Request& request, const char* target, char** slot) {
  if (request.look != nullptr && request.look->dirFd.valid() && request.path != nullptr) {
    Run run = makeRun(request, request.look->dirFd.get(), request.look->name.c_str(), nullptr,
                      slot);
    run.known = request.look;
    return runAction(&run);
  }
  if (request.path == nullptr || target == nullptr || target[0] == '\0') {
    Run run = makeRun(request, -1, "", nullptr, slot);
    return runAction(&run);
  }
  std::string canonical, dir, name;
  int rc = canonicalTarget(target, &canonical, slot);
  if (rc != TEV_OK) return rc;
  splitPath(canonical, &dir, &name);
  if (name.empty()) name = ".";
  UniqueFd dirFd;
  int err = platform::openDirectoryHandle(dir.empty() ? "." : dir.c_str(), &dirFd);
  if (err != 0 && err != ENOENT) {
    Run run = makeRun(request, -1, name.c_str(), nullptr, slot);
    rc = checkArguments(run);
    return rc != TEV_OK ? rc : systemError(err, slot);
  }
  Run run = makeRun(request, dirFd.get(), name.c_str(), nullptr, slot);
  return runAction(&run);
}

// Runs body with a slot of its own, handed to errMsg only with a failure: a text that a later
// step replaces (a close that fails) or a success drops is released, never lost. Even without a
// caller's slot the run has one, so that it can drop what it no longer needs. errno is left as
// the failure set it, for the retry that reads it after the run.
template <typename Body>
int contained(char** errMsg, Body&& body) {
  char* text = nullptr;
  int err = 0;
  int rc = guardCall(nullptr, [&] {
    int result = body(&text);
    err = platform::lastError();
    return result;
  });
  if (rc == TEV_NO_MEMORY) {
    dropText(&text);
    tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
  } else if (rc != TEV_OK && text != nullptr && errMsg != nullptr) {
    *errMsg = text;
  } else {
    dropText(&text);
  }
  platform::setLastError(err);
  return rc;
}

}  // namespace

bool isStakeFileName(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::char_traits<char>::length(name);
  return n >= kStakeSuffixLength &&
         std::char_traits<char>::compare(name + n - kStakeSuffixLength, kStakeSuffix,
                                         kStakeSuffixLength) == 0;
}

int runAt(const Request& request, const LockPlace& place, RunNotes* notes, char** errMsg) {
  return contained(errMsg, [&](char** slot) {
    Run run = makeRun(request, place.dirFd, place.name, notes, slot);
    run.known = request.look;
    return runAction(&run);
  });
}

int runOn(const Request& request, const char* target, char** errMsg) {
  return contained(errMsg, [&](char** slot) { return runOnTarget(request, target, slot); });
}

}  // namespace tev::editlock

int tevEditLockAction(const char* path, const char* reason, int action, int exArg,
                      const tevProcessId* processFilter, tevLockStake** stakeOut, char** errMsg) {
  tev::editlock::Request request{path, reason, action, processFilter, stakeOut};
  return tev::editlock::runOn(request, path, errMsg);
}

int tevCheckLockPath(const char* path, char** stakePathOut, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    tev::platform::FileStatus status;
    int err = tev::platform::statPath(path, &status);
    if (err != 0 && err != ENOENT) return tev::setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
    if (err == 0 && status.isDirectory) {
      return tev::setErrMsg(
          TEV_IS_DIRECTORY,
          tev::format("Lock on the file path \"%s\" is refused since it is a directory.", path),
          errMsg);
    }
    char* stakePath = tev::copyText(std::string(path) + tev::editlock::kStakeSuffix);
    if (stakePath == nullptr) return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
    *stakePathOut = stakePath;
    return TEV_OK;
  });
}
