// SPDX-License-Identifier: MIT
// The library's start-up of the local Boolean Daemon, through real processes: a copy of libtev.so
// placed in a test installation is loaded by bin/startup_helper, and bin/fake_daemon_helper,
// copied in as "tevbd", reports how it was started. Tests against the real daemon end every
// daemon they caused by process id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bd_helper.h"
#include "support/daemon_support.h"
#include "support/lock_stake_fixture.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace fs = std::filesystem;
using tevtest::Child;
using tevtest::TempDir;

namespace {

// What a helper run printed, split into its lines.
struct HelperRun {
  std::string out;
  std::string err;
  // What follows "key " on the first line that begins so, or an empty text.
  std::string value(const std::string& key) const {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    }
    return std::string();
  }
  bool has(const std::string& line) const {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }
};

// key value lines of a fake daemon's report; later keys overwrite earlier ones.
std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(tevtest::readFile(path));
  for (std::string line; std::getline(in, line);) {
    size_t blank = line.find(' ');
    out[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return out;
}

enum class Program { kNone, kFake, kUnstartable, kNotExecutable };

void placeProgram(const std::string& path, Program program) {
  fs::create_directories(fs::path(path).parent_path());
  switch (program) {
    case Program::kNone:
      return;
    case Program::kFake:
      fs::copy_file(tevtest::binPath("fake_daemon_helper"), path);
      ::chmod(path.c_str(), 0755);
      return;
    case Program::kUnstartable:
      tevtest::writeFile(path, "neither an ELF file nor a script\n");
      ::chmod(path.c_str(), 0755);
      return;
    case Program::kNotExecutable:
      fs::copy_file(tevtest::binPath("fake_daemon_helper"), path);
      ::chmod(path.c_str(), 0644);
      return;
  }
}

// A test installation: <root>/p/q/lib/libtev.so (a copy of the build's library) with the
// installation's program directory at the configured relative place, plus room for search-path
// directories.
class Installation {
 public:
  Installation() {
    libDir_ = dir_.path() + "/p/q/lib";
    fs::create_directories(libDir_);
    library_ = libDir_ + "/libtev.so";
    fs::copy_file(fs::canonical(TEV_TEST_SHARED_LIB), library_);
  }
  const std::string& library() const { return library_; }
  std::string installedDaemon() const { return libDir_ + "/" TEV_TEST_LIB_TO_BIN "/tevbd"; }
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string report() const { return dir_.file("report"); }

  // Runs startup_helper on this installation's library with the given call.
  // With a library path, the library is loaded through that path (relative to cwd, perhaps)
  // and the helper changes to chdirTo afterwards, when given.
  HelperRun run(const std::string& call, const std::vector<std::string>& env,
                const std::string& cwd = "/", const std::string& library = "",
                const std::string& chdirTo = "") const {
    std::string errFile = dir_.file("stderr");
    std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd, tevtest::binPath("startup_helper"),
                                     "--stderr", errFile};
    if (!chdirTo.empty()) {
      argv.push_back("--chdir");
      argv.push_back(chdirTo);
    }
    argv.push_back(library.empty() ? library_ : library);
    argv.push_back(call);
    std::vector<std::string> fullEnv = {"TEV_FAKE_DAEMON_REPORT=" + report()};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    HelperRun r;
    tevtest::run(argv, &r.out, fullEnv);
    r.err = tevtest::readFile(errFile);
    return r;
  }

  // Waits for a launched fake daemon to report that it detached.
  std::map<std::string, std::string> launchReport() const {
    tevtest::waitUntil([&] { return readReport(report()).count("done") > 0; }, 20000);
    return readReport(report());
  }

 private:
  TempDir dir_;
  std::string libDir_;
  std::string library_;
};

std::string portEnv(int port) { return "TEV_PORTNUM=" + std::to_string(port); }

// A port that nobody listens on, held for no one: the start-up finds no daemon there.
int silentPort() { return tevtest::freePort(); }

}  // namespace

