// SPDX-License-Identifier: MIT
// Exported initialisation.
#include "library/initialise.h"
#include "tev/tev.h"

extern "C" {

TEV_EXPORT int tevInit(const char* appIdentifier, int reserved, char** errMsg) {
  return tev::initialiseOnce(appIdentifier, errMsg);
}

}  // extern "C"
