#include "base/plat/unix/rootAlone.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/FdHolder.h"

namespace os {

namespace {

// As the kernel allows when it resolves a path.
constexpr int maxLinks = 40;

// A file that others could write may be held open for writing still: only a new file in its
// place shuts them out, a change of its mode does not.
[[noreturn]] void refuse(const char* path, bool folder) {
  throw plat::Exception(plat::formatted, "%s is not a %s of root that only root can write%s", path,
                        folder ? "folder" : "file",
                        folder ? ""
                               : " (replace it with a new file: changing its mode does not shut "
                                 "out who opened it)");
}

// Others may create entries in a sticky folder of root, but not rename or remove root's.
bool stickyOfRoot(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
}

// Puts the components of path, "" left out, at the front of todo in their order. A path that
// ends with "/" ends with ".": what it names must be a folder.
void prependComponents(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts = plat::splitNonEmpty(path, '/');
  if (!parts.empty() && path.back() == '/')
    parts.push_back(".");
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The folders walked, from "/" down, each open with O_PATH; ".." goes back up this chain, as the
// kernel's walk does.
class Walk {
public:
  explicit Walk(WalkFolders folders_) : folders(folders_) {}
  ~Walk() {
    while (!fds.empty())
      pop();
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void push(int fd, const std::string& name) {
    fds.push_back(fd);
    names.push_back(name);
  }
  void pop() {
    close(fds.back());
    fds.pop_back();
    names.pop_back();
  }
  int top() const { return fds.back(); }
  // The physical path of the top folder, or of name in it.
  std::string shown(const std::string& name = "") const {
    std::string text;
    for (size_t i = 1; i < names.size(); ++i)
      text += "/" + names[i];
    if (!name.empty())
      text += "/" + name;
    return text.empty() ? "/" : text;
  }
  // Judges the folder just pushed, whose status is st.
  void check(const struct stat& st) const {
    if (folders == WalkFolders::rootAlone && !rootAlone(st, true) && !stickyOfRoot(st))
      refuse(shown().c_str(), true);
  }
  int release() {
    int fd = fds.back();
    fds.pop_back();
    names.pop_back();
    return fd;
  }

  const WalkFolders folders;
  std::vector<int> fds;
  std::vector<std::string> names;
};

// fstat of fd, which the walk shows as path.
struct stat statOf(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    throw plat::SystemExceptionFmt("fstat(%s)", errno, path.c_str());
  return st;
}

// Opens path by a walk that passes folders, and requires what it reaches to pass rootAlone.
int openRootAlone(const char* path, bool folder) {
  std::string reached;
  plat::FdHolder fd(openByWalk(path, WalkFolders::rootAlone, &reached), true);
  requireRootAlone(fd.fd, reached.c_str(), folder);
  return std::exchange(fd.fd, -1);
}

} // namespace

bool rootAlone(const struct stat& st, bool folder) {
  bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return kind && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

void requireRootAlone(int fd, const char* path, bool folder) {
  if (!rootAlone(statOf(fd, path), folder))
    refuse(path, folder);
}

int openByWalk(const char* path, WalkFolders folders, std::string* reached) {
  std::deque<std::string> todo;
  prependComponents(todo, path);
  if (path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd)
      throw plat::SystemException("getcwd", errno);
    std::string here(cwd);
    free(cwd);
    prependComponents(todo, here);
  }
  Walk walk(folders);
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw plat::SystemException("open(/)", errno);
  walk.push(fd, "");
  walk.check(statOf(fd, "/"));
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.front();
    todo.pop_front();
    if (name == ".")
      continue;
    if (name == "..") {
      if (walk.fds.size() > 1)
        walk.pop();
      continue;
    }
    std::string shown = walk.shown(name);
    // The link, folder or file itself: what is judged below is what the walk goes on with.
    plat::FdHolder next(openat(walk.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
    if (next.fd < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, shown.c_str());
    struct stat st = statOf(next.fd, shown);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0)
        throw plat::Exception(plat::formatted, "%s is a link that does not belong to root",
                              shown.c_str());
      char target[PATH_MAX];
      ssize_t n = readlinkat(next.fd, "", target, sizeof(target));
      if (n < 0 || n >= static_cast<ssize_t>(sizeof(target)) || ++links > maxLinks)
        throw plat::SystemExceptionFmt("open(%s)", n < 0 ? errno : ELOOP, shown.c_str());
      std::string text(target, n);
      prependComponents(todo, text);
      if (!text.empty() && text[0] == '/') {
        while (walk.fds.size() > 1)
          walk.pop();
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk.push(std::exchange(next.fd, -1), name);
      // What the walk ends at is the caller's to judge.
      if (!todo.empty())
        walk.check(st);
      continue;
    }
    if (!todo.empty())
      throw plat::SystemExceptionFmt("open(%s)", ENOTDIR, shown.c_str());
    // Anyone may move a file of root into a sticky folder, so the file's own folder must be
    // root's alone.
    if (folders == WalkFolders::rootAlone && !rootAlone(statOf(walk.top(), walk.shown()), true))
      refuse(walk.shown().c_str(), true);
    if (reached)
      *reached = shown;
    return std::exchange(next.fd, -1);
  }
  if (reached)
    *reached = walk.shown();
  return walk.release();
}

int openRootAloneFolder(const char* path) {
  return openRootAlone(path, true);
}

int openRootAloneFile(const char* path) {
  return openRootAlone(path, false);
}

} // namespace os
