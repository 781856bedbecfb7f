/*
 * Models a JSON document as a tree of values, each owned jointly by the handles that point at it,
 * and writes such a tree back out as text. Copying a handle links it into the ring of the value's
 * other holders, and the handle that leaves last deletes the value, so no separate count exists.
 * Writing starts in jsonToText and recurses through the virtual write methods, with the indent
 * growing by 2 per container. Objects keep a vector for order and a name index beside it, and both
 * must change together.
 */
#include "base/plat/Json.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "base/plat/Assertion.h"
#include "base/plat/base64.h"
#include "base/plat/time.h"
#include "base/plat/utf8.h"
#include "base/rdr/MemOutStream.h"
#include "base/rdr/TextWriter.h"

namespace plat {

JsonException::JsonException() {
  appendMessage("Unexpected JSON type");
  setType("Json");
}

JsonException::JsonException(Formatted, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  strBufAppendV(message, MessageSize, fmt, args);
  va_end(args);
  setType("JsonException");
}

// The base versions all refuse, and each concrete class overrides only the one that matches it, so
// a type check costs one virtual call.
JsonNumber* JsonValue::asNumber() {
  throw JsonException();
}

JsonBool* JsonValue::asBool() {
  throw JsonException();
}

JsonNull* JsonValue::asNull() {
  throw JsonException();
}

JsonString* JsonValue::asString() {
  throw JsonException();
}

JsonObject* JsonValue::asObject() {
  throw JsonException();
}

JsonArray* JsonValue::asArray() {
  throw JsonException();
}

// Handles.

JsonRefBase::JsonRefBase(JsonRefBase&& other) noexcept {
  takePlace(other);
}

JsonRefBase& JsonRefBase::operator=(const JsonRefBase& other) {
  // Equal pointers mean both handles are in the same ring or both are empty. This relies on a raw
  // pointer being given to a handle only once; later holders must copy an existing handle.
  if (value == other.value)
    return *this;
  // Join before deleting: other may live inside the value this handle releases.
  JsonValue* dead = leave();
  join(other);
  delete dead;
  return *this;
}

JsonRefBase& JsonRefBase::operator=(JsonRefBase&& other) noexcept {
  if (this == &other)
    return *this;
  // Both handles hold the same value, so it is enough for other to drop out; the value survives
  // because this handle still holds it.
  if (value == other.value) {
    other.reset();
    return *this;
  }
  JsonValue* dead = leave();
  // As in copy assignment, this comes before the delete: other may be a member of the dead value
  // and would be destroyed with it.
  takePlace(other);
  delete dead;
  return *this;
}

JsonRefBase::~JsonRefBase() {
  delete leave();
}

void JsonRefBase::reset(JsonValue* v) {
  // Setting the pointer already held must not go on, or the last handle would delete the value it
  // is about to keep.
  if (v == value)
    return;
  JsonValue* dead = leave();
  value = v;
  delete dead;
}

void JsonRefBase::join(const JsonRefBase& other) {
  value = other.value;
  prev = &other;
  next = other.next;
  // Must run while other.next still names the old neighbour. If other was alone, its next is
  // itself, so these two lines form a ring of two.
  other.next->prev = this;
  other.next = this;
}

void JsonRefBase::takePlace(JsonRefBase& other) {
  value = std::exchange(other.value, nullptr);
  // A lone handle points at itself, so only the value moves; copying its links would leave this
  // handle pointing at other.
  if (other.next == &other)
    return;
  prev = std::exchange(other.prev, &other);
  next = std::exchange(other.next, &other);
  prev->next = this;
  next->prev = this;
}

JsonValue* JsonRefBase::leave() {
  JsonValue* v = value;
  value = nullptr;
  // Being alone in the ring is what makes this the last holder. An empty handle that is alone
  // returns null here, which delete ignores.
  if (next == this)
    return v;
  prev->next = next;
  next->prev = prev;
  prev = next = this;
  return nullptr;
}

// Writing.

namespace {

void writeNewline(rdr::TextWriter& out, int indent) {
  out.write("\n", 1);
  out.repeat(' ', indent);
}

// Bytes that need no escape are gathered into a run and written in one call; each escape first
// flushes the run and then restarts it after itself. A null text gives just the two quotes.
void writeJsonText(rdr::TextWriter& out, const char* text) {
  out.write("\"", 1);
  const char* run = text;
  const char* p = text;
  auto flushRun = [&] {
    if (p > run)
      out.write(run, static_cast<int>(p - run));
  };
  while (p && *p) {
    unsigned char c = static_cast<unsigned char>(*p);
    const char* escape = nullptr;
    if (c >= 0x80) {
      const char* q = p + 1;
      int cp = decodeUtf8Char(*p, &q, 4);
      // A sequence that does not decode ends the text here; the run before it is still flushed and
      // the quote closed.
      if (cp < 0)
        break;
      if (cp > 0xFFFF) {
        flushRun();
        int bits = cp - 0x10000;
        out.printf("\\u%04X\\u%04X", 0xD800 + (bits >> 10), 0xDC00 + (bits & 0x3FF));
        run = q;
      }
      p = q;
      continue;
    }
    switch (c) {
    case '\\': escape = "\\\\"; break;
    case '"': escape = "\\\""; break;
    case '\n': escape = "\\n"; break;
    case '\r': escape = "\\r"; break;
    case '\t': escape = "\\t"; break;
    default:
      if (c >= 0x20 && c != 0x7F) {
        ++p;
        continue;
      }
    }
    flushRun();
    if (escape)
      out.write(escape, -1);
    else
      out.printf("\\u%04X", c);
    run = ++p;
  }
  flushRun();
  out.write("\"", 1);
}

void writeChild(rdr::TextWriter& out, const JsonRef& child, int indent) {
  // An empty handle is written exactly like a JsonNull, so the two cannot be told apart once the
  // text is parsed again.
  if (child.get())
    child->write(out, indent);
  else
    out.write("null", 4);
}

} // namespace

void JsonNumber::write(rdr::TextWriter& out, int) const {
  out.printf("%lld", static_cast<long long>(value));
}

void JsonBool::write(rdr::TextWriter& out, int) const {
  out.write(value ? "true" : "false", -1);
}

void JsonNull::write(rdr::TextWriter& out, int) const {
  out.write("null", 4);
}

void JsonString::write(rdr::TextWriter& out, int) const {
  writeJsonText(out, buf);
}

void JsonArray::write(rdr::TextWriter& out, int indent) const {
  out.write("[", 1);
  for (size_t i = 0; i < elements.size(); ++i) {
    writeNewline(out, indent + 2);
    writeChild(out, elements[i], indent + 2);
    if (i + 1 < elements.size())
      out.write(",", 1);
  }
  // An empty array stays "[]" on one line; otherwise the closing bracket gets its own line at the
  // container's own indent.
  if (!elements.empty())
    writeNewline(out, indent);
  out.write("]", 1);
}

void JsonObject::write(rdr::TextWriter& out, int indent) const {
  out.write("{", 1);
  for (size_t i = 0; i < members.size(); ++i) {
    writeNewline(out, indent + 2);
    writeJsonText(out, members[i].name.buf);
    out.write(":", 1);
    writeChild(out, members[i].value, indent + 2);
    if (i + 1 < members.size())
      out.write(",", 1);
  }
  if (!members.empty())
    writeNewline(out, indent);
  out.write("}", 1);
}

char* jsonToText(const JsonValue& v) {
  rdr::MemOutStream mem(-1, 0);
  rdr::TextWriter out(&mem);
  v.write(out, 0);
  // The terminator goes in before the buffer is handed over, since callers find the length with
  // strlen.
  mem.nulTerminate();
  return mem.takeBuffer();
}

// Typed access.

int64_t JsonNumber::getInRange(int64_t min, int64_t max) const {
  if (value < min || value > max)
    throw JsonException(formatted, "Unexpected value: %lld out of range [%lld,%lld]", static_cast<long long>(value),
                        static_cast<long long>(min), static_cast<long long>(max));
  return value;
}

int JsonNumber::getInt() const {
  if (value < INT_MIN)
    return INT_MIN;
  if (value > INT_MAX)
    return INT_MAX;
  return static_cast<int>(value);
}

void JsonString::checkLength(int maxLen) const {
  // Throws the base Exception, so a handler for JsonException alone does not catch it.
  if (strLen(buf) > maxLen)
    throw Exception("Unexpected value: string too long");
}

int64_t getTime(const JsonValue& v) {
  int64_t t;
  if (!parseIso8601(&t, v.asString()->str()))
    throw JsonException();
  return t;
}

MBuf<unsigned char> getBinary(const JsonValue& v) {
  MBuf<unsigned char> bytes;
  if (!base64Decode(v.asString()->str(), &bytes))
    throw JsonException();
  bytes.wipe = false;
  return bytes;
}

// Objects.

size_t JsonObject::position(const char* name) const {
  // A string_view cannot be built from a null pointer, so the null-named member is tracked by its
  // own field. "Not found" is members.size(), which find turns into end().
  if (!name)
    return nullNamePos == SIZE_MAX ? members.size() : nullNamePos;
  auto it = index.find(name);
  return it == index.end() ? members.size() : it->second;
}

JsonObject::Members::const_iterator JsonObject::find(const char* name) const {
  return members.begin() + position(name);
}

JsonRef JsonObject::getOptional(const char* name) const {
  auto it = find(name);
  return it == members.end() ? JsonRef() : it->value;
}

JsonRef JsonObject::get(const char* name) const {
  auto it = find(name);
  if (it == members.end())
    throw JsonException(formatted, "JSON object property '%s' not found", name ? name : "(null)");
  return it->value;
}

JsonArrayRef JsonObject::getArray(const char* name) const {
  return get(name).asArray();
}

JsonArray* JsonObject::findArray(const char* name) const {
  auto it = find(name);
  // The pointer does not keep the array alive; it is good only while some handle still holds the
  // value. An empty member yields null as well.
  return it == members.end() ? nullptr : dynamic_cast<JsonArray*>(it->value.get());
}

void JsonObject::set(const char* name, const JsonRef& v) {
  size_t pos = position(name);
  if (pos < members.size()) {
    members[pos].value = v;
    return;
  }
  members.push_back({String(name), v});
  // The key must view the stored copy of the name, not the caller's buffer, which may be gone
  // later. pos was members.size() before the push, so it is the new member's position.
  if (name)
    index.emplace(members.back().name.buf, pos);
  else
    nullNamePos = pos;
}

void JsonObject::remove(const char* name) {
  size_t pos = position(name);
  if (pos == members.size())
    return;
  // The index entry goes first, because its key views the name buffer that erasing the member
  // gives up.
  if (name)
    index.erase(name);
  else
    nullNamePos = SIZE_MAX;
  members.erase(members.begin() + pos);
  // Members behind the gap moved down by one, so their positions are rewritten: removing "a" from
  // a, b, c gives b 0 and c 1. Removal therefore takes time linear in the members that follow.
  for (size_t i = pos; i < members.size(); ++i) {
    if (members[i].name.buf)
      index[members[i].name.buf] = i;
    else
      nullNamePos = i;
  }
}

// Arrays.

JsonRef JsonArray::get(int i) const {
  if (i < 0 || i >= size())
    throw JsonException(formatted, "JSON array index %d not found", i);
  return elements[i];
}

void JsonArray::append(const JsonRef& v) {
  elements.push_back(v);
}

void JsonArray::remove(int i) {
  PLAT_ASSERT(i >= 0 && i < size());
  elements.erase(elements.begin() + i);
}

namespace {

const JsonString& textOf(const JsonRef& element) {
  // An empty handle has no object to make the virtual call on, so it is rejected here with the
  // same exception as a wrong type.
  if (!element.get())
    throw JsonException();
  return *element->asString();
}

} // namespace

StringSet JsonArray::toStringSet() const {
  StringSet set;
  for (const JsonRef& e : elements)
    set.insert(textOf(e));
  return set;
}

std::vector<String> JsonArray::toStringVector() const {
  std::vector<String> list;
  list.reserve(elements.size());
  for (const JsonRef& e : elements)
    list.push_back(textOf(e));
  return list;
}

void JsonArray::appendStrings(const StringSet& strings) {
  for (const String& s : strings)
    append(JsonRef(new JsonString(s.buf)));
}

void JsonArray::appendStrings(const std::vector<char*>& strings) {
  for (const char* s : strings)
    append(JsonRef(new JsonString(s)));
}

} // namespace plat
