/*
 * Checks catalogue reading at three levels: single quoted strings, whole inputs held in memory,
 * and files or resources found by locale name. Inputs in memory go through readPo into a catalogue
 * for the language name xpo and are judged by the texts registered or the lines logged. The
 * registry is shared by the process, so the tests keep apart by using language names of their own.
 * The last test goes on through the locale list and translation directories to the texts a caller
 * gets.
 */
#include "base/loc/catalogueFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/loc/Localize.h"
#include "base/plat/Exception.h"
#include "base/plat/ResourceRegistry.h"
#include "base/rdr/MemInStream.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

using loc::Localize;
using Texts = std::map<std::string, std::string>;

// The texts registered under locale, which the test owns alone.
Texts catalogueOf(const char* locale) {
  // Without a catalogue the result stays empty, which equals the expectation of inputs that
  // register nothing.
  Texts texts;
  if (Localize::Catalogue* catalogue = Localize::instance().findCatalogue(locale)) {
    // Reads the stored text directly instead of through get, which would fix its form and convert
    // placeholders.
    for (const auto& [key, entry] : *catalogue)
      texts[key] = entry.translation.text;
  }
  return texts;
}

Texts readPo(const std::string& text) {
  // Dropped before each input, since texts of the case before would otherwise still be in the
  // catalogue.
  Localize::instance().languages.erase(plat::String("xpo"));
  rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
  loc::readCatalogue(in, "test.po", "xpo", Localize::instance());
  return catalogueOf("xpo");
}

