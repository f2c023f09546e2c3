// SPDX-License-Identifier: MIT
// The anchor that turns a process's start, counted from the boot, into the creation time recorded
// and compared for it.
//
// The boot instant the system gives (btime of /proc/stat) is the wall clock now less the time
// since boot, so every step of the wall clock (an NTP step, date -s, a virtual machine's resync)
// moves it, and a zone change moves the offset that the recorded form applies. Two processes that
// read them at different moments would compute different creation times for one process, and a
// live owner would look like a later process under a reused id. So the boot instant and the
// zone's standard offset are fixed once per boot, in a record only root writes and every process
// of the host reads: whoever computes the creation time of a process during one boot gets the
// same value.
#ifndef TEV_FRAME_BOOT_ANCHOR_H
#define TEV_FRAME_BOOT_ANCHOR_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/tools_export.h"

namespace tev {

struct BootAnchor {
  int64_t bootInstant = 0;         // seconds since 1970 UTC
  int32_t standardOffsetEast = 0;  // the host zone's standard offset at bootInstant
  bool shared = false;             // read from (or published as) the boot's record
};

// The record's text for boot identity: "<identity> <boot instant> <offset east>\n".
std::string formatBootRecord(const std::string& identity, const BootAnchor& anchor);
// The anchor a record's text holds, when it is one for identity; nothing otherwise.
std::optional<BootAnchor> parseBootRecord(std::string_view text, const std::string& identity);

// The anchor of this boot, settled once per process: the boot's record when a trusted one exists;
// else, for root, one formed now and published as the record (or the one another process
// published first); else one formed now that this process alone uses (also where the system
// does not say which boot this is). 0 or the error number of the boot instant that could not be
// read (nothing is kept then, and the next call tries again). Thread-safe.
TEV_TOOLS_EXPORT int bootAnchor(BootAnchor* out);

}  // namespace tev

#endif  // TEV_FRAME_BOOT_ANCHOR_H
