// SPDX-License-Identifier: MIT
// The exported Edit Lock calls: the registry of held locks, its release by
// tevReleaseAllMyEditLocks and at exit, and the retry of interrupted runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "editlock/held_locks.h"
#include "editlock/kept_stake.h"
#include "editlock/lock_stake.h"
#include "editlock/retry.h"
#include "frame/errors.h"
#include "support/editlock_support.h"
#include "support/lock_stake_fixture.h"

namespace {

using tevtest::LockOwner;

std::vector<std::string> held() {
  auto paths = tev::editlock::heldLockPaths();
  std::sort(paths.begin(), paths.end());
  return paths;
}

class CallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TEV_OK, tevInit("calls test", 0, nullptr)); }
  void SetUp() override { tev::editlock::forgetHeldLocks(); }
  void TearDown() override { tevReleaseAllMyEditLocks(nullptr); }

  std::string path(const std::string& name = "plan.dat") const { return dir_.file(name); }
  uint32_t holderPid(const std::string& p) {
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(p + ".orvlck"));
    return chain != nullptr ? chain->owner->process->pid : 0;
  }

  tevtest::TempDir dir_;
};

TEST_F(CallsTest, TakingRecordsOnceAndReleasingForgets) {
  const std::string a = path("a"), b = path("b");
  EXPECT_EQ(TEV_OK, tevGetEditLock(a.c_str(), "first", nullptr));
  EXPECT_EQ(TEV_OK, tevGetEditLockEx(a.c_str(), "again", 7, nullptr));
  EXPECT_EQ(TEV_OK, tevStealEditLock(b.c_str(), nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{a, b}), held());
  EXPECT_EQ(TEV_OK, tevConfirmEditLockEx(a.c_str(), 7, nullptr));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(a.c_str(), nullptr));
  EXPECT_EQ(std::vector<std::string>{b}, held());
  EXPECT_FALSE(tevtest::exists(a + ".orvlck"));
  // A release of a path without a Lock-Stake file succeeds and drops its entry.
  ASSERT_EQ(0, ::unlink((b + ".orvlck").c_str()));
  EXPECT_EQ(TEV_OK, tevReleaseEditLockEx(b.c_str(), 3, nullptr));
  EXPECT_TRUE(held().empty());
}

TEST_F(CallsTest, FailedTakingRecordsNothingAndKeepsWhatWasThere) {
  LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("get " + path()));
  char* err = nullptr;
  EXPECT_EQ(TEV_ALREADY_LOCKED, tevGetEditLock(path().c_str(), nullptr, &err));
  EXPECT_STREQ("File is already locked by some other process.", err);
  tevFree(err);
  EXPECT_TRUE(held().empty());

  // Held here, stolen there: a later get fails, and the entry this process had stays.
  const std::string mine = path("mine");
  ASSERT_EQ(TEV_OK, tevGetEditLock(mine.c_str(), nullptr, nullptr));
  ASSERT_EQ(TEV_OK, other.rc("steal " + mine));
  EXPECT_EQ(TEV_ALREADY_LOCKED, tevGetEditLock(mine.c_str(), nullptr, nullptr));
  EXPECT_EQ(std::vector<std::string>{mine}, held());
}

TEST_F(CallsTest, ReleaseAllLeavesExactlyTheFailedPaths) {
  const std::string a = path("a"), b = path("b"), c = path("c");
  for (const auto& p : {a, b, c}) ASSERT_EQ(TEV_OK, tevGetEditLock(p.c_str(), nullptr, nullptr));
  LockOwner thief;
  ASSERT_EQ(TEV_OK, thief.rc("steal " + b));
  char sentinel[] = "kept";
  char* err = sentinel;
  EXPECT_EQ(TEV_OK, tevReleaseAllMyEditLocks(&err));
  EXPECT_EQ(sentinel, err);
  EXPECT_EQ(std::vector<std::string>{b}, held());
  EXPECT_FALSE(tevtest::exists(a + ".orvlck"));
  EXPECT_FALSE(tevtest::exists(c + ".orvlck"));
  EXPECT_EQ(static_cast<uint32_t>(thief.pid()), holderPid(b));
  char* text = nullptr;
  EXPECT_EQ(TEV_OWNED_BY_OTHER, tevReleaseEditLock(b.c_str(), &text));
  EXPECT_STREQ("Edit Lock is owned by some other process.", text);
  tevFree(text);
}

