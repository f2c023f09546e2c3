// SPDX-License-Identifier: MIT
// The daemon start-up as initialisation runs it, in processes that initialise the library with the
// start-up on: the service "tevbd" registered and started, a running service left alone, the
// direct launch when the service cannot start, and one daemon among processes that initialise at
// once. Run only by wine_startup_test.sh, in a prefix of its own that is deleted afterwards, with
// TEV_PORTNUM a port of the run for every process of the prefix, services included. Each test
// removes the service and ends the daemons it caused.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bd_client.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tevtest::Child;

constexpr char kService[] = "tevbd";

int testPort() {
  const char* port = std::getenv("TEV_PORTNUM");
  return port != nullptr ? std::atoi(port) : 0;
}

// tevbd.exe beside this program, as the system spells its path.
std::string builtDaemonPath() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "tevbd.exe";
}

// The helper and the daemon as an installer places them: in a folder that only administrators
// may change, the only place the library registers its service from. The build tree itself may
// lie below a folder everyone may write (under Wine a sticky /tmp shows as one), so the suite
// installs its own copy on C:, which the run's prefix alone holds.
class Installation {
 public:
  static const Installation& instance() {
    static const Installation* made = new Installation;
    return *made;
  }
  bool ready() const { return ready_; }
  std::string helper() const { return folder_ + "\\win32_helper.exe"; }
  std::string daemon() const { return folder_ + "\\tevbd.exe"; }

 private:
  Installation() : folder_("C:\\tev-startup-" + std::to_string(GetCurrentProcessId())) {
    ready_ = (CreateDirectoryA(folder_.c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS) &&
             CopyFileA(tevtest::helperPath().c_str(), helper().c_str(), FALSE) &&
             CopyFileA(builtDaemonPath().c_str(), daemon().c_str(), FALSE);
  }
  const std::string folder_;
  bool ready_ = false;
};

std::string daemonPath() { return Installation::instance().daemon(); }
std::string helperPath() { return Installation::instance().helper(); }

std::string creationTimeOf(uint32_t pid) {
  tev::platform::ProcessStart start;
  EXPECT_EQ(0, tev::platform::processStart(pid, &start));
  return std::to_string(static_cast<long>(static_cast<uint32_t>(start.seconds)));
}

// The daemon on loopback at the test's port answers a liveness question about this process.
bool daemonAnswers() {
  tev::bd::processPortNum(std::to_string(testPort()).c_str());
  const uint32_t self = tev::platform::currentProcessId();
  tev::bd::ReceivedText reply;
  char* err = nullptr;
  int rc = tev::bd::askDaemon("127.0.0.1",
                              ("ProcAlive " + std::to_string(self) + " " + creationTimeOf(self))
                                  .c_str(),
                              &reply, &err);
  tevFree(err);
  return rc == TEV_OK && reply != nullptr && std::string(reply.get()) == "Alive";
}

// Waits at most a minute for the daemon to answer.
bool daemonComesUp() {
  for (int i = 0; i < 600; ++i) {
    if (daemonAnswers()) return true;
    Sleep(100);
  }
  return false;
}

// Waits at most a minute until exactly `count` tevbd.exe processes run in the prefix.
bool daemonsSettleAt(int count) {
  for (int i = 0; i < 600; ++i) {
    if (tevtest::processesNamed("tevbd.exe") == count) return true;
    Sleep(100);
  }
  return false;
}

// Every process this test process starts, and every one those start in turn, is counted by the
// job the test process puts itself in: a daemon launched by an initialising process counts one
// more, and it is counted even when it ends at once because the port was taken.
class ProcessCount {
 public:
  static ProcessCount& instance() {
    static ProcessCount count;
    return count;
  }
  bool ok() const { return ok_; }
  DWORD started() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
    if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
      return 0;
    }
    return info.TotalProcesses;
  }

 private:
  ProcessCount() {
    job_ = CreateJobObjectA(nullptr, nullptr);
    ok_ = job_ != nullptr && AssignProcessToJobObject(job_, GetCurrentProcess());
  }
  HANDLE job_ = nullptr;
  bool ok_ = false;
};

