// SPDX-License-Identifier: MIT
// The exit statuses of tevAdminTool and the one way it shows the library's failures.
#ifndef TEV_TOOLS_ADMIN_EXIT_STATUS_H
#define TEV_TOOLS_ADMIN_EXIT_STATUS_H

#include <string>

namespace admin {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // a lock held by another, or a request refused
// A bad command line, or a path of the wrong kind: a directory where a file's path is needed or
// the reverse, a Lock-Stake file where the locked path is needed.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// The exit status for a library result code.
int exitStatusOf(int tevCode);

// Prints "tevAdminTool: message" on standard error.
void printError(const std::string& message);

// Prints the library's text of a failure after context (or a text naming the code when the slot
// holds none), releases the text and gives the exit status for tevCode.
int reportFailure(int tevCode, char** text, const std::string& context = "");

// The same for a call about one path, in words that name the path and the way out where the
// tool knows one (a directory, a Lock-Stake file, a malformed Lock-Stake file).
int reportPathFailure(int tevCode, char** text, const std::string& path);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_EXIT_STATUS_H
