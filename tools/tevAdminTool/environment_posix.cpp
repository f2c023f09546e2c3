// SPDX-License-Identifier: MIT
#include "environment.h"

#include <unistd.h>

#include <cstdlib>

namespace admin {

// Wraps the POSIX calls; the 1 makes setenv replace a value already set.
void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace admin
