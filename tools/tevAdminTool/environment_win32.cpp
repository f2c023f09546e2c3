// SPDX-License-Identifier: MIT
#include "environment.h"

#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace admin {

// _putenv_s changes the C run time's copy, which getenv reads, and the process's own.
void setEnvironment(const char* name, const char* value) { ::_putenv_s(name, value); }

bool stderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace admin
