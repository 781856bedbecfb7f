#include "base/plat/unix/rootAlone.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "base/plat/Exception.h"

namespace os {

namespace {

// As the kernel allows when it resolves a path.
constexpr int maxLinks = 40;

[[noreturn]] void refuse(const char* path, bool folder) {
  throw plat::Exception(plat::formatted, "%s is not a %s of root that only root can write", path,
                        folder ? "folder" : "file");
}

// Others may create entries in a sticky folder of root, but not rename or remove root's.
bool stickyOfRoot(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX);
}

// Appends the components of path, "" and "." left out, to the front of todo in their order.
void prependComponents(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts.push_back(part);
    start = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The folders walked, from "/" down, each open with O_PATH; ".." goes back up this chain, as the
// kernel's walk does.
class Walk {
public:
  Walk() = default;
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
  // Checks the folder just pushed; on the way a sticky folder of root will do.
  void check(bool onTheWay) const {
    struct stat st;
    if (fstat(top(), &st) != 0)
      throw plat::SystemExceptionFmt("fstat(%s)", errno, shown().c_str());
    if (!rootAlone(st, true) && !(onTheWay && stickyOfRoot(st)))
      refuse(shown().c_str(), true);
  }
  int release() {
    int fd = fds.back();
    fds.pop_back();
    names.pop_back();
    return fd;
  }

  std::vector<int> fds;
  std::vector<std::string> names;
};

} // namespace

bool rootAlone(const struct stat& st, bool folder) {
  bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return kind && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

void requireRootAlone(const char* path, bool folder) {
  struct stat st;
  if (lstat(path, &st) != 0)
    throw plat::SystemExceptionFmt("lstat(%s)", errno, path);
  if (!rootAlone(st, folder))
    refuse(path, folder);
}

int openRootAloneFolder(const char* path) {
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
  Walk walk;
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw plat::SystemException("open(/)", errno);
  walk.push(fd, "");
  walk.check(!todo.empty());
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {
      if (walk.fds.size() > 1)
        walk.pop();
      continue;
    }
    struct stat st;
    if (fstatat(walk.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, walk.shown(name).c_str());
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0)
        throw plat::Exception(plat::formatted, "%s is a link that does not belong to root",
                              walk.shown(name).c_str());
      char target[PATH_MAX];
      ssize_t n = readlinkat(walk.top(), name.c_str(), target, sizeof(target));
      if (n < 0 || n >= static_cast<ssize_t>(sizeof(target)) || ++links > maxLinks)
        throw plat::SystemExceptionFmt("open(%s)", n < 0 ? errno : ELOOP,
                                       walk.shown(name).c_str());
      std::string text(target, n);
      prependComponents(todo, text);
      if (!text.empty() && text[0] == '/') {
        while (walk.fds.size() > 1)
          walk.pop();
      }
      continue;
    }
    fd = openat(walk.top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, walk.shown(name).c_str());
    walk.push(fd, name);
    walk.check(!todo.empty());
  }
  // A walk that ends with ".." may end in a folder that passed only as one on the way.
  walk.check(false);
  return walk.release();
}

} // namespace os
