// SPDX-License-Identifier: MIT
// The creation time of a process stays the same for every process that computes it during one
// boot, whatever the wall clock and the zone do meanwhile. The steps and zone changes are made
// for real inside a private mount namespace: a copy of /proc/stat with btime moved, or another
// zone file, bound over the real one, and a private /run, so that the boot's record lives and
// dies with the test. Owners, contenders and daemons are real processes entered into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/boot_anchor.h"
#include "frame/creation_time.h"
#include "platform/platform.h"
#include "support/daemon_support.h"
#include "support/editlock_support.h"
#include "support/test_support.h"
#include "support/tevbd_process.h"
#include "tev/tev.h"

namespace {

using tevtest::TempDir;

const char kIdentity[] = "12e16371-5d06-4bf5-afe9-722b2d774f3f";

TEST(BootRecord, ParsesOnlyARecordOfThisBoot) {
  const std::string id = kIdentity;
  struct Row {
    const char* name;
    std::string text;
    bool valid;
    int64_t boot;
    int32_t offset;
  } rows[] = {
      {"plain", id + " 1799032017 0\n", true, 1799032017, 0},
      {"an hour east", id + " 1799032017 3600\n", true, 1799032017, 3600},
      {"west", id + " 1799032017 -18000\n", true, 1799032017, -18000},
      {"year 9999 at most", id + " 253402300799 0\n", true, 253402300799, 0},
      {"past year 9999", id + " 253402300800 0\n", false, 0, 0},
      {"another boot", "02e16371-5d06-4bf5-afe9-722b2d774f3f 1799032017 0\n", false, 0, 0},
      {"no line end", id + " 1799032017 0", false, 0, 0},
      {"CR LF", id + " 1799032017 0\r\n", false, 0, 0},
      {"offset beyond a day", id + " 1799032017 86401\n", false, 0, 0},
      {"negative boot", id + " -5 0\n", false, 0, 0},
      {"missing offset", id + " 1799032017\n", false, 0, 0},
      {"letters", id + " 17990x2017 0\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<tev::BootAnchor> anchor = tev::parseBootRecord(row.text, id);
    ASSERT_EQ(row.valid, anchor.has_value());
    if (!row.valid) continue;
    EXPECT_EQ(row.boot, anchor->bootInstant);
    EXPECT_EQ(row.offset, anchor->standardOffsetEast);
    EXPECT_EQ(row.text, tev::formatBootRecord(id, *anchor));
  }
}

// A mount namespace of its own with an empty /run, held by a process that waits on its standard
// input; the programs of a test enter it through prefix().
class PrivateBoot {
 public:
  PrivateBoot()
      : holder_({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                 "mount -t tmpfs tmpfs /run && echo ready && exec cat >/dev/null"}) {
    ready_ = holder_.readLine() == "ready";
  }
  bool ready() const { return ready_; }
  std::vector<std::string> prefix() const {
    return {"nsenter", "--mount=/proc/" + std::to_string(holder_.pid()) + "/ns/mnt", "--"};
  }
  // Runs a command inside; true when it exits 0.
  bool run(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = prefix();
    argv.insert(argv.end(), command.begin(), command.end());
    return tevtest::run(argv) == 0;
  }
  // Steps the wall clock by seconds as far as the boot instant shows it: btime of /proc/stat
  // moves by them, as it does when the clock is set.
  bool stepClock(int64_t seconds) {
    std::string stat = tevtest::readFile("/proc/stat");
    size_t at = stat.find("\nbtime ");
    if (at == std::string::npos) return false;
    size_t end = stat.find('\n', at + 1);
    int64_t btime = std::stoll(stat.substr(at + 7, end - at - 7)) + shifted_ + seconds;
    shifted_ += seconds;
    stat.replace(at + 7, end - at - 7, std::to_string(btime));
    std::string copy = dir_.file("stat" + std::to_string(++copies_));
    tevtest::writeFile(copy, stat);
    return run({"mount", "--bind", copy, "/proc/stat"});
  }
  // Gives the host another zone. The file is copied first: /etc/localtime is often a link into
  // the zone files, so a zone bound over it lies over one of them inside.
  bool setZone(const std::string& zoneFile) {
    std::string copy = dir_.file("zone" + std::to_string(++copies_));
    tevtest::writeFile(copy, tevtest::readFile(zoneFile));
    return run({"mount", "--bind", copy, "/etc/localtime"});
  }

 private:
  TempDir dir_;
  tevtest::Child holder_;
  bool ready_ = false;
  int64_t shifted_ = 0;
  int copies_ = 0;
};

bool privateBootsAvailable() {
  return ::geteuid() == 0 && tevtest::run({"unshare", "--mount", "--", "true"}) == 0 &&
         tevtest::exists("/etc/localtime") && tevtest::exists("/usr/share/zoneinfo/Europe/Berlin");
}

// The reply of the daemon on port to request.
std::string askDaemon(int port, const std::string& request) {
  tevBdInit();
  tevBdProcessPortNum(std::to_string(port).c_str());
  return tevtest::askLocalDaemon(request);
}

const std::string kZones = "/usr/share/zoneinfo/";

// A holder keeps its lock against contenders and daemons that start, or first look, after the
// clock was stepped or the zone changed; once it is killed, the same contender takes the lock
// over. Each change is one that made a live holder look dead.
TEST(ClockStep, HolderStaysAliveForEveryoneDuringTheBoot) {
  if (!privateBootsAvailable()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount namespace, zone files or root here, so no "
                    "clock step or zone change can be made";
  }
  struct Row {
    const char* name;
    int64_t step;            // seconds the clock moves
    std::string zoneBefore;  // the zone when the first process starts ("" keeps the host's)
    std::string zoneAfter;   // the zone after the change ("" leaves it)
    bool daemonFirst;        // the daemon starts and looks before the change, the holder after it
  } rows[] = {
      {"forward step, daemon started after it", 100, "", "", false},
      {"forward step of 2 s", 2, "", "", false},
      {"backward step, daemon from before it", -100, "", "", true},
      {"zone change east to UTC", 0, kZones + "Europe/Berlin", kZones + "Etc/UTC", false},
      {"zone change UTC to east, daemon from before it", 0, kZones + "Etc/UTC",
       kZones + "Europe/Berlin", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateBoot boot;
    ASSERT_TRUE(boot.ready());
    if (!row.zoneBefore.empty()) {
      ASSERT_TRUE(boot.setZone(row.zoneBefore));
    }
    TempDir dir;
    const std::string path = dir.file("plan.dat");
    tevtest::writeFile(path, "plan\n");
    auto change = [&] {
      if (row.step != 0) {
        ASSERT_TRUE(boot.stepClock(row.step));
      }
      if (!row.zoneAfter.empty()) {
        ASSERT_TRUE(boot.setZone(row.zoneAfter));
      }
    };

    std::unique_ptr<tevtest::TevbdProcess> daemon;
    tevtest::TevbdOptions options;
    options.prefix = boot.prefix();
    options.env = {"TEV_NO_DAEMON=1"};
    const std::string self = std::to_string(::getpid());
    if (row.daemonFirst) {
      daemon = std::make_unique<tevtest::TevbdProcess>(dir, options);
      ASSERT_TRUE(daemon->started());
      ASSERT_EQ("Alive", askDaemon(daemon->port(), "ProcAlive " + self + " 17"));
      change();
    }
    tevtest::LockOwner holder({"TEV_NO_DAEMON=1"}, boot.prefix());
    ASSERT_EQ(TEV_OK, holder.rc("get " + path)) << holder.lastText();
    if (!row.daemonFirst) {
      change();
      daemon = std::make_unique<tevtest::TevbdProcess>(dir, options);
      ASSERT_TRUE(daemon->started());
    }
    tevtest::Chain chain = tevtest::parseStake(tevtest::readFile(path + ".orvlck"));
    ASSERT_NE(nullptr, chain);
    const std::string question = "ProcAlive " + std::to_string(chain->owner->process->pid) + " " +
                                 std::to_string(chain->owner->process->creationTime);

    tevtest::LockOwner contender({"TEV_NO_DAEMON=1"}, boot.prefix());
    EXPECT_EQ(TEV_ALREADY_LOCKED, contender.rc("get " + path)) << contender.lastText();
    EXPECT_EQ("Alive", askDaemon(daemon->port(), question));
    EXPECT_EQ(TEV_OK, holder.rc("confirm " + path)) << holder.lastText();

    holder.kill();
    EXPECT_EQ("NotAlive", askDaemon(daemon->port(), question));
    EXPECT_EQ(TEV_OK, contender.rc("get " + path)) << contender.lastText();
  }
}

// The boot's record is used only when root alone can have written it. Each row plants one in a
// private /run and looks at the creation time a new process records for itself: the record's
// boot instant is a thousand seconds off the real one, so its use shows.
TEST(BootRecord, OnlyRootsOwnRecordIsUsed) {
  if (!privateBootsAvailable()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount namespace or root here, so no record can "
                    "be planted";
  }
  std::string identity;
  ASSERT_EQ(0, tev::platform::bootIdentity(&identity));
  tev::BootAnchor planted;
  ASSERT_EQ(0, tev::platform::bootInstantNow(&planted.bootInstant));
  planted.bootInstant += 1000;
  const std::string record = "/run/tev/boot-" + identity;
  const std::string text = tev::formatBootRecord(identity, planted);
  struct Row {
    const char* name;
    std::string plant;  // a shell script run inside as root; $1 is the record's text
    int64_t shift;      // the shift of the recorded creation time from the real one
  } rows[] = {
      {"root's record", "mkdir /run/tev && printf %s \"$1\" > " + record, 1000},
      {"nobody's record", "mkdir /run/tev && printf %s \"$1\" > " + record + " && chown 65534 " +
                              record, 0},
      {"root's record anyone may write", "mkdir /run/tev && printf %s \"$1\" > " + record +
                                             " && chmod 666 " + record, 0},
      {"root's record in a directory anyone may write",
       "mkdir /run/tev && chmod 1777 /run/tev && printf %s \"$1\" > " + record, 0},
      {"root's record in nobody's directory",
       "mkdir /run/tev && printf %s \"$1\" > " + record + " && chown 65534 /run/tev", 0},
      {"a link to root's record", "mkdir /run/tev /run/elsewhere && printf %s \"$1\" > "
                                  "/run/elsewhere/r && ln -s /run/elsewhere/r " + record, 0},
      {"a directory linked to root's", "mkdir /run/elsewhere && printf %s \"$1\" > "
                                       "/run/elsewhere/boot-" + identity +
                                       " && ln -s /run/elsewhere /run/tev", 0},
      {"no record: one is made", "true", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateBoot boot;
    ASSERT_TRUE(boot.ready());
    ASSERT_TRUE(boot.run({"sh", "-c", row.plant, "sh", text}));
    std::vector<std::string> argv = boot.prefix();
    argv.insert(argv.end(), {tevtest::binPath("frame_helper"), "hold"});
    tevtest::Child helper(argv, {"TEV_NO_DAEMON=1"});
    std::map<std::string, std::string> v;
    for (std::string line; (line = helper.readLine()) != "state=holding" && !line.empty();) {
      v[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    ASSERT_EQ("0", v["rc"]);
    // The start the helper put on its anchor, against the one put on the boot instant now.
    tev::platform::ProcessStart start;
    ASSERT_EQ(0, tev::platform::processStart(static_cast<uint32_t>(helper.pid()), &start));
    int64_t bootNow = 0;
    ASSERT_EQ(0, tev::platform::bootInstantNow(&bootNow));
    EXPECT_NEAR(bootNow + start.seconds + row.shift, std::stoll(v["startInstant"]), 1);
    if (row.plant == "true") {
      EXPECT_TRUE(boot.run({"test", "-f", record})) << "no record was made";
    }
  }
  // A process that is not root makes no record.
  PrivateBoot boot;
  ASSERT_TRUE(boot.ready());
  std::vector<std::string> argv = boot.prefix();
  argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           tevtest::binPathForAnyUser("frame_helper"), "identity"});
  std::string out;
  EXPECT_EQ(0, tevtest::run(argv, &out, {"TEV_NO_DAEMON=1"})) << out;
  EXPECT_FALSE(boot.run({"test", "-e", "/run/tev"}));
}

// tevbd -boot-record makes the record as root, and says when it could not, with its exit status.
TEST(BootRecord, TevbdMakesItAsRootOnly) {
  if (!privateBootsAvailable()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount namespace or root here";
  }
  PrivateBoot boot;
  ASSERT_TRUE(boot.ready());
  std::vector<std::string> asNobody = boot.prefix();
  asNobody.insert(asNobody.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   tevtest::binPathForAnyUser("tevbd"), "-boot-record"});
  std::string out;
  EXPECT_EQ(1, tevtest::run(asNobody, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("this process's own")) << out;
  // Made under a service's umask, it is still everyone's to read.
  std::vector<std::string> asRoot = boot.prefix();
  asRoot.insert(asRoot.end(), {"sh", "-c", "umask 077 && exec \"$0\" -boot-record",
                               tevtest::binPath("tevbd")});
  EXPECT_EQ(0, tevtest::run(asRoot, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("the boot's record")) << out;
  EXPECT_EQ(0, tevtest::run(asNobody, &out)) << out;
}

// Where the system does not say which boot this is, each process keeps an anchor of its own and
// still records its creation time.
TEST(BootRecord, WithoutABootIdentityEachProcessKeepsItsOwn) {
  if (!privateBootsAvailable()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no private mount namespace or root here";
  }
  PrivateBoot boot;
  ASSERT_TRUE(boot.ready());
  TempDir dir;
  tevtest::writeFile(dir.file("empty"), "");
  ASSERT_TRUE(boot.run({"mount", "--bind", dir.file("empty"), "/proc/sys/kernel/random/boot_id"}));
  std::vector<std::string> argv = boot.prefix();
  argv.insert(argv.end(), {tevtest::binPath("frame_helper"), "identity"});
  std::string out;
  EXPECT_EQ(0, tevtest::run(argv, &out, {"TEV_NO_DAEMON=1"})) << out;
  EXPECT_NE(std::string::npos, out.find("rc=0\n")) << out;
  EXPECT_FALSE(boot.run({"test", "-e", "/run/tev"}));
}

}  // namespace
