// SPDX-License-Identifier: MIT
// Edit Locks on Windows, end to end with real processes: the bytes on disk, a live holder in
// another process, the take-over of a holder that was killed and the steal from a live one (no
// rename can replace the old file, which the engine holds open and locked: it is rewritten in
// place), several processes taking over one dead holder's lock at once, and the file identity
// the check after writing compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "editlock/lock_path.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tev::platform::FileStatus;
using tev::platform::UniqueFd;
using tevtest::Child;
using tevtest::TempDir;

// The current owner's process id and the number of owners in the chain of path's stake.
struct Details {
  int rc = -1;
  uint32_t pid = 0;
  std::string osType;
  int owners = 0;
};

Details detailsOf(const std::string& path) {
  Details d;
  tevLockStake* chain = nullptr;
  char* err = nullptr;
  d.rc = tevGetEditLockDetails(path.c_str(), &chain, &err);
  tevFree(err);
  if (chain != nullptr) {
    d.pid = chain->owner->process->pid;
    d.osType = chain->owner->osType != nullptr ? chain->owner->osType : "";
    for (const tevLockStake* s = chain; s != nullptr; s = s->next) ++d.owners;
  }
  tevFreeLockStake(chain);
  return d;
}

int call(int (*action)(const char*, const char*, char**), const std::string& path) {
  char* err = nullptr;
  int rc = action(path.c_str(), "windows test", &err);
  if (rc != TEV_OK && err != nullptr) std::cout << "  " << err << std::endl;
  tevFree(err);
  return rc;
}

int release(const std::string& path) {
  char* err = nullptr;
  int rc = tevReleaseEditLock(path.c_str(), &err);
  tevFree(err);
  return rc;
}

// How many files of directory match pattern.
int filesMatching(const std::string& directory, const char* pattern) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((directory + "\\" + pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do {
    ++count;
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return count;
}

// How many files named like the engine's temporary files directory holds.
int temporaryFiles(const std::string& directory) { return filesMatching(directory, ".tevstake-*"); }

class Win32EditLock : public ::testing::Test {
 protected:
  void SetUp() override {
    tevtest::writeFile(path_, "the locked file\r\n");
    ASSERT_EQ(0, tev::platform::openDirectoryHandle(dir_.path().c_str(), &dirFd_));
  }

  // A helper process that holds the Edit Lock on path_.
  std::unique_ptr<Child> startHolder() {
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{tevtest::helperPath(), "editlock", path_});
    auto values = tevtest::parseKeyValues(holder->readLine() + "\n" + holder->readLine() + "\n");
    EXPECT_EQ("0", values["rc"]);
    holderPid_ = static_cast<uint32_t>(std::stoul(values["pid"]));
    return holder;
  }

  TempDir dir_;
  const std::string path_ = dir_.file("plan.dat");
  const std::string stake_ = path_ + ".orvlck";
  uint32_t holderPid_ = 0;
  UniqueFd dirFd_;
};

// The file is the same bytes as on Linux: CR LF line ends, no CR doubled by a text-mode stream.
TEST_F(Win32EditLock, StakeIsCrLfOnDisk) {
  ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
  std::string bytes = tevtest::readFile(stake_);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(std::string::npos, bytes.find("\r\r"));
  for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ('\r', bytes[at - 1]) << "bare LF at byte " << at;
  }
  EXPECT_NE(std::string::npos, bytes.find("\r\nOSType                         win32\r\n"));
  EXPECT_EQ("win32", detailsOf(path_).osType);
  EXPECT_EQ(TEV_OK, release(path_));
  EXPECT_FALSE(tevtest::exists(stake_));
}

// A path written with backslashes only is split where Windows splits it: the stake, and the
// temporary file it is written to, are made in the locked file's own directory, whatever the
// current directory is.
TEST_F(Win32EditLock, BackslashPathsLockInTheirOwnDirectory) {
  std::string dir, name;
  tev::editlock::splitPath("C:\\work\\plan.dat", &dir, &name);
  EXPECT_EQ("C:\\work\\", dir);
  EXPECT_EQ("plan.dat", name);
  std::string backslashed = dir_.path() + "\\plan.dat";
  ASSERT_EQ(std::string::npos, backslashed.find('/'));
  tevtest::TempDir elsewhere;
  char previous[MAX_PATH];
  ASSERT_NE(0u, GetCurrentDirectoryA(sizeof previous, previous));
  ASSERT_TRUE(SetCurrentDirectoryA(elsewhere.path().c_str()));
  EXPECT_EQ(TEV_OK, call(tevGetEditLock, backslashed));
  EXPECT_TRUE(tevtest::exists(stake_));
  EXPECT_EQ(TEV_OK, release(backslashed));
  ASSERT_TRUE(SetCurrentDirectoryA(previous));
  EXPECT_FALSE(tevtest::exists(stake_));
}

