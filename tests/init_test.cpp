// SPDX-License-Identifier: MIT
// Initialisation and the process's own identity: what tevInit records and when, the settings
// taken from the environment, creation times, the host-name rule and a child forked without exec.
// Where the answer depends on the host (its zone, its name, its hosts file), a helper process is
// given another one in private mount and UTS namespaces.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/creation_time.h"
#include "frame/init.h"
#include "frame/self_owner.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using tevtest::parseKeyValues;

std::map<std::string, std::string> runHelper(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{tevtest::binPath("frame_helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(0, tevtest::run(argv, &out, env)) << out;
  return parseKeyValues(out);
}

// ---- The application identifier ----

TEST(AppIdentifier, TakenOnlyByTheCallThatCompletesInitialisation) {
  EXPECT_EQ("first", runHelper({"identity", "first"})["app"]);
  // A lock call initialises first: the later tevInit succeeds without changing anything.
  auto late = runHelper({"late", "too late"});
  EXPECT_EQ("0", late["callRc"]);
  EXPECT_EQ("0", late["initRc"]);
  EXPECT_EQ("Unknown Application", late["app"]);
}

// ---- Settings from the environment ----

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string numberedHosts(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? " " : "") + ("h" + std::to_string(i));
  return text;
}

TEST(Settings, DontQueryRemoteHosts) {
  using Names = std::vector<std::string>;
  std::vector<std::string> first99;
  for (int i = 1; i <= 99; ++i) first99.push_back("h" + std::to_string(i));
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::optional<Names> expected;
  };
  const Row rows[] = {
      {"unset gives no list", std::nullopt, std::nullopt},
      {"empty gives an empty list", "", Names{}},
      {"only blanks and tabs", " \t  \t", Names{}},
      {"runs of blanks and tabs", "  alpha\t\tbeta  \t gamma  ", Names{"alpha", "beta", "gamma"}},
      {"one name", "wks042", Names{"wks042"}},
      {"99 names are kept", numberedHosts(99), first99},
      {"100 names keep the first 99", numberedHosts(100), first99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("TEV_DONT_QUERY_REMOTE_HOSTS", row.value);
    EXPECT_EQ(row.expected, tevBuildSettings().dontQueryHosts);
  }
}

TEST(Settings, LockHardLinks) {
  struct Row {
    std::optional<std::string> value;
    bool expected;
  };
  const Row rows[] = {{std::nullopt, false}, {"YES", true}, {"yes", false},
                      {"YES ", false},       {"", false},    {"NO", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    ScopedEnv env("TEV_LOCK_HARD_LINKS", row.value);
    EXPECT_EQ(row.expected, tevBuildSettings().lockHardLinks);
  }
}

TEST(Settings, ReadByInitialisation) {
  auto set = runHelper({"settings"},
                       {"TEV_LOCK_HARD_LINKS=YES", "TEV_DONT_QUERY_REMOTE_HOSTS=\tlab1  lab2 "});
  EXPECT_EQ("1", set["lockHardLinks"]);
  EXPECT_EQ("[lab1][lab2]", set["hosts"]);
  auto unset = runHelper({"settings"}, {"TEV_LOCK_HARD_LINKS", "TEV_DONT_QUERY_REMOTE_HOSTS"});
  EXPECT_EQ("0", unset["lockHardLinks"]);
  EXPECT_EQ("null", unset["hosts"]);
}

TEST(Settings, TimeoutSeconds) {
  using std::chrono::milliseconds;
  struct Row {
    const char* text;
    std::optional<long long> ms;
  };
  const Row rows[] = {
      {"6", 6000},          {"0.5", 500},         {".5", 500},        {"5.", 5000},
      {"0.1", 100},         {"0.100", 100},       {"12.25", 12250},   {"0006", 6000},
      {"3600", 3600000},    {"3600.000", 3600000}, {"1.0009", 1000},
      {"", std::nullopt},   {".", std::nullopt},  {"0", std::nullopt}, {"0.09", std::nullopt},
      {"0.0999999", std::nullopt}, {"3600.0001", std::nullopt}, {"3601", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"-1", std::nullopt}, {"+6", std::nullopt},
      {"6s", std::nullopt}, {" 6", std::nullopt}, {"6 ", std::nullopt}, {"1e1", std::nullopt},
      {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"6,5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    milliseconds bound{-1};
    EXPECT_EQ(row.ms.has_value(), tev::parseTimeoutSeconds(row.text, &bound));
    EXPECT_EQ(row.ms.value_or(-1), bound.count());
  }
}

TEST(Settings, PeerTimeoutReadFromTheEnvironmentOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    const char* ms;
    bool warns;
  };
  const Row rows[] = {
      {"unset", {"TEV_TIMEOUT"}, "6000", false},
      {"half a second", {"TEV_TIMEOUT=0.5"}, "500", false},
      {"an hour", {"TEV_TIMEOUT=3600"}, "3600000", false},
      {"not a number", {"TEV_TIMEOUT=soon"}, "6000", true},
      {"too short", {"TEV_TIMEOUT=0.01"}, "6000", true},
      {"empty", {"TEV_TIMEOUT="}, "6000", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tevtest::RunResult r = tevtest::runCaptured({tevtest::binPath("frame_helper"), "settings"},
                                                row.env);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(row.ms, parseKeyValues(r.out)["peerTimeoutMs"]);
    // One line naming the variable, however often the bound is used.
    size_t first = r.err.find("TEV_TIMEOUT");
    EXPECT_EQ(row.warns, first != std::string::npos) << r.err;
    if (row.warns) {
      EXPECT_EQ(std::string::npos, r.err.find("TEV_TIMEOUT", first + 1)) << r.err;
    }
  }
}

// ---- The process's own identity ----

TEST(Identity, RecordsThisProcess) {
  ASSERT_EQ(TEV_OK, tevInit(nullptr, 0, nullptr));
  tevtest::Child child({tevtest::binPath("frame_helper"), "hold", "identity test"});
  std::string out;
  for (std::string line; (line = child.readLine()) != "state=holding";) {
    ASSERT_FALSE(line.empty()) << "the helper ended before it held: " << out;
    out += line + "\n";
  }
  auto v = parseKeyValues(out);
  ASSERT_EQ("0", v["rc"]) << out;
  EXPECT_EQ(std::to_string(child.pid()), v["pid"]);
  EXPECT_EQ("1.1", v["stakeVersion"]);
  EXPECT_EQ("linux", v["os"]);
  EXPECT_EQ("identity test", v["app"]);
  EXPECT_EQ(::getpwuid(::geteuid())->pw_name, v["login"]);
  EXPECT_EQ(tev::selfOwner().process->hostName, v["host"]);
  EXPECT_FALSE(v["readable"].empty());

  // Another process reading the helper's creation time finds what the helper recorded. The boot
  // instant the kernel reports is rounded to a second and may move by one between reads.
  tev::CreationTimes seen = tevGetProcessCreationTimes(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(seen.ok);
  EXPECT_NEAR(std::stoll(v["creationTime"]), seen.utcField, 1);
  child.writeLine("done");
  EXPECT_EQ(0, tevtest::exitCode(child.wait()));
}

TEST(Identity, ThisProcessComparesEqualToItself) {
  ASSERT_EQ(TEV_OK, tevInit(nullptr, 0, nullptr));
  const tevProcessId& self = *tev::selfOwner().process;
  EXPECT_EQ(static_cast<uint32_t>(::getpid()), self.pid);
  tev::CreationTimes again = tevGetProcessCreationTimes(self.pid);
  ASSERT_TRUE(again.ok);
  EXPECT_NEAR(self.creationTime, again.utcField, 1);
}

TEST(CreationTimes, EndedProcessesHaveNone) {
  tevtest::Child child({tevtest::binPath("frame_helper"), "identity"});
  child.readAll();
  // Wait until the helper has ended without reaping it: a zombie has no creation time.
  siginfo_t info;
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT));
  errno = 0;
  EXPECT_FALSE(tevGetProcessCreationTimes(static_cast<uint32_t>(child.pid())).ok);
  EXPECT_EQ(ESRCH, errno);
  uint32_t pid = static_cast<uint32_t>(child.pid());
  child.wait();
  EXPECT_FALSE(tevGetProcessCreationTimes(pid).ok);
  // Ids that name no single process.
  EXPECT_FALSE(tevGetProcessCreationTimes(0).ok);
  EXPECT_FALSE(tevGetProcessCreationTimes(0xFFFFFFFFu).ok);
}

TEST(CreationTimes, KeptAsTheLow32BitsWithTheirSign) {
  struct Row {
    int64_t value;
    int64_t kept;
  };
  const Row rows[] = {
      {0, 0},
      {1797970669, 1797970669},
      {2147483647, 2147483647},
      {2147483648, -2147483648},
      {4294967295, -1},
      {4294967296, 0},
      {4294967296 + 7, 7},
      {-1, -1},
      {-2147483648, -2147483648},
      {-2147483649, 2147483647},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.kept, tev::widenLow32(row.value)) << row.value;
  }
}

// ---- A child forked without exec ----

TEST(Fork, ChildTakesItsOwnIdentityAndKeepsTheIdentifier) {
  ASSERT_EQ(TEV_OK, tevInit("fork test", 0, nullptr));
  const std::string parentApp = tev::selfOwner().appIdentifier;
  const uint32_t parentPid = tev::selfOwner().process->pid;
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // A child's first call initialises again; its own identifier is ignored.
    int rc = tevInit("child's own identifier", 0, nullptr);
    const tevOwnerInfo& self = tev::selfOwner();
    tev::CreationTimes mine = tevGetProcessCreationTimes(self.process->pid);
    std::string line = std::to_string(rc) + "\n" + std::to_string(self.process->pid) + "\n" +
                       self.appIdentifier + "\n" +
                       std::to_string(self.process->creationTime - mine.utcField) + "\n";
    ssize_t n = ::write(report[1], line.data(), line.size());
    ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_EQ(0, tevtest::exitCode(status));

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(got.substr(at, nl - at));
  }
  ASSERT_EQ(4u, lines.size()) << got;
  EXPECT_EQ("0", lines[0]);
  EXPECT_EQ(std::to_string(pid), lines[1]);
  EXPECT_EQ(parentApp, lines[2]);
  EXPECT_LE(std::abs(std::stoll(lines[3])), 1) << "the child recorded another process's time";
  // The parent's record is its own still.
  EXPECT_EQ(parentPid, tev::selfOwner().process->pid);
}

