// SPDX-License-Identifier: MIT
// The Edit Lock engine against every state a Lock-Stake file can be in, with real processes as
// the other owners, and the interleavings that must never break mutual exclusion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "editlock/engine.h"
#include "editlock/lock_stake.h"
#include "support/editlock_support.h"
#include "support/lock_stake_fixture.h"

namespace {

using tevtest::Chain;
using tevtest::LockOwner;

constexpr char kAlreadyLocked[] = "File is already locked by some other process.";
constexpr char kNoEditLock[] = "There is no Edit Lock on the file.";
constexpr char kOwnedByOther[] = "Edit Lock is owned by some other process.";
constexpr char kInvariant[] =
    "INVARIANT failed. Action type is not the correct type or else actiontype is correct, but we "
    "should never have reached this stage.";
constexpr char kFormerComment[] = "#\r\n# Information about former Edit Lock Owner.\r\n#\r\n";

const char* textFor(int rc) {
  switch (rc) {
    case TEV_ALREADY_LOCKED: return kAlreadyLocked;
    case TEV_NO_EDIT_LOCK: return kNoEditLock;
    case TEV_OWNED_BY_OTHER: return kOwnedByOther;
    case TEV_MALFORMED_STAKE: return tev::editlock::kMalformedText;
    case TEV_FAILURE: return kInvariant;
    default: return "?";
  }
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TEV_OK, tevInit("engine test", 0, nullptr)); }

  std::string path() const { return dir_.file("plan.dat"); }
  std::string stake() const { return path() + ".orvlck"; }

  // One engine run in this process; the slot's text (or "" on success) goes to *text.
  int act(int action, std::string* text = nullptr, tevLockStake** chainOut = nullptr,
          const tevProcessId* filter = nullptr, const std::string& where = "") {
    char sentinel[] = "untouched";
    char* err = sentinel;
    tevLockStake* scratch = nullptr;
    std::string target = where.empty() ? path() : where;
    int rc = tevEditLockAction(target.c_str(), "engine test", action, 0, filter,
                               chainOut != nullptr ? chainOut : &scratch, &err);
    if (chainOut == nullptr) tevFreeLockStake(scratch);
    if (rc == TEV_OK) {
      EXPECT_EQ(sentinel, err) << "a success wrote the slot";
    } else if (err != sentinel && err != nullptr) {
      if (text != nullptr) *text = err;
      if (err != tevGetOutOfMemMsg()) tevFree(err);
    }
    return rc;
  }

  // A helper takes the lock and is killed with SIGKILL: its Lock-Stake file names a dead holder.
  void leaveDeadHolder() {
    LockOwner dead;
    ASSERT_EQ(TEV_OK, dead.rc("get " + path()));
    dead.kill();
  }

  // Only the Lock-Stake file (or nothing) is in the directory: no temporary file was left.
  void expectNoLeftovers() {
    auto names = tevtest::listDir(dir_.path());
    for (const auto& name : names) EXPECT_EQ("plan.dat.orvlck", name);
  }
  // The same, but for the temporary file of a writer killed before it was put in place: where
  // O_TMPFILE is missing it has a name, which no lock ever has.
  void expectNoLeftoversBut(pid_t killed) {
    for (const std::string& name : tevtest::listDir(dir_.path())) {
      if (name == "plan.dat.orvlck") continue;
      EXPECT_EQ(0u, name.find(".tevstake-" + std::to_string(killed) + "-")) << name;
      EXPECT_FALSE(tevIsLockStakeFileName(name.c_str()));
    }
  }

  tevtest::TempDir dir_;
};

// ---- The state table ----

enum class State { kAbsent, kOwn, kLiveOther, kDeadOther, kMalformed, kExclusivelyHeld };
enum class After { kUnchanged, kAbsent, kMineAlone, kMineAboveFormer };

struct Outcome {
  int rc;
  After after;
};

constexpr int kOk = TEV_OK, kAl = TEV_ALREADY_LOCKED, kNo = TEV_NO_EDIT_LOCK,
              kObo = TEV_OWNED_BY_OTHER, kMal = TEV_MALFORMED_STAKE, kFail = TEV_FAILURE;
constexpr After U = After::kUnchanged, A = After::kAbsent, M1 = After::kMineAlone,
                M2 = After::kMineAboveFormer;

struct StateRow {
  const char* name;
  State state;
  // Actions 0 (GET_DETAILS) to 6 (RELEASE_IF_DEAD), and 7, which is none.
  Outcome byAction[8];
} const kStateTable[] = {
    {"absent", State::kAbsent,
     {{kNo, A}, {kOk, M1}, {kOk, M1}, {kNo, A}, {kOk, A}, {kOk, A}, {kOk, A}, {kFail, A}}},
    {"held by this process", State::kOwn,
     {{kOk, U}, {kOk, U}, {kOk, U}, {kOk, U}, {kOk, A}, {kOk, A}, {kAl, U}, {kFail, U}}},
    {"held by a live process", State::kLiveOther,
     {{kOk, U}, {kAl, U}, {kOk, M2}, {kObo, U}, {kObo, U}, {kOk, A}, {kAl, U}, {kFail, U}}},
    {"held by a dead process", State::kDeadOther,
     {{kOk, U}, {kOk, M1}, {kOk, M2}, {kObo, U}, {kObo, U}, {kOk, A}, {kOk, A}, {kFail, U}}},
    {"malformed", State::kMalformed,
     {{kMal, U}, {kMal, U}, {kMal, U}, {kMal, U}, {kMal, U}, {kOk, A}, {kMal, U}, {kMal, U}}},
    {"under another's exclusive lock", State::kExclusivelyHeld,
     {{kAl, U}, {kAl, U}, {kAl, U}, {kAl, U}, {kAl, U}, {kAl, U}, {kAl, U}, {kAl, U}}},
};

