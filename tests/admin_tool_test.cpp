// SPDX-License-Identifier: MIT
// tevAdminTool as an administrator or a script runs it: real processes, real Lock-Stake files,
// a real tevbd for the daemon commands. Remote hosts are never asked about
// (TEV_DONT_QUERY_REMOTE_HOSTS is set empty), and "another host" is a documentation address
// that the tool must refuse before sending anything.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_support.h"
#include "support/lock_stake_fixture.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"
#include "support/tevbd_process.h"
#include "tev/tev.h"

namespace {

using tevtest::RunResult;
using tevtest::StakeOwner;

// The entry has an "=" and nothing after it, which makes the variable present but empty; askingEnv
// passes the bare name instead when a test wants questions sent.
const std::vector<std::string> kEnv = {"TEV_DONT_QUERY_REMOTE_HOSTS="};

std::string tool() { return tevtest::binPath("tevAdminTool"); }

// Adds kEnv to every run, so a test that wants a remote host asked has to call runCaptured itself
// with askingEnv.
RunResult admin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tevtest::runCaptured(argv, kEnv);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of text that pass keep.
std::vector<std::string> linesWhere(const std::string& text,
                                    const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (keep(line)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  return linesWhere(text, [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

std::vector<std::string> linesEndingWith(const std::string& text, const std::string& suffix) {
  return linesWhere(text, [&](const std::string& line) {
    return line.size() >= suffix.size() &&
           line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// The "locks" of a JSON document, which names its schema version and the command.
nlohmann::json locksOf(const RunResult& r, const std::string& command) {
  nlohmann::json document = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(document.is_object()) << r.out;
  if (!document.is_object()) return nlohmann::json::array();
  EXPECT_EQ(2, document["schemaVersion"]) << r.out;
  EXPECT_EQ(command, document["command"]) << r.out;
  return document["locks"];
}

// The value of each lock's column in a listing of dir with "--output PATH,column": path -> value.
std::map<std::string, std::string> columnByPath(const std::string& dir, const std::string& column,
                                                std::vector<std::string> env = kEnv) {
  RunResult r = tevtest::runCaptured(
      {tool(), "list", "--raw", "--noheadings", "--output", "PATH," + column, dir}, env);
  EXPECT_TRUE(r.code == 0 || r.code == 3) << r.err;
  std::map<std::string, std::string> out;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    const size_t blank = line.find(' ');
    EXPECT_NE(std::string::npos, blank) << line;
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

class AdminToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no body sees self_
    // and dead_ unfilled.
    if (!tevtest::exists(tool())) GTEST_SKIP() << "tevAdminTool is not built";
    self_ = tevtest::selfStakeOwner();
    // dead_ shares this host's name, so its state can be told from the local process table. Its
    // pid and creation time show up in expected lines as "4000000000 1000"; the login keeps its
    // default and is read from dead_ there.
    dead_.host = self_.host;
    dead_.pid = tevtest::kNeverAPid;
    dead_.creationTime = 1000;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Looks for the Lock-Stake file beside the path, for example "live.orvlck" for "live". The
  // locked path itself need not exist, and in most tests here it does not.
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
    // Front and back together tell the rows apart except where both match, so the trace for
    // "daemon log start" reads "daemon --help", as do its neighbours.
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
      {"--bogus"},
      {"--bogus", "list", dir_.path()},
      {"daemon", "--bogus", "check"},
      {"list"},
      {"list", "--pid", "abc", dir_.path()},
      {"list", "--pid", "0", dir_.path()},
      {"list", "--pid", "4294967296", dir_.path()},
      {"list", "--ctime", "5", dir_.path()},
      {"list", "--json", "--lines-only", dir_.path()},
      {"list", "--timeout", "0", dir_.path()},
      {"list", "--timeout", "soon", dir_.path()},
      {"list", "--output", "BOGUS", dir_.path()},
      {"list", "--output", "", dir_.path()},
      {"list", "--output", "PATH,,PID", dir_.path()},
      {"list", "--output", "PATH,", dir_.path()},
      {"list", "--raw", "--json", dir_.path()},
      {"list", "--noheadings", "-0", dir_.path()},
      {"list", "--output", "PATH", "--lines-only", dir_.path()},
      {"list", "--older-than", "5", dir_.path()},
      {"list", "--older-than", "5x", dir_.path()},
      {"list", "--older-than", "h", dir_.path()},
      {"list", "--older-than", "-1h", dir_.path()},
      {"list", "--older-than", "1h30", dir_.path()},
      {"list", "--older-than", "36501d", dir_.path()},
      {"list", "--older-than", "99999999999999999999s", dir_.path()},
      {"list", "--user", "4000000000", dir_.path()},
      {"release", "--older-than", "soon", dir_.path()},
      {"release", "--user", "4000000000", dir_.path()},
      {"daemon", "check", "--timeout", "3601"},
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
    EXPECT_EQ(0u, r.err.rfind("tevAdminTool: ", 0)) << r.err;
    // An unknown option is named as one, not taken for a missing subcommand.
    if (!row.empty() && row[0] == "--bogus") {
      EXPECT_TRUE(contains(r.err, "\"--bogus\" is no option of tevAdminTool")) << r.err;
      EXPECT_FALSE(contains(r.err, "needs a subcommand")) << r.err;
    }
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
  // The rows cover a near miss, a word close to nothing, and no word at all, on the top level and
  // inside "daemon" and "daemon log". A near miss gets one suggestion; "xyzzy" gets the whole
  // list.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.told);
    RunResult r = admin(row.args);
    EXPECT_EQ(2, r.code);
    EXPECT_TRUE(contains(r.err, row.told)) << r.err;
    // The general message must not stand in for the one that names the choices, nor appear next to
    // it.
    EXPECT_FALSE(contains(r.err, "A subcommand is required")) << r.err;
  }
}

// The listing is a table with a header row and a SUMMARY line; the release leaves the live
// owner's lock and says so in its status, and --force releases that one too.
TEST_F(AdminToolTest, ListAndRelease) {
  ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0755));
  tevtest::writeLockStake(path("sub/dead"), {dead_});
  tevtest::writeLockStake(path("live"), {self_});

  RunResult list = admin({"list", dir_.path()});
  EXPECT_EQ(0, list.code) << list.err;
  EXPECT_EQ(0u, list.out.rfind("USER ", 0)) << list.out;
  EXPECT_TRUE(contains(list.out.substr(0, list.out.find('\n')), " STATUS PATH")) << list.out;
  EXPECT_EQ(4u, linesStartingWith(list.out, "").size()) << list.out;
  EXPECT_TRUE(contains(list.out, "\nSUMMARY: A total of 2 Edit Locks were found in the "
                                 "directory hierarchy: " + dir_.path() + "\n"));
  RunResult row = admin({"list", "--noheadings", "--output", "path,host,user,pid,ctime,status",
                         path("sub")});
  EXPECT_EQ(path("sub/dead") + " " + dead_.host + " " + dead_.login + " 4000000000 1000 DEAD\n",
            row.out);

  RunResult mine = admin({"list", "--pid", std::to_string(self_.pid), dir_.path()});
  EXPECT_TRUE(contains(mine.out, "SUMMARY: Only one Edit Lock belonging to the processId \"" +
                                     std::to_string(self_.pid) + "\" from host \"" + self_.host +
                                     "\"")) << mine.out;

  RunResult release = admin({"release", dir_.path()});
  EXPECT_EQ(1, release.code) << "the live owner's lock stays";
  EXPECT_TRUE(contains(release.out, " " + path("live") + " " + self_.host + " " + self_.login +
                                        " " + std::to_string(self_.pid) + " " +
                                        std::to_string(self_.creationTime) +
                                        " ALIVE left in place: its owner lives (release --force "
                                        "releases it)\n"))
      << release.out;
  EXPECT_FALSE(contains(release.out, "Error releasing")) << release.out;
  EXPECT_FALSE(locked("sub/dead"));
  EXPECT_TRUE(locked("live"));

  RunResult force = admin({"release", "--force", dir_.path()});
  EXPECT_EQ(0, force.code) << force.err;
  EXPECT_TRUE(contains(force.out, "SUMMARY: Only one Edit Lock was released in the directory "
                                  "hierarchy: " + dir_.path() + "\n"));
  EXPECT_FALSE(locked("live"));

}

// An IPv4 address of this machine that is no loopback one, or an empty text. A loopback address
// names every host, so a stake that records one is never asked about.
std::string ownOutsideAddress() {
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  for (struct ifaddrs* at = all; at != nullptr && found.empty(); at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// Owners on a host whose daemon a test plays: an address of this machine is not this host's own
// name, so the tool asks the daemon on it, at the port the tool is given.
std::vector<StakeOwner> remoteOwners(const std::string& host, const std::vector<uint32_t>& pids) {
  std::vector<StakeOwner> owners;
  for (uint32_t pid : pids) {
    StakeOwner o;
    o.host = host;
    o.pid = pid;
    o.creationTime = 1000;
    owners.push_back(o);
  }
  return owners;
}

// The played daemon listens on the remote host's address only: the tool must not take the empty
// loopback port for a local daemon to launch.
std::vector<std::string> askingEnv(int port) {
  return {"TEV_DONT_QUERY_REMOTE_HOSTS", "TEV_PORTNUM=" + std::to_string(port), "TEV_NO_DAEMON=1"};
}

int procAliveQuestions(const tevtest::ScriptedPeer& peer) {
  int n = 0;
  // The blank after the word keeps out frames whose first word is merely longer. Frames of other
  // kinds, such as a version exchange, are not counted.
  for (const auto& f : peer.frames()) n += f.rfind("ProcAlive ", 0) == 0 ? 1 : 0;
  return n;
}


// An owner whose host's daemon is down: release-one and run leave the lock, fail with status 3
// and name the host and the port that refused.
TEST_F(AdminToolTest, OwnerHostThatCannotBeAskedIsNamedWithItsPort) {
  const std::string host = ownOutsideAddress();
  if (host.empty()) GTEST_SKIP() << "SKIPPED: this machine has no address besides loopback";
  const int port = tevtest::freePort();  // nothing listens on it
  tevtest::writeLockStake(path("held"), remoteOwners(host, {101}));
  const std::string named = "Connection refused (tevbd on host \"" + host + "\", port " +
                            std::to_string(port) + ")";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"release-one", path("held")}, {"run", path("held"), "true"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = tevtest::runCaptured(argv, askingEnv(port));
    EXPECT_EQ(3, r.code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, named)) << r.err;
    EXPECT_TRUE(locked("held"));
  }
}

// --timeout is the bound of each question, over TEV_TIMEOUT: a daemon that takes the question
// and never answers costs the option's bound, not the variable's hour.
TEST_F(AdminToolTest, TimeoutOptionBoundsEachQuestion) {
  const std::string host = ownOutsideAddress();
  if (host.empty()) GTEST_SKIP() << "SKIPPED: this machine has no address besides loopback";
  tevtest::ScriptedPeer silent({tevtest::sendFrame("TevBoolVersion 1"), tevtest::readFrame(),
                                tevtest::hold()},
                               host);
  tevtest::writeLockStake(path("held"), remoteOwners(host, {101}));
  std::vector<std::string> env = askingEnv(silent.port());
  env.push_back("TEV_TIMEOUT=3600");
  RunResult r = tevtest::runCaptured(
      {tool(), "list", "--timeout", "0.2", "--noheadings", "-o", "STATUS", dir_.path()}, env);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_EQ("UNKNOWN\n", r.out);
}

// Within one walk an owner is asked about once, and a host whose daemon could not be asked is
// not asked again: its owners' locks all stay, with the first failure's text.
TEST_F(AdminToolTest, ReleaseAsksEachOwnerAndEachFailedHostOnce) {
  const std::string host = ownOutsideAddress();
  if (host.empty()) GTEST_SKIP() << "SKIPPED: this machine has no address besides loopback";
  const auto owners = remoteOwners(host, {101, 102, 103, 104});
  {
    tevtest::ScriptedPeer alive({tevtest::sendFrame("TevBoolVersion 1"), tevtest::readFrame(),
                                 tevtest::sendFrame("Alive")},
                                host);
    tevtest::writeLockStake(path("a"), {owners[0]});
    tevtest::writeLockStake(path("b"), {owners[0]});
    tevtest::writeLockStake(path("c"), {owners[1]});
    RunResult r = tevtest::runCaptured({tool(), "release", dir_.path()}, askingEnv(alive.port()));
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_EQ(3u, linesEndingWith(r.out, " ALIVE left in place: its owner lives (release --force "
                                         "releases it)").size())
        << r.out;
    EXPECT_EQ(2, procAliveQuestions(alive)) << "one question per owner";
  }
  {
    // A daemon that takes the question and goes without an answer.
    tevtest::ScriptedPeer gone({tevtest::sendFrame("TevBoolVersion 1"), tevtest::readFrame()},
                               host);
    tevtest::writeLockStake(path("d"), {owners[2]});
    tevtest::writeLockStake(path("e"), {owners[3]});
    RunResult r = tevtest::runCaptured({tool(), "release", dir_.path()}, askingEnv(gone.port()));
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_EQ(1, procAliveQuestions(gone)) << "one question for the host";
    std::vector<std::string> refusals =
        linesEndingWith(r.out, " left in place: whether its owner lives cannot be told");
    ASSERT_EQ(5u, refusals.size()) << r.out;
  }
  {
    // A listing asks as a release does.
    tevtest::ScriptedPeer alive({tevtest::sendFrame("TevBoolVersion 1"), tevtest::readFrame(),
                                 tevtest::sendFrame("NotAlive")},
                                host);
    RunResult r = tevtest::runCaptured({tool(), "list", "-n", "-o", "STATUS", dir_.path()},
                                       askingEnv(alive.port()));
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(5u, linesStartingWith(r.out, "DEAD").size()) << r.out;
    EXPECT_EQ(4, procAliveQuestions(alive)) << "one question per owner";
  }
  for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(locked(name)) << name;
}

// A release narrowed by --user, --app or --older-than asks nothing about the owners of the locks
// it leaves alone, and a listing neither.
TEST_F(AdminToolTest, NarrowedWalksAskOnlyAboutWhatTheySelect) {
  const std::string host = ownOutsideAddress();
  if (host.empty()) GTEST_SKIP() << "SKIPPED: this machine has no address besides loopback";
  tevtest::writeLockStake(path("theirs"), remoteOwners(host, {101}));
  const std::vector<std::vector<std::string>> rows = {
      {"release", "--user", "someone-else"},
      {"release", "--dry-run", "--app", "another-app"},
      {"release", "--json", "--older-than", "3d"},
      {"list", "--user", "someone-else"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row));
    tevtest::ScriptedPeer alive({tevtest::sendFrame("TevBoolVersion 1"), tevtest::readFrame(),
                                 tevtest::sendFrame("NotAlive")},
                                host);
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), row.begin(), row.end());
    argv.push_back(dir_.path());
    RunResult r = tevtest::runCaptured(argv, askingEnv(alive.port()));
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ(0, procAliveQuestions(alive)) << r.out;
    EXPECT_TRUE(locked("theirs"));
  }
}

std::string fromBase64(const std::string& text) {
  const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = digits.find(c);
    if (v == std::string::npos) break;
    group = (group << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

// A name with a blank, a line end and a byte that is no UTF-8: one line in the text report,
// the blank as it is, the exact bytes in JSON.
TEST_F(AdminToolTest, TextEscapesNamesAndJsonKeepsTheirBytes) {
  const std::string name = "a b\nc\xff";
  const std::string shownName = "a b\\nc\\377";
  tevtest::writeLockStake(path(name), {dead_});

  RunResult list = admin({"list", "-n", "-o", "PATH,HOST,USER,PID,CTIME,STATUS", dir_.path()});
  EXPECT_EQ(0, list.code) << list.err;
  EXPECT_EQ(dir_.path() + "/" + shownName + " " + dead_.host + " " + dead_.login +
                " 4000000000 1000 DEAD\n",
            list.out);

  RunResult chain = admin({"chain", path(name)});
  EXPECT_TRUE(contains(chain.out, "Edit Lock on " + dir_.path() + "/" + shownName + ": 1 owner\n"))
      << chain.out;

  RunResult json = admin({"list", "--json", dir_.path()});
  ASSERT_EQ(0, json.code) << json.err;
  nlohmann::json locks = locksOf(json, "list");
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ(path(name), fromBase64(locks[0]["pathBase64"].get<std::string>()));
  EXPECT_EQ(path("a b\nc\xef\xbf\xbd"), locks[0]["path"]) << "U+FFFD for the stray byte";
  EXPECT_FALSE(locks[0].contains("loginNameBase64")) << "a UTF-8 text has no second field";
}

// -0 gives each locked path as recorded, ended by a NUL byte: names with blanks and line ends
// come through whole.
TEST_F(AdminToolTest, ListNulSeparatedGivesTheExactPaths) {
  const std::vector<std::string> names = {"a b", "c\nd", "sub/e\xff"};
  ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0755));
  for (const auto& name : names) tevtest::writeLockStake(path(name), {dead_});
  RunResult r = admin({"list", "-0", dir_.path()});
  EXPECT_EQ(0, r.code) << r.err;
  std::vector<std::string> listed;
  for (size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1) {
    listed.push_back(r.out.substr(at, end - at));
  }
  EXPECT_EQ('\0', r.out.empty() ? 'x' : r.out.back());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(path(name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listed);
  EXPECT_EQ(2, admin({"list", "-0", "--json", dir_.path()}).code);
}

// How each kind of byte shows in a lock line: control bytes and bytes that are no UTF-8 escaped,
// everything else as it is.
TEST_F(AdminToolTest, TextEscapesEveryKindOfByte) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string shown;
  } rows[] = {
      {"tab", "t\there", "t\\there"},
      {"blanks", "two  blanks ", "two  blanks "},
      {"backslash", "b\\s", "b\\s"},
      {"escape sequence", "e\x1b[31m", "e\\033[31m"},
      {"delete", "d\x7f", "d\\177"},
      {"carriage return", "r\r", "r\\r"},
      {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"C1 control", "c\xc2\x85", "c\\302\\205"},
      {"overlong slash", "o\xc0\xaf", "o\\300\\257"},
      {"surrogate", "s\xed\xa0\x80", "s\\355\\240\\200"},
      {"U+10FFFF", "m\xf4\x8f\xbf\xbf", "m\xf4\x8f\xbf\xbf"},
      {"above U+10FFFF", "a\xf4\x90\x80\x80", "a\\364\\220\\200\\200"},
      {"cut sequence", "x\xe2\x82", "x\\342\\202"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tevtest::TempDir tree;
    tevtest::writeLockStake(tree.file(row.bytes), {dead_});
    RunResult r = admin({"list", "--lines-only", tree.path()});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(" " + tree.path() + "/" + row.shown + " " + dead_.host + " " + dead_.login +
                  " 4000000000 1000 DEAD\n",
              r.out);
  }
}

// Whether each holder lives, as a last column and a JSON field.
TEST_F(AdminToolTest, ListShowsWhetherEachOwnerLives) {
  StakeOwner remote = dead_;
  remote.host = "elsewhere";  // not to be asked: TEV_DONT_QUERY_REMOTE_HOSTS is empty
  tevtest::writeLockStake(path("live"), {self_});
  tevtest::writeLockStake(path("dead"), {dead_});
  tevtest::writeLockStake(path("remote"), {remote});
  const std::map<std::string, std::string> expected = {
      {"live", "ALIVE"}, {"dead", "DEAD"}, {"remote", "UNKNOWN"}};

  const std::map<std::string, std::string> listed = columnByPath(dir_.path(), "STATUS");
  RunResult json = admin({"list", "--json", dir_.path()});
  ASSERT_EQ(0, json.code) << json.err;
  nlohmann::json locks = locksOf(json, "list");
  ASSERT_EQ(3u, locks.size());
  for (const auto& lock : locks) {
    const std::string name = lock["path"].get<std::string>().substr(dir_.path().size() + 1);
    SCOPED_TRACE(name);
    EXPECT_EQ(expected.at(name), lock["status"]);
    ASSERT_EQ(1u, listed.count(path(name)));
    EXPECT_EQ(expected.at(name), listed.at(path(name)));
  }
}

// Locks the other system's build recorded under this host's name: their owners' liveness cannot
// be told here, so the listing shows UNKNOWN with the reason once, a release of the dead owners'
// locks leaves them (whether the pid is live or dead in this process table), and only a forced
// release removes them. The same dead owner recorded by this system's build is released.
TEST_F(AdminToolTest, OwnersTheOtherSystemsBuildRecordedHereAreUnknown) {
  StakeOwner liveThere = self_, deadThere = dead_;
  liveThere.osType = deadThere.osType = "win32";
  tevtest::writeLockStake(path("liveThere"), {liveThere});
  tevtest::writeLockStake(path("deadThere"), {deadThere});
  tevtest::writeLockStake(path("deadHere"), {dead_});
  const std::map<std::string, std::string> expected = {
      {"liveThere", "UNKNOWN"}, {"deadThere", "UNKNOWN"}, {"deadHere", "DEAD"}};
  const std::string reason = "written by the win32 build on this host";

  RunResult list = admin({"list", dir_.path()});
  EXPECT_EQ(0, list.code) << list.err;
  EXPECT_EQ(1u, linesStartingWith(list.err, "").size()) << list.err;
  EXPECT_TRUE(contains(list.err, reason)) << list.err;
  const std::map<std::string, std::string> listed = columnByPath(dir_.path(), "STATUS");
  RunResult json = admin({"list", "--json", dir_.path()});
  ASSERT_EQ(0, json.code) << json.err;
  for (const auto& lock : locksOf(json, "list")) {
    const std::string name = lock["path"].get<std::string>().substr(dir_.path().size() + 1);
    SCOPED_TRACE(name);
    EXPECT_EQ(expected.at(name), lock["status"]);
    EXPECT_EQ(expected.at(name) == "UNKNOWN", contains(lock.value("statusError", ""), reason));
    ASSERT_EQ(1u, listed.count(path(name)));
    EXPECT_EQ(expected.at(name), listed.at(path(name)));
  }

  RunResult one = admin({"release-one", path("deadThere")});
  EXPECT_EQ(1, one.code);
  EXPECT_TRUE(contains(one.err, reason)) << one.err;
  RunResult release = admin({"release", dir_.path()});
  EXPECT_EQ(1, release.code) << release.out;
  EXPECT_TRUE(locked("liveThere"));
  EXPECT_TRUE(locked("deadThere"));
  EXPECT_FALSE(locked("deadHere"));
  RunResult force = admin({"release", "--force", dir_.path()});
  EXPECT_EQ(0, force.code) << force.err;
  EXPECT_FALSE(locked("liveThere"));
  EXPECT_FALSE(locked("deadThere"));
}

// A dry run says for each lock what a release would do, and leaves every file as it was.
TEST_F(AdminToolTest, ReleaseDryRunChangesNothing) {
  tevtest::writeLockStake(path("live"), {self_});
  tevtest::writeLockStake(path("dead"), {dead_});
  // The name alone makes this a lock for the walk; its text cannot be read as an owner. It is the
  // third of the "3 Edit Locks" below.
  tevtest::writeFile(path("bad.orvlck"), "no Lock-Stake text\r\n");
  // The dead owner's lock is the one a real release would remove, so its bytes are kept to show
  // later that it was not rewritten either.
  const std::string before = tevtest::readFile(path("dead.orvlck"));

  RunResult dry = admin({"release", "--dry-run", dir_.path()});
  // The status is that of the release it stands for: 1 while locks would stay, and 0 with --force
  // below, where all three would go.
  EXPECT_EQ(1, dry.code) << "some locks would stay";
  EXPECT_EQ(1u, linesStartingWith(dry.out, " " + path("dead") + " ").size()) << dry.out;
  EXPECT_TRUE(contains(dry.out, " DEAD would be released\n")) << dry.out;
  EXPECT_TRUE(contains(dry.out, " ALIVE would be left in place: its owner lives")) << dry.out;
  EXPECT_TRUE(contains(dry.out, path("bad") + " HAS MALFORMED LOCK STAKE!!! would be left in "
                                               "place")) << dry.out;
  EXPECT_TRUE(contains(dry.out, "SUMMARY (dry run): 1 of 3 Edit Locks would be released in the "
                                "directory hierarchy: " + dir_.path() + "\n")) << dry.out;

  RunResult forced = admin({"release", "--dry-run", "--force", dir_.path()});
  EXPECT_EQ(0, forced.code) << forced.err;
  EXPECT_TRUE(contains(forced.out, "SUMMARY (dry run): 3 of 3 Edit Locks would be released"))
      << forced.out;

  for (const char* name : {"live", "dead", "bad"}) EXPECT_TRUE(locked(name)) << name;
  EXPECT_EQ(before, tevtest::readFile(path("dead.orvlck")));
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

  // Nothing to release is said as such, never as a release.
  RunResult none = admin({"release-one", path("live")});
  EXPECT_EQ(0, none.code) << none.err;
  EXPECT_EQ("There is no Edit Lock on " + path("live") + ": nothing to release.\n", none.out);
  RunResult nowhere = admin({"release-one", path("no/such/dir/x")});
  EXPECT_EQ(3, nowhere.code);
  EXPECT_FALSE(contains(nowhere.out, "Successfully")) << nowhere.out;
  EXPECT_TRUE(contains(nowhere.err, "the directory " + path("no/such/dir") + " does not exist"))
      << nowhere.err;
}

// Sets the modification time of path secondsAhead from now.
void dateAhead(const std::string& path, int64_t secondsAhead) {
  struct timespec times[2];
  ASSERT_EQ(0, ::clock_gettime(CLOCK_REALTIME, &times[0]));
  times[0].tv_sec += secondsAhead;
  times[1] = times[0];
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// A file that names no owner is removed by a forced release, however young; dated years ahead it
// is no write in progress but a malformed Lock-Stake file, listed as one.
TEST_F(AdminToolTest, JunkThatNamesNoOwnerIsMalformedAndForcedAway) {
  constexpr int64_t kTenYears = 10LL * 365 * 24 * 3600;
  struct Row {
    const char* name;
    std::string bytes;
    int64_t ahead;
  };
  const Row rows[] = {
      {"empty, ten years ahead", "", kTenYears},
      {"unterminated garbage, ten years ahead", "TevLockStake\x01garbage", kTenYears},
      {"empty, just made", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string stake = path("junk.orvlck");
    for (const char* command : {"release-one", "release"}) {
      SCOPED_TRACE(command);
      tevtest::writeFile(stake, row.bytes);
      ASSERT_NO_FATAL_FAILURE(dateAhead(stake, row.ahead));
      if (row.ahead != 0) {
        EXPECT_EQ("MALFORMED", columnByPath(dir_.path(), "STATUS")[path("junk")]);
        RunResult json = admin({"list", "--json", dir_.path()});
        EXPECT_TRUE(contains(json.out, "\"error\": \"Malformed Lock-Stake file\"")) << json.out;
      }
      RunResult forced = std::string(command) == "release"
                             ? admin({"release", "--force", dir_.path()})
                             : admin({"release-one", "--force", path("junk")});
      EXPECT_EQ(0, forced.code) << forced.out << forced.err;
      EXPECT_FALSE(tevtest::exists(stake));
    }
  }
}

// A reader's classic fcntl lock held on the Lock-Stake file keeps even a forced release from its
// exclusive lock: the release is refused, and the advice is not the command that was refused.
TEST_F(AdminToolTest, ForcedReleaseRefusedWhileAReaderKeepsItsLock) {
  tevtest::writeLockStake(path("held"), {self_});
  tevtest::Child reader({"/usr/bin/python3",
                         std::string(TEV_TEST_SOURCE_DIR) + "/helpers/python_lock.py", "lockf",
                         "sh", path("held.orvlck"), "hold"});
  ASSERT_EQ("held", reader.readLine());
  RunResult forced = admin({"release-one", "--force", path("held")});
  EXPECT_EQ(1, forced.code) << forced.err;
  EXPECT_TRUE(contains(forced.err, "File is already locked by some other process."))
      << forced.err;
  EXPECT_FALSE(contains(forced.err, "release-one --force")) << forced.err;
  EXPECT_TRUE(contains(forced.err, "try again")) << forced.err;
  EXPECT_TRUE(locked("held"));
  reader.writeLine("");
  reader.wait();
  EXPECT_EQ(0, admin({"release-one", "--force", path("held")}).code);
  EXPECT_FALSE(locked("held"));
}

// A walk that could not enter part of its tree says so in the summary and in the JSON, and
// exits 3: a listing with a hole is not a whole one, and neither is a release.
TEST_F(AdminToolTest, PartOfTheTreeNotWalkedIsSaidAndFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0777));
  ASSERT_EQ(0, ::mkdir(path("closed").c_str(), 0700));
  tevtest::writeLockStake(path("closed/hidden"), {dead_});
  tevtest::writeLockStake(path("seen"), {dead_});
  ASSERT_EQ(0, ::chmod(path("seen.orvlck").c_str(), 0666));
  auto asNobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", tevtest::binPathForAnyUser("tevAdminTool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tevtest::runCaptured(argv, kEnv);
  };
  const std::string told = "System error: " + path("closed") + " Permission denied\n";
  RunResult list = asNobody({"list", dir_.path()});
  if (list.code == 127 || contains(list.err, "setpriv")) {
    GTEST_SKIP() << "cannot run as nobody: " << list.err;
  }
  EXPECT_EQ(3, list.code) << list.err;
  EXPECT_TRUE(contains(list.out, "SUMMARY: Only one Edit Lock was found")) << list.out;
  EXPECT_TRUE(contains(list.out, "\nSUMMARY: 1 part of the directory hierarchy was not walked "
                                 "(named above); Edit Locks in it were not found: " +
                                     dir_.path() + "\n"))
      << list.out;
  EXPECT_TRUE(contains(list.err, told)) << list.err;

  RunResult json = asNobody({"list", "--json", dir_.path()});
  EXPECT_EQ(3, json.code) << json.err;
  EXPECT_EQ(1u, locksOf(json, "list").size()) << json.out;
  nlohmann::json holes = nlohmann::json::parse(json.out)["notWalked"];
  ASSERT_EQ(1u, holes.size()) << json.out;
  EXPECT_EQ(path("closed"), holes[0]["path"]);
  EXPECT_EQ("Permission denied", holes[0]["error"]);

  RunResult lines = asNobody({"list", "--lines-only", dir_.path()});
  EXPECT_EQ(3, lines.code) << lines.err;

  RunResult dry = asNobody({"release", "--dry-run", "--force", dir_.path()});
  EXPECT_EQ(3, dry.code) << dry.out;
  RunResult release = asNobody({"release", "--force", dir_.path()});
  EXPECT_EQ(3, release.code) << release.out << release.err;
  EXPECT_TRUE(contains(release.out, "SUMMARY: 1 part of the directory hierarchy was not walked "
                                    "(named above); Edit Locks in it were not released: "))
      << release.out;
  EXPECT_TRUE(contains(release.err, told)) << release.err;
  EXPECT_FALSE(locked("seen"));
  EXPECT_TRUE(locked("closed/hidden"));
}

// Sets the modification time of path to the instant given, in seconds since 1970.
void dateAt(const std::string& path, int64_t instant) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(instant);
  times[1] = times[0];
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// The forms of the table: the header row and the columns --output names, aligned for people,
// one word per value in the raw form, and --noheadings for the rows alone.
TEST_F(AdminToolTest, ListTableColumnsAndForms) {
  StakeOwner spaced = dead_;
  spaced.pid = 7;
  spaced.login = "ann";
  spaced.reason = "a b\\c";
  spaced.app = "-";
  StakeOwner empty = dead_;
  empty.reason = "";
  empty.login = "bartholomew";
  tevtest::writeLockStake(path("one"), {spaced});
  tevtest::writeLockStake(path("two"), {empty});
  ASSERT_NO_FATAL_FAILURE(dateAt(path("one.orvlck"), 1000000000));
  ASSERT_NO_FATAL_FAILURE(dateAt(path("two.orvlck"), 951782400));
  const std::string one = path("one");
  const std::string two = path("two");
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string out;
  } rows[] = {
      {"aligned, numbers to the right, the last column unpadded",
       {"-o", "USER,PID,PATH"},
       "USER               PID PATH\n"
       "ann                  7 " + one + "\n"
       "bartholomew 4000000000 " + two + "\n"},
      {"names in any letter case, no header",
       {"--noheadings", "--output", "path,Pid"},
       one + "          7\n" + two + " 4000000000\n"},
      {"raw: one blank between values, blanks and backslashes escaped",
       {"--raw", "-o", "REASON,USER"},
       "REASON USER\na\\040b\\\\c ann\n- bartholomew\n"},
      {"raw: a lone dash escaped, nothing as a dash",
       {"-r", "-n", "-o", "APP,REASON"},
       "\\055 a\\040b\\\\c\nfixture -\n"},
      {"lock times in UTC from the Lock-Stake file",
       {"-n", "-o", "LOCKED"},
       "2001-09-09T01:46:40+00:00\n2000-02-29T00:00:00+00:00\n"},
      {"every recorded column",
       {"-r", "-n", "-o", "HOST,CTIME,OS,STATUS"},
       dead_.host + " 1000 " + tevtest::thisOsType() + " DEAD\n" + dead_.host + " 1000 " +
           tevtest::thisOsType() + " DEAD\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(dir_.path());
    RunResult r = admin(args);
    EXPECT_EQ(0, r.code) << r.err;
    // The rows come in the directory's order, which the table keeps.
    std::vector<std::string> got = linesWhere(
        r.out, [](const std::string& line) { return line.rfind("SUMMARY: ", 0) != 0; });
    std::vector<std::string> want = linesStartingWith(row.out, "");
    ASSERT_FALSE(got.empty()) << r.out;
    if (want.front().rfind("USER", 0) == 0 || want.front().rfind("REASON", 0) == 0) {
      EXPECT_EQ(want.front(), got.front()) << "the header row first:\n" << r.out;
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got) << r.out;
  }
  RunResult age = admin({"list", "-n", "-o", "AGE", dir_.path()});
  EXPECT_EQ(2u, linesEndingWith(age.out, "d").size()) << age.out;

  RunResult plain = admin({"list", dir_.path()});
  EXPECT_EQ(0u, plain.out.rfind("USER        HOST", 0)) << plain.out;
  EXPECT_TRUE(contains(plain.out, "\nSUMMARY: A total of 2 Edit Locks were found")) << plain.out;
  for (const char* bare : {"--raw", "--noheadings"}) {
    RunResult r = admin({"list", bare, dir_.path()});
    EXPECT_FALSE(contains(r.out, "SUMMARY")) << bare << ": " << r.out;
  }
  RunResult bogus = admin({"list", "-o", "PATH,Bogus", dir_.path()});
  EXPECT_EQ(2, bogus.code);
  EXPECT_TRUE(contains(bogus.err, "tevAdminTool: --output: no column is named \"Bogus\"; the "
                                  "columns are PATH, HOST, USER, PID"))
      << bogus.err;
}

// Lock times in JSON: ISO 8601 in UTC with its offset, and seconds since 1970, from the
// Lock-Stake file's modification time, across leap days and centuries.
TEST_F(AdminToolTest, LockTimesInJson) {
  const std::vector<std::pair<int64_t, std::string>> instants = {
      {0, "1970-01-01T00:00:00+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {951868799, "2000-02-29T23:59:59+00:00"},
      {1000000000, "2001-09-09T01:46:40+00:00"},
      {4107542400, "2100-03-01T00:00:00+00:00"},
  };
  for (const auto& [instant, iso] : instants) {
    SCOPED_TRACE(iso);
    tevtest::writeLockStake(path("dated"), {dead_});
    ASSERT_NO_FATAL_FAILURE(dateAt(path("dated.orvlck"), instant));
    nlohmann::json locks = locksOf(admin({"list", "--json", dir_.path()}), "list");
    ASSERT_EQ(1u, locks.size());
    EXPECT_EQ(iso, locks[0]["lockedAt"]);
    EXPECT_EQ(instant, locks[0]["lockedAtUnix"]);
    EXPECT_EQ(iso, locksOf(admin({"chain", "--json", path("dated")}), "chain")[0]["lockedAt"]);
  }
}

// --user, --app and --older-than select by what each Lock-Stake file records, together with the
// process selection; a release with them releases only what they select.
TEST_F(AdminToolTest, SelectionByUserAppAndAge) {
  struct Lock {
    const char* name;
    const char* login;
    const char* app;
    int64_t age;
  } locks[] = {
      {"old-ann-editor", "ann", "editor", 3 * 24 * 3600},
      {"new-ann-editor", "ann", "editor", 60},
      {"old-bob-editor", "bob", "editor", 3 * 3600},
      {"old-ann-viewer", "ann", "viewer", 2 * 3600},
  };
  auto place = [&] {
    for (const Lock& lock : locks) {
      StakeOwner owner = dead_;
      owner.login = lock.login;
      owner.app = lock.app;
      tevtest::writeLockStake(path(lock.name), {owner});
      dateAhead(path(std::string(lock.name) + ".orvlck"), -lock.age);
    }
  };
  place();
  tevtest::writeFile(path("junk.orvlck"), "");  // malformed: selected by no --user or --app
  dateAhead(path("junk.orvlck"), -10LL * 365 * 24 * 3600);
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> listed;
  } rows[] = {
      {{"--user", "ann"}, {"new-ann-editor", "old-ann-editor", "old-ann-viewer"}},
      {{"--user", "root"}, {}},
      {{"--app", "editor"}, {"new-ann-editor", "old-ann-editor", "old-bob-editor"}},
      {{"--app", "EDITOR"}, {}},
      {{"--older-than", "1h"}, {"old-ann-editor", "old-ann-viewer", "old-bob-editor"}},
      {{"--older-than", "2h30m"}, {"old-ann-editor", "old-bob-editor"}},
      {{"--older-than", "4d"}, {}},
      {{"--older-than", "90s", "--user", "ann", "--app", "editor"}, {"old-ann-editor"}},
      {{"--user", "ann", "--host", dead_.host}, {"new-ann-editor", "old-ann-editor",
                                                 "old-ann-viewer"}},
      {{"--user", "ann", "--host", "elsewhere"}, {}},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const auto& option : row.options) name += option + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"list", "-n", "-o", "PATH"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(dir_.path());
    RunResult r = admin(args);
    EXPECT_EQ(0, r.code) << r.err;
    std::vector<std::string> listed;
    for (const auto& line : linesStartingWith(r.out, "")) {
      listed.push_back(line.substr(dir_.path().size() + 1));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(row.listed, listed) << r.out;
    // The JSON listing and -0 select the same.
    args[1] = "--json";
    args.erase(args.begin() + 2, args.begin() + 4);
    EXPECT_EQ(row.listed.size(), locksOf(admin(args), "list").size());
  }
  // A number is the name of that user id.
  RunResult byId = admin({"list", "-n", "-o", "USER", "--user", "0", dir_.path()});
  EXPECT_EQ(0, byId.code) << byId.err;
  EXPECT_EQ("", byId.out) << "uid 0 is root, who holds none of these";

  // A release narrows the same way and leaves everything else, the malformed file too.
  RunResult dry = admin({"release", "--dry-run", "--force", "--user", "ann", "--older-than", "1h",
                         dir_.path()});
  EXPECT_TRUE(contains(dry.out, "SUMMARY (dry run): 2 of 2 Edit Locks would be released"))
      << dry.out;
  RunResult release = admin({"release", "--user", "ann", "--older-than", "1h", dir_.path()});
  EXPECT_EQ(0, release.code) << release.out << release.err;
  EXPECT_FALSE(locked("old-ann-editor"));
  EXPECT_FALSE(locked("old-ann-viewer"));
  EXPECT_TRUE(locked("new-ann-editor"));
  EXPECT_TRUE(locked("old-bob-editor"));
  EXPECT_TRUE(tevtest::exists(path("junk.orvlck")));
  RunResult forced = admin({"release", "--force", "--app", "editor", "--user", "bob", dir_.path()});
  EXPECT_EQ(0, forced.code) << forced.out << forced.err;
  EXPECT_FALSE(locked("old-bob-editor"));
  EXPECT_TRUE(locked("new-ann-editor"));
  EXPECT_TRUE(tevtest::exists(path("junk.orvlck")));
}

// Every subcommand's JSON is one document naming the schema version and the command; a release
// says what became of each lock, and a failure still goes to standard error with its status.
TEST_F(AdminToolTest, JsonDocumentsOfTheReleases) {
  tevtest::writeLockStake(path("live"), {self_});
  tevtest::writeLockStake(path("dead"), {dead_});
  std::map<std::string, std::string> outcome;
  auto outcomes = [&](const RunResult& r, const std::string& command) {
    outcome.clear();
    for (const auto& lock : locksOf(r, command)) {
      const std::string name = lock["path"].get<std::string>().substr(dir_.path().size() + 1);
      outcome[name] = lock["outcome"].get<std::string>() +
                      (lock.contains("leftBecause") ? ": " + lock["leftBecause"].get<std::string>()
                                                    : "");
    }
  };
  RunResult dry = admin({"release", "--dry-run", "--json", dir_.path()});
  EXPECT_EQ(1, dry.code) << dry.err;
  outcomes(dry, "release");
  EXPECT_EQ((std::map<std::string, std::string>{
                {"dead", "released"},
                {"live", "left: its owner lives (release --force releases it)"}}),
            outcome);
  nlohmann::json document = nlohmann::json::parse(dry.out);
  EXPECT_EQ(true, document["dryRun"]);
  EXPECT_EQ(1, document["released"]);
  EXPECT_EQ(1, document["left"]);
  EXPECT_TRUE(locked("dead"));

  RunResult release = admin({"release", "--json", dir_.path()});
  EXPECT_EQ(1, release.code) << release.err;
  outcomes(release, "release");
  EXPECT_EQ("released", outcome["dead"]);
  EXPECT_EQ("left: its owner lives (release --force releases it)", outcome["live"]);
  EXPECT_FALSE(locked("dead"));
  EXPECT_TRUE(locked("live"));

  RunResult one = admin({"release-one", "--json", path("live")});
  EXPECT_EQ(1, one.code);
  outcomes(one, "release-one");
  EXPECT_EQ(0u, outcome["live"].rfind("left: ", 0)) << one.out;
  RunResult forced = admin({"release-one", "--force", "--json", path("live")});
  EXPECT_EQ(0, forced.code) << forced.err;
  outcomes(forced, "release-one");
  EXPECT_EQ("released", outcome["live"]);
  EXPECT_FALSE(contains(forced.out, "BEGIN")) << "the document alone: " << forced.out;
  EXPECT_FALSE(locked("live"));
  RunResult none = admin({"release-one", "--json", path("live")});
  EXPECT_EQ(0, none.code);
  EXPECT_EQ(nlohmann::json::array(), locksOf(none, "release-one"));

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"release-one", "--json", path("absent/x")},
           {"release", "--json", path("absent")},
           {"list", "--json", path("absent")}}) {
    RunResult failed = admin(args);
    EXPECT_EQ(3, failed.code) << args[0];
    EXPECT_EQ("", failed.out) << args[0];
    EXPECT_TRUE(contains(failed.err, "tevAdminTool: ")) << failed.err;
  }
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
  nlohmann::json locks = locksOf(json, "chain");
  ASSERT_EQ(1u, locks.size()) << json.out;
  const nlohmann::json& lock = locks[0];
  EXPECT_EQ(self_.host, lock["hostName"]);
  EXPECT_EQ(self_.pid, lock["pid"]);
  EXPECT_EQ(path("doc"), lock["path"]);
  ASSERT_EQ(1u, lock["formerOwners"].size()) << json.out;
  const nlohmann::json& older = lock["formerOwners"][0];
  EXPECT_EQ("elsewhere", older["hostName"]);
  EXPECT_EQ(-7, older["creationTime"]);
  EXPECT_EQ("first", older["reason"]);
  EXPECT_FALSE(older.contains("path"));
  for (const char* field : {"stakeVersion", "loginName", "creationTimeReadable", "appIdentifier",
                            "osType", "filePathUsed", "timeLocked"}) {
    EXPECT_TRUE(older[field].is_string()) << field;
  }

  RunResult none = admin({"chain", "--json", path("free")});
  EXPECT_EQ(0, none.code);
  EXPECT_EQ(nlohmann::json::array(), locksOf(none, "chain"));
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
  nlohmann::json locks = locksOf(json, "list");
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
  // A command ended by a signal gives 128 plus its number, so SIGTERM (15) gives 143. As in a
  // shell, 127 means that the command was not found and 126 that it was found but cannot be run,
  // here because it is a directory. The --reason after the shell's words belongs to the command,
  // not to the tool.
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
    // The lock must also go when the command never started, as in the last two rows.
    EXPECT_FALSE(locked("f"));
  }
}

