// tevAdminTool release: release the Edit Locks of a tree, or of one host or process in it.
#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "exit_status.h"
#include "process_filter.h"
#include "tree_top.h"

namespace admin {

int releaseCommand(const ReleaseOptions& options) {
  int status = checkTreeTop(options.dir);
  if (status != kExitOk) return status;
  ProcessFilter filter;
  const tevProcessId* selected = nullptr;
  char* text = nullptr;
  if (selectsSome(options.who)) {
    int rc = makeFilter(options.who, &filter, &text);
    if (rc != TEV_OK) return reportFailure(rc, &text);
    selected = &filter.id;
  }
  int action = options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  tev::editlock::WalkTally tally;
  int rc = tev::editlock::releaseEditLocks(options.dir.c_str(), selected, action, &tally, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text);
  // The report has named every lock left in place; the status tells a script that some were.
  return tally.releaseFailures > 0 ? kExitRefused : kExitOk;
}

}  // namespace admin