TEST(CatalogueFile, EntriesAreRegisteredAtEmptyLinesAndAtTheEnd) {
  struct Case {
    const char* name;
    const char* po;
    Texts expected;
  };
  // Some results follow from the reader's state. With "msgid twice" the second msgid is refused
  // and the first stays open, so "B" goes to a. With "tab before the quote" the keyword counts but
  // the msgid stays empty, so "A" is dropped as a header would be. "keyword without blank" leaves
  // the state Idle, so the next msgid starts normally. Neither keyword of the plural entry equals
  // msgstr, so that entry is never completed.
  const Case cases[] = {
      {"header and two entries",
       "msgid \"\"\nmsgstr \"Content-Type: text/plain\"\n\n"
       "# a comment\nmsgid \"k1\"\nmsgstr \"one\"\n\nmsgid \"k2\"\nmsgstr \"two\"\n",
       {{"k1", "one"}, {"k2", "two"}}},
      {"continuations", "msgid \"k\"\n\"e\"\n\"y\"\nmsgstr \"\"\n\"text\"\n", {{"key", "text"}}},
      {"last line without line feed", "msgid \"k\"\nmsgstr \"v\"", {{"k", "v"}}},
      {"CR LF lines", "msgid \"a\"\r\nmsgstr \"A\"\r\n\r\nmsgid \"b\"\r\nmsgstr \"B\"\r\n",
       {{"a", "A"}, {"b", "B"}}},
      {"empty msgstr", "msgid \"k\"\nmsgstr \"\"\n", {{"k", ""}}},
      {"escapes", "msgid \"k\"\nmsgstr \"a\\tb\\nc\\\"\\\\\\'\\?\\a\\b\\f\\r\\v\"\n",
       {{"k", "a\tb\nc\"\\'?\a\b\f\r\v"}}},
      {"placeholders stay as text", "msgid \"k\"\nmsgstr \"%s %n %1$S\"\n",
       {{"k", "%s %n %1$S"}}},
      // A keyword line while a msgstr is open is refused, up to the next empty line.
      {"missing separator", "msgid \"a\"\nmsgstr \"A\"\nmsgid \"b\"\nmsgstr \"B\"\n\n",
       {{"a", "A"}}},
      // The empty line is refused, and the msgstr after it still completes the entry.
      {"empty line inside an entry", "msgid \"a\"\n\nmsgstr \"A\"\n", {{"a", "A"}}},
      {"no msgstr at the end", "msgid \"a\"\nmsgstr \"A\"\n\nmsgid \"b\"\n", {{"a", "A"}}},
      // What a faulty string appended before its fault stays.
      {"junk after the quote", "msgid \"a\" \nmsgstr \"A\"\n", {{"a", "A"}}},
      {"tab before the quote", "msgid \t\"a\"\nmsgstr \"A\"\n\nmsgid \"b\"\nmsgstr \"B\"\n",
       {{"b", "B"}}},
      {"unknown keyword", "msgctxt \"c\"\nmsgid \"a\"\nmsgstr \"A\"\n", {{"a", "A"}}},
      {"msgid twice", "msgid \"a\"\nmsgid \"b\"\nmsgstr \"B\"\n", {{"a", "B"}}},
      {"keyword without blank", "msgid\"a\"\nmsgid \"b\"\nmsgstr \"B\"\n", {{"b", "B"}}},
      {"plural entries are refused", "msgid \"a\"\nmsgid_plural \"as\"\nmsgstr[0] \"A\"\n", {}},
      // Outside a msgid, strings continue the msgstr, even before any keyword.
      {"continuation before any keyword", "\"x\"\nmsgid \"a\"\nmsgstr \"A\"\n", {{"a", "xA"}}},
      {"bad UTF-8 is repaired", "msgid \"k\"\nmsgstr \"a\xff\"\n", {{"k", "a\xef\xbf\xbd"}}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readPo(c.po), c.expected) << c.name;
}

TEST(CatalogueFile, FaultsAreLoggedWithTheirLineNumbers) {
  struct Case {
    const char* po;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"msgid \"a\"\nmsgstr \"A\"\nmsgid \"b\"\nmsgstr \"B\"\n\n",
       {"0|test.po:3 Bad command or string", "0|test.po:4 Bad command or string"}},
      {"msgid \"a\"\n\nmsgstr \"A\"\n", {"0|test.po:2 Expected msgstr"}},
      {"msgid \"a\"\nmsgstr \"A\"\n\nmsgid \"b\"", {"0|test.po:4 Expected msgstr"}},
      {"msgstr \"a\"\n", {"0|test.po:1 Expected msgid"}},
      {"msgid \"a\"\nmsgid \"b\"\n", {"0|test.po:2 Expected msgstr", "0|test.po:2 Expected msgstr"}},
      {"msgid \"a\" \n\t\"b\"\nmsgstr \"\\x\"\n",
       {"0|test.po:1 Junk following string data", "0|test.po:2 Bad command or string",
        "0|test.po:3 Invalid escape code"}},
      {"msgid \"k\xff\"\nmsgstr \"\xc3\"\n",
       {"0|test.po:1 Bad UTF-8 () for 'xpo' locale",
        "0|test.po:2 Bad UTF-8 (k\xef\xbf\xbd) for 'xpo' locale"}},
  };
  for (const Case& c : cases) {
    testsupport::LogRouting routing("Localize:testlog:0");
    // The returned texts are ignored; only the log lines count here.
    readPo(c.po);
    std::vector<std::string> logged = testsupport::testLog().linesOf("Localize");
    EXPECT_EQ(logged, c.lines) << c.po;
  }
}