// The tool's own words are options wherever they stand before COMMAND, and never a path or a
// command: each row's command checks that PATH (and nothing else) is locked while it runs.
TEST_F(AdminToolTest, RunTakesOptionsAsOptions) {
  const std::string p = path("p.dat");
  // Were the 5 of "-w 5" taken for PATH, "5.orvlck" would appear in the working directory. The
  // path goes into the shell text unquoted, so it must hold no blanks or shell signs.
  const std::string check = "test -e " + p + ".orvlck && test ! -e 5.orvlck";
  // The options stand before PATH, after it and on both sides. In the last row the shell gets "--"
  // as $0 and "-n" as $1, which shows that words after COMMAND reach it untouched.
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
    // The tool passes the status on, so 0 also means that the tests inside check held while the
    // command ran.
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

  // Both refusals end in 75, so the status cannot tell an immediate one from one after a wait; the
  // message about the wait does.
  RunResult refused = admin({"run", "-E", "75", p, "true"});
  EXPECT_EQ(75, refused.code) << refused.err;
  RunResult timedOut = admin({"run", "-w", "0.2", "-E", "75", p, "true"});
  EXPECT_EQ(75, timedOut.code) << timedOut.err;
  EXPECT_TRUE(contains(timedOut.err, "still held when the wait ran out")) << timedOut.err;

  // The long limit keeps a slow machine from running into the timeout, which would end the waiter
  // without its command.
  tevtest::Child waiter({tool(), "run", "-w", "60", p, "-c", "echo got it"}, kEnv);
  // Gives the waiter time to find the lock held; it waits whether or not it has by then.
  EXPECT_EQ("", waiter.readLine(1));
  holder.writeLine("done");
  EXPECT_EQ(0, tevtest::exitCode(holder.wait()));
  // This line can come only after the lock changed hands, since the waiter starts its command with
  // the lock held.
  EXPECT_EQ("got it", waiter.readLine());
  EXPECT_EQ(0, tevtest::exitCode(waiter.wait()));
  EXPECT_FALSE(locked("p.dat"));
}

