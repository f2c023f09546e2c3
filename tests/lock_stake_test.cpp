// SPDX-License-Identifier: MIT
// The Lock-Stake text: the bytes written, and what the reader accepts and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "editlock/lock_stake.h"
#include "support/test_support.h"

namespace {

using tev::editlock::ChainPtr;
using tev::editlock::HolderView;
using tev::editlock::parseLockStake;
using tev::editlock::readHolder;
using tev::editlock::renderChain;
using tev::editlock::renderNewStake;

// Reads the example afresh from the source tree on each call. Tests derive their variants from
// these bytes with replaced(), so the example's exact padding and its carriage return and line
// feed pairs matter to them.
std::string fixture() {
  return tevtest::readFile(std::string(TEV_TEST_SOURCE_DIR) + "/data/example.orvlck");
}

// Key lines of the example, with the blanks that pad each key to the value's column.
const std::string kLoginLine = "LoginName                      riziz\r\n";
// Must match the example blank for blank and directly follow kLoginLine there: MalformedTexts
// looks for the two joined. A mismatch would make replaced() change nothing, and the row would
// then test the plain example.
const std::string kHostLine = "HostName                       wks042\r\n";

// Replaces every occurrence of from in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // matched again. Turning "riziz\r\n" into "riziz\r\n\r\n" would otherwise never end. For the
  // same reason from must not be empty: it would match at every position, the end included.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One arena for every parse of the suite, so that each reads into what the last one left.
tev::editlock::ChainArena& sharedArena() {
  // Created at the first parse and kept until the program ends, so what one test leaves in it, a
  // refused text included, is what the next test's parse starts from.
  static tev::editlock::ChainArena arena;
  return arena;
}

// Parses bytes into an allocated chain, and again into the shared arena: both readers must give
// the same answer and, for a chain, the same owners field for field (rendering writes them all).
int parse(const std::string& bytes, ChainPtr* chain) {
  char* err = nullptr;
  int rc = parseLockStake(bytes, chain, &err);
  if (rc != TEV_OK) {
    EXPECT_STREQ(tev::editlock::kMalformedText, err);
    tevFree(err);
  }
  ChainPtr inArena;
  char* arenaErr = nullptr;
  // Runs for refused texts too: the result code must match the first read, and a refusal must
  // leave inArena null.
  EXPECT_EQ(rc, parseLockStake(bytes, &sharedArena(), &inArena, &arenaErr));
  // Both conditions guard the dereferences below. If only the arena read failed, the comparison of
  // result codes above has already reported it.
  if (rc == TEV_OK && inArena != nullptr) {
    EXPECT_EQ(renderChain(**chain), renderChain(*inArena));
  } else {
    EXPECT_EQ(nullptr, inArena.get());
  }
  tevFree(arenaErr);
  return rc;
}

// Counts the records along next, the holder's included; a null chain has length 0.
size_t length(const tevLockStake* chain) {
  size_t n = 0;
  for (; chain != nullptr; chain = chain->next) ++n;
  return n;
}

// An owner record over texts the test keeps alive.
struct OwnerFixture {
  tevProcessId process{};
  tevOwnerInfo owner{};
  tevLockInfo lock{};
  tevLockStake record{};
  // The record points at this object's own members and at the caller's texts, so a copy would
  // still point into the original. Nothing here is allocated, so a record may be rendered but must
  // not be given to tevFreeLockStake. Value initialisation leaves record.next null, which makes a
  // chain of one until a test links another.
  OwnerFixture(const char* host, uint32_t pid, int64_t created, const char* reason,
               const char* path) {
    process.hostName = const_cast<char*>(host);
    process.pid = pid;
    process.creationTime = created;
    owner.stakeVersion = const_cast<char*>("1.1");
    owner.loginName = const_cast<char*>("riziz");
    owner.process = &process;
    // Fixed text, whatever created is. It agrees with the example's number: 1258016543 is 14560
    // days and 32543 seconds after the epoch, which is 09:02:23 on 12 November 2009.
    owner.creationTimeReadable = const_cast<char*>("11/12/09 09:02:23 Coordinated Universal Time");
    owner.appIdentifier = const_cast<char*>("RideVuzara");
    owner.osType = const_cast<char*>("win32");
    lock.reason = const_cast<char*>(reason);
    lock.filePathUsed = const_cast<char*>(path);
    lock.timeLocked = const_cast<char*>("11/12/09 09:15:40 Coordinated Universal Time");
    record.owner = &owner;
    record.lockInfo = &lock;
  }
};

TEST(LockStakeFormat, ExampleFileReadsIntoItsChain) {
  ChainPtr chain;
  ASSERT_EQ(TEV_OK, parse(fixture(), &chain));
  // An assertion that stops the test, since the lines below dereference the first record.
  ASSERT_EQ(1u, length(chain.get()));
  const tevOwnerInfo& owner = *chain->owner;
  EXPECT_STREQ("1.1", owner.stakeVersion);
  EXPECT_STREQ("riziz", owner.loginName);
  EXPECT_STREQ("wks042", owner.process->hostName);
  EXPECT_EQ(3188u, owner.process->pid);
  EXPECT_EQ(1258016543, owner.process->creationTime);
  EXPECT_STREQ("11/12/09 09:02:23 Coordinated Universal Time", owner.creationTimeReadable);
  EXPECT_STREQ("RideVuzara", owner.appIdentifier);
  EXPECT_STREQ("win32", owner.osType);
  EXPECT_STREQ("Not specified", chain->lockInfo->reason);
  EXPECT_STREQ("D:\\work\\proj7\\plan.dat", chain->lockInfo->filePathUsed);
  EXPECT_STREQ("11/12/09 09:15:40 Coordinated Universal Time", chain->lockInfo->timeLocked);
}

TEST(LockStakeFormat, WriterGivesTheExampleByteForByte) {
  OwnerFixture f("wks042", 3188, 1258016543, "Not specified", "D:\\work\\proj7\\plan.dat");
  EXPECT_EQ(fixture(), renderChain(f.record));
}

// Renders a two-record chain and compares its tail with the example's own block, which the
// victim's values reproduce. The example's opening comment is cut off at LockStakeVersion, because
// a former owner's block has a heading of its own.
TEST(LockStakeFormat, StealAddsTheFormerBlockUnchanged) {
  OwnerFixture victim("wks042", 3188, 1258016543, "Not specified", "D:\\work\\proj7\\plan.dat");
  OwnerFixture thief("wks043", 77, 1258016600, "urgent", "D:\\work\\proj7\\plan.dat");
  thief.record.next = &victim.record;
  std::string text = renderChain(thief.record);
  std::string former = "#\r\n# Information about former Edit Lock Owner.\r\n#\r\n" +
                       fixture().substr(fixture().find("LockStakeVersion"));
  // Without this stop, a text shorter than former would make the unsigned subtraction below wrap
  // round, and substr would throw.
  ASSERT_GT(text.size(), former.size());
  EXPECT_EQ(former, text.substr(text.size() - former.size()));
  // The comparison above covers only the former block; the line count also catches a line added to
  // or lost from the thief's block.
  EXPECT_EQ(30, std::count(text.begin(), text.end(), '\n'));
}

// Each row changes the layout or the case of keys but no value, so one set of expectations serves
// them all.
TEST(LockStakeFormat, ReaderVariantsThatReadTheSame) {
  const std::string base = fixture();
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"keys in lower case",
       replaced(replaced(base, "LockStakeVersion", "lockstakeversion"), "TimeEditLocked",
                "TIMEEDITLOCKED")},
      {"tab between key and value", replaced(base, kLoginLine, "LoginName\triziz\r\n")},
      {"blank line between key lines", replaced(base, "riziz\r\n", "riziz\r\n\r\n")},
      {"comment between key lines", replaced(base, "riziz\r\n", "riziz\r\n# a remark\r\n")},
      {"line feeds without carriage returns", replaced(base, "\r\n", "\n")},
      {"white space before a key", replaced(base, "\r\nOSType", "\r\n  \tOSType")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChainPtr chain;
    ASSERT_EQ(TEV_OK, parse(row.bytes, &chain));
    EXPECT_STREQ("riziz", chain->owner->loginName);
    EXPECT_EQ(3188u, chain->owner->process->pid);
    EXPECT_STREQ("win32", chain->owner->osType);
    EXPECT_STREQ("11/12/09 09:15:40 Coordinated Universal Time", chain->lockInfo->timeLocked);
    EXPECT_EQ(1u, length(chain.get()));
    // The read that keeps only the holder takes the same texts.
    HolderView holder;
    ASSERT_TRUE(readHolder(row.bytes, &holder));
    EXPECT_EQ(chain->owner->process->hostName, holder.hostName);
    EXPECT_EQ(3188u, holder.pid);
    EXPECT_EQ(chain->owner->process->creationTime, holder.creationTime);
    EXPECT_EQ("win32", holder.osType);
  }
}

