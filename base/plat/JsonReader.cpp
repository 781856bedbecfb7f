/*
 * Parses JSON text by recursive descent into the value tree and offers two round trips built on
 * that, pretty-printing and deep copying. parseJson checks the content type and then asks a Parser
 * for one value; the first byte selects the routine, and containers call back into value one level
 * deeper. The read position lives in the stream and the line count in the JsonReader, so the
 * Parser itself holds only references. Each routine leaves the stream just past what it consumed,
 * and errors unwind as exceptions.
 */
#include "base/plat/JsonReader.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "base/plat/BinToHex.h"
#include "base/plat/utf8.h"
#include "base/rdr/Exceptions.h"

namespace plat {

JsonReader::JsonReader(rdr::InStream& in_, bool strict_) : in(&in_), text(nullptr, 0), strict(strict_) {}

// in points at the reader's own text member, which is how parseJson recognises a memory block. A
// copied reader would still point into the old one, so readers must not be copied.
JsonReader::JsonReader(const void* data, int length, bool strict_)
    : in(&text), text(data, length), strict(strict_) {}

namespace {

// Depth counts the containers around a value, starting at 0, so a value inside 32 containers
// parses and one inside 33 fails. This also bounds the recursion.
constexpr int maxDepth = 32;

void checkContentType(const char* contentType) {
  if (!contentType || strcmp(contentType, "application/json") == 0)
    return;
  String type(contentType);
  char* semicolon = strchr(type.buf, ';');
  String parameter;
  if (semicolon) {
    parameter = semicolon + 1;
    *semicolon = '\0';
  }
  for (String* part : {&type, &parameter}) {
    part->toLower();
    strTrimLeft(part->buf);
    strTrimRight(part->buf);
  }
  // The comparison uses lowered, trimmed parts, so "Application/JSON; Charset=UTF-8" passes. Once
  // there is a semicolon the parameter must match, so "application/json;" is refused.
  if (strcmp(type.buf, "application/json") != 0 || (semicolon && strcmp(parameter.buf, "charset=utf-8") != 0))
    throw JsonException(formatted, "Unknown Content-Type '%s'", contentType);
}

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

class Parser {
public:
  explicit Parser(JsonReader& reader_) : reader(reader_), in(*reader_.in) {}

  JsonRef value(int depth);
  // Skips white space up to the end of the block; only for the reader's own memory.
  void skipTrailingSpace();

  [[noreturn]] void fail(const char* what) { throw JsonException(formatted, "%s at line %d", what, reader.line); }

private:
  int peek() {
    // Asks the stream for more only when its buffer is used up. Running out raises EndOfStream,
    // which parseJson reports as "Truncated JSON".
    if (in.getPtr() == in.getEnd())
      in.ensureBytes(true, 1);
    return *in.getPtr();
  }
  // The next byte, or -1 at the end of the stream.
  int peekOrEnd() {
    // A number has no closing delimiter, so the end of the stream may properly end it, as in a
    // document that is just 42.
    try {
      return peek();
    } catch (const rdr::EndOfStream&) {
      return -1;
    }
  }
  int take() { return in.readU8(); }
  void skipSpace() {
    // Throws at the end of input, so call it only where another token must follow.
    for (int c = peek(); isSpace(c); c = peek()) {
      if (c == '\n')
        ++reader.line;
      in.setPtr(in.getPtr() + 1);
    }
  }

  JsonRef literal();
  JsonRef number();
  String text();
  unsigned hexEscape();
  JsonRef object(int depth);
  JsonRef array(int depth);

