// SPDX-License-Identifier: MIT
// Creation times in the form Lock-Stake files record and liveness compares.
#ifndef TEV_FRAME_CREATION_TIME_H
#define TEV_FRAME_CREATION_TIME_H

#include <cstdint>

#include "library/tools_export.h"
#include "platform/platform.h"

namespace tev {

struct CreationTimes {
  bool ok = false;
  // The creation instant plus the host's standard-time offset west of UTC (the calendar fields of
  // the UTC instant read back as local standard time), kept as the file holds it: the low 32 bits
  // widened with their sign.
  int64_t utcField = 0;
  // The creation instant in seconds since 1970 (on the boot's anchor), for the readable form.
  int64_t local = 0;
};

// The creation times of a process that started at start: its start counted from the boot is
// put on this boot's anchor (boot instant and zone offset fixed once per boot), so that every
// process computing them during one boot gets the same values whatever the wall clock or the
// zone did meanwhile; an instant the system recorded at the creation (Windows) is used as it is,
// in the zone the system is set to now. ok is false, with the error number set as the last
// error, when the anchor cannot be had.
CreationTimes creationTimesOf(const platform::ProcessStart& start);

// Keeps the low 32 bits of a creation time, widened with their sign: the only part a Lock-Stake
// file and a daemon request carry.
inline int64_t widenLow32(int64_t value) {
  return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

}  // namespace tev

// The creation times of process pid on this host, read the same way for every process, the
// calling one included.
TEV_TOOLS_EXPORT tev::CreationTimes tevGetProcessCreationTimes(uint32_t pid);

#endif  // TEV_FRAME_CREATION_TIME_H
