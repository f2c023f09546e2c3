// SPDX-License-Identifier: MIT
#include "common/install_root.h"

#include "common/tool_lookup.h"

// Gives 1 when the tool lookup finds the daemon program, otherwise 0.
int cmnGetInstallRootRequired() { return tev::orvGetToolsPath(tev::kDaemonProgram).empty() ? 0 : 1; }
