/*
 * Checks the usage text by running command-line parsing in a child process, because the help
 * handler ends the process it runs in. Each forked test builds its own Registry inside the child,
 * parses a short argument list with printHelpAndExit as handler, and compares exit status and
 * captured output in the parent. The last test needs no child: it prints one configuration
 * straight into a memory stream.
 */
#include "base/plat/help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/loc/LocaleSetter.h"
#include "base/plat/XmlConfig.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SourceFile.h"
#include "testsupport/TempDir.h"

namespace plat {
namespace {

const unsigned char keyBytes[] = {1, 2};

// A titled registry with a child, holding the kinds of parameter the usage text treats apart.
struct Registry {
  Registry() {
    config.logChanges = false;
    child.logChanges = false;
    config.setChild(&child, true);
  }
  // The two configurations stand before the parameters because the parameters take their addresses
  // while being constructed, and members are destroyed in reverse, so the parameters go first.
  Configuration config{"Test", "plat_configuration_global_params"};
  Configuration child{"Child", nullptr};
  IntParameter keepDays{"LogKeepDays", LocDesc("plat_param_log_keep_days"), 30, false, &config,
                        0, INT_MAX};
  StringParameter log{"Log",
                      "Where log lines go: a comma-separated list of source, destination and "
                      "level triples, each written with colons between its parts.",
                      "*:stderr:10", false, &config};
  StringParameter path{"path", "Short.", "/a/very/long/default/value/that/cannot/share/its/line",
                       false, &config};
  // Passes false where Expert passes true, so its absence from the "all" listing comes from its
  // name and not from the advanced flag.
  BoolParameter hidden{"_Hidden", "Never listed.", false, false, &config};
  BoolParameter expert{"Expert", "Advanced switch.", false, true, &config};
  BinaryParameter key{"Key", "Key bytes.", 2, keyBytes, false, &config};
  IntParameter nested{"Nested", "In the child.", -1, false, &child};
};

// Runs body in a child; returns its exit status and standard output.
std::pair<int, std::string> captureStdout(const std::function<void()>& body) {
  std::string out;
  testsupport::ChildEnd end = testsupport::runCapturingStdout(
      [&] {
        // If body came back, the child would exit with 0; the status 1 the tests expect shows that
        // the help handler ended it.
        body();
        return 0;
      },
      out);
  EXPECT_TRUE(end.exited);
  return {end.code, out};
}

// There is no program name in front: the first entry is already a setting. The null entry ends the
// list.
char* words[] = {const_cast<char*>("-Log=*:file:100"), const_cast<char*>("-help"),
                 const_cast<char*>("all"), nullptr};

TEST(Help, UsageTextMatchesTheExpectedFile) {
  auto [code, out] = captureStdout([] {
    loc::LocaleSetter english("en_US");
    // Changes a global, but in the child's memory, so the parent and the other tests keep the old
    // text.
    versionInfo.productInfo.append("Qiv Test 1.0\nSecond line");
    Registry r;
    char* argv[] = {words[0], words[1], nullptr};
    r.config.parseCommandLine(argv, printHelpAndExit);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, testsupport::readFile(testsupport::sourceFile("base/plat/testdata/usage.txt")));
}

TEST(Help, FullUsageAddsAdvancedParametersAndLogNames) {
  auto [code, out] = captureStdout([] {
    loc::LocaleSetter english("en_US");
    Registry r;
    r.config.parseCommandLine(words, printHelpAndExit);
  });
  EXPECT_EQ(code, 1);
  // The Log default printed is the value set by the word before -help, not the "*:stderr:10" it
  // was constructed with.
  for (const char* shown : {"  Expert         - Advanced switch. (default=0)\n",
                            "  Key            - Key bytes.\n", "(default=*:file:100)",
                            "\nLog names:\n", "\nLog destinations:\n"})
    EXPECT_NE(out.find(shown), std::string::npos) << shown;
  EXPECT_EQ(out.find("_Hidden"), std::string::npos);
}

TEST(Help, XmlMode) {
  std::string expected;
  {
    loc::LocaleSetter english("en_US");
    Registry r;
    // Built in the parent and copied into a std::string before the temporary result goes away; the
    // inner scope also ends this Registry before the child is started.
    expected = configToXml(&r.config, false, false, nullptr).buf;
  }
  auto [code, out] = captureStdout([] {
    loc::LocaleSetter english("en_US");
    Registry r;
    char help[] = "-HELP";
    char xml[] = "xml";
    char* argv[] = {help, xml, nullptr};
    r.config.parseCommandLine(argv, printHelpAndExit);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.find("_Hidden"), std::string::npos);
}

TEST(Help, ParamsWithoutValues) {
  loc::LocaleSetter english("en_US");
  Registry r;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  r.child.printParams(false, false, out, 79, 14);
  // A memory stream guarantees text and size only after a flush or close, so the close must
  // precede the comparison. The buffer then belongs to the test, which frees it.
  fclose(out);
  EXPECT_STREQ(text, "Child Parameters:\n  Nested         - In the child.\n");
  free(text);
}

} // namespace
} // namespace plat
