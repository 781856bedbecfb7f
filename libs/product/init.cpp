/*
 * Turns a bare process into one of the product's programs, leaving its results in process-wide
 * state: os::AppInfo, plat::versionInfo, the environment and the "Global" registry. initProduct
 * runs the steps in an order they rely on: identity and HOME, the profile folders derived from
 * HOME, the translation folders derived from those, and the version texts translated through them.
 * Logging defaults follow at priority 0, so that the configuration files, loaded last at 10 and
 * 30, override them. File logging is turned on after that.
 */
#include "libs/product/init.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/loc/Localize.h"
#include "base/loc/catalogueFile.h"
#include "base/plat/AppInfo.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/Exception.h"
#include "base/plat/LogDestFile.h"
#include "base/plat/expandVariables.h"
#include "base/plat/file.h"
#include "base/plat/help.h"
#include "base/plat/pathname.h"
#include "base/plat/unix/Passwd.h"
#include "base/plat/unix/osRelease.h"
#include "base/plat/unix/osutil.h"
#include "libs/product/ConfigStore.h"
#include "libs/product/productMessages.h"

namespace {

// The registration runs as part of static initialisation; the comma expression gives the constant
// its value.
const bool productMessagesRegistered = (registerProductMessages(), true);

// Product settings: the maker's web address, and the documentation site that holds the
// acknowledgements of each version.
const char* const productUri = "https://www.tarnwick.com";
const char* const docsSite = "https://help.tarnwick.com";

const char* const company = "Tarnwick";
const char* const pathComponent = "qiv";
const char* const architecture = "x64";
const char* const buildDateTime = __DATE__ " " __TIME__;

const char* tr(const char* key) {
  return loc::translate(key, __FILE__, __LINE__, false);
}

// The program's folder must stay last, because initTranslationDirs takes dirs.back() for it.
// Folders that are still null are left out.
std::vector<plat::String> translationDirs() {
  std::vector<plat::String> dirs;
  for (const plat::String* dir : {&os::AppInfo::userBaseDir, &os::AppInfo::systemConfigDir}) {
    if (!dir->isNull())
      dirs.push_back(*dir);
  }
  dirs.push_back(os::getProgramPathCompDir());
  return dirs;
}

// A profile name as one path component: control characters, '/' and DEL become '-'.
plat::String profileComponent(const char* name) {
  plat::String clean(name);
  for (char* p = clean.buf; *p; ++p) {
    // Plain char may be signed: the bytes of a UTF-8 letter would then be negative, pass for
    // control characters and become '-'.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == '/' || c == 127)
      *p = '-';
  }
  return clean;
}

// The value of a variable that is set and not empty, else null.
const char* nonEmptyEnv(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// Expanded anew at each call, so HOME must be settled before; with HOME=/home/u the result is
// /home/u/.qiv.
plat::String userBase() {
  return plat::String(plat::expandVariables("$HOME/.qiv", nullptr, true, true).str());
}

// Assigns each text from scratch in the current language, so it can run again after a change of
// Locale.
void buildVersionTexts(const char* docsVersion) {
  plat::VersionInfo& info = plat::versionInfo;

  info.versionLine = plat::DString("%s %s %s (%s)", os::AppInfo::getDisplayName(false),
                                   info.version.str(), architecture, buildDateTime);
  // __DATE__ pads a one-digit day with a second space.
  info.versionLine.replaceAll("  ", " ");

  plat::String docs(docsVersion);
  if (docs.isNull()) {
    const char* build = info.buildVersion.str();
    const char* dot = strchr(build, '.');
    docs = plat::String(build, static_cast<int>(dot ? dot - build : strlen(build)));
  }
  plat::DString ackAddress("%s/docs/%s/foss.html", docsSite, docs.str());

  info.osLine = plat::DString("OS: ");
  plat::String description = os::getOsDescription();
  if (!description.isNull() && *description.buf)
    info.osLine.appendFormat("%s, ", description.buf);
  char arch[32];
  os::getOsArch(arch);
  info.osLine.appendFormat("%s, %s", os::getOsName().str(), arch);

  info.productInfo = plat::DString(
      "%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s", info.versionLine.str(), tr("product_copyright"),
      tr("product_trademarks"), tr("product_patents"), tr("product_further_info"),
      tr("product_ack_intro"), ackAddress.str(), info.osLine.str());
  // The signs are replaced after the texts are joined, so this covers every translation, and
  // before wrapping, since "(TM)" takes more columns than the sign it replaces.
  info.productInfo.replaceAll("\u00ae", "(R)");
  info.productInfo.replaceAll("\u00a9", "(C)");
  info.productInfo.replaceAll("\u2122", "(TM)");
  info.productInfo.wordWrap(79, 0);

  plat::LogDestFile::setHeader(info.productInfo.str());
}

// Rebuilds the version texts in the new language whenever Locale changes. Made on first use,
// after the parameter, so that it is gone before the parameter at exit.
class VersionInfoUpdater : public plat::ParameterChangedCallback {
public:
  explicit VersionInfoUpdater(const char* docsVersion_)
      : docsVersion(docsVersion_), locale(plat::Configuration::global()->requireParam("Locale")) {
    // The parameter now holds a pointer to this object, which is why copying is deleted and the
    // destructor takes the callback back.
    locale->addCallback(this);
  }
  ~VersionInfoUpdater() override { locale->removeCallback(this); }
  VersionInfoUpdater(const VersionInfoUpdater&) = delete;
  VersionInfoUpdater& operator=(const VersionInfoUpdater&) = delete;

  void parameterChanged(plat::ConfigParameter*, int) override {
    buildVersionTexts(docsVersion.get());
  }

  plat::String docsVersion;
  plat::ConfigParameter* locale;
};

// Made by the first loadConfigStore and kept, so later loads use the paths that were in
// os::AppInfo at that time.
std::unique_ptr<twutil::ConfigStoreFile> configStore;

// Priority 0 lies below the files' 10 and 30, so any configuration file can override what is set
// here.
void setDefault(const char* name, const char* value) {
  plat::Configuration::global()->set(name, value, 0);
}

} // namespace

// Must come first: later steps use the application name, HOME and systemConfigDir. When appName is
// null, argv0 serves only until the executable is found, whose base name without ".exe" then
// replaces it.
void initAppInfo(const char* argv0, const char* appName, const char* displayNameId) {
  os::AppInfo::set(appName ? appName : argv0, company, pathComponent, displayNameId, nullptr);
  loc::Localize::instance().init({});
  plat::String program = os::findProgram(nullptr, false, false);
  if (program.isNull())
    throw plat::Exception("Error: could not find program executable");
  if (!appName)
    os::AppInfo::setApp(plat::baseName(program.buf, ".exe").buf);
  // For root even a HOME that is set gets replaced: the folders worked out from it could otherwise
  // lie in another account's home.
  if (!getenv("HOME") || geteuid() == 0) {
    os::Passwd account;
    account.buffer.wipe = true;
    account.lookup(false, nullptr, geteuid());
    os::setEnv("HOME", account.pw.pw_dir);
  }
  os::AppInfo::systemConfigDir = "/etc/qiv";
}

// Without QIV_CONFIG_PROFILE the configuration follows the profile, and without either variable
// both are the base folder itself, not one under profiles. QIV_PROFILE=work with
// QIV_CONFIG_PROFILE=shared gives profiles/work and profiles/shared/config.d.
void initProfileDirs(bool makeFolders) {
  plat::String base = userBase();
  plat::String profiles = plat::formatString("%s/profiles", base.buf);
  os::AppInfo::userBaseDir = base;

  const char* profile = nonEmptyEnv("QIV_PROFILE");
  os::AppInfo::profileDir =
      profile ? plat::formatString("%s/%s", profiles.buf, profileComponent(profile).buf) : base;
  const char* configProfile = nonEmptyEnv("QIV_CONFIG_PROFILE");
  os::AppInfo::configProfileDir =
      configProfile
          ? plat::formatString("%s/%s", profiles.buf, profileComponent(configProfile).buf)
          : os::AppInfo::profileDir;
  os::AppInfo::userConfigDir =
      plat::formatString("%s/config.d", os::AppInfo::configProfileDir.buf);
  os::AppInfo::userConfigFile = plat::formatString("%s/%s", os::AppInfo::userConfigDir.buf,
                                                   os::AppInfo::getApp(false));

  os::setEnv("QIV_PROFILE_DIR", os::AppInfo::profileDir.buf);

  if (!makeFolders)
    return;
  // Not recursive, so a HOME that does not exist makes this fail instead of being created. The
  // recursive calls below then only add levels under the base folder.
  plat::mkDir(os::AppInfo::userBaseDir.buf, true, true);
  plat::mkDirRecursive(os::AppInfo::profileDir.buf, true, true);
  plat::mkDirRecursive(os::AppInfo::userConfigDir.buf, true, true);
}

void initTranslationDirs() {
  std::vector<plat::String> dirs = translationDirs();
  loc::Localize::OpenCatalogue open;
  // Run as root, the catalogues of the system configuration folder and of the folder beside the
  // program are opened as the configuration files there are; root's own, under its home, by
  // their path.
  if (geteuid() == 0) {
    // The opener recognises a folder by its exact text, so these must be the same strings as in
    // dirs. The lambda holds its own copy of the set and does not depend on this local.
    plat::StringSet rootAlone = {os::AppInfo::systemConfigDir, dirs.back()};
    open = [rootAlone](const char* dir, const char* path) {
      return rootAlone.count(plat::String(dir)) ? twutil::openRootAloneConfigFile(path)
                                                : loc::openCatalogueByPath(path);
    };
  }
  loc::Localize::instance().setTranslationDirs(dirs, open);
}

void initVersionInfo(const char* docsVersion) {
  plat::VersionInfo& info = plat::versionInfo;
  if (info.version.isNull())
    info.version = "0.1";
  if (info.buildVersion.isNull())
    info.buildVersion = info.version;
  // The texts and the updater are made once: a second call returns here, and its docsVersion has
  // no effect.
  static bool built = false;
  if (built)
    return;
  built = true;
  static VersionInfoUpdater updater(docsVersion);
  buildVersionTexts(docsVersion);
}

void initLogging(const char* logSpec, const char* logDir, const char* logFile,
                 bool enableFileLog) {
  // Covers a caller that skipped initProfileDirs; a value already exported is kept.
  if (!getenv("QIV_PROFILE_DIR"))
    os::setEnv("QIV_PROFILE_DIR", userBase().buf);
  // The variable is stored by name in the default, not expanded here.
  setDefault("LogDir", logDir ? logDir : geteuid() != 0 ? "$QIV_PROFILE_DIR" : "/var/log");
  const char* app = os::AppInfo::getApp(false);
  setDefault("LogFile", logFile ? logFile : plat::formatString("%s.log", app).buf);
  plat::createStderrLogDest(app);
  plat::createFileLogDest(app, enableFileLog);
  // Set last, as the text names destinations that the two calls above create.
  setDefault("Log", logSpec ? logSpec : "*:stderr:10");
}

void loadConfigStore(plat::Configuration* registry) {
  if (!configStore)
    configStore = std::make_unique<twutil::ConfigStoreFile>();
  configStore->loadPriority(10, registry);
  configStore->loadPolicy(registry);
}

void initProduct(const char* argv0, const char* appName, const char* displayNameId,
                 const char* logSpec, bool fileLog, bool withConfigStore, bool profileFolders) {
  initAppInfo(argv0, appName, displayNameId);
  initProfileDirs(profileFolders);
  initTranslationDirs();
  initVersionInfo(nullptr);
  // File logging stays off here, since the configuration files may still change LogDir and
  // LogFile; it is turned on at the end.
  initLogging(logSpec, nullptr, nullptr, false);
  setDefault("_ProductUri", productUri);
  if (withConfigStore)
    loadConfigStore(nullptr);
  if (fileLog)
    plat::enableFileLogging(true);
}