class StateTableTest : public EngineTest {
 protected:
  // Puts the Lock-Stake file into the state; the process that holds it, if any, is kept.
  void enter(State state) {
    switch (state) {
      case State::kAbsent:
        return;
      case State::kOwn:
        ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
        return;
      case State::kMalformed:
        tevtest::writeFile(stake(), "# not a Lock-Stake file\r\n");
        return;
      case State::kLiveOther:
      case State::kDeadOther:
      case State::kExclusivelyHeld:
        other_ = std::make_unique<LockOwner>();
        ASSERT_EQ(TEV_OK, other_->rc("get " + path() + " the other's reason"));
        if (state == State::kLiveOther) return;
        other_->kill();
        if (state == State::kExclusivelyHeld) {
          // A live holder's liveness lock keeps every whole-file exclusive lock away, so the
          // writer is another process (a build that rewrites stakes in place, a user).
          other_ = std::make_unique<LockOwner>();
          ASSERT_EQ(TEV_OK, other_->rc("holdex " + stake()));
        }
        return;
    }
  }

  void expectAfter(After after, const std::string& before) {
    bool present = tevtest::exists(stake());
    std::string now = present ? tevtest::readFile(stake()) : "";
    switch (after) {
      case After::kUnchanged:
        EXPECT_EQ(!before.empty(), present);
        EXPECT_EQ(before, now);
        break;
      case After::kAbsent:
        EXPECT_FALSE(present);
        break;
      case After::kMineAlone:
      case After::kMineAboveFormer: {
        Chain chain = tevtest::parseStake(now);
        ASSERT_NE(nullptr, chain);
        EXPECT_EQ(static_cast<uint32_t>(getpid()), chain->owner->process->pid);
        EXPECT_STREQ("engine test", chain->lockInfo->reason);
        EXPECT_STREQ(path().c_str(), chain->lockInfo->filePathUsed);
        if (after == After::kMineAlone) {
          EXPECT_EQ(1u, tevtest::chainLength(chain.get()));
        } else {
          // The former holder's block, byte for byte as it was.
          std::string former = kFormerComment + before.substr(before.find("LockStakeVersion"));
          ASSERT_GT(now.size(), former.size());
          EXPECT_EQ(former, now.substr(now.size() - former.size()));
          EXPECT_EQ(2u, tevtest::chainLength(chain.get()));
        }
        break;
      }
    }
  }

  std::unique_ptr<LockOwner> other_;
};

TEST_F(StateTableTest, EveryActionAgainstEveryState) {
  for (const StateRow& row : kStateTable) {
    for (int action = 0; action < 8; ++action) {
      SCOPED_TRACE(std::string(row.name) + ", action " + std::to_string(action));
      const Outcome& expected = row.byAction[action];
      // A fresh file for every cell.
      ::unlink(stake().c_str());
      other_.reset();
      enter(row.state);
      if (HasFatalFailure()) return;
      std::string before = tevtest::exists(stake()) ? tevtest::readFile(stake()) : "";

      std::string text;
      tevLockStake* chain = reinterpret_cast<tevLockStake*>(&text);  // "not written"
      int rc = act(action, &text, &chain);
      EXPECT_EQ(expected.rc, rc) << text;
      if (rc != TEV_OK) {
        EXPECT_EQ(textFor(rc), text);
      }
      if (action == TEV_GET_DETAILS && rc == TEV_OK) {
        ASSERT_NE(nullptr, chain);
        pid_t holder = other_ != nullptr ? other_->pid() : getpid();
        EXPECT_EQ(static_cast<uint32_t>(holder), chain->owner->process->pid);
        tevFreeLockStake(chain);
      } else if (action == TEV_GET_DETAILS && rc == TEV_NO_EDIT_LOCK) {
        EXPECT_EQ(nullptr, chain);
      } else {
        EXPECT_EQ(reinterpret_cast<tevLockStake*>(&text), chain) << "stakeOut was written";
      }
      expectAfter(expected.after, before);
      expectNoLeftovers();
    }
  }
}

// ---- Checks before anything is opened ----