// What one initialising helper said: its result code and its slot.
struct Initialisation {
  std::string rc;
  std::string slot;
  std::string said;
};

Initialisation parse(std::string said) {
  std::string clean;
  for (char c : said) {
    if (c != '\r') clean += c;
  }
  auto values = tevtest::parseKeyValues(clean);
  return {values["rc"], values["slot"], clean};
}

// One process that initialises the library; what it said once it ended.
Initialisation initialiseOnce() {
  Child helper({helperPath(), "init"});
  std::string said = helper.readAll(120);
  helper.wait();
  return parse(said);
}

// The service manager and, when it is registered, the daemon's service. Whatever the test did,
// the service is stopped and deleted at the end, and so are the daemons left running: an
// auto-start service would start again with the prefix.
class DaemonService {
 public:
  DaemonService() { manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  ~DaemonService() {
    if (open()) tevtest::stopAndDeleteService(service_);
    for (DWORD pid : tevtest::processIdsNamed("tevbd.exe")) {
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      if (process == nullptr) continue;
      TerminateProcess(process, 137);
      WaitForSingleObject(process, 30000);
      CloseHandle(process);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  DaemonService(const DaemonService&) = delete;
  DaemonService& operator=(const DaemonService&) = delete;

  SC_HANDLE manager() const { return manager_; }
  SC_HANDLE handle() const { return service_; }

  // Stops and deletes the service, as an administrator's `sc delete tevbd` does.
  void remove() {
    if (!open()) return;
    tevtest::stopAndDeleteService(service_);
    service_ = nullptr;
  }

  // Opens the service as it is registered now; false when it is not.
  bool open() {
    if (service_ == nullptr && manager_ != nullptr) {
      service_ = OpenServiceA(manager_, kService, SERVICE_ALL_ACCESS);
    }
    return service_ != nullptr;
  }

  // Registers the service as the library does, but with startType and the program at path.
  bool create(DWORD startType, const std::string& path) {
    service_ = CreateServiceA(manager_, kService, "ORV Boolean Daemon", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                              ("\"" + path + "\"").c_str(), nullptr, nullptr, "\0", nullptr,
                              nullptr);
    return service_ != nullptr;
  }

  SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
    return status;
  }

  // Waits at most a minute for the service to reach state; the status last seen.
  SERVICE_STATUS_PROCESS waitFor(DWORD state) {
    SERVICE_STATUS_PROCESS seen = {};
    for (int i = 0; i < 600; ++i) {
      seen = status();
      if (seen.dwCurrentState == state) break;
      Sleep(100);
    }
    return seen;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// The command line the process pid was started with, read from its process parameters. The
// query is looked up at run time: the suite's programs import no DLL beyond the usual ones.
std::string commandLineOf(DWORD pid) {
  using QueryCall = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  FARPROC found = GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
  if (found == nullptr) return "";
  auto query = reinterpret_cast<QueryCall>(reinterpret_cast<void*>(found));
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return "";
  std::string line;
  PROCESS_BASIC_INFORMATION basic = {};
  PEB peb = {};
  RTL_USER_PROCESS_PARAMETERS parameters = {};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
      ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
      ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters,
                        nullptr)) {
    std::wstring wide(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (ReadProcessMemory(process, parameters.CommandLine.Buffer, &wide[0],
                          parameters.CommandLine.Length, nullptr)) {
      for (wchar_t c : wide) line += static_cast<char>(c);
    }
  }
  CloseHandle(process);
  return line;
}

// Forgets that the library registered the service once (the machine's memory of it), so that each
// test starts from a machine where it never did.
void forgetRegistration() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tev", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "ServiceRegistered.tevbd");
    RegCloseKey(key);
  }
}

// Copies of the helper and the daemon in a folder of their own that everyone may change, as an
// application folder under C:\Users\Public may be. The helper finds the daemon beside itself.
class OpenFolder {
 public:
  OpenFolder() {
    folder_ = dir_.path() + "\\app";
    CreateDirectoryA(folder_.c_str(), nullptr);
    for (const std::string& program : {helperPath(), daemonPath()}) {
      const std::string name = program.substr(program.find_last_of("\\/") + 1);
      copied_ = copied_ && CopyFileA(program.c_str(), (folder_ + "\\" + name).c_str(), FALSE);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // Everyone may do everything, as a folder whose users may all write.
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                             &descriptor, nullptr) &&
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
      for (const std::string& path : {folder_, daemon(), helper()}) {
        opened_ = opened_ && SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                                   DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                   dacl, nullptr) == ERROR_SUCCESS;
      }
    } else {
      opened_ = false;
    }
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  bool ready() const { return copied_ && opened_; }
  std::string helper() const { return folder_ + "\\win32_helper.exe"; }
  std::string daemon() const { return folder_ + "\\tevbd.exe"; }

