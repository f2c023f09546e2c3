// SPDX-License-Identifier: MIT
// The Compatibility Daemon's reading of a request, and the client's keyword parser, on raw
// bytes. A Lock or Unlock that parses must come out the same when written back as the client
// writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/compat_client.h"
#include "compat_request.h"

using tev::compat::CompatRequest;
using tev::compat::CompatRequestKind;

namespace {

void checkRoundTrip(const CompatRequest& request) {
  std::string text;
  if (request.kind == CompatRequestKind::kLock) {
    text = "Lock \"" + request.path + "\" \"" + request.reason + "\" " +
           std::to_string(request.pid);
  } else if (request.kind == CompatRequestKind::kUnlock) {
    text = "Unlock \"" + request.path + "\" " + std::to_string(request.pid);
  } else {
    return;
  }
  if (request.path.find('"') != std::string::npos ||
      request.reason.find('"') != std::string::npos) {
    std::abort();
  }
  CompatRequest again = tev::compat::parseCompatRequest(text);
  if (again.kind != request.kind || again.path != request.path ||
      again.reason != request.reason || again.pid != request.pid) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int code = -1;
  const char* rest = tevCompatDParseMsg(text.c_str(), &code);
  if (rest != nullptr) {
    if (rest < text.c_str() || rest > text.c_str() + text.size()) std::abort();
    if (code < 0 || code > 11) std::abort();
  } else if (code != -1) {
    std::abort();
  }
  CompatRequest request = tev::compat::parseCompatRequest(text);
  if (request.kind == CompatRequestKind::kStartLog && request.fileName.empty()) std::abort();
  checkRoundTrip(request);
  return 0;
}
