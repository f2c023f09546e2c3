// SPDX-License-Identifier: MIT
// How the daemons open the files they write on POSIX systems (the log files and the pid file).
// Their paths may lie in directories other users can write to, such as /tmp or /run/user, where
// someone can put a symbolic link, a FIFO or a device in a file's place before the daemon starts.
#ifndef TEV_TOOLS_REGULAR_FILE_H
#define TEV_TOOLS_REGULAR_FILE_H

#include <string>

namespace daemons {

// Opens name, relative to the directory dirFd (AT_FDCWD for a path of its own), for appending,
// created with mode when missing. A symbolic link in the name's place is refused, never followed;
// the open never waits (a FIFO without a reader is refused at once, one with a reader does not
// hold the open), and only a regular file is kept, judged on the open descriptor itself so that
// nothing can be swapped in between. The descriptor, close-on-exec and blocking again, or -1 with
// the reason in *why.
int openRegularForAppending(int dirFd, const std::string& name, unsigned mode, std::string* why);

}  // namespace daemons

#endif  // TEV_TOOLS_REGULAR_FILE_H
