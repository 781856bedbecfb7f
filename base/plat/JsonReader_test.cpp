/*
 * Feeds JSON text to the parser and compares the outcome with literal tables. Most tests go
 * through parse, which builds a reader over a memory block, and outcome, which turns both success
 * and failure into one string, so a table row needs a single expected text. A few tests build
 * their own reader over a stream, to see how many bytes it takes and what it reports at the end.
 * The tests share no state and can run in any order.
 */
#include "base/plat/JsonReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/rdr/MemInStream.h"

namespace {

// The length is passed along with the pointer, so a NUL byte inside text reaches the parser
// instead of ending the input; one row of the Errors test depends on this.
plat::JsonRef parse(const std::string& text, bool strict = true, const char* contentType = nullptr) {
  plat::JsonReader reader(text.data(), static_cast<int>(text.size()), strict);
  return plat::parseJson(reader, contentType);
}

std::string toText(const plat::JsonValue& v) {
  // jsonToText hands over a new char array, which is freed here once its text has been copied into
  // the returned string.
  std::unique_ptr<char[]> text(plat::jsonToText(v));
  return text.get();
}

// The parse error message, or the value written back.
std::string outcome(const std::string& text, bool strict = true, const char* contentType = nullptr) {
  try {
    // Only JsonException becomes text; an exception of another type leaves outcome and fails the
    // test.
    return toText(*parse(text, strict, contentType));
  } catch (const plat::JsonException& e) {
    return std::string("error: ") + e.message;
  }
}

std::string nested(int levels, const char* inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// strict stands last with a default, so that only the rows for the lenient mode have to name it.
struct Case {
  std::string input;
  std::string expected;
  bool strict = true;
};

TEST(JsonReader, Values) {
  const Case cases[] = {
      {"0", "0"},
      {" \t\r\n-42 ", "-42"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"a\\\"b\\\\c/d\\u0008\\u000C\\n\\r\\t\""},
      {"\"caf\\u00e9 \\u20AC\"", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\"\\uD83D\\uDE00\"", "\"\\uD83D\\uDE00\""},
      {"\"\xF0\x9F\x98\x80\"", "\"\\uD83D\\uDE00\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1,[ ],{ }]", "[\n  1,\n  [],\n  {}\n]"},
      {"{\"b\":[true,null],\"a\":{\"x\":\"y\"}}",
       "{\n  \"b\":[\n    true,\n    null\n  ],\n  \"a\":{\n    \"x\":\"y\"\n  }\n}"},
      {"1.5", "0", false},
      {"1e3", "0", false},
      {"0.25E7", "0", false},
      {"-7.99999999999999999999999", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input, c.strict), c.expected);
  }
}

TEST(JsonReader, Errors) {
  const Case cases[] = {
      {"", "Truncated JSON at line 0"},
      {" \t\r ", "Truncated JSON at line 0"},
      {"\n\n\"cut", "Truncated JSON at line 2"},
      {"[1,\n", "Truncated JSON at line 1"},
      {"tru", "Truncated JSON at line 0"},
      {"[\n1,\n2 x]", "Bad array at line 2"},
      {"x", "Bad value at line 0"},
      {"trux", "Bad value at line 0"},
      {"nil!", "Bad value at line 0"},
      {"1.5", "Unsupported number at line 0"},
      {"1e3", "Unsupported number at line 0"},
      {"[012]", "Bad array at line 0"},
      {"-0", "Bad value at line 0"},
      {"[-]", "Bad value at line 0"},
      {"+1", "Bad value at line 0"},
      {"9223372036854775808", "Unsupported number at line 0"},
      {"-9223372036854775809", "Unsupported number at line 0"},
      {"12345678901234567890", "Unsupported number at line 0"},
      {"[1e+3]", "Bad array at line 0", false},
      {"{\"a\":1,\"a\":2}", "Unsupported object at line 0"},
      {"{\"a\":1,}", "Bad string at line 0"},
      {"[1,]", "Bad value at line 0"},
      {"{\"a\" 1}", "Bad object at line 0"},
      {"{\"a\":1 \"b\":2}", "Bad object at line 0"},
      {"{1:2}", "Bad string at line 0"},
      {"\"\\uDE00\"", "Illegal low surrogate at line 0"},
      {"\"\\uD83D\"", "Unterminated surrogate pair at line 0"},
      {"\"\\uD83Dx\"", "Unterminated surrogate pair at line 0"},
      {"\"\\uD83D\\u0041\"", "Unterminated surrogate pair at line 0"},
      {"\"\\u12G4\"", "Bad string hex escape at line 0"},
      {"\"\\u0000\"", "Unsupported string at line 0"},
      {std::string("\"a\0b\"", 5), "Unsupported string at line 0"},
      {"\"a\x01\"", "Bad string at line 0"},
      {"\"\\x\"", "Bad string at line 0"},
      {"\"\xFF\"", "Bad string at line 0"},
      {"\"\xED\xA0\x80\"", "Bad string at line 0"},
      {"\"\\uFFFE\"", "Bad string at line 0"},
      {"1 x", "Trailing bytes after JSON at line 0"},
      {"{}\n\n}", "Trailing bytes after JSON at line 2"},
      {"1e+3", "Trailing bytes after JSON at line 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input, c.strict), "error: " + c.expected);
  }
}

TEST(JsonReader, NestingLimit) {
  // 32 objects around an empty array, which stands at depth 32.
  std::string objects;
  // The first pass wraps the empty array and the other 31 wrap the result of the pass before.
  for (int i = 0; i < 32; ++i)
    objects = "{\"a\":" + (objects.empty() ? "[]" : objects) + "}";
  EXPECT_NO_THROW(parse(objects));
  // Depth counts from 0, so the innermost of 33 arrays stands at depth 32, the deepest allowed. A
  // 34th array, or a number inside the 33rd, would stand at depth 33; scalars count as well as
  // containers.
  EXPECT_NO_THROW(parse(nested(33, "")));
  EXPECT_EQ(outcome(nested(34, "")), "error: Unsupported nesting at line 0");
  EXPECT_EQ(outcome(nested(33, "1")), "error: Unsupported nesting at line 0");
  EXPECT_EQ(outcome("{\"a\":" + objects + "}"), "error: Unsupported nesting at line 0");
}

TEST(JsonReader, WhiteSpaceAfterTheValueIsNoError) {
  EXPECT_EQ(outcome("[1] \n\t\r\n "), "[\n  1\n]");
}

TEST(JsonReader, ErrorsCarryTheJsonExceptionLabel) {
  try {
    parse("[");
    FAIL();
  } catch (const plat::JsonException& e) {
    EXPECT_STREQ(e.type, "JsonException");
  }
}

// A reader over a stream leaves what follows the value unread and reports no trailing bytes,
// unlike one over a memory block. For "true!" the position ends at 4, on the exclamation mark.
TEST(JsonReader, StreamReadingStopsAfterTheValue) {
  struct StreamCase {
    const char* input;
    int consumed;
  };
  const StreamCase cases[] = {{"1e+3", 2}, {"{} trailing", 2}, {"true!", 4}, {"\"s\"x", 3}, {"17", 2}};
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.input);
    rdr::MemInStream in(c.input, static_cast<int>(strlen(c.input)));
    plat::JsonReader reader(in, false);
    plat::parseJson(reader, nullptr);
    EXPECT_EQ(in.pos(), c.consumed);
  }
}

