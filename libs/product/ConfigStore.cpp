#include "libs/product/ConfigStore.h"

#include <unistd.h>

#include <cerrno>

#include "base/plat/AppInfo.h"
#include "base/plat/Exception.h"
#include "base/plat/FileConfig.h"
#include "base/plat/LogSrc.h"
#include "base/plat/file.h"
#include "base/plat/unix/osutil.h"
#include "base/plat/unix/rootAlone.h"

namespace twutil {

namespace {

constexpr int PreferencePriority = 10;

plat::LogSrc vlog("ConfigStore");

// For a process running as root: a folder on the way to a configuration file, or the file
// itself, must belong to root and be writable by nobody else, or any account able to write it
// could set root's parameters. Missing entries are fine: whoever could create one must be able
// to write its folder, which is checked too.
bool ownedByRootAlone(const char* path, bool folder) {
  try {
    os::requireRootAlone(path, folder);
  } catch (const plat::SystemException&) {
    // Not there (or not to be looked at): nothing is read from it either.
  } catch (const plat::Exception& e) {
    vlog.error("Ignoring the configuration beside the program: %s", e.message);
    return false;
  }
  return true;
}

bool safeForRoot(const std::vector<plat::String>& folders) {
  for (const plat::String& folder : folders) {
    if (!ownedByRootAlone(folder.buf, true))
      return false;
  }
  return true;
}

// Adds "common", with withCustom "common.custom", and the application's file of dir.
void addFiles(std::vector<plat::String>& files, const char* dir, bool withCustom) {
  files.push_back(plat::formatString("%s/common", dir));
  if (withCustom)
    files.push_back(plat::formatString("%s/common.custom", dir));
  files.push_back(plat::formatString("%s/%s", dir, os::AppInfo::getApp(false)));
}

} // namespace

ConfigStoreFile::ConfigStoreFile() {
  std::vector<plat::String>& preferences = filesByPriority[PreferencePriority];
  std::vector<plat::String>& policy = filesByPriority[plat::PolicyPriority];
  plat::String programDir = os::getProgramDir();
  plat::String base;
  if (!programDir.isNull())
    base = plat::formatString("%s/%s", programDir.buf, os::AppInfo::getPathComp(false));
  if (!programDir.isNull() &&
      (geteuid() != 0 || safeForRoot({programDir, base, plat::formatString("%s/config.d", base.buf),
                                      plat::formatString("%s/policy.d", base.buf)}))) {
    addFiles(preferences, plat::formatString("%s/config.d", base.buf).buf, true);
    addFiles(policy, plat::formatString("%s/policy.d", base.buf).buf, false);
    if (geteuid() == 0) {
      for (const auto& files : filesByPriority)
        rootOnlyFiles.insert(files.second.begin(), files.second.end());
    }
  }
  const char* systemDir = os::AppInfo::systemConfigDir.str();
  addFiles(preferences, plat::formatString("%s/config.d", systemDir).buf, true);
  addFiles(preferences, os::AppInfo::userConfigDir.str(), false);
  addFiles(policy, plat::formatString("%s/policy.d", systemDir).buf, false);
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
  for (const plat::String& path : files->second) {
    if (rootOnlyFiles.count(path) && !ownedByRootAlone(path.buf, false))
      continue;
    try {
      plat::FileConfig::load(registry, path.buf, priority);
    } catch (const plat::Exception& e) {
      auto* system = dynamic_cast<const plat::SystemException*>(&e);
      if (system && (system->errorCode == ENOENT || system->errorCode == ENOTDIR))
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
