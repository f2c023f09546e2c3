// SPDX-License-Identifier: MIT
#include "support/lock_stake_fixture.h"

#include <cstdio>
#include <stdexcept>

#include "frame/init.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace tevtest {
namespace {

// Builds Lock-Stake text from owner records: lockStakeText puts a fixed heading before one block
// of key lines per owner, and writeLockStake stores the result next to the locked path.
// selfStakeOwner takes its record from the initialised library, so that a stake can name the
// calling process itself.
std::string keyLine(const char* key, const std::string& value) {
  char head[64];
  // The key is padded to 30 columns and one blank follows, so "HostName" is followed by 23 blanks.
  // The value is appended outside the buffer and may have any length.
  std::snprintf(head, sizeof head, "%-30s ", key);
  return head + value + "\r\n";
}

// The creation time is cut to its low 32 bits and written as a signed number: 3000000000 becomes
// -1294967296.
std::string block(const StakeOwner& o) {
  return keyLine("LockStakeVersion", "1.1") + keyLine("LoginName", o.login) +
         keyLine("HostName", o.host) + keyLine("ProcessIdentifier", std::to_string(o.pid)) +
         keyLine("ProcessCreationTime_UTC",
                 std::to_string(static_cast<int32_t>(static_cast<uint32_t>(o.creationTime)))) +
         keyLine("ProcessCreationTime_Readable", "some time") + keyLine("AppIdentifier", o.app) +
         keyLine("OSType", o.osType) + keyLine("ReasonForPlacingEditLock", o.reason) +
         keyLine("FilePathUsedToEditLock", o.pathUsed) + keyLine("TimeEditLocked", "lock time");
}

}  // namespace

std::string thisOsType() { return tev::platform::osType(); }

std::string lockStakeText(const std::vector<StakeOwner>& owners) {
  std::string text =
      "#\r\n# Edit Lock-Stake file. CAUTION: Please do not change.\r\n#\r\n"
      "# Information about current Edit Lock Owner.\r\n#\r\n";
  for (size_t i = 0; i < owners.size(); ++i) {
    if (i > 0) text += "#\r\n# Information about former Edit Lock Owner.\r\n#\r\n";
    text += block(owners[i]);
  }
  return text;
}

void writeLockStake(const std::string& lockedPath, const std::vector<StakeOwner>& owners) {
  writeFile(lockedPath + ".orvlck", lockStakeText(owners));
}

StakeOwner selfStakeOwner() {
  char* text = nullptr;
  if (tevInit("fixture", 0, &text) != TEV_OK) throw std::runtime_error("tevInit failed");
  // selfOwner is read only after tevInit has succeeded. Fields not set below, such as reason and
  // pathUsed, keep StakeOwner's defaults.
  const tevProcessId& self = *tev::selfOwner().process;
  StakeOwner owner;
  owner.host = self.hostName;
  owner.pid = self.pid;
  owner.creationTime = self.creationTime;
  owner.login = tev::selfOwner().loginName;
  return owner;
}

}  // namespace tevtest