// Where the launch finds the daemon, and that it refuses to find one through a search-path entry
// that depends on the current directory.
TEST(DaemonLaunch, FindsTheDaemonInTheInstallationOrAlongAbsoluteSearchPath) {
  struct Row {
    const char* name;
    Program installed;
    // Search-path directories, relative to the test directory unless they start with '/' or are
    // written as relative entries (kept as they are, looked up from the test directory as cwd).
    std::vector<std::pair<std::string, Program>> searchDirs;
    std::string pathValue;  // PATH, with @ standing for the test directory
    int rc;
    const char* launched;  // "install", a search-path directory, or "" for none
  };
  const std::string notFound =
      "Could not locate the tevbd binary. Please locate and execute it manually.";
  std::vector<Row> rows = {
      {"installed daemon wins over the search path", Program::kFake, {{"pa", Program::kFake}},
       "@/pa", 0, "install"},
      {"search path when the installation has none", Program::kNone, {{"pa", Program::kFake}},
       "/nonexistent:@/pa", 0, "pa"},
      {"non-executable file and directory are passed over", Program::kNone,
       {{"pa", Program::kNotExecutable}, {"pc", Program::kFake}}, "@/pa:@/pb:@/pc", 0, "pc"},
      {"empty and relative entries are never searched", Program::kNone,
       {{"rel", Program::kFake}, {"", Program::kFake}}, "rel::.", TEV_FAILURE, ""},
      {"found nowhere", Program::kNone, {}, "/nonexistent", TEV_FAILURE, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    placeProgram(inst.installedDaemon(), row.installed);
    for (const auto& [dir, program] : row.searchDirs) {
      placeProgram(inst.path(dir.empty() ? "tevbd" : dir + "/tevbd"), program);
    }
    fs::create_directories(inst.path("pb/tevbd"));  // a directory named like the program
    std::string pathValue = row.pathValue;
    for (size_t at; (at = pathValue.find('@')) != std::string::npos;) {
      pathValue.replace(at, 1, inst.path(""));
    }
    HelperRun r = inst.run("launch", {"PATH=" + pathValue}, inst.path(""));
    EXPECT_TRUE(r.has("rc " + std::to_string(row.rc))) << r.out;
    if (row.rc != 0) {
      EXPECT_TRUE(r.has("slot <<" + notFound + ">>")) << r.out;
      EXPECT_FALSE(tevtest::exists(inst.report()));
      continue;
    }
    std::string expected = std::string(row.launched) == "install"
                               ? inst.installedDaemon()
                               : inst.path(std::string(row.launched) + "/tevbd");
    auto report = inst.launchReport();
    EXPECT_EQ(fs::canonical(expected).string(), report["program"]);
    EXPECT_TRUE(r.has("slot unchanged")) << r.out;
  }
}

// The launched program runs in a session of its own, sees nothing of the caller but its
// environment, and is not left as the caller's child.
TEST(DaemonLaunch, DetachesAndInheritsNothing) {
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kFake);
  HelperRun r = inst.run("launch", {});
  ASSERT_TRUE(r.has("rc 0")) << r.out;
  EXPECT_TRUE(r.has("no child left")) << r.out;
  auto report = inst.launchReport();
  ASSERT_EQ(1u, report.count("done")) << tevtest::readFile(inst.report());
  EXPECT_EQ("-daemon", report["args"]);
  EXPECT_EQ("1", report["session_leader"]);
  EXPECT_EQ("0 1 2", report["fds"]) << "a descriptor of the caller was inherited";
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ("/dev/null", report[fd]) << fd;
  EXPECT_EQ("1", report["mask_empty"]) << "the caller's blocked signals were passed on";
  EXPECT_EQ("1", report["sigterm_default"]) << "the caller's ignored SIGTERM was passed on";
  const std::string caller = r.value("caller");
  ASSERT_FALSE(caller.empty()) << r.out;
  EXPECT_NE(caller, report["launcher"]) << "the daemon was the caller's child";
  EXPECT_NE(caller, report["parent"]) << "the daemon is still the caller's child";
}

