/*
 * Exercises the parameter kinds against real registries, checking which priority wins, what
 * observers hear, what is logged and which texts each kind takes. Tests based on the fixture
 * create parameters as locals linked into a registry, change them, then compare the values with
 * the calls an observer recorded and the lines a log capture collected. The order and number of
 * those calls and lines are part of what is checked, so a change that notifies or logs once more
 * or once less fails here even when the values stay right.
 */
#include "base/plat/ConfigParameter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/plat/Configuration.h"
#include "base/plat/LogSrc.h"
#include "base/plat/utf8.h"
#include "testsupport/LogCapture.h"

namespace plat {
namespace {

// Records every notification as "name@priority".
struct Observer : ParameterChangedCallback {
  void parameterChanged(ConfigParameter* param, int priority) override {
    calls.push_back(std::string(param->name) + "@" + std::to_string(priority));
  }
  // In order of arrival, so that comparing the whole vector also catches extra, missing or swapped
  // notifications.
  std::vector<std::string> calls;
};

// Parameters are locals of the test bodies, so they are destroyed before the registry and the
// observer they point to, which live as long as the fixture.
class ConfigParameterTest : public ::testing::Test {
protected:
  // Each line reads "level|text", as in "100|set I(int) to 7, priority 10".
  std::vector<std::string> changeLines() const {
    return testsupport::testLog().linesOf("ConfigParameter");
  }

