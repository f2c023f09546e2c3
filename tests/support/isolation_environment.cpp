// Registered with GoogleTest from every suite's own object code: the suite's processes never use
// the default daemon port, and a daemon something launched on their placeholder port anyway is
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
  }
  void TearDown() override {
    int ended = stopDaemonsOnPort(placeholderPort);
    EXPECT_EQ(0, ended) << "a daemon was launched on the placeholder port " << placeholderPort;
    holder_.reset();
  }

 private:
  std::unique_ptr<PortHolder> holder_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

}  // namespace

int isolationPort() { return placeholderPort; }

}  // namespace tevtest
