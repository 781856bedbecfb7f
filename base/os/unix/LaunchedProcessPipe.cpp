#include "base/os/unix/LaunchedProcessPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/crypto/Sha.h"
#include "base/loc/Localize.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/os/unix/UnixIo.h"
#include "base/plat/BinToHex.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/file.h"
#include "base/plat/numbers.h"
#include "base/plat/platMessages.h"
#include "base/plat/strutil.h"
#include "base/plat/time.h"
#include "base/rdr/InStream.h"

namespace os {

namespace {

struct RegisterMessages {
  RegisterMessages() { plat::registerPlatMessages(); }
} registerMessages;

// The bytes with which the listener proves itself, wiped after the check.
struct Proof {
  ~Proof() { plat::wipeMemory(bytes, sizeof(bytes)); }
  uint8_t bytes[32];
};

// A pipe name that is a whole decimal number names an inherited descriptor.
bool parseDescriptor(const char* name, int* fd) {
  char* cursor = const_cast<char*>(name);
  return plat::parseInt(fd, &cursor, 10) && *cursor == '\0';
}

void writeConnectLine(const char* pipeName) {
  struct tm now;
  plat::timeToUtcTm(&now, plat::getTime());
  plat::DString stamp;
  stamp.appendStrftime("%Y-%m-%d %H:%M:%SZ", now);
  fprintf(stderr, "%s: connecting to '%s'\n", stamp.str(), pipeName);
}

// The listener must be this process's own account or root: any other account could have put
// its socket at the path.
void checkPeer(UnixIo& connection) {
  uid_t peer = connection.getPeerEuid();
  if (peer != 0 && peer != geteuid())
    throw plat::Exception(plat::formatted, "Peer runs as uid %u, neither root nor uid %u",
                          static_cast<unsigned>(peer), static_cast<unsigned>(geteuid()));
}

} // namespace

LaunchedProcessPipe::Options::Options() {
  hash.wipe = true;
}

bool LaunchedProcessPipe::Options::parseOption(char**& cursor) {
  const char* word = *cursor;
  if (!word)
    return false;
  if (strcmp(word, "-lppDebug") == 0) {
    stderrTarget = "/tmp/lppDebug.log";
    return true;
  }
  if (strcmp(word, "-hash") == 0) {
    ++cursor;
    // An empty word would otherwise decode to no digest at all and turn the check off.
    if (!*cursor || !**cursor || !plat::hexToBin(*cursor, &hash))
      throw plat::Exception("-hash argument bad or missing");
    return true;
  }
  if (strcmp(word, "-fork") == 0) {
    if (!forkDetached(nullptr))
      _exit(0);
    return true;
  }
  return false;
}

void LaunchedProcessPipe::Options::parse(char**& cursor, int nExtra) {
  while (parseOption(cursor))
    ++cursor;
  if (!*cursor || **cursor == '-')
    throw plat::Exception(plat::formatted, "Bad command-line: got %s instead of pipe name",
                          *cursor ? *cursor : "<null>");
  pipeName = *cursor++;
  for (int i = 0; i < nExtra; ++i) {
    if (!cursor[i])
      throw plat::Exception(loc::translate("plat_this_program_not_directly", __FILE__, __LINE__,
                                           false));
  }
}

void LaunchedProcessPipe::Options::checkHash(int length, const uint8_t* bytes) {
  if (hash.length == 0)
    return;
  uint8_t digest[32];
  crypto::Sha sha(256, false);
  sha.update(length, bytes);
  sha.finish(digest, sizeof(digest));
  bool same = hash.length == static_cast<int>(sizeof(digest)) &&
              plat::secureCompare(digest, hash.data, sizeof(digest));
  plat::wipeMemory(digest, sizeof(digest));
  if (!same)
    throw plat::Exception("Bad hash");
}

void LaunchedProcessPipe::Options::redirectStderr() {
  // A target other than the null device may sit in a folder that every account can write to:
  // a link is not followed, a FIFO put there cannot block the open, and only a regular file of
  // this account is taken.
  bool nullDevice = strcmp(stderrTarget, "/dev/null") == 0;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | (nullDevice ? 0 : O_NONBLOCK);
  int fd = plat::fileOpenFd(stderrTarget, flags, 0600);
  struct stat info;
  if (!nullDevice && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())) {
    close(fd);
    throw plat::Exception(plat::formatted,
                          "Standard error not redirected: \"%s\" is not a regular file of uid %u",
                          stderrTarget, static_cast<unsigned>(geteuid()));
  }
  if (!nullDevice)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int result = dup2(fd, 2);
  int err = errno;
  close(fd);
  if (result < 0)
    throw plat::SystemException("dup2", err);
}

io::IoHolder LaunchedProcessPipe::connect(Options& options, char**& cursor, int nExtra) {
  if (*cursor && strcmp(*cursor, "-dummy") == 0) {
    ++cursor;
    return io::IoHolder(wrapInheritedFd(0));
  }
  options.parse(cursor, nExtra);
  int fd;
  if (parseDescriptor(options.pipeName.str(), &fd))
    return io::IoHolder(wrapInheritedFd(fd));

  try {
    options.redirectStderr();
  } catch (const plat::Exception& e) {
    fprintf(stderr, "%s\n", e.message);
    throw;
  }
  io::IoHolder channel;
  try {
    writeConnectLine(options.pipeName.str());
    UnixIo* connection = new UnixIo(options.pipeName.str(), -1, false);
    channel = io::IoHolder(connection);
    checkPeer(*connection);
    if (options.hash.length > 0) {
      Proof proof;
      connection->in->readBytes(proof.bytes, sizeof(proof.bytes));
      connection->in->setCheckpoint();
      options.checkHash(sizeof(proof.bytes), proof.bytes);
    }
  } catch (const plat::Exception& e) {
    fprintf(stderr, "%s\n", e.message);
    throw;
  }
  return channel;
}

} // namespace os
