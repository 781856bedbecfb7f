/*
 * Checks the level and facility mappings directly, and the two destinations by reading back what
 * they send: from a datagram socket at a private /dev/log, from a real rsyslogd, and from a socket
 * pair in place of standard error. Those tests run in a child process, because they change
 * process-wide state such as the syslog identity, the environment, /dev or descriptor 2. Inside a
 * child each failing step returns its own code from 10 up and success returns 0, so the code the
 * parent compares tells which step failed.
 */
#include "apps/unix/qivserver-x11-serviced/LogDestSyslog.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/unix/qivserver-x11-serviced/privateDev_test_helper.h"
#include "base/plat/Configuration.h"
#include "base/plat/unix/Passwd.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

TEST(SyslogDest, SeverityAndFacility) {
  // Values on both sides of the thresholds: 5 is still severity 4 and 6 is 5; 30 is still 6 and 31
  // is 7.
  struct Level {
    int level, severity;
  } levels[] = {{-1, 3}, {0, 3}, {1, 4}, {5, 4}, {6, 5}, {10, 5}, {30, 6}, {31, 7}, {200, 7}};
  for (const Level& l : levels)
    EXPECT_EQ(os::syslogSeverity(l.level), l.severity) << l.level;
  // Names match in any case (LOCAL3 is 19 * 8 = 152). "24 " fails because the number must reach
  // the end of the text, and no name matches it either.
  struct Facility {
    const char* value;
    int facility;
  } facilities[] = {{"LOCAL3", 152}, {"local0", 128}, {"24", 24},       {"daemon", 24},
                    {"user", 8},     {"authpriv", 80}, {"1016", 1016},  {"0", 0},
                    {"25", 0},       {"2048", 0},      {"-8", 0},       {"security", 0},
                    {"24 ", 0},      {"", 0}};
  for (const Facility& f : facilities)
    EXPECT_EQ(os::syslogFacility(f.value), f.facility) << f.value;
}

// A datagram socket at /dev/log in a private /dev; -1 when that cannot be made.
int privateDevLog(const testsupport::TempDir& dir) {
  // Binds only once /dev is private; otherwise the path would be the machine's own /dev/log.
  return testsupport::privateDev(dir) ? testsupport::boundDatagramSocket("/dev/log") : -1;
}

