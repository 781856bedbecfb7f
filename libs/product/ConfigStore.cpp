#include "libs/product/ConfigStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/plat/AppInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/FileConfig.h"
#include "base/plat/LogSrc.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/file.h"
#include "base/plat/pathname.h"
#include "base/plat/unix/FdHolder.h"
#include "base/plat/unix/osutil.h"
#include "base/plat/unix/rootAlone.h"

namespace twutil {

namespace {

constexpr int PreferencePriority = 10;

plat::LogSrc vlog("ConfigStore");

bool isMissing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// A configuration file that is not read; why was logged where it was found.
class Refused : public plat::Exception {
public:
  Refused() : plat::Exception("refused") {}
};

void logRefused(const char* why) {
  vlog.error("Ignoring configuration: %s", why);
}

// The folder path reached by the walk from "/" that root may trust (os::openRootAloneFolder), or
// -1 when it is missing and the nearest folder above it that exists passed that walk: then only
// root could have made it. Throws when refused.
int openConfigFolder(const std::string& path) {
  try {
    return os::openRootAloneFolder(path.c_str());
  } catch (const plat::SystemException& e) {
    if (!isMissing(e.errorCode))
      throw;
  }
  std::string parent = plat::dirName(path.c_str()).str();
  if (parent == path)
    throw plat::SystemExceptionFmt("open(%s)", ENOENT, path.c_str());
  int above = openConfigFolder(parent);
  if (above == -1)
    return -1;
  struct stat st;
  int found =
      fstatat(above, plat::baseName(path.c_str(), nullptr).str(), &st, AT_SYMLINK_NOFOLLOW);
  int error = errno;
  close(above);
  if (found != 0 && error != ENOENT)
    throw plat::SystemExceptionFmt("fstatat(%s)", error, path.c_str());
  // A folder that appeared meanwhile, or a link of root that leads where the walk found nothing.
  if (found == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
    throw plat::Exception(plat::formatted, "%s is missing behind a link or appeared meanwhile",
                          path.c_str());
  return -1;
}

// The configuration folders beside the program and in the system configuration directory for a
// process running as root, so that no other account can choose what root reads: each folder is
// reached once per loading by that walk, and its files are looked at through the folder's
// descriptor and opened for reading only once what is there has been judged.
class FoldersOfRoot : plat::NonCopyable {
public:
  ~FoldersOfRoot() {
    for (const auto& folder : folders) {
      if (folder.second >= 0)
        close(folder.second);
    }
  }

  // A descriptor to read path; throws the SystemException of a missing file or folder, or
  // Refused.
  int openFile(const char* path) {
    int dir = folder(plat::dirName(path).str());
    if (dir == refusedFolder)
      throw Refused();
    if (dir == missingFolder)
      throw plat::SystemExceptionFmt("open(%s)", ENOENT, path);
    // Judged before it is opened for reading, so that a FIFO, a socket or a device under the
    // name is never opened. A link is taken as itself, which no check passes.
    plat::String name = plat::baseName(path, nullptr);
    plat::FdHolder judged(openat(dir, name.str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), true);
    if (judged.fd < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path);
    try {
      os::requireRootAlone(judged.fd, path, false);
    } catch (const plat::Exception& e) {
      logRefused(e.message);
      throw Refused();
    }
    struct stat before;
    if (fstat(judged.fd, &before) != 0)
      throw plat::SystemExceptionFmt("fstat(%s)", errno, path);
    // Only root can put something else under the name of a folder of root's alone; what is read
    // is what was judged all the same.
    plat::FdHolder file(
        openat(dir, name.str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), true);
    if (file.fd < 0)
      throw plat::SystemExceptionFmt("open(%s)", errno, path);
    struct stat opened;
    if (fstat(file.fd, &opened) != 0)
      throw plat::SystemExceptionFmt("fstat(%s)", errno, path);
    if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
      logRefused(plat::formatString("%s changed while it was opened", path).buf);
      throw Refused();
    }
    return std::exchange(file.fd, -1);
  }

private:
  static constexpr int missingFolder = -1;
  static constexpr int refusedFolder = -2;

  int folder(const std::string& path) {
    auto known = folders.find(path);
    if (known != folders.end())
      return known->second;
    int fd;
    try {
      fd = openConfigFolder(path);
    } catch (const plat::Exception& e) {
      logRefused(e.message);
      fd = refusedFolder;
    }
    folders[path] = fd;
    return fd;
  }

  std::map<std::string, int> folders;
};

// Adds "common", with withCustom "common.custom", and the application's file of dir, also to
// rootOnly when that is given.
void addFiles(std::vector<plat::String>& files, const char* dir, bool withCustom,
              plat::StringSet* rootOnly) {
  size_t first = files.size();
  files.push_back(plat::formatString("%s/common", dir));
  if (withCustom)
    files.push_back(plat::formatString("%s/common.custom", dir));
  files.push_back(plat::formatString("%s/%s", dir, os::AppInfo::getApp(false)));
  if (rootOnly)
    rootOnly->insert(files.begin() + first, files.end());
}

} // namespace

int openRootAloneConfigFile(const char* path) {
  FoldersOfRoot folders;
  try {
    return folders.openFile(path);
  } catch (const Refused&) {
    return -1;
  } catch (const plat::SystemException& e) {
    if (isMissing(e.errorCode))
      return -1;
    throw;
  }
}

ConfigStoreFile::ConfigStoreFile() {
  std::vector<plat::String>& preferences = filesByPriority[PreferencePriority];
  std::vector<plat::String>& policy = filesByPriority[plat::PolicyPriority];
  // The user's own profile is the user's to write; the folders beside the program and the
  // system's are root's.
  plat::StringSet* rootOnly = geteuid() == 0 ? &rootOnlyFiles : nullptr;
  plat::String programDir = os::getProgramDir();
  if (!programDir.isNull()) {
    plat::String base =
        plat::formatString("%s/%s", programDir.buf, os::AppInfo::getPathComp(false));
    addFiles(preferences, plat::formatString("%s/config.d", base.buf).buf, true, rootOnly);
    addFiles(policy, plat::formatString("%s/policy.d", base.buf).buf, false, rootOnly);
  }
  const char* systemDir = os::AppInfo::systemConfigDir.str();
  addFiles(preferences, plat::formatString("%s/config.d", systemDir).buf, true, rootOnly);
  addFiles(preferences, os::AppInfo::userConfigDir.str(), false, nullptr);
  addFiles(policy, plat::formatString("%s/policy.d", systemDir).buf, false, rootOnly);
}

void ConfigStoreFile::load(bool withPolicy, plat::Configuration* registry) {
  loadPriority(PreferencePriority, registry);
  if (withPolicy)
    loadPolicy(registry);
}

void ConfigStoreFile::loadPriority(int priority, plat::Configuration* registry) {
  auto files = filesByPriority.find(priority);
  if (files == filesByPriority.end())
    return;
  FoldersOfRoot foldersOfRoot;
  for (const plat::String& path : files->second) {
    try {
      if (rootOnlyFiles.count(path))
        plat::FileConfig::load(registry, path.buf, priority,
                               [&] { return foldersOfRoot.openFile(path.buf); });
      else
        plat::FileConfig::load(registry, path.buf, priority);
    } catch (const Refused&) {
      continue;
    } catch (const plat::Exception& e) {
      auto* system = dynamic_cast<const plat::SystemException*>(&e);
      if (system && isMissing(system->errorCode))
        continue;
      throw plat::Exception(plat::formatted, "Error reading %s: %s", path.buf, e.message);
    }
  }
}

void ConfigStoreFile::loadPolicy(plat::Configuration* registry) {
  loadPriority(plat::PolicyPriority, registry);
}

void ConfigStoreFile::saveUserValues(plat::Configuration* current,
                                     const plat::Configuration* reference) {
  plat::FileConfig::saveChanged(current, os::AppInfo::userConfigFile.str(), reference, 0);
}

void ConfigStoreFile::saveUserValue(plat::ConfigParameter* param) {
  plat::FileConfig::setValue(os::AppInfo::userConfigFile.str(), param->name,
                             param->valueText().buf, 0);
}

void ConfigStoreFile::removeUserValue(plat::ConfigParameter* param) {
  plat::FileConfig::removeValue(os::AppInfo::userConfigFile.str(), param->name, 0);
}

bool ConfigStoreFile::userFileExists() {
  return plat::fileExists(os::AppInfo::userConfigFile.str());
}

} // namespace twutil
