// SPDX-License-Identifier: MIT
// Error texts on Windows: a failure is decided by its errno name and told in the system's own
// words for the Win32 number behind it, with that number beside the text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frame/errors.h"
#include "platform/platform.h"
#include "tev/tev.h"
#include "windows/wine_support.h"

namespace {

using tevtest::TempDir;

// The system's sentence for a Win32 number, without its line break. Wine has words of its own
// ("File not found." for 2, where Windows says "The system cannot find the file specified.").
std::string systemSentence(DWORD native) {
  char buffer[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           native, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

TEST(Win32Errors, FailureIsDecidedByKindAndToldBySystem) {
  TempDir dir;
  tev::platform::FileStatus status;
  int err = tev::platform::statPath(dir.file("missing").c_str(), &status);
  EXPECT_EQ(ENOENT, err);
  EXPECT_EQ(2u, tev::platform::nativeError(err));
  std::string text = tev::platform::errorText(err);
  std::cout << "text for error 2 on " << tevtest::checkedOn() << ": " << text << std::endl;
  EXPECT_EQ(systemSentence(ERROR_FILE_NOT_FOUND), text);
  // The exported formatter puts the Win32 number beside the text.
  char buffer[256];
  tev::platform::setLastError(err);
  EXPECT_EQ(text + " (0x2)", std::string(NTGetLastErrorText(buffer, sizeof buffer)));
  // 14 bytes beyond the text are needed; one fewer gives an empty text.
  tev::platform::setLastError(err);
  EXPECT_EQ(text + " (0x2)",
            std::string(NTGetLastErrorText(buffer, static_cast<int>(text.size() + 14))));
  tev::platform::setLastError(err);
  EXPECT_STREQ("", NTGetLastErrorText(buffer, static_cast<int>(text.size() + 13)));
}

TEST(Win32Errors, SlotGetsTheSystemText) {
  TempDir dir;
  tev::platform::UniqueFd dirFd, fd;
  ASSERT_EQ(0, tev::platform::openDirectoryHandle(dir.path().c_str(), &dirFd));
  int err = tev::platform::openExistingAt(dirFd.get(), "missing", tev::platform::OpenAccess::kRead,
                                          &fd);
  ASSERT_EQ(ENOENT, err);
  char* slot = nullptr;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tev::setErrnoMsg(TEV_SYSTEM_ERROR, err, &slot));
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(systemSentence(ERROR_FILE_NOT_FOUND), slot);
  tevFree(slot);
}

// A number the library sets itself has no Win32 number behind it: it is told in the C run
// time's words, or, for those msvcrt has none for, in the words glibc uses.
TEST(Win32Errors, NumbersWithoutWin32OriginHaveTexts) {
  struct Row {
    int err;
    const char* text;
  };
  const Row kRows[] = {
      {ETIMEDOUT, "Connection timed out"},
      {ECONNRESET, "Connection reset by peer"},
      {ECONNREFUSED, "Connection refused"},
      {EOPNOTSUPP, "Operation not supported"},
      {ELOOP, "Too many levels of symbolic links"},
      {EMSGSIZE, "Message too long"},
      {ENOENT, std::strerror(ENOENT)},
      {EACCES, std::strerror(EACCES)},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.err);
    tev::platform::setLastError(row.err);
    EXPECT_EQ(static_cast<uint32_t>(row.err), tev::platform::nativeError(row.err));
    EXPECT_EQ(row.text, tev::platform::errorText(row.err));
  }
  // No error and numbers nobody knows have no text.
  EXPECT_EQ("", tev::platform::errorText(0));
  EXPECT_EQ("", tev::platform::errorText(250));
}

// A socket failure is told by Windows Sockets' own number.
TEST(Win32Errors, RefusedConnectionIsTold) {
  ASSERT_EQ(0, tev::platform::startNetwork());
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, listener);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int len = sizeof a;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  ::closesocket(listener);  // the port is now one nobody listens on
  int sock = -1;
  int err = tev::platform::connectTcp(0x7F000001, ntohs(a.sin_port), 3000, &sock);
  EXPECT_EQ(ECONNREFUSED, err);
  EXPECT_EQ(static_cast<uint32_t>(WSAECONNREFUSED), tev::platform::nativeError(err));
  std::cout << "refused connection on " << tevtest::checkedOn() << ": "
            << tev::platform::errorText(err) << std::endl;
  EXPECT_EQ(systemSentence(WSAECONNREFUSED), tev::platform::errorText(err));
}

}  // namespace
