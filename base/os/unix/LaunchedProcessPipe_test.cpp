/*
 * Exercises how the launched side turns command-line words into a channel: parsing first, then the
 * digest check, then whole connections over real sockets and descriptors. A ProvingListener thread
 * plays the starting process, while Words supplies the argv array that the cursor walks through.
 * Because connect can replace descriptor 2, the tests that call it either restore it through
 * StderrKept or run in a child process. The foreign-account cases hand sockets and files to
 * another uid and expect effective uid 0, so they need root.
 */
#include "base/os/unix/LaunchedProcessPipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/Sha.h"
#include "base/loc/LocaleSetter.h"
#include "base/plat/BinToHex.h"
#include "base/plat/Exception.h"
#include "base/rdr/InStream.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempDir.h"

namespace {

using Options = os::LaunchedProcessPipe::Options;

// An empty result means that nothing was thrown, which is why the case tables use an empty error
// for success.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const plat::Exception& e) {
    return e.message;
  }
  return "";
}

std::string sha256Hex(const std::string& bytes) {
  uint8_t digest[32];
  crypto::Sha sha(256, false);
  sha.update(static_cast<int>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()));
  sha.finish(digest, sizeof(digest));
  return plat::binToHex(digest, sizeof(digest)).str();
}

// argv-style words with a terminating null.
struct Words {
  // The pointers refer to the strings' own buffers, so they are taken only once the list has
  // reached its final place. Changing text or copying the struct afterwards would leave ptrs aimed
  // at the old buffers.
  explicit Words(std::vector<std::string> list) : text(std::move(list)) {
    for (std::string& w : text)
      ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  char** begin() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

TEST(LaunchedProcessPipe, OptionsAndPipeName) {
  struct Case {
    std::vector<std::string> words;
    int nExtra;
    std::string error;
    std::string pipeName;
    // How far the cursor moves on success. Extra words must exist but are left for the caller:
    // "12", "a", "b" with nExtra 2 consumes 1.
    int consumed;
  };
  // 64 hex digits decode to 32 bytes. parse asks only that the word decodes; the length is judged
  // later, in checkHash.
  const std::string digest(64, 'a');
  const Case cases[] = {
      {{"-lppDebug", "-lppDebug", "/run/s"}, 0, "", "/run/s", 3},
      {{"-hash", digest, "12", "Log=x"}, 0, "", "12", 3},
      {{"12", "a", "b"}, 2, "", "12", 1},
      {{"12", "a"}, 2, "This program is not intended to be run directly.", "", 0},
      {{"-hash"}, 0, "-hash argument bad or missing", "", 0},
      {{"-hash", "", "/s"}, 0, "-hash argument bad or missing", "", 0},
      {{"-hash", "abc", "/s"}, 0, "-hash argument bad or missing", "", 0},
      {{"-hash", "zz", "/s"}, 0, "-hash argument bad or missing", "", 0},
      {{"-verbose", "/s"}, 0, "Bad command-line: got -verbose instead of pipe name", "", 0},
      {{}, 0, "Bad command-line: got <null> instead of pipe name", "", 0},
  };
  // The message about running the program directly is translated, so the language is fixed before
  // the texts are compared.
  loc::LocaleSetter english("en");
  for (const Case& c : cases) {
    Words words(c.words);
    char** cursor = words.begin();
    Options options;
    EXPECT_EQ(messageOf([&] { options.parse(cursor, c.nExtra); }), c.error) << c.words.size();
    // A failed parse may stop anywhere among the words, so the cursor and the pipe name are
    // compared only after success.
    if (!c.error.empty())
      continue;
    EXPECT_STREQ(options.pipeName.str(), c.pipeName.c_str());
    EXPECT_EQ(cursor - words.begin(), c.consumed);
  }

  Words debug({"-lppDebug", "/s"});
  char** cursor = debug.begin();
  Options options;
  options.parse(cursor, 0);
  EXPECT_STREQ(options.stderrTarget, "/tmp/lppDebug.log");
  EXPECT_TRUE(options.hash.wipe);
}

TEST(LaunchedProcessPipe, HashMatchesOnlyTheDigestOfTheProof) {
  const std::string proof(32, '\x5a');
  struct Case {
    std::string digest;
    std::string bytes;
    bool accepted;
  };
  // Cutting the digest to 62 digits leaves 31 correct bytes, and appending "00" makes 33. Both get
  // through parse, so checkHash has to refuse them by length and not accept a matching prefix.
  const std::string right = sha256Hex(proof);
  const Case cases[] = {
      {right, proof, true},
      {right, std::string(31, '\x5a') + "\x5b", false},
      {right.substr(0, 62), proof, false},
      {sha256Hex(proof) + "00", proof, false},
  };
  for (const Case& c : cases) {
    Words words({"-hash", c.digest, "/s"});
    char** cursor = words.begin();
    Options options;
    options.parse(cursor, 0);
    EXPECT_EQ(messageOf([&] {
                options.checkHash(static_cast<int>(c.bytes.size()),
                                  reinterpret_cast<const uint8_t*>(c.bytes.data()));
              }),
              c.accepted ? "" : "Bad hash");
  }
  // Without -hash the expected digest has length 0, and checkHash returns before it computes
  // anything.
  Options none;
  EXPECT_NO_THROW(none.checkHash(1, reinterpret_cast<const uint8_t*>("x")));
}

// A socket path whose listener sends `first` to the one connection it accepts. With listenUid the
// socket listens as that account, which is what a connecting peer sees.
class ProvingListener {
public:
  ProvingListener(const std::string& first, uid_t listenUid = 0) {
    path = dir / "s";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short, so the path stays
    // NUL-terminated; string::copy adds no terminator itself.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
      throw std::runtime_error("bind");
    // Linux records a socket's peer credentials when listen is called, not at bind or accept. The
    // child therefore calls listen on the shared socket under the chosen uid, and this process can
    // still accept on it.
    testsupport::ChildEnd end = testsupport::runAsUser(listenUid, listenUid, [this] {
      return listen(fd, 1) == 0 ? 0 : 1;
    });
    if (end.code != 0)
      throw std::runtime_error("listen");
    // The text is captured by value because the argument may be a temporary that is gone before
    // the thread sends it. Starting the thread after the last throw also matters: destroying a
    // joinable thread ends the program.
    server = std::thread([this, first] {
      conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0 && !first.empty())
        send(conn, first.data(), first.size(), MSG_NOSIGNAL);
    });
  }
  ~ProvingListener() {
    // Shutting the socket down wakes an accept that is still waiting because no client came;
    // without it the join could hang. The descriptor is closed after the join, so the thread
    // cannot use a number that has been reassigned.
    shutdown(fd, SHUT_RDWR);
    server.join();
    close(fd);
    if (conn >= 0)
      close(conn);
  }

  testsupport::TempDir dir;
  std::string path;
  int fd = -1;
  // Stays -1 when no connection was accepted, and the destructor then has nothing to close.
  int conn = -1;
  std::thread server;
};

// connect points standard error elsewhere; the test's own comes back afterwards.
class StderrKept {
public:
  // The duplicate keeps the original open file alive while descriptor 2 points elsewhere, and the
  // destructor puts it back even when connect throws.
  StderrKept() : saved(dup(2)) {}
  ~StderrKept() {
    dup2(saved, 2);
    close(saved);
  }
  int saved;
};

TEST(LaunchedProcessPipe, SocketPathIsProvenAndTheBytesAfterTheProofStayForTheChannel) {
  const std::string proof(32, '\x11');
  // Proof and payload go out in one send, so a single read may fetch all 36 bytes. The 4 after the
  // proof must still come out of the returned channel.
  ProvingListener listener(proof + "next");
  Words words({"-hash", sha256Hex(proof), listener.path, "Setting=1"});
  char** cursor = words.begin();
  Options options;
  StderrKept kept;
  io::IoHolder channel = os::LaunchedProcessPipe::connect(options, cursor, 0);
  ASSERT_TRUE(channel);
  // With nExtra 0 the cursor stops right behind the socket path, at the first word that belongs to
  // the caller.
  EXPECT_STREQ(*cursor, "Setting=1");
  char rest[4];
  channel->in->readBytes(rest, 4);
  EXPECT_EQ(std::string(rest, 4), "next");
}

TEST(LaunchedProcessPipe, SocketPathRefusesAWrongProofAShortOneAndAForeignListener) {
  struct Case {
    std::string sent;
    uid_t listenUid;
    std::string error;
  };
  // The foreign listener sends this correct proof and is refused all the same, because connect
  // checks the peer's uid before it reads the proof.
  const std::string proof(32, '\x22');
  const Case cases[] = {
      {std::string(32, '\x23'), 0, "Bad hash"},
      {proof.substr(0, 10), 0, "End of IO stream"},
      {proof, testsupport::unusedUid, "Peer runs as uid 54321, neither root nor uid 0"},
  };
  for (const Case& c : cases) {
    ProvingListener listener(c.sent, c.listenUid);
    Words words({"-hash", sha256Hex(proof), listener.path});
    char** cursor = words.begin();
    Options options;
    StderrKept kept;
    std::thread closer;
    // After 10 of the 32 bytes connect would wait for the rest. Ending the sending direction turns
    // that wait into an end of stream, while the connection itself stays open.
    if (c.sent.size() < 32)
      closer = std::thread([&] {
        while (listener.conn < 0)
          std::this_thread::yield();
        shutdown(listener.conn, SHUT_WR);
      });
    EXPECT_EQ(messageOf([&] { os::LaunchedProcessPipe::connect(options, cursor, 0); }), c.error);
    if (closer.joinable())
      closer.join();
  }
}

// The debug target sits in a folder every account can write to: what another account put there
// must neither block the agent, nor receive its lines, nor end it without a word.
TEST(LaunchedProcessPipe, StandardErrorGoesOnlyToAPlainFileOfThisAccount) {
  testsupport::TempDir dir;
  std::string own = dir.write("own.log", "");
  std::string foreign = dir.write("foreign.log", "", 0666);
  ASSERT_EQ(chown(foreign.c_str(), testsupport::unusedUid, testsupport::unusedUid), 0);
  // Sets the mode exactly, whatever the umask; the file is then refused for its owner, not for its
  // permissions.
  ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  std::string link = dir / "link";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  struct Case {
    std::string target;
    bool taken;
  };
  const Case cases[] = {
      {own, true}, {dir / "new.log", true}, {fifo, false}, {link, false}, {foreign, false},
  };
  for (const Case& c : cases) {
    std::string shown = dir / "shown";
    // A child keeps the redirection away from the test process. If opening the FIFO blocked, the
    // alarm would kill the child, and the test would report a signal instead of hanging.
    testsupport::ChildEnd end = testsupport::runInChild([&] {
      alarm(30);
      // Standard error goes to a readable file first, so that a refusal printed before the
      // redirection can be examined. Truncating it separates the cases, which share the one file.
      int errors = open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (errors < 0 || dup2(errors, 2) < 0)
        return 10;
      Options options;
      options.stderrTarget = c.target.c_str();
      Words words({dir / "no-socket"});
      char** cursor = words.begin();
      // No socket exists at the path, so connect throws even when the target is accepted. Exit
      // code 0 thus covers both outcomes, and the texts checked below tell them apart.
      try {
        os::LaunchedProcessPipe::connect(options, cursor, 0);
      } catch (const plat::Exception&) {
        return 0;
      }
      return 11;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << c.target << ": " << end.code << " " << end.signal;
    std::string text = testsupport::readFile(shown);
    // An accepted target receives the connecting line and the earlier standard error stays empty;
    // a refused one is named on the earlier standard error.
    if (c.taken) {
      EXPECT_EQ(text, "") << c.target;
      EXPECT_NE(testsupport::readFile(c.target).find("connecting to '" + dir / "no-socket'"),
                std::string::npos)
          << c.target;
    } else {
      EXPECT_NE(text.find(c.target), std::string::npos) << c.target << ": " << text;
    }
  }
  EXPECT_EQ(testsupport::readFile(foreign), "");
  std::string ownText = testsupport::readFile(own);
  // The first case wrote one connecting line to this file. A second would mean that the link had
  // been followed, and then the first and last positions would differ.
  EXPECT_EQ(ownText.find("connecting"), ownText.rfind("connecting")) << "written through the link";
}

TEST(LaunchedProcessPipe, DummyTakesStandardInputAndOnlyAWholeNumberIsADescriptor) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  testsupport::ChildEnd end = testsupport::runInChild([&] {
    // dup2 clears close-on-exec on the copies and gives the socket the two numbers under test: 0
    // for -dummy and 12 for a named descriptor.
    if (dup2(pair[1], 0) < 0 || dup2(pair[1], 12) < 0)
      return 10;
    int stderrBefore = dup(2);
    Words dummy({"-dummy", "-hash", "x", "12"});
    char** cursor = dummy.begin();
    Options options;
    io::IoHolder channel = os::LaunchedProcessPipe::connect(options, cursor, 0);
    // -dummy ends the parsing at once: the cursor moves by 1, and the malformed -hash behind it is
    // never looked at.
    if (!channel || cursor != dummy.begin() + 1)
      return 11;
    Words number({"12"});
    cursor = number.begin();
    io::IoHolder second = os::LaunchedProcessPipe::connect(options, cursor, 0);
    // An inherited descriptor must leave standard error alone, so descriptor 2 has to show the
    // same inode before and after.
    struct stat before, after;
    fstat(stderrBefore, &before);
    fstat(2, &after);
    if (!second || before.st_ino != after.st_ino)
      return 12;
    // Not a whole number: a socket path (in the current directory, where there is none).
    Words path({"12a"});
    cursor = path.begin();
    // Parsing "12a" stops at the "a", so the word is not a descriptor even though 12 is open here.
    // ENOENT shows that it was tried as a path.
    try {
      os::LaunchedProcessPipe::connect(options, cursor, 0);
      return 13;
    } catch (const plat::SystemException& e) {
      return e.errorCode == ENOENT ? 0 : 14;
    }
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  close(pair[0]);
  close(pair[1]);
}

} // namespace
