// SPDX-License-Identifier: MIT
// Whole-file locks against the tools other programs lock with: flock(1), Python's fcntl.flock
// (the flock(2) family) and fcntl.lockf (POSIX record locks, the fcntl family). Each pair is
// tried both ways, and the refusals that touch one family only are checked for what they leave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/editlock_support.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

constexpr char kFlockCommand[] = "/usr/bin/flock";
constexpr char kPython[] = "/usr/bin/python3";

enum class Mode { kShared, kExclusive };

const char* modeName(Mode mode) { return mode == Mode::kShared ? "shared" : "exclusive"; }

// One way of locking from outside tev.
enum class Tool { kFlockCommand, kPythonFlock, kPythonLockf };

const char* toolName(Tool tool) {
  switch (tool) {
    case Tool::kFlockCommand: return "flock(1)";
    case Tool::kPythonFlock: return "fcntl.flock";
    case Tool::kPythonLockf: return "fcntl.lockf";
  }
  return "?";
}

std::vector<std::string> toolArgv(Tool tool, Mode mode, const std::string& path, bool hold) {
  if (tool == Tool::kFlockCommand) {
    std::vector<std::string> argv = {kFlockCommand, "-n", mode == Mode::kShared ? "-s" : "-x",
                                     path};
    if (!hold) argv.push_back("true");
    else argv.insert(argv.end(), {"sh", "-c", "echo held; read line"});
    return argv;
  }
  std::vector<std::string> argv = {kPython, std::string(TEV_TEST_SOURCE_DIR) +
                                                "/helpers/python_lock.py",
                                   tool == Tool::kPythonFlock ? "flock" : "lockf",
                                   mode == Mode::kShared ? "sh" : "ex", path};
  if (hold) argv.push_back("hold");
  return argv;
}

// A tool that holds its lock until it is told to let go.
class ToolHolder {
 public:
  ToolHolder(Tool tool, Mode mode, const std::string& path)
      : child_(toolArgv(tool, mode, path, true)) {
    held_ = child_.readLine() == "held";
  }
  bool held() const { return held_; }
  // Lets go of the lock and waits until the tool has ended.
  void end() {
    child_.writeLine("");
    child_.wait();
  }

 private:
  tevtest::Child child_;
  bool held_ = false;
};

int lockFd(int fd, Mode mode, std::string* text = nullptr) {
  char* err = nullptr;
  int rc = mode == Mode::kShared ? tevGetReadLock_fd(fd, &err) : tevGetWriteLock_fd(fd, &err);
  if (text != nullptr) *text = err == nullptr ? "-" : err;
  if (err != nullptr && err != outOfMemMsg) tevFree(err);
  return rc;
}

int releaseFd(int fd) { return tevReleaseWriteLock_fd(fd, nullptr); }

bool conflict(Mode a, Mode b) { return a == Mode::kExclusive || b == Mode::kExclusive; }

class FileLockToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kFlockCommand, kPython}) {
      if (::access(program, X_OK) != 0) {
        GTEST_SKIP() << "SKIPPED: " << program << " is missing (packages util-linux, python3)";
      }
    }
    path_ = dir_.file("data");
    tevtest::writeFile(path_, "");
  }
  void TearDown() override {
    for (int fd : opened_) ::close(fd);
  }
  int openHere() {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    opened_.push_back(fd);
    return fd;
  }
  // The exit code of one non-blocking try of a tool: 0 it had the lock, 1 it was refused.
  int tryTool(Tool tool, Mode mode) { return tevtest::run(toolArgv(tool, mode, path_, false)); }

  tevtest::TempDir dir_;
  std::string path_;
  std::vector<int> opened_;
};

const Tool kTools[] = {Tool::kFlockCommand, Tool::kPythonFlock, Tool::kPythonLockf};
const Mode kModes[] = {Mode::kShared, Mode::kExclusive};

TEST_F(FileLockToolsTest, ToolIsRefusedWhileTevHoldsTheFile) {
  for (Tool tool : kTools) {
    for (Mode held : kModes) {
      for (Mode asked : kModes) {
        SCOPED_TRACE(std::string("tev ") + modeName(held) + ", " + toolName(tool) + " " +
                     modeName(asked));
        int fd = openHere();
        ASSERT_EQ(TEV_OK, lockFd(fd, held));
        EXPECT_EQ(conflict(held, asked) ? 1 : 0, tryTool(tool, asked));
        // A release lets every tool in again.
        ASSERT_EQ(TEV_OK, releaseFd(fd));
        EXPECT_EQ(0, tryTool(tool, Mode::kExclusive));
      }
    }
  }
}

TEST_F(FileLockToolsTest, TevIsRefusedWhileAToolHoldsTheFile) {
  for (Tool tool : kTools) {
    for (Mode held : kModes) {
      for (Mode asked : kModes) {
        SCOPED_TRACE(std::string(toolName(tool)) + " " + modeName(held) + ", tev " +
                     modeName(asked));
        ToolHolder holder(tool, held, path_);
        ASSERT_TRUE(holder.held());
        int fd = openHere();
        std::string text;
        int expected = conflict(held, asked) ? TEV_ALREADY_LOCKED : TEV_OK;
        EXPECT_EQ(expected, lockFd(fd, asked, &text));
        EXPECT_EQ(expected == TEV_OK ? "-" : "File is already locked by some other process.", text);
        // A refused request left nothing in either family: once the tool ends, any lock is had.
        ASSERT_EQ(TEV_OK, releaseFd(fd));
        holder.end();
        EXPECT_EQ(TEV_OK, lockFd(fd, Mode::kExclusive));
        ASSERT_EQ(TEV_OK, releaseFd(fd));
      }
    }
  }
}

