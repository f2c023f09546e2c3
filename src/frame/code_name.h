// SPDX-License-Identifier: MIT
// The names of the result codes, as tev.h spells them.
#ifndef TEV_FRAME_CODE_NAME_H
#define TEV_FRAME_CODE_NAME_H

namespace tev {

// "TEV_ALREADY_LOCKED" for 1, and so on; "unknown result code" for a value that is no code. A
// static text.
const char* codeName(int code);

}  // namespace tev

#endif  // TEV_FRAME_CODE_NAME_H