  JsonReader& reader;
  rdr::InStream& in;
};

JsonRef Parser::value(int depth) {
  if (depth > maxDepth)
    fail("Unsupported nesting");
  skipSpace();
  switch (peek()) {
  case '[':
    return array(depth);
  case '{':
    return object(depth);
  case '"':
    return JsonRef(new JsonString(text()));
  case 't':
  case 'f':
  case 'n':
    return literal();
  // Any other byte goes to number, which rejects what cannot start one with "Bad value".
  default:
    return number();
  }
}

void Parser::skipTrailingSpace() {
  // Tests against the buffer end instead of peeking, because here running out of bytes is the
  // normal outcome and peek would throw.
  for (const uint8_t* p = in.getPtr(); p != in.getEnd() && isSpace(*p); ++p) {
    if (*p == '\n')
      ++reader.line;
    in.setPtr(p + 1);
  }
}

JsonRef Parser::literal() {
  char word[5];
  // The first letter fixes how many bytes to read: 5 for "false", 4 for "true" and "null".
  // Whatever follows the word is left for the caller to judge.
  int len = peek() == 'f' ? 5 : 4;
  in.readBytes(word, len);
  if (len == 5 && memcmp(word, "false", 5) == 0)
    return JsonRef(new JsonBool(false));
  if (len == 4 && memcmp(word, "true", 4) == 0)
    return JsonRef(new JsonBool(true));
  if (len == 4 && memcmp(word, "null", 4) == 0)
    return JsonRef(new JsonNull);
  fail("Bad value");
}

JsonRef Parser::number() {
  int c = take();
  bool negative = c == '-';
  if (negative) {
    c = take();
    if (c < '1' || c > '9')
      fail("Bad value");
  } else if (c < '0' || c > '9') {
    fail("Bad value");
  }
  // The negative range reaches one further: 9223372036854775808 is allowed after a minus sign but
  // not without one.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  const bool leadingZero = c == '0';
  uint64_t magnitude = c - '0';
  bool fraction = false;
  for (;;) {
    c = peekOrEnd();
    if (c >= '0' && c <= '9') {
      // A leading 0 is the whole number; the digit after it is left for the caller to reject.
      if (leadingZero && !fraction)
        break;
      take();
      if (fraction)
        continue;
      unsigned digit = c - '0';
      // The first test keeps the multiplication from wrapping. At 922337203685477580 it still
      // passes, and a next digit of 8 then makes 9223372036854775808, which the second test
      // accepts only for a negative number.
      if (magnitude > uint64_t(INT64_MAX) / 10 || magnitude * 10 + digit > limit)
        fail("Unsupported number");
      magnitude = magnitude * 10 + digit;
    } else if (c == '.' || c == 'e' || c == 'E') {
      if (reader.strict)
        fail("Unsupported number");
      take();
      fraction = true;
    } else {
      break;
    }
  }
  if (fraction)
    return JsonRef(new JsonNumber(0));
  // Subtracting in unsigned arithmetic avoids signed overflow for the magnitude
  // 9223372036854775808, which becomes INT64_MIN.
  int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return JsonRef(new JsonNumber(v));
}

unsigned Parser::hexEscape() {
  char digits[4];
  in.readBytes(digits, 4);
  unsigned code = 0;
  for (char d : digits)
    if (!hexDigitAccumulate(d, code))
      fail("Bad string hex escape");
  return code;
}

String Parser::text() {
  if (take() != '"')
    fail("Bad string");
  std::string bytes;
  for (;;) {
    // Runs of plain bytes are copied straight out of the stream's buffer.
    peek();
    const uint8_t* start = in.getPtr();
    const uint8_t* p = start;
    while (p != in.getEnd() && *p != '"' && *p != '\\' && *p >= 0x20)
      ++p;
    bytes.append(reinterpret_cast<const char*>(start), p - start);
    in.setPtr(p);
    // The run stopped because the buffer ended, not the string. Its bytes are already copied, so
    // the next peek may refill the buffer that start and p point into.
    if (p == in.getEnd())
      continue;
    int c = take();
    if (c == '"')
      break;
    if (c == 0)
      fail("Unsupported string");
    if (c != '\\')
      fail("Bad string");
    switch (c = take()) {
    case '"':
    case '/':
    case '\\': bytes += static_cast<char>(c); break;
    case 'b': bytes += '\b'; break;
    case 'f': bytes += '\f'; break;
    case 'n': bytes += '\n'; break;
    case 'r': bytes += '\r'; break;
    case 't': bytes += '\t'; break;
    case 'u': {
      unsigned code = hexEscape();
      if (code >= 0xDC00 && code <= 0xDFFF)
        fail("Illegal low surrogate");
      if (code == 0)
        fail("Unsupported string");
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (take() != '\\' || take() != 'u')
          fail("Unterminated surrogate pair");
        unsigned low = hexEscape();
        if (low < 0xDC00 || low > 0xDFFF)
          fail("Unterminated surrogate pair");
        code = 0x10000 + ((code & 0x3FF) << 10) + (low & 0x3FF);
      }
      if (code < 0x80) {
        bytes += static_cast<char>(code);
      } else {
        char utf8[4];
        char* end = utf8;
        encodeUtf8Char(static_cast<int>(code), &end);
        bytes.append(utf8, end - utf8);
      }
      break;
    }
    default:
      fail("Bad string");
    }
  }
  if (bytes.size() >= INT_MAX)
    fail("Unsupported string");
  // Plain runs were copied without looking at their encoding, so the whole text is checked once
  // here.
  if (!isValidUtf8(bytes.data(), bytes.data() + bytes.size()))
    fail("Bad string");
  return String(bytes.data(), static_cast<int>(bytes.size()));
}

JsonRef Parser::object(int depth) {
  take();
  JsonObjectRef object(new JsonObject);
  skipSpace();
  if (peek() == '}') {
    take();
    return object;
  }
  for (;;) {
    String name = text();
    skipSpace();
    if (take() != ':')
      fail("Bad object");
    // Duplicate names are errors; without this test set would quietly replace the earlier value.
    if (object->find(name.buf) != object->end())
      fail("Unsupported object");
    skipSpace();
    object->set(name.buf, value(depth + 1));
    skipSpace();
    int c = take();
    if (c == '}')
      return object;
    if (c != ',')
      fail("Bad object");
    // After a comma text() insists on a quote, so a trailing comma as in {"a":1,} fails.
    skipSpace();
  }
}

JsonRef Parser::array(int depth) {
  take();
  JsonArrayRef array(new JsonArray);
  skipSpace();
  if (peek() == ']') {
    take();
    return array;
  }
  for (;;) {
    array->append(value(depth + 1));
    skipSpace();
    int c = take();
    if (c == ']')
      return array;
    if (c != ',')
      fail("Bad array");
    skipSpace();
  }
}

} // namespace