// Entries are texts, not files: a relative form and an absolute form are two entries.
TEST_F(CallsTest, RelativeAndAbsoluteFormsAreDifferentEntries) {
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  EXPECT_EQ(TEV_OK, tevGetEditLock("plan.dat", nullptr, nullptr));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(path() + ".orvlck"));
  EXPECT_EQ(std::vector<std::string>{"plan.dat"}, held());
  EXPECT_EQ(TEV_OK, tevReleaseAllMyEditLocks(nullptr));
  EXPECT_TRUE(held().empty());
  ASSERT_EQ(0, ::chdir(cwd));
}

// Two threads of this process take one path at the same moment: one wins, and the other may
// fail where both found the path free. The winner's entry must stay, or releasing every held
// lock (and the exit) would leave its Lock-Stake file behind.
TEST_F(CallsTest, TwoThreadsTakingOnePathKeepTheWinnersEntry) {
  constexpr int kTrials = 600;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int trials = 0, lost = 0;
  for (; trials < kTrials && std::chrono::steady_clock::now() < deadline; ++trials) {
    const std::string p = path("race" + std::to_string(trials));
    std::atomic<int> ready{0};
    int rcs[2] = {-1, -1};
    auto take = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      rcs[i] = tevGetEditLock(p.c_str(), nullptr, nullptr);
    };
    std::thread first(take, 0), second(take, 1);
    first.join();
    second.join();
    ASSERT_TRUE(rcs[0] == TEV_OK || rcs[1] == TEV_OK) << rcs[0] << " " << rcs[1];
    ASSERT_EQ(TEV_OK, tevReleaseAllMyEditLocks(nullptr));
    if (tevtest::exists(p + ".orvlck")) {
      ++lost;
      ASSERT_EQ(0, ::unlink((p + ".orvlck").c_str()));
    }
  }
  EXPECT_EQ(0, lost) << "trials: " << trials;
}

TEST_F(CallsTest, DetailsAndListing) {
  tevLockStake* chain = reinterpret_cast<tevLockStake*>(this);
  EXPECT_EQ(TEV_NO_EDIT_LOCK, tevGetEditLockDetails(path().c_str(), &chain, nullptr));
  EXPECT_EQ(nullptr, chain);
  char* err = nullptr;
  EXPECT_EQ(TEV_FAILURE, tevGetEditLockDetails(path().c_str(), nullptr, &err));
  EXPECT_STREQ(
      "Internal error: Request is: GET_DETAILS. But a NULL lockStakeDetails has been passed.",
      err);
  tevFree(err);
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "why", nullptr));
  ASSERT_EQ(TEV_OK, tevGetEditLockDetailsEx(path().c_str(), &chain, 7, nullptr));
  ASSERT_NE(nullptr, chain);
  EXPECT_STREQ("calls test", chain->owner->appIdentifier);
  EXPECT_STREQ("why", chain->lockInfo->reason);
  tevFreeLockStake(chain);
  EXPECT_EQ(TEV_OK, tevListAllMyEditLocks(nullptr, nullptr));
  EXPECT_EQ(std::vector<std::string>{path()}, held());
}

TEST_F(CallsTest, NullAndEmptyPathsAreRefusedAndNeverRecorded) {
  char* err = nullptr;
  EXPECT_EQ(TEV_FAILURE, tevGetEditLock(nullptr, nullptr, &err));
  EXPECT_STREQ("NULL file path supplied", err);
  tevFree(err);
  err = nullptr;
  EXPECT_EQ(TEV_FAILURE, tevStealEditLock("", nullptr, &err));
  EXPECT_STREQ("Empty file path supplied", err);
  tevFree(err);
  EXPECT_TRUE(held().empty());
}

// ---- Lock-Stake files the reader accepts ----

constexpr size_t kStakeLimit = static_cast<size_t>(tev::editlock::kMaxStakeBytes);