TEST_F(EngineTest, RefusalsBeforeTheFileIsOpened) {
  ASSERT_EQ(0, ::mkdir(dir_.file("sub").c_str(), 0755));
  struct Row {
    const char* name;
    std::string path;
    int action;
    bool nullDetails;
    int rc;
    std::string text;
  } rows[] = {
      {"null path", "", TEV_GET_LOCK, false, TEV_FAILURE, "NULL file path supplied"},
      {"empty path", "", TEV_GET_LOCK, false, TEV_FAILURE, "Empty file path supplied"},
      {"a Lock-Stake file", path() + ".orvlck", TEV_GET_LOCK, false, TEV_IS_LOCK_STAKE,
       "Lock-Stake files cannot be manipulated for Edit"},
      {"a Lock-Stake file, forced release", path() + ".orvlck", TEV_FORCE_RELEASE, false,
       TEV_IS_LOCK_STAKE, "Lock-Stake files cannot be manipulated for Edit"},
      {"details without a place for them, even for a directory", dir_.file("sub"),
       TEV_GET_DETAILS, true, TEV_FAILURE,
       "Internal error: Request is: GET_DETAILS. But a NULL lockStakeDetails has been passed."},
      {"a directory", dir_.file("sub"), TEV_GET_LOCK, false, TEV_IS_DIRECTORY,
       "Lock on the file path \"" + dir_.file("sub") +
           "\" is refused since it is a directory."},
      {"a directory, release", dir_.file("sub"), TEV_RELEASE_LOCK, false, TEV_IS_DIRECTORY,
       "Lock on the file path \"" + dir_.file("sub") +
           "\" is refused since it is a directory."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char* err = nullptr;
    tevLockStake* chain = nullptr;
    const char* p = std::string(row.name) == "null path" ? nullptr : row.path.c_str();
    int rc = tevEditLockAction(p, nullptr, row.action, 0, nullptr,
                               row.nullDetails ? nullptr : &chain, &err);
    EXPECT_EQ(row.rc, rc);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(row.text, err);
    tevFree(err);
  }
  EXPECT_EQ(std::vector<std::string>{"sub"}, tevtest::listDir(dir_.path()));
}

TEST_F(EngineTest, UpperCaseSuffixIsAnOrdinaryPathAndExArgChangesNothing) {
  std::string upper = dir_.file("plan.ORVLCK");
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevEditLockAction(upper.c_str(), nullptr, TEV_GET_LOCK, 7, nullptr, nullptr,
                                      &err));
  EXPECT_TRUE(tevtest::exists(upper + ".orvlck"));
  EXPECT_EQ(TEV_OK, tevEditLockAction(upper.c_str(), nullptr, TEV_CONFIRM_LOCK, 7, nullptr,
                                      nullptr, &err));
  EXPECT_EQ(TEV_OK, tevEditLockAction(upper.c_str(), nullptr, TEV_RELEASE_LOCK, -1, nullptr,
                                      nullptr, &err));
  EXPECT_FALSE(tevtest::exists(upper + ".orvlck"));
}

TEST_F(EngineTest, RepeatedGetLeavesTheFileByteForByte) {
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  EXPECT_FALSE(tevtest::exists(path())) << "the locked file itself is never made";
  std::string first = tevtest::readFile(stake());
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  ASSERT_EQ(TEV_OK, act(TEV_STEAL_LOCK));
  EXPECT_EQ(first, tevtest::readFile(stake()));
}

// Hard links refuse taking a lock only; the lock already held stays within its owner's reach.
TEST_F(EngineTest, HardLinksRefuseTakingButNothingElse) {
  tevtest::writeFile(path(), "data");
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  ASSERT_EQ(0, ::link(path().c_str(), dir_.file("second-name").c_str()));
  std::string text;
  EXPECT_EQ(TEV_HARD_LINKS, act(TEV_GET_LOCK, &text));
  EXPECT_EQ("Lock on the file path \"" + path() +
                "\" is refused since it has Hard Links. To override this, set the "
                "TEV_LOCK_HARD_LINKS environment variable to YES",
            text);
  EXPECT_EQ(TEV_HARD_LINKS, act(TEV_STEAL_LOCK));
  EXPECT_EQ(TEV_OK, act(TEV_CONFIRM_LOCK));
  tevLockStake* chain = nullptr;
  EXPECT_EQ(TEV_OK, act(TEV_GET_DETAILS, nullptr, &chain));
  tevFreeLockStake(chain);
  EXPECT_EQ(TEV_OK, act(TEV_RELEASE_LOCK));
  EXPECT_FALSE(tevtest::exists(stake()));

  // TEV_LOCK_HARD_LINKS=YES permits them; the setting is read when a process initialises.
  LockOwner permitted({"TEV_LOCK_HARD_LINKS=YES"});
  EXPECT_EQ(TEV_OK, permitted.rc("get " + path()));
  LockOwner refused({"TEV_LOCK_HARD_LINKS=yes"});
  EXPECT_EQ(TEV_HARD_LINKS, refused.rc("steal " + path()));
}

// ---- Files that are no Lock-Stake files ----

TEST_F(EngineTest, FifoAndOversizedFilesAreMalformedAndNeverRead) {
  struct Row {
    const char* name;
    void (*make)(const std::string&);
  } rows[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0666)); }},
      {"a file of 16 MiB and one byte",
       [](const std::string& p) {
         tevtest::writeFile(p, "");
         ASSERT_EQ(0, ::truncate(p.c_str(), 16 * 1024 * 1024 + 1));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.make(stake());
    for (int action : {TEV_GET_DETAILS, TEV_GET_LOCK, TEV_CONFIRM_LOCK, TEV_RELEASE_IF_DEAD}) {
      EXPECT_EQ(TEV_MALFORMED_STAKE, act(action)) << "action " << action;
    }
    EXPECT_TRUE(tevtest::exists(stake()));
    EXPECT_EQ(TEV_OK, act(TEV_FORCE_RELEASE));
    EXPECT_FALSE(tevtest::exists(stake()));
  }
}

