// SPDX-License-Identifier: MIT
// tevAdminTool release-one: release the Edit Lock on one path.
#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {

int releaseOneCommand(const ReleaseOneOptions& options) {
  char* text = nullptr;
  int action = options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  int rc = tevReleaseOneEditLock(options.path.c_str(), action, &text);
  if (rc == TEV_OK) return kExitOk;
  if (rc != TEV_ALREADY_LOCKED && rc != TEV_OWNER_UNKNOWN) {
    return reportPathFailure(rc, &text, options.path);
  }
  const std::string why = text != nullptr ? text : "";
  tev::tools::dropText(&text);
  // A forced release is refused only while a program holds the Lock-Stake file under its
  // exclusive lock (it is being rewritten) or a reader keeps a lock on it: the advice is to wait,
  // never the command that was just refused.
  const std::string advice =
      options.force ? "a program is changing the Lock-Stake file or keeps a lock on it just "
                      "now; try again in a moment."
                    : "'tevAdminTool release-one --force " + shown(options.path) +
                          "' releases it whoever holds it.";
  printError(shown(options.path) + ": " + why + " The lock was left in place; " + advice);
  return kExitRefused;
}

}  // namespace admin
