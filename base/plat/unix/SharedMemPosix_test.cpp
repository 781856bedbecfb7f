/*
 * Tests POSIX blocks through their whole life: creation, mapping from a descriptor, refusal of bad
 * descriptors, and removal by owner or clean-up. Forked children stand in for the other processes,
 * since locks, process ids and the once-per-process flag have to be seen from outside the creator.
 * The fixture supplies an application temporary directory and derives from it the names that
 * blocks and markers must have. Tests that depend on sequence numbers or on a fresh clean-up reset
 * SharedMem::state first.
 */
#include "base/plat/unix/SharedMemPosix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "base/plat/unix/LockFile.h"
#include "base/plat/unix/SharedMemSysV.h"
#include "base/rdr/MemInStream.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SharedMemWire.h"
#include "testsupport/TempDir.h"

namespace {

using plat::SharedMem;
using plat::SharedMemDescriptor;
using plat::SharedMemPosix;
using testsupport::BackgroundChild;
using testsupport::describe;
using testsupport::receive;

// Tests whether the name can still be opened; a segment that is unlinked but still mapped
// somewhere counts as gone.
bool shmExists(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0)
    close(fd);
  return fd >= 0;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The same probe that the clean-up uses to decide whether a marker is in use.
bool lockedByAnother(const std::string& path) {
  return os::LockFile(path.c_str(), "", true, true).fd != -1;
}

class SharedMemPosixTest : public ::testing::Test {
protected:
  std::string blockName(int64_t seq, pid_t pid = getpid()) const {
    return "/" + app.pathComp + "-" + std::to_string(pid) + "-" + std::to_string(seq);
  }
  // The name brings its own leading "/", so no separator is added.
  std::string markerOf(const std::string& name) const { return markers + name; }

