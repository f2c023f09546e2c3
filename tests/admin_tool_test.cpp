// tevAdminTool as an administrator or a script runs it: real processes, real Lock-Stake files,
// a real tevbd for the daemon commands. Remote hosts are never asked about
// (TEV_DONT_QUERY_REMOTE_HOSTS is set empty), and "another host" is a documentation address
// that the tool must refuse before sending anything.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_support.h"
#include "support/lock_stake_fixture.h"
#include "support/test_support.h"
#include "support/tevbd_process.h"
#include "tev/tev.h"

namespace {

using tevtest::RunResult;
using tevtest::StakeOwner;

const std::vector<std::string> kEnv = {"TEV_DONT_QUERY_REMOTE_HOSTS="};

std::string tool() { return tevtest::binPath("tevAdminTool"); }

RunResult admin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tevtest::runCaptured(argv, kEnv);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdminToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tevtest::exists(tool())) GTEST_SKIP() << "tevAdminTool is not built";
    self_ = tevtest::selfStakeOwner();
    dead_.host = self_.host;
    dead_.pid = tevtest::kNeverAPid;
    dead_.creationTime = 1000;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  bool locked(const std::string& name) const { return tevtest::exists(path(name) + ".orvlck"); }

  tevtest::TempDir dir_;
  StakeOwner self_;  // the test process: an owner that lives
  StakeOwner dead_;  // an owner on this host that cannot be alive
};

TEST_F(AdminToolTest, HelpOnEveryLevel) {
  const std::vector<std::vector<std::string>> levels = {
      {"--help"},          {"list", "--help"},          {"release", "--help"},
      {"release-one", "--help"}, {"chain", "--help"},   {"show", "--help"},
      {"daemon", "--help"},  {"daemon", "check", "--help"}, {"daemon", "stop", "--help"},
      {"daemon", "debug", "--help"}, {"daemon", "log", "--help"},
      {"daemon", "log", "start", "--help"}, {"daemon", "log", "stop", "--help"},
      {"daemon", "log", "report", "--help"}, {"run", "--help"},
  };
  for (const auto& level : levels) {
    SCOPED_TRACE(level.front() + " " + level.back());
    RunResult r = admin(level);
    EXPECT_EQ(0, r.code);
    EXPECT_TRUE(contains(r.out, "Usage: tevAdminTool")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit status")) << r.out;
  }
}

TEST_F(AdminToolTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"nonsense"},
      {"list"},
      {"list", "--pid", "abc", dir_.path()},
      {"list", "--pid", "0", dir_.path()},
      {"list", "--pid", "4294967296", dir_.path()},
      {"list", "--ctime", "5", dir_.path()},
      {"list", "--json", "--lines-only", dir_.path()},
      {"release-one"},
      {"daemon"},
      {"daemon", "log"},
      {"daemon", "check", "--port", "70000"},
      {"daemon", "log", "start", "../elsewhere.log"},
      {"run"},
      {"run", path("p")},
      {"run", "--reason", "two\nlines", path("p"), "true"},
      {"run", "-x", path("p"), "true"},
      {"run", path("p"), "--unknown", "true"},
      {"run", "-s", path("p"), "true"},
      {"run", path("p"), "--shared", "true"},
      {"run", "-w", "1", "-n", path("p"), "true"},
      {"run", "-w", "soon", path("p"), "true"},
      {"run", "-w", "-1", path("p"), "true"},
      {"run", "-E", "256", path("p"), "true"},
      {"run", "-c", "true", path("p"), "true"},
      {"run", path("p"), "-c"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& word : row) shown += word + " ";
    SCOPED_TRACE(shown);
    RunResult r = admin(row);
    EXPECT_EQ(2, r.code) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(locked("p"));
}

TEST_F(AdminToolTest, MistypedSubcommandNamesTheOnesThatExist) {
  struct Row {
    std::vector<std::string> args;
    std::string told;
  } rows[] = {
      {{"lst", dir_.path()}, "Did you mean \"list\"?"},
      {{"relase", dir_.path()}, "Did you mean \"release\"?"},
      {{"xyzzy"}, "\"xyzzy\" is no subcommand of tevAdminTool. The subcommands are: list, "
                  "release, release-one, chain (or show), daemon, compat, run."},
      {{"daemon", "chek"}, "Did you mean \"check\"?"},
      {{"daemon", "log", "strat", "x.log"}, "Did you mean \"start\"?"},
      {{}, "needs a subcommand: list, release"},
      {{"daemon", "log"}, "tevAdminTool daemon log needs a subcommand: start, stop, report."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.told);
    RunResult r = admin(row.args);
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(contains(r.err, row.told)) << r.err;
    EXPECT_FALSE(contains(r.err, "A subcommand is required")) << r.err;
  }
}

