// SPDX-License-Identifier: MIT
// Processes on Windows: which ids name a live process, and the creation time recorded for one.
//
// An ended process can still be opened (OpenProcess succeeds, GetProcessTimes answers) while any
// handle to it is open, and under Wine for a moment after the last one closes. The library also
// waits on the process with a zero time-out, so that an ended process counts as dead: a dead
// owner's lock must not be kept for good.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "frame/creation_time.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tev::platform::ProcessPresence;
using tevtest::Child;

// An id no process has: Windows and Wine hand out multiples of 4 far below it.
constexpr uint32_t kUnusedPid = 0x7FFFFFF0u;

struct Started {
  uint32_t pid = 0;
  int64_t utc = 0;
};

Started startedOf(Child& child) {
  auto values = tevtest::parseKeyValues(child.readLine() + "\n" + child.readLine() + "\n" +
                                        child.readLine() + "\n");
  Started s;
  s.pid = static_cast<uint32_t>(std::stoul(values["pid"]));
  s.utc = std::stoll(values["utc"]);
  EXPECT_EQ("1", values["ok"]);
  return s;
}

TEST(Win32Process, LiveProcessIsAliveAndKeepsItsCreationTime) {
  Child child({tevtest::helperPath(), "creation"});
  Started s = startedOf(child);
  EXPECT_EQ(static_cast<uint32_t>(child.pid()), s.pid);
  EXPECT_EQ(ProcessPresence::kExaminable, tev::platform::probeProcess(s.pid));
  // The value the helper recorded for itself is the one computed for it from outside.
  tev::CreationTimes times = tevGetProcessCreationTimes(s.pid);
  ASSERT_TRUE(times.ok);
  EXPECT_EQ(s.utc, times.utcField);
  EXPECT_EQ(TEV_PROCESS_ALIVE, tevGetProcessStatus(s.pid, s.utc));
  // A process made after the recorded time is another process with the id.
  EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(s.pid, s.utc - 100));
  child.writeLine("done");
  EXPECT_EQ(0, child.wait());
}

// The ended process is kept by the handle the test support holds.
TEST(Win32Process, EndedProcessWithAHandleKeptIsDead) {
  Child child({tevtest::helperPath(), "creation"});
  Started s = startedOf(child);
  child.writeLine("done");
  ASSERT_EQ(0, child.wait());
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.pid);
  std::cout << "OpenProcess of an ended process with a handle kept on " << tevtest::checkedOn()
            << ": " << (h != nullptr ? "opened" : "refused") << std::endl;
  if (h != nullptr) CloseHandle(h);
  EXPECT_EQ(ProcessPresence::kGone, tev::platform::probeProcess(s.pid));
  EXPECT_FALSE(tevGetProcessCreationTimes(s.pid).ok);
  EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(s.pid, s.utc));
}

// 259 is STILL_ACTIVE, the exit code GetExitCodeProcess gives for a running process; a process
// that ended with it is dead all the same.
TEST(Win32Process, EndedWithoutAHandleKeptIsDeadWhateverItsExitCode) {
  for (int code : {0, 3, 259}) {
    SCOPED_TRACE(code);
    std::string line = "\"" + tevtest::helperPath() + "\" exit " + std::to_string(code);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessA(tevtest::helperPath().c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(info.hProcess, &exitCode);
    EXPECT_EQ(static_cast<DWORD>(code), exitCode);
    CloseHandle(info.hProcess);
    EXPECT_EQ(ProcessPresence::kGone, tev::platform::probeProcess(info.dwProcessId));
    EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(info.dwProcessId, 17));
  }
}

TEST(Win32Process, UnusedIdIsDead) {
  EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, kUnusedPid));
  EXPECT_EQ(DWORD{ERROR_INVALID_PARAMETER}, GetLastError());
  EXPECT_EQ(ProcessPresence::kGone, tev::platform::probeProcess(kUnusedPid));
  EXPECT_EQ(ProcessPresence::kGone, tev::platform::probeProcess(0));
  EXPECT_EQ(TEV_PROCESS_DEAD, tevGetProcessStatus(kUnusedPid, 17));
}

TEST(Win32Process, ThisProcessIsAliveAndEqualToItself) {
  uint32_t self = tev::platform::currentProcessId();
  EXPECT_EQ(static_cast<uint32_t>(GetCurrentProcessId()), self);
  tev::CreationTimes first = tevGetProcessCreationTimes(self);
  tev::CreationTimes second = tevGetProcessCreationTimes(self);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.utcField, second.utcField);
  EXPECT_EQ(TEV_PROCESS_ALIVE, tevGetProcessStatus(self, first.utcField));
}

// The recorded creation time is formed in the host's zone as the system is set, whatever TZ a
// process was started with: msvcrt reads TZ its own way ("Europe/Berlin" as offset 0).
TEST(Win32Process, CreationTimeIgnoresTz) {
  for (const char* tz : {"TZ=Europe/Berlin", "TZ=EST5EDT", "TZ=UTC"}) {
    SCOPED_TRACE(tz);
    Child child({tevtest::helperPath(), "creation"}, {tz});
    Started s = startedOf(child);
    tev::CreationTimes times = tevGetProcessCreationTimes(s.pid);
    ASSERT_TRUE(times.ok);
    EXPECT_EQ(times.utcField, s.utc);
    child.writeLine("done");
    EXPECT_EQ(0, child.wait());
  }
  TIME_ZONE_INFORMATION zone;
  ASSERT_NE(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(&zone));
  int32_t east = 1;
  ASSERT_TRUE(tev::platform::hostStandardOffsetEast(0, &east));
  EXPECT_EQ(-(zone.Bias + zone.StandardBias) * 60, east);
}

// msvcrt's time_t of the 32-bit build ends on 2038-01-19. The wall clock and the local time a
// Lock-Stake file records go on past it (the DLL imports none of the 32-bit calls, which
// dll_interface_test checks): noon UTC on 2040-07-01 is that day in every zone.
TEST(Win32Time, InstantsPast2038AreConverted) {
  constexpr int64_t kJuly2040 = 2224756800;
  std::tm tm = {};
  ASSERT_TRUE(tev::platform::localTime(kJuly2040, &tm));
  EXPECT_EQ(140, tm.tm_year);
  EXPECT_EQ(6, tm.tm_mon);
  EXPECT_EQ(1, tm.tm_mday);
}

}  // namespace