// A Lock-Stake path that is a symbolic link is never followed, not even to a good Lock-Stake
// file: anyone who may write the directory could point it at a device instead.
TEST_F(EngineTest, SymbolicLinkIsMalformedAndOnlyTheLinkIsRemoved) {
  const std::string elsewhere = dir_.file("elsewhere.dat");
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK, nullptr, nullptr, nullptr, elsewhere));
  const std::string target = elsewhere + ".orvlck";
  const std::string before = tevtest::readFile(target);
  ASSERT_EQ(0, ::symlink(target.c_str(), stake().c_str()));
  for (int action : {TEV_GET_DETAILS, TEV_GET_LOCK, TEV_STEAL_LOCK, TEV_CONFIRM_LOCK,
                     TEV_RELEASE_LOCK, TEV_RELEASE_IF_DEAD}) {
    std::string text;
    EXPECT_EQ(TEV_MALFORMED_STAKE, act(action, &text)) << "action " << action;
    EXPECT_EQ(tev::editlock::kMalformedText, text);
  }
  EXPECT_EQ(TEV_OK, act(TEV_FORCE_RELEASE));
  struct stat st;
  EXPECT_NE(0, ::lstat(stake().c_str(), &st)) << "the link is gone";
  EXPECT_EQ(before, tevtest::readFile(target)) << "its target is untouched";
}

TEST_F(EngineTest, ForcedReleaseWithAFilterRemovesOnlyWhatItNames) {
  LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("get " + path()));
  Chain chain = tevtest::parseStake(tevtest::readFile(stake()));
  ASSERT_NE(nullptr, chain);
  const tevProcessId holder = *chain->owner->process;
  std::string otherHost = std::string(holder.hostName) + "x";
  tevProcessId others[] = {
      {holder.hostName, holder.pid + 1, holder.creationTime},
      {holder.hostName, 0, holder.creationTime},
      {holder.hostName, holder.pid, holder.creationTime + 1},
      {const_cast<char*>(otherHost.c_str()), holder.pid, holder.creationTime},
  };
  for (const tevProcessId& filter : others) {
    EXPECT_EQ(TEV_OK, act(TEV_FORCE_RELEASE, nullptr, nullptr, &filter));
    EXPECT_TRUE(tevtest::exists(stake())) << "removed for pid " << filter.pid;
  }
  tevtest::writeFile(stake() + ".keep", tevtest::readFile(stake()));
  EXPECT_EQ(TEV_OK, act(TEV_FORCE_RELEASE, nullptr, nullptr, &holder));
  EXPECT_FALSE(tevtest::exists(stake()));

  // A malformed file names no holder, so a filter never removes it.
  tevtest::writeFile(stake(), "garbage\r\n");
  EXPECT_EQ(TEV_MALFORMED_STAKE, act(TEV_FORCE_RELEASE, nullptr, nullptr, &holder));
  EXPECT_TRUE(tevtest::exists(stake()));
}

// No descriptors left is a passing failure: even a forced release leaves the file alone.
TEST_F(EngineTest, PassingOpenFailureNeverRemoves) {
  LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("get " + path()));
  std::string before = tevtest::readFile(stake());
  LockOwner admin;
  ASSERT_EQ(TEV_OK, admin.rc("init admin"));
  for (int action : {TEV_FORCE_RELEASE, TEV_RELEASE_IF_DEAD, TEV_GET_LOCK, TEV_STEAL_LOCK}) {
    EXPECT_EQ(TEV_SYSTEM_ERROR, admin.rc("nofds " + std::to_string(action) + " " + path()));
    EXPECT_EQ("Too many open files", admin.lastText());
  }
  EXPECT_EQ(before, tevtest::readFile(stake()));
  EXPECT_EQ(TEV_OK, admin.rc("action 5 " + path()));
  EXPECT_FALSE(tevtest::exists(stake()));
}

TEST_F(EngineTest, HolderWithHostInOtherLetterCaseIsAnotherProcess) {
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  std::string text = tevtest::readFile(stake());
  Chain mine = tevtest::parseStake(text);
  std::string host = mine->owner->process->hostName;
  std::string shouted = host;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (shouted == host) shouted = "X" + host;
  size_t at = text.find(host);
  tevtest::writeFile(stake(), text.replace(at, host.size(), shouted));
  // The other host is not to be asked: its owner's status is undetermined.
  LockOwner same({"TEV_DONT_QUERY_REMOTE_HOSTS="});
  EXPECT_EQ(TEV_OWNER_UNKNOWN, same.rc("get " + path()));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, act(TEV_CONFIRM_LOCK));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, act(TEV_RELEASE_LOCK));
}

