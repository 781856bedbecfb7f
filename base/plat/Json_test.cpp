/*
 * Checks the JSON value tree without the parser: the handles that own values, the containers, the
 * writer and the typed getters. Handle tests put Probe values into a tree and read the counter
 * destroyed to see exactly when the last owner lets go. The other tests build small trees with str
 * and num, then compare the text from toText or the error from errorOf. The counter is global, so
 * tests that read it use the JsonHandles fixture, which sets it to zero first.
 */
#include "base/plat/Json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using plat::JsonArray;
using plat::JsonArrayRef;
using plat::JsonObject;
using plat::JsonObjectRef;
using plat::JsonRef;

// Counts across all Probe objects, so a test that creates two can expect up to 2.
int destroyed = 0;

// A value that counts its destruction.
struct Probe : plat::JsonNull {
  // Runs when a handle typed for the base class deletes the value, which needs the virtual
  // destructor of the base.
  ~Probe() override { ++destroyed; }
};

std::string toText(const plat::JsonValue& v) {
  std::unique_ptr<char[]> text(plat::jsonToText(v));
  return text.get();
}

JsonRef str(const char* s) {
  return JsonRef(new plat::JsonString(s));
}

JsonRef num(int64_t n) {
  return JsonRef(new plat::JsonNumber(n));
}

// Catches the base class, so plain exceptions and JsonException both arrive here. The type put in
// front of the message tells them apart: "Json" for a value of the wrong class, "JsonException"
// for a missing member or a bad range.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const plat::Exception& e) {
    return std::string(e.type) + ": " + e.message;
  }
  return "no error";
}

class JsonHandles : public testing::Test {
protected:
  void SetUp() override { destroyed = 0; }
};

