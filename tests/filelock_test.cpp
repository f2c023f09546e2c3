// SPDX-License-Identifier: MIT
// Whole-file locks between real processes: a helper process holds a lock, this process asks for
// a conflicting one. Both sides go through the library's calls.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tev/tev.h"

namespace {

constexpr char kLockedText[] = "File is already locked by some other process.";

// The outcome of one call: its code and the text it left in the slot ("-" for none). Make the
// call before building it: the slot must be read after the call has written it.
struct Outcome {
  int rc;
  std::string text;
};

Outcome outcome(int rc, char* err) {
  Outcome o{rc, err == nullptr ? "-" : err};
  if (err != nullptr && err != outOfMemMsg) tevFree(err);
  return o;
}

enum class Mode { kRead, kWrite };

Outcome lockFd(int fd, Mode mode) {
  char* err = nullptr;
  int rc = mode == Mode::kRead ? tevGetReadLock_fd(fd, &err) : tevGetWriteLock_fd(fd, &err);
  return outcome(rc, err);
}

Outcome releaseFd(int fd) {
  char* err = nullptr;
  int rc = tevReleaseReadLock_fd(fd, &err);
  return outcome(rc, err);
}

// The helper process of filelock_helper.cpp, driven one command at a time.
class Holder {
 public:
  Holder() : child_({tevtest::binPath("filelock_helper")}) {
    EXPECT_EQ("ready", child_.readLine());
  }
  // Opens path in the holder and gives the descriptor number there.
  int open(const std::string& path, const char* how = "open") {
    std::string reply = ask(std::string(how) + " " + path);
    EXPECT_EQ(0u, reply.rfind("fd ", 0)) << reply;
    return reply.size() > 3 ? std::stoi(reply.substr(3)) : -1;
  }
  std::string lock(int fd, Mode mode) {
    return ask((mode == Mode::kRead ? "read " : "write ") + std::to_string(fd));
  }
  std::string release(int fd) { return ask("release " + std::to_string(fd)); }
  std::string close(int fd) { return ask("close " + std::to_string(fd)); }
  // Ends the holder without letting it release or close anything.
  void kill() {
    child_.kill(SIGKILL);
    child_.wait();
  }

 private:
  std::string ask(const std::string& command) {
    child_.writeLine(command);
    return child_.readLine();
  }
  tevtest::Child child_;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data");
    tevtest::writeFile(path_, "");
  }
  // A descriptor of this process on the file, closed at the end of the test.
  int openHere(int flags = O_RDWR) {
    int fd = ::open(path_.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    opened_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : opened_) ::close(fd);
  }

  tevtest::TempDir dir_;
  std::string path_;
  std::vector<int> opened_;
};

