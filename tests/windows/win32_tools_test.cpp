// SPDX-License-Identifier: MIT
// tevbd.exe and tevAdminTool.exe under Wine: the daemon started as a process of its own on a port
// of this test, asked over loopback, and the tool run on a tree of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/bd_client.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tevtest::Child;

// A loopback port that nothing listened on a moment ago.
int freeLoopbackPort() {
  if (tev::platform::startNetwork() != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  closesocket(s);
  return port;
}

// What a finished tool run gave.
struct ToolRun {
  int code = -1;
  std::string out;
};

ToolRun runProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {}) {
  Child child(argv, env);
  ToolRun run;
  run.out = child.readAll(120);
  run.code = child.wait();
  return run;
}

ToolRun runTool(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), tevtest::binPath("tevAdminTool"));
  return runProgram(args, env);
}

// The same with the tool's standard error, which children inherit from this process's, in a file
// and then in out.
ToolRun runToolWithErrors(std::vector<std::string> args, const std::vector<std::string>& env,
                          const std::string& errorFile) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE errors = CreateFileA(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, errors);
  HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, errors);
  ToolRun run = runTool(std::move(args), env);
  SetStdHandle(STD_ERROR_HANDLE, own);
  CloseHandle(errors);
  run.out += tevtest::readFile(errorFile);
  return run;
}

// path as the system spells it in full, as the daemon reports its log file.
std::string fullPath(const std::string& path) {
  char buffer[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  return n == 0 || n >= sizeof buffer ? path : std::string(buffer, n);
}

std::string creationTimeOf(uint32_t pid) {
  tev::platform::ProcessStart start;
  EXPECT_EQ(0, tev::platform::processStart(pid, &start));
  return std::to_string(static_cast<long>(static_cast<uint32_t>(start.seconds)));
}

// The reply of the daemon on loopback at the port set with processPortNum.
std::string askDaemon(const std::string& request) {
  tev::bd::ReceivedText reply;
  char* err = nullptr;
  int rc = tev::bd::askDaemon("127.0.0.1", request.c_str(), &reply, &err);
  std::string why = err != nullptr ? err : "";
  tevFree(err);
  EXPECT_EQ(TEV_OK, rc) << why;
  return reply != nullptr ? std::string(reply.get()) : std::string();
}

// A daemon of this test: tevbd.exe in the foreground, with its log and pid file in the test's
// temporary folder. It is ended with the test by TerminateProcess (Child's destructor).
class Win32Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    ASSERT_NE(0, port_);
    tev::bd::processPortNum(std::to_string(port_).c_str());
    daemon_ = start();
    ASSERT_EQ("tevbd: listening on port " + std::to_string(port_), daemon_->readLine(60));
  }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{
        tevtest::binPath("tevbd"), "-portnum", std::to_string(port_), "-log-file", logFile(),
        "-log-dir", dir_.path(), "-pid-file", dir_.file("tevbd.pid")});
  }

  std::string logFile() const { return dir_.file("tevbd.log"); }
  std::string logInfo() const { return "LogInfo " + fullPath(logFile()); }

  std::string ask(const std::string& request) { return askDaemon(request); }

  void sendOrder(const std::string& order) {
    char* err = nullptr;
    tev::bd::sendAdminMessage("127.0.0.1", order.c_str(), &err);
    tevFree(err);
  }

  tevtest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> daemon_;
};

TEST_F(Win32Daemon, AnswersProcAliveOverLoopback) {
  const uint32_t self = tev::platform::currentProcessId();
  EXPECT_EQ("Alive", ask("ProcAlive " + std::to_string(self) + " " + creationTimeOf(self)));
  // A process that has ended, with the creation time it had.
  Child helper({tevtest::helperPath(), "creation"});
  auto said = tevtest::parseKeyValues(helper.readLine() + "\n" + helper.readLine() + "\n" +
                                      helper.readLine());
  const std::string pid = said["pid"];
  const std::string created = creationTimeOf(static_cast<uint32_t>(std::stoul(pid)));
  helper.writeLine("");
  EXPECT_EQ(0, helper.wait());
  EXPECT_EQ("NotAlive", ask("ProcAlive " + pid + " " + created));
  // The pid file names the daemon.
  EXPECT_EQ(std::to_string(daemon_->pid()) + "\r\n", tevtest::readFile(dir_.file("tevbd.pid")));
  EXPECT_EQ(logInfo(), ask("ReportLog"));
}

