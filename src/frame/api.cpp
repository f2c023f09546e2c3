// SPDX-License-Identifier: MIT
// Exported calls of the library frame: memory, the shared text, the last system error, code
// names and the version.
#include "frame/code_name.h"
#include "frame/errors.h"
#include "tev/tev.h"

extern "C" {

TEV_EXPORT void tevFree(void* block) { tev::releaseBlock(block); }

TEV_EXPORT void* tevMalloc(int size) {
  return size < 0 ? nullptr : tev::allocateZeroed(static_cast<size_t>(size));
}

TEV_EXPORT const char* tevGetOutOfMemMsg(void) { return outOfMemMsg; }

TEV_EXPORT const char* NTGetLastErrorText(char* buffer, int length) {
  if (buffer != nullptr && length > 0) tev::formatLastError(buffer, static_cast<size_t>(length));
  return buffer;
}

TEV_EXPORT const char* tevCodeName(int code) { return tev::codeName(code); }

// TEV_VERSION_TEXT is the project version the build was configured with.
TEV_EXPORT const char* tevVersion(void) { return TEV_VERSION_TEXT; }

}  // extern "C"