// The installation is where the library was loaded from, even when it was loaded through a
// relative path and the program changed its directory before initialising: a directory laid out
// like an installation there must not supply the daemon.
TEST(DaemonLaunch, InstallationIsWhereTheLibraryWasLoadedFrom) {
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kFake);
  const std::string stranger = inst.path("stranger/p/q");
  fs::create_directories(stranger + "/lib");
  tevtest::writeFile(stranger + "/lib/libtev.so", "not the library\n");
  placeProgram(stranger + "/lib/" TEV_TEST_LIB_TO_BIN "/tevbd", Program::kFake);
  HelperRun r = inst.run("launch", {"PATH=/nonexistent"}, inst.path("p/q"), "lib/libtev.so",
                         stranger);
  ASSERT_TRUE(r.has("rc 0")) << r.out << r.err;
  auto report = inst.launchReport();
  EXPECT_EQ(fs::canonical(inst.installedDaemon()).string(), report["program"]);
}

// A program that does not detach is not left as the caller's child either (a later
// waitpid(-1) in the application would reap it), and initialisation does not wait for it.
TEST(DaemonLaunch, ProgramThatStaysIsNoChildOfTheCaller) {
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kFake);
  for (const char* call : {"launch", "init"}) {
    SCOPED_TRACE(call);
    ::unlink(inst.report().c_str());
    auto begun = std::chrono::steady_clock::now();
    HelperRun r = inst.run(call, {"TEV_FAKE_DAEMON_STAY=1", portEnv(silentPort())});
    auto took = std::chrono::steady_clock::now() - begun;
    auto report = inst.launchReport();
    pid_t stays = static_cast<pid_t>(std::atoi(report["daemon"].c_str()));
    ASSERT_GT(stays, 0) << tevtest::readFile(inst.report());
    EXPECT_TRUE(tevtest::processRuns(stays));
    EXPECT_TRUE(tevtest::stopProcess(stays));
    EXPECT_TRUE(r.has("rc 0")) << r.out;
    EXPECT_TRUE(r.has("no child left")) << r.out;
    EXPECT_LT(took, std::chrono::seconds(4)) << "the caller waited for the program";
  }
}

TEST(DaemonLaunch, ProgramThatCannotBeStartedIsASystemError) {
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kUnstartable);
  HelperRun r = inst.run("launch", {"PATH=/nonexistent"});
  EXPECT_TRUE(r.has("rc " + std::to_string(TEV_SYSTEM_ERROR))) << r.out;
  EXPECT_TRUE(r.has("slot <<Could not launch tevbd using CreateProcess.")) << r.out;
  EXPECT_TRUE(r.has("no child left")) << r.out;
}

// The service step on POSIX: a daemon counts as running when something accepts on the local
// daemon port, the port TEV_PORTNUM gives.
TEST(DaemonService, RunningWhenTheLocalPortAnswers) {
  Installation inst;
  tevtest::PortHolder answering;
  HelperRun up = inst.run("start", {portEnv(answering.port())});
  EXPECT_TRUE(up.has("rc 0")) << up.out;
  EXPECT_TRUE(up.has("slot unchanged")) << up.out;

  HelperRun down = inst.run("start", {portEnv(silentPort())});
  EXPECT_TRUE(down.has("rc " + std::to_string(TEV_FAILURE))) << down.out;
  EXPECT_NE(std::string::npos,
            down.out.find("slot <<Can't start tevbd service. OpenService failed - Connection "
                          "refused (0x6f)\n>>"))
      << down.out;
}

TEST(DaemonService, InstallationSaysWhyItCannotRegisterOnlyWhereTheDaemonIsInstalled) {
  Installation withDaemon;
  placeProgram(withDaemon.installedDaemon(), Program::kFake);
  HelperRun r = withDaemon.run("install", {"PATH=/nonexistent"});
  EXPECT_NE(std::string::npos, r.out.find("Can't install tevbd service. OpenSCManager failed - "))
      << r.out;
  EXPECT_FALSE(tevtest::exists(withDaemon.report())) << "installing must not start anything";

  Installation without;
  HelperRun quiet = without.run("install", {"PATH=/nonexistent"});
  EXPECT_EQ(std::string::npos, quiet.out.find("Can't install")) << quiet.out;
}