TEST_F(Win32EditLock, LiveHolderInAnotherProcessKeepsItsLock) {
  auto holder = startHolder();
  EXPECT_EQ(TEV_ALREADY_LOCKED, call(tevGetEditLock, path_));
  Details d = detailsOf(path_);
  EXPECT_EQ(TEV_OK, d.rc);
  EXPECT_EQ(holderPid_, d.pid);
  holder->writeLine("done");
  EXPECT_EQ(0, holder->wait());
  // The helper's exit handler released its lock.
  EXPECT_FALSE(tevtest::exists(stake_));
}

// The lock is this process's now, above owners - 1 former owners, the first of them formerPid.
void expectTakenBySelf(const std::string& path, int owners, uint32_t formerPid) {
  tevLockStake* chain = nullptr;
  char* err = nullptr;
  ASSERT_EQ(TEV_OK, tevGetEditLockDetails(path.c_str(), &chain, &err)) << (err ? err : "");
  tevFree(err);
  int count = 0;
  for (const tevLockStake* s = chain; s != nullptr; s = s->next) ++count;
  EXPECT_EQ(owners, count);
  EXPECT_EQ(tev::platform::currentProcessId(), chain->owner->process->pid);
  if (owners > 1 && chain->next != nullptr) {
    EXPECT_EQ(formerPid, chain->next->owner->process->pid);
  }
  tevFreeLockStake(chain);
  err = nullptr;
  EXPECT_EQ(TEV_OK, tevConfirmEditLock(path.c_str(), &err)) << (err ? err : "");
  tevFree(err);
}

// A holder killed outright leaves its stake behind; the next request finds it dead and takes the
// lock over.
TEST_F(Win32EditLock, KilledHolderIsTakenOver) {
  auto holder = startHolder();
  holder->kill(9);
  holder->wait();
  ASSERT_TRUE(tevtest::exists(stake_));
  ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
  expectTakenBySelf(path_, 1, holderPid_);
  // The stake read whole above; the temporary file the new text was written to first is gone.
  EXPECT_EQ(0, temporaryFiles(dir_.path()));
  EXPECT_EQ(TEV_OK, release(path_));
  EXPECT_FALSE(tevtest::exists(stake_));
}

// Six processes that all find the same dead holder take its lock over at once: the first to
// rewrite the file wins, and every other one, finding the bytes it read changed or the winner
// alive, is refused. The stake names the winner, and its release on exit removes it.
TEST_F(Win32EditLock, OneOfSeveralTakesOverADeadHoldersLock) {
  auto holder = startHolder();
  holder->kill(9);
  holder->wait();
  ASSERT_TRUE(tevtest::exists(stake_));
  constexpr int kTakers = 6;
  std::vector<std::unique_ptr<Child>> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.push_back(std::make_unique<Child>(
        std::vector<std::string>{tevtest::helperPath(), "editlock", path_, "--wait-go"}));
    ASSERT_EQ("ready", takers.back()->readLine(60));
  }
  for (auto& taker : takers) taker->writeLine("go");
  std::vector<uint32_t> winners;
  int refused = 0;
  for (auto& taker : takers) {
    auto values = tevtest::parseKeyValues(taker->readLine(60) + "\n" + taker->readLine(60) + "\n");
    if (values["rc"] == "0") {
      winners.push_back(static_cast<uint32_t>(std::stoul(values["pid"])));
    } else {
      EXPECT_EQ(std::to_string(TEV_ALREADY_LOCKED), values["rc"]);
      ++refused;
    }
  }
  ASSERT_EQ(1u, winners.size());
  EXPECT_EQ(kTakers - 1, refused);
  Details d = detailsOf(path_);
  EXPECT_EQ(TEV_OK, d.rc);
  EXPECT_EQ(winners[0], d.pid);
  EXPECT_EQ(1, d.owners);
  for (auto& taker : takers) taker->writeLine("done");
  for (auto& taker : takers) EXPECT_EQ(0, taker->wait());
  EXPECT_FALSE(tevtest::exists(stake_));
}

