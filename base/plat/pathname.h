// Lexical handling of path names ('/' the only separator, no file-system access), safe path
// components and the reserved device names.
#pragma once

#include "base/plat/String.h"

namespace plat {

// Runs of '/' become one, "." components go, ".." removes the component before it (kept at the
// start of a relative path, dropped after the root); no trailing '/' except for "/"; an empty
// result is ".".
String normalisedPath(const char* path);
bool isAbsolutePath(const char* path);
// False only for exactly "/".
bool isNotRootPath(const char* path);
const char* skipLeadingSlashes(const char* path);
// The parent of the normal form: "." gives "..", a path ending in ".." gets one more "..",
// "/a" gives "/", "/" stays "/", a name without separator gives ".".
String dirName(const char* path);
// The last component of the normal form ("/" for "/", "." for one ending in ".."), without
// suffix when it ends with it (ignoring case) and is longer than it.
String baseName(const char* path, const char* suffix);
// A copy with every byte below 0x20, '/' and DEL replaced; "", "." and "..", which would name
// the folder itself or its parent, become as many replacement bytes (at least one; '_' when the
// replacement is '.', '/' or NUL). Null stays null.
String sanitisedName(const char* text, char replacement);

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9.
extern const char* const reservedDeviceNames[22];
// Length of the first reserved name that the text starts with (ignoring case) when the text ends
// there or continues with '.', else 0.
int reservedDeviceNameLength(const char* name);

} // namespace plat