TEST_F(FileLockTest, ConflictsBetweenProcesses) {
  struct Row {
    const char* name;
    Mode held;
    Mode asked;
    int expected;
  };
  const Row rows[] = {
      {"shared with shared", Mode::kRead, Mode::kRead, TEV_OK},
      {"exclusive against shared", Mode::kRead, Mode::kWrite, TEV_ALREADY_LOCKED},
      {"shared against exclusive", Mode::kWrite, Mode::kRead, TEV_ALREADY_LOCKED},
      {"exclusive against exclusive", Mode::kWrite, Mode::kWrite, TEV_ALREADY_LOCKED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Holder holder;
    int theirs = holder.open(path_);
    ASSERT_EQ("0 -", holder.lock(theirs, row.held));
    int mine = openHere();
    Outcome asked = lockFd(mine, row.asked);
    EXPECT_EQ(row.expected, asked.rc);
    EXPECT_EQ(row.expected == TEV_OK ? "-" : kLockedText, asked.text);
    EXPECT_EQ(TEV_OK, releaseFd(mine).rc);

    // Once the holder releases, the most demanding request is granted.
    ASSERT_EQ("0 -", holder.release(theirs));
    EXPECT_EQ(TEV_OK, lockFd(mine, Mode::kWrite).rc);
    EXPECT_EQ(TEV_OK, releaseFd(mine).rc);
  }
}

TEST_F(FileLockTest, RefusedRequestLeavesNoLockBehind) {
  Holder holder;
  int theirs = holder.open(path_);
  ASSERT_EQ("0 -", holder.lock(theirs, Mode::kRead));
  int mine = openHere();
  ASSERT_EQ(TEV_ALREADY_LOCKED, lockFd(mine, Mode::kWrite).rc);
  // Had the refused write request left anything, the holder could not take a second open's
  // write lock after releasing its read lock.
  ASSERT_EQ("0 -", holder.release(theirs));
  int again = holder.open(path_);
  EXPECT_EQ("0 -", holder.lock(again, Mode::kWrite));
}

TEST_F(FileLockTest, ReleasingAnUnlockedFileSucceeds) {
  int fd = openHere();
  char sentinel[] = "earlier";
  char* err = sentinel;
  EXPECT_EQ(TEV_OK, tevReleaseReadLock_fd(fd, &err));
  EXPECT_EQ(TEV_OK, tevReleaseWriteLock_fd(fd, &err));
  FILE* stream = ::fdopen(::dup(fd), "r+");
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(TEV_OK, tevReleaseReadLock_FILE(stream, &err));
  EXPECT_EQ(TEV_OK, tevReleaseWriteLock_FILE(stream, &err));
  std::fclose(stream);
  EXPECT_EQ(sentinel, err);
}

TEST_F(FileLockTest, LockCoversBytesAppendedLater) {
  // The holder locks the file while it is empty; this process then appends to it.
  Holder holder;
  int theirs = holder.open(path_);
  ASSERT_EQ("0 -", holder.lock(theirs, Mode::kWrite));
  int mine = openHere(O_RDWR | O_APPEND);
  std::string block(1 << 16, 'x');
  ASSERT_EQ(static_cast<ssize_t>(block.size()), ::write(mine, block.data(), block.size()));

  // Ask the system about single bytes past the old end, past the new end, and far beyond.
  for (off_t start : {off_t{1}, off_t{1} << 16, off_t{1} << 40}) {
    SCOPED_TRACE(start);
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = 1;
    ASSERT_EQ(0, ::fcntl(mine, F_OFD_GETLK, &probe)) << std::strerror(errno);
    EXPECT_EQ(F_WRLCK, probe.l_type);
  }
  EXPECT_EQ(TEV_ALREADY_LOCKED, lockFd(mine, Mode::kRead).rc);
}

TEST_F(FileLockTest, TwoOpensInOneProcessConflict) {
  FILE* first = std::fopen(path_.c_str(), "r+");
  FILE* second = std::fopen(path_.c_str(), "r+");
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  char* err = nullptr;
  ASSERT_EQ(TEV_OK, tevGetWriteLock_FILE(first, &err));
  int rc = tevGetReadLock_FILE(second, &err);
  Outcome refused = outcome(rc, err);
  EXPECT_EQ(TEV_ALREADY_LOCKED, refused.rc);
  EXPECT_EQ(kLockedText, refused.text);
  // Either release name releases the write lock.
  EXPECT_EQ(TEV_OK, tevReleaseReadLock_FILE(first, &err));
  EXPECT_EQ(TEV_OK, tevGetReadLock_FILE(second, &err));
  EXPECT_EQ(TEV_OK, tevGetReadLock_FILE(first, &err));
  std::fclose(first);
  std::fclose(second);
}

TEST_F(FileLockTest, ClosingAnotherDescriptorKeepsTheLock) {
  Holder holder;
  int locked = holder.open(path_);
  int other = holder.open(path_);
  ASSERT_EQ("0 -", holder.lock(locked, Mode::kWrite));
  ASSERT_EQ("closed", holder.close(other));
  int mine = openHere();
  EXPECT_EQ(TEV_ALREADY_LOCKED, lockFd(mine, Mode::kRead).rc);

  // Closing the locked descriptor itself ends the lock.
  ASSERT_EQ("closed", holder.close(locked));
  EXPECT_EQ(TEV_OK, lockFd(mine, Mode::kWrite).rc);
}

TEST_F(FileLockTest, LockEndsWhenItsHolderDies) {
  Holder holder;
  int theirs = holder.open(path_);
  ASSERT_EQ("0 -", holder.lock(theirs, Mode::kWrite));
  int mine = openHere();
  ASSERT_EQ(TEV_ALREADY_LOCKED, lockFd(mine, Mode::kWrite).rc);
  holder.kill();
  EXPECT_EQ(TEV_OK, lockFd(mine, Mode::kWrite).rc);
}

TEST_F(FileLockTest, HandlesWithoutADescriptorAreRefused) {
  FILE* memory = ::fmemopen(nullptr, 16, "w+");
  ASSERT_NE(nullptr, memory);
  struct Row {
    const char* name;
    std::function<int(char**)> call;
  };
  FILE* noDescriptor = memory;
  const Row rows[] = {
      {"read, fd -1", [](char** e) { return tevGetReadLock_fd(-1, e); }},
      {"write, fd -7", [](char** e) { return tevGetWriteLock_fd(-7, e); }},
      {"release read, fd -1", [](char** e) { return tevReleaseReadLock_fd(-1, e); }},
      {"release write, fd -1", [](char** e) { return tevReleaseWriteLock_fd(-1, e); }},
      {"read, null stream", [](char** e) { return tevGetReadLock_FILE(nullptr, e); }},
      {"write, null stream", [](char** e) { return tevGetWriteLock_FILE(nullptr, e); }},
      {"release read, null stream", [](char** e) { return tevReleaseReadLock_FILE(nullptr, e); }},
      {"release write, memory stream",
       [=](char** e) { return tevReleaseWriteLock_FILE(noDescriptor, e); }},
      {"write, memory stream", [=](char** e) { return tevGetWriteLock_FILE(noDescriptor, e); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char* err = nullptr;
    int rc = row.call(&err);
    Outcome o = outcome(rc, err);
    EXPECT_EQ(TEV_BAD_HANDLE, o.rc);
    EXPECT_EQ("Invalid file handle", o.text);
    EXPECT_EQ(TEV_BAD_HANDLE, row.call(nullptr));
  }
  std::fclose(memory);
}

TEST(FileLockProcess, BadHandleIsRefusedBeforeInitialisation) {
  // The refused calls come first in a fresh process; the identifier of the tevInit that follows
  // is recorded only if they did not initialise the library.
  std::string out;
  ASSERT_EQ(0, tevtest::run({tevtest::binPath("frame_helper"), "bad-handle-first"}, &out));
  EXPECT_EQ(
      "rc=10\nslot=copy:Invalid file handle\n"
      "streamRc=10\nstreamSlot=copy:Invalid file handle\n"
      "initRc=0\napp=named\n",
      out);
}

TEST_F(FileLockTest, DescriptorThatIsNotOpen) {
  // A number just closed may be reused at once by another thread of the test process (the
  // daemon placeholder accepts on one), so take the highest number the limit allows: the lowest
  // free number is always handed out first, so nothing else lands there.
  rlimit limit{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  int closed = static_cast<int>(limit.rlim_cur) - 1;
  ASSERT_EQ(-1, ::fcntl(closed, F_GETFD));
  for (Outcome o : {lockFd(closed, Mode::kRead), lockFd(closed, Mode::kWrite), releaseFd(closed)}) {
    EXPECT_EQ(TEV_SYSTEM_ERROR, o.rc);
    EXPECT_EQ(std::strerror(EBADF), o.text);
  }
}

TEST_F(FileLockTest, LockNeedsTheMatchingAccessMode) {
  // POSIX locks a shared range only through a descriptor open for reading and an exclusive one
  // only through a descriptor open for writing; the system's refusal is passed on as it is.
  Outcome writeOnReadOnly = lockFd(openHere(O_RDONLY), Mode::kWrite);
  EXPECT_EQ(TEV_SYSTEM_ERROR, writeOnReadOnly.rc);
  EXPECT_EQ(std::strerror(EBADF), writeOnReadOnly.text);
  EXPECT_EQ(TEV_OK, lockFd(openHere(O_RDONLY), Mode::kRead).rc);
  Outcome readOnWriteOnly = lockFd(openHere(O_WRONLY), Mode::kRead);
  EXPECT_EQ(TEV_SYSTEM_ERROR, readOnWriteOnly.rc);
}

}  // namespace
