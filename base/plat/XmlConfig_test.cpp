/*
 * Checks the parameter XML in both directions. A sample registry is written and compared with
 * expected files, then read into a second registry and written again to show that nothing was
 * lost. Small handwritten documents cover what the reader refuses, what it fills in by default and
 * what state a failure leaves. Tests that need translated descriptions register the messages and
 * set an English locale first.
 */
#include "base/plat/XmlConfig.h"

#include <strings.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/loc/LocaleSetter.h"
#include "base/plat/Exception.h"
#include "base/plat/platMessages.h"
#include "testsupport/SourceFile.h"
#include "testsupport/TempDir.h"

namespace plat {
namespace {

const char* const modes[] = {"poll", "damage", nullptr};
const unsigned char key[] = {0xde, 0xad};

// One parameter of every kind, a hidden one and a child registry's parameter.
struct Registry {
  // The body runs after all members below are built, so the parameters are already registered
  // here. config and child must stay declared ahead of the parameters that take their addresses.
  Registry() {
    config.logChanges = false;
    config.setChild(&child, true);
    name.setFromText("set at ten", 10);
    mode.setFromText("poll", 10);
    mode.setFlags("noPolicy,alpha");
    binary.setFromText("0102", 10);
  }
  Configuration config{"Test", nullptr};
  Configuration child{"Child", nullptr};
  IntParameter keepDays{"LogKeepDays", LocDesc("plat_param_log_keep_days"), 30, false, &config,
                        0, INT_MAX};
  // The description holds markup characters, both kinds of quote and a line feed, so that writing
  // it exercises the escaping.
  EnumParameter mode{"Mode", "Capture <mode> & \"kind\" 'x'\nsecond line", "damage", modes,
                     true, &config};
  StringParameter name{"name", "A name.", "", false, &config};
  BoolParameter hidden{"_Hidden", "Not listed.", true, false, &config};
  BinaryParameter binary{"Key", "Key bytes.", 2, key, false, &config};
  S64Parameter big{"Big", LocDesc("plat_configuration_global_params"), -2, false, &config};
  // Reaches the document only because the writer also walks child registries.
  IntParameter inChild{"Nested", "In the child.", -1, false, &child};
};

class OnlyNamed : public XmlParamFilter {
public:
  // Keeps the pointer without copying, so the name must outlive the filter; the tests pass
  // literals.
  explicit OnlyNamed(const char* name_) : name(name_) {}
  bool include(const char* n, const char*, bool) override { return strcasecmp(n, name) == 0; }
  const char* name;
};

TEST(XmlConfig, EmptyRegistryIsHeaderAndFooter) {
  Configuration empty("Empty", nullptr);
  EXPECT_STREQ(configToXml(&empty, true, true, nullptr).buf,
               "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
}

TEST(XmlConfig, DocumentsMatchExpectedFiles) {
  registerPlatMessages();
  loc::LocaleSetter english("en_US");
  Registry r;
  // The first document lists hidden parameters and writes translation keys; the second leaves
  // hidden ones out and writes the translated descriptions.
  EXPECT_EQ(configToXml(&r.config, true, true, nullptr).buf,
            testsupport::readFile(testsupport::sourceFile("base/plat/testdata/params-all.xml")));
  EXPECT_EQ(configToXml(&r.config, false, false, nullptr).buf,
            testsupport::readFile(testsupport::sourceFile("base/plat/testdata/params-help.xml")));
}

TEST(XmlConfig, FilterChoosesParameters) {
  Registry r;
  OnlyNamed onlyKey("key");
  std::string text = configToXml(&r.config, true, true, &onlyKey).buf;
  EXPECT_NE(text.find("name=\"Key\""), std::string::npos);
  EXPECT_EQ(text.find("name=\"Mode\""), std::string::npos);

  Configuration target("Target", nullptr);
  OnlyNamed onlyMode("MODE");
  // The document holds every parameter here, so it is the reader's filter that leaves only Mode.
  xmlToConfig(&target, configToXml(&r.config, true, true, nullptr).buf, &onlyMode);
  ConfigIterator it(&target, false);
  ConfigParameter* p = it.next();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "Mode");
  EXPECT_EQ(it.next(), nullptr);
}

TEST(XmlConfig, ReadingTheWrittenDocumentRebuildsTheParameters) {
  registerPlatMessages();
  loc::LocaleSetter english("en_US");
  Registry r;
  std::string written = configToXml(&r.config, true, true, nullptr).buf;
  Configuration target("Target", nullptr);
  target.logChanges = false;
  // Stands in the registry before the read to show that earlier parameters are replaced, not
  // merged.
  StringParameter old("Old", "Dropped by the reader.", "", false, &target);
  xmlToConfig(&target, written.c_str(), nullptr);
  EXPECT_EQ(target.getParam("Old", false), nullptr);
  // XML reads a line feed inside an attribute as a blank.
  written.replace(written.find("\nsecond line"), 1, " ");
  // The reader puts all parameters straight into target, including Nested from the child registry.
  // The texts still agree because the writer lists both registries in one sorted run.
  EXPECT_EQ(configToXml(&target, true, true, nullptr).buf, written);

  auto* mode = dynamic_cast<EnumParameter*>(target.getParam("mode", false));
  ASSERT_NE(mode, nullptr);
  // The value comes back as an index into the options: "poll" is the first, so 0.
  EXPECT_EQ(mode->getValue(), 0);
  EXPECT_EQ(mode->priority(), 10);
  EXPECT_TRUE(mode->isAdvanced());
  EXPECT_TRUE(mode->hasFlag("noPolicy"));
  // The key itself survives the round trip, and the description is still looked up through it.
  EXPECT_STREQ(target.getParam("LogKeepDays", false)->locDesc, "plat_param_log_keep_days");
  EXPECT_STREQ(target.getParam("LogKeepDays", false)->descriptionText(),
               "Keep log files for X days.");
}

TEST(XmlConfig, MalformedDocumentLeavesTheRegistryAlone) {
  Registry r;
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"<config><int name='a'", "XML error 1:9 Error: Unexpected token found"},
      {"<other/>", "XML error 0:0 Error: First Tag not found"},
      {"", "XML error 1:1 Error: No elements found"},
  };
  for (const Case& c : cases) {
    try {
      xmlToConfig(&r.config, c.text, nullptr);
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.message, c.message);
      EXPECT_STREQ(e.type, "");
    }
    // Comparing addresses shows that the original object is still registered, not one rebuilt with
    // the same name.
    EXPECT_EQ(r.config.getParam("LogKeepDays", false), &r.keepDays);
  }
}