TEST(CatalogueFile, QuotedStringsAreChecked) {
  struct Case {
    const char* text;
    const char* value;  // appended before the end or the fault
    const char* error;  // null: none
  };
  // The value column shows what survives a fault: "ab\x41" leaves ab because the run before the
  // escape was already appended. Adjacent strings on one line are not joined, so "x""y" gives x
  // and an error.
  const Case cases[] = {
      {"\"plain\"", "plain", nullptr},
      {"   \"blanks first\"", "blanks first", nullptr},
      {"\"\"", "", nullptr},
      {"\t\"x\"", "", "Junk preceding string data"},
      {"x \"x\"", "", "Junk preceding string data"},
      {"\"x\" ", "x", "Junk following string data"},
      {"\"x\"\"y\"", "x", "Junk following string data"},
      {"no quote", "", "Junk following string data"},
      {"", "", "Junk following string data"},
      {"\"open", "open", "Missing terminator"},
      {"\"ab\\", "ab", "Invalid escape at end"},
      {"\"ab\\x41\"", "ab", "Invalid escape code"},
      {"\"ab\\101\"", "ab", "Invalid escape code"},
  };
  for (const Case& c : cases) {
    plat::DString out;
    const char* error = nullptr;
    std::string message;
    try {
      loc::parsePoString(c.text, out);
    } catch (const plat::Exception& e) {
      // Copied because the exception ends with the catch block, while error is still read after
      // it.
      message = e.message;
      error = message.c_str();
    }
    EXPECT_STREQ(out.str(), c.value) << c.text;
    if (c.error)
      EXPECT_STREQ(error, c.error) << c.text;
    else
      EXPECT_EQ(error, nullptr) << c.text << ": " << message;
  }
}

TEST(CatalogueFile, ResourcesAreReadBeforeFiles) {
  // Static, so the registered bytes stay valid for the rest of the process.
  static const char po[] = "msgid \"k\"\nmsgstr \"from resource\"\n";
  EXPECT_FALSE(loc::loadResourceCatalogue("xres", Localize::instance()));
  // The size leaves out the terminating zero of the array, which is not part of the PO text.
  plat::registerResource("strings.xres.po", sizeof(po) - 1, po);
  EXPECT_TRUE(loc::loadResourceCatalogue("xres", Localize::instance()));
  EXPECT_EQ(catalogueOf("xres"), (Texts{{"k", "from resource"}}));
  EXPECT_EQ(plat::findResource("strings.other.po").data, nullptr);
}

TEST(CatalogueFile, OnlyPlainLocaleNamesBecomeFileNames) {
  testsupport::LogRouting routing("Localize:testlog:30");
  testsupport::TempDir dir;
  dir.write("strings.xdir.po", "msgid \"k\"\nmsgstr \"v\"\n");
  // This file exists, so the refusal of "xdir.x" below can only come from the dot in the name.
  dir.write("strings.xdir.x.po", "msgid \"k\"\nmsgstr \"v\"\n");
  EXPECT_TRUE(loc::loadDirCatalogue(dir.path().c_str(), "xdir", Localize::instance()));
  EXPECT_EQ(catalogueOf("xdir"), (Texts{{"k", "v"}}));
  EXPECT_FALSE(loc::loadDirCatalogue(dir.path().c_str(), "xdir.x", Localize::instance()));
  EXPECT_FALSE(loc::loadDirCatalogue(dir.path().c_str(), "x/../xdir", Localize::instance()));
  EXPECT_FALSE(loc::loadDirCatalogue(dir.path().c_str(), "xnone", Localize::instance()));
  // A folder in place of the file fails to read.
  EXPECT_EQ(mkdir((dir / "strings.xfolder.po").c_str(), 0755), 0);
  // A directory can be opened for reading but not read, so the failure comes from the stream,
  // after the open has succeeded.
  EXPECT_FALSE(loc::loadDirCatalogue(dir.path().c_str(), "xfolder", Localize::instance()));
  std::vector<std::string> logged = testsupport::testLog().linesOf("Localize");
  // The two refused names and the missing file leave no trace in the log; only the load that
  // worked and the one that failed do.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "30|Loaded strings from " + (dir / "strings.xdir.po"));
  // Only the start is compared, since the rest of the message is the reason given for the failed
  // read.
  EXPECT_EQ(logged[1].rfind("0|Error loading strings from " + (dir / "strings.xfolder.po") + ": ", 0),
            0u)
      << logged[1];
}

