/*
 * Wraps LaunchProcess for its common uses and reads facts from program files. The launch helpers
 * connect descriptors before the program starts, then wait for it, collect its output or pass a
 * descriptor to the caller. A descriptor meant for the caller sits in an FdHolder until launch()
 * has returned, so an exception there closes it. The ELF reader treats the file's own offsets and
 * sizes as unproven and compares them with the file's length before it follows them.
 */
#include "base/os/unix/launchUtil.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "base/io/FdIo.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/Exception.h"
#include "base/plat/FilePtr.h"
#include "base/plat/file.h"
#include "base/plat/time.h"
#include "base/plat/unix/osutil.h"
#include "base/rdr/Exceptions.h"

namespace os {

namespace {

// Derives from TimedOut so that handlers for that type catch it too. The message is emptied first,
// which leaves exactly this text whatever the base class put there.
struct ProcessTimedOut : plat::TimedOut {
  ProcessTimedOut() {
    message[0] = '\0';
    appendMessage("Timed out waiting for process to exit");
  }
};

// Milliseconds left until deadline (monotonic ticks), at least 0.
int msUntil(int64_t deadline) {
  // One millisecond is 10000 ticks, and a part counts as a whole: 15000 ticks left give 2, and 1
  // tick gives 1, not 0, so the wait does not stop short of the deadline.
  int64_t ms = (deadline - plat::getMonoTime() + 9999) / 10000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

} // namespace

int runAndWait(const std::vector<plat::String>& args) {
  LaunchProcess::Config cfg;
  cfg.args = args;
  cfg.searchPath = true;
  LaunchProcess launcher(cfg);
  launcher.redirect(1, dupNonInheritable(1));
  launcher.launch();
  int status = -1;
  launcher.wait(&status, -1);
  return status;
}

int launchWithPipe(const std::vector<plat::String>& args) {
  LaunchProcess::Config cfg;
  cfg.args = args;
  cfg.dl = 2;
  LaunchProcess launcher(cfg);
  int stdinFd = 0;
  // The holder closes the write end if launch() throws; setting fd to -1 afterwards hands it to
  // the caller.
  plat::FdHolder writeEnd(launcher.makePipe(1, &stdinFd), true);
  launcher.launch();
  int fd = writeEnd.fd;
  writeEnd.fd = -1;
  return fd;
}

plat::String captureOutput(LaunchProcess& launcher, int* status, int timeoutMs) {
  // The product is formed in 64 bits, since from 214749 ms on it would overflow an int. For a
  // negative timeoutMs the deadline is never used.
  const int64_t deadline = plat::getMonoTime() + int64_t(std::max(timeoutMs, 0)) * 10000;
  std::unique_ptr<rdr::FdInStream> in = launcher.captureStdout();
  std::vector<char> text;
  text.reserve(256);
  for (;;) {
    // Worked out afresh on each pass, so a program that trickles output cannot stretch the total
    // time.
    if (timeoutMs >= 0)
      in->timeoutMs = msUntil(deadline);
    try {
      // Waits only when the buffer is empty, and for a single byte; whatever has arrived by then
      // is taken in one go below.
      if (in->nUnread() == 0)
        in->ensureBytes(true, 1);
    } catch (rdr::EndOfStream&) {
      break;
    } catch (rdr::EndOfMsg&) {
      break;
    } catch (plat::TimedOut&) {
      throw ProcessTimedOut();
    }
    int n = in->nUnread();
    // Tested before the insert, so text never outgrows the limit. Exactly 4194304 bytes still
    // pass.
    if (text.size() + n > static_cast<size_t>(captureOutputLimit))
      throw plat::Exception(plat::formatted, "Process output exceeds %d bytes", captureOutputLimit);
    text.insert(text.end(), in->getPtr(), in->getPtr() + n);
    in->skip(n);
    in->setCheckpoint();
  }
  // The wait gets only the time that reading has left over.
  if (!launcher.wait(status, timeoutMs >= 0 ? msUntil(deadline) : -1))
    throw ProcessTimedOut();
  // Output that already ends in a NUL gets no second one. Empty output becomes an empty string,
  // not null.
  if (text.empty() || text.back() != '\0')
    text.push_back('\0');
  // A vector cannot give up its storage, so the text is copied to an array that the returned
  // string can own.
  char* owned = new char[text.size()];
  memcpy(owned, text.data(), text.size());
  return plat::String::adopt(owned);
}

io::IoHolder launchWithChannel(LaunchProcess& launcher, const std::vector<int>& childFds) {
  plat::FdHolder parent = launcher.connectChild(childFds);
  launcher.launch();
  int fd = parent.fd;
  parent.fd = -1;
  return io::IoHolder(new io::FdIo(fd, true, false, -1, -1, true));
}

bool isSetuidRoot(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) &&
         (st.st_mode & S_IXUSR);
}

namespace {

// Reads exactly len bytes at offset; a short file throws as the file operations do.
void readAt(FILE* f, off_t offset, void* buf, size_t len) {
  plat::fileSeek(f, offset, SEEK_SET);
  // One read may bring fewer bytes than asked for. The loop relies on fileRead throwing at the end
  // of the file; a return of 0 there would keep it going forever.
  for (size_t done = 0; done < len;)
    done += plat::fileRead(f, static_cast<char*>(buf) + done, static_cast<int>(len - done));
}

// The offset and size of the first PT_INTERP segment; {0, 0} when there is none.
template <typename Ehdr, typename Phdr>
std::pair<uint64_t, uint64_t> findInterp(FILE* f, uint64_t fileSize) {
  Ehdr header;
  readAt(f, 0, &header, sizeof(header));
  uint64_t phoff = header.e_phoff;
  uint64_t phnum = header.e_phnum;
  // phoff is compared first so that the subtraction cannot wrap, as a sum of offset and size
  // could. Two 64-bit headers, for instance, need 112 bytes after phoff.
  if (phoff > fileSize || phnum * sizeof(Phdr) > fileSize - phoff)
    throw plat::Exception("Bad ELF program headers");
  for (uint64_t i = 0; i < phnum; ++i) {
    Phdr ph;
    readAt(f, static_cast<off_t>(phoff + i * sizeof(Phdr)), &ph, sizeof(ph));
    if (ph.p_type == PT_INTERP)
      return {ph.p_offset, ph.p_filesz};
  }
  return {0, 0};
}

} // namespace

plat::String elfInterpreter(const char* path) {
  plat::FilePtr file(path, plat::FilePtr::Read, 0);
  uint64_t fileSize = static_cast<uint64_t>(plat::fileGetLength(file.file));
  unsigned char ident[EI_NIDENT];
  // These first bytes are laid out alike in both classes, and the class byte among them selects
  // the header types for the rest.
  readAt(file.file, 0, ident, sizeof(ident));
  if (memcmp(ident, ELFMAG, SELFMAG) != 0)
    throw plat::Exception("Not an ELF file");
  std::pair<uint64_t, uint64_t> interp;
  if (ident[EI_CLASS] == ELFCLASS32)
    interp = findInterp<Elf32_Ehdr, Elf32_Phdr>(file.file, fileSize);
  else if (ident[EI_CLASS] == ELFCLASS64)
    interp = findInterp<Elf64_Ehdr, Elf64_Phdr>(file.file, fileSize);
  else
    throw plat::Exception("Unknown ELF class");
  uint64_t offset = interp.first, size = interp.second;
  if (offset == 0 || size == 0)
    return plat::String();
  // Bounds the allocation below as well as the read, again by subtraction so that a huge offset
  // cannot wrap.
  if (size > 4096 || offset > fileSize || size > fileSize - offset)
    throw plat::Exception("Bad ELF interpreter");
  // The extra zero byte ends the name even when the file's segment has no terminator.
  std::vector<char> name(size + 1, '\0');
  readAt(file.file, static_cast<off_t>(offset), name.data(), size);
  return plat::String(name.data());
}

} // namespace os
