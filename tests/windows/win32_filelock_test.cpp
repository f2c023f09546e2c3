// SPDX-License-Identifier: MIT
// Whole-file locks on Windows (LockFileEx): between two processes and between two handles of one
// process, and where a handle's own locks behave differently from Linux.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tevtest::Child;
using tevtest::TempDir;

// An open C run-time descriptor of path, closed at the end of the scope.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path, int flags = _O_RDWR)
      : fd_(::_open(path.c_str(), flags | _O_BINARY)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::_close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  HANDLE handle() const { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)); }

 private:
  int fd_;
};

int takeLock(int fd, bool exclusive) {
  char* err = nullptr;
  int rc = exclusive ? tevGetWriteLock_fd(fd, &err) : tevGetReadLock_fd(fd, &err);
  tevFree(err);
  return rc;
}

int releaseLock(int fd, bool exclusive) {
  char* err = nullptr;
  int rc = exclusive ? tevReleaseWriteLock_fd(fd, &err) : tevReleaseReadLock_fd(fd, &err);
  tevFree(err);
  return rc;
}

struct Conflict {
  const char* name;
  bool holderExclusive;
  bool contenderExclusive;
  int expected;
};

const Conflict kConflicts[] = {
    {"shared_then_shared", false, false, TEV_OK},
    {"shared_then_exclusive", false, true, TEV_ALREADY_LOCKED},
    {"exclusive_then_shared", true, false, TEV_ALREADY_LOCKED},
    {"exclusive_then_exclusive", true, true, TEV_ALREADY_LOCKED},
};

class Win32FileLock : public ::testing::Test {
 protected:
  void SetUp() override { tevtest::writeFile(path_, "some bytes\r\n"); }
  TempDir dir_;
  const std::string path_ = dir_.file("locked.txt");
};

TEST_F(Win32FileLock, TwoProcessesExcludeEachOther) {
  for (const Conflict& row : kConflicts) {
    SCOPED_TRACE(row.name);
    Child holder({tevtest::helperPath(), "filelock", path_,
                  row.holderExclusive ? "exclusive" : "shared"});
    ASSERT_EQ("rc=0", holder.readLine());
    OpenFile mine(path_);
    ASSERT_GE(mine.fd(), 0);
    EXPECT_EQ(row.expected, takeLock(mine.fd(), row.contenderExclusive));
    holder.writeLine("done");
    EXPECT_EQ(0, holder.wait());
    // The holder's lock ended with its process.
    if (row.expected != TEV_OK) {
      EXPECT_EQ(TEV_OK, takeLock(mine.fd(), row.contenderExclusive));
    }
  }
}

TEST_F(Win32FileLock, TwoHandlesOfOneProcessExcludeEachOther) {
  for (const Conflict& row : kConflicts) {
    SCOPED_TRACE(row.name);
    OpenFile first(path_), second(path_);
    ASSERT_EQ(TEV_OK, takeLock(first.fd(), row.holderExclusive));
    EXPECT_EQ(row.expected, takeLock(second.fd(), row.contenderExclusive));
    ASSERT_EQ(TEV_OK, releaseLock(first.fd(), row.holderExclusive));
    EXPECT_EQ(TEV_OK, takeLock(second.fd(), row.contenderExclusive));
  }
}

// LockFileEx lets the handle that holds an exclusive lock add a shared one over the same range:
// the handle then holds two locks, and the first release ends the exclusive one only.
TEST_F(Win32FileLock, ExclusiveThenSharedOnOneHandleIsTwoLocks) {
  OpenFile mine(path_), other(path_);
  ASSERT_EQ(TEV_OK, takeLock(mine.fd(), true));
  ASSERT_EQ(TEV_OK, takeLock(mine.fd(), false));
  ASSERT_EQ(TEV_OK, releaseLock(mine.fd(), false));
  // The shared lock is left: another handle may share it but not take the file.
  EXPECT_EQ(TEV_ALREADY_LOCKED, takeLock(other.fd(), true));
  EXPECT_EQ(TEV_OK, takeLock(other.fd(), false));
  ASSERT_EQ(TEV_OK, releaseLock(other.fd(), false));
  ASSERT_EQ(TEV_OK, releaseLock(mine.fd(), false));
  EXPECT_EQ(TEV_OK, takeLock(other.fd(), true));
}

