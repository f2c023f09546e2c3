// SPDX-License-Identifier: MIT
// The byte ranges of a Lock-Stake file that the protocol locks, the same in every build and on
// every host that shares a tree. A file's locks are seen by every process that has it open,
// whatever its PID namespace and, on a file system that keeps locks on its servers, whatever its
// host: a lock proves a holder alive where a process id proves nothing.
//
// - The stake range: readers take it shared while they read the bytes; whoever changes what the
//   Lock-Stake name names (a new lock, a take-over, a steal, a removal) holds it exclusively.
// - The liveness range: a holder keeps its Lock-Stake file open with a shared lock here for as
//   long as it holds the lock, so the lock ends with the holder however it ends. A checker looks
//   at exactly this range before it asks a process table or a daemon, and only a lock of exactly
//   this range is proof. No read or change ever locks it, so readers never hide a holder and a
//   holder never keeps a reader or a writer out.
//
// Builds from before the liveness range locked every byte of a stake for reading and changing
// alike: while a holder keeps its liveness lock, such a build's steal or forced release is
// refused, and its readers' whole-file locks may hide the liveness lock for an instant.
#ifndef TEV_EDITLOCK_STAKE_RANGES_H
#define TEV_EDITLOCK_STAKE_RANGES_H

#include <cstdint>

namespace tev::editlock {

inline constexpr uint64_t kStakeRangeStart = 0;
inline constexpr uint64_t kStakeRangeLength = uint64_t{1} << 62;
inline constexpr uint64_t kLivenessRangeStart = uint64_t{1} << 62;
inline constexpr uint64_t kLivenessRangeLength = 1;

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_STAKE_RANGES_H
