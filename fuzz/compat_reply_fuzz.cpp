// SPDX-License-Identifier: MIT
// The Compatibility Daemon client's handling of what a daemon sends back, through the real
// client: the input is played as the daemon's side of a socket pair made the client's channel,
// then that side stops sending, so that nothing waits for the bound. The first byte picks the
// request whose reply is read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compat/channel.h"
#include "compat/compat_client.h"
#include "tev/tev.h"

namespace {

// The socket pair holds what the daemon sends until the client reads it; a larger input would
// block the writer.
constexpr size_t kMaxInput = 65536;

bool known(int rc) {
  return rc == TEV_OK || rc == TEV_ALREADY_LOCKED || rc == TEV_SYSTEM_ERROR ||
         rc == TEV_FAILURE || rc == TEV_COMPAT_PROTOCOL || rc == TEV_NO_MEMORY;
}

void release(char* text) {
  if (text != outOfMemMsg) tevFree(text);
}

int play(uint8_t which, char** errMsg) {
  char* out = nullptr;
  int rc = TEV_FAILURE;
  switch (which % 5) {
    case 0: {
      auto lock = tev::compat::lockChannel();
      rc = tevCompatDCheckVersion(errMsg);
      break;
    }
    case 1:
      rc = tevCompatDWriteLock("/srv/a", "fuzz", 42, errMsg);
      break;
    case 2:
      rc = tevCompatDUnLock("/srv/a", 42, errMsg);
      break;
    case 3:
      rc = tevCompatDReportLog(&out, errMsg);
      break;
    default:
      rc = teviSignal(&out, errMsg);
      break;
  }
  if ((rc == TEV_OK) != (out != nullptr) && which % 5 >= 3) std::abort();
  tevFree(out);
  return rc;
}

}  // namespace

// A channel that the client opens itself goes to a port where nothing listens, never to the
// daemon's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TEV_COMPAT_PORTNUM", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  {
    auto lock = tev::compat::lockChannel();
    tev::compat::adoptChannel(pair[0]);
    // The set-up would open a channel of its own; with one in place it only marks itself done.
    tevCompatDInit(nullptr);
  }
  size_t left = size - 1;
  if (left > 0 && ::write(pair[1], data + 1, left) != static_cast<ssize_t>(left)) std::abort();
  ::shutdown(pair[1], SHUT_WR);

  char* errMsg = nullptr;
  int rc = play(data[0], &errMsg);
  if (!known(rc)) std::abort();
  if (rc == TEV_OK && errMsg != nullptr) std::abort();
  if (rc == TEV_ALREADY_LOCKED) {
    const char* lastR = errMsg != nullptr ? std::strrchr(errMsg, 'R') : nullptr;
    if (lastR == nullptr || std::strncmp(lastR, "Requested lock", 14) != 0) std::abort();
  }
  release(errMsg);
  {
    auto lock = tev::compat::lockChannel();
    tev::compat::closeChannel();
  }
  ::close(pair[1]);
  return 0;
}
