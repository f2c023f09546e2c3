// SPDX-License-Identifier: MIT
// tevAdminTool release-one: release the Edit Lock on one path.
#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {

// Asks the library to release one path's lock and turns the result into an exit status. A refusal
// because the lock is held or its owner cannot be judged gets a message with the --force command;
// other failures go to reportPathFailure.
int releaseOneCommand(const ReleaseOneOptions& options) {
  char* text = nullptr;
  int action = options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  int rc = tevReleaseOneEditLock(options.path.c_str(), action, &text);
  if (rc == TEV_OK) return kExitOk;
  if (rc != TEV_ALREADY_LOCKED && rc != TEV_OWNER_UNKNOWN) {
    return reportPathFailure(rc, &text, options.path);
  }
  // Copied before dropText, since the message below still needs the words.
  const std::string why = text != nullptr ? text : "";
  tev::tools::dropText(&text);
  printError(shown(options.path) + ": " + why + " The lock was left in place; " +
             "'tevAdminTool release-one --force " + shown(options.path) +
             "' releases it whoever holds it.");
  return kExitRefused;
}

}  // namespace admin
