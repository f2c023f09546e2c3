// SPDX-License-Identifier: MIT
// The types of tevbd that differ between systems: the POSIX ones. CMake puts this directory or
// win32/ on the include path.
#ifndef TEVBD_SYSTEM_TYPES_H
#define TEVBD_SYSTEM_TYPES_H

#include <asio/posix/stream_descriptor.hpp>

namespace tevbd {

// What a further event loop watches for a listening socket's connections (exclusiveWaiter).
using ReadinessWatch = asio::posix::stream_descriptor;

}  // namespace tevbd

#endif  // TEVBD_SYSTEM_TYPES_H
