// SPDX-License-Identifier: MIT
// The types of tevbd that differ between systems: the POSIX ones. CMake puts this directory or
// win32/ on the include path.
#ifndef TEVBD_SYSTEM_TYPES_H
#define TEVBD_SYSTEM_TYPES_H

#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tevbd {

// A connection accept4 made, as an Asio socket. Asio does not know how the descriptor was made:
// it would set it non-blocking with an ioctl before the first wait, and take it out of epoll
// with an epoll_ctl before closing it, in case another descriptor of the same socket kept it
// there. Neither is needed for a socket accept4 made non-blocking and nobody duplicated, and
// each is a system call per connection; this tells Asio so, through the state its socket keeps
// (the protected implementation of basic_socket, as Asio 1.22 lays it out). With the state
// saying non-blocking, a read on the socket gives would_block instead of waiting.
class AcceptedSocket : public asio::ip::tcp::socket {
 public:
  AcceptedSocket(asio::io_context& io, const protocol_type& protocol, native_handle_type fd,
                 std::error_code& ec)
      : asio::ip::tcp::socket(io) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
  }
};

}  // namespace tevbd

#endif  // TEVBD_SYSTEM_TYPES_H