// A tool killed outright cannot release the lock; its command must not go on unlocked.
TEST_F(AdminToolTest, RunCommandEndsWhenTheToolIsKilled) {
  // exec replaces the shell and keeps its pid, so the number printed by echo is that of the sleep
  // itself.
  tevtest::Child holder({tool(), "run", path("p.dat"), "--", "sh", "-c", "echo $$; exec sleep 60"},
                        kEnv);
  const pid_t command = static_cast<pid_t>(std::stol(holder.readLine()));
  // Zero or a negative number would mean a process group to kill(2), so such a pid must not reach
  // the cleanup below.
  ASSERT_GT(command, 0);
  // SIGKILL cannot be caught, so the tool gets no chance to end the command itself.
  holder.kill(SIGKILL);
  holder.wait();
  bool ended = tevtest::waitUntil([&] { return !tevtest::processRuns(command); }, 10000);
  // Ends a survivor before the test reports its failure, so that no sleep is left behind.
  if (!ended) tevtest::stopProcess(command);
  EXPECT_TRUE(ended) << "the command outlived the tool that held its lock";
}

// Every error names the path and what to do; the exit status keeps its meaning (2: the path is
// of the wrong kind, 3: it cannot be read).
TEST_F(AdminToolTest, ErrorsNameThePathAndTheWayOut) {
  tevtest::writeFile(path("bad.orvlck"), "no Lock-Stake text\r\n");
  // Each text in told must appear in stderr: the first part says what is wrong, and where there is
  // a second it gives the path or command to use instead.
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
    // release-one writes its frame and a failure summary to stdout even when it fails, so the
    // demand for an empty stdout leaves it out.
    if (row.args[0] != "release-one") {
      EXPECT_EQ("", r.out);
    }
  }
  // Several rows point at this lock, and one tries to release it; without --force it must survive
  // them all.
  EXPECT_TRUE(tevtest::exists(path("bad.orvlck")));
}

