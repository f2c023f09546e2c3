// SPDX-License-Identifier: MIT
// The C++ owners of tev.hpp: they hold what they took, release it once, and move.
#include "tev/tev.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/editlock_support.h"

namespace {

// Checks the edit lock and file lock owners against real files. The library is initialised once
// for the suite, while each test gets a fresh directory and so a plan.dat path without a lock. The
// edit lock tests compare what an owner says of itself with the lock file on disk, and bring in a
// second process as the rival holder. The file lock test needs no second process, as it sets two
// descriptors of one file against each other.
class TevHppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tev::init("tev.hpp test")); }
  std::string path() const { return dir_.file("plan.dat"); }
  bool locked() const { return tevtest::exists(path() + ".orvlck"); }
  tevtest::TempDir dir_;
};

TEST_F(TevHppTest, EditLockIsReleasedOnceByItsLastOwner) {
  {
    tev::EditLock lock = tev::EditLock::acquire(path(), "editing");
    ASSERT_TRUE(lock.held()) << lock.result().text();
    EXPECT_TRUE(lock.confirm());
    tev::EditLock moved = std::move(lock);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(path(), moved.path());
    lock = tev::EditLock();  // the moved-from owner releases nothing
    EXPECT_TRUE(locked());
  }
  // The lock went with moved at the end of the block, not with the assignment to lock above.
  EXPECT_FALSE(locked());
}

TEST_F(TevHppTest, SecondOwnerInOneProcessSharesTheOneLock) {
  tev::EditLock first = tev::EditLock::acquire(path());
  tev::EditLock second = tev::EditLock::acquire(path());
  ASSERT_TRUE(first.held());
  ASSERT_TRUE(second.held());
  EXPECT_TRUE(first.release());
  EXPECT_FALSE(locked()) << "the first release ends the lock for both";
  EXPECT_TRUE(second.confirm().code() == TEV_NO_EDIT_LOCK);
  // Releasing a lock that the first owner has already ended still counts as success.
  EXPECT_TRUE(second.release());
}

TEST_F(TevHppTest, RefusalCarriesCodeTextAndTheHoldersChain) {
  tevtest::LockOwner other;
  ASSERT_EQ(TEV_OK, other.rc("init other app"));
  ASSERT_EQ(TEV_OK, other.rc("get " + path() + " theirs"));
  tev::EditLock mine = tev::EditLock::acquire(path());
  EXPECT_FALSE(mine.held());
  EXPECT_EQ(TEV_ALREADY_LOCKED, mine.result().code());
  EXPECT_STREQ("TEV_ALREADY_LOCKED", mine.result().codeName());
  EXPECT_EQ("File is already locked by some other process.", mine.result().text());

  tev::LockDetails details = mine.details();
  ASSERT_TRUE(details.result);
  // A refused attempt adds nothing to the chain, so the holder is its one entry.
  ASSERT_EQ(1u, details.chain.size());
  EXPECT_EQ(static_cast<uint32_t>(other.pid()), details.chain[0].owner.process.pid);
  EXPECT_EQ("other app", details.chain[0].owner.appIdentifier);
  EXPECT_EQ("theirs", details.chain[0].lock.reason);
  EXPECT_EQ(path(), details.chain[0].lock.filePathUsed);

  tev::EditLock stolen = tev::EditLock::steal(path(), "mine now");
  ASSERT_TRUE(stolen.held());
  details = tev::editLockDetails(path());
  // A steal puts the new holder in front and keeps the one it displaced behind it, so the chain
  // grows from 1 to 2 entries.
  ASSERT_EQ(2u, details.chain.size());
  EXPECT_EQ("mine now", details.chain[0].lock.reason);
  EXPECT_EQ("theirs", details.chain[1].lock.reason);

  // Stolen back: the owner can no longer confirm it, its release fails and lets go.
  ASSERT_EQ(TEV_OK, other.rc("steal " + path()));
  EXPECT_EQ(TEV_OWNED_BY_OTHER, stolen.confirm().code());
  EXPECT_EQ(TEV_OWNED_BY_OTHER, stolen.release().code());
  EXPECT_FALSE(stolen.held());
  // The lock file now stands for the other process, so the failed release must leave it in place.
  EXPECT_TRUE(locked());
}

TEST_F(TevHppTest, DetailsOfAFreePath) {
  tev::LockDetails details = tev::editLockDetails(path());
  EXPECT_EQ(TEV_NO_EDIT_LOCK, details.result.code());
  EXPECT_EQ("There is no Edit Lock on the file.", details.result.text());
  EXPECT_TRUE(details.chain.empty());
}

TEST_F(TevHppTest, FileLockHoldsUntilReleasedOrDestroyed) {
  tevtest::writeFile(path(), "data");
  int one = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  // A second open, not a dup, gives this descriptor an open file description of its own, so its
  // locks can conflict with those taken through the first.
  int two = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  {
    tev::FileLock writer = tev::FileLock::write(one);
    ASSERT_TRUE(writer.held()) << writer.result().text();
    tev::FileLock reader = tev::FileLock::read(two);
    EXPECT_FALSE(reader.held());
    EXPECT_EQ(TEV_ALREADY_LOCKED, reader.result().code());
    EXPECT_EQ("File is already locked by some other process.", reader.result().text());
    tev::FileLock moved(std::move(writer));
    EXPECT_FALSE(writer.held());
    EXPECT_TRUE(moved.held());
  }
  // The writer ended with the block above. This reader is a temporary and lets go at the end of
  // the statement.
  EXPECT_TRUE(tev::FileLock::read(two).held());
  FILE* stream = ::fdopen(two, "r+");
  EXPECT_TRUE(tev::FileLock::write(stream).held());
  // fdopen handed descriptor two to the stream, so this closes it as well and only one is left to
  // close.
  std::fclose(stream);
  ::close(one);

  tev::FileLock bad = tev::FileLock::read(-1);
  EXPECT_EQ(TEV_BAD_HANDLE, bad.result().code());
  EXPECT_EQ("Invalid file handle", bad.result().text());
  // The cast picks the stream overload, so a null stream is checked as well as a negative
  // descriptor.
  EXPECT_EQ(TEV_BAD_HANDLE, tev::FileLock::write(static_cast<FILE*>(nullptr)).result().code());
}

}  // namespace