// Each row breaks the example in one place. Blank and comment lines are accepted between key lines
// but not after the last one, and that last line needs its line end: dropping the final two bytes
// is enough for a refusal.
TEST(LockStakeFormat, MalformedTexts) {
  const std::string base = fixture();
  const std::string withoutLoginLine = replaced(base, kLoginLine, "");
  const std::string swapped =
      replaced(base, kLoginLine + kHostLine, kHostLine + kLoginLine);
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty file", ""},
      {"first byte NUL", std::string(1, '\0') + base},
      {"only blanks and comments", "#\r\n# nothing\r\n\r\n"},
      {"blank line after the last line", base + "\r\n"},
      {"comment after the last line", base + "#\r\n"},
      {"last line without a line end", base.substr(0, base.size() - 2)},
      {"key followed at once by a letter", replaced(base, "LoginName      ", "LoginNameX     ")},
      {"a key line that is only the key", replaced(base, kLoginLine, "LoginName\r\n")},
      {"key missing", withoutLoginLine},
      {"keys out of order", swapped},
      {"key misspelt", replaced(base, "AppIdentifier", "AppIdentifer")},
      {"comment without a line end at the end", base + "#"},
      {"cut inside a former owner's block",
       base + "#\r\n# Information about former Edit Lock Owner.\r\n#\r\n" +
           base.substr(base.find("LockStakeVersion"), 200)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChainPtr chain;
    EXPECT_EQ(TEV_MALFORMED_STAKE, parse(row.bytes, &chain));
    EXPECT_EQ(nullptr, chain.get());
    HolderView holder;
    // The short read refuses whatever the full read refuses, even where the holder's own block is
    // whole, as in the row cut inside a former owner's block. It therefore cannot stop once it has
    // the holder's values.
    EXPECT_FALSE(readHolder(row.bytes, &holder));
  }
}