// A reason that alone would make the Lock-Stake file larger than its reader accepts is refused
// before anything is put in place; one just inside the limit gives a lock that confirms and
// releases.
TEST_F(CallsTest, ReasonPastTheStakeLimitIsRefused) {
  const std::string tooLong(kStakeLimit + 1, 'r');
  for (auto take : {tevGetEditLock, tevStealEditLock}) {
    char* err = nullptr;
    EXPECT_EQ(TEV_FAILURE, take(path().c_str(), tooLong.c_str(), &err));
    EXPECT_STREQ(
        "The reason for placing the Edit Lock, the file path or a name of this process is too "
        "long: the Lock-Stake file would be larger than 16777216 bytes.",
        err);
    tevFree(err);
    EXPECT_TRUE(tevtest::listDir(dir_.path()).empty());
    EXPECT_TRUE(held().empty());
  }
  const std::string longest(kStakeLimit - 4096, 'r');
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), longest.c_str(), nullptr));
  EXPECT_EQ(TEV_OK, tevConfirmEditLock(path().c_str(), nullptr));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(path() + ".orvlck"));
}

// A steal keeps the holders it read as former owners, but never so many that the file passes
// the reader's limit: the oldest go first.
TEST_F(CallsTest, StealDropsTheOldestFormerOwnersAtTheStakeLimit) {
  const std::string fifth(kStakeLimit / 5, 'x');
  std::vector<tevtest::StakeOwner> owners(4);
  for (size_t i = 0; i < owners.size(); ++i) {
    owners[i].host = "elsewhere";
    owners[i].pid = static_cast<uint32_t>(100 + i);
    owners[i].reason = fifth;
    owners[i].pathUsed = path();
  }
  tevtest::writeLockStake(path(), owners);
  ASSERT_EQ(TEV_OK, tevStealEditLock(path().c_str(), fifth.c_str(), nullptr));
  const std::string bytes = tevtest::readFile(path() + ".orvlck");
  EXPECT_LE(bytes.size(), kStakeLimit);
  tevtest::Chain chain = tevtest::parseStake(bytes);
  ASSERT_NE(nullptr, chain);
  ASSERT_EQ(4u, tevtest::chainLength(chain.get()));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), chain->owner->process->pid);
  const tevLockStake* record = chain->next;
  for (uint32_t pid : {100u, 101u, 102u}) {
    EXPECT_EQ(pid, record->owner->process->pid);
    record = record->next;
  }
  EXPECT_EQ(TEV_OK, tevConfirmEditLock(path().c_str(), nullptr));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
}

// ---- Contention ----

// Processes that keep trying to get a path read its Lock-Stake file over and over. The holder's
// release (and theirs, when they get it) must still succeed every time.
TEST_F(CallsTest, ReleasesSucceedWhileOthersKeepTryingToGet) {
  constexpr int kContenders = 4, kCycles = 30;
  const std::string stop = path("stop");
  std::vector<std::unique_ptr<LockOwner>> contenders;
  for (int i = 0; i < kContenders; ++i) {
    contenders.push_back(std::make_unique<LockOwner>());
    contenders.back()->send("contend " + path() + " " + stop);
    ASSERT_EQ("contending", contenders.back()->readLine());
  }
  int cycles = 0, failedReleases = 0;
  for (int tries = 0; cycles < kCycles && tries < 1000000; ++tries) {
    if (tevGetEditLock(path().c_str(), "holder", nullptr) != TEV_OK) continue;
    ++cycles;
    if (tevReleaseEditLock(path().c_str(), nullptr) != TEV_OK) ++failedReleases;
  }
  tevtest::writeFile(stop, "");
  EXPECT_EQ(kCycles, cycles);
  EXPECT_EQ(0, failedReleases) << "of " << cycles << " releases here";
  for (auto& contender : contenders) {
    std::string answer = contender->readLine();
    long granted = 0, failed = -1;
    ASSERT_EQ(2, std::sscanf(answer.c_str(), "contended %ld %ld", &granted, &failed)) << answer;
    EXPECT_EQ(0, failed) << "of " << granted << " releases by a contender";
  }
}

// ---- The retry of interrupted runs ----

