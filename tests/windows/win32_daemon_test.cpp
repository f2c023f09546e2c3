// SPDX-License-Identifier: MIT
// The daemon start-up's Windows side: the service control manager calls, and finding tevbd.exe
// along the search path. Services are registered in the build tree's own Wine prefix only, under
// names of this process, and removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_peer.h"
#include "common/tool_lookup.h"
#include "daemon/startup.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tev::platform::ServiceStep;

// Process ids start again at 32 whenever the Wine server restarts, so the id alone could name a
// service an earlier run left behind.
std::string serviceNameOfThisProcess(const char* what) {
  return std::string("tev-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(tev::platform::uniqueNumber() % 1000000);
}

TEST(Win32Daemon, MissingServiceFailsAtOpenService) {
  ServiceStep failedAt = ServiceStep::kOpenManager;
  int err = tev::platform::startService(serviceNameOfThisProcess("missing").c_str(), &failedAt);
  EXPECT_NE(0, err);
  EXPECT_EQ(ServiceStep::kOpenService, failedAt);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST), tev::platform::nativeError(err));
}

TEST(Win32Daemon, InstalledServiceIsRegisteredAsTheDaemonIs) {
  const std::string name = serviceNameOfThisProcess("installed");
  // A path with a blank, which the registration must quote.
  const std::string path = "C:\\Program Files\\tev\\bin\\tevbd.exe";
  ServiceStep failedAt = ServiceStep::kOpenManager;
  // Display names are unique like service names: the test's own stands in for the daemon's.
  const std::string display = "ORV Boolean Daemon " + name;
  int err = tev::platform::installService(name.c_str(), display.c_str(), path, &failedAt);
  ASSERT_EQ(0, err) << tev::platform::errorText(err);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(nullptr, manager);
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
  ASSERT_NE(nullptr, service) << GetLastError();
  char buffer[8192];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigA(service, config, sizeof buffer, &needed));
  EXPECT_EQ("\"" + path + "\"", std::string(config->lpBinaryPathName));
  EXPECT_EQ(display, config->lpDisplayName);
  EXPECT_EQ(DWORD{SERVICE_AUTO_START}, config->dwStartType);
  EXPECT_EQ(DWORD{SERVICE_ERROR_NORMAL}, config->dwErrorControl);
  EXPECT_NE(0u, config->dwServiceType & SERVICE_WIN32_OWN_PROCESS);
  // A second registration of the name fails at CreateService.
  EXPECT_NE(0, tev::platform::installService(name.c_str(), display.c_str(), path, &failedAt));
  EXPECT_EQ(ServiceStep::kCreateService, failedAt);
  EXPECT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// Only absolute folders of PATH are searched, and the program's file is tevbd.exe.
TEST(Win32Daemon, DaemonIsFoundAlongTheSearchPath) {
  tevtest::TempDir dir;
  tevtest::writeFile(dir.file("tevbd.exe"), "MZ");
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  struct Row {
    const char* name;
    std::string path;
    bool found;
  };
  const Row kRows[] = {
      {"absolute", "C:\\nowhere;" + dir.path(), true},
      {"trailing_separator", dir.path() + "\\", true},
      {"relative_only", ".;nowhere", false},
      {"empty", "", false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    _putenv_s("PATH", row.path.c_str());
    std::string found = tev::orvFindExecInPath(tev::kDaemonProgram);
    if (row.found) {
      EXPECT_EQ(dir.path() + "\\tevbd.exe", found);
    } else {
      EXPECT_EQ("", found);
    }
  }
  _putenv_s("PATH", savedPath.c_str());
}

// The direct launch: a detached process of its own, whose arguments arrive as given, blanks,
// quotes and backslashes included. It writes them to a file, which the test waits for.
TEST(Win32Daemon, LaunchedProgramGetsItsArguments) {
  tevtest::TempDir dir;
  const std::string mark = dir.file("mark.txt");
  const std::vector<std::string> args = {"-daemon", "with blank", "quote\"inside",
                                         "trailing\\", ""};
  std::vector<std::string> argv = {tevtest::helperPath(), "mark", mark};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(0, tev::platform::spawnDetached(tevtest::helperPath(), argv));
  for (int attempt = 0; attempt < 600 && !tevtest::exists(mark); ++attempt) Sleep(50);
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(expected, tevtest::readFile(mark));
}

// The service runs as the local system account, so a tevbd.exe that only the search path names
// (a folder any user may write to, perhaps) is never registered: the start fails at OpenService
// and the caller goes on to the direct launch.
TEST(Win32Daemon, ServiceIsNeverRegisteredFromTheSearchPath) {
  tevtest::TempDir dir;
  tevtest::writeFile(dir.file("tevbd.exe"), "MZ");
  // The start-up runs in a copy of the helper in a folder of its own: the build's own tevbd.exe
  // lies beside this program, and would rightly be registered.
  tevtest::TempDir copyDir;
  const std::string copy = copyDir.file("win32_helper.exe");
  ASSERT_TRUE(CopyFileA(tevtest::helperPath().c_str(), copy.c_str(), FALSE)) << GetLastError();
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  _putenv_s("PATH", dir.path().c_str());
  ASSERT_EQ(dir.path() + "\\tevbd.exe", tev::orvFindExecInPath(tev::kDaemonProgram));
  std::string said;
  {
    tevtest::Child helper({copy, "start-service"}, {"PATH=" + dir.path()});
    said = helper.readAll(60);
    EXPECT_EQ(0, helper.wait());
  }
  // The helper's standard output is in text mode: its lines end in CR LF.
  said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
  auto values = tevtest::parseKeyValues(said);
  EXPECT_EQ(std::to_string(TEV_FAILURE), values["rc"]) << said;
  EXPECT_EQ(0u, values["error"].find("Can't start tevbd service. OpenService failed - ")) << said;
  _putenv_s("PATH", savedPath.c_str());
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "tevbd", SERVICE_ALL_ACCESS)
                                         : nullptr;
  EXPECT_EQ(nullptr, service) << "a service was registered from the search path";
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  if (manager != nullptr) CloseServiceHandle(manager);
}

// No daemon anywhere: initialisation still succeeds.
TEST(Win32Daemon, InitialisationSucceedsWithoutADaemon) {
  char* err = nullptr;
  EXPECT_EQ(TEV_OK, tevInit("win32 daemon test", 0, &err));
  tevFree(err);
}

// Windows has no socket diagnostics to tell a loopback peer's user: a daemon's administrative
// requests are refused from everyone, never obeyed from anyone.
TEST(Win32Daemon, PeerUserIsNeverTrustedWithoutSocketDiagnostics) {
  tev::daemon::AdminPeerCheck check;
  EXPECT_EQ(EOPNOTSUPP, check.openError());
  std::string why;
  EXPECT_FALSE(check.trusts(-1, &why));
  EXPECT_NE(std::string::npos, why.find("cannot be looked up")) << why;
  EXPECT_NE(0u, tev::platform::effectiveUserId());
}

}  // namespace
