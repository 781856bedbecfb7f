/*
 * Checks when bytes reach the file and how a failed write shows itself, using a temporary
 * directory and the /dev/full device, which refuses every write with ENOSPC.
 */
#include "base/rdr/FileOutStream.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/TempDir.h"

using testsupport::readFile;

namespace {

TEST(FileOutStream, DestructorWritesWhatIsBuffered) {
  testsupport::TempDir tmp;
  std::string path = tmp / "out";
  {
    rdr::FileOutStream out(path.c_str());
    out.writeBytes(std::string(100, 'a').data(), 100);
    // An empty file at this point shows that the 100 bytes are still in memory, so the later check
    // really tests the destructor.
    EXPECT_EQ("", readFile(path));
  }
  EXPECT_EQ(std::string(100, 'a'), readFile(path));
  {
    rdr::FileOutStream out(path.c_str(), plat::FilePtr::Append);
    out.writeU16(0x4243);
  }
  EXPECT_EQ(std::string(100, 'a') + "BC", readFile(path));
}

TEST(FileOutStream, WriteFailureThrowsAndDestructorSwallowsIt) {
  rdr::FileOutStream out("/dev/full");
  // Without stdio's own buffer the device's error comes back from fwrite() itself instead of at a
  // later fflush() or fclose().
  setvbuf(out.file.file, nullptr, _IONBF, 0);
  out.writeU8(1);
  try {
    out.flush();
    ADD_FAILURE();
  } catch (plat::SystemException& e) {
    EXPECT_EQ(ENOSPC, e.errorCode);
    EXPECT_STREQ("writing to file failed: No space left on device (28)", e.message);
  }
  out.writeU8(2);  // left for the destructor, whose failure is dropped
}

} // namespace