// Initialisation never fails for the daemon, never touches the caller's slot for it, and prints
// a failed launch only where the installation holds the daemon.
TEST(DaemonStartupAtInit, NeverFailsAndPrintsOnlyForACompleteInstallation) {
  struct Row {
    const char* name;
    Program installed;
    Program onSearchPath;
    bool answering;
    const char* printed;
    bool launched;
  };
  std::vector<Row> rows = {
      {"daemon answers: nothing launched", Program::kFake, Program::kNone, true, "", false},
      {"no daemon answers: installed one launched", Program::kFake, Program::kNone, false, "",
       true},
      {"installed daemon cannot start: said on stderr", Program::kUnstartable, Program::kNone,
       false, "Could not launch tevbd using CreateProcess.\n\n", false},
      {"no daemon anywhere: silent", Program::kNone, Program::kNone, false, "", false},
      {"only a broken one on the search path: silent", Program::kNone, Program::kUnstartable,
       false, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    placeProgram(inst.installedDaemon(), row.installed);
    placeProgram(inst.path("pa/tevbd"), row.onSearchPath);
    tevtest::PortHolder answering;
    int port = row.answering ? answering.port() : silentPort();
    HelperRun r = inst.run("init", {portEnv(port), "PATH=" + inst.path("pa")});
    EXPECT_TRUE(r.has("rc 0")) << r.out;
    EXPECT_TRUE(r.has("slot unchanged")) << r.out;
    EXPECT_EQ(row.printed, r.err);
    if (row.launched) {
      EXPECT_EQ("-daemon", inst.launchReport()["args"]);
    } else {
      EXPECT_FALSE(tevtest::exists(inst.report())) << tevtest::readFile(inst.report());
    }
  }
}

// A child forked after its parent initialised initialises again on its first call and, with no
// daemon answering any more, launches one from inside that initialisation: the launch must not
// run the library's own fork handlers there, which wait for the initialisation's lock.
TEST(DaemonStartupAtInit, ForkedChildLaunchesWithoutHanging) {
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kFake);
  HelperRun r = inst.run("fork-init", {portEnv(silentPort()), "PATH=/nonexistent"});
  ASSERT_TRUE(r.has("parent rc 0")) << r.out << r.err;
  ASSERT_TRUE(r.has("child rc 0")) << r.out << r.err;
  EXPECT_EQ("-daemon", inst.launchReport()["args"]);
}

// TEV_NO_DAEMON=1 makes initialisation leave the daemon alone: it neither probes the local port
// nor launches anything. Any other value is no opt-out.
TEST(DaemonStartupAtInit, TevNoDaemonNeitherProbesNorLaunches) {
  struct Row {
    const char* value;
    int probes;
  } rows[] = {{"1", 0}, {"0", 1}, {"", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("TEV_NO_DAEMON=") + row.value);
    Installation inst;
    tevtest::ScriptedPeer peer({tevtest::readFrame()});
    HelperRun r = inst.run("init", {portEnv(peer.port()), std::string("TEV_NO_DAEMON=") + row.value});
    EXPECT_TRUE(r.has("rc 0")) << r.out;
    EXPECT_EQ(row.probes, tevtest::settledConnections(peer));
  }
  Installation inst;
  placeProgram(inst.installedDaemon(), Program::kFake);
  HelperRun r = inst.run("init", {portEnv(silentPort()), "TEV_NO_DAEMON=1", "PATH=/nonexistent"});
  EXPECT_TRUE(r.has("rc 0")) << r.out;
  EXPECT_FALSE(tevtest::exists(inst.report())) << tevtest::readFile(inst.report());
}

// Against the real daemon of this build: the library in the build tree (lib/) finds bin/tevbd.
class RealDaemonStartup : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : tevtest::daemonPidsOnPort(port_)) {
      EXPECT_TRUE(tevtest::stopProcess(pid)) << "daemon " << pid << " would not end";
    }
  }
  std::vector<std::string> argvFor(const std::string& call, bool waitGo) const {
    std::vector<std::string> argv = {tevtest::binPath("startup_helper")};
    if (waitGo) argv.push_back("--wait-go");
    argv.push_back(TEV_TEST_SHARED_LIB);
    argv.push_back(call);
    return argv;
  }
  // True once a daemon on port_ greets as a Boolean Daemon should.
  bool daemonAnswers() {
    tevBdInit();  // first, or it would read TEV_PORTNUM over the port set here
    tevBdProcessPortNum(std::to_string(port_).c_str());
    char* err = nullptr;
    int rc = tevDaemonCheck("localhost", &err);
    tevFree(err);
    tevBdProcessPortNum(std::to_string(tevtest::isolationPort()).c_str());
    return rc == TEV_OK;
  }

  const int port_ = tevtest::freePort();
};

