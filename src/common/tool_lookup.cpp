// SPDX-License-Identifier: MIT
#include "common/tool_lookup.h"

#include <filesystem>

#include "platform/platform.h"

#ifndef TEV_LIB_TO_BIN
#error "TEV_LIB_TO_BIN must name the program directory relative to the library directory"
#endif

namespace tev {

std::string orvGetToolsPath(const std::string& name) {
  std::string libraryDir;
  if (platform::codeDirectory(&libraryDir) != 0) return std::string();
  // A program that has tev linked in sits in the program directory itself, beside the daemon.
  std::string relative = platform::codeIsLinkedIntoProgram() ? "" : TEV_LIB_TO_BIN;
  std::string path = libraryDir;
  if (!relative.empty()) path += "/" + relative;
  path += "/" + platform::programFileName(name);
  // lib/../bin/tevbd would work as well, but the daemon's command line is what an administrator
  // sees in the process table.
  path = std::filesystem::path(path).lexically_normal().string();
  return platform::isExecutableFile(path) ? path : std::string();
}

std::string orvFindExecInPath(const std::string& name) {
  return platform::findInSearchPath(platform::programFileName(name));
}

}  // namespace tev