// Linux converts a handle's shared lock into an exclusive one; Windows never converts, and the
// handle's own shared lock conflicts with the exclusive one it asks for.
TEST_F(Win32FileLock, WriteLockAfterReadLockOnOneHandleIsRefused) {
  OpenFile mine(path_);
  ASSERT_EQ(TEV_OK, takeLock(mine.fd(), false));
  EXPECT_EQ(TEV_ALREADY_LOCKED, takeLock(mine.fd(), true));
  ASSERT_EQ(TEV_OK, releaseLock(mine.fd(), false));
  EXPECT_EQ(TEV_OK, takeLock(mine.fd(), true));
}

// Releasing a lock nobody holds is success. The number the system gives for it differs: 158
// (ERROR_NOT_LOCKED) on Windows, 33 (ERROR_LOCK_VIOLATION) under Wine.
TEST_F(Win32FileLock, ReleasingNothingSucceeds) {
  OpenFile mine(path_);
  OVERLAPPED at = {};
  ASSERT_FALSE(UnlockFileEx(mine.handle(), 0, MAXDWORD, MAXDWORD, &at));
  DWORD native = GetLastError();
  std::cout << "unheld unlock on " << tevtest::checkedOn() << ": " << native << std::endl;
  EXPECT_EQ(tevtest::underWine() ? DWORD{ERROR_LOCK_VIOLATION} : DWORD{ERROR_NOT_LOCKED}, native);
  EXPECT_EQ(TEV_OK, releaseLock(mine.fd(), false));
  EXPECT_EQ(TEV_OK, releaseLock(mine.fd(), true));
}

// Windows locks are mandatory: another handle's reads and writes of a locked range fail. Wine
// keeps them advisory, and the reads and writes go through.
TEST_F(Win32FileLock, LockedRangeRefusesOtherHandlesOnWindowsOnly) {
  OpenFile mine(path_), other(path_);
  ASSERT_EQ(TEV_OK, takeLock(mine.fd(), true));
  char byte = 0;
  DWORD n = 0;
  BOOL readOk = ReadFile(other.handle(), &byte, 1, &n, nullptr);
  DWORD readError = readOk ? 0 : GetLastError();
  BOOL writeOk = WriteFile(other.handle(), "x", 1, &n, nullptr);
  std::cout << "read and write under another handle's lock on " << tevtest::checkedOn() << ": "
            << (readOk ? "pass" : "refused") << ", " << (writeOk ? "pass" : "refused")
            << std::endl;
  if (tevtest::underWine()) {
    EXPECT_TRUE(readOk);
    EXPECT_TRUE(writeOk);
  } else {
    EXPECT_FALSE(readOk);
    EXPECT_EQ(DWORD{ERROR_LOCK_VIOLATION}, readError);
    EXPECT_FALSE(writeOk);
  }
}

// A descriptor that is not open is refused with the system's text, a negative one before
// anything is asked of the system.
TEST_F(Win32FileLock, DescriptorThatIsNotOpenIsRefused) {
  int closed = ::_open(path_.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(closed, 0);
  ::_close(closed);
  char* err = nullptr;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevGetWriteLock_fd(closed, &err));
  ASSERT_NE(nullptr, err);
  std::cout << "locking a closed descriptor on " << tevtest::checkedOn() << ": " << err
            << std::endl;
  tevFree(err);
  err = nullptr;
  EXPECT_EQ(TEV_BAD_HANDLE, tevGetReadLock_fd(-1, &err));
  tevFree(err);
}

TEST_F(Win32FileLock, StreamsLockThroughTheirDescriptor) {
  std::unique_ptr<FILE, int (*)(FILE*)> first(std::fopen(path_.c_str(), "r+b"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> second(std::fopen(path_.c_str(), "r+b"), &std::fclose);
  ASSERT_TRUE(first && second);
  char* err = nullptr;
  ASSERT_EQ(TEV_OK, tevGetWriteLock_FILE(first.get(), &err));
  EXPECT_EQ(TEV_ALREADY_LOCKED, tevGetReadLock_FILE(second.get(), &err));
  tevFree(err);
  err = nullptr;
  ASSERT_EQ(TEV_OK, tevReleaseWriteLock_FILE(first.get(), &err));
  EXPECT_EQ(TEV_OK, tevGetReadLock_FILE(second.get(), &err));
}

}  // namespace
