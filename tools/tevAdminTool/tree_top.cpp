// SPDX-License-Identifier: MIT
#include "tree_top.h"

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "platform/platform.h"
#include "shown_text.h"

namespace admin {

// Tests the top directory by opening it and turns the error into a message and an exit status.
// ENOTDIR is a usage error, because other commands serve a single path; other errors, such as a
// missing directory, are failures.
int checkTreeTop(const std::string& dir) {
  tev::platform::DirStream stream;
  const int err = tev::platform::openDirectory(dir.c_str(), &stream);
  if (err == 0) return kExitOk;
  if (err == ENOTDIR) {
    printError(shown(dir) + " is not a directory: list and release walk a directory tree. For "
               "the lock on one path use 'tevAdminTool chain PATH' or 'tevAdminTool "
               "release-one PATH'.");
    return kExitUsage;
  }
  printError(shown(dir) + ": " + std::strerror(err) + "; name the top directory of a tree " +
             "that this user may read.");
  return kExitFailure;
}

}  // namespace admin
