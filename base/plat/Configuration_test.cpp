/*
 * Tests registries through a small tree of parameters and, for the command line, through a flat
 * registry that is new for each case. The first group covers lookup, setting, aliases, walking,
 * copying, stores and the settings dump, often by comparing whole lists of names or "name=value"
 * texts so that order is checked too. The command-line group feeds word lists to the parser and
 * checks the values, the error text and where the cursor stops. Help modes are reported through a
 * global, because the handler is a plain function pointer.
 */
#include "base/plat/Configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/loc/LocaleSetter.h"
#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "testsupport/LogCapture.h"

namespace plat {
namespace {

// The names in walk order, so one comparison checks both which parameters are met and in what
// order.
std::vector<std::string> walk(const Configuration& config, bool recurse) {
  std::vector<std::string> names;
  ConfigIterator it(&config, recurse);
  while (ConfigParameter* p = it.next())
    names.push_back(p->name);
  return names;
}

std::vector<std::string> entries(const ConfigValueMap& map) {
  std::vector<std::string> out;
  // A null value shows as "<null>" and so differs from an empty one; a null name shows as empty
  // text.
  for (const auto& [name, value] : map)
    out.push_back(std::string(name.str()) + "=" + (value.buf ? value.buf : "<null>"));
  return out;
}

// A tree of three registries: root holds LogDir and Both, its child Num, the grandchild Deep.
class ConfigurationTest : public ::testing::Test {
protected:
  // Runs after the members below are built, so the parameters are already in their registries when
  // the tree is joined.
  ConfigurationTest() {
    root.setChild(&child, true);
    child.setChild(&grandchild, true);
  }

