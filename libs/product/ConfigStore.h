// The layered configuration store: key=value files beside the program, in the system
// configuration directory and in the user's configuration profile, applied to a registry at
// preference (10) and policy (30) priority; the user's own file of the application; and how a
// process running as root opens a file beside the program or in the system directory.
#pragma once

#include <map>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace twutil {

class ConfigStore {
public:
  virtual ~ConfigStore() = default;
  // Preferences, then policy when withPolicy. A null registry means "Global".
  virtual void load(bool withPolicy, plat::Configuration* registry) = 0;
  virtual void loadPriority(int priority, plat::Configuration* registry) = 0;
  virtual void loadPolicy(plat::Configuration* registry) = 0;
  // Writes into the user's file each value in which current differs from reference.
  virtual void saveUserValues(plat::Configuration* current,
                              const plat::Configuration* reference) = 0;
  virtual void saveUserValue(plat::ConfigParameter* param) = 0;
  virtual void removeUserValue(plat::ConfigParameter* param) = 0;
  virtual bool userFileExists() = 0;
};

class ConfigStoreFile : public ConfigStore {
public:
  // Lists the files from the program directory, the path component, the application name and
  // os::AppInfo's systemConfigDir and userConfigDir; opens none of them.
  ConfigStoreFile();

  void load(bool withPolicy, plat::Configuration* registry) override;
  // Applies the priority's files in order; a missing file or folder is skipped, and so is,
  // with a logged error, a file of rootOnlyFiles that fails its checks; any other failure throws
  // "Error reading <path>: <message>", the files before it staying applied.
  void loadPriority(int priority, plat::Configuration* registry) override;
  void loadPolicy(plat::Configuration* registry) override;
  // These work on os::AppInfo::userConfigFile as it is at the time of the call.
  void saveUserValues(plat::Configuration* current, const plat::Configuration* reference) override;
  void saveUserValue(plat::ConfigParameter* param) override;
  void removeUserValue(plat::ConfigParameter* param) override;
  bool userFileExists() override;

  // The files of each priority, in the order in which they are applied (later ones win).
  std::map<int, std::vector<plat::String>> filesByPriority;
  // Files beside the program and in the system configuration directory that a process running
  // as root reads only through folders reached from "/" through folders of root that nobody else
  // can write, and opens only when what is there is a regular file of root that nobody else can
  // write.
  plat::StringSet rootOnlyFiles;
};

// Opens path, a file of a folder beside the program or in the system configuration directory, as
// a process running as root opens the configuration files there (rootOnlyFiles): a descriptor to
// read it, or -1 when it is missing or refused (with the logged line "Ignoring configuration:
// <reason>"); throws the SystemException of a failed open otherwise.
int openRootAloneConfigFile(const char* path);

} // namespace twutil