TEST(JsonReader, StreamReaderReportsTruncation) {
  rdr::MemInStream in("[1,", 3);
  plat::JsonReader reader(in);
  try {
    plat::parseJson(reader, nullptr);
    FAIL();
  } catch (const plat::JsonException& e) {
    EXPECT_STREQ(e.message, "Truncated JSON at line 0");
  }
}

// Null means that no type was given and passes, while an empty string is a type and is refused.
// Case and surrounding white space do not matter, but a semicolon must be followed by the utf-8
// charset.
TEST(JsonReader, ContentTypes) {
  struct TypeCase {
    const char* contentType;
    bool accepted;
  };
  const TypeCase cases[] = {
      {nullptr, true},
      {"application/json", true},
      {"Application/JSON ; Charset=UTF-8", true},
      {" \tapplication/json\r\n", true},
      {"application/json;", false},
      {"application/json; charset=latin1", false},
      {"text/json", false},
      {"", false},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.contentType ? c.contentType : "(null)");
    std::string result = outcome("1", true, c.contentType);
    // The null row is an accepted one, so the concatenation below never gets a null pointer.
    if (c.accepted)
      EXPECT_EQ(result, "1");
    else
      EXPECT_EQ(result, std::string("error: Unknown Content-Type '") + c.contentType + "'");
  }
}