  testsupport::AppTempDir app;
  // Initialised from app, so it must stay declared after it.
  std::string markers = app / "shm/Posix";
};

TEST_F(SharedMemPosixTest, CreatedBlockIsMappedAgainFromItsDescriptorInAnotherProcess) {
  // Makes the next block number 1 and lets the clean-up run again, whatever tests ran before in
  // this process.
  SharedMem::state = {};
  std::filesystem::create_directories(markers);
  chmod(markers.c_str(), 0755);

  std::unique_ptr<SharedMemPosix> block = SharedMemPosix::create(1 << 20);
  std::string name = blockName(1);
  EXPECT_EQ(block->path.get(), name);
  EXPECT_EQ(block->seq, 1);
  struct stat st;
  ASSERT_EQ(fstat(block->fd.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(modeOf(markerOf(name))));
  EXPECT_EQ(modeOf(markerOf(name)) & 0777, 0600u);
  EXPECT_EQ(modeOf(markers) & 0777, 0700u) << "an existing marker folder is made private";

  auto* bytes = static_cast<unsigned char*>(block->data);
  // 251 does not divide the page size, so a mapping displaced by a page shows up: byte 4096 holds
  // 80, not 0.
  for (int i = 0; i < block->size; ++i)
    bytes[i] = static_cast<unsigned char>(i % 251);
  std::string descriptor = describe(*block);
  // The fixed fields take 18 bytes: kind 1, size 4, name length 4, isFile 1 and offset 8.
  EXPECT_EQ(descriptor.size(), 18 + name.size());

  // The child inherits the parent's mapping through fork, so it can compare its own new mapping
  // with bytes directly. Its exit code tells which step failed.
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    if (!lockedByAnother(markerOf(name)))
      return 1;
    {
      std::unique_ptr<SharedMem> copy = receive(descriptor);
      if (copy->size != 1 << 20 || memcmp(copy->data, bytes, copy->size) != 0)
        return 2;
      static_cast<unsigned char*>(copy->data)[copy->size - 1] = 'R';
    }
    // A receiver removes neither the name nor the marker.
    return shmExists(name) && exists(markerOf(name)) ? 0 : 3;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The child wrote this byte through its own mapping, so seeing it here proves that both share
  // the same memory.
  EXPECT_EQ(bytes[(1 << 20) - 1], 'R');

  block.reset();
  EXPECT_FALSE(shmExists(name));
  EXPECT_FALSE(exists(markerOf(name)));
}

// The number is taken in the base constructor, before anything can fail: the failed System V
// segment uses 1, the next block 2, the failed empty block 3 and the last one 4.
TEST_F(SharedMemPosixTest, EveryAttemptTakesASequenceNumber) {
  SharedMem::state = {};
  try {
    plat::SharedMemSysV failed(0, nullptr);
    ADD_FAILURE();
  } catch (plat::SystemException& e) {
    EXPECT_STREQ(e.message, "shmget(0) failed: Invalid argument (22)");
  }
  SharedMemPosix second(4096);
  EXPECT_EQ(second.path.get(), blockName(2));
  // ftruncate accepts size 0 but mmap does not, so the failure comes after the segment was made
  // and the checks below exercise its removal.
  EXPECT_THROW(SharedMemPosix(0), plat::SystemException);
  EXPECT_FALSE(shmExists(blockName(3))) << "a failed creation leaves nothing behind";
  EXPECT_FALSE(exists(markerOf(blockName(3))));
  EXPECT_EQ(SharedMemPosix(4096).seq, 4);
}

TEST_F(SharedMemPosixTest, ReceiverMapsFromAnOffsetInsideAPage) {
  long page = sysconf(_SC_PAGESIZE);
  SharedMemPosix block(3 * page);
  auto* bytes = static_cast<unsigned char*>(block.data);
  for (int i = 0; i < block.size; ++i)
    bytes[i] = static_cast<unsigned char>(i % 251);

  SharedMemDescriptor at;
  at.path = block.path;
  at.size = 200;
  // One page and 100 bytes in: the mapping must start at the second page, with data 100 bytes
  // after its start.
  at.offset = page + 100;
  {
    SharedMemPosix part(at);
    EXPECT_EQ(part.pageOffset, 100);
    EXPECT_EQ(memcmp(part.data, bytes + page + 100, 200), 0);
    static_cast<unsigned char*>(part.data)[0] = 'P';
  }
  EXPECT_EQ(bytes[page + 100], 'P');
  // Read after part is gone, this shows that a receiver's release() neither unmaps nor clears the
  // creator's memory. Only the byte before it was overwritten.
  EXPECT_EQ(bytes[page + 101], (page + 101) % 251) << "the block outlives its receiver";

  testsupport::TempDir tmp;
  std::string file = tmp.write("frame", std::string(2 * page, 'f'));
  {
    SharedMemPosix region(file.c_str(), page + 1, 10);
    EXPECT_TRUE(region.isFile);
    EXPECT_EQ(memcmp(region.data, "ffffffffff", 10), 0);
    memcpy(region.data, "0123456789", 10);
    std::string descriptor = describe(region);
    rdr::MemInStream in(descriptor.data(), descriptor.size());
    SharedMemDescriptor read = SharedMemDescriptor::read(in);
    EXPECT_TRUE(read.isFile);
    EXPECT_EQ(read.offset, static_cast<uint64_t>(page + 1));
    EXPECT_EQ(read.path.get(), file);
  }
  // Reading the file back shows that the region writes through to the file and at the right
  // offset.
  EXPECT_EQ(testsupport::readFile(file).substr(page + 1, 10), "0123456789");
}

TEST_F(SharedMemPosixTest, ReceiverRefusesWhatDoesNotLieInsideTheObject) {
  long page = sysconf(_SC_PAGESIZE);
  SharedMemPosix block(3 * page);
  // With 4096-byte pages the block has 12288 bytes. The cases are one byte too many, a start
  // exactly at the end, an offset whose sum with the size would wrap to 89, and a size far too
  // large. Size 0 passes the bounds check and is refused by mmap instead.
  struct Case {
    int size;
    uint64_t offset;
    const char* message;
  } cases[] = {
      {static_cast<int>(3 * page + 1), 0, "invalid shared memory size"},
      {1, static_cast<uint64_t>(3 * page), "invalid shared memory size"},
      {100, UINT64_MAX - 10, "invalid shared memory size"},
      {INT_MAX, 0, "invalid shared memory size"},
      {0, 0, "mmap failed: Invalid argument (22)"},
  };
  for (const Case& c : cases) {
    SharedMemDescriptor d;
    d.path = block.path;
    d.size = c.size;
    d.offset = c.offset;
    try {
      SharedMemPosix part(d);
      ADD_FAILURE() << "mapped " << c.size << " at " << c.offset;
    } catch (plat::Exception& e) {
      EXPECT_STREQ(e.message, c.message);
    }
  }

  struct Named {
    const char* name;
    int err;
  } names[] = {{"/qivt-never-made", ENOENT}, {"/../etc/passwd", EINVAL}, {"", EINVAL}};
  // These fail on opening, before any size is looked at, so the error code is that of shm_open.
  for (const Named& n : names) {
    SharedMemDescriptor d;
    d.path = n.name;
    d.size = 16;
    try {
      SharedMemPosix part(d);
      ADD_FAILURE() << "mapped " << n.name;
    } catch (plat::SystemException& e) {
      EXPECT_EQ(e.errorCode, n.err) << n.name;
      // 20 is the length of the expected text, so only the start of the message is compared.
      EXPECT_EQ(strncmp(e.message, "open/shm_open failed", 20), 0) << e.message;
    }
  }
}

TEST_F(SharedMemPosixTest, CleanUpRemovesOnlyTheBlocksOfDeadProcesses) {
  auto makeBlock = [] {
    SharedMem::state = {};
    // release() gives up ownership without destroying the block, so the segment and its locked
    // marker stay in place while the child lives. With the state reset, each child's block is
    // number 1.
    return std::string(SharedMemPosix::create(4096).release()->path.get());
  };
  BackgroundChild killed(makeBlock);
  BackgroundChild alive(makeBlock);
  pid_t killedPid = killed.pid;
  // The second child is started before this kill because its own creation also runs a clean-up,
  // which would remove the block of a process already dead.
  killed.kill();
  std::string dead = killed.result, live = alive.result;
  ASSERT_EQ(dead, blockName(1, killedPid));
  ASSERT_TRUE(shmExists(dead) && exists(markerOf(dead)));

  // A marker is made before it is locked: while the process that its name carries runs, an
  // unlocked marker is one in between and must survive.
  std::string between = blockName(99);
  int fd = shm_open(between.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  close(open(markerOf(between).c_str(), O_WRONLY | O_CREAT, 0600));
  // An unlocked marker whose name carries no process is judged by its lock alone.
  std::string stray = markers + "/stray";
  close(open(stray.c_str(), O_WRONLY | O_CREAT, 0600));

  std::string later = markers + "/later";
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // The child inherits the parent's flags through fork; without the reset its first creation
    // might skip the clean-up.
    SharedMem::state = {};
    SharedMemPosix first(4096);
    // An unlocked marker without a process id would be removed by a second clean-up, so its
    // survival shows that none ran.
    close(open(later.c_str(), O_WRONLY | O_CREAT, 0600));
    SharedMemPosix second(4096);
    return exists(later) ? 0 : 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "the clean-up runs once per process";

  EXPECT_FALSE(shmExists(dead));
  EXPECT_FALSE(exists(markerOf(dead)));
  EXPECT_FALSE(exists(stray));
  EXPECT_TRUE(shmExists(live));
  EXPECT_TRUE(lockedByAnother(markerOf(live)));
  EXPECT_TRUE(shmExists(between));
  EXPECT_TRUE(exists(markerOf(between)));

  // A killed child cannot remove its segment, and the hand-made one has no owner object, so both
  // names are unlinked here.
  alive.kill();
  shm_unlink(live.c_str());
  shm_unlink(between.c_str());
}

TEST_F(SharedMemPosixTest, LinkPlantedAtTheMarkerIsRefused) {
  { SharedMemPosix first(4096); }  // makes the marker folder
  testsupport::TempDir tmp;
  std::string target = tmp.write("target", "keep");
  // Read after the first block took its number, so this is the name that the next constructor will
  // use.
  std::string next = blockName(SharedMem::state.nextSeq);
  ASSERT_EQ(symlink(target.c_str(), markerOf(next).c_str()), 0);
  try {
    SharedMemPosix block(4096);
    ADD_FAILURE() << "a link was followed";
  } catch (plat::SystemException& e) {
    EXPECT_EQ(e.errorCode, ELOOP);
  }
  // The segment already existed when its marker was refused, so this checks that the constructor
  // removed it again.
  EXPECT_FALSE(shmExists(next));
  EXPECT_EQ(testsupport::readFile(target), "keep");
}

} // namespace
