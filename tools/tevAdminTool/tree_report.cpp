// SPDX-License-Identifier: MIT
#include "tree_report.h"

#include <cstdio>
#include <cstring>

#include "editlock/lock_stake.h"
#include "exit_status.h"
#include "liveness/liveness.h"
#include "lock_time.h"
#include "shown_text.h"

namespace admin {
namespace {

// Turns what a tree walk finds into report lines, printed in the order found although the liveness
// answers may come in any order. Each finding becomes a closure in a queue, which runs it in turn
// once the answer it needs is in. For a real release the finished line is then held back once
// more, until a failed release completes it or the next item pushes it out. finish() must come
// last, to empty both stages. OwnerPrefetch prints nothing and only starts the liveness questions.
std::string shownField(const char* text) { return shown(text != nullptr ? text : ""); }

void writeLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

bool isDryRun(ReportKind kind) {
  return kind == ReportKind::kDryRunIfDead || kind == ReportKind::kDryRunForce;
}

}  // namespace

std::string notWalkedSummary(int parts, const std::string& shownDir, const char* what) {
  return "SUMMARY: " + std::to_string(parts) +
         (parts == 1 ? " part of the directory hierarchy was" : " parts of the directory "
                                                                "hierarchy were") +
         " not walked (named above); Edit Locks in " + (parts == 1 ? "it" : "them") +
         " were not " + what + ": " + shownDir;
}

const char* livenessWord(tev::editlock::LivenessCache& liveness, const tevProcessId& holder,
                         const char* osType, std::string* why) {
  why->clear();
  char* text = nullptr;
  int status = TEV_PROCESS_UNDETERMINED;
  int rc = liveness.ask(holder, osType, &status, &text);
  if (rc != TEV_OK) {
    *why = text != nullptr ? text : "result code " + std::to_string(rc);
    while (!why->empty() && (why->back() == '\n' || why->back() == '\r')) why->pop_back();
    tevFree(text);
    return "UNKNOWN";
  }
  switch (status) {
    case TEV_PROCESS_ALIVE: return "ALIVE";
    case TEV_PROCESS_DEAD: return "DEAD";
    // Leaves *why empty, unlike a failed question, so livenessOf prints no warning for it.
    default: return "UNKNOWN";
  }
}

// Null strings become empty ones, so host and osType can be used without a check.
RecordedHolder::RecordedHolder(const tevProcessId& holder, const char* type)
    : host(holder.hostName != nullptr ? holder.hostName : ""),
      pid(holder.pid),
      creationTime(holder.creationTime),
      osType(type != nullptr ? type : "") {}

tevProcessId RecordedHolder::id() const {
  tevProcessId view{};
  // The cast only fits the C struct's non-const field; the view owns nothing, so its strings must
  // not be freed.
  view.hostName = const_cast<char*>(host.c_str());
  view.pid = pid;
  view.creationTime = creationTime;
  return view;
}

TreeReport::TreeReport(ReportKind kind, const tevProcessId* filter,
                       tev::editlock::LivenessCache* liveness, Progress* progress)
    : kind_(kind), filter_(filter), liveness_(liveness), progress_(progress) {}

void TreeReport::print(const std::function<void()>& write) {
  if (progress_ != nullptr) return progress_->print(write);
  write();
}

void TreeReport::printLine(const std::string& line) {
  print([&] { writeLine(line); });
}

void TreeReport::hold(std::function<void()> show, std::shared_ptr<const RecordedHolder> holder) {
  held_.push_back(Held{std::move(show), std::move(holder)});
  release(held_.size() > kMostHeld);
}

void TreeReport::release(bool waitForAll) {
  while (!held_.empty()) {
    const Held& first = held_.front();
    const bool mustWait = waitForAll || held_.size() > kMostHeld;
    // An entry without a holder needs no answer, yet it still waits behind earlier ones, which
    // keeps the walk's order. lockFound passes a holder only when liveness_ is set, so it is not
    // null here.
    if (!mustWait && first.holder != nullptr &&
        !liveness_->answered(first.holder->id(), first.holder->osType.c_str())) {
      return;
    }
    // Taken off before it runs, so that a line it holds goes behind the rest.
    std::function<void()> show = std::move(held_.front().show);
    held_.pop_front();
    show();
  }
}

std::string TreeReport::statusColumn(const tevProcessId& holder, const char* osType) {
  if (liveness_ == nullptr) return "";
  // The leading blank is part of the result: showLock compares with " ALIVE", " UNKNOWN" and "
  // DEAD", so both must change together.
  return " " + livenessOf(holder, osType);
}

std::string TreeReport::livenessOf(const tevProcessId& holder, const char* osType) {
  std::string why;
  std::string word = livenessWord(*liveness_, holder, osType, &why);
  const std::string host = holder.hostName != nullptr ? holder.hostName : "";
  // The owners another system's build recorded on this host are told apart from this host's
  // own, whose liveness is known.
  const bool foreign = !tev::liveness::foreignOwnerReason(holder.hostName, osType).empty();
  const std::string owners = foreign ? "the owners the " + shown(osType) + " build recorded on "
                                     : "the owners on ";
  // The key is the host alone, or host, line end and osType for a foreign build, so the two kinds
  // of owner on one host are warned of separately. The insert runs only when there is a reason to
  // print, so a question that succeeds does not use up the warning.
  if (!why.empty() && hostsWarned_.insert(foreign ? host + '\n' + osType : host).second) {
    print([&] {
      printError("whether " + owners + shown(host) + " live cannot be told (shown as UNKNOWN): " +
                 why);
    });
  }
  return word;
}

bool TreeReport::wants(const std::string& lockedPath, const tevLockStake& chain) {
  return selection_.selectsLockOn(lockedPath, chain);
}

// Counts as well as words, so it must run just once for each lock of a dry run.
std::string TreeReport::verdict(bool released, const std::string& why) {
  if (!isDryRun(kind_)) return "";
  ++(released ? wouldRelease_ : wouldLeave_);
  return released ? " would be released" : " would be left in place: " + why;
}

// There is room for one line, so an earlier one goes out first. An empty why makes
// showReleaseFailed give the library's reason instead.
void TreeReport::holdBack(const std::string& lockedPath, const std::string& line,
                          const std::string& why) {
  flush();
  heldPath_ = lockedPath;
  heldLine_ = line;
  heldWhy_ = why;
}

void TreeReport::flush() {
  // heldLine_ doubles as the sign that something is held; heldWhy_ may stay stale, since it is
  // read only while a line is held.
  if (heldLine_.empty()) return;
  printLine(heldLine_);
  heldLine_.clear();
  heldPath_.clear();
}

void TreeReport::finish() {
  // This comes before flush(), because the closures it runs may themselves hold back a line.
  release(true);
  flush();
}

void TreeReport::entriesRead(size_t count) {
  if (progress_ != nullptr) progress_->addFiles(count);
}

void TreeReport::lockFound(const std::string& lockedPath, const tevLockStake& chain) {
  if (progress_ != nullptr) progress_->addLock();
  auto [owner, p, lock] = tev::editlock::viewOf(chain);
  (void)lock;
  const std::string pid = std::to_string(static_cast<unsigned long>(p.pid));
  const std::string time = std::to_string(static_cast<long long>(p.creationTime));
  std::string line = " " + shown(lockedPath);
  // Columns that the filter already fixes are left out, and a zero in it means the field is open:
  // with pid 4711 and creationTime 0, only the time is added.
  if (filter_ == nullptr) {
    line += " " + shownField(p.hostName) + " " + shownField(owner.loginName) + " " + pid + " " +
            time;
  } else if (filter_->pid == 0) {
    line += " " + shownField(owner.loginName) + " " + pid + " " + time;
  } else if (filter_->creationTime == 0) {
    line += " " + time;
  }
  // With no host name or no cache there is nothing to ask. The status stays empty, and a dry run
  // for dead owners counts the lock as left.
  if (p.hostName == nullptr || liveness_ == nullptr) {
    return hold([this, lockedPath, line] { showLock(lockedPath, line, nullptr); });
  }
  // The queue and the closure share this record: release() drops the queue's share before it runs
  // the closure, whose own share keeps the record alive.
  auto holder = std::make_shared<const RecordedHolder>(p, owner.osType);
  liveness_->prefetch(p, owner.osType);
  hold([this, lockedPath, line, holder] { showLock(lockedPath, line, holder.get()); }, holder);
}

void TreeReport::showLock(const std::string& lockedPath, std::string line,
                          const RecordedHolder* holder) {
  // The previous lock's line can go now: a failure of its release would have been queued ahead of
  // this closure and have completed it.
  flush();
  const std::string status =
      holder != nullptr ? statusColumn(holder->id(), holder->osType.c_str()) : "";
  line += status;
  const std::string why = status == " ALIVE"     ? "its owner lives (release --force releases it)"
                          : status == " UNKNOWN" ? "whether its owner lives cannot be told"
                                                 : "";
  // No verdict is known yet; the liveness reason is kept in case the release is refused.
  if (kind_ == ReportKind::kRelease) return holdBack(lockedPath, line, why);
  if (kind_ == ReportKind::kDryRunForce) {
    line += verdict(true, "");
  } else if (kind_ == ReportKind::kDryRunIfDead) {
    // why is empty here either for DEAD, where verdict() ignores it, or when there was no status
    // at all, which needs the fallback text.
    line += verdict(status == " DEAD", why.empty() ? "whether its owner lives cannot be told"
                                                   : why);
  }
  printLine(line);
}

void TreeReport::malformedStake(const std::string& lockedPath) {
  if (progress_ != nullptr) progress_->addLock();
  hold([this, lockedPath] {
    flush();
    std::string line = " " + shown(lockedPath) + " HAS MALFORMED LOCK STAKE!!!";
    if (kind_ == ReportKind::kRelease) return holdBack(lockedPath, line, "");
    line += verdict(kind_ == ReportKind::kDryRunForce,
                    "it is malformed (release --force removes it)");
    printLine(line);
  });
}

void TreeReport::readFailed(const std::string& lockedPath, const char* text) {
  if (progress_ != nullptr) progress_->addLock();
  // The text is copied now, since the closure may run after the caller's pointer has gone. The
  // verdict waits for the closure, which is mutable to append it.
  std::string line = "Error reading " + shown(lockedPath + ".orvlck") + ". " +
                     std::string(text != nullptr ? text : "") + ".";
  hold([this, line]() mutable {
    flush();
    line += verdict(false, "it cannot be read");
    printLine(line);
  });
}

void TreeReport::releaseFailed(const std::string& lockedPath, const char* text) {
  std::string why = text != nullptr ? text : "";
  // Queued behind the lock's own closure, which must have held its line back before this one can
  // complete it.
  hold([this, lockedPath, why] { showReleaseFailed(lockedPath, why); });
}

void TreeReport::showReleaseFailed(const std::string& lockedPath, const std::string& text) {
  std::string why = text;
  // The library's text sends the user to this tool without saying how.
  if (why == tev::editlock::kMalformedText) {
    why = "it is malformed (release --force, or release-one --force " + shown(lockedPath) +
          ", removes it)";
  } else {
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    // Line ends are cut off first, since shown() would turn a trailing one into a visible
    // backslash and n.
    why = shown(why);
  }
  // No line is held for this path, so the failure gets one of its own.
  if (heldLine_.empty() || heldPath_ != lockedPath) {
    flush();
    printLine(" " + shown(lockedPath) + " left in place: " + why);
    return;
  }
  // The liveness reason wins over the library's, unless the stake proved malformed; rfind from 0
  // tests for that prefix. A living owner's line thus ends "ALIVE left in place: its owner lives
  // (release --force releases it)".
  heldLine_ += " left in place: " + (heldWhy_.empty() || why.rfind("it is malformed", 0) == 0
                                         ? why
                                         : heldWhy_);
  flush();
}

void TreeReport::directoryFailed(const std::string& path, const char* text) {
  std::string line = "System error: " + shown(path) + " " + (text != nullptr ? text : "");
  hold([this, line] {
    flush();
    print([&] {
      // Flushed first, so that where both streams go to one terminal or file the error follows the
      // lines printed before it.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", line.c_str());
    });
  });
}

void OwnerPrefetch::lockFound(const std::string&, const tevLockStake& chain) {
  if (progress_ != nullptr) progress_->addLock();
  auto [owner, holder, lock] = tev::editlock::viewOf(chain);
  (void)lock;
  // A stake without a host name is counted, but there is nobody to ask about.
  if (holder.hostName != nullptr) liveness_.prefetch(holder, owner.osType);
}

void OwnerPrefetch::entriesRead(size_t count) {
  if (progress_ != nullptr) progress_->addFiles(count);
}

}  // namespace admin
