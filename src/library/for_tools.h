// SPDX-License-Identifier: MIT
// What the library's own programs need of it beyond tev.h, so that they lean on no subsystem's
// internals for it.
#ifndef TEV_LIBRARY_FOR_TOOLS_H
#define TEV_LIBRARY_FOR_TOOLS_H

#include <string>

#include "library/tools_export.h"

namespace tev::tools {

// Releases a text the library stored in a slot (with tevFree, unless it is the shared
// out-of-memory text, which nobody releases) and empties the slot. A null slot or text does
// nothing.
TEV_TOOLS_EXPORT void dropText(char** text);

// The host name this process records as an Edit Lock owner, initialising the library first.
// TEV_OK, or tevInit's failure with its text in the slot.
TEV_TOOLS_EXPORT int ownHostName(std::string* out, char** errMsg);

}  // namespace tev::tools

#endif  // TEV_LIBRARY_FOR_TOOLS_H