// The listing is the library's report; the release leaves the live owner's lock and says so in
// its status, and --force releases that one too.
TEST_F(AdminToolTest, ListAndRelease) {
  ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0755));
  tevtest::writeLockStake(path("sub/dead"), {dead_});
  tevtest::writeLockStake(path("live"), {self_});

  RunResult list = admin({"list", dir_.path()});
  EXPECT_EQ(0, list.code) << list.err;
  EXPECT_EQ(0u, list.out.rfind("BEGIN: Edit Locks List\n", 0));
  EXPECT_TRUE(contains(list.out, " " + path("sub/dead") + " " + dead_.host + " " + dead_.login +
                                     " 4000000000 1000 \n"));
  EXPECT_TRUE(contains(list.out, "SUMMARY: A total of 2 Edit Locks were found in the "
                                 "directory hierarchy: " + dir_.path() + "\n"));

  RunResult mine = admin({"list", "--pid", std::to_string(self_.pid), dir_.path()});
  EXPECT_TRUE(contains(mine.out, "SUMMARY: Only one Edit Lock belonging to the processId \"" +
                                     std::to_string(self_.pid) + "\" from host \"" + self_.host +
                                     "\"")) << mine.out;

  RunResult release = admin({"release", dir_.path()});
  EXPECT_EQ(1, release.code) << "the live owner's lock stays";
  EXPECT_TRUE(contains(release.out, "Error releasing lock " + path("live") + ".orvlck . "));
  EXPECT_FALSE(locked("sub/dead"));
  EXPECT_TRUE(locked("live"));

  RunResult force = admin({"release", "--force", dir_.path()});
  EXPECT_EQ(0, force.code) << force.err;
  EXPECT_TRUE(contains(force.out, "SUMMARY: Only one Edit Lock was released in the directory "
                                  "hierarchy: " + dir_.path() + "\n"));
  EXPECT_FALSE(locked("live"));

}

TEST_F(AdminToolTest, ReleaseOne) {
  tevtest::writeLockStake(path("live"), {self_});
  RunResult refused = admin({"release-one", path("live")});
  EXPECT_EQ(1, refused.code);
  EXPECT_TRUE(contains(refused.out, "SUMMARY: Failed to release the Edit Lock\n"));
  EXPECT_TRUE(contains(refused.err, "already locked")) << refused.err;
  RunResult forced = admin({"release-one", "--force", path("live")});
  EXPECT_EQ(0, forced.code);
  EXPECT_TRUE(contains(forced.out, " " + path("live") + "\nEND: Release One Edit Lock.\n"));
  EXPECT_FALSE(locked("live"));
}

TEST_F(AdminToolTest, ChainShowsEveryOwnerAndParsesBack) {
  StakeOwner former;
  former.host = "elsewhere";
  former.pid = 42;
  former.creationTime = -7;
  former.login = "olduser";
  former.reason = "first";
  tevtest::writeLockStake(path("doc"), {self_, former});

  RunResult text = admin({"chain", path("doc")});
  EXPECT_EQ(0, text.code) << text.err;
  EXPECT_TRUE(contains(text.out, "owner 1 of 2 (current):"));
  EXPECT_TRUE(contains(text.out, "owner 2 of 2 (stolen from):"));
  EXPECT_TRUE(contains(text.out, "olduser"));

  RunResult json = admin({"chain", "--json", path("doc")});
  ASSERT_EQ(0, json.code) << json.err;
  nlohmann::json owners = nlohmann::json::parse(json.out);
  ASSERT_EQ(2u, owners.size());
  EXPECT_EQ(self_.host, owners[0]["hostName"]);
  EXPECT_EQ(self_.pid, owners[0]["pid"]);
  EXPECT_EQ(path("doc"), owners[0]["path"]);
  EXPECT_EQ("elsewhere", owners[1]["hostName"]);
  EXPECT_EQ(-7, owners[1]["creationTime"]);
  EXPECT_EQ("first", owners[1]["reason"]);
  for (const char* field : {"stakeVersion", "loginName", "creationTimeReadable", "appIdentifier",
                            "osType", "filePathUsed", "timeLocked"}) {
    EXPECT_TRUE(owners[1][field].is_string()) << field;
  }

  RunResult none = admin({"chain", "--json", path("free")});
  EXPECT_EQ(0, none.code);
  EXPECT_EQ(nlohmann::json::array(), nlohmann::json::parse(none.out));
}