TEST(JsonReader, StringsAreDecoded) {
  plat::JsonRef v = parse("\"\\uD83D\\uDE00/\\u0041\"");
  EXPECT_STREQ(v->asString()->buf, "\xF0\x9F\x98\x80/A");
}

TEST(JsonReader, LongStringsCrossStreamRefills) {
  std::string body(100000, 'x');
  body[5000] = '\n';
  // The newline must be escaped in the JSON text, so one character of a copy of body becomes two;
  // with the quotes the text has 100003 characters, and body stays as the expected value.
  std::string text = "\"" + std::string(body).replace(5000, 1, "\\n") + "\"";
  EXPECT_EQ(parse(text)->asString()->buf, body);
}

TEST(JsonReader, WrittenDocumentsParseBackEqual) {
  const char* text = "{\"name\":\"tab\\there \\u007F \\uD83D\\uDE00\",\"list\":[1,-2,[],{}],"
                     "\"deep\":{\"a\":{\"b\":[true,false,null]}},\"\":\"\"}";
  std::string written = toText(*parse(text));
  // The layout of the written text differs from the input, so the second writing is compared with
  // the first and not with text.
  EXPECT_EQ(toText(*parse(written)), written);
  EXPECT_NE(written.find("\"tab\\there \\u007F \\uD83D\\uDE00\""), std::string::npos) << written;
}

TEST(JsonReader, ManyMembers) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  plat::JsonRef v = parse(text);
  plat::JsonObject* object = v->asObject();
  EXPECT_EQ(object->size(), 20000);
  EXPECT_EQ(object->get("12345")->asNumber()->value, 12345);
  // Cutting off the closing brace makes room for one more member, whose name repeats an early one;
  // the duplicate must still be found among 20000 names.
  EXPECT_EQ(outcome(text.substr(0, text.size() - 1) + ",\"777\":0}"), "error: Unsupported object at line 0");
}

TEST(JsonReader, PrettyText) {
  plat::MBuf<unsigned char> data;
  const char* json = "[1,2]";
  // The buffer takes over the array and holds exactly five bytes with no terminator, so the parser
  // has to rely on length.
  data.adopt(5, new unsigned char[5]);
  memcpy(data.data, json, 5);
  EXPECT_STREQ(plat::jsonPrettyText(data, nullptr, true).buf, "[\n  1,\n  2\n]");
  EXPECT_STREQ(plat::jsonPrettyText(data, "text/plain", true).buf,
               "<not JSON-encoded data: Unknown Content-Type 'text/plain'>");
  // Dropping the closing bracket leaves "[1,2". The failure comes back as text in the result and
  // is not thrown.
  data.length = 4;
  EXPECT_STREQ(plat::jsonPrettyText(data, nullptr, true).buf, "<not JSON-encoded data: Truncated JSON at line 0>");
}

TEST(JsonReader, DeepCopyIsIndependent) {
  plat::JsonRef original = parse("{\"a\":[1,\"two\"],\"b\":{}}");
  plat::JsonRef copy = plat::jsonDeepCopy(*original);
  EXPECT_EQ(toText(*copy), toText(*original));
  // Only the original's array grows to three elements; a copy that shared the nested array would
  // show three as well.
  original->asObject()->getArray("a")->append(plat::JsonRef(new plat::JsonNull));
  EXPECT_EQ(copy->asObject()->getArray("a")->size(), 2);
}

} // namespace
