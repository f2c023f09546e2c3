#include "daemon_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <asio/error.hpp>

namespace daemons {

std::string optionName(const char* arg) {
  if (std::strncmp(arg, "--", 2) == 0) return arg + 2;
  if (arg[0] == '-') return arg + 1;
  return std::string();
}

bool writePidFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::string text = std::to_string(::getpid()) + "\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *error = "cannot write pid file " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

std::string printable(const std::string& text) {
  constexpr size_t kShown = 256;
  std::string out = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string frameOf(const std::string& text) {
  auto n = static_cast<uint32_t>(text.size());
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  return bytes + text;
}

bool isResourceShortage(const std::error_code& ec) {
  int e = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

}  // namespace daemons
