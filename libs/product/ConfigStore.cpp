#include "libs/product/ConfigStore.h"

#include <cerrno>

#include "base/os/AppInfo.h"
#include "base/os/unix/osutil.h"
#include "base/plat/Exception.h"
#include "base/plat/FileConfig.h"
#include "base/plat/file.h"

namespace twutil {

namespace {

constexpr int PreferencePriority = 10;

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
  if (!programDir.isNull()) {
    plat::String base =
        plat::formatString("%s/%s", programDir.buf, os::AppInfo::getPathComp(false));
    addFiles(preferences, plat::formatString("%s/config.d", base.buf).buf, true);
    addFiles(policy, plat::formatString("%s/policy.d", base.buf).buf, false);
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