  // Declared before config, so the routing is in place before the registry is built and is removed
  // after it.
  testsupport::LogRouting routing{"ConfigParameter:testlog:200"};
  Configuration config{"Test", nullptr};
  Observer observer;
};

TEST_F(ConfigParameterTest, HighestPriorityWinsAndUnsetFallsBack) {
  IntParameter p("P", "an int", 5, false, &config);
  p.addCallback(&observer);
  EXPECT_EQ(0, p.priority());
  EXPECT_EQ(5, p.getValue());
  // The default cannot be removed: the call is ignored and the observer is not told, although
  // notify is true.
  p.unset(0, true);
  EXPECT_EQ(5, p.getValue());
  EXPECT_TRUE(observer.calls.empty());

  EXPECT_TRUE(p.setValue(7, 10));
  EXPECT_TRUE(p.setValue(9, 30));
  EXPECT_EQ(9, p.getValue());
  EXPECT_EQ(30, p.priority());
  // The observer hears 30, the priority that was removed, not 10, where the new effective value 7
  // comes from.
  p.unset(30, true);
  EXPECT_EQ(7, p.getValue());
  p.unset(10, false);
  EXPECT_EQ(5, p.getValue());
  p.unset(10, true);  // nothing stored there any more
  // Two sets and one notified unset. The silent unset and the one that found nothing add no entry.
  EXPECT_EQ((std::vector<std::string>{"P@10", "P@30", "P@30"}), observer.calls);
}

TEST_F(ConfigParameterTest, NotificationsFollowAcceptedChanges) {
  IntParameter p("P", "an int", 0, false, &config);
  p.addCallback(&observer);
  p.setValue(3, 10);
  p.setValue(3, 10);  // same value at the same priority: nothing happens
  p.setValue(3, 20);
  p.setValue(4, 10);  // under the value at 20: still told, effective value unchanged
  EXPECT_EQ(3, p.getValue());
  p.setValue(5, 10);  // a later set at one priority replaces the earlier value
  std::map<int, String> texts = p.valueTexts();
  // Priorities 0, 10 and 20 hold 0, 5 and 3; replacing a value adds no entry.
  ASSERT_EQ(3u, texts.size());
  EXPECT_STREQ("5", texts[10].buf);
  EXPECT_EQ((std::vector<std::string>{"P@10", "P@20", "P@10", "P@10"}), observer.calls);

  p.removeCallback(&observer);
  p.setValue(6, 10);
  EXPECT_EQ(4u, observer.calls.size());
}

TEST_F(ConfigParameterTest, NoPolicyRefusesPriorityThirtyAndAbove) {
  // The flag list is split at the comma, so noPolicy counts although it is not the first word.
  BoolParameter p("P", "a bool", false, false, &config, "x,noPolicy");
  p.addCallback(&observer);
  EXPECT_TRUE(p.hasFlag("noPolicy"));
  // Flag words are compared with their case, unlike parameter and option names.
  EXPECT_FALSE(p.hasFlag("nopolicy"));
  // The refusal comes before anything is stored, logged or told, through the typed setter and the
  // text form alike.
  EXPECT_FALSE(p.setValue(true, 30));
  EXPECT_FALSE(p.setFromText("1", 31));
  EXPECT_FALSE(p.getValue());
  EXPECT_TRUE(observer.calls.empty());
  EXPECT_TRUE(changeLines().empty());
  // 29 is the highest priority a noPolicy parameter accepts.
  EXPECT_TRUE(p.setValue(true, 29));
  EXPECT_TRUE(p.getValue());
}

// The effective value is the one with the largest key in the map. -5 sorts before the default at
// 0, which is always present, so the default stays on top.
TEST_F(ConfigParameterTest, NegativePriorityIsStoredButNeverWins) {
  IntParameter p("P", "an int", 1, false, &config);
  EXPECT_TRUE(p.setValue(2, -5));
  EXPECT_EQ(1, p.getValue());
  EXPECT_EQ(0, p.priority());
  EXPECT_TRUE(p.hasValueAt(-5));
  EXPECT_STREQ("2", p.valueTexts()[-5].buf);
}

TEST_F(ConfigParameterTest, ResetKeepsTheDefaultAndNotifiesOnce) {
  StringParameter p("P", "a string", "def", false, &config);
  p.addCallback(&observer);
  EXPECT_FALSE(p.reset(true));
  EXPECT_TRUE(observer.calls.empty());

  p.setFromText("ten", 10);
  p.setFromText("thirty", 30);
  observer.calls.clear();
  // Two values go, at 10 and at 30, but the observer gets a single call, with priority 0.
  EXPECT_TRUE(p.reset(true));
  EXPECT_STREQ("def", p.getValue());
  EXPECT_EQ(0, p.priority());
  EXPECT_EQ((std::vector<std::string>{"P@0"}), observer.calls);
  EXPECT_STREQ("def", p.defaultValueText().buf);

  observer.calls.clear();
  // Only the default is left, so observers are told although nothing changed. Once a value sits at
  // 10, the same call does nothing.
  p.notifyIfDefault();
  EXPECT_EQ((std::vector<std::string>{"P@0"}), observer.calls);
  p.setFromText("x", 10);
  observer.calls.clear();
  p.notifyIfDefault();
  EXPECT_TRUE(observer.calls.empty());
}

TEST_F(ConfigParameterTest, CopyValuesFromMirrorsEveryPriority) {
  Configuration otherConfig("Other", nullptr);
  IntParameter source("P", "an int", 1, false, &otherConfig);
  source.setValue(2, 10);
  IntParameter target("P", "an int", 0, false, &config);
  target.setValue(3, 10);
  target.setValue(4, 30);
  // Added only now, so that the calls recorded are those of the copy.
  target.addCallback(&observer);

  target.copyValuesFrom(&source);
  EXPECT_EQ(2, target.getValue());
  std::map<int, String> texts = target.valueTexts();
  ASSERT_EQ(2u, texts.size());
  EXPECT_STREQ("1", texts[0].buf);
  EXPECT_STREQ("2", texts[10].buf);
  // First the value at 30 goes, because the source has none there; then the source's values are
  // set in ascending order, 1 at 0 and 2 at 10.
  EXPECT_EQ((std::vector<std::string>{"P@30", "P@0", "P@10"}), observer.calls);

  observer.calls.clear();
  // Copying from itself must leave the values alone and tell nobody.
  target.copyValuesFrom(&target);
  EXPECT_TRUE(observer.calls.empty());
}

TEST_F(ConfigParameterTest, CloneCopiesValuesAndFlagsButNotObservers) {
  static const char* const options[] = {"Auto", "On", "Off", nullptr};
  EnumParameter source("E", LocDesc("plat_param_e"), "on", options, true, &config, "noPolicy");
  source.setFromText("off", 10);
  source.addCallback(&observer);

  Configuration target("Target", nullptr);
  std::unique_ptr<ConfigParameter> copy(source.clone(&target));
  // The clone is already linked into the target registry, and the lookup of "e" finds "E" because
  // it ignores case.
  EXPECT_EQ(copy.get(), target.getParam("e", false));
  EXPECT_STREQ("enum", copy->typeName());
  EXPECT_STREQ("Off", copy->valueText().buf);
  EXPECT_STREQ("On", copy->defaultValueText().buf);
  EXPECT_TRUE(copy->hasFlag("noPolicy"));
  EXPECT_TRUE(copy->callbacks.empty());
  EXPECT_STREQ("plat_param_e", copy->locDesc);
  EXPECT_TRUE(copy->advanced);

  EXPECT_TRUE(copy->setFromText("auto", 20));
  // Each parameter has its own value map, so setting the copy at 20 leaves the source at "Off".
  EXPECT_STREQ("Off", source.valueText().buf);
  EXPECT_TRUE(observer.calls.empty());
}

// Parameters made at run time own their strings; clones own copies of them.
TEST_F(ConfigParameterTest, OwnedStringsAreCopiedByCloneAndFreedWithEachParameter) {
  // The names and the array itself come from the heap, because a parameter that owns its strings
  // frees them. The last slot is the null that ends the list.
  const char** options = new const char*[3]{strDup("One"), strDup("Two"), nullptr};
  auto* p = new EnumParameter(strDup("Owned"), LocDesc(strDup("key")), "two", options, false,
                              &config);
  // Must be set before the clone is made, since the clone takes over this flag and then needs
  // strings of its own.
  p->ownsStrings = true;
  config.adoptParameter(p);
  Configuration target("Target", nullptr);
  target.adoptParameter(p->clone(&target));
  // Clearing the first registry before the checks shows that the copy does not borrow its name,
  // key or options from the source.
  config.clear();
  ConfigParameter* copy = target.getParam("owned", false);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("Two", copy->valueText().buf);
  EXPECT_STREQ("key", copy->locDesc);
}

TEST_F(ConfigParameterTest, ChangesAreLoggedWithTheirPriority) {
  IntParameter i("I", "an int", 0, false, &config);
  BinaryParameter b("B", "bytes", 0, nullptr, false, &config);
  i.setValue(7, 10);
  i.setValue(7, 10);
  // Replaces the default while 7 at priority 10 stays effective. It is logged at level 110 rather
  // than 100, and the later unset falls back to this 8.
  i.setValue(8, 0);
  // The log shows "<binary>" in place of the bytes.
  b.setFromText("0102", 30);
  i.unset(10, false);
  EXPECT_EQ((std::vector<std::string>{
                "100|set I(int) to 7, priority 10",
                "110|set I(int) to 8, priority 0",
                "100|set B(binary) to <binary>, priority 30",
                "100|unset I(int) priority 10, now 8, priority 0",
            }),
            changeLines());

  testsupport::testLog().lines.clear();
  // The switch belongs to the registry, not to one parameter. The value 9 is still stored, just
  // without a line.
  config.logChanges = false;
  i.setValue(9, 10);
  EXPECT_TRUE(changeLines().empty());
}

TEST_F(ConfigParameterTest, DescriptionsAndAdvancedFlag) {
  BoolParameter literal("L", "Literal text", false, false, &config);
  BoolParameter keyed("K", LocDesc("plat_param_k"), false, false, &config);
  BinaryParameter binary("Bin", "bytes", 0, nullptr, false, &config);
  EXPECT_STREQ("Literal text", literal.descriptionText());
  EXPECT_EQ(nullptr, literal.locDesc);
  // Until catalogues are loaded a key is shown as itself.
  EXPECT_STREQ("plat_param_k", keyed.descriptionText());
  EXPECT_EQ(nullptr, keyed.description);
  EXPECT_FALSE(literal.isAdvanced());
  // The constructor was given false, yet a binary parameter reports itself as advanced.
  EXPECT_TRUE(binary.isAdvanced());
  EXPECT_EQ(&binary, config.firstParam) << "newest first";
  EXPECT_EQ(&keyed, binary.next);
}

TEST(ConfigParameterDeathTest, ConstructionNeedsADescription) {
  Configuration config("Test", nullptr);
  // The statement runs in a child process, so the abort does not end the test run. The pattern is
  // a regular expression, hence the escaped bars.
  EXPECT_DEATH(BoolParameter("P", static_cast<const char*>(nullptr), false, false, &config),
               "Assertion 'desc \\|\\| locDesc' failed at base/plat/ConfigParameter:");
  EXPECT_DEATH(StringParameter("S", "s", nullptr, false, &config),
               "Assertion 'v' failed at .*: Default value <null> for S not allowed");
}

// Parameter kinds

struct KindCase {
  const char* kind;
  // Passed on unchanged; null is a case of its own beside the empty text.
  const char* text;
  const char* stored;  // the value text stored at priority 10, or null when refused
};

// A kind that matches no name ends up as binary, which the typeName check in the caller would
// expose.
std::unique_ptr<ConfigParameter> makeKind(const std::string& kind, Configuration* config) {
  // Static because the enum parameter keeps the pointer to this array and outlives the call.
  static const char* const options[] = {"Auto", "On", "Off", nullptr};
  if (kind == "bool")
    return std::make_unique<BoolParameter>("P", "d", false, false, config);
  // With a minimum of 0, "-1" is a well-formed integer refused only for its range.
  if (kind == "int")
    return std::make_unique<IntParameter>("P", "d", 0, false, config, 0, INT_MAX);
  if (kind == "enum")
    return std::make_unique<EnumParameter>("P", "d", "off", options, false, config);
  if (kind == "string")
    return std::make_unique<StringParameter>("P", "d", "", false, config);
  if (kind == "s64")
    return std::make_unique<S64Parameter>("P", "d", 0, false, config);
  return std::make_unique<BinaryParameter>("P", "d", 0, nullptr, false, config);
}

TEST_F(ConfigParameterTest, TextFormsOfEachKind) {
  // Null and empty text mean true for a bool, while null is refused by the other kinds. An int may
  // have leading but no trailing space, "010" is octal 8, and 2147483648 is one past INT_MAX.
  // Prefixed s64 text keeps its letter case, whereas bare digits are rewritten with the prefix in
  // lower case.
  const KindCase cases[] = {
      {"bool", "TRUE", "1"},
      {"bool", "Yes", "1"},
      {"bool", "on", "1"},
      {"bool", "", "1"},
      {"bool", nullptr, "1"},
      {"bool", "1", "1"},
      {"bool", "No", "0"},
      {"bool", "OFF", "0"},
      {"bool", "false", "0"},
      {"bool", "0", "0"},
      {"bool", "2", nullptr},
      {"bool", "01", nullptr},
      {"bool", "enabled", nullptr},
      {"int", "0x10", "16"},
      {"int", "0X1f", "31"},
      {"int", "010", "8"},
      {"int", " 42", "42"},
      {"int", "2147483647", "2147483647"},
      {"int", "2147483648", nullptr},
      {"int", "-1", nullptr},
      {"int", "12abc", nullptr},
      {"int", "42 ", nullptr},
      {"int", "", nullptr},
      {"int", nullptr, nullptr},
      {"enum", "ON", "On"},
      {"enum", "auto", "Auto"},
      {"enum", "1", nullptr},
      {"enum", "", nullptr},
      {"enum", nullptr, nullptr},
      {"string", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"string", "", ""},
      {"string", nullptr, nullptr},
      {"s64", "int64:ffffffffffffffff", "int64:ffffffffffffffff"},
      {"s64", "int64:00000000000000FF", "int64:00000000000000FF"},
      {"s64", "00000000000000FF", "int64:00000000000000ff"},
      {"s64", "255", nullptr},
      {"s64", "int64:ff", nullptr},
      {"s64", "INT64:00000000000000ff", nullptr},
      {"s64", "int64:00000000000000fg", nullptr},
      {"s64", "000000000000000000", nullptr},
      {"s64", nullptr, nullptr},
      {"binary", "00FF", "00ff"},
      {"binary", "", ""},
      {"binary", "abc", nullptr},
      {"binary", "zz", nullptr},
      {"binary", nullptr, nullptr},
  };
  for (const KindCase& c : cases) {
    // A fresh registry for each case, since all the parameters are named "P". Declared before p,
    // so the parameter is destroyed first.
    Configuration kindConfig("Kinds", nullptr);
    std::unique_ptr<ConfigParameter> p = makeKind(c.kind, &kindConfig);
    std::string label = std::string(c.kind) + " '" + (c.text ? c.text : "<null>") + "'";
    EXPECT_STREQ(c.kind, p->typeName()) << label;
    EXPECT_EQ(c.stored != nullptr, p->setFromText(c.text, 10)) << label;
    std::map<int, String> texts = p->valueTexts();
    // EXPECT_STREQ takes two nulls as equal, so a refused text passes only if nothing was stored
    // at 10.
    EXPECT_STREQ(c.stored, texts.count(10) ? texts[10].buf : nullptr) << label;
  }
}

TEST_F(ConfigParameterTest, RefusedBoolTextIsLogged) {
  BoolParameter p("Flag", "d", false, false, &config);
  EXPECT_FALSE(p.setFromText("maybe", 10));
  // Unlike a noPolicy refusal, text that is not a bool leaves a line, at level 0, naming the
  // parameter and the text.
  EXPECT_EQ((std::vector<std::string>{"0|Bool parameter Flag: invalid value 'maybe'"}),
            changeLines());
}

TEST_F(ConfigParameterTest, IntRangeAndTypedAccess) {
  IntParameter p("P", "d", 100, false, &config, 0, 10);
  EXPECT_EQ(100, p.getValue()) << "a default may lie outside the range";
  EXPECT_FALSE(p.setInt(11, 10));
  EXPECT_FALSE(p.setFromText("-1", 10));
  // The maximum itself is allowed; 11 was refused above.
  EXPECT_TRUE(p.setValue(10, 10));
  EXPECT_EQ(10, p.getInt());

  BoolParameter b("B", "d", false, false, &config);
  // Any non-zero int becomes true, so the 5 reads back as 1.
  EXPECT_TRUE(b.setInt(5, 10));
  EXPECT_EQ(1, b.getInt());
  StringParameter s("S", "d", "x", false, &config);
  // A string parameter has no int form: setting one is refused and reading one gives 0.
  EXPECT_FALSE(s.setInt(1, 10));
  EXPECT_EQ(0, s.getInt());
}

TEST_F(ConfigParameterTest, EnumDefaultsAndTexts) {
  static const char* const options[] = {"Auto", "On", "Off", nullptr};
  EnumParameter e("E", "d", "off", options, false, &config);
  EXPECT_EQ(2, e.getValue());
  EXPECT_EQ(0, e.min);
  // Three options give the index range 0 to 2, which is why setInt(3) is refused below.
  EXPECT_EQ(2, e.max);
  EXPECT_TRUE(e.setFromText("ON", 10));
  EXPECT_EQ(1, e.getValue());
  EXPECT_STREQ("On", e.valueText().buf);
  EXPECT_FALSE(e.setInt(3, 10));
  EXPECT_STREQ("Auto", e.intText(0).buf);

  EnumParameter unmatched("U", "d", "nothing", options, false, &config);
  EXPECT_EQ(0, unmatched.getValue());
  EnumParameter nullDefault("N", "d", nullptr, options, false, &config);
  EXPECT_EQ(0, nullDefault.getValue());
  static const char* const none[] = {nullptr};
  EnumParameter empty("Z", "d", "x", none, false, &config);
  // Without options the range is 0 to -1, so no value can be set. The default stays 0 and, having
  // no name, shows as the number.
  EXPECT_EQ(-1, empty.max);
  EXPECT_STREQ("0", empty.valueText().buf);
}

TEST_F(ConfigParameterTest, BadUtf8StringThrowsAndKeepsTheValue) {
  StringParameter s("S", "d", "old", false, &config);
  try {
    // C0 80 is an overlong encoding of the zero character, which UTF-8 forbids.
    s.setFromText("bad \xc0\x80", 10);
    FAIL() << "no exception";
  } catch (const BadUtf8& e) {
    EXPECT_STREQ("Bad UTF-8 string for S", e.message);
  }
  // The text is checked before it is stored, so the exception leaves nothing at priority 10.
  EXPECT_STREQ("old", s.getValue());
  EXPECT_EQ(0, s.priority());
}

TEST_F(ConfigParameterTest, S64ValuesRoundTrip) {
  S64Parameter p("P", "d", -1, false, &config);
  // In two's complement -1 has all 64 bits set, hence sixteen f digits.
  EXPECT_STREQ("int64:ffffffffffffffff", p.valueText().buf);
  EXPECT_EQ(-1, p.getValue());
  // The values cover both ends of the range and the sign: -256, for one, is held as
  // ffffffffffffff00.
  for (int64_t v : {int64_t(0), int64_t(1), INT64_MIN, INT64_MAX, int64_t(-256)}) {
    EXPECT_TRUE(p.setValue(v, 10));
    EXPECT_EQ(v, p.getValue());
  }
  EXPECT_TRUE(p.setFromText("int64:80000000000000FF", 10));
  EXPECT_EQ(static_cast<int64_t>(0x80000000000000FFull), p.getValue());
}

TEST_F(ConfigParameterTest, BinaryValues) {
  const unsigned char initial[] = {1, 2, 3};
  BinaryParameter p("P", "d", 3, initial, false, &config);
  EXPECT_EQ(3, p.valueLength());
  EXPECT_STREQ("010203", p.valueText().buf);
  // Asking for one priority hides the bytes, while valueText shows them in hexadecimal.
  EXPECT_STREQ("<binary>", p.valueTextAt(0).buf);
  // A null text means that nothing is stored there, as distinct from the masked text of a stored
  // value.
  EXPECT_EQ(nullptr, p.valueTextAt(10).buf);

  EXPECT_TRUE(p.setFromText("00FF", 10));
  MBuf<unsigned char> out;
  // Set to the opposite of the stored value's flag, so the check below fails if getValue copies
  // only the bytes.
  out.wipe = true;
  p.getValue(out);
  ASSERT_EQ(2, out.length);
  EXPECT_EQ(0x00, out.data[0]);
  EXPECT_EQ(0xFF, out.data[1]);
  EXPECT_FALSE(out.wipe) << "out takes the value's wipe flag";

  // An empty value is still a value: at priority 20 it wins over the two bytes at 10, and its text
  // is empty rather than null.
  EXPECT_TRUE(p.setValue(0, nullptr, 20));
  EXPECT_EQ(0, p.valueLength());
  EXPECT_STREQ("", p.valueText().buf);
}

} // namespace
} // namespace plat