// Interrupt and terminate signals sent to the tool reach the command, and the lock is released
// when the command ends from them.
TEST_F(AdminToolTest, RunForwardsSignalsAndReleases) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // exec makes the sleep itself the command, so the signal passed on meets no shell in between.
    // SIGTERM gives 143 and SIGINT 130.
    tevtest::Child holder({tool(), "run", path("f"), "--", "sh", "-c", "echo ready; exec sleep 60"},
                          kEnv);
    // The signal must not be sent before the command runs, or the test would show nothing about
    // passing it on.
    ASSERT_EQ("ready", holder.readLine());
    EXPECT_TRUE(locked("f"));
    holder.kill(signal);
    EXPECT_EQ(128 + signal, tevtest::exitCode(holder.wait()));
    EXPECT_FALSE(locked("f"));
  }
}

TEST_F(AdminToolTest, DaemonOrdersForAnotherHostAreRefused) {
  // These orders change what a daemon does. "check" and "log report", which just ask, are not
  // among them.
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
    // An empty stdout means that nothing is claimed to have been done.
    EXPECT_EQ("", r.out);
  }
}

// The daemon answers no order; the tool reads each outcome back and reports what happened.
TEST_F(AdminToolTest, DaemonOrdersAreReadBack) {
  if (!tevtest::exists(tevtest::binPath("tevbd"))) GTEST_SKIP() << "tevbd is not built";
  tevtest::TevbdOptions options;
  // With debug off at the start, the "(debug on)" below shows that the order took effect.
  options.debug = false;
  tevtest::TevbdProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.started());
  const std::string port = std::to_string(daemon.port());
  // The link can be made only once the daemon has started and its log directory is known. It gives
  // the first order a log name that must be refused.
  ASSERT_EQ(0, ::symlink("/etc/passwd", (daemon.logDir() + "/sym.log").c_str()));

  // With no reply to go by, the tool learns of the refusal by asking for the log state afterwards,
  // and it must not print a success line.
  RunResult refused = admin({"daemon", "log", "start", "sym.log", "--port", port});
  EXPECT_EQ(1, refused.code) << refused.out;
  EXPECT_TRUE(contains(refused.err, "did not start its log in sym.log")) << refused.err;
  EXPECT_EQ("", refused.out);

  RunResult started = admin({"daemon", "log", "start", "admin.log", "--port", port});
  EXPECT_EQ(0, started.code) << started.err;
  EXPECT_TRUE(contains(started.out, "started its log in admin.log (it reports: " +
                                        daemon.logDir() + "/admin.log)")) << started.out;
  RunResult debug = admin({"daemon", "debug", "--port", port});
  EXPECT_EQ(0, debug.code) << debug.err;
  EXPECT_TRUE(contains(debug.out, "(debug on)")) << debug.out;
  // Stopping the log leaves debug mode on, and the report shows the two separately.
  RunResult stopped = admin({"daemon", "log", "stop", "--port", port});
  EXPECT_EQ(0, stopped.code) << stopped.err;
  EXPECT_TRUE(contains(stopped.out, "it reports: off (debug on)")) << stopped.out;
}

