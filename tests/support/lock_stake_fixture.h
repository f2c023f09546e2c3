// SPDX-License-Identifier: MIT
// Lock-Stake files written by hand, in the library's own byte format, so that a test can place
// a lock of any owner: another host, a process that cannot exist, a chain of former owners.
#ifndef TEV_TESTS_SUPPORT_LOCK_STAKE_FIXTURE_H
#define TEV_TESTS_SUPPORT_LOCK_STAKE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tevtest {

// The OSType this build records ("linux", "win32").
std::string thisOsType();

struct StakeOwner {
  std::string host;
  uint32_t pid = 0;
  int64_t creationTime = 0;
  std::string login = "tester";
  std::string app = "fixture";
  std::string reason = "Not specified";
  std::string pathUsed = "somewhere";
  std::string osType = thisOsType();  // the build that wrote the stake
};

// A process id above any the kernel hands out: its owner is always dead on this host.
constexpr uint32_t kNeverAPid = 4000000000u;

// The text of a Lock-Stake file naming owners[0] as the current owner and the rest as former
// owners, most recent first, with CR LF line ends.
std::string lockStakeText(const std::vector<StakeOwner>& owners);
// Writes lockStakeText to lockedPath + ".orvlck".
void writeLockStake(const std::string& lockedPath, const std::vector<StakeOwner>& owners);

// The owner record of the calling process as the library records it (initialises the library).
StakeOwner selfStakeOwner();

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_LOCK_STAKE_FIXTURE_H