// The process id converts as unsigned and the creation time as signed, both limited to 32 bits.
// Out of range values stop at the nearest limit: 4294967296 gives 4294967295, and 2147483648 gives
// 2147483647. A negative id wraps, so -5 becomes 2^32 - 5 = 4294967291. Conversion ends at the
// first character that is no digit, and no digits at all give 0.
TEST(LockStakeFormat, NumbersConvertAsA32BitCLibraryDoes) {
  struct Row {
    const char* pid;
    uint32_t expectedPid;
    const char* created;
    int64_t expectedCreated;
  } rows[] = {
      {"4294967295", 4294967295u, "-5", -5},
      {"4294967296", 4294967295u, "2147483648", 2147483647},
      {"-5", 4294967291u, "-2147483649", -2147483647 - 1},
      {"12abc", 12u, "77x", 77},
      {"abc", 0u, "", 0},
      {"+7", 7u, "+8", 8},
      {"99999999999999999999999", 4294967295u, "-99999999999999999999", -2147483647 - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid);
    std::string bytes = replaced(fixture(), "3188", row.pid);
    bytes = replaced(bytes, "1258016543", row.created);
    ChainPtr chain;
    // Odd numbers never make a text malformed. Even the empty creation time is accepted, as the
    // blanks after its key remain; a key followed at once by the line end is refused in
    // MalformedTexts.
    ASSERT_EQ(TEV_OK, parse(bytes, &chain));
    EXPECT_EQ(row.expectedPid, chain->owner->process->pid);
    EXPECT_EQ(row.expectedCreated, chain->owner->process->creationTime);
  }
}