struct FakeEngine {
  int runs = 0;
  int interruptedRuns = 0;  // the first so many runs fail with EINTR
  int finalCode = TEV_OK;
  int finalErrno = 0;
  int operator()(char** slot) {
    ++runs;
    if (runs <= interruptedRuns) {
      tevSetErrMsg(TEV_SYSTEM_ERROR, ("interrupted " + std::to_string(runs)).c_str(), slot);
      errno = EINTR;
      return TEV_SYSTEM_ERROR;
    }
    if (finalCode != TEV_OK) tevSetErrMsg(finalCode, "final", slot);
    errno = finalErrno;
    return finalCode;
  }
};

TEST(RetryInterrupted, RunsAtMostElevenTimes) {
  struct Row {
    const char* name;
    int interrupted, finalCode, finalErrno;
    int expectedRuns, expectedCode;
    const char* expectedText;
  } rows[] = {
      {"always interrupted", 100, TEV_OK, 0, 11, TEV_SYSTEM_ERROR, "interrupted 11"},
      {"interrupted once, then fine", 1, TEV_OK, 0, 2, TEV_OK, nullptr},
      {"interrupted ten times, then fine", 10, TEV_OK, 0, 11, TEV_OK, nullptr},
      {"another system error ends it", 0, TEV_SYSTEM_ERROR, EIO, 1, TEV_SYSTEM_ERROR, "final"},
      {"EINTR with another code ends it", 0, TEV_FAILURE, EINTR, 1, TEV_FAILURE, "final"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEngine engine{0, row.interrupted, row.finalCode, row.finalErrno};
    char sentinel[] = "caller's";
    char* err = sentinel;
    int rc = tev::editlock::retryInterrupted(std::ref(engine), &err);
    EXPECT_EQ(row.expectedCode, rc);
    EXPECT_EQ(row.expectedRuns, engine.runs);
    if (row.expectedText == nullptr) {
      EXPECT_EQ(sentinel, err);
    } else {
      ASSERT_NE(sentinel, err);
      EXPECT_STREQ(row.expectedText, err);
      tevFree(err);
    }
  }
  // Without a slot no text is made at all.
  FakeEngine engine{0, 100, TEV_OK, 0};
  EXPECT_EQ(TEV_SYSTEM_ERROR, tev::editlock::retryInterrupted(std::ref(engine), nullptr));
  EXPECT_EQ(EINTR, errno);
}

// ---- Processes: exit, kill, fork ----

TEST_F(CallsTest, NormalExitReleasesEveryHeldLock) {
  LockOwner owner;
  ASSERT_EQ(TEV_OK, owner.rc("get " + path("a")));
  ASSERT_EQ(TEV_OK, owner.rc("steal " + path("b")));
  ASSERT_EQ(TEV_OK, owner.rc("get " + path("c")));
  ASSERT_EQ(TEV_OK, owner.rc("release " + path("c")));
  EXPECT_EQ(0, owner.exit(0));
  EXPECT_TRUE(tevtest::listDir(dir_.path()).empty());
}

TEST_F(CallsTest, ExitHandlerLeavesAStolenLockToItsThief) {
  LockOwner owner;
  ASSERT_EQ(TEV_OK, owner.rc("get " + path()));
  ASSERT_EQ(TEV_OK, tevStealEditLock(path().c_str(), nullptr, nullptr));
  EXPECT_EQ(0, owner.exit(0));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), holderPid(path()));
}

TEST_F(CallsTest, KilledHolderLeavesALockTakenOverAsDead) {
  for (const char* end : {"kill", "crash"}) {
    SCOPED_TRACE(end);
    {
      LockOwner owner;
      ASSERT_EQ(TEV_OK, owner.rc("get " + path() + " doomed"));
      if (std::string(end) == "kill") {
        owner.kill();
      } else {
        owner.send("crash");
        EXPECT_EQ("", owner.readLine());
      }
      ASSERT_TRUE(tevtest::exists(path() + ".orvlck"));
    }
    ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "mine now", nullptr));
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(path() + ".orvlck"));
    ASSERT_NE(nullptr, chain);
    EXPECT_EQ(1u, tevtest::chainLength(chain.get()));
    EXPECT_STREQ("mine now", chain->lockInfo->reason);
    ASSERT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  }
}

