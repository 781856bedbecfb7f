/*
 * Compares what the kernel records about a System V segment, read with shmctl, with a marker file
 * named after the segment's id. Forked children play the receiver, another user or a creator that
 * dies, because attach counts, permissions and lifetime belong to processes. A segment reaches a
 * receiver as descriptor bytes, made by describe and turned back into an attachment by receive.
 * The cases that switch to another user need the privilege to do so.
 */
#include "base/plat/unix/SharedMemSysV.h"

#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/plat/Exception.h"
#include "testsupport/AppTempDir.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/SharedMemWire.h"

namespace {

using plat::SharedMem;
using plat::SharedMemDescriptor;
using plat::SharedMemSysV;
using testsupport::BackgroundChild;
using testsupport::describe;
using testsupport::receive;

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The segment's status; shm_perm.mode 0 when it does not exist.
shmid_ds statOf(int id) {
  shmid_ds ds = {};
  // Any failure gives the zeroed status, a denied read included, so mode 0 does not tell a removed
  // segment from an unreadable one.
  if (shmctl(id, IPC_STAT, &ds) != 0)
    ds = {};
  return ds;
}

class SharedMemSysVTest : public ::testing::Test {
protected:
  std::string markerOf(int id) const { return markers + "/" + std::to_string(id); }

  testsupport::AppTempDir app;
  // Initialised from app, so app has to stay declared before it.
  std::string markers = app / "shm/SysV";
};

TEST_F(SharedMemSysVTest, CreatedSegmentIsAttachedAgainFromItsDescriptorInAnotherProcess) {
  auto segment = std::make_unique<SharedMemSysV>(1 << 20, nullptr);
  // Copied out because the checks after segment.reset() still need the id.
  int id = segment->shmid;
  shmid_ds ds = statOf(id);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_nattch, 1u);
  EXPECT_TRUE(exists(markerOf(id)));

  std::string descriptor = describe(*segment);
  std::string idBytes = {char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  // Kind 1, then size 1 << 20 = 0x00100000 as 00 10 00 00, then the id, high byte first. The
  // explicit length 5 keeps the NUL bytes, which would otherwise end the literal.
  EXPECT_EQ(descriptor, std::string("\x01\0\x10\0\0", 5) + idBytes);
  auto* bytes = static_cast<unsigned char*>(segment->data);
  // 251 does not divide the page size, so neighbouring pages start with different values: offset
  // 4096 holds 80, not 0. The last byte becomes 148, which differs from the 'R' the child writes
  // there.
  for (int i = 0; i < segment->size; ++i)
    bytes[i] = static_cast<unsigned char>(i % 251);

  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // The child inherits the parent's attachment through fork, so bytes is valid here and can be
    // compared with the new mapping. Exit code 1 means wrong size or contents, 2 a segment or
    // marker lost on detach.
    std::unique_ptr<SharedMem> copy = receive(descriptor);
    if (copy->size != 1 << 20 || memcmp(copy->data, bytes, copy->size) != 0)
      return 1;
    static_cast<unsigned char*>(copy->data)[copy->size - 1] = 'R';
    copy.reset();
    // The receiver detached without removing anything.
    return statOf(id).shm_perm.mode != 0 && exists(markerOf(id)) ? 0 : 2;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(bytes[(1 << 20) - 1], 'R');

  segment.reset();
  EXPECT_EQ(statOf(id).shm_perm.mode, 0u);
  EXPECT_FALSE(exists(markerOf(id)));
}

TEST_F(SharedMemSysVTest, SegmentMarkedForRemovalStaysUsableUntilTheLastDetach) {
  auto segment = std::make_unique<SharedMemSysV>(4096, nullptr);
  int id = segment->shmid;
  std::string descriptor = describe(*segment);
  // On Linux a segment under IPC_RMID keeps its id until the last detach and can still be attached
  // by it, which the child below relies on.
  segment->removeWhenDetached();
  EXPECT_FALSE(exists(markerOf(id)));
  EXPECT_NE(statOf(id).shm_perm.mode & SHM_DEST, 0u);

  static_cast<char*>(segment->data)[0] = 'C';
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    std::unique_ptr<SharedMem> copy = receive(descriptor);
    return static_cast<char*>(copy->data)[0] == 'C' ? 0 : 1;
  });
  EXPECT_EQ(end.code, 0);

  segment.reset();
  EXPECT_EQ(statOf(id).shm_perm.mode, 0u);
}

TEST_F(SharedMemSysVTest, SegmentIsHandedToTheGivenOwner) {
  uid_t owner = testsupport::unusedUid;
  ipc_perm perms = {};
  perms.uid = owner;
  perms.gid = owner;
  perms.mode = 0600;
  SharedMemSysV segment(4096, &perms);
  shmid_ds ds = statOf(segment.shmid);
  EXPECT_EQ(ds.shm_perm.uid, owner);
  EXPECT_EQ(ds.shm_perm.gid, owner);
  // Handing the segment over changes uid and gid; the creator's uid stays on record.
  EXPECT_EQ(ds.shm_perm.cuid, geteuid());

  std::string descriptor = describe(segment);
  auto attachAs = [&](uid_t uid) {
    return testsupport::runAsUser(uid, uid, [&] {
      try {
        receive(descriptor);
        return 0;
      } catch (plat::SystemException& e) {
        // 1 is the expected refusal, 2 any other system error. 12 is the length of "shmat failed".
        return e.errorCode == EACCES && strncmp(e.message, "shmat failed", 12) == 0 ? 1 : 2;
      }
    });
  };
  EXPECT_EQ(attachAs(owner).code, 0);
  // Mode 0600 grants nothing to others, so a uid that is neither owner nor creator gets EACCES.
  EXPECT_EQ(attachAs(owner + 1).code, 1);
}

