// SPDX-License-Identifier: MIT
#include "daemon_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "regular_file.h"

namespace daemons {

int openRegularForAppending(int dirFd, const std::string& name, unsigned mode, std::string* why) {
  int fd = ::openat(dirFd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) {
    // ENXIO: a FIFO that nobody reads.
    *why = errno == ELOOP   ? "it is a symbolic link"
           : errno == ENXIO ? "it is not a regular file"
                            : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The file is emptied only once it is known to be a regular file of one link: a hard link that
// someone put in its place would otherwise have the daemon empty the file it names.
bool writePidFile(const std::string& path, std::string* error) {
  std::string why;
  int fd = openRegularForAppending(AT_FDCWD, path, 0644, &why);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) != 0) why = std::strerror(errno);
  if (fd >= 0 && why.empty() && st.st_nlink != 1) why = "it has more than one link";
  std::string text = std::to_string(::getpid()) + "\n";
  if (fd >= 0 && why.empty() &&
      (::ftruncate(fd, 0) != 0 ||
       ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))) {
    why = std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  if (why.empty()) return true;
  *error = "cannot write pid file " + path + ": " + why;
  return false;
}

}  // namespace daemons
