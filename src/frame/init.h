// SPDX-License-Identifier: MIT
// The process-wide records initialisation builds: the calling process as an Edit Lock owner and
// the settings read from the environment.
//
// Only the initialisation step (library/initialise.h) writes them, under its mutex, and they are
// read-only afterwards. They live on the heap and are never destroyed, so that the exit handler,
// which runs after function-local statics may have been destroyed, can still use them.
#ifndef TEV_FRAME_INIT_H
#define TEV_FRAME_INIT_H

#include <memory>

#include "frame/settings.h"
#include "tev/tev.h"

namespace tev {

// The calling process as an Edit Lock owner. Only valid after tevInit has succeeded.
const tevOwnerInfo& selfOwner();
// The settings read at initialisation. Only valid after tevInit has succeeded.
const Settings& settings();

// True once records exist: in a child forked without exec, those its parent made.
bool haveProcessRecords();
// Replaces the records with owner (built by tevBuildSelfOwner, taken over) and newSettings,
// releasing the old ones. Allocates nothing and cannot fail, so that a failed initialisation
// never leaves half of them replaced.
void replaceProcessRecords(tevOwnerInfo* owner, std::unique_ptr<Settings> newSettings);

}  // namespace tev

#endif  // TEV_FRAME_INIT_H
