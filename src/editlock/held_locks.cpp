#include "editlock/held_locks.h"

namespace tev::editlock {

// No call records Edit Locks yet, so the registry has nothing to hold.
bool createHeldLocks() { return true; }
void forgetHeldLocks() {}
void releaseHeldLocks() {}

}  // namespace tev::editlock
