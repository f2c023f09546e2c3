// SPDX-License-Identifier: MIT
// What an action of daemon or compat found, and how it is printed: a line for people, or the
// same as the fields of the command's JSON document.
#ifndef TEV_TOOLS_ADMIN_DAEMON_OUTCOME_H
#define TEV_TOOLS_ADMIN_DAEMON_OUTCOME_H

#include <nlohmann/json.hpp>
#include <string>

namespace admin {

// An action that fails leaves both empty, having said why on standard error.
struct DaemonOutcome {
  std::string message;
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
};

// Prints the message, or with json the document (documentJson's head, then the fields of
// context, then the facts); nothing for an action that failed.
void printOutcome(const DaemonOutcome& outcome, bool json, const std::string& command,
                  const nlohmann::ordered_json& context);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_DAEMON_OUTCOME_H
