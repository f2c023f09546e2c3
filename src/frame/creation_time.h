// SPDX-License-Identifier: MIT
// Creation times in the form Lock-Stake files record and liveness compares.
#ifndef TEV_FRAME_CREATION_TIME_H
#define TEV_FRAME_CREATION_TIME_H

#include <cstdint>

namespace tev {

struct CreationTimes {
  bool ok = false;
  // The creation instant plus the host's standard-time offset west of UTC (the calendar fields of
  // the UTC instant read back as local standard time), kept as the file holds it: the low 32 bits
  // widened with their sign.
  int64_t utcField = 0;
  // The creation instant in seconds since 1970, for the readable form.
  int64_t local = 0;
};

// Forms the recorded value of an instant (seconds since 1970 UTC) in the host's zone.
int64_t utcFieldValue(int64_t instant);

// Keeps the low 32 bits of a creation time, widened with their sign: the only part a Lock-Stake
// file and a daemon request carry.
inline int64_t widenLow32(int64_t value) {
  return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

}  // namespace tev

// The creation times of process pid on this host, read the same way for every process, the
// calling one included.
tev::CreationTimes tevGetProcessCreationTimes(uint32_t pid);

#endif  // TEV_FRAME_CREATION_TIME_H