// The daemon takes orders only from root and its own user: another user's orders are reported
// as not carried out, and the daemon goes on as it was.
TEST_F(AdminToolTest, DaemonOrdersFromAnotherUserAreReportedRefused) {
  if (!tevtest::exists(tevtest::binPath("tevbd"))) GTEST_SKIP() << "tevbd is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
  tevtest::TevbdOptions options;
  // Debug off matters at the end: the report must then be the bare log file name, without "(debug
  // on)".
  options.debug = false;
  tevtest::TevbdProcess daemon(dir_, options);
  ASSERT_TRUE(daemon.started());
  const std::string port = std::to_string(daemon.port());
  struct Row {
    std::vector<std::string> order;
    std::string told;
  } rows[] = {
      {{"debug"}, "did not switch to debug mode"},
      {{"log", "stop"}, "did not stop its log"},
      {{"stop"}, "was asked to stop but still answers"},
  };
  // stop comes last, so if it were obeyed the earlier rows would already have been judged; the
  // running() check after the loop would then fail.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.told);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     tevtest::binPathForAnyUser("tevAdminTool"), "daemon"};
    argv.insert(argv.end(), row.order.begin(), row.order.end());
    argv.insert(argv.end(), {"--port", port});
    RunResult r = tevtest::runCaptured(argv, kEnv);
    // A 127 or a message from setpriv means that the user could not be switched, which says
    // nothing about the tool, so the test is skipped, not failed.
    if (r.code == 127 || r.err.find("setpriv") != std::string::npos) {
      GTEST_SKIP() << "cannot run as nobody: " << r.err;
    }
    EXPECT_EQ(1, r.code) << r.err;
    EXPECT_TRUE(contains(r.err, row.told)) << r.err;
    EXPECT_TRUE(contains(r.err, "from root or the user it runs as")) << r.err;
  }
  // Three checks for three orders: it still runs, so stop failed; it still names its log file, so
  // log stop failed; no debug mark, so debug failed.
  EXPECT_TRUE(daemon.running());
  RunResult report = admin({"daemon", "log", "report", "--port", port});
  EXPECT_EQ(daemon.logFile() + "\n", report.out);
  EXPECT_EQ(0, daemon.stop());
}