// A child forked without exec is another process: it holds none of its parent's locks, and its
// exit releases none of them.
TEST_F(CallsTest, ForkedChildNeitherHoldsNorReleasesItsParentsLocks) {
  LockOwner parent;
  ASSERT_EQ(TEV_OK, parent.rc("get " + path()));
  EXPECT_EQ("child " + std::to_string(TEV_OWNED_BY_OTHER) + " " +
                std::to_string(TEV_ALREADY_LOCKED),
            parent.ask("forkcheck " + path()));
  EXPECT_EQ("forked 0", parent.readLine());
  EXPECT_EQ("forked 0", parent.ask("forkquiet"));
  // A child made by _Fork runs no fork handler and inherits the parent's records whole; its
  // exit must still leave the parent's locks alone.
  EXPECT_EQ("forked 0", parent.ask("forkraw"));
  EXPECT_EQ(static_cast<uint32_t>(parent.pid()), holderPid(path()));
  EXPECT_EQ(TEV_OK, parent.rc("confirm " + path()));
  EXPECT_EQ("held " + path(), parent.ask("held"));
  EXPECT_EQ(0, parent.exit(0));
  EXPECT_FALSE(tevtest::exists(path() + ".orvlck"));
}

// Waits for a child, killing it once limit has passed; its exit code, or -1 when it was killed.
int reapWithin(pid_t child, std::chrono::steady_clock::time_point limit) {
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return tevtest::exitCode(status);
}

// A thread of the parent takes and releases one path over and over while the main thread forks
// workers that sleep without exec. A worker forked in the middle of a run must not keep that
// run's Lock-Stake file open (and with it the run's lock): the parent's next get must succeed
// while the worker still lives. The worker itself can lock and release a path of its own: no
// mutex of the library stays taken in it.
TEST_F(CallsTest, WorkerForkedDuringARunHoldsNothingOfIt) {
  constexpr int kForks = 24;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int forks = 0, refused = 0, workersFailed = 0;
  for (; forks < kForks && std::chrono::steady_clock::now() < deadline; ++forks) {
    const std::string p = path("busy" + std::to_string(forks));
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread looping([&] {
      for (int i = 0; i < 1000000 && !stop.load(); ++i) {
        tevGetEditLock(p.c_str(), "looping", nullptr);
        tevReleaseEditLock(p.c_str(), nullptr);
        cycles.fetch_add(1);
      }
    });
    while (cycles.load() < 3) std::this_thread::yield();
    int wake[2];
    ASSERT_EQ(0, ::pipe(wake));
    pid_t worker = ::fork();
    if (worker == 0) {
      ::close(wake[1]);
      const std::string own = p + ".worker";
      bool fine = tevGetEditLock(own.c_str(), "worker", nullptr) == TEV_OK &&
                  tevReleaseEditLock(own.c_str(), nullptr) == TEV_OK;
      char byte;
      while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(fine ? 0 : 1);
    }
    ASSERT_GT(worker, 0);
    ::close(wake[0]);
    stop.store(true);
    looping.join();
    int got = tevGetEditLock(p.c_str(), "after the fork", nullptr);
    int released = tevReleaseEditLock(p.c_str(), nullptr);
    if (got != TEV_OK || released != TEV_OK) ++refused;
    ::close(wake[1]);
    if (reapWithin(worker, std::chrono::steady_clock::now() + std::chrono::seconds(10)) != 0) {
      ++workersFailed;
    }
    tevReleaseAllMyEditLocks(nullptr);
  }
  EXPECT_EQ(0, refused) << "of " << forks << " forks";
  EXPECT_EQ(0, workersFailed) << "of " << forks << " workers";
}

// ---- The Lock-Stake file kept open from a get to its release ----

// A Lock-Stake text of a live-looking holder on another host.
std::string otherHostsStake() {
  tevtest::StakeOwner other;
  other.host = "elsewhere.example";
  other.pid = 4242;
  other.creationTime = 1700000000;
  return tevtest::lockStakeText({other});
}