  // The registries are declared before the parameters: they are built first and destroyed last, so
  // a parameter's registry exists for its whole life.
  Configuration root{"Root", nullptr};
  Configuration child{"Child", nullptr};
  Configuration grandchild{"Grandchild", nullptr};
  StringParameter logDir{"LogDir", "d", "/var/log", false, &root};
  BoolParameter flag{"Flag", "d", false, false, &root};
  // The range 0 to 3 is what lets later tests have a value refused: 3 is taken, 4 and 5 are not.
  IntParameter num{"Num", "d", 1, false, &child, 0, 3};
  IntParameter deep{"Deep", "d", 0, false, &grandchild};
};

TEST_F(ConfigurationTest, LookupIgnoresCaseAndSearchesChildrenOnRequest) {
  EXPECT_EQ(&logDir, root.getParam("LOGDIR", false));
  // Num sits in the child, so without recursion it is not found.
  EXPECT_EQ(nullptr, root.getParam("num", false));
  EXPECT_EQ(&num, root.getParam("num", true));
  EXPECT_EQ(&deep, root.getParam("DEEP", true));
  EXPECT_EQ(nullptr, root.getParam("nosuch", true));

  // Declared later with the same name in another case, it goes in front of logDir in the list.
  StringParameter shadow("logdir", "newer", "", false, &root);
  EXPECT_EQ(&shadow, root.getParam("LogDir", false)) << "the newest of one name wins";
}

TEST_F(ConfigurationTest, TypedLookups) {
  EXPECT_EQ(&num, root.getIntParam("num"));
  EXPECT_EQ(&logDir, root.getStringParam("logdir"));
  try {
    root.requireParam("nosuch");
    // AssertionFail derives from Exception, so its handler must come first or the wrong exception
    // would pass for the right one.
    FAIL() << "no exception";
  } catch (const AssertionFail&) {
    FAIL() << "wrong exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("Parameter nosuch not found", e.message);
    EXPECT_STREQ("", e.type);
  }
  try {
    root.getBoolParam("Num");
    FAIL() << "no exception";
  } catch (const AssertionFail& e) {
    // The expression text is the variable name used inside requireKind.
    EXPECT_STREQ("p", e.expr);
    EXPECT_STREQ("base/plat/Configuration", e.file);
  }

  // The option list ends with null, and the default "b" matches "B" regardless of case.
  static const char* const options[] = {"A", "B", nullptr};
  EnumParameter e("Choice", "d", "b", options, false, &root);
  EXPECT_EQ(&e, root.getIntParam("choice")) << "an enum is an int";
  EXPECT_EQ(&e, root.getEnumParam("choice"));

  flag.setValue(true, 10);
  EXPECT_TRUE(root.getBoolValue("flag", false));
  // The default true can only come back if the name was not found, as no parameter supplies it.
  EXPECT_TRUE(root.getBoolValue("nosuch", true));
  // Num holds 1, so a conversion of its value would give true; false shows that the default was
  // returned for the wrong kind.
  EXPECT_FALSE(root.getBoolValue("Num", false));
}

TEST_F(ConfigurationTest, SetByNameReachesChildrenAndReportsRefusals) {
  EXPECT_TRUE(root.set("deep", "12", 10));
  EXPECT_EQ(12, deep.getValue());
  EXPECT_TRUE(root.set("NUM", "3", 10));
  EXPECT_EQ(3, num.getValue());
  EXPECT_FALSE(root.set("num", "4", 10)) << "out of range";
  EXPECT_FALSE(root.set("nosuch", "1", 10));
  // No text at all turns a bool on, which is what a bare "-Flag" relies on.
  EXPECT_TRUE(root.set("flag", nullptr, 10));
  EXPECT_TRUE(flag.getValue());
  // Six characters of "LogDirXYZ" make the name LogDir; the rest must be ignored.
  EXPECT_TRUE(root.set("LogDirXYZ", 6, "/tmp", 10));
  EXPECT_STREQ("/tmp", logDir.getValue());
}

TEST_F(ConfigurationTest, AliasSetsEveryTarget) {
  ParameterAlias both("Num", "Deep");
  root.addAlias("Both", &both);
  EXPECT_TRUE(root.set("both", "2", 10));
  EXPECT_EQ(2, num.getValue());
  EXPECT_EQ(2, deep.getValue());

  // Num refuses 5, Deep takes it: the result is still true.
  EXPECT_TRUE(root.set("BOTH", "5", 10));
  // Num keeps its 2 from before, since a refused value leaves the parameter unchanged.
  EXPECT_EQ(2, num.getValue());
  EXPECT_EQ(5, deep.getValue());
  // Both targets refuse "x", and with no success among them the alias reports false.
  EXPECT_FALSE(root.set("both", "x", 10));

  // An alias named like a parameter takes over setting it, not looking it up.
  ParameterAlias redirect("Deep");
  root.addAlias("flag", &redirect);
  EXPECT_TRUE(root.set("Flag", "7", 10));
  EXPECT_EQ(7, deep.getValue());
  // The 7 went to Deep through the alias, so the parameter Flag was never touched, while getParam
  // still finds it.
  EXPECT_FALSE(flag.getValue());
  EXPECT_EQ(&flag, root.getParam("flag", false));

  // Registering with a target parameter.
  ParameterAlias dir("Folder", &logDir, &root);
  // This constructor enters the alias in root by itself; no addAlias call is needed.
  EXPECT_TRUE(root.set("folder", "/srv", 10));
  EXPECT_STREQ("/srv", logDir.getValue());
}

TEST_F(ConfigurationTest, AliasesThatReachThemselvesEndAtTheParameter) {
  // An alias that names itself falls through to the parameter of that name.
  ParameterAlias self("Num", "Deep");
  root.addAlias("Num", &self);
  // The alias expands to Deep and Num. Setting Num meets the same alias while it is active, so the
  // search goes on to the parameter in the child and both become 3.
  EXPECT_TRUE(root.set("num", "3", 10));
  EXPECT_EQ(3, num.getValue());
  EXPECT_EQ(3, deep.getValue());

  // Two aliases naming each other, with no parameter behind them.
  ParameterAlias ping("Pong");
  ParameterAlias pong("Ping");
  root.addAlias("Ping", &ping);
  root.addAlias("Pong", &pong);
  // Ping leads to Pong and Pong back to Ping, which is active by then. No parameter has that name,
  // so false travels back through both.
  EXPECT_FALSE(root.set("ping", "1", 10));
}

TEST_F(ConfigurationTest, WalkIsBreadthFirstNewestFirst) {
  Configuration second("Second", nullptr);
  IntParameter secondParam("Second1", "d", 0, false, &second);
  root.setChild(&second, true);
  root.setChild(&second, true);  // attached once only
  // Second1 comes before Deep because both children of root are visited before the grandchild; a
  // depth-first walk would give Deep first.
  EXPECT_EQ((std::vector<std::string>{"Flag", "LogDir", "Num", "Second1", "Deep"}),
            walk(root, true));
  EXPECT_EQ((std::vector<std::string>{"Flag", "LogDir"}), walk(root, false));
  root.setChild(&second, false);
  EXPECT_EQ((std::vector<std::string>{"Flag", "LogDir", "Num", "Deep"}), walk(root, true));
}

TEST_F(ConfigurationTest, CopiesCompareAndListChanges) {
  num.setValue(2, 10);
  Configuration copy(root);
  EXPECT_STREQ("Root", copy.name.buf);
  // The source is walked as Flag, LogDir, Num, Deep, and a clone goes to the front of the new
  // list, which reverses the order. Without recursion all four still show, so they lie in one
  // registry.
  EXPECT_EQ((std::vector<std::string>{"Deep", "Num", "LogDir", "Flag"}), walk(copy, false))
      << "copies are owned and flat";
  EXPECT_TRUE(root.hasSameValues(copy));
  EXPECT_STREQ("", root.listChangedNames(copy).str());

  copy.set("Num", "3", 10);
  copy.set("LogDir", "/elsewhere", 10);
  EXPECT_FALSE(root.hasSameValues(copy));
  // The names follow root's walk order, not the order in which the copy was changed.
  EXPECT_STREQ("LogDir,Num", root.listChangedNames(copy).str());

  // Bring the changes back through a reference registry.
  Configuration reference(root);
  // reference holds root's values from before, so just LogDir and Num count as changed. Num is
  // reached in the child because set searches there.
  root.copyChangedValues(copy, reference);
  EXPECT_EQ(3, num.getValue());
  EXPECT_STREQ("/elsewhere", logDir.getValue());
  EXPECT_TRUE(root.hasSameValues(copy));
}

TEST_F(ConfigurationTest, MergeFromChangesSharedParametersAndClonesMissingOnes) {
  Configuration other("Other", nullptr);
  IntParameter otherNum("num", "d", 1, false, &other, 0, 3);
  IntParameter extra("Extra", "d", 9, false, &other);
  otherNum.setValue(3, 10);
  // A value at 30 outranks the 3 at 10 that will be merged in. Had mergeFrom merely added levels,
  // Num would still read 2.
  num.setValue(2, 30);

  root.mergeFrom(other, false, true);
  EXPECT_EQ(3, num.getValue());
  EXPECT_FALSE(num.hasValueAt(30));
  // Without addMissing, a parameter known only to other is left out.
  EXPECT_EQ(nullptr, root.getParam("Extra", true));

  root.mergeFrom(other, true, true);
  // Looked up without recursion: the clone belongs to root itself. Num was found in the child and
  // not cloned again, hence one owned parameter.
  ConfigParameter* cloned = root.getParam("extra", false);
  ASSERT_NE(nullptr, cloned);
  EXPECT_NE(&extra, cloned);
  EXPECT_EQ(1u, root.ownedParams.size());
  EXPECT_STREQ("9", cloned->valueText().buf);
}

TEST_F(ConfigurationTest, CollectAtPriority) {
  num.setValue(2, 10);
  logDir.setFromText("/x", 10);
  // Set at 30 and not at 10, so Deep must not show up among the collected values.
  deep.setValue(5, 30);
  BinaryParameter key("Key", "d", 0, nullptr, false, &root);
  key.setFromText("ab01", 10);
  ConfigValueMap out;
  root.collectAtPriority(10, out);
  // A binary value as its text, which setting it back takes.
  EXPECT_EQ((std::vector<std::string>{"Key=ab01", "LogDir=/x", "Num=2"}), entries(out));
}

TEST_F(ConfigurationTest, FactoriesMakeOwnedParameters) {
  static const char* const options[] = {"X", "Y", nullptr};
  const unsigned char bytes[] = {0xAB};
  // The parameters are made by the registry, so unlike the fixture's they are owned and go with
  // clear.
  Configuration made("Made", nullptr);
  made.createBoolParameter("B", "k_b", true, false, nullptr);
  IntParameter* i = made.createIntParameter("I", "k_i", 4, true, 0, 9, "noPolicy");
  made.createStringParameter("S", "k_s", "s", false, nullptr);
  made.createEnumParameter("E", "k_e", "y", options, false, nullptr);
  made.createBinaryParameter("Bin", "k_bin", 1, bytes, false, nullptr);
  made.createS64Parameter("L", "k_l", 1, false, nullptr);
  EXPECT_EQ(6u, made.ownedParams.size());
  // Newest first, the reverse of the calls above.
  EXPECT_EQ((std::vector<std::string>{"L", "Bin", "E", "S", "I", "B"}), walk(made, false));
  EXPECT_STREQ("k_i", i->locDesc);
  // 5 is within 0 to 9, so the refusal comes from the "noPolicy" flag and the priority 30.
  EXPECT_FALSE(made.set("I", "5", 30));
  // The default was given as "y", yet the text has the spelling of the option list.
  EXPECT_STREQ("Y", made.getEnumParam("e")->valueText().buf);
  EXPECT_STREQ("ab", made.getBinaryParam("bin")->valueText().buf);
  EXPECT_EQ(1, made.getS64Param("l")->getValue());
  // From here on i points to a deleted parameter and must not be used.
  made.clear();
  EXPECT_EQ(nullptr, made.firstParam);
  EXPECT_TRUE(made.ownedParams.empty());
}

TEST(ConfigValueMap, OneEntryPerNameKeepingTheFirstSpelling) {
  ConfigValueMap map;
  map.store("Name", "1");
  map.store("NAME", "2");
  map.store("other", nullptr);
  map.store(nullptr, "x");
  // The null name sorts first and prints as "=x"; Name keeps its first spelling with the second
  // value.
  EXPECT_EQ((std::vector<std::string>{"=x", "Name=2", "other=<null>"}), entries(map));
}

// A settings store over a value map, as the layered configuration keeps them.
struct MapStore : Configuration::SettingsStore {
  // The maps compare names without case, so "LOWER" in the store is found when the alias Lower
  // asks for it.
  bool get(const char* name, String* value) override {
    auto it = map.find(String(name));
    if (it == map.end())
      return false;
    *value = it->second;
    return true;
  }
  void put(const char* name, const char* value) override { map.store(name, value); }
  void remove(const char* name) override { map.erase(String(name)); }
  ConfigValueMap map;
};

TEST_F(ConfigurationTest, ExpandAliasesInAStoreKeepsStoredTargets) {
  ParameterAlias both("Num", "Deep");
  ParameterAlias inChild("Deep");
  root.addAlias("Both", &both);
  child.addAlias("Lower", &inChild);
  MapStore store;
  store.put("both", "2");
  store.put("Deep", "7");
  store.put("LOWER", "8");
  // root's alias adds Num=2, leaves Deep at 7 and removes "both". The child's alias then finds
  // Deep stored as well, so the 8 is dropped along with "LOWER".
  root.expandAliasesIn(store);
  EXPECT_EQ((std::vector<std::string>{"Deep=7", "Num=2"}), entries(store.map));
}

TEST_F(ConfigurationTest, CopyAliasesKeepsExistingNames) {
  ParameterAlias a("Num");
  ParameterAlias b("Deep");
  ParameterAlias c("Flag");
  root.addAlias("One", &a);
  root.addAlias("Two", &b);
  Configuration other("Other", nullptr);
  other.addAlias("two", &c);
  other.copyAliases(root);
  // Indexing would insert a null for a missing name, so the comparison fails if the alias was not
  // copied.
  EXPECT_EQ(&a, other.aliases[String("ONE")]);
  EXPECT_EQ(&c, other.aliases[String("Two")]);
  root.addAlias("ONE", &c);
  // "ONE" replaces "One" instead of adding a third entry.
  EXPECT_EQ(2u, root.aliases.size());
  EXPECT_EQ(&c, root.aliases[String("one")]);
  EXPECT_STREQ("ONE", root.aliases.find(String("one"))->first.str()) << "the new spelling";
}

TEST_F(ConfigurationTest, DumpNamesWhereEachValueComesFrom) {
  // 200 lies above both levels used by dumpSettings, 30 and 100, so defaults are logged too.
  testsupport::LogRouting routing("Configuration:testlog:200");
  IntParameter policy("Policy", "d", 0, false, &root);
  // Values equal their priority in these parameters, so a line shows which level won. Policy has
  // one at 10 as well, which is what brings "overriding preference" into its label.
  policy.setValue(10, 10);
  policy.setValue(30, 30);
  IntParameter policyOnly("PolicyOnly", "d", 0, false, &root);
  policyOnly.setValue(31, 31);
  IntParameter twenty("Twenty", "d", 0, false, &root);
  twenty.setValue(20, 20);
  IntParameter below("Below", "d", 0, false, &root);
  // A value below priority 0 does not displace the default: the dump shows Below=0 as a default.
  below.setValue(-3, -3);
  BinaryParameter bytes("Bytes", "d", 0, nullptr, false, &root);
  bytes.setFromText("01", 10);
  // The leading underscore keeps it out of the dump although it has a value at 10.
  BoolParameter hidden("_Hidden", "d", false, false, &root);
  hidden.setValue(true, 10);
  num.setValue(2, 10);

  root.dumpSettings();
  EXPECT_EQ((std::vector<std::string>{
                "30|PolicyOnly=31 (Policy)",
                "30|Policy=30 (Policy overriding preference)",
                "30|Twenty=20 (Priority 20)",
                "30|Bytes=<binary> (Preference)",
                "30|Num=2 (Preference)",
                "100|Below=0 (Default)",
                "100|Deep=0 (Default)",
                "100|Flag=0 (Default)",
                "100|LogDir=/var/log (Default)",
            }),
            testsupport::testLog().linesOf("Configuration"));
}

TEST(GlobalConfiguration, HoldsTheProcessParameters) {
  Configuration* global = Configuration::global();
  EXPECT_EQ(global, Configuration::global());
  EXPECT_STREQ("Global", global->name.buf);
  EXPECT_STREQ("plat_configuration_global_params", global->descriptionKey);
  EXPECT_TRUE(global->logChanges);
  // The test registers nothing itself; both parameters looked up here must already be in the
  // process registry.
  EXPECT_NE(nullptr, global->getStringParam("log"));
  BoolParameter* badUtf8 = global->getBoolParam("_badutf8assert");
  EXPECT_TRUE(badUtf8->advanced);
  EXPECT_FALSE(badUtf8->getValue());
}

// Command line

// A null-terminated argument list over its own copies of the words.
struct Argv {
  // The pointers refer to the characters inside words, so they hold only while that vector and its
  // strings stay unchanged. The closing null is what ends the parser's loop.
  explicit Argv(std::vector<std::string> words_) : words(std::move(words_)) {
    for (std::string& w : words)
      pointers.push_back(w.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }

  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// A registry for command-line cases.
struct CmdLine {
  CmdLine() { config.logChanges = false; }

  // Runs parseCommandLine; returns the BadCmdLineArg message, or "" when all were taken.
  std::string parse(const std::vector<std::string>& words, HelpHandler help) {
    // Lives through the whole call because the parser works on pointers into it.
    Argv argv(words);
    try {
      config.parseCommandLine(argv.get(), help);
    } catch (const BadCmdLineArg& e) {
      EXPECT_STREQ(e.type, "BadCmdLineArg");
      // The message is copied into the returned string before the exception object goes away.
      return e.message;
    }
    return "";
  }

  Configuration config{"Test", nullptr};
  StringParameter log{"Log", "d", "*:stderr:10", false, &config};
  BoolParameter flag{"Flag", "d", false, false, &config};
  IntParameter keepDays{"LogKeepDays", "d", 30, false, &config, 0, 1000};
};

// Holds the mode of the last help call; -1 is none of the modes and so means the handler did not
// run.
int lastHelpMode = -1;
// Returns instead of exiting, which lets a test look at the cursor afterwards.
void recordHelp(int mode, Configuration*) {
  lastHelpMode = mode;
}

TEST(CommandLine, ArgumentForms) {
  // The expected messages are English texts, so the locale is fixed for the test.
  loc::LocaleSetter english("en_US");
  // The words to parse, then the expected message and the three values after parsing. In the last
  // row "bad" stops the parser: LogKeepDays=5 before it stays set, and -Flag after it is never
  // read.
  struct Case {
    std::vector<std::string> args;
    const char* error;
    const char* log;
    bool flag;
    int keepDays;
  } cases[] = {
      {{}, "", "*:stderr:10", false, 30},
      {{"-Log=*:file:100"}, "", "*:file:100", false, 30},
      {{"--Log=*:file:100"}, "", "*:file:100", false, 30},
      {{"Log=*:file:100"}, "", "*:file:100", false, 30},
      {{"-log=a=b", "LOG="}, "", "", false, 30},
      {{"-Log", "x"}, "", "x", false, 30},
      {{"-Flag"}, "", "*:stderr:10", true, 30},
      {{"--Flag", "-Flag=0"}, "", "*:stderr:10", false, 30},
      {{"-Flag", "0"}, "Bad argument '0'.  Run with -help for usage.", "*:stderr:10", true, 30},
      {{"-LogKeepDays", "7"}, "", "*:stderr:10", false, 7},
      {{"--LogKeepDays", "7"}, "Bad argument '--LogKeepDays'.  Run with -help for usage.",
       "*:stderr:10", false, 30},
      {{"-LogKeepDays=abc"}, "Bad argument '-LogKeepDays=abc'.  Run with -help for usage.",
       "*:stderr:10", false, 30},
      {{"word"}, "Bad argument 'word'.  Run with -help for usage.", "*:stderr:10", false, 30},
      {{"Name=1"}, "Bad argument 'Name=1'.  Run with -help for usage.", "*:stderr:10", false, 30},
      {{"--"}, "Bad argument '--'.  Run with -help for usage.", "*:stderr:10", false, 30},
      {{"-LogKeepDays=5", "bad", "-Flag"}, "Bad argument 'bad'.  Run with -help for usage.",
       "*:stderr:10", false, 5},
  };
  for (const Case& c : cases) {
    // A new registry per case, so no setting carries over into the next row.
    CmdLine cmd;
    // A handler is passed so that the message ends with the hint about -help; it is not called, as
    // no row has a help switch.
    EXPECT_EQ(cmd.parse(c.args, recordHelp), c.error) << c.args.size();
    EXPECT_STREQ(cmd.log.getValue(), c.log) << c.error;
    EXPECT_EQ(cmd.flag.getValue(), c.flag) << c.error;
    EXPECT_EQ(cmd.keepDays.getValue(), c.keepDays) << c.error;
    // Log is either untouched, at priority 0, or set by an argument, at 10.
    EXPECT_TRUE(cmd.log.priority() == 0 || cmd.log.priority() == 10) << "command line is 10";
  }
}

TEST(CommandLine, HelpSwitches) {
  loc::LocaleSetter english("en_US");
  // Just the word right after the switch picks the mode, so "-help other xml" gives 0. In the last
  // row -Flag is consumed first and -h has no word after it.
  struct Case {
    std::vector<std::string> args;
    int mode;
  } cases[] = {
      {{"-help"}, 0},         {{"--HELP", "all"}, 1}, {{"-h", "all"}, 1},
      {{"-HELP", "xml"}, 2},  {{"/?", "ALL"}, 1},     {{"-help", "other", "xml"}, 0},
      {{"-Flag", "-h"}, 0},
  };
  for (const Case& c : cases) {
    CmdLine cmd;
    // Reset so that a mode left by the previous case cannot pass for this one.
    lastHelpMode = -1;
    Argv argv(c.args);
    char** cursor = argv.get();
    EXPECT_FALSE(cmd.config.processArgs(cursor, recordHelp));
    EXPECT_EQ(lastHelpMode, c.mode) << c.args[0];
    EXPECT_TRUE(isHelpArg(*cursor)) << "the cursor stays on the switch";
  }
  CmdLine cmd;
  // Without a handler the switch is an ordinary bad argument, and the hint to run with -help is
  // left off.
  EXPECT_EQ(cmd.parse({"-help"}, nullptr), "Bad argument '-help'.");
  EXPECT_TRUE(isHelpArg("/?"));
  EXPECT_FALSE(isHelpArg("-helpme"));
}

TEST(CommandLine, ProcessArgLeavesTheCursorForTheCallersStep) {
  CmdLine cmd;
  Argv words({"-Flag", "-LogKeepDays", "9", "rest"});
  char** argv = words.get();
  char** cursor = argv;
  EXPECT_TRUE(cmd.config.processArg(cursor));
  // A single-word setting leaves the cursor where it was; the caller's own step moves past it.
  EXPECT_EQ(cursor, argv);
  ++cursor;
  EXPECT_TRUE(cmd.config.processArg(cursor));
  // "-LogKeepDays" is refused without a value, so the pair is taken and the cursor rests on "9",
  // index 2. One more step reaches "rest".
  EXPECT_EQ(cursor, argv + 2);
  ++cursor;
  EXPECT_FALSE(cmd.config.processArg(cursor));
  // "rest" has neither a dash nor '=', so it is not taken and the cursor does not move.
  EXPECT_EQ(cursor, argv + 3);
  // An empty list: the null at the cursor must give false without being read as text.
  char* empty[] = {nullptr};
  cursor = empty;
  EXPECT_FALSE(cmd.config.processArg(cursor));
  EXPECT_EQ(cmd.keepDays.getValue(), 9);
}

} // namespace
} // namespace plat