// Under one host name the Linux build records Linux process ids, which this process table does
// not know: a holder whose stake says "linux" is never judged by its record, so taking the lock
// and releasing a dead owner's lock refuse it, and only a forced release removes it. A live one
// still shows its lock on the stake, which proves it alive whatever the record says.
TEST_F(Win32EditLock, HolderRecordedByTheLinuxBuildIsNeverJudgedHere) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed holder" : "live holder");
    auto holder = startHolder();
    if (killed) {
      holder->kill(9);
      holder->wait();
    }
    std::string bytes = tevtest::readFile(stake_);
    const std::string own = "\r\nOSType                         win32\r\n";
    size_t at = bytes.find(own);
    ASSERT_NE(std::string::npos, at);
    bytes.replace(at, own.size(), "\r\nOSType                         linux\r\n");
    tevtest::writeFile(stake_, bytes);
    char* err = nullptr;
    const int refusal = killed ? TEV_OWNER_UNKNOWN : TEV_ALREADY_LOCKED;
    EXPECT_EQ(refusal, tevGetEditLock(path_.c_str(), "windows test", &err));
    if (killed) {
      EXPECT_NE(nullptr, std::strstr(err != nullptr ? err : "", "the linux build on this host"));
    }
    tevFree(err);
    err = nullptr;
    EXPECT_EQ(refusal, tevReleaseOneEditLock(path_.c_str(), TEV_RELEASE_IF_DEAD, &err));
    tevFree(err);
    EXPECT_EQ(bytes, tevtest::readFile(stake_));
    err = nullptr;
    EXPECT_EQ(TEV_OK, tevReleaseOneEditLock(path_.c_str(), TEV_FORCE_RELEASE, &err));
    tevFree(err);
    // A file removed while the live holder keeps it open goes once that handle is closed.
    if (!killed) {
      holder->writeLine("done");
      EXPECT_EQ(0, holder->wait());
    }
    EXPECT_FALSE(tevtest::exists(stake_));
  }
}

// The stolen holder keeps the file it wrote open for a quick release; the steal rewrites that
// very file. Its confirm then says it no longer holds the lock, and neither its release nor its
// release on exit removes the stealer's.
TEST_F(Win32EditLock, StealFromALiveHolderKeepsItAsFormerOwner) {
  for (bool explicitRelease : {false, true}) {
    SCOPED_TRACE(explicitRelease ? "released by the holder" : "released at the holder's exit");
    auto holder = startHolder();
    ASSERT_EQ(TEV_OK, call(tevStealEditLock, path_));
    expectTakenBySelf(path_, 2, holderPid_);
    if (explicitRelease) {
      holder->writeLine("release");
      EXPECT_EQ("confirm=" + std::to_string(TEV_OWNED_BY_OTHER), holder->readLine());
      EXPECT_EQ("release=" + std::to_string(TEV_OWNED_BY_OTHER), holder->readLine());
    } else {
      holder->writeLine("done");
    }
    EXPECT_EQ(0, holder->wait());
    expectTakenBySelf(path_, 2, holderPid_);
    EXPECT_EQ(TEV_OK, release(path_));
    EXPECT_FALSE(tevtest::exists(stake_));
  }
}

// Sets the last write of path to ageSeconds ago.
void age(const std::string& path, int ageSeconds) {
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(ageSeconds) * 10000000ULL;
  FILETIME then = {t.LowPart, t.HighPart};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &then));
  CloseHandle(h);
}

