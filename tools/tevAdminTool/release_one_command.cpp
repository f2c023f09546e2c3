// tevAdminTool release-one: release the Edit Lock on one path.
#include "commands.h"
#include "exit_status.h"
#include "tev/tev.h"

namespace admin {

int releaseOneCommand(const ReleaseOneOptions& options) {
  char* text = nullptr;
  int action = options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  int rc = tevReleaseOneEditLock(options.path.c_str(), action, &text);
  return rc == TEV_OK ? kExitOk : reportFailure(rc, &text);
}

}  // namespace admin