ino_t inodeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(CallsTest, KeptStakeReplacedByAnotherHostIsNotReleased) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "kept", nullptr));
  const std::string stake = path() + ".orvlck";
  const std::string other = otherHostsStake();
  tevtest::writeFile(path("replacement.tmp"), other);
  ASSERT_EQ(0, ::rename(path("replacement.tmp").c_str(), stake.c_str()));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_EQ(other, tevtest::readFile(stake));
}

TEST_F(CallsTest, KeptStakeRemovedAndMadeAgainByAnotherHostIsNotReleased) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "kept", nullptr));
  const std::string stake = path() + ".orvlck";
  const std::string other = otherHostsStake();
  ASSERT_EQ(0, ::unlink(stake.c_str()));
  tevtest::writeFile(stake, other);
  EXPECT_EQ(TEV_OWNED_BY_OTHER, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_EQ(other, tevtest::readFile(stake));
}

// Same file, new bytes: only the re-read under the exclusive lock can tell.
TEST_F(CallsTest, KeptStakeRewrittenInPlaceByAnotherHostIsNotReleased) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "kept", nullptr));
  const std::string stake = path() + ".orvlck";
  const ino_t before = inodeOf(stake);
  const std::string other = otherHostsStake();
  int fd = ::open(stake.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(other.size()), ::write(fd, other.data(), other.size()));
  ::close(fd);
  ASSERT_EQ(before, inodeOf(stake));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_EQ(other, tevtest::readFile(stake));
}

// The descriptors of this process open on the file with inode ino.
std::vector<int> descriptorsOn(ino_t ino) {
  std::vector<int> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return {-1};
  while (dirent* entry = ::readdir(fds)) {
    struct stat st {};
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && ::fstat(fd, &st) == 0 && st.st_ino == ino &&
        S_ISREG(st.st_mode)) {
      found.push_back(fd);
    }
  }
  ::closedir(fds);
  return found;
}

bool anyDescriptorOn(ino_t ino) { return !descriptorsOn(ino).empty(); }

TEST_F(CallsTest, ForkedChildHasNoCopyOfAKeptStake) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "kept", nullptr));
  const ino_t stake = inodeOf(path() + ".orvlck");
  ASSERT_NE(0u, stake);
  ASSERT_TRUE(anyDescriptorOn(stake)) << "the get keeps its Lock-Stake file open";
  pid_t child = ::fork();
  if (child == 0) ::_exit(anyDescriptorOn(stake) ? 1 : 0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, reapWithin(child, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(path() + ".orvlck"));
  EXPECT_FALSE(anyDescriptorOn(stake));
}

// The cap comes from the descriptor limit: half of the numbers from 1024 up to it, where the
// kept files go so that callers using select() keep the low ones. Past the cap, locks are
// released as they were before any was kept.
TEST_F(CallsTest, LocksPastTheKeptCapReleaseAsWell) {
  constexpr int kCap = 10;
  struct rlimit saved {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit few = saved;
  few.rlim_cur = 1024 + 2 * kCap;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &few));
  EXPECT_EQ(kCap, tev::editlock::maxKeptStakes());
  constexpr int kLocks = kCap + 6;
  std::vector<ino_t> stakes;
  for (int i = 0; i < kLocks; ++i) {
    const std::string p = path("many" + std::to_string(i));
    ASSERT_EQ(TEV_OK, tevGetEditLock(p.c_str(), "many", nullptr));
    stakes.push_back(inodeOf(p + ".orvlck"));
  }
  int open = 0;
  for (ino_t ino : stakes) {
    for (int fd : descriptorsOn(ino)) {
      ++open;
      EXPECT_GE(fd, 1024) << "a kept Lock-Stake file takes a number select() could use";
    }
  }
  EXPECT_EQ(kCap, open);
  for (int i = 0; i < kLocks; ++i) {
    const std::string p = path("many" + std::to_string(i));
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(p.c_str(), nullptr));
    EXPECT_FALSE(tevtest::exists(p + ".orvlck"));
  }
  open = 0;
  for (ino_t ino : stakes) open += anyDescriptorOn(ino) ? 1 : 0;
  EXPECT_EQ(0, open);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
}

}  // namespace
