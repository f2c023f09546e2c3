// SPDX-License-Identifier: MIT
// What the Windows suites share beyond the test support: whether they run under Wine, which
// behaves differently from Windows in a few places the suites name, and the helper program.
#ifndef TEV_TESTS_WINDOWS_WINE_SUPPORT_H
#define TEV_TESTS_WINDOWS_WINE_SUPPORT_H

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "support/test_support.h"

namespace tevtest {

// Wine's version ("8.0"), or an empty text on Windows itself: ntdll exports wine_get_version
// only under Wine.
inline std::string wineVersion() {
  using VersionCall = const char* (*)();
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  FARPROC call = ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
  return call != nullptr ? reinterpret_cast<VersionCall>(reinterpret_cast<void*>(call))() : "";
}

inline bool underWine() { return !wineVersion().empty(); }

// Names the system a behaviour was checked on, for the test's output.
inline std::string checkedOn() {
  return underWine() ? "Wine " + wineVersion() : std::string("Windows");
}

inline std::string helperPath() { return binPath("win32_helper"); }

}  // namespace tevtest

#endif  // TEV_TESTS_WINDOWS_WINE_SUPPORT_H
