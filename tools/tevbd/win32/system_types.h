// SPDX-License-Identifier: MIT
// The types of tevbd that differ between systems: the Windows ones. CMake puts this directory or
// posix/ on the include path.
#ifndef TEVBD_SYSTEM_TYPES_H
#define TEVBD_SYSTEM_TYPES_H

#include <system_error>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace tevbd {

// Windows serves every connection on the first loop (duplicateListener gives none), so nothing
// is ever watched: this stands in for the POSIX descriptor the further loops would wait on, and
// refuses to take one.
class ReadinessWatch {
 public:
  enum WaitType { wait_read };
  explicit ReadinessWatch(asio::io_context&) {}
  void assign(int, std::error_code& ec) { ec = asio::error::operation_not_supported; }
  void close(std::error_code& ec) { ec.clear(); }
  template <typename Handler>
  void async_wait(WaitType, Handler&&) {}
};

}  // namespace tevbd

#endif  // TEVBD_SYSTEM_TYPES_H
