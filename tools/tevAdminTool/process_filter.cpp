// SPDX-License-Identifier: MIT
#include "process_filter.h"

#include "library/for_tools.h"
#include "shown_text.h"

namespace admin {

// Builds the library's process filter from the options, and a copy of it for display; in both,
// hostName points into a string held by the same object, which therefore must not be copied.
ShownFilter::ShownFilter(const ProcessFilter* filter) : given_(filter != nullptr) {
  if (filter == nullptr) return;
  host_ = shown(filter->host);
  id_ = filter->id;
  id_.hostName = const_cast<char*>(host_.c_str());
}

bool selectsSome(const ProcessSelection& who) { return who.hostGiven || who.pid != 0; }

int makeFilter(const ProcessSelection& who, ProcessFilter* out, char** errMsg) {
  if (who.hostGiven) {
    out->host = who.host;
  } else {
    int rc = tev::tools::ownHostName(&out->host, errMsg);
    if (rc != TEV_OK) return rc;
  }
  out->id.hostName = const_cast<char*>(out->host.c_str());
  out->id.pid = who.pid;
  // Without a pid, a creation time is dropped.
  out->id.creationTime = who.pid != 0 ? who.creationTime : 0;
  return TEV_OK;
}

}  // namespace admin