TEST_F(SharedMemSysVTest, ReceiverChecksTheAnnouncedSize) {
  SharedMemSysV segment(4096, nullptr);
  SharedMemDescriptor d;
  d.kind = SharedMemDescriptor::SysV;
  d.shmid = segment.shmid;
  // One byte more than the segment holds, the smallest excess that has to be refused.
  d.size = 4097;
  try {
    SharedMemSysV larger(d);
    ADD_FAILURE();
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "invalid shared memory size");
  }
  EXPECT_EQ(statOf(segment.shmid).shm_nattch, 1u) << "the failed receiver detached again";
  // Announcing less than the segment holds is accepted, and this attachment adds to the creator's:
  // 1 + 1 = 2.
  d.size = 100;
  SharedMemSysV smaller(d);
  EXPECT_EQ(smaller.data != nullptr, true);
  EXPECT_EQ(statOf(segment.shmid).shm_nattch, 2u);
}

TEST_F(SharedMemSysVTest, CleanUpRemovesOnlyUnusedSegmentsOfDeadCreatorsOfOurOwn) {
  std::filesystem::create_directories(markers);
  auto mark = [&](int id) { close(open(markerOf(id).c_str(), O_WRONLY | O_CREAT, 0600)); };
  auto makeSegment = [] {
    // Replaces the state copied by fork, so the child does not build on what this process had set
    // up.
    SharedMem::state = {};
    // The object is never deleted, so no destructor removes the segment or its marker before the
    // kill.
    return std::to_string((new SharedMemSysV(4096, nullptr))->shmid);
  };
  // Made and left attached by a process that was then killed.
  BackgroundChild killed(makeSegment);
  killed.kill();
  int dead = std::stoi(killed.result);
  // Also of a killed process, but this process still has it attached.
  BackgroundChild killedInUse(makeSegment);
  killedInUse.kill();
  int inUse = std::stoi(killedInUse.result);
  // A System V segment outlives its last detach unless it is marked for removal, so it can still
  // be attached after its creator's death.
  void* attached = shmat(inUse, nullptr, 0);
  ASSERT_NE(attached, reinterpret_cast<void*>(-1));
  // Made by a live process that has not attached it yet.
  BackgroundChild creating([&] {
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    mark(id);
    return std::to_string(id);
  });
  int unattached = std::stoi(creating.result);
  // Another user's segment under an id that once was ours: ids are reused system-wide.
  BackgroundChild other([&] {
    // The group goes first: once the uid is dropped, the right to change the gid is gone. A result
    // of "!" makes std::stoi throw below, which fails the test.
    if (setresgid(testsupport::unusedUid, testsupport::unusedUid, testsupport::unusedUid) != 0 ||
        setresuid(testsupport::unusedUid, testsupport::unusedUid, testsupport::unusedUid) != 0)
      return std::string("!");
    return std::to_string(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600));
  });
  other.kill();
  int foreign = std::stoi(other.result);
  mark(foreign);
  int gone = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  shmctl(gone, IPC_RMID, nullptr);
  mark(gone);
  // 12abc starts with digits, so parsing only a prefix would mistake it for segment 12.
  std::vector<std::string> notIds = {markers + "/12abc", markers + "/abc"};
  for (const std::string& path : notIds)
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));

  testsupport::ChildEnd end = testsupport::runInChild([&] {
    SharedMem::state = {};
    SharedMemSysV mine(4096, nullptr);
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);

  // Of these segments only dead is removed: inUse is kept by its attachment, unattached by its
  // live creator, foreign by its owner. The markers of foreign and gone go, as neither stands for
  // a segment of this user.
  EXPECT_EQ(statOf(dead).shm_perm.mode, 0u);
  EXPECT_FALSE(exists(markerOf(dead)));
  EXPECT_NE(statOf(inUse).shm_perm.mode, 0u);
  EXPECT_TRUE(exists(markerOf(inUse)));
  EXPECT_NE(statOf(unattached).shm_perm.mode, 0u);
  EXPECT_TRUE(exists(markerOf(unattached)));
  EXPECT_NE(statOf(foreign).shm_perm.mode, 0u) << "another user's segment was removed";
  EXPECT_FALSE(exists(markerOf(foreign)));
  EXPECT_FALSE(exists(markerOf(gone)));
  for (const std::string& path : notIds)
    EXPECT_TRUE(exists(path)) << path;

  shmdt(attached);
  // dead should be gone by now, and IPC_RMID on it then fails without effect. Listing it avoids a
  // leak when an expectation above failed.
  for (int id : {dead, inUse, unattached, foreign})
    shmctl(id, IPC_RMID, nullptr);
}

} // namespace