// A real catalogue is many times the read buffer: every entry counts, up to the last.
TEST(CatalogueFile, FilesOfAnyLengthAreReadToTheirEnd) {
  testsupport::LogRouting routing("Localize:testlog:30");
  testsupport::TempDir dir;
  std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\"\n";
  // The line feed in front of each entry makes the empty line that closes the one before. An entry
  // takes 85 to 88 bytes, so 4000 of them come to about 350,000.
  for (int i = 0; i < 4000; ++i)
    po += "\nmsgid \"key_" + std::to_string(i) + "\"\nmsgstr \"" + std::string(60, 't') + "\"\n";
  po += "\nmsgid \"last\"\nmsgstr \"the last entry\"\n";
  ASSERT_GT(po.size(), 300000u);
  std::string path = dir.write("strings.xlong.po", po);
  EXPECT_TRUE(loc::loadDirCatalogue(dir.path().c_str(), "xlong", Localize::instance()));
  Texts texts = catalogueOf("xlong");
  // The 4000 numbered keys and "last"; the header has an empty msgid and is not registered.
  EXPECT_EQ(texts.size(), 4001u);
  EXPECT_EQ(texts["key_3999"], std::string(60, 't'));
  EXPECT_EQ(texts["last"], "the last entry");
  EXPECT_EQ(testsupport::testLog().linesOf("Localize"),
            (std::vector<std::string>{"30|Loaded strings from " + path}));
}

TEST(CatalogueFile, FilesOverrideBuiltInTextsAndLaterDirectoriesWin) {
  Localize& registry = Localize::instance();
  // The English text must lose to the xl text of the same key, whether built in or from a file.
  registry.add("en", "test_po_a", "en a");
  registry.add("xl", "test_po_a", "built-in a");
  registry.add("xl", "test_po_b", "built-in b");
  registry.add("xl", "test_po_c", "built-in c");
  testsupport::TempDir first;
  testsupport::TempDir second;
  first.write("strings.xl.po", "msgid \"test_po_a\"\nmsgstr \"first a\"\n\n"
                               "msgid \"test_po_b\"\nmsgstr \"first b\"\n");
  second.write("strings.xl.po", "msgid \"test_po_b\"\nmsgstr \"second b\"\n");
  second.write("strings.xl_XL.po", "msgid \"test_po_c\"\nmsgstr \"xl_XL c\"\n");
  // The order matters: both directories have test_po_b, and the text of the second replaces that
  // of the first.
  registry.setTranslationDirs({plat::String(first.path().c_str()),
                               plat::String(second.path().c_str())});

  loc::TransMap map;
  // Brings in the files for xl_XL and also for its bare language xl, as the next three lookups
  // show.
  registry.setLocales({plat::String("xl_XL")}, &map);
  EXPECT_STREQ(loc::translate("test_po_a", nullptr, 0, false), "first a");
  EXPECT_STREQ(loc::translate("test_po_b", nullptr, 0, false), "second b");
  // The file for xl_XL wins over the built-in text of xl because the fuller locale name comes
  // first in the lookup order.
  EXPECT_STREQ(loc::translate("test_po_c", nullptr, 0, false), "xl_XL c");

  // Files are read once until the directories are set again.
  second.write("strings.xl.po", "msgid \"test_po_b\"\nmsgstr \"changed b\"\n");
  // Neither the changed file nor the repeated call has an effect, since the files for these
  // locales have been read.
  registry.setLocales({plat::String("xl_XL")}, &map);
  EXPECT_STREQ(loc::translate("test_po_b", nullptr, 0, false), "second b");
  // Setting the directories makes the next setLocales read the files again, even though the locale
  // list is the same as before.
  registry.setTranslationDirs({plat::String(second.path().c_str())});
  registry.setLocales({plat::String("xl_XL")}, &map);
  EXPECT_STREQ(loc::translate("test_po_b", nullptr, 0, false), "changed b");
}

} // namespace
