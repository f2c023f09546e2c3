// SPDX-License-Identifier: MIT
// tevAdminTool compat against a real tevcompatd on a port of its own.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "support/tevbd_process.h"

namespace {

using tevtest::RunResult;

// Runs the built tevAdminTool as a child process and compares its exit status and exact text with
// what the test's own tevcompatd object says of its port and log. The fixture's options_ is read
// when a daemon is constructed, so a test changes it before that. Tests that talk to the daemon
// pass its port with --port on each call. The expected statuses are 0 for done, 1 for a refused
// order, 2 for a usage error and 3 for a daemon that cannot be reached.
RunResult admin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tevtest::binPath("tevAdminTool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return tevtest::runCaptured(argv);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdminToolCompat : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test goes on without the
    // tool.
    if (!tevtest::exists(tevtest::binPath("tevAdminTool"))) {
      GTEST_SKIP() << "tevAdminTool is not built";
    }
    options_.program = "tevcompatd";
  }
  // Fixture members outlive the locals of a test body, so this directory still exists while a
  // daemon started there is being destroyed.
  tevtest::TempDir dir_;
  tevtest::TevbdOptions options_;
};

TEST_F(AdminToolCompat, HelpAndUsageErrors) {
  RunResult help = admin({"compat", "--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_TRUE(contains(help.out, "TEV_COMPAT_PORTNUM")) << help.out;
  // Port 0 is a number outside the accepted range and x is no number at all; a/b.log fails because
  // of its slash.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"compat"}, {"compat", "log"}, {"compat", "log", "start", "a/b.log"},
           {"compat", "check", "--port", "0"}, {"compat", "check", "--port", "x"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(2, admin(args).code);
  }
}

TEST_F(AdminToolCompat, CheckAndReport) {
  tevtest::TevbdProcess daemon(dir_, options_);
  ASSERT_TRUE(daemon.started());
  const std::string port = std::to_string(daemon.port());
  RunResult check = admin({"compat", "check", "--port", port});
  EXPECT_EQ(0, check.code) << check.err;
  EXPECT_EQ("tevcompatd is running (log: " + daemon.logFile() + " (debug on)).\n", check.out);
  RunResult report = admin({"compat", "log", "report", "--port", port});
  EXPECT_EQ(0, report.code) << report.err;
  EXPECT_EQ(daemon.logFile() + " (debug on)\n", report.out);
  for (const char* action : {"check", "report"}) {
    SCOPED_TRACE(action);
    RunResult json = std::string(action) == "check"
                         ? admin({"compat", "check", "--json", "--port", port})
                         : admin({"compat", "log", "report", "--json", "--port", port});
    EXPECT_EQ(0, json.code) << json.err;
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object
    // check below and prints the output instead of throwing.
    nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << json.out;
    EXPECT_EQ(2, document["schemaVersion"]);
    EXPECT_EQ(std::string(action) == "check" ? "compat check" : "compat log report",
              document["command"]);
    EXPECT_EQ(daemon.logFile(), document["log"]);
    EXPECT_EQ(true, document["debug"]);
  }
  EXPECT_EQ(0, daemon.stop());

  // The port text was copied before the stop, so this call reaches a port its daemon has left.
  RunResult gone = admin({"compat", "check", "--port", port});
  EXPECT_EQ(3, gone.code);
  EXPECT_TRUE(contains(gone.err, "tevAdminTool: tevcompatd: ")) << gone.err;
  EXPECT_TRUE(contains(gone.err, port)) << gone.err;
  RunResult goneJson = admin({"compat", "check", "--json", "--port", port});
  EXPECT_EQ(3, goneJson.code);
  EXPECT_EQ("", goneJson.out) << "a failure goes to standard error only";
}

}  // namespace

namespace {

TEST_F(AdminToolCompat, SteerAndStop) {
  // Starting with debug off makes the later "(debug on)" proof that the debug order took effect.
  options_.debug = false;
  tevtest::TevbdProcess daemon(dir_, options_);
  ASSERT_TRUE(daemon.started());
  const std::string port = std::to_string(daemon.port());

  RunResult debug = admin({"compat", "debug", "--port", port});
  EXPECT_EQ(0, debug.code) << debug.err;
  EXPECT_EQ("tevcompatd: " + daemon.logFile() + " (debug on)\n", debug.out);
  RunResult start = admin({"compat", "log", "start", "admin.log", "--port", port});
  EXPECT_EQ(0, start.code) << start.err;
  EXPECT_EQ("tevcompatd: " + daemon.logDir() + "/admin.log (debug on)\n", start.out);
  // Stopping the log leaves debug mode as it was, hence "off (debug on)".
  RunResult stopLog = admin({"compat", "log", "stop", "--port", port});
  EXPECT_EQ(0, stopLog.code) << stopLog.err;
  EXPECT_EQ("tevcompatd: off (debug on)\n", stopLog.out);

  // Only root can switch to another user id with setpriv, so other users skip this part while the
  // rest still runs.
  if (::geteuid() == 0) {
    // Another user is refused, and told so.
    RunResult refused = tevtest::runCaptured(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         tevtest::binPathForAnyUser("tevAdminTool"), "compat", "log", "start", "x.log", "--port",
         port});
    EXPECT_EQ(1, refused.code) << refused.err;
    EXPECT_TRUE(contains(refused.err, "did not start its log")) << refused.err;
  }

  RunResult stop = admin({"compat", "stop", "--port", port});
  EXPECT_EQ(0, stop.code) << stop.err;
  EXPECT_EQ("tevcompatd has stopped.\n", stop.out);
  // The tool's order has already ended the daemon, so the test only collects its exit status and
  // sends no stop of its own.
  EXPECT_EQ(0, daemon.waitExit());
}

}  // namespace
