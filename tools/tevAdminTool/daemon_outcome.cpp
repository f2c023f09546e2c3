// SPDX-License-Identifier: MIT
#include "daemon_outcome.h"

#include <cstdio>

#include "lock_json.h"

namespace admin {

// Prints one outcome on standard output, as text or as JSON.
void printOutcome(const DaemonOutcome& outcome, bool json, const std::string& command,
                  const nlohmann::ordered_json& context) {
  if (!json) {
    if (!outcome.message.empty()) std::printf("%s\n", outcome.message.c_str());
    return;
  }
  if (outcome.facts.empty()) return;
  nlohmann::ordered_json document = documentJson(command);
  // update replaces a key already there, so facts win over context, and context over the head.
  document.update(context);
  document.update(outcome.facts);
  std::printf("%s\n", dumpJson(document).c_str());
}

}  // namespace admin