// ---- The host-name rule ----

TEST(HostName, LoopbackOfficialNamesGiveWayToTheGivenName) {
  struct Row {
    const char* given;
    const char* official;
    const char* chosen;
  };
  const Row rows[] = {
      {"wks042", "wks042.lab.example", "wks042.lab.example"},
      {"wks042", "wks042", "wks042"},
      {"wks042", "", "wks042"},
      {"wks042", "localhost", "wks042"},
      {"wks042", "localhost.localdomain", "wks042"},
      {"wks042", "localhost.", "wks042"},
      {"wks042", "LocalHost.LocalDomain", "wks042"},
      {"wks042", "localhost6", "localhost6"},
      {"wks042", "localhostess.lab.example", "localhostess.lab.example"},
      {"wks042", "mylocalhost", "mylocalhost"},
      {"localhost", "localhost", "localhost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.given) + " / " + row.official);
    EXPECT_EQ(row.chosen, tev::chooseHostName(row.given, row.official));
  }
}

// ---- Other hosts, made in namespaces ----

using Namespaces = std::vector<std::string>;

bool namespacesAvailable(const Namespaces& flags) {
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--", "true"});
  return tevtest::run(argv) == 0;
}

// Runs frame_helper (by default "frame_helper identity") in new namespaces after a shell script
// has set them up. The script's positional parameters are scriptArgs followed by the helper's
// command line, which the script shifts to and execs.
std::map<std::string, std::string> runInNamespaces(
    const Namespaces& flags, const std::string& script, const std::vector<std::string>& scriptArgs,
    const std::vector<std::string>& env = {},
    const std::vector<std::string>& helperArgs = {"identity"}) {
  std::vector<std::string> argv{"unshare"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--", "sh", "-c", script, "sh"});
  argv.insert(argv.end(), scriptArgs.begin(), scriptArgs.end());
  argv.push_back(tevtest::binPath("frame_helper"));
  argv.insert(argv.end(), helperArgs.begin(), helperArgs.end());
  std::string out;
  EXPECT_EQ(0, tevtest::run(argv, &out, env)) << out;
  return parseKeyValues(out);
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The shift of the recorded creation time from the start instant, for a helper run with env.
int64_t creationShift(const std::vector<std::string>& env) {
  auto v = runHelper({"identity"}, env);
  return std::stoll(v["creationTime"]) - std::stoll(v["startInstant"]);
}

TEST(HostZone, TzDoesNotChangeTheCreationTime) {
  // Whatever this host's zone is, a process under another TZ records what one without TZ does.
  int64_t withoutTz = creationShift({"TZ"});
  for (const char* tz : {"Europe/Berlin", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    EXPECT_NEAR(withoutTz, creationShift({std::string("TZ=") + tz}), 1);
  }
}

TEST(HostZone, CreationTimeFollowsTheHostZoneNotTz) {
  if (!namespacesAvailable({"--mount"}) || !tevtest::exists("/etc/localtime")) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount namespace (or no /etc/localtime) here, so "
                    "no host zone other than this one's can be tried";
  }
  tevtest::TempDir dir;
  std::string empty = dir.file("empty");
  std::string garbage = dir.file("garbage");
  tevtest::writeFile(empty, "");
  tevtest::writeFile(garbage, "TZif2 but nothing after it");
  struct Row {
    const char* name;
    std::string zoneFile;
    const char* tz;  // null: TZ unset
    int64_t expectedShift;
    std::vector<std::string> readableEnds;
  };
  // The TZ values are rules rather than zone names, so that the C library needs no zone file for
  // them: the bind mount may have replaced the very file a zone name would lead to.
  const char* berlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";
  const std::string zones = "/usr/share/zoneinfo/";
  const Row rows[] = {
      {"UTC host", zones + "Etc/UTC", nullptr, 0, {" UTC"}},
      {"host one hour east", zones + "Etc/GMT-1", nullptr, -3600, {" +01"}},
      {"Berlin host", zones + "Europe/Berlin", nullptr, -3600, {" CET", " CEST"}},
      {"UTC host, TZ of Berlin", zones + "Etc/UTC", berlinRule, 0, {" CET", " CEST"}},
      {"Berlin host, TZ of Tokyo", zones + "Europe/Berlin", "JST-9", -3600, {" JST"}},
      {"empty zone file counts as UTC", empty, nullptr, 0, {}},
      {"unreadable zone file counts as UTC", garbage, nullptr, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = runInNamespaces({"--mount"},
                             "mount -t tmpfs tmpfs /run && mount --bind \"$1\" /etc/localtime "
                             "&& shift && exec \"$@\"",
                             {row.zoneFile},
                             {row.tz != nullptr ? std::string("TZ=") + row.tz : "TZ"});
    ASSERT_EQ("0", v["rc"]);
    int64_t shift = std::stoll(v["creationTime"]) - std::stoll(v["startInstant"]);
    EXPECT_NEAR(row.expectedShift, shift, 1);
    if (row.readableEnds.empty()) continue;
    bool matched = false;
    for (const std::string& end : row.readableEnds) matched = matched || endsWith(v["readable"], end);
    EXPECT_TRUE(matched) << v["readable"];
  }
}

// Host names come from the hosts file alone: no resolver is asked.
const char kFilesOnly[] = "passwd: files\ngroup: files\nhosts: files\n";

// Sets the host name to $1, shows hosts file $2 and name-service file $3 as the system's, and
// runs the rest.
const char kOtherHost[] =
    "hostname \"$1\" && mount --bind \"$2\" /etc/hosts && "
    "mount --bind \"$3\" /etc/nsswitch.conf && shift 3 && exec \"$@\"";

TEST(HostName, RecordedFromTheHostsFile) {
  if (!namespacesAvailable({"--mount", "--uts"})) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount and UTS namespaces here, so no other host "
                    "name or hosts file can be tried";
  }
  tevtest::TempDir dir;
  std::string nsswitch = dir.file("nsswitch.conf");
  tevtest::writeFile(nsswitch, kFilesOnly);
  struct Row {
    const char* name;
    const char* hosts;
    const char* recorded;
  };
  const Row rows[] = {
      {"listed after localhost", "127.0.0.1\tlocalhost tevhost-a\n", "tevhost-a"},
      {"listed after a loopback domain name",
       "127.0.0.1 localhost.localdomain localhost tevhost-a\n", "tevhost-a"},
      {"listed after LOCALHOST", "127.0.0.1 LOCALHOST tevhost-a\n", "tevhost-a"},
      {"official name on its own line",
       "127.0.0.1 localhost\n10.20.30.40 tevhost-a.lab.example tevhost-a\n",
       "tevhost-a.lab.example"},
      {"name that does not resolve", "127.0.0.1 localhost\n", "tevhost-a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string hosts = dir.file("hosts");
    tevtest::writeFile(hosts, row.hosts);
    auto v = runInNamespaces({"--mount", "--uts"}, kOtherHost, {"tevhost-a", hosts, nsswitch});
    ASSERT_EQ("0", v["rc"]);
    EXPECT_EQ(row.recorded, v["host"]);
  }
}

// A process that initialised (and so looked its host name up) forks while another thread of it
// runs; the child's first call initialises again and looks the name up once more. Its answer must
// come from the hosts file as its parent's did, not be given up on for want of the parent's
// look-up machinery, nor wait for ever on it.
TEST(HostName, AForkedChildLooksItsNameUpAsItsParentDid) {
  if (!namespacesAvailable({"--mount", "--uts"})) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount and UTS namespaces here, so no host name "
                    "can be looked up in a hosts file of the test's own";
  }
  tevtest::TempDir dir;
  std::string nsswitch = dir.file("nsswitch.conf");
  std::string hosts = dir.file("hosts");
  tevtest::writeFile(nsswitch, kFilesOnly);
  tevtest::writeFile(hosts, "127.0.0.1 localhost\n198.18.7.7 tevfork-a.lab.example tevfork-a\n");
  // A bound far above a look-up in a file, so that a loaded machine cannot make one miss it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto v = runInNamespaces({"--mount", "--uts"}, kOtherHost, {"tevfork-a", hosts, nsswitch},
                             {"TEV_TIMEOUT=30"}, {"fork", "forking app"});
    ASSERT_EQ("0", v["rc"]);
    EXPECT_EQ("tevfork-a.lab.example", v["host"]);
    EXPECT_EQ("", v["childState"]);
    EXPECT_EQ("0", v["childStatus"]);
    EXPECT_NE("0", v["childPid"]);
    EXPECT_EQ("tevfork-a.lab.example", v["childHost"]);
    if (HasFailure()) break;
  }
}

}  // namespace