TEST(XmlConfig, IncompatibleElements) {
  // In order: no name, no description of either sort, no value, an unknown kind, a value without
  // priority and a value without data. The last two fail only once the parameter has been created.
  const char* cases[] = {
      "<config><int description='d'><value data='1' priority='0'/></int></config>",
      "<config><int name='a'><value data='1' priority='0'/></int></config>",
      "<config><int name='a' description='d'/></config>",
      "<config><float name='a' description='d'><value data='1' priority='0'/></float></config>",
      "<config><int name='a' description='d'><value data='1'/></int></config>",
      "<config><int name='a' description='d'><value priority='1'/></int></config>",
  };
  for (const char* text : cases) {
    Configuration target("Target", nullptr);
    target.logChanges = false;
    try {
      xmlToConfig(&target, text, nullptr);
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.message, "Incompatible XML config") << text;
    }
  }
}

TEST(XmlConfig, ReaderDefaultsAndRefusedValues) {
  Configuration target("Target", nullptr);
  target.logChanges = false;
  // Element and attribute names match in any case, and so does the word "true". The enum's value
  // stands before its options, which works because the reader collects all options before it sets
  // a value.
  xmlToConfig(&target,
              "<config><INT Name='n' DESCRIPTION='d' min='-5' max='50' advanced='TRUE'>"
              "<value data='2' priority='0'/><value data='99' priority='10'/></INT>"
              "<enum name='e' locDesc='k'><value data='b' priority='0'/>"
              "<opt/><opt data='a'/><opt data='b'/></enum></config>",
              nullptr);
  auto* n = dynamic_cast<IntParameter*>(target.getParam("n", false));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->min, -5);
  EXPECT_EQ(n->max, 50);
  EXPECT_TRUE(n->advanced);
  // 2 is within -5..50 and is stored at priority 0; 99 is above the max, so nothing is stored at
  // priority 10 and the earlier value stays in effect.
  EXPECT_EQ(n->getValue(), 2) << "a refused value is skipped";
  EXPECT_EQ(n->priority(), 0);
  auto* e = dynamic_cast<EnumParameter*>(target.getParam("e", false));
  ASSERT_NE(e, nullptr);
  // The option without data is skipped, leaving a and b with indexes 0 and 1.
  EXPECT_EQ(e->max, 1);
  EXPECT_STREQ(e->valueText().buf, "b");
  EXPECT_FALSE(e->advanced);
}

} // namespace
} // namespace plat