TEST(SyslogDest, LinesCarryTheIdentityFacilityAndSeverity) {
  testsupport::TempDir dir;
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // Must be bound before the first write, which is when syslog connects. The datagrams then
    // queue in the socket, so they can be read after all three writes.
    int sock = privateDevLog(dir);
    if (sock < 0)
      return 10;
    const char* spec = os::defaultDaemonLogDest("tqivserver-x11-serviced");
    if (strcmp(spec, "*:syslog:10") != 0 || plat::LogDest::find("journal"))
      return 11;  // no systemd on this machine
    plat::LogDest* dest = plat::LogDest::find("syslog");
    if (!dest)
      return 12;
    dest->write(10, "tqivserver-x11-serviced", "Launching x");
    // The change reaches the existing destination through its callback, so the next line carries
    // 152 + 3 = 155.
    plat::Configuration::global()->set("SyslogFacility", "LOCAL3", 10);
    dest->write(0, "Source", "an error");
    // An unknown name gives facility 0, which syslog replaces with user: 8 + 7 = 15.
    plat::Configuration::global()->set("SyslogFacility", "bogus", 20);
    dest->write(31, "Source", "detail");
    char buf[512];
    std::string lines[3];
    for (std::string& line : lines) {
      // Each recv takes one datagram, and so exactly one log line.
      ssize_t n = recv(sock, buf, sizeof(buf) - 1, 0);
      if (n <= 0)
        return 13;
      line.assign(buf, n);
    }
    os::Passwd passwd;
    // Rebuilds what openSyslogIdent makes, with this child's pid; syslog itself adds the colon and
    // space.
    std::string ident = "tqivserver-x11-serviced[" + std::to_string(getpid()) + "," +
                        passwd.nameOfUid(geteuid(), "?") + "]: ";
    // <priority>, the time stamp, then the identity and the text.
    auto matches = [&](const std::string& line, const char* priority, const char* text) {
      return line.rfind(priority, 0) == 0 && line.find(ident + text) != std::string::npos;
    };
    if (!matches(lines[0], "<29>", "tqivserver-x11-serviced: Launching x"))  // daemon | notice
      return 14;
    if (!matches(lines[1], "<155>", "Source: an error"))  // local3 | error
      return 15;
    if (!matches(lines[2], "<15>", "Source: detail"))  // the facility of openlog (user) | debug
      return 16;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// The same lines through a real system logger: rsyslogd listening at the private /dev/log.
TEST(SyslogDest, ARealSyslogDaemonReceivesTheLines) {
  const char* rsyslogd = "/usr/sbin/rsyslogd";
  // Skipped in the parent, before any child is started.
  if (access(rsyslogd, X_OK) != 0)
    GTEST_SKIP() << "rsyslogd is not installed";
  testsupport::TempDir dir;
  std::string out = dir / "received";
  // The template puts the numeric priority first, so the test can compare facility and severity in
  // the received file.
  std::string conf = dir.write(
      "rsyslog.conf",
      "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
      "input(type=\"imuxsock\" Socket=\"/dev/log\" CreatePath=\"off\")\n"
      "template(name=\"lines\" type=\"string\" string=\"%pri% %syslogtag%%msg%\\n\")\n"
      "*.* action(type=\"omfile\" file=\"" + out + "\" template=\"lines\")\n");
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    if (!testsupport::privateDev(dir))
      return 10;
    pid_t logger = fork();
    if (logger == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      // With -n rsyslogd stays in the foreground, so the forked pid remains the one to signal and
      // wait for.
      execl(rsyslogd, rsyslogd, "-n", "-iNONE", "-f", conf.c_str(), (char*)nullptr);
      // If exec fails, the copy must end here and not go on with the test body.
      _exit(127);
    }
    struct stat st;
    // One deadline covers both waits, for the socket and for the line.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A line written before rsyslogd has bound its socket would be lost.
    while (stat("/dev/log", &st) != 0 && std::chrono::steady_clock::now() < limit)
      usleep(10000);
    os::defaultDaemonLogDest("tqivserver-x11-serviced");
    plat::LogDest::find("syslog")->write(10, "tqivserver-x11-serviced", "Launching core");
    // A line of its own, before or after rsyslogd's start line, whichever came first.
    std::string want = "\n29 tqivserver-x11-serviced[" + std::to_string(getpid()) + ",";
    std::string text;
    while (text.find("Launching core") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      usleep(10000);
      text = testsupport::readFile(out);
    }
    // The logger is stopped and reaped before the result is judged, so both outcomes leave no
    // process behind.
    kill(logger, SIGTERM);
    waitpid(logger, nullptr, 0);
    // The added newline lets the wanted line match even when it is the first in the file.
    if (("\n" + text).find(want) == std::string::npos ||
        text.find("]: tqivserver-x11-serviced: Launching core") == std::string::npos) {
      fprintf(stderr, "received: %s\n", text.c_str());
      return 11;
    }
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// The journal reads standard error through a stream socket.
TEST(JournalDest, PriorityPrefixedLinesOnStandardError) {
  testsupport::ChildEnd end = testsupport::runInChild([] {
    int pair[2];
    // Descriptor 2 becomes one end of the pair, so what the destination prints can be read from
    // the other.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || dup2(pair[1], 2) != 2)
      return 10;
    os::LogDestJournal journal;
    journal.write(10, "tqivserver-x11-serviced", "started");
    journal.write(0, "X", "broken");
    char buf[256];
    // One read is enough: both lines were flushed into the stream before it.
    ssize_t n = read(pair[0], buf, sizeof(buf));
    // A failed read gives an empty string, which the comparison rejects.
    std::string got(buf, n > 0 ? n : 0);
    if (got != "<5>tqivserver-x11-serviced: started\n<3>X: broken\n")
      return 11;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// Outside a systemd system service the cgroup test fails; JOURNAL_STREAM naming standard error
// still tells that standard error is the journal.
TEST(JournalDest, StandardErrorIsTheJournalWhenJournalStreamNamesIt) {
  testsupport::TempDir dir;
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || dup2(pair[1], 2) != 2)
      return 10;
    struct stat st;
    fstat(2, &st);
    // The variable may be inherited from whatever started the test. Without it a socket alone must
    // not pass for the journal.
    unsetenv("JOURNAL_STREAM");
    if (os::stderrGoesToJournal())
      return 11;
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    if (!os::stderrGoesToJournal())
      return 12;
    // Still two valid numbers, but another inode: 4711 would become 47111.
    setenv("JOURNAL_STREAM", (stream + "1").c_str(), 1);
    if (os::stderrGoesToJournal())
      return 13;
    // Redirected to a file, standard error is no longer the stream systemd named.
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    int file = open((dir / "err").c_str(), O_CREAT | O_WRONLY, 0600);
    // The file has a different device and inode pair, so the unchanged variable no longer matches.
    if (dup2(file, 2) != 2 || os::stderrGoesToJournal())
      return 14;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

} // namespace
