// The identity of the running program: application, company, path component and display name,
// and the directories that product start-up works out from them. Filled once at start-up.
#pragma once

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace os {

class AppInfo {
public:
  // app must not be null; displayNameId is a translation key kept as given (not copied).
  static void set(const char* app, const char* company, const char* pathComp,
                  const char* displayNameId, const char* displayName);
  static void setApp(const char* app);
  static void setGroup(const char* group);
  // Sets the display name text and forgets the translation key.
  static void setDisplayName(const char* text);

  // Each getter fails an assertion when its value is unset, unless emptyIfUnset gives "".
  static const char* getApp(bool emptyIfUnset = false);
  static const char* getCompany(bool emptyIfUnset = false);
  static const char* getPathComp(bool emptyIfUnset = false);
  static const char* getGroup(bool emptyIfUnset = false);
  // The translated key, else the text, else the application name.
  static const char* getDisplayName(bool emptyIfUnset = false);
  // The display name without registered-trademark signs; valid until the next call.
  static const char* getDisplayNameUnmarked(bool emptyIfUnset = false);
  static bool isAppSet();
  static bool isComplete();

  static plat::String app;
  static plat::String company;
  static plat::String pathComp;
  static plat::String displayName;
  static const char* displayNameId;
  static plat::String group;
  static plat::String systemConfigDir;
  static plat::String userBaseDir;
  static plat::String profileDir;
  static plat::String configProfileDir;
  static plat::String userConfigDir;
  static plat::String userConfigFile;
};

} // namespace os
