// JSON documents: 64-bit integers, booleans, null, UTF-8 strings, objects and arrays, shared
// through handles whose ring of holders is the reference count; written pretty-printed.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/MBuf.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace rdr {
class TextWriter;
}

namespace plat {

class JsonNumber;
class JsonBool;
class JsonNull;
class JsonString;
class JsonObject;
class JsonArray;

class JsonException : public Exception {
public:
  // "Unexpected JSON type", type label "Json".
  JsonException();
  // Type label "JsonException".
  JsonException(Formatted, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

class JsonValue : NonCopyable {
public:
  // Each returns this value when it is of that class and otherwise throws JsonException().
  virtual JsonNumber* asNumber();
  virtual JsonBool* asBool();
  virtual JsonNull* asNull();
  virtual JsonString* asString();
  virtual JsonObject* asObject();
  virtual JsonArray* asArray();
  // Writes the value as JSON text; containers put each child on its own line, indent + 2 deep.
  virtual void write(rdr::TextWriter& out, int indent) const = 0;
  virtual ~JsonValue() = default;

  const JsonNumber* asNumber() const { return const_cast<JsonValue*>(this)->asNumber(); }
  const JsonBool* asBool() const { return const_cast<JsonValue*>(this)->asBool(); }
  const JsonNull* asNull() const { return const_cast<JsonValue*>(this)->asNull(); }
  const JsonString* asString() const { return const_cast<JsonValue*>(this)->asString(); }
  const JsonObject* asObject() const { return const_cast<JsonValue*>(this)->asObject(); }
  const JsonArray* asArray() const { return const_cast<JsonValue*>(this)->asArray(); }
};

// A handle to a value, or to nothing. Every handle of one value is linked into one ring; the last
// handle to leave the ring deletes the value. Rings are not guarded: one thread at a time.
class JsonRefBase {
public:
  JsonValue* get() const { return value; }
  // Releases the held value (deleting it when this was its last handle) and holds v alone.
  void reset(JsonValue* v = nullptr);

protected:
  JsonRefBase() = default;
  explicit JsonRefBase(JsonValue* v) : value(v) {}
  JsonRefBase(const JsonRefBase& other) { join(other); }
  JsonRefBase(JsonRefBase&& other) noexcept;
  JsonRefBase& operator=(const JsonRefBase& other);
  JsonRefBase& operator=(JsonRefBase&& other) noexcept;
  ~JsonRefBase();

private:
  // Links this handle into other's ring; this must be alone.
  void join(const JsonRefBase& other);
  // Puts this handle where other stands in its ring and leaves other alone and empty; this must be
  // alone.
  void takePlace(JsonRefBase& other);
  // Unlinks this handle and returns the value to delete, if this was its last handle.
  JsonValue* leave();

  JsonValue* value = nullptr;
  mutable const JsonRefBase* prev = this;
  mutable const JsonRefBase* next = this;
};

// A handle typed by the class it points at; typed and untyped handles of a value share its ring.
template <typename T>
class JsonHandle : public JsonRefBase {
public:
  JsonHandle() = default;
  // A fresh value, held alone.
  explicit JsonHandle(T* v) : JsonRefBase(v) {}
  JsonHandle(const JsonHandle&) = default;
  JsonHandle(JsonHandle&&) noexcept = default;
  JsonHandle& operator=(const JsonHandle&) = default;
  JsonHandle& operator=(JsonHandle&&) noexcept = default;
  // Any typed handle converts to a handle of a base class.
  template <typename U, typename = std::enable_if_t<std::is_base_of_v<T, U>>>
  JsonHandle(const JsonHandle<U>& other) : JsonRefBase(other) {}

  T* get() const { return static_cast<T*>(JsonRefBase::get()); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  // A typed handle in the same ring; "Unexpected JSON type" for another class or no value.
  JsonHandle<JsonObject> asObject() const { return JsonHandle<JsonObject>(*this, &JsonValue::asObject); }
  JsonHandle<JsonArray> asArray() const { return JsonHandle<JsonArray>(*this, &JsonValue::asArray); }

private:
  template <typename U>
  friend class JsonHandle;

  template <typename U>
  JsonHandle(const JsonHandle<U>& other, T* (JsonValue::*check)()) : JsonRefBase(checked(other, check)) {}

  template <typename U>
  static const JsonRefBase& checked(const JsonHandle<U>& other, T* (JsonValue::*check)()) {
    if (!other.get())
      throw JsonException();
    (other.get()->*check)();
    return other;
  }
};

using JsonRef = JsonHandle<JsonValue>;
using JsonObjectRef = JsonHandle<JsonObject>;
using JsonArrayRef = JsonHandle<JsonArray>;

class JsonNumber : public JsonValue {
public:
  explicit JsonNumber(int64_t value_) : value(value_) {}
  JsonNumber* asNumber() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;

  // "Unexpected value: %lld out of range [%lld,%lld]" outside [min, max].
  int64_t getInRange(int64_t min, int64_t max) const;
  // The value clamped to the int range.
  int getInt() const;

  int64_t value;
};

class JsonBool : public JsonValue {
public:
  explicit JsonBool(bool value_) : value(value_) {}
  JsonBool* asBool() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;

  bool value;
};

class JsonNull : public JsonValue {
public:
  JsonNull* asNull() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;
};

class JsonString : public JsonValue, public String {
public:
  // Copies the text; a null text stays null and is written as an empty string.
  explicit JsonString(const char* text) : String(text) {}
  explicit JsonString(String&& text) : String(std::move(text)) {}
  JsonString* asString() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;

  // A plain Exception "Unexpected value: string too long" when the text has more than maxLen bytes.
  void checkLength(int maxLen) const;
};

// Members keep their insertion order; an index by name keeps lookups logarithmic, so building an
// object of n members costs n log n.
class JsonObject : public JsonValue {
public:
  struct Member {
    String name;
    JsonRef value;
  };
  using Members = std::vector<Member>;

  JsonObject* asObject() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;

  // Names compare as strcmp does; a null name matches only a null name.
  // "JSON object property '%s' not found" when absent.
  JsonRef get(const char* name) const;
  // A handle holding null when absent.
  JsonRef getOptional(const char* name) const;
  JsonArrayRef getArray(const char* name) const;
  // The member when it exists and is an array; never throws.
  JsonArray* findArray(const char* name) const;
  Members::const_iterator find(const char* name) const;
  // Replaces an existing member's value or appends a new member.
  void set(const char* name, const JsonRef& v);
  // Removes the member, keeping the order of the others; nothing when absent.
  void remove(const char* name);

  Members::const_iterator begin() const { return members.begin(); }
  Members::const_iterator end() const { return members.end(); }
  int size() const { return static_cast<int>(members.size()); }

private:
  // Position of each named member; the views point into the members' own name buffers.
  using Index = std::map<std::string_view, size_t>;

  // The position of the member, or members.size().
  size_t position(const char* name) const;

  Members members;
  Index index;
  // Position of the member whose name is null, which the index cannot hold.
  size_t nullNamePos = SIZE_MAX;
};

class JsonArray : public JsonValue {
public:
  JsonArray* asArray() override { return this; }
  void write(rdr::TextWriter& out, int indent) const override;

  // "JSON array index %d not found" outside the array.
  JsonRef get(int index) const;
  int size() const { return static_cast<int>(elements.size()); }
  void append(const JsonRef& v);
  // The index must lie within the array (an assertion).
  void remove(int index);

  // Each element's text ("Unexpected JSON type" for an element that is not a string).
  StringSet toStringSet() const;
  std::vector<String> toStringVector() const;
  void appendStrings(const StringSet& strings);
  void appendStrings(const std::vector<char*>& strings);

  std::vector<JsonRef>::const_iterator begin() const { return elements.begin(); }
  std::vector<JsonRef>::const_iterator end() const { return elements.end(); }

private:
  std::vector<JsonRef> elements;
};

// A string value holding an ISO-8601 time; "Unexpected JSON type" when it is neither.
int64_t getTime(const JsonValue& v);
// A string value holding base64; "Unexpected JSON type" when it is neither.
MBuf<unsigned char> getBinary(const JsonValue& v);

// The value written at indent 0, NUL-terminated, no newline at the end; delete[] is the caller's.
char* jsonToText(const JsonValue& v);

} // namespace plat
