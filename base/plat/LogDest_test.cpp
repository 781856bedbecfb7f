/*
 * Checks the registry that named destinations join when built and leave when destroyed, using
 * destinations that discard their lines.
 */
#include "base/plat/LogDest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plat {
namespace {

struct NullDest : LogDest {
  using LogDest::LogDest;
  void write(int, const char*, const char*) override {}
};

TEST(LogDest, FindIgnoresCaseAndUnnamedDestinationsAreNotListed) {
  NullDest unnamed(nullptr);
  NullDest first("testdest-first");
  NullDest second("TestDest-Second");
  EXPECT_EQ(&first, LogDest::find("TESTDEST-FIRST"));
  EXPECT_EQ(&second, LogDest::find("testdest-second"));
  EXPECT_EQ(nullptr, LogDest::find("testdest-nobody"));
  EXPECT_EQ(nullptr, LogDest::find(nullptr));
  EXPECT_EQ(INT_MAX, first.level);

  char* text = nullptr;
  size_t size = 0;
  // The memory stream's text and size are valid only after a flush or close, hence the fclose
  // before they are read.
  FILE* out = open_memstream(&text, &size);
  LogDest::printNames(out);
  fclose(out);
  std::string names(text, size);
  free(text);
  // The later destination is listed first; searching tolerates other registered names around the
  // pair.
  EXPECT_NE(std::string::npos, names.find("  TestDest-Second\n  testdest-first\n")) << names;
}

TEST(LogDest, DestroyedDestinationLeavesTheRegistry) {
  NullDest kept("testdest-kept");
  {
    // The inner block ends this destination's life before the lookups below.
    NullDest gone("testdest-gone");
    EXPECT_EQ(&gone, LogDest::find("testdest-gone"));
  }
  EXPECT_EQ(nullptr, LogDest::find("testdest-gone"));
  EXPECT_EQ(&kept, LogDest::find("testdest-kept"));
}

} // namespace
} // namespace plat
