// SPDX-License-Identifier: MIT
// The top directory of a tree that list or release walks.
#ifndef TEV_TOOLS_ADMIN_TREE_TOP_H
#define TEV_TOOLS_ADMIN_TREE_TOP_H

#include <string>

namespace admin {

// kExitOk when dir is a directory the tool can read. Otherwise says why on standard error, with
// the way out, and gives the exit status: kExitUsage for a path that is no directory (the
// commands for one lock are named), kExitFailure for one that cannot be opened. Checked before
// any report line, so that a failed walk prints no frame and no SUMMARY.
int checkTreeTop(const std::string& dir);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_TREE_TOP_H