 private:
  tevtest::TempDir dir_;
  std::string folder_;
  bool copied_ = true;
  bool opened_ = true;
};

class Win32Startup : public ::testing::Test {
 protected:
  void TearDown() override { forgetRegistration(); }
  void SetUp() override {
    forgetRegistration();
    ASSERT_NE(0, testPort()) << "run through wine_startup_test.sh, which sets TEV_PORTNUM";
    ASSERT_TRUE(Installation::instance().ready()) << GetLastError();
    ASSERT_EQ(1, tevtest::processesNamed("services.exe"))
        << "the prefix runs more than one service manager: it was booted twice";
    ASSERT_TRUE(ProcessCount::instance().ok()) << GetLastError();
    ASSERT_NE(nullptr, service_.manager()) << GetLastError();
    ASSERT_FALSE(service_.open()) << "the prefix already holds a service " << kService;
    ASSERT_EQ(0, tevtest::processesNamed("tevbd.exe"));
  }

  DaemonService service_;
};

// No service yet: initialisation registers the daemon's service as the library's installation
// does and starts it; the service's daemon answers on the port. A second initialisation with the
// service running makes no start request and launches nothing: under Wine a start request of a
// running service fails (ERROR_SERVICE_ALREADY_RUNNING), which would make the caller launch the
// daemon directly.
TEST_F(Win32Startup, InitialisationRegistersAndStartsTheService) {
  const DWORD before = ProcessCount::instance().started();
  Initialisation first = initialiseOnce();
  EXPECT_EQ(std::to_string(TEV_OK), first.rc) << first.said;
  EXPECT_EQ("unchanged", first.slot) << first.said;
  // The helper, and no launch.
  EXPECT_EQ(before + 1, ProcessCount::instance().started()) << first.said;

  ASSERT_TRUE(service_.open()) << GetLastError();
  char buffer[8192];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigA(service_.handle(), config, sizeof buffer, &needed))
      << GetLastError();
  EXPECT_EQ("ORV Boolean Daemon", std::string(config->lpDisplayName));
  EXPECT_EQ(DWORD{SERVICE_AUTO_START}, config->dwStartType);
  EXPECT_EQ(DWORD{SERVICE_WIN32_OWN_PROCESS}, config->dwServiceType);
  EXPECT_EQ(DWORD{SERVICE_ERROR_NORMAL}, config->dwErrorControl);
  EXPECT_EQ("\"" + daemonPath() + "\"", std::string(config->lpBinaryPathName));
  EXPECT_EQ("LocalSystem", std::string(config->lpServiceStartName));
  EXPECT_EQ("", std::string(config->lpDependencies));

  SERVICE_STATUS_PROCESS running = service_.waitFor(SERVICE_RUNNING);
  ASSERT_EQ(DWORD{SERVICE_RUNNING}, running.dwCurrentState)
      << "exit " << running.dwWin32ExitCode << ", the daemon's "
      << running.dwServiceSpecificExitCode;
  EXPECT_TRUE(daemonComesUp());
  EXPECT_EQ(std::vector<DWORD>{running.dwProcessId}, tevtest::processIdsNamed("tevbd.exe"));

  const DWORD beforeSecond = ProcessCount::instance().started();
  Initialisation second = initialiseOnce();
  EXPECT_EQ(std::to_string(TEV_OK), second.rc) << second.said;
  EXPECT_EQ("unchanged", second.slot) << second.said;
  EXPECT_EQ(beforeSecond + 1, ProcessCount::instance().started()) << second.said;
  SERVICE_STATUS_PROCESS after = service_.status();
  EXPECT_EQ(DWORD{SERVICE_RUNNING}, after.dwCurrentState);
  EXPECT_EQ(running.dwProcessId, after.dwProcessId);
  EXPECT_EQ(std::vector<DWORD>{running.dwProcessId}, tevtest::processIdsNamed("tevbd.exe"));
  EXPECT_TRUE(daemonAnswers());
}

