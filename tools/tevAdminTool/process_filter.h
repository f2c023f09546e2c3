// SPDX-License-Identifier: MIT
// Turning the --host, --pid and --ctime options into the library's process filter.
#ifndef TEV_TOOLS_ADMIN_PROCESS_FILTER_H
#define TEV_TOOLS_ADMIN_PROCESS_FILTER_H

#include <string>

#include "commands.h"
#include "tev/tev.h"

namespace admin {

// A filter and the host text it points to; not copyable, since id points into host.
struct ProcessFilter {
  ProcessFilter() = default;
  ProcessFilter(const ProcessFilter&) = delete;
  ProcessFilter& operator=(const ProcessFilter&) = delete;
  std::string host;
  tevProcessId id = {};
};

// A filter as a SUMMARY line shows it: its host escaped. Null stays null.
class ShownFilter {
 public:
  explicit ShownFilter(const ProcessFilter* filter);
  ShownFilter(const ShownFilter&) = delete;
  ShownFilter& operator=(const ShownFilter&) = delete;
  const tevProcessId* get() const { return given_ ? &id_ : nullptr; }

 private:
  std::string host_;
  tevProcessId id_ = {};
  bool given_ = false;
};

// True when the options select some locks rather than all of them.
bool selectsSome(const ProcessSelection& who);

// Builds the filter. A pid without a host means a process of this host, named as this host
// records itself in Lock-Stake files, which needs the library initialised. TEV_OK, or the
// code of the failed initialisation with its text in errMsg.
int makeFilter(const ProcessSelection& who, ProcessFilter* out, char** errMsg);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_PROCESS_FILTER_H
