// SPDX-License-Identifier: MIT
// What the Windows suites share beyond the test support: whether they run under Wine, which
// behaves differently from Windows in a few places the suites name, and the helper program.
#ifndef TEV_TESTS_WINDOWS_WINE_SUPPORT_H
#define TEV_TESTS_WINDOWS_WINE_SUPPORT_H

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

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

// The ids of the running processes whose program file is called name ("tevbd.exe"), in the
// case the system gives it. Under Wine, those of this prefix only.
inline std::vector<DWORD> processIdsNamed(const std::string& name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, name.c_str()) == 0) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

inline int processesNamed(const std::string& name) {
  return static_cast<int>(processIdsNamed(name).size());
}

// The status of service once it reports state, or the last one seen after a minute (or when
// the status cannot be queried).
inline SERVICE_STATUS waitForServiceState(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS status = {};
  for (int i = 0; i < 600; ++i) {
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState == state) break;
    Sleep(100);
  }
  return status;
}

// Stops service when it runs, waits for it to stop, then deletes it and closes its handle.
inline void stopAndDeleteService(SC_HANDLE service) {
  SERVICE_STATUS status;
  if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    waitForServiceState(service, SERVICE_STOPPED);
  }
  DeleteService(service);
  CloseServiceHandle(service);
}

}  // namespace tevtest

#endif  // TEV_TESTS_WINDOWS_WINE_SUPPORT_H