// Windows has no socket diagnostics to tell which user a loopback peer is: every administrative
// request is refused and logged, and the daemon goes on serving.
TEST_F(Win32Daemon, RefusesEveryAdministrativeRequest) {
  sendOrder("Die");
  sendOrder("Debug");
  sendOrder("StartLog other.log");
  sendOrder("StopLog");
  EXPECT_EQ(logInfo(), ask("ReportLog"));
  const std::string log = tevtest::readFile(logFile());
  EXPECT_NE(std::string::npos,
            log.find("every administrative request will be refused: the peer check cannot "
                     "start"))
      << log;
  for (const char* order : {"Die", "Debug", "StartLog", "StopLog"}) {
    EXPECT_NE(std::string::npos, log.find(std::string(order) + " from 127.0.0.1 refused: "))
        << order << "\n" << log;
  }
  EXPECT_FALSE(tevtest::exists(dir_.file("other.log")));
  // The tool says the order was not carried out, and how Windows stops the daemon (on standard
  // error, which cmd.exe joins to the output read here).
  ToolRun stop = runToolWithErrors({"daemon", "stop"}, {"TEV_PORTNUM=" + std::to_string(port_)},
                                   dir_.file("stop.err"));
  EXPECT_EQ(1, stop.code) << stop.out;
  EXPECT_NE(std::string::npos, stop.out.find("sc stop tevbd")) << stop.out;
  EXPECT_EQ(std::string::npos, stop.out.find("systemctl")) << stop.out;
  EXPECT_EQ(logInfo(), ask("ReportLog"));
}

// A second daemon on the same port is refused the port (SO_EXCLUSIVEADDRUSE: on Windows
// SO_REUSEADDR would let it listen beside the first) and ends with status 1. A daemon that has
// ended leaves the port to a new one.
TEST_F(Win32Daemon, PortIsTheFirstDaemonsUntilItEnds) {
  ToolRun second = runProgram({tevtest::binPath("tevbd"), "-portnum", std::to_string(port_)});
  EXPECT_EQ(1, second.code) << second.out;
  const uint32_t self = tev::platform::currentProcessId();
  EXPECT_EQ("Alive", ask("ProcAlive " + std::to_string(self) + " " + creationTimeOf(self)));
  daemon_->kill(9);
  daemon_->wait();
  daemon_ = start();
  EXPECT_EQ("tevbd: listening on port " + std::to_string(port_), daemon_->readLine(60));
  EXPECT_EQ("Alive", ask("ProcAlive " + std::to_string(self) + " " + creationTimeOf(self)));
}

