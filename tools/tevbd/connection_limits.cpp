// SPDX-License-Identifier: MIT
#include "connection_limits.h"

namespace tevbd {

// Counts open connections in total, by source and by network. admit() makes its checks under the
// mutex before it raises a count, so a refusal changes nothing; the place it returns carries both
// keys, so that release() lowers the same entries.
ConnectionPlace ConnectionLimits::admit(const SourceKey& source) {
  const SourceKey network = networkKeyOf(source);
  std::lock_guard<std::mutex> hold(mutex_);
  if (open_ >= overall_) return ConnectionPlace();
  auto fromSource = bySource_.find(source);
  if (fromSource != bySource_.end() && fromSource->second >= perSource_) return ConnectionPlace();
  auto fromNetwork = byNetwork_.find(network);
  // Doubling avoids rounding: with overall_ 5, the network rule starts at 3 open, not 2.
  if (2 * open_ >= overall_ && fromNetwork != byNetwork_.end() &&
      fromNetwork->second >= perSource_) {
    return ConnectionPlace();
  }
  ++bySource_[source];
  ++byNetwork_[network];
  ++open_;
  return ConnectionPlace(this, source, network);
}

size_t ConnectionLimits::open() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

void ConnectionLimits::drop(Counts* counts, const SourceKey& key) {
  auto found = counts->find(key);
  // Erased at zero, so the maps do not grow with every address ever seen.
  if (found != counts->end() && --found->second == 0) counts->erase(found);
}

void ConnectionLimits::release(const SourceKey& source, const SourceKey& network) {
  std::lock_guard<std::mutex> hold(mutex_);
  --open_;
  drop(&bySource_, source);
  drop(&byNetwork_, network);
}

}  // namespace tevbd
