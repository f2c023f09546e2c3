// SPDX-License-Identifier: MIT
// The Lock-Stake reader on any bytes: it either refuses them as malformed or gives a chain, and
// a chain it gives is written and read back to the same text (what the writer writes, the
// reader reads, and writing it again changes nothing). Seed it with tests/data:
//   bin/lock_stake_fuzz -max_total_time=60 CORPUS_DIR path/to/tests/data
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "editlock/lock_stake.h"
#include "tev/tev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tev::editlock::ChainPtr chain;
  int rc = tev::editlock::parseLockStake(bytes, &chain, nullptr);
  if (rc == TEV_MALFORMED_STAKE) {
    if (chain != nullptr) std::abort();
    return 0;
  }
  if (rc != TEV_OK || chain == nullptr) std::abort();
  std::string written = tev::editlock::renderChain(*chain);
  tev::editlock::ChainPtr again;
  if (tev::editlock::parseLockStake(written, &again, nullptr) != TEV_OK) std::abort();
  if (tev::editlock::renderChain(*again) != written) std::abort();
  return 0;
}
