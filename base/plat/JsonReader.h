// Parsing JSON text from a byte stream or a block of memory: integers only in strict mode,
// nesting at most 32 levels, errors that name the line.
#pragma once

#include "base/plat/Json.h"
#include "base/rdr/MemInStream.h"

namespace plat {

// The state of one parse; a reader is used for one document.
class JsonReader : NonCopyable {
public:
  // Reads from a stream it does not own; reading stops right after the value.
  explicit JsonReader(rdr::InStream& in, bool strict = true);
  // Reads a caller-owned block that must hold one value and nothing but white space after it.
  JsonReader(const void* data, int length, bool strict);

  rdr::InStream* in;
  rdr::MemInStream text;
  // Newlines passed between tokens; the first line is line 0.
  int line = 0;
  // Numbers with a fraction or exponent are errors; leniently they read as 0.
  bool strict;
};

// contentType may be null; otherwise it must name JSON, optionally with "charset=utf-8".
// Parse errors are JsonException "<what> at line <n>".
JsonRef parseJson(JsonReader& reader, const char* contentType);

// The bytes parsed and written back, or "<not JSON-encoded data: <message>>".
String jsonPrettyText(const MBuf<unsigned char>& data, const char* contentType, bool strict);

// An independent copy made by writing the value and parsing the text again.
JsonRef jsonDeepCopy(const JsonValue& v);

} // namespace plat