// A tevbd.exe in the foreground on a console of its own ends cleanly on Ctrl+C there: it logs
// that it stopped, removes its pid file and exits with status 0. (Wine 8 raises neither
// Ctrl+Break, which GenerateConsoleCtrlEvent refuses, nor the closing of such a console, which
// has no window there.)
TEST(Win32DaemonConsole, CtrlCEndsTheDaemonCleanly) {
  tevtest::TempDir dir;
  const int port = freeLoopbackPort();
  ASSERT_NE(0, port);
  const std::string log = dir.file("tevbd.log");
  const std::string pidFile = dir.file("tevbd.pid");
  std::string line = "\"" + tevtest::binPath("tevbd") + "\" -portnum " + std::to_string(port) +
                     " -log-file \"" + log + "\" -pid-file \"" + pidFile + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION daemon = {};
  ASSERT_TRUE(CreateProcessA(tevtest::binPath("tevbd").c_str(), &line[0], nullptr, nullptr, FALSE,
                             CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &daemon))
      << GetLastError();
  CloseHandle(daemon.hThread);
  for (int i = 0; i < 600 && !tevtest::exists(pidFile); ++i) Sleep(100);
  ASSERT_TRUE(tevtest::exists(pidFile));
  ToolRun raise = runProgram({tevtest::helperPath(), "ctrl-c", std::to_string(daemon.dwProcessId)});
  EXPECT_EQ(0, raise.code) << raise.out;
  const DWORD waited = WaitForSingleObject(daemon.hProcess, 30000);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(daemon.hProcess, &code);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(daemon.hProcess, 137);
    WaitForSingleObject(daemon.hProcess, INFINITE);
  }
  CloseHandle(daemon.hProcess);
  ASSERT_EQ(WAIT_OBJECT_0, waited) << "the daemon did not end on Ctrl+C";
  EXPECT_EQ(0u, code);
  const std::string logged = tevtest::readFile(log);
  EXPECT_NE(std::string::npos, logged.find("stopping on signal 2")) << logged;
  EXPECT_NE(std::string::npos, logged.find("stopped")) << logged;
  EXPECT_FALSE(tevtest::exists(pidFile));
}

// tevbd.exe beside this program, by the path the system gives the program (a drive letter, as
// the service control manager needs it).
std::string daemonBesideThisProgram() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "tevbd.exe";
}