JsonRef parseJson(JsonReader& reader, const char* contentType) {
  checkContentType(contentType);
  Parser parser(reader);
  JsonRef result;
  try {
    result = parser.value(0);
    // Only a memory block must end after the value. A stream is left right behind it, so that
    // further data can be read from there.
    if (reader.in == &reader.text) {
      parser.skipTrailingSpace();
      if (!reader.text.atEnd())
        parser.fail("Trailing bytes after JSON");
    }
  } catch (const rdr::EndOfStream&) {
    parser.fail("Truncated JSON");
  }
  return result;
}

String jsonPrettyText(const MBuf<unsigned char>& data, const char* contentType, bool strict) {
  // Failures in parsing are returned as text instead of thrown, so callers always get something
  // printable for them.
  try {
    JsonReader reader(data.data, data.length, strict);
    JsonRef value = parseJson(reader, contentType);
    return String::adopt(jsonToText(*value));
  } catch (const Exception& e) {
    return formatString("<not JSON-encoded data: %s>", e.message);
  }
}

JsonRef jsonDeepCopy(const JsonValue& v) {
  // The reader only points at this text, so it must outlive the parse. The copy shares no handles
  // with v, an empty handle in v comes back as a JsonNull, and nesting beyond the parser's limit
  // throws.
  std::unique_ptr<char[]> text(jsonToText(v));
  JsonReader reader(text.get(), static_cast<int>(strlen(text.get())), true);
  return parseJson(reader, nullptr);
}

} // namespace plat
