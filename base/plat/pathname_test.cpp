/*
 * Checks the path functions with tables of input and expected text, plus null input where the
 * function accepts it. The expected strings fix the edge cases callers can meet: the root, paths
 * that climb above their start, and names made only of dots.
 */
#include "base/plat/pathname.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(PathName, NormalisedPath) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"},        {"a/..", "."},      {"../a/../../b", "../../b"},
      {"./", "."},            {"//", "/"},              {"", "."},          {"/./", "/"},
      {"a/b/../../c", "c"},   {"../..", "../.."},       {"/../a", "/a"},    {"/", "/"},
      {".", "."},             {"..", ".."},             {"a/../..", ".."},  {"/a/b/..", "/a"},
      {"...", "..."},         {"a/..b/.c", "a/..b/.c"}, {"//x//", "/x"},    {"a/./../b/../..", ".."},
  };
  // In "a/./../b/../.." the first two ".." cancel "a" and "b", and the third has nothing left to
  // cancel, so it stays. "..." and "..b" are ordinary names.
  for (const Case& c : cases)
    EXPECT_STREQ(normalisedPath(c.path).buf, c.normal) << '"' << c.path << '"';
  EXPECT_STREQ(normalisedPath(nullptr).buf, ".");
}

TEST(PathName, DirAndBaseName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"a", ".", "a"},          {"../..", "../../..", "."}, {"/", "/", "/"},
      {"/a/b", "/a", "b"},      {"/a", "/", "a"},           {".", "..", "."},
      {"..", "../..", "."},     {"a/..", "..", "."},        {"a/b/", "a", "b"},
      {"x//y/./z", "x/y", "z"}, {"/a/../b/", "/", "b"},
  };
  // Both functions see the normal form: "a/.." counts as ".", so its parent is ".." and its base
  // name ".", while "/a/../b/" counts as "/b".
  for (const Case& c : cases) {
    EXPECT_STREQ(dirName(c.path).buf, c.dir) << c.path;
    EXPECT_STREQ(baseName(c.path, nullptr).buf, c.base) << c.path;
  }
}

TEST(PathName, BaseNameSuffix) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* base;
  } cases[] = {
      {"/opt/x/agent.EXE", ".exe", "agent"},
      {"x.exe", "x.exe", "x.exe"},
      {"x.exe", ".bin", "x.exe"},
      {"/var/log/a.log", ".log", "a"},
      {"/", ".exe", "/"},
  };
  // "x.exe" stays whole when the suffix is equally long, and "/" is returned without looking at
  // the suffix.
  for (const Case& c : cases)
    EXPECT_STREQ(baseName(c.path, c.suffix).buf, c.base) << c.path;
}

TEST(PathName, RootAndAbsoluteTests) {
  EXPECT_TRUE(isAbsolutePath("/a"));
  EXPECT_FALSE(isAbsolutePath("a/"));
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath(nullptr));
  EXPECT_FALSE(isNotRootPath("/"));
  // The root test compares the text as given, so "//" is not the root here although normalisedPath
  // would turn it into "/".
  for (const char* path : {"//", "/a", "", "."})
    EXPECT_TRUE(isNotRootPath(path)) << path;
  EXPECT_STREQ(skipLeadingSlashes("///a/b"), "a/b");
  EXPECT_STREQ(skipLeadingSlashes("a"), "a");
  EXPECT_EQ(skipLeadingSlashes(nullptr), nullptr);
}

TEST(PathName, SanitisedName) {
  struct Case {
    const char* text;
    char replacement;
    const char* expected;
  } cases[] = {
      {"my/profile\x01\x7f\t", '-', "my-profile---"},
      {"caf\xc3\xa9 ok", '-', "caf\xc3\xa9 ok"},
      {"", '-', "-"},
      {".", '-', "-"},
      {"..", '-', "--"},
      {"...", '-', "..."},
      {"..", '.', "__"},
      {"/", '.', "_"},
  };
  // ".." has two bytes and so becomes "--". With '.' as replacement the result would again name a
  // folder, so '_' steps in. The two bytes of the non-ASCII letter pass unchanged.
  for (const Case& c : cases)
    EXPECT_STREQ(sanitisedName(c.text, c.replacement).buf, c.expected) << c.text;
  EXPECT_TRUE(sanitisedName(nullptr, '-').isNull());
}

TEST(PathName, ReservedDeviceNames) {
  // The three indexes pin the table's order: four plain names, then COM1 at 4 to COM9 at 12, then
  // LPT1 at 13 to LPT9 at 21.
  EXPECT_STREQ(reservedDeviceNames[0], "CON");
  EXPECT_STREQ(reservedDeviceNames[12], "COM9");
  EXPECT_STREQ(reservedDeviceNames[21], "LPT9");
  struct Case {
    const char* name;
    int len;
  } cases[] = {
      {"nul", 3},     {"com1.txt", 4}, {"console", 0}, {"LPT9", 4}, {"Aux.", 3},
      {"com10", 0},   {"xcon", 0},     {"", 0},        {"co", 0},   {nullptr, 0},
  };
  // "Aux." matches with its dot left out of the length, whereas "console" and "com10" continue
  // with another character and give 0.
  for (const Case& c : cases)
    EXPECT_EQ(reservedDeviceNameLength(c.name), c.len) << (c.name ? c.name : "null");
}

} // namespace
} // namespace plat
