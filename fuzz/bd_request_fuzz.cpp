// SPDX-License-Identifier: MIT
// The daemon's reading of a connection: frame assembly from pieces of any size, then the request
// parser, and the keyword parser on the raw bytes. The first input byte sets the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bd_request.h"
#include "tev/tev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;

  tev::bd::FrameAssembler assembler(tev::bd::kMaxRequestBytes);
  size_t offset = 0;
  while (offset < left && assembler.verdict() == tev::bd::FrameAssembler::Verdict::kIncomplete) {
    size_t n = left - offset < piece ? left - offset : piece;
    size_t used = 0;
    assembler.consume(bytes + offset, n, &used);
    if (used > n) std::abort();
    offset += used;
    if (used < n && assembler.verdict() == tev::bd::FrameAssembler::Verdict::kIncomplete) {
      std::abort();  // an unfinished frame takes every byte offered
    }
  }
  if (assembler.verdict() == tev::bd::FrameAssembler::Verdict::kComplete) {
    if (assembler.text().size() + 4 != offset) std::abort();
    tev::bd::Request request = tev::bd::parseRequest(assembler.text());
    if (request.kind == tev::bd::RequestKind::kStartLog && request.fileName.size() > offset) {
      std::abort();
    }
  }

  std::string text(bytes, left);
  int code = -1;
  const char* rest = tevBdParseMsg(text.c_str(), &code);
  if (rest != nullptr && (rest < text.c_str() || rest > text.c_str() + text.size())) std::abort();
  tev::bd::parseRequest(text);
  return 0;
}
