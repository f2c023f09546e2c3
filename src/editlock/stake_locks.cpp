// SPDX-License-Identifier: MIT
#include "editlock/stake_locks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "editlock/stake_ranges.h"

namespace tev::editlock {
namespace {

using platform::LockMode;
using platform::RangeHolder;

// How long a lock or a look is tried again while other processes' short locks are in the way.
constexpr auto kPatience = std::chrono::milliseconds(250);

// Runs attempt until it gives something other than again, or the patience runs out. The
// pauses stay short: a reader's lock lasts a few microseconds, and a long sleep misses the gaps
// between readers.
template <typename Attempt, typename Again>
auto patiently(Attempt attempt, Again again) {
  auto result = attempt();
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto pause = std::chrono::microseconds(10);
  while (again(result) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(500));
    result = attempt();
  }
  return result;
}

bool isConflict(int err) { return err == EAGAIN; }

}  // namespace

int lockStake(int fd, LockMode mode) {
  return platform::lockRange(fd, mode, kStakeRangeStart, kStakeRangeLength);
}

int unlockStake(int fd) { return platform::unlockRange(fd, kStakeRangeStart, kStakeRangeLength); }

int lockStakePatiently(int fd) {
  return patiently([fd] { return lockStake(fd, LockMode::kExclusive); }, isConflict);
}

int confirmExclusiveStake(int fd) {
  return platform::confirmRangeLock(fd, LockMode::kExclusive, kStakeRangeStart,
                                    kStakeRangeLength);
}

// A checker that runs the Windows build looks at the range by locking it for an instant.
int holdLiveness(int fd) {
  return patiently(
      [fd] {
        return platform::lockRange(fd, LockMode::kShared, kLivenessRangeStart,
                                   kLivenessRangeLength);
      },
      isConflict);
}

int dropLiveness(int fd) {
  return platform::unlockRange(fd, kLivenessRangeStart, kLivenessRangeLength);
}

HolderProof glanceForHolder(int fd) {
  RangeHolder holder = RangeHolder::kNone;
  int err = platform::probeRange(fd, kLivenessRangeStart, kLivenessRangeLength, &holder);
  return err == 0 && holder == RangeHolder::kExactly ? HolderProof::kAlive : HolderProof::kNoProof;
}

HolderProof lookForHolder(int fd) {
  struct Look {
    int err;
    RangeHolder holder;
  };
  Look look = patiently(
      [fd] {
        Look at{0, RangeHolder::kNone};
        at.err = platform::probeRange(fd, kLivenessRangeStart, kLivenessRangeLength, &at.holder);
        return at;
      },
      [](const Look& at) { return at.err == 0 && at.holder == RangeHolder::kOther; });
  // A system without range locks has no liveness lock to show.
  if (look.err == EINVAL || look.err == ENOSYS) return HolderProof::kNoProof;
  if (look.err != 0) return HolderProof::kHidden;
  switch (look.holder) {
    case RangeHolder::kExactly:
      return HolderProof::kAlive;
    case RangeHolder::kOther:
      return HolderProof::kHidden;
    case RangeHolder::kNone:
      break;
  }
  return HolderProof::kNoProof;
}

}  // namespace tev::editlock
