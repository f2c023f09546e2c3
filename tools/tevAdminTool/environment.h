// SPDX-License-Identifier: MIT
// Setting a variable of the tool's own environment, which the library reads, and what the tool's
// standard error is: environment_posix.cpp and environment_win32.cpp.
#ifndef TEV_TOOLS_ADMIN_ENVIRONMENT_H
#define TEV_TOOLS_ADMIN_ENVIRONMENT_H

namespace admin {

// Sets name to value, replacing what it held.
void setEnvironment(const char* name, const char* value);

// Whether standard error is a terminal, where a line may be drawn over again.
bool stderrIsTerminal();

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_ENVIRONMENT_H