TEST_F(RealDaemonStartup, InitLaunchesTheDaemonOnTheConfiguredPort) {
  Child helper(argvFor("init", false), {portEnv(port_)});
  std::string out = helper.readAll(60);
  EXPECT_EQ(0, tevtest::exitCode(helper.wait()));
  EXPECT_NE(std::string::npos, out.find("rc 0\nslot unchanged\nno child left\n")) << out;
  ASSERT_TRUE(tevtest::waitUntil([&] { return daemonAnswers(); }, 20000));
  auto pids = tevtest::daemonPidsOnPort(port_);
  ASSERT_EQ(1u, pids.size());
  EXPECT_NE(helper.pid(), tevtest::parentOf(pids[0]));

  // A second initialisation finds it running and launches nothing.
  std::string again;
  tevtest::run(argvFor("init", false), &again, {portEnv(port_)});
  EXPECT_NE(std::string::npos, again.find("rc 0\n")) << again;
  EXPECT_EQ(pids, tevtest::daemonPidsOnPort(port_));
}

// Every one of many processes initialising at once may launch a daemon; the daemons that find
// the port taken leave at once, so exactly one remains.
TEST_F(RealDaemonStartup, ManyProcessesAtOnceLeaveExactlyOneDaemon) {
  constexpr int kProcesses = 16;
  std::vector<std::unique_ptr<Child>> helpers;
  for (int i = 0; i < kProcesses; ++i) {
    helpers.push_back(std::make_unique<Child>(argvFor("init", true),
                                              std::vector<std::string>{portEnv(port_)}));
  }
  for (auto& h : helpers) ASSERT_EQ("ready", h->readLine(60));
  for (auto& h : helpers) h->writeLine("go");
  for (auto& h : helpers) {
    std::string out = h->readAll(60);
    EXPECT_EQ(0, tevtest::exitCode(h->wait()));
    EXPECT_NE(std::string::npos, out.find("rc 0\nslot unchanged\nno child left\n")) << out;
  }
  ASSERT_TRUE(tevtest::waitUntil([&] { return daemonAnswers(); }, 20000));
  // Every launch has returned; the daemons that found the port taken leave at once.
  EXPECT_TRUE(tevtest::waitUntil([&] { return tevtest::daemonPidsOnPort(port_).size() == 1; },
                                 20000))
      << tevtest::daemonPidsOnPort(port_).size() << " daemons";
}

// Of the administration tool's commands only run, which holds a lock as an application does,
// may start a daemon on this host; reading and releasing locks start none.
TEST_F(RealDaemonStartup, AdminCommandsLaunchNoDaemon) {
  const std::string tool = tevtest::binPath("tevAdminTool");
  if (!tevtest::exists(tool)) GTEST_SKIP() << "tevAdminTool is not built";
  TempDir dir;
  tevtest::StakeOwner dead = tevtest::selfStakeOwner();
  dead.pid = tevtest::kNeverAPid;
  const std::vector<std::string> env = {portEnv(port_), "TEV_DONT_QUERY_REMOTE_HOSTS="};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", dir.path()},
        {"chain", dir.file("held")},
        {"release", "--dry-run", dir.path()},
        {"release", dir.path()},
        {"release-one", dir.file("held")},
        {"release-one", "--force", dir.file("held")}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    tevtest::writeLockStake(dir.file("held"), {dead});
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    tevtest::RunResult r = tevtest::runCaptured(argv, env);
    EXPECT_EQ(0, r.code) << r.out << r.err;
    // A launch has started its program by the time the call returns.
    EXPECT_TRUE(tevtest::daemonPidsOnPort(port_).empty());
  }
}
