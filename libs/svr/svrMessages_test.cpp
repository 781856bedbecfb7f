/*
 * Checks the registered "svr" catalogue against itself and against the sources that use it. The
 * English keys starting with "svr_" are the reference: the other languages must hold them with the
 * same placeholders, and a key quoted in the scanned directories must be one of them. The scan
 * reads the source tree at run time.
 */
#include "libs/svr/svrMessages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/loc/Localize.h"
#include "testsupport/EnglishTexts.h"
#include "testsupport/SourceFile.h"

namespace {

const char* const languages[] = {"de", "en", "es", "fr", "pt"};

// The placeholders of a text ("%S", "%1$S", "%D", ...), in order; "%%" is none.
std::multiset<std::string> placeholders(const std::string& text) {
  // A multiset compares what occurs and how often, not where: "%2$S %1$S" equals "%1$S %2$S", so a
  // translation may reorder its arguments, but dropping or doubling one shows as a difference.
  std::multiset<std::string> found;
  // "%%" has to be matched too, and first: in "100%%S" it takes both percent signs, so the second
  // one and the S are not mistaken for a placeholder.
  static const std::regex placeholder("%%|%([0-9]+\\$)?[+]?(\\.[0-9]+)?[SDX]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    if (it->str() != "%%")
      found.insert(it->str());
  }
  return found;
}

// Every "svr_..." key that the agent's sources name in a string literal.
std::set<std::string> keysUsedBySources() {
  std::set<std::string> keys;
  static const std::regex key("\"(svr_[a-z0-9_]+)\"");
  for (const char* dir : {"libs/svr", "apps/unix/qivagent-x11", "uilibs/tx"}) {
    std::filesystem::path root = testsupport::sourceFile(dir);
    if (!std::filesystem::exists(root))
      continue;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      std::string name = entry.path().filename().string();
      // The catalogue's own files and the tests are passed over, so that a key counts as used only
      // where other code names it.
      if (name.find("_test.") != std::string::npos || name.rfind("svrMessages", 0) == 0)
        continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      std::string source = text.str();
      for (auto it = std::sregex_iterator(source.begin(), source.end(), key);
           it != std::sregex_iterator(); ++it)
        keys.insert((*it)[1]);
    }
  }
  return keys;
}

TEST(SvrMessages, EveryKeyInEveryLanguageWithTheSamePlaceholders) {
  svr::registerSvrMessages();
  svr::registerSvrMessages();  // a second registration adds nothing
  loc::Localize& registry = loc::Localize::instance();
  loc::Localize::Catalogue* english = registry.findCatalogue("en");
  ASSERT_NE(english, nullptr);
  std::set<std::string> svrKeys;
  for (const auto& entry : *english) {
    if (std::string(entry.first).rfind("svr_", 0) == 0)
      svrKeys.insert(entry.first);
  }
  // The exact count catches a key lost or added in English, which the comparison below cannot see;
  // it changes with the catalogue.
  EXPECT_EQ(svrKeys.size(), 99u);
  for (const char* lang : languages) {
    loc::Localize::Catalogue* catalogue = registry.findCatalogue(lang);
    ASSERT_NE(catalogue, nullptr) << lang;
    for (const std::string& key : svrKeys) {
      auto it = catalogue->find(key.c_str());
      // Stops the test before the missing entry would be dereferenced below.
      ASSERT_NE(it, catalogue->end()) << lang << " " << key;
      EXPECT_EQ(placeholders(it->second.translation.text),
                placeholders(english->find(key.c_str())->second.translation.text))
          << lang << " " << key;
    }
  }
  for (const std::string& key : keysUsedBySources())
    EXPECT_EQ(svrKeys.count(key), 1u) << key << " is used but not in the catalogue";
}

TEST(SvrMessages, EnglishParameterDescriptions) {
  svr::registerSvrMessages();
  testsupport::useEnglishTexts();
  EXPECT_STREQ(loc::translate("svr_param_pollinterval", __FILE__, __LINE__, false),
               "How often to poll for display updates in ms.");
  EXPECT_STREQ(loc::translate("svr_param_pollcursortime", __FILE__, __LINE__, false),
               "How often to poll for cursor movement in ms.");
}

} // namespace
