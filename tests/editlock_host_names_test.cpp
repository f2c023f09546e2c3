// SPDX-License-Identifier: MIT
// Holders recorded under a host name that names no host: "localhost" and its kin, and any name
// that leads back to the asking host through a loopback address. Every host may call itself so,
// and the daemon such a name reaches is the asker's own, which answers from its own process
// table: a dead verdict from it says nothing about the holder, and the lock is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/editlock_support.h"
#include "support/lock_stake_fixture.h"
#include "support/tevbd_process.h"

namespace {

using tevtest::LockOwner;
using tevtest::StakeOwner;

std::string ownHostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

constexpr char kWarning[] = "tev: warning: this host calls itself \"localhost\"";

class HostNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tevtest::run({"unshare", "--mount", "--uts", "true"}) != 0) {
      GTEST_SKIP() << "SKIPPED: cannot make mount and UTS namespaces here (needs root)";
    }
    // The helpers look names up in a hosts file of the test's own, and nowhere else: the
    // machine's name leads to a loopback address, as on many hosts, and so does another name.
    tevtest::writeFile(dir_.file("hosts"), "127.0.0.1 localhost\n127.0.1.1 " + ownHostName() +
                                               "\n127.0.1.2 looped-elsewhere\n");
    tevtest::writeFile(dir_.file("nsswitch.conf"), "hosts: files\n");
  }

  // A helper in a mount namespace that sees the test's hosts file, running script first.
  std::vector<std::string> withHostsFile(const std::string& script = "") const {
    return {"unshare", "--mount", "--uts", "sh", "-c",
            "mount --bind " + dir_.file("hosts") + " /etc/hosts && mount --bind " +
                dir_.file("nsswitch.conf") + " /etc/nsswitch.conf && " + script +
                "exec \"$0\" \"$@\""};
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  tevtest::TempDir dir_;
};

// A real daemon on the asker's own port: on today's code it answered NotAlive for a holder it
// could not know, and the lock was taken over.
TEST_F(HostNamesTest, HolderOnANameForEveryHostIsUndetermined) {
  tevtest::TevbdProcess daemon(dir_);
  ASSERT_TRUE(daemon.started());
  struct Row {
    const char* host;
    int rc;
  } rows[] = {
      {"localhost", TEV_OWNER_UNKNOWN},
      {"LOCALHOST.localdomain", TEV_OWNER_UNKNOWN},
      {"ip6-localhost", TEV_OWNER_UNKNOWN},
      {"127.0.0.1", TEV_OWNER_UNKNOWN},
      {"looped-elsewhere", TEV_OWNER_UNKNOWN},
  };
  LockOwner asker({"TEV_PORTNUM=" + std::to_string(daemon.port())}, withHostsFile());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    StakeOwner holder;
    holder.host = row.host;
    holder.pid = tevtest::kNeverAPid;
    holder.creationTime = 1000;
    const std::string p = path(std::string("plan-") + std::to_string(&row - rows));
    tevtest::writeLockStake(p, {holder});
    EXPECT_EQ(row.rc, asker.rc("get " + p)) << asker.lastText();
    EXPECT_EQ(row.rc, asker.rc("action 6 " + p)) << asker.lastText();
    EXPECT_TRUE(tevtest::exists(p + ".orvlck"));
  }
  EXPECT_EQ(std::string::npos, daemon.log().find("ProcAlive")) << daemon.log();
}

// The host's own name leads to a loopback address too, yet names this host: its dead holders'
// locks are taken over as ever.
TEST_F(HostNamesTest, OwnNameOnALoopbackAddressStaysThisHosts) {
  StakeOwner holder;
  holder.host = ownHostName();
  holder.pid = tevtest::kNeverAPid;
  holder.creationTime = 1000;
  tevtest::writeLockStake(path("plan"), {holder});
  LockOwner asker({}, withHostsFile());
  EXPECT_EQ(TEV_OK, asker.rc("get " + path("plan"))) << asker.lastText();
}

// A host that calls itself localhost: its initialisation warns once, and the dead holder of a
// stake that names localhost is not taken over, since another host of that name may have
// written it. A live one is still refused as live.
TEST_F(HostNamesTest, HostCalledLocalhostWarnsOnceAndRefusesDeadVerdicts) {
  StakeOwner dead;
  dead.host = "localhost";
  dead.pid = tevtest::kNeverAPid;
  dead.creationTime = 1000;
  tevtest::writeLockStake(path("plan"), {dead});
  std::vector<std::string> argv = withHostsFile("hostname localhost && ");
  argv.push_back(tevtest::binPath("editlock_helper"));
  // The helper reads its commands from standard input, fed here by printf.
  std::vector<std::string> feed = {"sh", "-c",
                                   "printf 'init warned\\nget " + path("plan") + "\\nget " +
                                       path("plan") + "\\nexit 0\\n' | \"$@\"",
                                   "feed"};
  feed.insert(feed.end(), argv.begin(), argv.end());
  tevtest::RunResult r = tevtest::runCaptured(feed);
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("rc 5")) << r.out;
  size_t first = r.err.find(kWarning);
  EXPECT_NE(std::string::npos, first) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(kWarning, first + 1)) << "warned more than once: "
                                                                 << r.err;
  EXPECT_TRUE(tevtest::exists(path("plan.orvlck")));
}

}  // namespace
