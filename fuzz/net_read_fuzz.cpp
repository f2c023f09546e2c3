// SPDX-License-Identifier: MIT
// The client's frame reader on whatever a peer may send: the input is written to one end of a
// socket pair, which is then shut, and read back as one frame from the other end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tev/tev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small enough for the socket buffer, so that the write never waits for the reader.
  if (size > 65536) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int sndbuf = 1 << 18;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(pair[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);

  char sentinel = 0;
  char* text = &sentinel;
  unsigned char ok = tevNetReadEx(pair[1], &text, 0);
  if (ok) {
    if (text == &sentinel || std::strlen(text) + 4 > size) std::abort();
    tevFree(text);
  } else if (text != &sentinel) {
    std::abort();  // a failed read writes nothing through textOut
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
