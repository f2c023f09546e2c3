// SPDX-License-Identifier: MIT
#include "daemon_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

int processUsers(uint32_t pid, uint32_t* real, uint32_t* effective) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ESRCH : errno;
  std::string text;
  char buffer[4096];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // A process that ends while its status is read fails the read with ESRCH.
  if (err != 0) return err;
  size_t at = text.find("\nUid:");
  unsigned long r = 0, e = 0;
  if (at == std::string::npos || std::sscanf(text.c_str() + at + 5, "%lu %lu", &r, &e) != 2) {
    return EIO;
  }
  *real = static_cast<uint32_t>(r);
  *effective = static_cast<uint32_t>(e);
  return 0;
}

}  // namespace daemons