// A registered service that cannot start: the start request fails, and initialisation launches
// tevbd.exe itself, `"...\tevbd.exe" -daemon`, which answers on the port. The service stays
// stopped.
TEST_F(Win32Startup, ServiceThatCannotStartGivesWayToTheDirectLaunch) {
  struct Row {
    const char* name;
    DWORD startType;
    std::string program;
  };
  const Row kRows[] = {
      // The manager refuses the start.
      {"disabled", SERVICE_DISABLED, daemonPath()},
      // The manager cannot create the service's process.
      {"program_missing", SERVICE_AUTO_START, daemonPath() + ".missing.exe"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    DaemonService service;
    ASSERT_TRUE(service.create(row.startType, row.program)) << GetLastError();
    const DWORD before = ProcessCount::instance().started();
    Initialisation init = initialiseOnce();
    EXPECT_EQ(std::to_string(TEV_OK), init.rc) << init.said;
    EXPECT_EQ("unchanged", init.slot) << init.said;
    // The helper and the daemon it launched.
    EXPECT_EQ(before + 2, ProcessCount::instance().started()) << init.said;
    EXPECT_TRUE(daemonComesUp());
    std::vector<DWORD> daemons = tevtest::processIdsNamed("tevbd.exe");
    ASSERT_EQ(1u, daemons.size());
    EXPECT_EQ("\"" + daemonPath() + "\" -daemon", commandLineOf(daemons[0]));
    EXPECT_EQ(DWORD{SERVICE_STOPPED}, service.status().dwCurrentState);
  }
}

// An administrator who deleted the service (sc delete tevbd) keeps it deleted: the library
// registered it once and never does again, and launches the daemon directly instead.
TEST_F(Win32Startup, ServiceDeletedByAnAdministratorStaysDeleted) {
  Initialisation first = initialiseOnce();
  EXPECT_EQ(std::to_string(TEV_OK), first.rc) << first.said;
  ASSERT_TRUE(service_.open()) << "the first initialisation registered nothing";
  ASSERT_EQ(DWORD{SERVICE_RUNNING}, service_.waitFor(SERVICE_RUNNING).dwCurrentState);
  service_.remove();
  ASSERT_TRUE(daemonsSettleAt(0));
  ASSERT_FALSE(service_.open()) << GetLastError();
  const DWORD before = ProcessCount::instance().started();
  Initialisation second = initialiseOnce();
  EXPECT_EQ(std::to_string(TEV_OK), second.rc) << second.said;
  EXPECT_FALSE(service_.open()) << "the deleted service was registered again";
  // The helper and the daemon it launched.
  EXPECT_EQ(before + 2, ProcessCount::instance().started()) << second.said;
  EXPECT_TRUE(daemonComesUp());
}

// A copy of the library's programs in a folder everyone may change is never registered as the
// service, which runs as the local system account: the daemon is launched directly, as the
// caller. A service that an installer registered is still used from there.
TEST_F(Win32Startup, ProgramOthersMayChangeIsNeverRegistered) {
  OpenFolder open;
  ASSERT_TRUE(open.ready()) << GetLastError();
  Child helper({open.helper(), "init"});
  Initialisation init = parse(helper.readAll(120));
  helper.wait();
  EXPECT_EQ(std::to_string(TEV_OK), init.rc) << init.said;
  EXPECT_FALSE(service_.open()) << "a program anyone may replace was registered";
  EXPECT_TRUE(daemonComesUp());
  std::vector<DWORD> daemons = tevtest::processIdsNamed("tevbd.exe");
  ASSERT_EQ(1u, daemons.size());
  EXPECT_EQ("\"" + open.daemon() + "\" -daemon", commandLineOf(daemons[0]));
  HANDLE launched = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, daemons[0]);
  ASSERT_NE(nullptr, launched);
  TerminateProcess(launched, 137);
  WaitForSingleObject(launched, 30000);
  CloseHandle(launched);
  ASSERT_TRUE(daemonsSettleAt(0));

  ASSERT_TRUE(service_.create(SERVICE_AUTO_START, daemonPath())) << GetLastError();
  Child again({open.helper(), "init"});
  Initialisation used = parse(again.readAll(120));
  again.wait();
  EXPECT_EQ(std::to_string(TEV_OK), used.rc) << used.said;
  EXPECT_EQ(DWORD{SERVICE_RUNNING}, service_.waitFor(SERVICE_RUNNING).dwCurrentState);
  EXPECT_TRUE(daemonComesUp());
}