TEST_F(JsonHandles, TheLastHandleDeletesTheValue) {
  {
    JsonRef a(new Probe);
    {
      JsonRef b = a;
      JsonRef c(b);
      JsonRef d;
      d = c;
      EXPECT_EQ(d.get(), a.get());
    }
    // The handles b, c and d are gone, but a still holds the value.
    EXPECT_EQ(destroyed, 0);
    JsonRef moved(std::move(a));
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(JsonHandles, ResetAndAssignmentReleaseTheOldValue) {
  JsonRef a(new Probe);
  JsonRef b = a;
  a.reset(new Probe);
  EXPECT_EQ(destroyed, 0);
  // b was the last holder of the first Probe, so this assignment destroys it; both handles now
  // share the second.
  b = a;
  EXPECT_EQ(destroyed, 1);
  JsonRef& same = b;
  b = same;  // assignment to itself keeps the value
  // Both handles hold the same value, so the move must drop one hold without deleting it.
  // Afterwards b is empty, which is why the reset of a brings the count to 2.
  a = std::move(b);
  EXPECT_EQ(destroyed, 1);
  a.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST_F(JsonHandles, ValueOutlivesItsDocument) {
  JsonRef child;
  {
    JsonObjectRef doc(new JsonObject);
    doc->set("child", JsonRef(new Probe));
    child = doc->get("child");
  }
  EXPECT_EQ(destroyed, 0);
  child.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(JsonHandles, HandleCanBeReplacedByAHandleInsideItsOwnValue) {
  JsonObjectRef doc(new JsonObject);
  doc->set("child", JsonRef(new Probe));
  JsonRef ref = doc;
  doc.reset();
  // ref is now the only holder of the object, and the object the only holder of the child. The
  // assignment must take hold of the child before it lets go of the object, or the Probe would die
  // with its parent.
  ref = ref->asObject()->get("child");
  EXPECT_EQ(destroyed, 0);
  EXPECT_NO_THROW(ref->asNull());
  JsonRef other(new JsonArray);
  other->asArray()->append(JsonRef(new Probe));
  other = other->asArray()->get(0);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(JsonHandles, TypedHandlesShareTheRing) {
  JsonRef any(new JsonObject);
  JsonObjectRef object = any.asObject();
  any.reset();
  object->set("k", num(1));
  JsonRef back = object;
  EXPECT_EQ(toText(*back), "{\n  \"k\":1\n}");
  EXPECT_EQ(errorOf([&] { back.asArray(); }), "Json: Unexpected JSON type");
  // An empty handle gives the same error as a value of the wrong class.
  EXPECT_EQ(errorOf([&] { JsonRef().asObject(); }), "Json: Unexpected JSON type");
}

TEST(JsonValue, WrongClassThrows) {
  JsonRef n = num(5);
  EXPECT_EQ(n->asNumber()->value, 5);
  EXPECT_EQ(errorOf([&] { n->asString(); }), "Json: Unexpected JSON type");
  EXPECT_EQ(errorOf([&] { n->asBool(); }), "Json: Unexpected JSON type");
  EXPECT_EQ(errorOf([&] { str("x")->asNumber(); }), "Json: Unexpected JSON type");
}

TEST(JsonObject, MembersKeepInsertionOrder) {
  JsonObjectRef o(new JsonObject);
  o->set("b", num(1));
  o->set("a", num(2));
  o->set("c", num(3));
  // Setting an existing name replaces the value in place, so "a" stays in the middle; removing a
  // name and setting it again, as with "b" below, moves it to the end.
  o->set("a", num(20));
  EXPECT_EQ(toText(*o), "{\n  \"b\":1,\n  \"a\":20,\n  \"c\":3\n}");
  o->remove("b");
  o->remove("missing");
  o->set("b", num(4));
  EXPECT_EQ(toText(*o), "{\n  \"a\":20,\n  \"c\":3,\n  \"b\":4\n}");
  EXPECT_EQ(o->get("c")->asNumber()->value, 3);
  EXPECT_EQ(o->find("b") - o->begin(), 2);
  EXPECT_EQ(o->find("zz"), o->end());
}

TEST(JsonObject, Lookups) {
  JsonObjectRef o(new JsonObject);
  o->set("list", JsonRef(new JsonArray));
  o->set("n", num(1));
  // A null name is a key of its own and can be set, read and removed like the others.
  o->set(nullptr, num(7));
  EXPECT_EQ(o->get(nullptr)->asNumber()->value, 7);
  EXPECT_EQ(o->getOptional("none").get(), nullptr);
  EXPECT_EQ(o->getArray("list")->size(), 0);
  EXPECT_NE(o->findArray("list"), nullptr);
  // findArray answers null both for a missing name and for a member that is no array, where
  // getArray throws a different error for each.
  EXPECT_EQ(o->findArray("n"), nullptr);
  EXPECT_EQ(o->findArray("none"), nullptr);
  EXPECT_EQ(errorOf([&] { o->get("none"); }), "JsonException: JSON object property 'none' not found");
  EXPECT_EQ(errorOf([&] { o->getArray("none"); }), "JsonException: JSON object property 'none' not found");
  EXPECT_EQ(errorOf([&] { o->getArray("n"); }), "Json: Unexpected JSON type");
  o->remove(nullptr);
  EXPECT_EQ(o->getOptional(nullptr).get(), nullptr);
  EXPECT_EQ(o->get("n")->asNumber()->value, 1);
}

TEST(JsonObject, SettingAMemberToItsOwnValueChangesNothing) {
  JsonObjectRef o(new JsonObject);
  o->set("x", str("keep"));
  // The member is the only lasting owner of its string, so set must not release the old value
  // before the new handle holds it.
  o->set("x", o->get("x"));
  // The member's own handle, not a copy of it.
  o->set("x", o->find("x")->value);
  EXPECT_STREQ(o->get("x")->asString()->buf, "keep");
}

TEST(JsonObject, RemovingKeepsLookupsRight) {
  JsonObjectRef o(new JsonObject);
  for (int i = 0; i < 100; ++i)
    o->set(std::to_string(i).c_str(), num(i));
  // Takes out 34 of the 100 members, from 0 to 99, and so moves later members forward many times;
  // the 66 left must still be found under their own names.
  for (int i = 0; i < 100; i += 3)
    o->remove(std::to_string(i).c_str());
  for (int i = 0; i < 100; ++i) {
    auto it = o->find(std::to_string(i).c_str());
    if (i % 3 == 0) {
      EXPECT_EQ(it, o->end()) << i;
    } else {
      // Stops the test here, because the next line would dereference the end position.
      ASSERT_NE(it, o->end()) << i;
      EXPECT_EQ(it->value->asNumber()->value, i);
    }
  }
}

TEST(JsonArray, Elements) {
  JsonArrayRef a(new JsonArray);
  for (int i = 0; i < 4; ++i)
    a->append(num(i));
  a->remove(1);
  EXPECT_EQ(a->size(), 3);
  EXPECT_EQ(a->get(1)->asNumber()->value, 2);
  EXPECT_EQ(errorOf([&] { a->get(3); }), "JsonException: JSON array index 3 not found");
  EXPECT_EQ(errorOf([&] { a->get(-1); }), "JsonException: JSON array index -1 not found");
  // An index out of range is an exception in get but a failed assertion in remove, which ends the
  // process; the death test runs it in a child process.
  EXPECT_DEATH(a->remove(3), "i >= 0 && i < size()");
}

TEST(JsonArray, Strings) {
  JsonArrayRef a(new JsonArray);
  std::vector<char*> list = {const_cast<char*>("b"), nullptr, const_cast<char*>("a"), const_cast<char*>("b")};
  a->appendStrings(list);
  EXPECT_EQ(a->size(), 4);
  // The array keeps all four entries, while the set merges the two "b" and sorts null before the
  // texts.
  plat::StringSet set = a->toStringSet();
  ASSERT_EQ(set.size(), 3u);
  auto it = set.begin();
  EXPECT_EQ(it->buf, nullptr);
  EXPECT_STREQ((++it)->buf, "a");
  EXPECT_STREQ((++it)->buf, "b");
  JsonArrayRef b(new JsonArray);
  b->appendStrings(set);
  std::vector<plat::String> texts = b->toStringVector();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].buf, nullptr);
  EXPECT_STREQ(texts[2].buf, "b");
  // A null text is written as an empty string.
  EXPECT_EQ(toText(*b), "[\n  \"\",\n  \"a\",\n  \"b\"\n]");
  // One element that is no string makes the whole conversion fail.
  b->append(num(1));
  EXPECT_EQ(errorOf([&] { b->toStringVector(); }), "Json: Unexpected JSON type");
  EXPECT_EQ(errorOf([&] { b->toStringSet(); }), "Json: Unexpected JSON type");
}

// Code points above U+FFFF are written as surrogate pairs. F0 9F 98 80 is U+1F600; less 0x10000
// that leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give
// DE00. Control characters and 7F are escaped, a slash is not.
TEST(JsonWriter, Strings) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"a\tb", "\"a\\tb\""},
      {"\x7F", "\"\\u007F\""},
      {"\x01\x1F", "\"\\u0001\\u001F\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\r\n", "\"\\r\\n\""},
      {"\xC3\xA9\xF0\x9F\x98\x80!", "\"\xC3\xA9\\uD83D\\uDE00!\""},
      {"\xF4\x8F\xBF\xBD", "\"\\uDBFF\\uDFFD\""},
      // The text ends at the first sequence the decoder rejects.
      {"ok\xFFlost", "\"ok\""},
      {"ab\xE2\x82", "\"ab\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toText(plat::JsonString(c.text)), c.written);
  }
}

TEST(JsonWriter, Layout) {
  JsonObjectRef o(new JsonObject);
  JsonArrayRef inner(new JsonArray);
  inner->append(JsonRef(new plat::JsonBool(false)));
  inner->append(JsonRef(new JsonObject));
  // An empty handle is allowed as an element and is written as null.
  inner->append(JsonRef());
  o->set("list", inner);
  // The magnitude of INT64_MIN does not fit in an int64_t, so a writer that merely negates the
  // number would fail here.
  o->set("min", num(INT64_MIN));
  o->set("empty", JsonRef(new JsonArray));
  EXPECT_EQ(toText(*o), "{\n"
                        "  \"list\":[\n"
                        "    false,\n"
                        "    {},\n"
                        "    null\n"
                        "  ],\n"
                        "  \"min\":-9223372036854775808,\n"
                        "  \"empty\":[]\n"
                        "}");
}

TEST(JsonNumber, RangeChecks) {
  plat::JsonNumber n(5000000000LL);
  // getInt clamps to the int range without an error, whereas getInRange throws; its bounds are
  // inclusive.
  EXPECT_EQ(n.getInt(), INT_MAX);
  EXPECT_EQ(plat::JsonNumber(-5000000000LL).getInt(), INT_MIN);
  EXPECT_EQ(plat::JsonNumber(-12).getInt(), -12);
  EXPECT_EQ(n.getInRange(0, 5000000000LL), 5000000000LL);
  EXPECT_EQ(errorOf([&] { n.getInRange(-1, 10); }),
            "JsonException: Unexpected value: 5000000000 out of range [-1,10]");
}

TEST(JsonString, CheckLength) {
  plat::JsonString s("four");
  EXPECT_NO_THROW(s.checkLength(4));
  try {
    s.checkLength(3);
    FAIL();
  } catch (const plat::JsonException&) {
    FAIL() << "not a plain exception";
  } catch (const plat::Exception& e) {
    EXPECT_STREQ(e.message, "Unexpected value: string too long");
  }
  EXPECT_NO_THROW(plat::JsonString(nullptr).checkLength(0));
}

TEST(JsonGetters, TimeAndBinary) {
  // Times are ticks of 100 ns since 1601, and this is the number of them up to the start of 1970.
  EXPECT_EQ(plat::getTime(*str("1970-01-01T00:00:00Z")), 116444736000000000LL);
  EXPECT_EQ(errorOf([&] { plat::getTime(*str("yesterday")); }), "Json: Unexpected JSON type");
  EXPECT_EQ(errorOf([&] { plat::getTime(*num(1)); }), "Json: Unexpected JSON type");
  plat::MBuf<unsigned char> bytes = plat::getBinary(*str("aGk="));
  ASSERT_EQ(bytes.length, 2);
  EXPECT_EQ(memcmp(bytes.data, "hi", 2), 0);
  EXPECT_FALSE(bytes.wipe);
  // Text that cannot be decoded gives the same error as a value that is no string.
  EXPECT_EQ(errorOf([&] { plat::getBinary(*str("!!")); }), "Json: Unexpected JSON type");
}

} // namespace
