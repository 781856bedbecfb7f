/*
 * Checks the KEY=value parser on text in memory, the two file readers on files in a temporary
 * directory, and the whole lookup on the machine that runs the tests.
 */
#include "base/plat/unix/osRelease.h"

#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/rdr/MemInStream.h"
#include "testsupport/TempDir.h"

namespace {

TEST(OsRelease, Entries) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;  // null: no value
  };
  // Single quotes keep the backslash in deb\"ian; double quotes drop it before a quote but keep it
  // before n. An unclosed or lone quote still yields the key but a null value, while X="" yields
  // an empty string.
  for (Case c : {Case{"NAME=\"Debian GNU/Linux\"", "NAME", "Debian GNU/Linux"},
                 Case{"ID='deb\\\"ian'", "ID", "deb\\\"ian"},
                 Case{"PRETTY=\"say \\\"hi\\\" \\n\"", "PRETTY", "say \"hi\" \\n"},
                 Case{"VERSION_ID=12", "VERSION_ID", "12"}, Case{"X=\"open", "X", nullptr},
                 Case{"X=\"\"", "X", ""}, Case{"X=\"", "X", nullptr}, Case{"no equals sign", "no equals sign", nullptr}}) {
    std::string text = std::string(c.line) + "\n";
    rdr::MemInStream in(text.data(), static_cast<int>(text.size()));
    plat::DString line;
    char* value = os::readOsReleaseEntry(in, line);
    EXPECT_STREQ(line.str(), c.key) << c.line;
    if (c.value) {
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(value, nullptr) << c.line;
    }
  }
}

TEST(OsRelease, ReleaseFile) {
  testsupport::TempDir dir;
  plat::DString out;
  std::string path = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  ASSERT_TRUE(os::readReleaseFile(out, path.c_str(), "NAME", "VERSION_ID"));
  EXPECT_STREQ(out.str(), "Debian GNU/Linux 12");
  // A marker, to show that neither a missing key nor a missing file touches out.
  out = plat::DString("unchanged");
  EXPECT_FALSE(os::readReleaseFile(out, path.c_str(), "NAME", "NO_SUCH_KEY"));
  EXPECT_FALSE(os::readReleaseFile(out, (dir / "missing").c_str(), "NAME", "VERSION_ID"));
  EXPECT_STREQ(out.str(), "unchanged");
}

TEST(OsRelease, ReleaseText) {
  testsupport::TempDir dir;
  struct Case {
    const char* firstLine;
    const char* distName;
    const char* expected;  // null: false
  };
  // The bare "12.5" succeeds only when there is a name to put before it.
  for (Case c : {Case{"CentOS release 6.5 (Final)", nullptr, "CentOS 6.5"},
                 Case{"Gentoo Base System release 2.14", nullptr, "Gentoo Base System 2.14"},
                 Case{"12.5", "debian", "Debian 12.5"}, Case{"12.5", nullptr, nullptr},
                 Case{"Fedora (Rawhide)", nullptr, "Fedora"}, Case{"", "debian", nullptr}}) {
    // The second line must not show up in any result, as only the first is read.
    std::string path = dir.write("release", std::string(c.firstLine) + "\nsecond line\n");
    plat::DString out;
    bool found = os::readReleaseText(out, path.c_str(), c.distName);
    EXPECT_EQ(found, c.expected != nullptr) << c.firstLine;
    if (c.expected) {
      EXPECT_STREQ(out.str(), c.expected);
    }
  }
  plat::DString out;
  // One character over the limit of 1024. A shorter line like this would pass as a bare version
  // and give true.
  std::string longLine = dir.write("long", std::string(1025, 'x') + "\n");
  EXPECT_FALSE(os::readReleaseText(out, longLine.c_str(), "debian"));
}

TEST(OsRelease, ThisMachineIsDescribed) {
  // Holds only on a Debian-like machine, as the real /etc is read.
  plat::String description = os::getOsDescription();
  ASSERT_FALSE(description.isNull());
  EXPECT_TRUE(os::isDebianLike());
}

} // namespace
