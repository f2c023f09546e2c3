// tevAdminTool list: the Edit Locks of a tree, as the library's report or as JSON.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "editlock/hierarchy_report.h"
#include "exit_status.h"
#include "lock_json.h"
#include "process_filter.h"
#include "tree_top.h"

namespace admin {
namespace {

// Collects the locks as JSON objects; problems with directories still go to standard error as
// the printed report has them.
class JsonReport : public tev::editlock::PrintedReport {
 public:
  explicit JsonReport(const tevProcessId* filter) : PrintedReport(filter) {}
  void lockFound(const std::string& lockedPath, const tevLockStake& chain) override {
    locks_.push_back(ownerJson(lockedPath, chain));
  }
  void malformedStake(const std::string& lockedPath) override {
    locks_.push_back(unreadableJson(lockedPath, "Malformed Lock-Stake file"));
  }
  void readFailed(const std::string& lockedPath, const char* text) override {
    locks_.push_back(unreadableJson(lockedPath, text != nullptr ? text : ""));
  }
  const nlohmann::ordered_json& locks() const { return locks_; }

 private:
  nlohmann::ordered_json locks_ = nlohmann::ordered_json::array();
};

int listJson(const std::string& dir, const tevProcessId* filter) {
  JsonReport report(filter);
  char* text = nullptr;
  int rc = tev::editlock::walkDirHier(dir.c_str(), 0, filter, report, nullptr, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text);
  std::printf("%s\n", dumpJson(report.locks()).c_str());
  return kExitOk;
}

int listPrinted(const std::string& dir, const tevProcessId* filter, bool linesOnly) {
  char* text = nullptr;
  int rc = linesOnly ? tev::editlock::listLockLines(dir.c_str(), &text)
                     : tev::editlock::listEditLocks(dir.c_str(), filter, nullptr, &text);
  return rc == TEV_OK ? kExitOk : reportFailure(rc, &text);
}

}  // namespace

int listCommand(const ListOptions& options) {
  // Only reads: asking about owners must not start a daemon on this host.
  ::setenv("TEV_NO_DAEMON", "1", 1);
  int status = checkTreeTop(options.dir);
  if (status != kExitOk) return status;
  ProcessFilter filter;
  const tevProcessId* selected = nullptr;
  if (selectsSome(options.who)) {
    char* text = nullptr;
    int rc = makeFilter(options.who, &filter, &text);
    if (rc != TEV_OK) return reportFailure(rc, &text);
    selected = &filter.id;
  }
  if (options.json) return listJson(options.dir, selected);
  return listPrinted(options.dir, selected, options.linesOnly);
}

}  // namespace admin