// A steal rewrites the stolen file in place: cut to nothing, everything but the first byte, then
// the first byte. A writer killed at any point of that leaves a file that is taken for a lock
// being written while it is young and for a malformed one afterwards, never for anyone's stake
// (a chain cut after its first owner's block would be one).
TEST_F(Win32EditLock, StealKilledHalfwayLeavesNoStakeOfAnyone) {
  auto holder = startHolder();
  ASSERT_EQ(TEV_OK, call(tevStealEditLock, path_));
  const std::string text = tevtest::readFile(stake_);
  holder->writeLine("done");
  EXPECT_EQ(0, holder->wait());
  ASSERT_EQ(TEV_OK, release(path_));
  ASSERT_GT(text.size(), 2u);
  for (size_t written = 0; written < text.size(); ++written) {
    // Nothing past the cut, then written bytes of the tail after the hole the first byte fills.
    const std::string torn = written == 0 ? "" : std::string(1, '\0') + text.substr(1, written);
    tevtest::writeFile(stake_, torn);
    for (int ageSeconds : {0, 60}) {
      if (ageSeconds > 0) age(stake_, ageSeconds);
      tevLockStake* chain = nullptr;
      char* err = nullptr;
      int rc = tevGetEditLockDetails(path_.c_str(), &chain, &err);
      tevFree(err);
      tevFreeLockStake(chain);
      const bool terminated = !torn.empty() && torn.back() == '\n';
      const int expected =
          ageSeconds == 0 && !terminated ? TEV_ALREADY_LOCKED : TEV_MALFORMED_STAKE;
      ASSERT_EQ(expected, rc) << written << " bytes written, " << ageSeconds << " s old";
    }
  }
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevReleaseOneEditLock(path_.c_str(), TEV_FORCE_RELEASE, &err));
  tevFree(err);
  EXPECT_FALSE(tevtest::exists(stake_));
}

// The identity the check after writing compares: the volume and file index, the same through a
// path and through a descriptor, kept by a rename and shared by a hard link.
TEST_F(Win32EditLock, FileIdentityFollowsTheFile) {
  const int dir = dirFd_.get();
  tevtest::writeFile(dir_.file("other.dat"), "x");
  FileStatus byPath, byName, otherStatus, byFd;
  ASSERT_EQ(0, tev::platform::statPath(path_.c_str(), &byPath));
  ASSERT_EQ(0, tev::platform::statAt(dir, "plan.dat", &byName));
  ASSERT_EQ(0, tev::platform::statAtNoFollow(dir, "other.dat", &otherStatus));
  EXPECT_NE(0u, byPath.id.inode);
  EXPECT_EQ(byPath.id, byName.id);
  FileStatus itself;
  ASSERT_EQ(0, tev::platform::statPathNoFollow(path_.c_str(), &itself));
  EXPECT_EQ(byPath.id, itself.id);
  EXPECT_NE(byPath.id, otherStatus.id);
  EXPECT_FALSE(otherStatus.isSymlink);
  UniqueFd fd;
  ASSERT_EQ(0, tev::platform::openExistingAt(dir, "plan.dat", tev::platform::OpenAccess::kRead,
                                             &fd));
  ASSERT_EQ(0, tev::platform::statFd(fd.get(), &byFd));
  EXPECT_EQ(byPath.id, byFd.id);
  EXPECT_TRUE(byFd.isRegular);
  // Writing through another handle leaves the identity as it was (Wine moves st_ctime).
  tevtest::writeFile(path_, "rewritten\r\n");
  FileStatus afterWrite;
  ASSERT_EQ(0, tev::platform::statPath(path_.c_str(), &afterWrite));
  EXPECT_EQ(byPath.id, afterWrite.id);
  ASSERT_EQ(0, tev::platform::linkAt(dir, "plan.dat", "link.dat"));
  FileStatus linked;
  ASSERT_EQ(0, tev::platform::statAt(dir, "link.dat", &linked));
  EXPECT_EQ(byPath.id, linked.id);
  EXPECT_EQ(2u, linked.linkCount);
  EXPECT_EQ(EEXIST, tev::platform::linkAt(dir, "other.dat", "link.dat"));
  EXPECT_EQ(EEXIST, tev::platform::renameNoReplaceAt(dir, "other.dat", "link.dat"));
  ASSERT_EQ(0, tev::platform::renameNoReplaceAt(dir, "other.dat", "moved.dat"));
  FileStatus movedStatus;
  ASSERT_EQ(0, tev::platform::statAt(dir, "moved.dat", &movedStatus));
  EXPECT_EQ(otherStatus.id, movedStatus.id);
  // The directory handle reaches names by the directory's own path, whatever the one it was
  // opened by; a subdirectory opened through it reads its entries.
  ASSERT_TRUE(CreateDirectoryA(dir_.file("sub").c_str(), nullptr));
  tev::platform::DirStream sub;
  ASSERT_EQ(0, tev::platform::openSubdirectoryAt(dir, "sub", &sub));
  FileStatus subStatus, subByName;
  ASSERT_EQ(0, tev::platform::statFd(tev::platform::directoryFd(sub), &subStatus));
  ASSERT_EQ(0, tev::platform::statAt(dir, "sub", &subByName));
  EXPECT_TRUE(subStatus.isDirectory);
  EXPECT_EQ(subByName.id, subStatus.id);
  EXPECT_EQ(ENOTDIR, tev::platform::openSubdirectoryAt(dir, "plan.dat", &sub));
}

