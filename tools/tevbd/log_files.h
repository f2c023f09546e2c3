// SPDX-License-Identifier: MIT
// Opening the daemon's log files, the part of the log that differs between systems:
// log_files_posix.cpp and log_files_win32.cpp, of which CMake builds the one of the target
// system. Descriptors are C run-time descriptors, written with tev::platform::writeAll and
// closed with tev::platform::closeFd.
#ifndef TEVBD_LOG_FILES_H
#define TEVBD_LOG_FILES_H

#include <string>

namespace tevbd {

// The descriptor of standard error.
constexpr int kStandardErrorFd = 2;

// The log file the administrator named: any path, created when missing, opened for appending.
// The descriptor, or -1 with the reason in *error.
int openAdministratorsLog(const std::string& path, std::string* error);

// name (a plain file name already checked) in the directory dir, which is created when missing,
// opened for appending and created when missing: only a regular file, never reached through a
// symbolic link, checked on the open file itself so that nothing can be swapped in between. The
// descriptor, or -1 with the reason in *why.
int openRegularInDirectory(const std::string& dir, const std::string& name, std::string* why);

// Whether fd is a socket (the journal's stream, under a service manager), which is written with a
// send that may not wait.
bool isSocket(int fd);
// Whether fd is the stream systemd connected to its journal (JOURNAL_STREAM names its device and
// inode): the journal stamps every line with the time and the process itself.
bool isJournalStream(int fd);
// Writes line to fd, a log file or standard error, without waiting for it to take the line: false
// when it cannot take it now (a pipe or socket nobody reads, a terminal on hold, a broken
// stream), and then nothing of it is written. A line is a few hundred bytes, which a pipe or
// socket with room takes whole. A regular file always has room; a slow disk is waited for.
bool writeLineWithoutWaiting(int fd, bool socket, const std::string& line);

// The system's own log, for a daemon in the background without a log file: syslog(3) with the
// daemon facility, or the Windows event log under the program's name as its source.
extern const char kSystemLogName[];
void openSystemLog(const std::string& program);
void writeSystemLog(const std::string& message);
void closeSystemLog();

// path made absolute against the current directory (the daemon leaves it when it detaches).
std::string absolutePath(const std::string& path);

}  // namespace tevbd

#endif  // TEVBD_LOG_FILES_H