// A stake naming this host but written by the other system's build (the Windows build under
// Wine shares the host name) records a process id this process table does not know: its owner,
// live or dead here, is never judged, so only a forced release removes its lock. The same stake
// from this system's build, or from a writer that records no system, is judged as ever.
TEST_F(EngineTest, HolderRecordedByTheOtherSystemsBuildIsNeverJudgedHere) {
  struct Row {
    const char* osType;
    bool alive;
    int getRc;         // GET_LOCK, and RELEASE_IF_DEAD alike
    bool stakeStays;   // byte for byte, after either of them
    const char* told;  // the build TEV_OWNER_UNKNOWN's text names
  };
  const Row rows[] = {
      {"win32", true, TEV_OWNER_UNKNOWN, true, "the win32 build"},
      {"win32", false, TEV_OWNER_UNKNOWN, true, "the win32 build"},
      {"WIN32", false, TEV_OWNER_UNKNOWN, true, "the win32 build"},
      // A recorded text that names no build is never repeated.
      {"\x1b[2Jbeos", false, TEV_OWNER_UNKNOWN, true, "another system's build"},
      {"LINUX", true, TEV_ALREADY_LOCKED, true, ""},
      {"linux", false, TEV_OK, false, ""},
      {"", false, TEV_OK, false, ""},
  };
  tevtest::StakeOwner owner = tevtest::selfStakeOwner();  // this test process: it lives
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.osType) + (row.alive ? " live" : " dead"));
    tevtest::StakeOwner recorded = owner;
    recorded.osType = row.osType;
    if (!row.alive) recorded.pid = tevtest::kNeverAPid;
    const std::string before = tevtest::lockStakeText({recorded});
    LockOwner other;
    for (int action : {TEV_GET_LOCK, TEV_RELEASE_IF_DEAD}) {
      tevtest::writeFile(stake(), before);
      EXPECT_EQ(row.getRc, other.rc("action " + std::to_string(action) + " " + path()));
      if (row.getRc == TEV_OWNER_UNKNOWN) {
        EXPECT_NE(std::string::npos,
                  other.lastText().find(std::string(row.told) + " on this host"))
            << other.lastText();
        EXPECT_EQ(std::string::npos, other.lastText().find('\x1b'));
      }
      if (row.stakeStays) {
        EXPECT_EQ(before, tevtest::readFile(stake()));
      } else if (action == TEV_GET_LOCK) {
        Chain taken = tevtest::parseStake(tevtest::readFile(stake()));
        ASSERT_NE(nullptr, taken);
        EXPECT_EQ(static_cast<uint32_t>(other.pid()), taken->owner->process->pid);
        EXPECT_EQ(TEV_OK, other.rc("release " + path()));
      } else {
        EXPECT_FALSE(tevtest::exists(stake()));
      }
    }
    tevtest::writeFile(stake(), before);
    EXPECT_EQ(TEV_OK, other.rc("action " + std::to_string(TEV_FORCE_RELEASE) + " " + path()));
    EXPECT_FALSE(tevtest::exists(stake()));
  }
  // This very process's id and creation time, recorded by the other build, are not its lock.
  tevtest::StakeOwner twin = owner;
  twin.osType = "win32";
  tevtest::writeLockStake(path(), {twin});
  EXPECT_EQ(TEV_OWNED_BY_OTHER, act(TEV_CONFIRM_LOCK));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, act(TEV_RELEASE_LOCK));
  EXPECT_EQ(TEV_OWNER_UNKNOWN, act(TEV_GET_LOCK));
  EXPECT_TRUE(tevtest::exists(stake()));
}

// ---- Take-overs and steals ----

TEST_F(EngineTest, StealChainsOfTwoAndThreeReadBackFieldForField) {
  LockOwner first({}, {});
  ASSERT_EQ(TEV_OK, first.rc("init first app"));
  ASSERT_EQ(TEV_OK, first.rc("get " + path() + " first reason"));
  LockOwner second;
  ASSERT_EQ(TEV_OK, second.rc("init second app"));
  ASSERT_EQ(TEV_OK, second.rc("steal " + path() + " second reason"));
  tevLockStake* chain = nullptr;
  ASSERT_EQ(TEV_OK, act(TEV_GET_DETAILS, nullptr, &chain));
  ASSERT_EQ(2u, tevtest::chainLength(chain));
  EXPECT_EQ(static_cast<uint32_t>(second.pid()), chain->owner->process->pid);
  EXPECT_EQ(static_cast<uint32_t>(first.pid()), chain->next->owner->process->pid);
  tevFreeLockStake(chain);

  ASSERT_EQ(TEV_OK, act(TEV_STEAL_LOCK));
  chain = nullptr;
  ASSERT_EQ(TEV_OK, act(TEV_GET_DETAILS, nullptr, &chain));
  ASSERT_EQ(3u, tevtest::chainLength(chain));
  struct Expected {
    pid_t pid;
    const char* app;
    const char* reason;
  } expected[] = {{getpid(), "engine test", "engine test"},
                  {second.pid(), "second app", "second reason"},
                  {first.pid(), "first app", "first reason"}};
  const tevLockStake* record = chain;
  const tevOwnerInfo& self = *chain->owner;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.app);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(static_cast<uint32_t>(e.pid), record->owner->process->pid);
    EXPECT_STREQ(e.app, record->owner->appIdentifier);
    EXPECT_STREQ(e.reason, record->lockInfo->reason);
    EXPECT_STREQ(path().c_str(), record->lockInfo->filePathUsed);
    EXPECT_STREQ(self.process->hostName, record->owner->process->hostName);
    EXPECT_STREQ(self.loginName, record->owner->loginName);
    EXPECT_STREQ("1.1", record->owner->stakeVersion);
    EXPECT_STREQ("linux", record->owner->osType);
    EXPECT_NE('\0', record->owner->creationTimeReadable[0]);
    EXPECT_NE('\0', record->lockInfo->timeLocked[0]);
    record = record->next;
  }
  // The two others are alive: confirming is theirs no more.
  EXPECT_EQ(TEV_OWNED_BY_OTHER, second.rc("confirm " + path()));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, first.rc("release " + path()));
  tevFreeLockStake(chain);
}

