// SPDX-License-Identifier: MIT
#include "frame/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

extern "C" const char outOfMemMsg[] = "Out of memory";

int tevSetErrMsg(int code, const char* message, char** errMsg) {
  if (message == nullptr || errMsg == nullptr) return code;
  if (code != TEV_NO_MEMORY) {
    char* copy = tev::copyText(message);
    if (copy != nullptr) {
      *errMsg = copy;
      return code;
    }
  }
  *errMsg = const_cast<char*>(outOfMemMsg);
  return TEV_NO_MEMORY;
}

int tevSetErrnoMsg(int code, char** errMsg) {
  return tev::setErrnoMsg(code, tev::platform::lastError(), errMsg);
}

int tevSetSystemErrMsg(uint32_t error, char** errMsg) {
  char text[256];
  if (!tev::platform::errorText(static_cast<int>(error), text, sizeof text)) {
    return TEV_SYSTEM_ERROR;
  }
  return tevSetErrMsg(TEV_SYSTEM_ERROR, text, errMsg);
}

namespace tev {

void formatLastError(char* buffer, size_t size) {
  int err = platform::lastError();
  // Nothing here allocates, so the text of a failed allocation can still be shown.
  char text[256];
  bool known = platform::errorText(err, text, sizeof text);
  // The blank, the parentheses, "0x", up to eight hex digits and the NUL need 14 bytes beyond
  // the text itself.
  if (!known || size < std::strlen(text) + 14) {
    buffer[0] = '\0';
  } else {
    std::snprintf(buffer, size, "%s (0x%x)", text,
                  static_cast<unsigned>(platform::nativeError(err)));
  }
  platform::setLastError(err);
}

int setErrnoMsg(int code, int err, char** errMsg) {
  int result = code;
  if (errMsg != nullptr) {
    // The text lives on the stack: the slot routines must not fail in their own right, and the
    // only allocation they make is the copy, whose failure becomes TEV_NO_MEMORY.
    char text[256];
    result = platform::errorText(err, text, sizeof text)
                 ? tevSetErrMsg(code, text, errMsg)
                 : tevSetErrMsg(TEV_SYSTEM_ERROR,
                                "Unknown error. Perhaps errno is not set by the failed syscall",
                                errMsg);
  }
  platform::setLastError(err);
  return result;
}

int setErrMsg(int code, const std::string& message, char** errMsg) {
  return tevSetErrMsg(code, message.c_str(), errMsg);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void* allocateZeroed(size_t size) { return std::calloc(size > 0 ? size : 1, 1); }

void releaseBlock(void* block) { std::free(block); }

char* copyText(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

char* copyText(const std::string& text) { return copyText(text.c_str()); }

int handOutText(const char* text, char** textOut, char** errMsg) {
  char* copy = copyText(text);
  if (copy == nullptr) return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
  if (textOut != nullptr) *textOut = copy;
  else std::free(copy);
  return TEV_OK;
}

void dropText(char** errMsg) {
  if (errMsg == nullptr || *errMsg == nullptr) return;
  if (*errMsg != outOfMemMsg) std::free(*errMsg);
  *errMsg = nullptr;
}

}  // namespace tev
