// SPDX-License-Identifier: MIT
// The types of tevbd that differ between systems: the Windows ones. CMake puts this directory or
// posix/ on the include path.
#ifndef TEVBD_SYSTEM_TYPES_H
#define TEVBD_SYSTEM_TYPES_H

#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tevbd {

// A connection accept made, as an Asio socket. A socket of Windows Sockets stays blocking: a
// wait goes through the loop's completion port, and a read follows only a wait that found bytes.
class AcceptedSocket : public asio::ip::tcp::socket {
 public:
  AcceptedSocket(asio::io_context& io, const protocol_type& protocol, native_handle_type fd,
                 std::error_code& ec)
      : asio::ip::tcp::socket(io) {
    assign(protocol, fd, ec);
  }
};

}  // namespace tevbd

#endif  // TEVBD_SYSTEM_TYPES_H