TEST_F(EngineTest, TakeOverFromDeadHolderDropsTheChainAndCutsTheFile) {
  {
    LockOwner first, second;
    ASSERT_EQ(TEV_OK, first.rc("get " + path() + " " + std::string(500, 'a')));
    ASSERT_EQ(TEV_OK, second.rc("steal " + path() + " " + std::string(500, 'b')));
    first.kill();
    second.kill();
  }
  size_t oldSize = tevtest::readFile(stake()).size();
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  std::string now = tevtest::readFile(stake());
  EXPECT_LT(now.size(), oldSize);
  Chain chain = tevtest::parseStake(now);
  ASSERT_NE(nullptr, chain);
  EXPECT_EQ(1u, tevtest::chainLength(chain.get()));
  EXPECT_EQ(std::string::npos, now.find("aaa"));
  EXPECT_EQ(std::string::npos, now.find("bbb"));
  EXPECT_EQ(tev::editlock::renderChain(*chain), now) << "nothing after the new last line";
  expectNoLeftovers();
}

// ---- Interleavings, made real by stopping a process inside a system call ----

// Both contenders read the same dead holder; one takes over while the other waits for its
// exclusive lock. The latecomer must see that the path now names another file.
TEST_F(EngineTest, TwoTakeOversOfOneDeadHolderNeverBothSucceed) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner late(tevtest::faultShim({"TEV_SHIM_PAUSE=wrlock"}));
  late.send("get " + path());
  ASSERT_EQ("paused wrlock", late.readLine());
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  late.send("go");
  EXPECT_EQ("rc 1 File is already locked by some other process.", late.readLine());
  EXPECT_EQ(TEV_OK, act(TEV_CONFIRM_LOCK));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, late.rc("confirm " + path()));
  expectNoLeftovers();
}

// An administrator read a dead holder and is about to remove its file when a contender takes
// the lock over: the removal must not take the new lock with it.
TEST_F(EngineTest, LateRemovalNeverRemovesANewLock) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner admin(tevtest::faultShim({"TEV_SHIM_PAUSE=wrlock"}));
  admin.send("action 6 " + path());
  ASSERT_EQ("paused wrlock", admin.readLine());
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  admin.send("go");
  EXPECT_EQ("rc 1 File is already locked by some other process.", admin.readLine());
  EXPECT_EQ(TEV_OK, act(TEV_CONFIRM_LOCK));
}

// While the removal holds the exclusive lock nobody can take the lock over; once it is done,
// the path is free.
TEST_F(EngineTest, RemovalHoldsTheFileUntilItIsGone) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner admin(tevtest::faultShim({"TEV_SHIM_PAUSE=unlink"}));
  admin.send("action 6 " + path());
  ASSERT_EQ("paused unlink", admin.readLine());
  EXPECT_EQ(TEV_ALREADY_LOCKED, act(TEV_GET_LOCK));
  admin.send("go");
  EXPECT_EQ("rc 0", admin.readLine());
  EXPECT_FALSE(tevtest::exists(stake()));
  EXPECT_EQ(TEV_OK, act(TEV_GET_LOCK));
}

// The check after putting a new stake in place: another user who may write the directory swaps
// the new file under its temporary name just before the rename puts it in place. The path then
// names a file this run never wrote, whose owner is someone else: no success may be reported.
TEST_F(EngineTest, NewFileSwappedBeforeItIsPutInPlaceIsNoSuccess) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner taker(tevtest::faultShim({"TEV_SHIM_PAUSE=rename", "TEV_SHIM_PAUSE_NAME=.orvlck"}));
  taker.send("get " + path());
  ASSERT_EQ("paused rename", taker.readLine());
  std::string temp;
  for (const std::string& name : tevtest::listDir(dir_.path())) {
    if (name.rfind(".tevstake-", 0) == 0) temp = name;
  }
  ASSERT_FALSE(temp.empty());
  tevtest::writeLockStake(dir_.file("swap"), {tevtest::selfStakeOwner()});
  ASSERT_EQ(0, ::rename(dir_.file("swap.orvlck").c_str(), dir_.file(temp).c_str()));
  taker.send("go");
  EXPECT_EQ("rc 1 File is already locked by some other process.", taker.readLine());
  EXPECT_EQ(TEV_OWNED_BY_OTHER, taker.rc("confirm " + path()));
  EXPECT_EQ(TEV_OK, act(TEV_CONFIRM_LOCK)) << "the swapped-in file names this process";
}

