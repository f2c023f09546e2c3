// SPDX-License-Identifier: MIT
// Registered with GoogleTest from every suite's own object code: the suite's processes never use
// the default daemon ports (TEV_PORTNUM and TEV_COMPAT_PORTNUM name placeholders), and a daemon
// that the process's tests launched on their placeholder port anyway is ended by process id when
// they are done, and fails them. Daemons of other processes that happen to name the same port
// (another suite's, a container's) are reported and left alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_support.h"

namespace tevtest {
namespace {

int placeholderPort = 0;

class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Daemons the library launches stay this process's descendants, within the harness's reach.
    if (!becomeChildSubreaper()) {
      std::fprintf(stderr, "warning: cannot become a child subreaper: %s\n", std::strerror(errno));
    }
    holder_ = std::make_unique<PortHolder>();
    holder_->dropConnectionsInBackground();
    placeholderPort = holder_->port();
    ::setenv("TEV_PORTNUM", std::to_string(placeholderPort).c_str(), 1);
    compatHolder_ = std::make_unique<PortHolder>();
    compatHolder_->dropConnectionsInBackground();
    ::setenv("TEV_COMPAT_PORTNUM", std::to_string(compatHolder_->port()).c_str(), 1);
  }
  void TearDown() override {
    std::vector<pid_t> foreign = foreignDaemonPidsOnPort(placeholderPort);
    if (!foreign.empty()) {
      std::printf("note: %s not started here name port %d too; left alone\n",
                  describePids(foreign).c_str(), placeholderPort);
    }
    std::vector<pid_t> ours = daemonPidsOnPort(placeholderPort);
    int ended = stopDaemonsOnPort(placeholderPort);
    EXPECT_TRUE(ours.empty()) << "a daemon was launched on the placeholder port "
                              << placeholderPort << ": " << describePids(ours) << ", " << ended
                              << " ended";
    holder_.reset();
    compatHolder_.reset();
  }

 private:
  std::unique_ptr<PortHolder> holder_;
  std::unique_ptr<PortHolder> compatHolder_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

}  // namespace

int isolationPort() { return placeholderPort; }

}  // namespace tevtest