// Renaming over, and removing, a file that another handle holds open: the rename is refused, the
// removal done, since every handle the library opens grants FILE_SHARE_DELETE, which msvcrt's own
// opens never do. A removed name stays, pending deletion, until its last handle closes, and is
// refused to a new lock meanwhile.
TEST_F(Win32EditLock, OpenStakeIsRemovedButNeverRenamedOver) {
  const int dir = dirFd_.get();
  UniqueFd held;
  ASSERT_EQ(0, tev::platform::openExistingAt(dir, "plan.dat",
                                             tev::platform::OpenAccess::kReadWrite, &held));
  ASSERT_EQ(0, tev::platform::lockWholeFile(held.get(), tev::platform::LockMode::kExclusive));
  UniqueFd made;
  ASSERT_EQ(0, tev::platform::createNewFileAt(dir, "replacement.tmp", &made));
  ASSERT_EQ(0, tev::platform::writeAll(made.get(), "new\r\n", 5));
  // Windows and Wine both refuse a rename over a file that any handle holds open, whatever the
  // share modes; the engine rewrites such a file in place instead.
  EXPECT_FALSE(tev::platform::renameReplacesOpenFiles());
  int err = tev::platform::renameAt(dir, "replacement.tmp", "plan.dat");
  std::cout << "renaming over an open file on " << tevtest::checkedOn() << ": "
            << (err == 0 ? "done" : tev::platform::errorText(err)) << std::endl;
  EXPECT_EQ(EACCES, err);
  EXPECT_EQ("the locked file\r\n", tevtest::readFile(path_));
  EXPECT_EQ(0, tev::platform::removeAt(dir, "plan.dat"));
  UniqueFd recreated;
  EXPECT_EQ(EEXIST, tev::platform::createNewFileAt(dir, "plan.dat", &recreated));
  EXPECT_EQ(EEXIST, tev::platform::linkAt(dir, "replacement.tmp", "plan.dat"));
  held.reset();
  EXPECT_FALSE(tevtest::exists(path_));
  EXPECT_EQ(0, tev::platform::createNewFileAt(dir, "plan.dat", &recreated));
}

// Wine lets a file deleted while another handle has it open be opened and read again until that
// handle closes. A release must free the name at once all the same: a reader that holds the stake
// open across the release and the holder's next get must neither keep the old file under the
// name (the get would find its own lock and write nothing, and the file would vanish under the
// next holder when the reader closes it) nor let a third process in.
TEST_F(Win32EditLock, ReleaseFreesTheNameWhileAReaderHasTheStakeOpen) {
  ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
  HANDLE reader = CreateFileA(stake_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  ASSERT_EQ(TEV_OK, release(path_));
  EXPECT_FALSE(tevtest::exists(stake_)) << "the released stake kept its name on "
                                        << tevtest::checkedOn();
  ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
  auto other = std::make_unique<Child>(
      std::vector<std::string>{tevtest::helperPath(), "editlock", path_});
  auto values = tevtest::parseKeyValues(other->readLine() + "\n" + other->readLine() + "\n");
  EXPECT_EQ(std::to_string(TEV_ALREADY_LOCKED), values["rc"]);
  CloseHandle(reader);
  EXPECT_EQ(tev::platform::currentProcessId(), detailsOf(path_).pid);
  other->writeLine("done");
  EXPECT_EQ(0, other->wait());
  EXPECT_EQ(TEV_OK, release(path_));
  EXPECT_FALSE(tevtest::exists(stake_));
  EXPECT_EQ(0, temporaryFiles(dir_.path()));
}

// A handle opened without FILE_SHARE_DELETE (msvcrt's fopen opens so) keeps any rename or
// deletion of the file from happening: the release then fails and the lock stays held.
TEST_F(Win32EditLock, ReleaseFailsAndKeepsTheLockWhileAHandleDeniesDeletion) {
  ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
  FILE* reader = std::fopen(stake_.c_str(), "rb");
  ASSERT_NE(nullptr, reader);
  char* err = nullptr;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevReleaseEditLock(path_.c_str(), &err));
  ASSERT_NE(nullptr, err);
  std::cout << "  release while fopen has the stake: " << err << std::endl;
  tevFree(err);
  EXPECT_TRUE(tevtest::exists(stake_));
  err = nullptr;
  EXPECT_EQ(TEV_OK, tevConfirmEditLock(path_.c_str(), &err)) << (err != nullptr ? err : "");
  tevFree(err);
  std::fclose(reader);
  EXPECT_EQ(TEV_OK, release(path_));
  EXPECT_FALSE(tevtest::exists(stake_));
  EXPECT_EQ(0, temporaryFiles(dir_.path()));
}