// The writer must cut a creation time to its low 32 bits itself: 4294967301 is 2^32 + 5 and comes
// back as 5, and 2147483648 comes back as -2147483648. Written in full, both would be read as
// 2147483647, the reader's upper limit. Only a null reason turns into "Not specified"; an empty
// one stays empty.
TEST(LockStakeFormat, WrittenValuesReadBack) {
  struct Row {
    const char* name;
    const char* reason;        // as given to the writer
    const char* readBack;      // as the reader gives it
    int64_t created;
    int64_t createdBack;
  } rows[] = {
      {"null reason", nullptr, "Not specified", 1258016543, 1258016543},
      {"empty reason", "", "", 1258016543, 1258016543},
      {"leading blanks are lost, trailing ones stay", "  why  ", "why  ", 1, 1},
      {"line ends become blanks", "two\r\nlines\nhere\r", "two  lines here ", 5, 5},
      {"creation time beyond 32 bits", "x", "x", 2147483648LL, -2147483648LL},
      {"creation time of 33 bits", "x", "x", 4294967301LL, 5},
      {"negative creation time", "x", "x", -5, -5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnerFixture self("wks042", 4294967295u, row.created, "unused", "unused");
    // Only the owner part of self is used; reason, path and lock time come from the arguments, and
    // the final null means no former owners.
    std::string text = renderNewStake(self.owner, "rel/plan.dat", row.reason, "now", nullptr);
    ChainPtr chain;
    ASSERT_EQ(TEV_OK, parse(text, &chain));
    EXPECT_STREQ(row.readBack, chain->lockInfo->reason);
    EXPECT_STREQ("rel/plan.dat", chain->lockInfo->filePathUsed);
    EXPECT_STREQ("now", chain->lockInfo->timeLocked);
    EXPECT_EQ(4294967295u, chain->owner->process->pid);
    EXPECT_EQ(row.createdBack, chain->owner->process->creationTime);
  }
}

TEST(LockStakeFormat, LineEndsInAnyValueNeverBreakTheFile) {
  OwnerFixture self("host\nname", 9, 9, "r", "p");
  // Copied as it stands, this value would start a second LoginName line in the middle of the
  // block. Carriage return and line feed each become one blank, hence the two blanks in the
  // expected "app  LoginName x".
  self.owner.appIdentifier = const_cast<char*>("app\r\nLoginName x");
  std::string text = renderNewStake(self.owner, "dir\nx/plan.dat", "a\rb", "now", nullptr);
  ChainPtr chain;
  ASSERT_EQ(TEV_OK, parse(text, &chain));
  EXPECT_STREQ("host name", chain->owner->process->hostName);
  EXPECT_STREQ("app  LoginName x", chain->owner->appIdentifier);
  EXPECT_STREQ("dir x/plan.dat", chain->lockInfo->filePathUsed);
  EXPECT_STREQ("a b", chain->lockInfo->reason);
}

TEST(LockStakeFormat, ChainOfThreeRoundTripsFieldForField) {
  OwnerFixture oldest("h1", 1, 100, "first", "a/plan");
  OwnerFixture middle("h2", 2, -200, "second", "/abs/plan");
  OwnerFixture self("h3", 3, 300, "unused", "unused");
  // Links the former owners from newest to oldest. renderNewStake puts self in front, so the text
  // holds h3, h2, h1 in that order.
  middle.record.next = &oldest.record;
  std::string text = renderNewStake(self.owner, "./plan", "third", "now", &middle.record);
  ChainPtr chain;
  ASSERT_EQ(TEV_OK, parse(text, &chain));
  ASSERT_EQ(3u, length(chain.get()));
  // Indexed by position in the chain. Slot 0 stays null because the new holder has no complete
  // fixture to compare with: its reason, path and time were passed as arguments, and it is checked
  // after the loop.
  const OwnerFixture* expected[] = {nullptr, &middle, &oldest};
  const tevLockStake* record = chain->next;
  for (int i = 1; i < 3; ++i, record = record->next) {
    SCOPED_TRACE(i);
    const OwnerFixture& e = *expected[i];
    EXPECT_STREQ(e.process.hostName, record->owner->process->hostName);
    EXPECT_EQ(e.process.pid, record->owner->process->pid);
    EXPECT_EQ(e.process.creationTime, record->owner->process->creationTime);
    EXPECT_STREQ(e.owner.loginName, record->owner->loginName);
    EXPECT_STREQ(e.owner.stakeVersion, record->owner->stakeVersion);
    EXPECT_STREQ(e.owner.creationTimeReadable, record->owner->creationTimeReadable);
    EXPECT_STREQ(e.owner.appIdentifier, record->owner->appIdentifier);
    EXPECT_STREQ(e.owner.osType, record->owner->osType);
    EXPECT_STREQ(e.lock.reason, record->lockInfo->reason);
    EXPECT_STREQ(e.lock.filePathUsed, record->lockInfo->filePathUsed);
    EXPECT_STREQ(e.lock.timeLocked, record->lockInfo->timeLocked);
  }
  EXPECT_STREQ("third", chain->lockInfo->reason);
  EXPECT_STREQ("./plan", chain->lockInfo->filePathUsed);
  // The holder is the first block's, whatever follows it.
  HolderView holder;
  ASSERT_TRUE(readHolder(text, &holder));
  EXPECT_EQ("h3", holder.hostName);
  EXPECT_EQ(3u, holder.pid);
  EXPECT_EQ(300, holder.creationTime);
  EXPECT_STREQ("h3", chain->owner->process->hostName);
  // Rendering what was read gives the same bytes again.
  EXPECT_EQ(text, renderChain(*chain));
}

TEST(LockStakeFormat, FreeingNullAndPartlyFilledChains) {
  tevFreeLockStake(nullptr);
  // Null fields are passed over.
  auto* partial = static_cast<tevLockStake*>(calloc(1, sizeof(tevLockStake)));
  // calloc leaves every other field null, so freeing meets an owner without process or texts, a
  // record without lockInfo, and a second record with no owner at all.
  partial->owner = static_cast<tevOwnerInfo*>(calloc(1, sizeof(tevOwnerInfo)));
  partial->next = static_cast<tevLockStake*>(calloc(1, sizeof(tevLockStake)));
  tevFreeLockStake(partial);
}

// The ending must match exactly, in lower case, with its dot and with nothing after it, not even a
// blank. A name that consists of the ending alone counts, with or without a directory before it;
// null and empty names give 0.
TEST(LockStakeFormat, StakeFileNames) {
  struct Row {
    const char* name;
    int expected;
  } rows[] = {
      {nullptr, 0},         {"", 0},          {".orvlck", 1},  {"plan.dat.orvlck", 1},
      {"orvlck", 0},        {"plan.orvlck ", 0}, {"plan.ORVLCK", 0}, {"x.orvlc", 0},
      {"dir/.orvlck", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "(null)");
    EXPECT_EQ(row.expected, tevIsLockStakeFileName(row.name));
  }
}

}  // namespace
