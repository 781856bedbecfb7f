// Catalogue files: translations in a subset of the PO format ("msgid"/"msgstr" entries with
// continuation strings, "#" comments, C escapes), read from the process's resource registry or
// from "strings.<locale>.po" in a translation directory.
#pragma once

#include "base/plat/DString.h"

namespace rdr {
class InStream;
}

namespace loc {

class Localize;

// Reads the registered resource "strings.<locale>.po"; false when there is none or it fails.
bool loadResourceCatalogue(const char* locale, Localize& localize);
// Reads "<dir>/strings.<locale>.po", opened by the registry's openCatalogue when it has one, else
// by openCatalogueByPath; false when the locale name is not made of letters and "_", when there is
// no such file or it is not to be read, or when it fails.
bool loadDirCatalogue(const char* dir, const char* locale, Localize& localize);
// Opens path for reading as it names it, following links; -1 when nothing is there.
int openCatalogueByPath(const char* path);
// Registers every well-formed entry of the input under the language name locale; errors in a
// line are logged with sourceName and its line number, and reading goes on. Errors of the input
// itself end the reading and pass to the caller.
void readCatalogue(rdr::InStream& in, const char* sourceName, const char* locale,
                   Localize& localize);
// Appends the value of one quoted string (with blanks before it) to out; throws plat::Exception
// naming the fault, keeping what was appended before it.
void parsePoString(const char* text, plat::DString& out);

} // namespace loc
