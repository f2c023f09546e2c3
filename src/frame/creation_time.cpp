// SPDX-License-Identifier: MIT
#include "frame/creation_time.h"

#include "frame/zone_file.h"
#include "platform/platform.h"

namespace tev {

int64_t utcFieldValue(int64_t instant) {
  // Reading the UTC calendar fields as local standard time moves the instant by the zone's
  // standard offset: one hour east of UTC gives 3600 less. The host's zone is read from its zone
  // file, not from TZ, because every process computes this value for every other one: an owner
  // started under another TZ must still compare equal to what a daemon computes for it.
  return widenLow32(instant - hostStandardOffsetEast(instant));
}

}  // namespace tev

tev::CreationTimes tevGetProcessCreationTimes(uint32_t pid) {
  tev::CreationTimes times;
  int64_t instant = 0;
  int err = tev::platform::processStartInstant(pid, &instant);
  if (err != 0) {
    tev::platform::setLastError(err);
    return times;
  }
  times.ok = true;
  times.utcField = tev::utcFieldValue(instant);
  times.local = instant;
  return times;
}
