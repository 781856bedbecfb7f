// The distribution's name and version, read from the release files under /etc.
#pragma once

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace rdr {
class InStream;
}

namespace os {

// Distribution name and version from the release files under /etc, or null.
plat::String getOsDescription();
// Whether /etc/os-release names debian in ID or ID_LIKE.
bool isDebianLike();

// "<nameKey value> <versionKey value>" from a KEY=value file such as /etc/os-release.
bool readReleaseFile(plat::DString& out, const char* path, const char* nameKey,
                     const char* versionKey);
// The version text in the first line of a file such as /etc/redhat-release.
bool readReleaseText(plat::DString& out, const char* path, const char* distName);
// Reads one KEY=value line: line keeps the key, the result is the unquoted value, or null when
// the line has no '=' or a quoted value is not closed. Throws at the end of the stream.
char* readOsReleaseEntry(rdr::InStream& in, plat::DString& line);

} // namespace os
