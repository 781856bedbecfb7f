/*
 * Runs the file input stream against real files in a temporary directory. One test reads a file to
 * its end and tries a rewind on the way; the other moves one stream from no file to an adopted
 * FILE and then to a path, and opens a missing file with and without MayFail.
 */
#include "base/rdr/FileInStream.h"

#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/rdr/Exceptions.h"
#include "testsupport/TempDir.h"

namespace {

TEST(FileInStream, ReadsToEndOfFileAndCannotRewind) {
  testsupport::TempDir tmp;
  std::string path = tmp.write("in", std::string("\x01\x02\x03\x04xy", 6));
  rdr::FileInStream in(path.c_str());
  in.setCheckpoint();
  EXPECT_EQ(0x01020304u, in.readU32());
  EXPECT_EQ('x', in.readU8());
  try {
    in.rewindToCheckpoint();
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ("Attempt to rewind a non-rewindable stream", e.message);
  }
  // The refused rewind threw before it touched the read position, so the next byte is still the
  // one after 'x'.
  EXPECT_EQ('y', in.readU8());
  try {
    in.readU8();
    ADD_FAILURE();
  } catch (rdr::EndOfStream& e) {
    EXPECT_STREQ("End of file", e.message);
    EXPECT_STREQ("EndOfStream", e.type);
  }
}

TEST(FileInStream, OpensAdoptsAndRetargets) {
  testsupport::TempDir tmp;
  std::string a = tmp.write("a", "A"), b = tmp.write("b", "B");
  rdr::FileInStream in(nullptr);
  EXPECT_EQ(nullptr, in.file.file);
  in.open(fopen(a.c_str(), "re"), true);
  EXPECT_EQ('A', in.readU8());
  in.open(b.c_str(), 0);
  EXPECT_EQ('B', in.readU8());
  EXPECT_THROW(rdr::FileInStream((tmp / "missing").c_str()), plat::SystemException);
  rdr::FileInStream quiet((tmp / "missing").c_str(), plat::FilePtr::MayFail);
  EXPECT_EQ(nullptr, quiet.file.file);
}

} // namespace
