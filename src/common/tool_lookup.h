// SPDX-License-Identifier: MIT
// Finding the programs that ship with tev: in the installation the library belongs to, or along
// the search path.
#ifndef TEV_COMMON_TOOL_LOOKUP_H
#define TEV_COMMON_TOOL_LOOKUP_H

#include <string>

namespace tev {

// The Boolean Daemon's program name.
inline constexpr char kDaemonProgram[] = "tevbd";

// The full path of the program `name` in the installation this code belongs to, or an empty text
// when no executable file of that name is there. The installation's program directory is the
// directory of the library followed by the relative path from the library directory to the
// program directory that the build was configured with, so <prefix>/lib/libtev.so finds
// <prefix>/bin/tevbd and <prefix>/lib/x86_64-linux-gnu/libtev.so finds it too. A program that
// has tev linked in finds it in its own directory.
std::string orvGetToolsPath(const std::string& name);

// The full path of the executable `name` found along the search path, or an empty text. Only
// absolute directories of the path are searched.
std::string orvFindExecInPath(const std::string& name);

}  // namespace tev

#endif  // TEV_COMMON_TOOL_LOOKUP_H
