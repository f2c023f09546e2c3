// Once-per-process initialisation and the process-wide identity it builds.
//
// selfOwner and settings are written only while initialisation runs (under its mutex) and are
// read-only afterwards. They live on the heap and are never destroyed, so that the exit handler,
// which runs after function-local statics may have been destroyed, can still use them.
#ifndef TEV_FRAME_INIT_H
#define TEV_FRAME_INIT_H

#include "frame/settings.h"
#include "tev/tev.h"

namespace tev {

// tevInit: runs initialisation unless this process has completed it. A process forked without
// exec from one that had completed it initialises afresh with its own identity.
int initialiseOnce(const char* appIdentifier, char** errMsg);

// The calling process as an Edit Lock owner. Only valid after tevInit has succeeded.
const tevOwnerInfo& selfOwner();
// The settings read at initialisation. Only valid after tevInit has succeeded.
const Settings& settings();

}  // namespace tev

#endif  // TEV_FRAME_INIT_H