// Six processes initialise at once. Whoever wins the service's registration and start, and
// however many of them launch tevbd.exe directly, exactly one daemon is left serving the port
// (the others lost it and ended), and every initialisation succeeded.
TEST_F(Win32Startup, OneDaemonAmongProcessesInitialisingAtOnce) {
  struct Row {
    const char* name;
    bool serviceDisabled;
  };
  const Row kRows[] = {
      // They race to register and start the service; those that lose the start launch.
      {"service_missing", false},
      // Every one of them launches.
      {"service_disabled", true},
  };
  constexpr int kProcesses = 6;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    DaemonService service;
    if (row.serviceDisabled) {
      ASSERT_TRUE(service.create(SERVICE_DISABLED, daemonPath())) << GetLastError();
    }
    std::vector<std::unique_ptr<Child>> helpers;
    for (int i = 0; i < kProcesses; ++i) {
      helpers.push_back(std::make_unique<Child>(
          std::vector<std::string>{helperPath(), "init", "--wait-go"}));
      ASSERT_EQ("ready", helpers.back()->readLine(60));
    }
    const DWORD before = ProcessCount::instance().started();
    for (auto& helper : helpers) helper->writeLine("go");
    int refusedRegistrations = 0;
    for (auto& helper : helpers) {
      Initialisation init = parse(helper->readAll(120));
      helper->wait();
      EXPECT_EQ(std::to_string(TEV_OK), init.rc) << init.said;
      EXPECT_EQ("unchanged", init.slot) << init.said;
      // One that found no service but lost its registration to another says so: the library
      // runs from an installation that holds the daemon.
      if (init.said.find("Can't install tevbd service. CreateService failed - ") !=
          std::string::npos) {
        ++refusedRegistrations;
      }
    }
    const DWORD launched = ProcessCount::instance().started() - before;
    if (row.serviceDisabled) {
      EXPECT_EQ(DWORD{kProcesses}, launched);
    }
    EXPECT_TRUE(daemonsSettleAt(1)) << tevtest::processesNamed("tevbd.exe") << " daemons";
    EXPECT_TRUE(daemonAnswers());
    std::cout << row.name << ": " << launched << " direct launches, " << refusedRegistrations
              << " registrations refused, on " << tevtest::checkedOn() << "\n";
  }
}

}  // namespace
