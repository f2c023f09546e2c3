// SPDX-License-Identifier: MIT
#include "environment.h"

#include <cstdlib>

namespace admin {

void setEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace admin