// A service of this test's own name in the test prefix, deleted again whatever happens: an
// auto-start service would start again with the prefix, and even one started on demand would
// stay registered.
class TestService {
 public:
  TestService(const std::string& name, const std::string& command) {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) return;
    service_ = CreateServiceA(manager_, name.c_str(), ("tev test " + name).c_str(),
                              SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  }
  ~TestService() {
    if (service_ != nullptr) tevtest::stopAndDeleteService(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  SC_HANDLE handle() const { return service_; }

  // Waits at most a minute for the service to reach state; the status last seen.
  SERVICE_STATUS waitFor(DWORD state) { return tevtest::waitForServiceState(service_, state); }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Started by the service control manager, tevbd.exe runs the service dispatcher, reports that it
// runs once the port is open, answers, and stops on the manager's stop with status 0.
TEST(Win32DaemonService, RunsAsAServiceOfTheServiceControlManager) {
  // Two service managers in one prefix share the manager's calls between them, and a service
  // started by one reports to the other: its start fails with error 1053.
  ASSERT_EQ(1, tevtest::processesNamed("services.exe"))
      << "the prefix runs more than one service manager: it was booted twice";
  tevtest::TempDir dir;
  const int port = freeLoopbackPort();
  ASSERT_NE(0, port);
  const std::string serviceLog = fullPath(dir.file("service.log"));
  const std::string name = "tev-test-bd-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(tev::platform::uniqueNumber() % 1000000);
  TestService service(name, "\"" + daemonBesideThisProgram() + "\" -portnum " +
                                std::to_string(port) + " -log-file \"" + serviceLog + "\"");
  ASSERT_NE(nullptr, service.handle()) << GetLastError();
  // Wine's manager starts one service at a time and refuses a start with
  // ERROR_SERVICE_DATABASE_LOCKED when another start (a driver the prefix's devices ask for) has
  // kept it busy for three seconds; nothing was started then, and the start is asked again.
  BOOL started = FALSE;
  DWORD failure = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    started = StartServiceA(service.handle(), 0, nullptr);
    failure = started ? ERROR_SUCCESS : GetLastError();
    if (failure != ERROR_SERVICE_DATABASE_LOCKED) break;
  }
  ASSERT_TRUE(started) << failure << " on " << tevtest::checkedOn();
  SERVICE_STATUS status = service.waitFor(SERVICE_RUNNING);
  ASSERT_EQ(DWORD{SERVICE_RUNNING}, status.dwCurrentState) << "exit " << status.dwWin32ExitCode;
  EXPECT_NE(0u, status.dwControlsAccepted & SERVICE_ACCEPT_STOP);

  tev::bd::processPortNum(std::to_string(port).c_str());
  const uint32_t self = tev::platform::currentProcessId();
  EXPECT_EQ("Alive", askDaemon("ProcAlive " + std::to_string(self) + " " + creationTimeOf(self)));
  EXPECT_EQ("LogInfo " + serviceLog, askDaemon("ReportLog"));

  ASSERT_TRUE(ControlService(service.handle(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  status = service.waitFor(SERVICE_STOPPED);
  EXPECT_EQ(DWORD{SERVICE_STOPPED}, status.dwCurrentState);
  EXPECT_EQ(DWORD{NO_ERROR}, status.dwWin32ExitCode);
  const std::string log = tevtest::readFile(serviceLog);
  EXPECT_NE(std::string::npos, log.find("listening on port " + std::to_string(port))) << log;
  EXPECT_NE(std::string::npos, log.find("stopped")) << log;
}

// What the programs tell a Windows user names Windows' own ways: no Linux path, user, signal,
// shell or service manager.
TEST(Win32ToolTexts, HelpSpeaksOfWindows) {
  const std::vector<std::vector<std::string>> helps = {
      {tevtest::binPath("tevbd"), "--help"},
      {tevtest::binPath("tevAdminTool"), "--help"},
      {tevtest::binPath("tevAdminTool"), "run", "--help"},
      {tevtest::binPath("tevAdminTool"), "daemon", "--help"},
  };
  const std::vector<std::string> linuxWords = {
      "/var/", "root", "SIGTERM", "SIGKILL", "SIGINT", "tevbd.socket", "/bin/sh",
      "PR_SET_PDEATHSIG", "systemctl", "set-user-ID", "open-file limit", "sort -o"};
  for (const auto& argv : helps) {
    ToolRun help = runProgram(argv);
    SCOPED_TRACE(argv.back() + " of " + argv.front());
    EXPECT_EQ(0, help.code) << help.out;
    EXPECT_GT(help.out.size(), 100u) << help.out;
    for (const std::string& word : linuxWords) {
      EXPECT_EQ(std::string::npos, help.out.find(word)) << word << " in:\n" << help.out;
    }
  }
}

// The tool on a tree of this test, without any daemon: the owners are processes of this host.
class Win32AdminTool : public ::testing::Test {
 protected:
  std::unique_ptr<Child> holdLock(const std::string& path) {
    auto holder =
        std::make_unique<Child>(std::vector<std::string>{tevtest::helperPath(), "editlock", path});
    auto said = tevtest::parseKeyValues(holder->readLine() + "\n" + holder->readLine());
    EXPECT_EQ("0", said["rc"]);
    return holder;
  }

  tevtest::TempDir dir_;
};

TEST_F(Win32AdminTool, ListChainAndReleaseATree) {
  const std::string held = dir_.file("held.txt");
  const std::string ended = dir_.file("ended.txt");
  tevtest::writeFile(held, "x");
  tevtest::writeFile(ended, "x");
  auto holder = holdLock(held);
  auto leaver = holdLock(ended);
  leaver->kill(9);
  leaver->wait();
  leaver.reset();

  ToolRun list = runTool({"list", dir_.path()});
  EXPECT_EQ(0, list.code) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("held.txt")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("ended.txt")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find(std::to_string(holder->pid()))) << list.out;

  ToolRun chain = runTool({"chain", held});
  EXPECT_EQ(0, chain.code) << chain.out;
  EXPECT_NE(std::string::npos, chain.out.find(std::to_string(holder->pid()))) << chain.out;
  EXPECT_NE(std::string::npos, chain.out.find("win32")) << chain.out;

  // Only the lock of the ended process goes; the live one is kept, which status 1 tells.
  ToolRun release = runTool({"release", dir_.path()});
  EXPECT_EQ(1, release.code) << release.out;
  EXPECT_NE(std::string::npos, release.out.find("Only one Edit Lock was released")) << release.out;
  EXPECT_FALSE(tevtest::exists(ended + ".orvlck"));
  EXPECT_TRUE(tevtest::exists(held + ".orvlck"));
  holder->writeLine("");
  holder->wait();
}

// A listing joins the names it finds in the form of the tree's path: backslashes after a path
// written with them, forward slashes after one written with those only. (The text report keeps
// a backslash as it is: only control bytes are escaped.)
TEST_F(Win32AdminTool, ListJoinsNamesInTheFormOfTheTree) {
  const std::string top = dir_.path();
  ASSERT_EQ(std::string::npos, top.find('/'));
  ASSERT_TRUE(CreateDirectoryA((top + "\\sub").c_str(), nullptr));
  const std::string file = top + "\\sub\\a.dat";
  tevtest::writeFile(file, "x");
  auto holder = holdLock(file);
  std::string forward = top;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  for (const auto& [tree, listed] : {std::pair<std::string, std::string>{top, file},
                                     {forward, forward + "/sub/a.dat"}}) {
    ToolRun list = runTool({"list", "--noheadings", "--output", "PATH", tree});
    EXPECT_EQ(0, list.code) << list.out;
    EXPECT_TRUE(list.out == listed + "\r\n" || list.out == listed + "\n") << listed << " in:\n"
                                                                      << list.out;
  }
  holder->writeLine("");
  holder->wait();
}

// run holds the lock while the command runs, passes its exit code on and releases the lock.
TEST_F(Win32AdminTool, RunPassesTheExitCodeOn) {
  const std::string path = dir_.file("run.txt");
  tevtest::writeFile(path, "x");
  ToolRun program = runTool({"run", path, tevtest::helperPath(), "exit", "7"});
  EXPECT_EQ(7, program.code) << program.out;
  EXPECT_FALSE(tevtest::exists(path + ".orvlck"));
  // A shell command line through cmd.exe, quotes and all.
  ToolRun shell = runTool({"run", path, "-c", "echo \"quoted text\" & exit 5"});
  EXPECT_EQ(5, shell.code) << shell.out;
  EXPECT_NE(std::string::npos, shell.out.find("\"quoted text\"")) << shell.out;
  EXPECT_FALSE(tevtest::exists(path + ".orvlck"));
  // A command that does not exist.
  ToolRun missing = runTool({"run", path, dir_.file("no-such-program.exe")});
  EXPECT_EQ(127, missing.code) << missing.out;
  EXPECT_FALSE(tevtest::exists(path + ".orvlck"));
  // A lock held by a live process is refused to run.
  auto holder = holdLock(path);
  ToolRun refused = runTool({"run", path, tevtest::helperPath(), "exit", "0"});
  EXPECT_EQ(1, refused.code) << refused.out;
  holder->writeLine("");
  holder->wait();
}

// A tool ended from outside (TerminateProcess, as a killed one) takes the command with it: the
// job object it runs in ends with the tool's last handle.
TEST_F(Win32AdminTool, CommandEndsWithTheTool) {
  const std::string path = dir_.file("ends.txt");
  tevtest::writeFile(path, "x");
  // The command is a helper holding a lock of its own on another file, which tells its pid.
  const std::string other = dir_.file("other.txt");
  tevtest::writeFile(other, "x");
  Child tool({tevtest::binPath("tevAdminTool"), "run", path, tevtest::helperPath(), "editlock",
              other});
  auto said = tevtest::parseKeyValues(tool.readLine() + "\n" + tool.readLine());
  ASSERT_EQ("0", said["rc"]);
  const uint32_t command = static_cast<uint32_t>(std::stoul(said["pid"]));
  EXPECT_NE(tev::platform::ProcessPresence::kGone, tev::platform::probeProcess(command));
  tool.kill(9);
  tool.wait();
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, command);
  if (process != nullptr) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 30000)) << "on " << tevtest::checkedOn();
    CloseHandle(process);
  }
}

}  // namespace
