// SPDX-License-Identifier: MIT
#include "library/for_tools.h"

#include "frame/errors.h"
#include "frame/init.h"
#include "tev/tev.h"

namespace tev::tools {

void dropText(char** text) { tev::dropText(text); }

int ownHostName(std::string* out, char** errMsg) {
  int rc = tevInit(nullptr, 0, errMsg);
  // On failure *out keeps its old value.
  if (rc != TEV_OK) return rc;
  // Read only after tevInit, which installs this process's records; a null process or host name
  // gives an empty text, still with TEV_OK.
  const tevProcessId* self = selfOwner().process;
  *out = self != nullptr && self->hostName != nullptr ? self->hostName : "";
  return TEV_OK;
}

}  // namespace tev::tools
