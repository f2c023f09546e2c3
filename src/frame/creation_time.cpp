// SPDX-License-Identifier: MIT
#include "frame/creation_time.h"

#include "frame/boot_anchor.h"
#include "frame/zone_file.h"
#include "platform/platform.h"

namespace tev {

CreationTimes creationTimesOf(const platform::ProcessStart& start) {
  CreationTimes times;
  int64_t instant = start.seconds;
  int32_t offsetEast = 0;
  if (start.sinceBoot) {
    BootAnchor anchor;
    int err = bootAnchor(&anchor);
    if (err != 0) {
      platform::setLastError(err);
      return times;
    }
    instant += anchor.bootInstant;
    offsetEast = anchor.standardOffsetEast;
  } else {
    // Reading the UTC calendar fields as local standard time moves the instant by the zone's
    // standard offset: one hour east of UTC gives 3600 less. The host's zone is read from the
    // system, not from TZ, because every process computes this value for every other one: an
    // owner started under another TZ must still compare equal to what a daemon computes for it.
    offsetEast = hostStandardOffsetEast(instant);
  }
  times.ok = true;
  times.utcField = widenLow32(instant - offsetEast);
  times.local = instant;
  return times;
}

}  // namespace tev

tev::CreationTimes tevGetProcessCreationTimes(uint32_t pid) {
  tev::platform::ProcessStart start;
  int err = tev::platform::processStart(pid, &start);
  if (err != 0) {
    tev::platform::setLastError(err);
    return tev::CreationTimes();
  }
  return tev::creationTimesOf(start);
}
