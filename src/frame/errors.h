// SPDX-License-Identifier: MIT
// The error-text slot and the texts the library hands to callers.
//
// A slot (char** errMsg, may be null) is written only on failure: with a new text from the C heap
// that the caller releases with tevFree, or with the shared outOfMemMsg, which nobody releases.
// These routines write nothing but the slot they are given and are safe from any thread.
#ifndef TEV_FRAME_ERRORS_H
#define TEV_FRAME_ERRORS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tev/tev.h"

// Stores a copy of message in the slot and returns code; TEV_NO_MEMORY (with the shared text)
// when code is TEV_NO_MEMORY or the copy cannot be made. A null message or slot writes nothing.
int tevSetErrMsg(int code, const char* message, char** errMsg);
// tevSetErrMsg with the C library's text for the current errno.
int tevSetErrnoMsg(int code, char** errMsg);
// TEV_SYSTEM_ERROR with the system's text for error, or the slot unwritten when it has none.
int tevSetSystemErrMsg(uint32_t error, char** errMsg);

namespace tev {

// tevSetErrnoMsg for an error number held rather than read from errno. errno is left set to err,
// since callers such as the interrupted-call retry read it after the routine returns.
int setErrnoMsg(int code, int err, char** errMsg);
// tevSetErrMsg with a std::string.
int setErrMsg(int code, const std::string& message, char** errMsg);
// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats the last system error as "text (0xN)" into buffer (size > 0), or makes it an empty
// text when the system has no text for it or it does not fit with 14 bytes to spare. Leaves the
// error number as it found it and allocates nothing.
void formatLastError(char* buffer, size_t size);

// The memory callers receive and release with tevFree comes from here, and only from here.
// A zero-filled block of size bytes (one byte for 0), or null when memory runs out.
void* allocateZeroed(size_t size);
void releaseBlock(void* block);
// A malloc'd copy of text that the caller releases with tevFree, or null when memory runs out.
char* copyText(const char* text);
char* copyText(const std::string& text);
// Stores a copy of text through textOut for the caller to release with tevFree (a null textOut
// takes nothing). TEV_OK, or TEV_NO_MEMORY with the shared text in the slot.
int handOutText(const char* text, char** textOut, char** errMsg);

// Releases a text held in a slot unless it is the shared out-of-memory text.
void dropText(char** errMsg);

}  // namespace tev

#endif  // TEV_FRAME_ERRORS_H