// exit() ends the other threads where they stand: one inside a steal, between naming its new
// file and renaming it into place, must not leave that name behind.
TEST_F(EngineTest, ExitWhileAnotherThreadIsInsideAStealLeavesNoTemporaryFile) {
  LockOwner holder;
  ASSERT_EQ(TEV_OK, holder.rc("get " + path()));
  LockOwner stealer(tevtest::faultShim(
      {"TEV_SHIM_PAUSE=rename", "TEV_SHIM_PAUSE_NAME=.orvlck", "TEV_SHIM_PAUSE_HOLD=1"}));
  stealer.send("inthread steal " + path());
  std::string first = stealer.readLine(), second = stealer.readLine();
  EXPECT_TRUE((first == "started" && second == "paused rename") ||
              (first == "paused rename" && second == "started"))
      << first << " / " << second;
  bool named = false;
  for (const std::string& name : tevtest::listDir(dir_.path())) {
    named = named || name.rfind(".tevstake-", 0) == 0;
  }
  ASSERT_TRUE(named) << "the steal is stopped while its new file has a name";
  EXPECT_EQ(0, stealer.exit(0));
  expectNoLeftovers();
  EXPECT_EQ(TEV_OK, holder.rc("confirm " + path()));
}

// Contenders for a lock whose holder lives read it without any lock: none of them holds one that
// the holder's release would have to wait for. (On a network file system each lock is a round
// trip, and a crowd of contenders' shared locks overlapping without a gap kept releases out.)
TEST_F(EngineTest, RefusedContenderHoldsNoLockTheReleaseWaitsFor) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "engine test", nullptr));
  LockOwner contender(tevtest::faultShim({"TEV_SHIM_PAUSE=rdheld"}));
  contender.send("get " + path());
  std::string answer = contender.readLine();
  EXPECT_EQ("rc 1 File is already locked by some other process.", answer);
  if (answer == "paused rdheld") {
    // Stopped holding its shared lock: the release cannot have the file meanwhile.
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr)) << "release behind a reader";
    contender.send("go");
    contender.readLine();
  }
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(stake()));
}

// A contender that finds the holder dead goes from its read without a lock straight to the
// exclusive lock, under which it reads the bytes again: contenders for one dead holder's lock
// hold no shared locks that would keep each other's take-over out.
TEST_F(EngineTest, TakeOverOfADeadHoldersLockTakesNoSharedLock) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner contender(tevtest::faultShim({"TEV_SHIM_PAUSE=rdheld"}));
  contender.send("get " + path());
  std::string answer = contender.readLine();
  EXPECT_EQ("rc 0", answer);
  if (answer == "paused rdheld") {
    contender.send("go");
    contender.readLine();
  }
  EXPECT_EQ(TEV_OWNED_BY_OTHER, act(TEV_CONFIRM_LOCK));
  expectNoLeftovers();
}

// A classic fcntl read lock that another program keeps on the Lock-Stake file (Python's
// fcntl.lockf(f, LOCK_SH)) keeps the exclusive lock away for as long as it is held: the release
// answers TEV_ALREADY_LOCKED and the lock stays this process's, to be released again later.
TEST_F(EngineTest, ReleaseRefusedWhileAnotherProgramKeepsAReadLock) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path().c_str(), "engine test", nullptr));
  tevtest::Child reader({"/usr/bin/python3",
                         std::string(TEV_TEST_SOURCE_DIR) + "/helpers/python_lock.py", "lockf",
                         "sh", stake(), "hold"});
  ASSERT_EQ("held", reader.readLine());
  char* text = nullptr;
  EXPECT_EQ(TEV_ALREADY_LOCKED, tevReleaseEditLock(path().c_str(), &text));
  EXPECT_STREQ("File is already locked by some other process.", text);
  tevFree(text);
  EXPECT_EQ(TEV_OK, tevConfirmEditLock(path().c_str(), nullptr));
  reader.writeLine("");
  reader.wait();
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path().c_str(), nullptr));
  EXPECT_FALSE(tevtest::exists(stake()));
}

// A stake that is replaced between the check and the rename can only come from a process that
// ignores the locks; one rewritten in place (by a build that writes in place) is caught by
// reading it again under the exclusive lock.
TEST_F(EngineTest, FileRewrittenInPlaceBeforeTheExclusiveLockIsRefused) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  LockOwner late(tevtest::faultShim({"TEV_SHIM_PAUSE=wrlock"}));
  late.send("get " + path());
  ASSERT_EQ("paused wrlock", late.readLine());
  // Another writer rewrites the very file in place, as the live holder it now is.
  LockOwner writer;
  ASSERT_EQ(TEV_OK, writer.rc("get " + dir_.file("other.dat")));
  std::string fresh = tevtest::readFile(dir_.file("other.dat.orvlck"));
  {
    FILE* f = std::fopen(stake().c_str(), "r+");
    ASSERT_NE(nullptr, f);
    std::fwrite(fresh.data(), 1, fresh.size(), f);
    std::fclose(f);
    ASSERT_EQ(0, ::truncate(stake().c_str(), static_cast<off_t>(fresh.size())));
  }
  late.send("go");
  EXPECT_EQ("rc 1 File is already locked by some other process.", late.readLine());
  EXPECT_EQ(fresh, tevtest::readFile(stake()));
}

struct CreationRow {
  const char* name;
  std::vector<std::string> shim;
};

class CreationRaceTest : public EngineTest, public ::testing::WithParamInterface<CreationRow> {};

