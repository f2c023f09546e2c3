// SPDX-License-Identifier: MIT
#include "exit_status.h"

#include <cstdio>

#include "library/for_tools.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {

// Codes not named here, TEV_MALFORMED_STAKE among them, become kExitFailure.
int exitStatusOf(int tevCode) {
  switch (tevCode) {
    case TEV_OK:
      return kExitOk;
    case TEV_ALREADY_LOCKED:
    case TEV_OWNER_UNKNOWN:
    case TEV_OWNED_BY_OTHER:
    case TEV_HARD_LINKS:
      return kExitRefused;
    case TEV_IS_DIRECTORY:
    case TEV_IS_LOCK_STAKE:
      return kExitUsage;
    default:
      return kExitFailure;
  }
}

// Standard output is flushed first so that, when both streams go to the same place, report lines
// printed earlier come before the message.
void printError(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tevAdminTool: %s\n", message.c_str());
}

namespace {

constexpr char kStakeSuffix[] = ".orvlck";

// Needs a path that ends in the suffix. sizeof counts the closing null, hence the minus one:
// "a.txt.orvlck" has 12 characters, less 7 leaves "a.txt".
std::string lockedPathOf(const std::string& stakePath) {
  return stakePath.substr(0, stakePath.size() - (sizeof kStakeSuffix - 1));
}

// The tool's own words for the failures it can say more about than the library; empty for the
// others.
std::string pathMessage(int tevCode, const std::string& path) {
  switch (tevCode) {
    case TEV_IS_DIRECTORY:
      return shown(path) + " is a directory; an Edit Lock is taken on the path of a file. Name a "
             "file (to guard a whole directory, agree on a file in it, such as " +
             shown(path + "/.lock") + ").";
    case TEV_IS_LOCK_STAKE:
      return shown(path) + " is a Lock-Stake file, the record of the Edit Lock on " +
             shown(lockedPathOf(path)) + ": name that path instead.";
    // Here path is the locked path, so the suffix is added to name the stake; in the case above
    // path is the stake itself and the suffix is taken off.
    case TEV_MALFORMED_STAKE:
      return shown(path + kStakeSuffix) + " is a malformed Lock-Stake file; it blocks every " +
             "Edit Lock on " + shown(path) + ". If no program is writing it just now, remove " +
             "it with: tevAdminTool release-one --force " + shown(path);
    default:
      return "";
  }
}

}  // namespace

// The text is released once on either way out: by reportFailure when there are no words of the
// tool's own, otherwise here, unused.
int reportPathFailure(int tevCode, char** text, const std::string& path) {
  std::string message = pathMessage(tevCode, path);
  if (message.empty()) return reportFailure(tevCode, text, shown(path) + ": ");
  tev::tools::dropText(text);
  printError(message);
  return exitStatusOf(tevCode);
}

int reportFailure(int tevCode, char** text, const std::string& context) {
  // The slot may hold null, but text itself must point to one. The copy is what lets the line ends
  // be cut and the library's text be released afterwards.
  std::string message = *text != nullptr ? *text : "";
  // Some of the library's texts end with a line end of their own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  // Comes after the trimming, so a text made only of line ends is also replaced by the code.
  if (message.empty()) message = "failed with result code " + std::to_string(tevCode);
  printError(context + message);
  tev::tools::dropText(text);
  return exitStatusOf(tevCode);
}

}  // namespace admin