// The holder keeps the stake it wrote open for its release. A release that spells the path
// another way releases through that kept file too, so that no handle of the holder's own keeps
// the removed file (and, where deleting only marks it, its name) alive.
TEST_F(Win32EditLock, ReleaseThroughAnotherSpellingDropsTheKeptStake) {
  std::string forward = path_;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::vector<std::string> spellings = {dir_.path() + "\\.\\plan.dat", forward,
                                              dir_.path() + "\\PLAN.DAT"};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(TEV_OK, call(tevGetEditLock, path_));
    ASSERT_EQ(TEV_OK, release(spelling));
    EXPECT_FALSE(tevtest::exists(stake_));
    EXPECT_EQ(0, temporaryFiles(dir_.path()));
  }
}

// Seven processes take, hold for 3 to 6 ms and release one lock, over and over, for a fixed
// time: never two at once.
TEST_F(Win32EditLock, RacingHoldersNeverOverlap) {
  constexpr int kRacers = 7;
  const std::string mark = dir_.file("holding");
  std::vector<std::unique_ptr<Child>> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(std::make_unique<Child>(
        std::vector<std::string>{tevtest::helperPath(), "race", path_, mark, "4000"}));
  }
  long holds = 0, overlaps = 0, unexpected = 0;
  for (auto& racer : racers) {
    std::string lines;
    for (int i = 0; i < 4; ++i) lines += racer->readLine(120) + "\n";
    auto values = tevtest::parseKeyValues(lines);
    holds += std::stol("0" + values["holds"]);
    overlaps += std::stol("0" + values["overlaps"]);
    unexpected += std::stol("0" + values["unexpected"]);
    EXPECT_EQ("0", values["unexpected"]) << values["first"];
    EXPECT_EQ(0, racer->wait());
  }
  std::cout << "  " << kRacers << " racers: " << holds << " holds, " << overlaps
            << " overlapping, " << unexpected << " unexpected results" << std::endl;
  EXPECT_GT(holds, 0);
  EXPECT_EQ(0, overlaps);
  EXPECT_FALSE(tevtest::exists(stake_));
  EXPECT_EQ(0, temporaryFiles(dir_.path()));
}

// How many Lock-Stake files directory holds.
int stakeFiles(const std::string& directory) { return filesMatching(directory, "*.orvlck"); }

