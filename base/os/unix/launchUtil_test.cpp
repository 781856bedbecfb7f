/*
 * Runs short shell scripts as real children to check what the launch helpers pass on: output, exit
 * status, time limits, input and sockets. shell() supplies the configuration for tests that hold a
 * launcher of their own. The program file checks use files written to a temporary folder, for
 * which elfImage builds small ELF images whose header fields can point outside the file. The
 * set-uid test changes owners and therefore needs root.
 */
#include "base/os/unix/launchUtil.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/Io.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/Exception.h"
#include "base/rdr/InStream.h"
#include "base/rdr/OutStream.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

using os::LaunchProcess;

LaunchProcess::Config shell(const char* script) {
  LaunchProcess::Config cfg;
  cfg.args = {"/bin/sh", "-c", script};
  return cfg;
}

TEST(runAndWait, OutputGoesToOurStdoutAndTheStatusComesBack) {
  std::string output;
  // runAndWait writes to the caller's own standard output, so it is called in a child whose output
  // is captured. The script's status becomes that child's exit code. The bare name sh also needs
  // the PATH search.
  testsupport::ChildEnd end = testsupport::runCapturingStdout(
      [] { return os::runAndWait({"sh", "-c", "echo line; exit 2"}); }, output);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(output, "line\n");
}