// A write request refused by a flock user still holding a shared flock: the kernel dropped the
// file's own shared flock in the failed conversion, and tev takes it again.
TEST_F(FileLockToolsTest, RefusedConversionKeepsTheReadLockInBothFamilies) {
  ToolHolder reader(Tool::kFlockCommand, Mode::kShared, path_);
  ASSERT_TRUE(reader.held());
  int fd = openHere();
  ASSERT_EQ(TEV_OK, lockFd(fd, Mode::kShared));
  ASSERT_EQ(TEV_ALREADY_LOCKED, lockFd(fd, Mode::kExclusive));
  reader.end();
  EXPECT_EQ(1, tryTool(Tool::kFlockCommand, Mode::kExclusive));
  EXPECT_EQ(0, tryTool(Tool::kFlockCommand, Mode::kShared));
  EXPECT_EQ(1, tryTool(Tool::kPythonLockf, Mode::kExclusive));
}

// A write request whose flock was granted but whose fcntl lock was refused: the flock goes back
// to what the file held before, nothing or shared.
TEST_F(FileLockToolsTest, RefusedFcntlLockSetsTheFlockBack) {
  for (bool heldRead : {false, true}) {
    SCOPED_TRACE(heldRead ? "file held a read lock" : "file held nothing");
    ToolHolder reader(Tool::kPythonLockf, Mode::kShared, path_);
    ASSERT_TRUE(reader.held());
    int fd = openHere();
    ASSERT_EQ(TEV_OK, heldRead ? lockFd(fd, Mode::kShared) : TEV_OK);
    ASSERT_EQ(TEV_ALREADY_LOCKED, lockFd(fd, Mode::kExclusive));
    EXPECT_EQ(heldRead ? 1 : 0, tryTool(Tool::kFlockCommand, Mode::kExclusive));
    EXPECT_EQ(0, tryTool(Tool::kFlockCommand, Mode::kShared));
    reader.end();
    EXPECT_EQ(heldRead ? 1 : 0, tryTool(Tool::kPythonLockf, Mode::kExclusive));
    ASSERT_EQ(TEV_OK, releaseFd(fd));
  }
}

// The shared flock cannot be taken back when a flock user took the file exclusively in the
// moment between: tev then holds nothing in either family and says so.
TEST_F(FileLockToolsTest, ReadLockLostInAConversionIsReportedAndReleased) {
  ToolHolder firstReader(Tool::kFlockCommand, Mode::kShared, path_);
  ASSERT_TRUE(firstReader.held());
  // The helper's first shared flock is its read lock; the second, the one taken back, pauses.
  tevtest::Child helper({tevtest::binPath("filelock_helper")},
                        tevtest::faultShim({"TEV_SHIM_PAUSE=flocksh", "TEV_SHIM_PAUSE_SKIP=1"}));
  ASSERT_EQ("ready", helper.readLine());
  helper.writeLine("open " + path_);
  std::string opened = helper.readLine();
  ASSERT_EQ(0u, opened.rfind("fd ", 0)) << opened;
  std::string fd = opened.substr(3);
  helper.writeLine("read " + fd);
  ASSERT_EQ("0 -", helper.readLine());
  helper.writeLine("write " + fd);
  ASSERT_EQ("paused flocksh", helper.readLine());
  firstReader.end();
  ToolHolder writer(Tool::kFlockCommand, Mode::kExclusive, path_);
  ASSERT_TRUE(writer.held());
  helper.writeLine("");
  EXPECT_EQ("19 The lock was not taken, and the lock this file held before is released as well: "
            "a flock(2) user locked the file while tev was converting its lock. The file holds "
            "no lock now.",
            helper.readLine());
  EXPECT_EQ(0, tryTool(Tool::kPythonLockf, Mode::kExclusive));
  writer.end();
  helper.writeLine("exit");
  helper.wait();
}

// The Lock-Stake file's own locks stay in the fcntl family: a flock on it changes nothing for
// the Edit Lock calls.
TEST_F(FileLockToolsTest, LockStakeFilesIgnoreFlock) {
  ASSERT_EQ(TEV_OK, tevGetEditLock(path_.c_str(), "tools test", nullptr));
  ToolHolder holder(Tool::kFlockCommand, Mode::kExclusive, path_ + ".orvlck");
  ASSERT_TRUE(holder.held());
  tevLockStake* chain = nullptr;
  EXPECT_EQ(TEV_OK, tevGetEditLockDetails(path_.c_str(), &chain, nullptr));
  tevFreeLockStake(chain);
  EXPECT_EQ(TEV_OK, tevReleaseEditLock(path_.c_str(), nullptr));
  holder.end();
}

}  // namespace