// Windows opens one file through many spellings of its name: trailing dots and blanks are
// dropped, a short (8.3) name stands for the long one, and a drive-relative path is taken
// against the drive's current directory. Each is the lock of that one file, never a lock of its
// own; a stream name is refused.
TEST_F(Win32EditLock, EverySpellingOfOneFileIsOneLock) {
  const std::string longName = dir_.path() + "\\a rather long name.dat";
  tevtest::writeFile(longName, "x");
  char shortPath[MAX_PATH];
  DWORD n = GetShortPathNameA(longName.c_str(), shortPath, sizeof shortPath);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof shortPath);
  std::cout << "  short name on " << tevtest::checkedOn() << ": " << shortPath << std::endl;
  char previous[MAX_PATH];
  ASSERT_NE(0u, GetCurrentDirectoryA(sizeof previous, previous));
  ASSERT_TRUE(SetCurrentDirectoryA(dir_.path().c_str()));
  const std::string drive = dir_.path().substr(0, 2);
  struct Row {
    std::string held;
    std::string asked;
  };
  const std::vector<Row> rows = {
      {path_, path_ + "."},
      {path_, path_ + " "},
      {path_, path_ + ". ."},
      {path_, path_ + "..."},
      {path_, drive + "plan.dat"},
      {longName, shortPath},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{tevtest::helperPath(), "editlock", row.held});
    auto values = tevtest::parseKeyValues(holder->readLine() + "\n" + holder->readLine() + "\n");
    ASSERT_EQ("0", values["rc"]);
    EXPECT_EQ(TEV_ALREADY_LOCKED, call(tevGetEditLock, row.asked));
    EXPECT_EQ(TEV_OWNED_BY_OTHER, release(row.asked));
    EXPECT_EQ(1, stakeFiles(dir_.path()));
    holder->writeLine("done");
    EXPECT_EQ(0, holder->wait());
    // Taken and released through that spelling, it is the file's own lock.
    EXPECT_EQ(TEV_OK, call(tevGetEditLock, row.asked));
    EXPECT_TRUE(tevtest::exists(row.held + ".orvlck"));
    EXPECT_EQ(TEV_OK, release(row.asked));
    EXPECT_EQ(0, stakeFiles(dir_.path()));
  }
  for (const std::string& stream : {path_ + "::$DATA", path_ + ":side", drive + "plan.dat:x"}) {
    char* err = nullptr;
    EXPECT_EQ(TEV_FAILURE, tevGetEditLock(stream.c_str(), "windows test", &err)) << stream;
    EXPECT_NE(nullptr, std::strstr(err != nullptr ? err : "", "stream")) << stream;
    tevFree(err);
  }
  EXPECT_EQ(0, stakeFiles(dir_.path()));
  ASSERT_TRUE(SetCurrentDirectoryA(previous));
}

// Paths are taken in the process's ANSI code page. A relative path is still found in a working
// directory whose name that code page cannot spell (the system reports it in UTF-16).
TEST_F(Win32EditLock, RelativePathInADirectoryTheCodePageCannotSpell) {
  std::wstring wideDir;
  for (char c : dir_.path()) wideDir += static_cast<wchar_t>(static_cast<unsigned char>(c));
  wideDir += L"\\\u03a9\u03bc\u03ad\u03b3\u03b1-\u65e5\u672c";
  ASSERT_TRUE(CreateDirectoryW(wideDir.c_str(), nullptr)) << GetLastError();
  std::cout << "  the ANSI code page here: " << GetACP() << std::endl;
  wchar_t previous[MAX_PATH];
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, previous));
  ASSERT_TRUE(SetCurrentDirectoryW(wideDir.c_str()));
  HANDLE made = CreateFileW((wideDir + L"\\plan.dat").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, made);
  CloseHandle(made);
  const std::wstring stake = wideDir + L"\\plan.dat.orvlck";
  EXPECT_EQ(TEV_OK, call(tevGetEditLock, "plan.dat"));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(stake.c_str()));
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevConfirmEditLock("plan.dat", &err)) << (err != nullptr ? err : "");
  tevFree(err);
  EXPECT_EQ(TEV_OK, release("plan.dat"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(stake.c_str()));
  ASSERT_TRUE(SetCurrentDirectoryW(previous));
}

TEST_F(Win32EditLock, MissingExistingAndUnnamedFilesAreTold) {
  const int dir = dirFd_.get();
  UniqueFd fd;
  EXPECT_EQ(ENOENT, tev::platform::openExistingAt(dir, "missing", tev::platform::OpenAccess::kRead,
                                                  &fd));
  EXPECT_EQ(EEXIST, tev::platform::createNewFileAt(dir, "plan.dat", &fd));
  EXPECT_EQ(EOPNOTSUPP, tev::platform::createUnnamedFileAt(dir, &fd));
  UniqueFd notADirectory;
  EXPECT_EQ(ENOTDIR, tev::platform::openDirectoryHandle(path_.c_str(), &notADirectory));
  std::string target;
  EXPECT_EQ(EINVAL, tev::platform::readLinkToFollow(dir, "plan.dat", &target));
}

}  // namespace
