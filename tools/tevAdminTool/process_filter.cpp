#include "process_filter.h"

#include "frame/init.h"

namespace admin {

bool selectsSome(const ProcessSelection& who) { return who.hostGiven || who.pid != 0; }

int makeFilter(const ProcessSelection& who, ProcessFilter* out, char** errMsg) {
  if (who.hostGiven) {
    out->host = who.host;
  } else {
    int rc = tevInit(nullptr, 0, errMsg);
    if (rc != TEV_OK) return rc;
    const tevProcessId* self = tev::selfOwner().process;
    out->host = self != nullptr && self->hostName != nullptr ? self->hostName : "";
  }
  out->id.hostName = const_cast<char*>(out->host.c_str());
  out->id.pid = who.pid;
  out->id.creationTime = who.pid != 0 ? who.creationTime : 0;
  return TEV_OK;
}

}  // namespace admin
