// SPDX-License-Identifier: MIT
// Windows hands no sockets over; the service control manager hears of the daemon's state through
// the service's own status reports instead.
#include "service_manager.h"

namespace daemons {

int takeHandedListeners(std::vector<HandedListener>* out) {
  out->clear();
  return 0;
}

void notifyReady(const std::string&) {}

void notifyStopping() {}

}  // namespace daemons