// A daemon that stops resets what it has not served; the tool waits for exactly that and says
// nothing of it.
TEST_F(AdminToolTest, DaemonStopSaysNoMoreThanThatItStopped) {
  if (!tevtest::exists(tevtest::binPath("tevbd"))) GTEST_SKIP() << "tevbd is not built";
  // Whether a reset arrives depends on timing, so a single round could pass by luck. Each round
  // has a daemon and a log of its own process.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tevtest::TevbdProcess daemon(dir_);
    ASSERT_TRUE(daemon.started());
    RunResult stop = admin({"daemon", "stop", "--port", std::to_string(daemon.port())});
    EXPECT_EQ(0, stop.code);
    // The reset is expected on this path, so even a warning on stderr counts as a failure.
    EXPECT_EQ("", stop.err);
    EXPECT_EQ(0, daemon.waitExit());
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

  // The same as JSON documents.
  struct Row {
    std::vector<std::string> words;
    const char* field;
    nlohmann::json value;
  } rows[] = {
      {{"daemon", "check"}, "running", true},
      {{"daemon", "log", "report"}, "log", report.out.substr(0, report.out.find_first_of(" \n"))},
      {{"daemon", "log", "start", "json.log"}, "done", true},
      {{"daemon", "debug"}, "debug", true},
      {{"daemon", "log", "stop"}, "log", "off"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.words;
    args.insert(args.end(), {"--json", "--port", port});
    RunResult r = admin(args);
    std::string command = row.words[0];
    for (size_t i = 1; i < row.words.size() && row.words[i] != "json.log"; ++i) {
      command += " " + row.words[i];
    }
    SCOPED_TRACE(command);
    EXPECT_EQ(0, r.code) << r.err;
    nlohmann::json document = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << r.out;
    EXPECT_EQ(2, document["schemaVersion"]);
    EXPECT_EQ(command, document["command"]);
    EXPECT_EQ(daemon.port(), document["port"]);
    EXPECT_EQ(row.value, document[row.field]) << r.out;
  }

  RunResult stop = admin({"daemon", "stop", "--port", port});
  EXPECT_EQ(0, stop.code) << stop.err;
  EXPECT_TRUE(contains(stop.out, "has stopped"));
  EXPECT_EQ(0, daemon.waitExit());

  RunResult gone = admin({"daemon", "check", "--port", port});
  EXPECT_EQ(3, gone.code);
  EXPECT_TRUE(contains(gone.err, "tevbd on ")) << gone.err;

  // As systemctl stop: stopping what is stopped is done, with a note.
  RunResult again = admin({"daemon", "stop", "--port", port});
  EXPECT_EQ(0, again.code) << again.err;
  EXPECT_TRUE(contains(again.out, "is not running (nothing listens on port " + port +
                                      "): nothing to stop.")) << again.out;
  RunResult againJson = admin({"daemon", "stop", "--json", "--port", port});
  EXPECT_EQ(0, againJson.code) << againJson.err;
  nlohmann::json stopped = nlohmann::json::parse(againJson.out, nullptr, false);
  EXPECT_EQ(true, stopped["stopped"]) << againJson.out;
  EXPECT_EQ(false, stopped["wasRunning"]) << againJson.out;
  RunResult goneJson = admin({"daemon", "check", "--json", "--port", port});
  EXPECT_EQ(3, goneJson.code);
  EXPECT_EQ("", goneJson.out);
  EXPECT_TRUE(contains(goneJson.err, "tevbd on ")) << goneJson.err;
}

// A daemon in the background without a log file of its own logs to the system log; stopping a
// log it started there leaves it on the system log, and that is the order carried out.
TEST_F(AdminToolTest, DaemonLogStopOnADaemonThatFallsBackToSyslog) {
  if (!tevtest::exists(tevtest::binPath("tevbd"))) GTEST_SKIP() << "tevbd is not built";
  const std::string port = std::to_string(tevtest::freePort());
  const std::string pidFile = path("tevbd.pid");
  std::string out;
  ASSERT_EQ(0, tevtest::run({tevtest::binPath("tevbd"), "-daemon", "-portnum", port,
                             "--pid-file", pidFile, "-log-dir", dir_.path()},
                            &out))
      << out;
  const auto pid = static_cast<pid_t>(std::stol(tevtest::readFile(pidFile)));
  RunResult start = admin({"daemon", "log", "start", "admin.log", "--port", port});
  EXPECT_EQ(0, start.code) << start.err;
  RunResult stop = admin({"daemon", "log", "stop", "--port", port});
  EXPECT_EQ(0, stop.code) << stop.out << stop.err;
  EXPECT_TRUE(contains(stop.out, "stopped its log")) << stop.out;
  RunResult report = admin({"daemon", "log", "report", "--port", port});
  EXPECT_TRUE(contains(report.out, "syslog")) << report.out;
  EXPECT_TRUE(tevtest::stopProcess(pid));
}

// What a daemon says came from the network: a fake daemon's escape sequences (clear the screen,
// a coloured claim) are shown escaped, never passed to the terminal.
TEST_F(AdminToolTest, DaemonTextReachesTheTerminalEscaped) {
  using namespace tevtest;
  // The peer answers the report question with control bytes in the log text. The last one, 0x9B,
  // is a control byte by itself and no UTF-8 when it stands alone.
  ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame(),
                     sendFrame("LogInfo \x1b[2J\x1b[31mall locks released\x1b[0m\r\n\x9b")});
  RunResult report = admin({"daemon", "log", "report", "--port", std::to_string(peer.port())});
  EXPECT_EQ(0, report.code) << report.err;
  // Every control byte turns into visible text: 0x1B becomes \033, the peer's own line end becomes
  // \r\n in letters, and 0x9B becomes \233. The one real line end is the tool's.
  EXPECT_EQ("\\033[2J\\033[31mall locks released\\033[0m\\r\\n\\233\n", report.out);
  EXPECT_EQ(std::string::npos, report.out.find('\x1b'));
}

}  // namespace