// The lock is held for the life of the command: a contender is refused at once and told who
// holds it, the listing shows the tool as the owner, and the lock is gone when the command ends.
TEST_F(AdminToolTest, RunHoldsTheLockWhileTheCommandRuns) {
  const std::string file = path("plan.dat");
  tevtest::Child holder({tool(), "run", "--reason", "nightly build", file, "--", "sh", "-c",
                         "echo locked; read line; exit 5"},
                        kEnv);
  ASSERT_EQ("locked", holder.readLine());

  RunResult contender = admin({"run", file, "--", "true"});
  EXPECT_EQ(1, contender.code);
  EXPECT_TRUE(contains(contender.err, file + " is locked by " + self_.login + " on " + self_.host +
                                          ", process " + std::to_string(holder.pid())))
      << contender.err;

  RunResult json = admin({"list", "--json", dir_.path()});
  ASSERT_EQ(0, json.code) << json.err;
  nlohmann::json locks = nlohmann::json::parse(json.out);
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ(file, locks[0]["path"]);
  EXPECT_EQ(static_cast<uint32_t>(holder.pid()), locks[0]["pid"]);
  EXPECT_EQ(self_.host, locks[0]["hostName"]);
  EXPECT_EQ("tevAdminTool", locks[0]["appIdentifier"]);
  EXPECT_EQ("nightly build", locks[0]["reason"]);

  holder.writeLine("done");
  EXPECT_EQ(5, tevtest::exitCode(holder.wait()));
  EXPECT_FALSE(locked("plan.dat"));
  EXPECT_EQ(0, admin({"run", file, "true"}).code) << "free again";
}

TEST_F(AdminToolTest, RunPassesTheCommandsStatusOn) {
  struct Row {
    const char* name;
    std::vector<std::string> command;
    int status;
  } rows[] = {
      {"exit status", {"sh", "-c", "exit 7"}, 7},
      {"options of the command without --", {"sh", "-c", "exit 3", "--reason"}, 3},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {"not found", {"/nonexistent/command"}, 127},
      {"cannot be run", {dir_.path()}, 126},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"run", path("f")};
    args.insert(args.end(), row.command.begin(), row.command.end());
    RunResult r = admin(args);
    EXPECT_EQ(row.status, r.code) << r.err;
    EXPECT_FALSE(locked("f"));
  }
}

// The tool's own words are options wherever they stand before COMMAND, and never a path or a
// command: each row's command checks that PATH (and nothing else) is locked while it runs.
TEST_F(AdminToolTest, RunTakesOptionsAsOptions) {
  const std::string p = path("p.dat");
  const std::string check = "test -e " + p + ".orvlck && test ! -e 5.orvlck";
  const std::vector<std::vector<std::string>> rows = {
      {"-w", "5", p, "--", "sh", "-c", check},
      {"-n", p, "sh", "-c", check},
      {p, "-n", "sh", "-c", check},
      {"--wait=5", p, "-E", "9", "sh", "-c", check},
      {"-E", "9", p, "-c", check},
      {p, "--command", check},
      {"--", p, "sh", "-c", check},
      {p, "sh", "-c", check + " && test \"$1\" = -n", "--", "-n"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& word : row) shown += word + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), row.begin(), row.end());
    RunResult r = admin(args);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_FALSE(locked("p.dat"));
    EXPECT_FALSE(tevtest::exists("5.orvlck"));
  }
}

// -E sets the status of a conflict; -w tries again until the holder has gone.
TEST_F(AdminToolTest, RunWaitsForTheLockOrGivesUpWithTheConflictStatus) {
  const std::string p = path("p.dat");
  tevtest::Child holder({tool(), "run", p, "--", "sh", "-c", "echo locked; read line"}, kEnv);
  ASSERT_EQ("locked", holder.readLine());

  RunResult refused = admin({"run", "-E", "75", p, "true"});
  EXPECT_EQ(75, refused.code) << refused.err;
  RunResult timedOut = admin({"run", "-w", "0.2", "-E", "75", p, "true"});
  EXPECT_EQ(75, timedOut.code) << timedOut.err;
  EXPECT_TRUE(contains(timedOut.err, "still held when the wait ran out")) << timedOut.err;

  tevtest::Child waiter({tool(), "run", "-w", "60", p, "-c", "echo got it"}, kEnv);
  // Gives the waiter time to find the lock held; it waits whether or not it has by then.
  EXPECT_EQ("", waiter.readLine(1));
  holder.writeLine("done");
  EXPECT_EQ(0, tevtest::exitCode(holder.wait()));
  EXPECT_EQ("got it", waiter.readLine());
  EXPECT_EQ(0, tevtest::exitCode(waiter.wait()));
  EXPECT_FALSE(locked("p.dat"));
}

