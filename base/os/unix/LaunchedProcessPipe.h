// The launched child's end of its channel to the process that started it: the command-line
// words that say where the channel is (standard input, an inherited descriptor or a socket path),
// the connection, and the check that a socket reached the right listener.
#pragma once

#include <cstdint>

#include "base/io/IoHolder.h"
#include "base/plat/MBuf.h"
#include "base/plat/String.h"

namespace os {

class LaunchedProcessPipe {
public:
  class Options {
  public:
    Options();

    // Acts on the word under the cursor when it is an option ("-lppDebug", "-hash" with its
    // digest, "-fork"); leaves the cursor on the option's last word. False for any other word.
    // "-fork" continues only in the detached grandchild.
    bool parseOption(char**& cursor);
    // Options, then the pipe name, then nExtra words that must exist.
    void parse(char**& cursor, int nExtra);
    // Throws "Bad hash" unless the SHA-256 digest of the bytes is the expected one; nothing
    // when no digest was given.
    void checkHash(int length, const uint8_t* bytes);
    // Makes stderrTarget the process's standard error; it is opened without following a link
    // and created private.
    void redirectStderr();

    plat::String pipeName;
    const char* stderrTarget = "/dev/null";
    // The expected digest, wiped when released.
    plat::MBuf<unsigned char> hash;
  };

  // Connects as the words from the cursor say and moves the cursor past them. On a socket path
  // the listener must run as root or as this process's effective uid, and when a digest was
  // given the 32 bytes of proof that the listener sends first must match it.
  static io::IoHolder connect(Options& options, char**& cursor, int nExtra);
};

} // namespace os