// The loser of the race for a new file leaves nothing behind: no empty file, no temporary one.
TEST_P(CreationRaceTest, LoserLeavesNothing) {
  LockOwner loser(tevtest::faultShim(GetParam().shim));
  loser.send("get " + path());
  ASSERT_EQ("paused linkat", loser.readLine());
  ASSERT_EQ(TEV_OK, act(TEV_GET_LOCK));
  loser.send("go");
  EXPECT_EQ("rc 1 File is already locked by some other process.", loser.readLine());
  EXPECT_EQ(TEV_OK, act(TEV_CONFIRM_LOCK));
  expectNoLeftovers();
}

// A writer killed inside its write never leaves a Lock-Stake file that blocks the path.
TEST_P(CreationRaceTest, WriterKilledInsideItsWrite) {
  std::vector<std::string> shim = GetParam().shim;
  shim.back() = "TEV_SHIM_PAUSE=write";
  LockOwner victim(tevtest::faultShim(shim));
  victim.send("get " + path() + " " + std::string(3000, 'r'));
  ASSERT_EQ("paused write", victim.readLine());
  victim.kill();
  EXPECT_FALSE(tevtest::exists(stake()));
  // Without O_TMPFILE the half-written file has a temporary name, which is never a lock.
  expectNoLeftoversBut(victim.pid());
  EXPECT_EQ(TEV_OK, act(TEV_GET_LOCK));
}

INSTANTIATE_TEST_SUITE_P(
    TempFiles, CreationRaceTest,
    ::testing::Values(CreationRow{"unnamed", {"TEV_SHIM_PAUSE=linkat"}},
                      CreationRow{"named", {"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_PAUSE=linkat"}}),
    [](const ::testing::TestParamInfo<CreationRow>& info) { return info.param.name; });

// A take-over killed while it writes leaves the old file exactly as it was.
TEST_F(EngineTest, TakeOverKilledInsideItsWriteLeavesTheOldFile) {
  ASSERT_NO_FATAL_FAILURE(leaveDeadHolder());
  std::string before = tevtest::readFile(stake());
  LockOwner victim(tevtest::faultShim({"TEV_SHIM_PAUSE=write"}));
  victim.send("get " + path() + " " + std::string(3000, 'r'));
  ASSERT_EQ("paused write", victim.readLine());
  victim.kill();
  EXPECT_EQ(before, tevtest::readFile(stake()));
  EXPECT_EQ(TEV_OK, act(TEV_GET_LOCK));
  expectNoLeftoversBut(victim.pid());
}

// A network file system answers ESTALE for a handle on a file another client replaced; the
// whole run is made again, as often as for an interrupted call.
TEST_F(EngineTest, StaleHandlesAreRetriedAsOftenAsInterruptions) {
  struct Row {
    int stale;
    int rc;
    const char* text;
  } rows[] = {{1, TEV_OK, ""}, {10, TEV_OK, ""}, {11, TEV_SYSTEM_ERROR, "Stale file handle"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stale);
    LockOwner owner(tevtest::faultShim({"TEV_SHIM_ESTALE=" + std::to_string(row.stale)}));
    EXPECT_EQ(row.rc, owner.rc("get " + path()));
    EXPECT_EQ(row.text, owner.lastText());
    EXPECT_EQ(row.rc == TEV_OK, tevtest::exists(stake()));
    if (row.rc == TEV_OK) {
      EXPECT_EQ(TEV_OK, owner.rc("release " + path()));
    }
  }
}

// A link whose reply was lost and whose request was sent again reports EEXIST although it made
// the name: the lock is this process's, and it knows it.
TEST_F(EngineTest, LinkThatReportsEexistAfterItSucceededIsASuccess) {
  LockOwner owner(tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1", "TEV_SHIM_LINK_EEXIST=1"}));
  EXPECT_EQ(TEV_OK, owner.rc("get " + path())) << owner.lastText();
  EXPECT_EQ(TEV_OK, owner.rc("confirm " + path()));
  expectNoLeftovers();
  EXPECT_EQ(TEV_OK, owner.rc("releaseall"));
  EXPECT_FALSE(tevtest::exists(stake()));
}

// Without O_TMPFILE every action still works, and nothing temporary stays behind.
TEST_F(EngineTest, EveryPathChangeWithoutUnnamedFiles) {
  LockOwner named(tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1"}));
  ASSERT_EQ(TEV_OK, named.rc("get " + path()));
  expectNoLeftovers();
  ASSERT_EQ(TEV_OK, act(TEV_STEAL_LOCK));
  EXPECT_EQ(TEV_OK, named.rc("steal " + path() + " back"));
  expectNoLeftovers();
  Chain chain = tevtest::parseStake(tevtest::readFile(stake()));
  ASSERT_NE(nullptr, chain);
  EXPECT_EQ(3u, tevtest::chainLength(chain.get()));
  EXPECT_EQ(static_cast<uint32_t>(named.pid()), chain->owner->process->pid);
  named.kill();
  LockOwner next(tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1"}));
  EXPECT_EQ(TEV_OK, next.rc("get " + path()));
  EXPECT_EQ(TEV_OK, next.rc("release " + path()));
  EXPECT_TRUE(tevtest::listDir(dir_.path()).empty());
}

}  // namespace