// A tool killed outright cannot release the lock; its command must not go on unlocked.
TEST_F(AdminToolTest, RunCommandEndsWhenTheToolIsKilled) {
  tevtest::Child holder({tool(), "run", path("p.dat"), "--", "sh", "-c", "echo $$; exec sleep 60"},
                        kEnv);
  const pid_t command = static_cast<pid_t>(std::stol(holder.readLine()));
  ASSERT_GT(command, 0);
  holder.kill(SIGKILL);
  holder.wait();
  bool ended = tevtest::waitUntil([&] { return !tevtest::processRuns(command); }, 10000);
  if (!ended) tevtest::stopProcess(command);
  EXPECT_TRUE(ended) << "the command outlived the tool that held its lock";
}

// Every error names the path and what to do; the exit status keeps its meaning (2: the path is
// of the wrong kind, 3: it cannot be read).
TEST_F(AdminToolTest, ErrorsNameThePathAndTheWayOut) {
  tevtest::writeFile(path("bad.orvlck"), "no Lock-Stake text\r\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> told;
  } rows[] = {
      {"chain on a Lock-Stake file", {"chain", path("x.orvlck")}, 2,
       {path("x.orvlck") + " is a Lock-Stake file", "Edit Lock on " + path("x") + ": name"}},
      {"run on a directory", {"run", dir_.path(), "true"}, 2,
       {dir_.path() + " is a directory", dir_.path() + "/.lock"}},
      {"release-one of a malformed lock", {"release-one", path("bad")}, 3,
       {path("bad.orvlck") + " is a malformed Lock-Stake file",
        "tevAdminTool release-one --force " + path("bad")}},
      {"chain of a malformed lock", {"chain", path("bad")}, 3,
       {"tevAdminTool release-one --force " + path("bad")}},
      {"list of a missing directory", {"list", path("absent")}, 3,
       {path("absent") + ": No such file or directory"}},
      {"release of a missing directory", {"release", path("absent")}, 3,
       {path("absent") + ": No such file or directory"}},
      {"list of a file", {"list", path("bad.orvlck")}, 2,
       {path("bad.orvlck") + " is not a directory", "tevAdminTool chain"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = admin(row.args);
    EXPECT_EQ(row.code, r.code) << r.err;
    for (const auto& part : row.told) EXPECT_TRUE(contains(r.err, part)) << r.err;
    if (row.args[0] != "release-one") {
      EXPECT_EQ("", r.out);
    }
  }
  EXPECT_TRUE(tevtest::exists(path("bad.orvlck")));
}

// Interrupt and terminate signals sent to the tool reach the command, and the lock is released
// when the command ends from them.
TEST_F(AdminToolTest, RunForwardsSignalsAndReleases) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    tevtest::Child holder({tool(), "run", path("f"), "--", "sh", "-c", "echo ready; exec sleep 60"},
                          kEnv);
    ASSERT_EQ("ready", holder.readLine());
    EXPECT_TRUE(locked("f"));
    holder.kill(signal);
    EXPECT_EQ(128 + signal, tevtest::exitCode(holder.wait()));
    EXPECT_FALSE(locked("f"));
  }
}

TEST_F(AdminToolTest, DaemonOrdersForAnotherHostAreRefused) {
  for (const std::vector<std::string>& order :
       std::vector<std::vector<std::string>>{{"stop"}, {"debug"}, {"log", "stop"},
                                             {"log", "start", "x.log"}}) {
    std::vector<std::string> args = {"daemon"};
    args.insert(args.end(), order.begin(), order.end());
    args.insert(args.end(), {"--host", "192.0.2.1"});
    SCOPED_TRACE(order.front());
    RunResult r = admin(args);
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(contains(r.err, "only from its own host")) << r.err;
    EXPECT_EQ("", r.out);
  }
}

TEST_F(AdminToolTest, DaemonCheckLogAndStop) {
  if (!tevtest::exists(tevtest::binPath("tevbd"))) GTEST_SKIP() << "tevbd is not built";
  tevtest::TevbdProcess daemon(dir_);
  ASSERT_TRUE(daemon.started());
  const std::string port = std::to_string(daemon.port());

  RunResult check = admin({"daemon", "check", "--port", port});
  EXPECT_EQ(0, check.code) << check.err;
  EXPECT_TRUE(contains(check.out, "is running"));

  RunResult start = admin({"daemon", "log", "start", "admin.log", "--port", port});
  EXPECT_EQ(0, start.code) << start.err;
  RunResult report = admin({"daemon", "log", "report", "--port", port});
  EXPECT_EQ(0, report.code) << report.err;
  EXPECT_FALSE(report.out.empty());

  RunResult stop = admin({"daemon", "stop", "--port", port});
  EXPECT_EQ(0, stop.code) << stop.err;
  EXPECT_TRUE(contains(stop.out, "has stopped"));
  EXPECT_EQ(0, daemon.waitExit());

  RunResult gone = admin({"daemon", "check", "--port", port});
  EXPECT_EQ(3, gone.code);
  EXPECT_TRUE(contains(gone.err, "tevbd on ")) << gone.err;
}

}  // namespace
