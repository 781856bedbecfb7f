#include "base/os/unix/LaunchProcess.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/ForkedChild.h"

namespace {

std::string readAll(int fd) {
  std::string data;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    data.append(buf, n);
  return data;
}

TEST(forkDetached, GrandchildRunsInANewSessionWithoutLeadingItAndTheMiddleChildIsGone) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    // As a subreaper this process inherits the grandchild once the middle child is gone.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      return 10;
    int fds[2];
    if (pipe(fds) != 0)
      return 11;
    pid_t caller = getpid();
    if (os::forkDetached(nullptr)) {
      pid_t self = getpid();
      pid_t sid = getsid(0);
      pid_t report[2] = {self, sid != getsid(caller) && sid != self ? 1 : 0};
      [[maybe_unused]] ssize_t n = write(fds[1], report, sizeof(report));
      _exit(0);
    }
    if (getpid() != caller)
      _exit(12);
    close(fds[1]);
    pid_t report[2] = {0, 0};
    if (read(fds[0], report, sizeof(report)) != sizeof(report))
      return 13;
    if (report[1] != 1)
      return 14;
    int status = 0;
    if (waitpid(report[0], &status, 0) != report[0] || !WIFEXITED(status))
      return 15;
    // The middle child was reaped by forkDetached itself.
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD)
      return 16;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(reportExecError, WritesOneRecordAndExitsWithOne) {
  struct Case {
    std::string text;
    std::string sent;
  };
  const std::string longText(300, 'x');
  const Case cases[] = {{"execve(/nope)", "execve(/nope)"}, {longText, longText.substr(0, 255)}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testsupport::ChildEnd end = testsupport::runInChild([&]() -> int {
      close(fds[0]);
      os::reportExecError(&fds[1], ENOENT, c.text.c_str());
    });
    close(fds[1]);
    std::string record = readAll(fds[0]);
    close(fds[0]);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(record, std::string("\0\0\0\x02", 4) + static_cast<char>(c.sent.size()) + c.sent);
  }
}

TEST(ensureStdFds, ClosedStandardDescriptorsBecomeNullDevicesAndNothingElseIsTouched) {
  struct Case {
    std::vector<int> closed;
  };
  for (const Case& c : {Case{{2}}, Case{{0, 2}}, Case{{0, 1, 2}}, Case{{}}}) {
    testsupport::ChildEnd end = testsupport::runInChild([&] {
      struct stat null;
      if (stat("/dev/null", &null) != 0)
        return 10;
      int kept = dup(1);
      for (int fd : c.closed)
        close(fd);
      os::ensureStdFds();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat info;
        if (fstat(fd, &info) != 0 || fcntl(fd, F_GETFD) != 0)
          return 20 + fd;
        bool wasClosed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (wasClosed && info.st_rdev != null.st_rdev)
          return 30 + fd;
      }
      // No extra descriptor is left open.
      int next = dup(0);
      return next == kept + 1 ? 0 : 40;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << c.closed.size() << " closed: " << end.code;
  }
}

} // namespace
