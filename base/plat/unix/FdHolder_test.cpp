/*
 * Checks on a real pipe, with one end owned and one borrowed, that only the owned end gets closed.
 */
#include "base/plat/unix/FdHolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(FdHolder, ClosesOnlyWhatItOwns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    plat::FdHolder owned(fds[0]);
    plat::FdHolder borrowed(fds[1], false);
    borrowed.reset(-1);
    EXPECT_TRUE(isOpen(fds[1]));
    EXPECT_FALSE(borrowed.owned) << "reset keeps the owned flag";

    plat::FdHolder moved(std::move(owned));
    EXPECT_EQ(owned.fd, -1);
    EXPECT_EQ(moved.fd, fds[0]);
    moved.reset(moved.fd);
    EXPECT_TRUE(isOpen(fds[0])) << "holding the same descriptor again does not close it";
  }
  // The destructor of moved closed this end; owned, emptied by the move, held -1.
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_TRUE(isOpen(fds[1]));
  close(fds[1]);
}

} // namespace
