#include "exit_status.h"

#include <cstdio>

#include "library/for_tools.h"
#include "tev/tev.h"

namespace admin {

int exitStatusOf(int tevCode) {
  switch (tevCode) {
    case TEV_OK:
      return kExitOk;
    case TEV_ALREADY_LOCKED:
    case TEV_OWNER_UNKNOWN:
    case TEV_OWNED_BY_OTHER:
    case TEV_HARD_LINKS:
    case TEV_IS_DIRECTORY:
    case TEV_IS_LOCK_STAKE:
      return kExitRefused;
    default:
      return kExitFailure;
  }
}

void printError(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tevAdminTool: %s\n", message.c_str());
}

int reportFailure(int tevCode, char** text, const std::string& context) {
  std::string message = *text != nullptr ? *text : "";
  // Some of the library's texts end with a line end of their own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty()) message = "failed with result code " + std::to_string(tevCode);
  printError(context + message);
  tev::tools::dropText(text);
  return exitStatusOf(tevCode);
}

}  // namespace admin