TEST(captureOutput, CollectsStandardOutputOnlyAndTheStatus) {
  struct Case {
    const char* script;
    int timeoutMs;
    const char* text;
    int status;
  };
  // The timeouts cover both ways through captureOutput, with a deadline and without. The empty
  // script has to give an empty string, not null.
  const Case cases[] = {
      {"printf abc", -1, "abc", 0},
      {"echo err >&2; printf out; exit 3", 10000, "out", 3},
      {"", -1, "", 0},
  };
  for (const Case& c : cases) {
    LaunchProcess launcher(shell(c.script));
    // None of the scripts can end with -100, so a status that was never stored would show.
    int status = -100;
    plat::String text = os::captureOutput(launcher, &status, c.timeoutMs);
    EXPECT_STREQ(text.get(), c.text) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(captureOutput, TheTimeOutCoversReadingAndWaiting) {
  // A program that closes its output but goes on, and one that keeps it open and never ends.
  for (const char* script : {"exec >&-; exec sleep 100", "exec sleep 100"}) {
    // Given 200 ms, the first script gets to the end of its output and runs out of time in the
    // wait, while the second runs out in the read. With 0 there is no time for either.
    for (int timeoutMs : {0, 200}) {
      LaunchProcess launcher(shell(script));
      try {
        os::captureOutput(launcher, nullptr, timeoutMs);
        ADD_FAILURE() << "no exception";
      } catch (plat::TimedOut& e) {
        EXPECT_STREQ(e.message, "Timed out waiting for process to exit");
      }
      // The child is still the launcher's: end it, so that the launcher can reap it.
      ASSERT_GT(launcher.child.pid, 0);
      // Each script replaces its shell by exec, so the signal reaches sleep itself and no orphan
      // is left behind.
      kill(launcher.child.pid, SIGKILL);
    }
  }
}

TEST(captureOutput, OutputBeyondTheLimitIsRefused) {
  // yes never stops writing and no timeout is given, so only the size limit can end the call.
  LaunchProcess launcher(shell("exec yes"));
  try {
    os::captureOutput(launcher, nullptr, -1);
    FAIL() << "no exception";
  } catch (plat::Exception& e) {
    EXPECT_STREQ(e.message, "Process output exceeds 4194304 bytes");
  }
  // With its pipe closed the program ends, and the launcher reaps it.
  int status = 0;
  EXPECT_TRUE(launcher.wait(&status, -1));
  // Death by a signal comes back as the signal's number, negated.
  EXPECT_EQ(status, -SIGPIPE);
}

TEST(launchWithPipe, FeedsTheDetachedProgramsInputUntilClosed) {
  testsupport::TempDir dir;
  // mv runs only after cat has met the end of its input, so the file done appears with its full
  // contents or not at all.
  std::string script = "cat > " + dir / "tmp" + " && mv " + dir / "tmp" + " " + dir / "done";
  int fd = os::launchWithPipe({"/bin/sh", "-c", script.c_str()});
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  // The program is not our child, and waits for the end of its input.
  usleep(100000);
  // The write end is still open, so cat must still be waiting although it already has the five
  // bytes.
  EXPECT_NE(access((dir / "done").c_str(), F_OK), 0);
  close(fd);
  // A detached program cannot be waited for, so its file is polled for, up to 1000 times 10 ms,
  // about ten seconds.
  for (int i = 0; i < 1000 && access((dir / "done").c_str(), F_OK) != 0; ++i)
    usleep(10000);
  EXPECT_EQ(testsupport::readFile(dir / "done"), "hello");
}

TEST(connectChild, EveryNumberIsTheSameSocketAndTheChannelReachesTheChild) {
  // The /proc links of two descriptors read the same when both are one socket, and only then is
  // "same" sent, over 4. The script next reads a line from 3 and answers on 3, so both numbers and
  // both directions are used.
  LaunchProcess launcher(shell("[ \"$(readlink /proc/$$/fd/3)\" = \"$(readlink /proc/$$/fd/4)\" ] "
                               "&& echo same >&4; read x <&3; echo \"got $x\" >&3"));
  io::IoHolder channel = os::launchWithChannel(launcher, {3, 4});
  ASSERT_TRUE(channel);
  // Keeps a child that never answers from hanging the test.
  channel->setTimeout(10000);
  const char hello[] = "hi\n";
  // Three bytes leave out the terminating NUL but include the newline that the script's read waits
  // for.
  channel->out->writeBytes(hello, 3);
  channel->out->flush();
  std::string text;
  // The loop has no other end than an exception, normally the end of the stream once the child has
  // exited. A time-out would end it too, and then the comparison of the text tells.
  try {
    for (;;)
      text += static_cast<char>(channel->in->readU8());
  } catch (plat::Exception&) {
  }
  EXPECT_EQ(text, "same\ngot hi\n");
  int status = -1;
  EXPECT_TRUE(launcher.wait(&status, -1));
  EXPECT_EQ(status, 0);

  // This launcher is never started: with no numbers to connect, the holder comes back with no
  // descriptor.
  LaunchProcess none(shell("exit 0"));
  plat::FdHolder empty = none.connectChild({});
  EXPECT_EQ(empty.fd, -1);
  EXPECT_TRUE(empty.owned);
}

TEST(isSetuidRoot, NeedsRootOwnerSetuidAndOwnerExecuteOnTheFileItself) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool expected;
  };
  // The first case meets every condition; each of the others lacks just one: owner-execute,
  // set-user-ID or the root owner.
  const Case cases[] = {{"setuid", 04755, 0, true},
                        {"noexec", 04644, 0, false},
                        {"plain", 0755, 0, false},
                        {"foreign", 04755, testsupport::unusedUid, false}};
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, "x");
    // The owner is set before the mode because a change of owner can clear the set-user-ID bit.
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(os::isSetuidRoot(path.c_str()), c.expected) << c.name;
  }
  // The link's target passes the check, so a false result shows that the link itself was examined.
  ASSERT_EQ(symlink((dir / "setuid").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(os::isSetuidRoot((dir / "link").c_str()));
  EXPECT_FALSE(os::isSetuidRoot((dir / "missing").c_str()));
  EXPECT_FALSE(os::isSetuidRoot(nullptr));
}

// A small ELF image: the header, program headers at phoff (types in order), and an interpreter
// name at 0x200 pointed to by every PT_INTERP header.
template <typename Ehdr, typename Phdr>
std::string elfImage(unsigned char elfClass, std::vector<uint32_t> types, const std::string& interp,
                     uint64_t phoff = sizeof(Ehdr), uint64_t interpOffset = 0x200) {
  // The first 0x200 bytes hold the headers, so the name appended at the end lands at the default
  // interpOffset.
  std::string image(0x200, '\0');
  Ehdr header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elfClass;
  header.e_phoff = static_cast<decltype(header.e_phoff)>(phoff);
  header.e_phnum = static_cast<uint16_t>(types.size());
  memcpy(&image[0], &header, sizeof(header));
  // Writes only headers that fit below 0x200, eight for the default 64-bit layout, while e_phnum
  // keeps the full count. An image can thus claim more headers than it holds.
  for (size_t i = 0; i < types.size() && phoff + (i + 1) * sizeof(Phdr) <= 0x200; ++i) {
    Phdr ph = {};
    ph.p_type = types[i];
    ph.p_offset = static_cast<decltype(ph.p_offset)>(interpOffset);
    ph.p_filesz = static_cast<decltype(ph.p_filesz)>(interp.size());
    memcpy(&image[phoff + i * sizeof(Phdr)], &ph, sizeof(ph));
  }
  return image + interp;
}

TEST(elfInterpreter, ReadsTheInterpreterAndRefusesWhatLiesOutsideTheFile) {
  testsupport::TempDir dir;
  // The terminator is added by hand, as in a real segment, which makes the name 18 bytes long and
  // the image 530.
  const std::string ld = std::string("/lib/ld-test.so.1") + '\0';
  struct Case {
    const char* name;
    std::string image;
    const char* expected;  // the interpreter, "null", or the exception's text
  };
  // In "many headers" 65535 entries of 32 bytes need 2097120 bytes where 478 follow the offset 52.
  // In "interp beyond" offset plus 18 would wrap round to 2, so a check on the plain sum would let
  // it through. "short" has 5 bytes, too few for the identification, and fails in the read.
  const Case cases[] = {
      {"elf32", elfImage<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, {PT_LOAD, PT_INTERP}, ld), "/lib/ld-test.so.1"},
      {"elf64", elfImage<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, {PT_PHDR, PT_INTERP}, ld), "/lib/ld-test.so.1"},
      {"static", elfImage<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, {PT_LOAD}, ld), "null"},
      {"empty interp", elfImage<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, {PT_INTERP}, ""), "null"},
      {"not elf", "#!/bin/sh\necho this is a script\n", "Not an ELF file"},
      {"class 3", elfImage<Elf64_Ehdr, Elf64_Phdr>(3, {PT_INTERP}, ld), "Unknown ELF class"},
      {"headers beyond", elfImage<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, {PT_INTERP}, ld, 0x7fffffff00),
       "Bad ELF program headers"},
      {"many headers", elfImage<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, std::vector<uint32_t>(65535, PT_LOAD), ld),
       "Bad ELF program headers"},
      {"interp beyond", elfImage<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, {PT_INTERP}, ld, 64, 0xfffffffffffffff0),
       "Bad ELF interpreter"},
      {"short", "\x7f" "ELF\x02", "End of file"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, c.image);
    std::string result;
    try {
      plat::String interp = os::elfInterpreter(path.c_str());
      // A null result is spelled "null" so that it differs from an empty name.
      result = interp.isNull() ? "null" : interp.get();
    } catch (plat::Exception& e) {
      result = e.message;
    }
    EXPECT_EQ(result, c.expected) << c.name;
  }
  // A real program as a cross-check: the interpreter it names has to exist and be executable, so
  // /bin/sh must be dynamically linked here.
  plat::String real = os::elfInterpreter("/bin/sh");
  ASSERT_FALSE(real.isNull());
  EXPECT_EQ(access(real.get(), X_OK), 0) << real.get();
}

} // namespace
