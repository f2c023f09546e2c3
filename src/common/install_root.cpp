#include "common/install_root.h"

// A plain library installation requires no root of its own, so start-up stays silent.
int cmnGetInstallRootRequired() { return 0; }
