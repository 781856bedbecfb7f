// Localisation: texts shown to users are written as translation keys and looked up at run time.
#pragma once

namespace loc {

// The text for key in the calling thread's languages; a missing key is reported and returned as
// itself. file and line name the caller for that report. With raw the text keeps its
// placeholders for loc::formatString.
const char* translate(const char* key, const char* file, int line, bool raw);

} // namespace loc
