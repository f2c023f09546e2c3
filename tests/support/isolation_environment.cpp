// SPDX-License-Identifier: MIT
// Registered with GoogleTest from every suite's own object code: the suite's processes never use
// the default daemon ports (TEV_PORTNUM and TEV_COMPAT_PORTNUM name placeholders), and a daemon something launched on their placeholder port anyway is
// ended by process id when the process's tests are done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/daemon_support.h"

namespace tevtest {
namespace {

int placeholderPort = 0;

class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    holder_ = std::make_unique<PortHolder>();
    holder_->dropConnectionsInBackground();
    placeholderPort = holder_->port();
    ::setenv("TEV_PORTNUM", std::to_string(placeholderPort).c_str(), 1);
    compatHolder_ = std::make_unique<PortHolder>();
    compatHolder_->dropConnectionsInBackground();
    ::setenv("TEV_COMPAT_PORTNUM", std::to_string(compatHolder_->port()).c_str(), 1);
  }
  void TearDown() override {
    int ended = stopDaemonsOnPort(placeholderPort);
    EXPECT_EQ(0, ended) << "a daemon was launched on the placeholder port " << placeholderPort;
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
