/*
 * Keeps the program's identity in static members that the setters fill and the getters hand out as
 * raw pointers. Text is stored through update, which leaves an equal value alone, so pointers
 * taken earlier stay good when the same identity is set again. The getters assert that a value is
 * present unless the caller accepts an empty text, and the display name falls back in steps to the
 * application name.
 */
#include "base/plat/AppInfo.h"

#include "base/loc/Localize.h"
#include "base/plat/Assertion.h"
#include "base/plat/strutil.h"

namespace os {

plat::String AppInfo::app;
plat::String AppInfo::company;
plat::String AppInfo::pathComp;
plat::String AppInfo::displayName;
const char* AppInfo::displayNameId = nullptr;
plat::String AppInfo::group;
plat::String AppInfo::systemConfigDir;
plat::String AppInfo::userBaseDir;
plat::String AppInfo::profileDir;
plat::String AppInfo::configProfileDir;
plat::String AppInfo::userConfigDir;
plat::String AppInfo::userConfigFile;

namespace {

plat::DString unmarked;

void update(plat::String& member, const char* text) {
  // Null is compared apart from the text, so that an unset value and a set one count as different
  // whatever the text is.
  if (member.isNull() != (text == nullptr) || plat::strCompare(member.get(), text) != 0)
    member = text;
}

} // namespace

void AppInfo::set(const char* a, const char* c, const char* p, const char* nameId,
                  const char* name) {
  PLAT_ASSERT(a);
  update(app, a);
  update(company, c);
  update(pathComp, p);
  displayNameId = nameId;
  update(displayName, name);
}

void AppInfo::setApp(const char* a) {
  PLAT_ASSERT(a);
  update(app, a);
}

void AppInfo::setGroup(const char* g) {
  PLAT_ASSERT(g);
  update(group, g);
}

void AppInfo::setDisplayName(const char* text) {
  update(displayName, text);
  // getDisplayName tries the key first, so a key left here would hide the new text.
  displayNameId = nullptr;
}

// The local shadows the member so that the assertion reads "emptyIfUnset || app".
#define QIV_APPINFO_GET(member)                                                                    \
  const char* member = AppInfo::member.get();                                                      \
  PLAT_ASSERT(emptyIfUnset || member);                                                             \
  return member ? member : ""

const char* AppInfo::getApp(bool emptyIfUnset) { QIV_APPINFO_GET(app); }
const char* AppInfo::getCompany(bool emptyIfUnset) { QIV_APPINFO_GET(company); }
const char* AppInfo::getPathComp(bool emptyIfUnset) { QIV_APPINFO_GET(pathComp); }
const char* AppInfo::getGroup(bool emptyIfUnset) { QIV_APPINFO_GET(group); }

const char* AppInfo::getDisplayName(bool emptyIfUnset) {
  if (displayNameId)
    return loc::translate(displayNameId, __FILE__, __LINE__, false);
  if (displayName.get())
    return displayName.get();
  return getApp(emptyIfUnset);
}

const char* AppInfo::getDisplayNameUnmarked(bool emptyIfUnset) {
  // Starts from an empty buffer because appendReplacing adds to what is there. The two bytes are
  // the UTF-8 form of the registered sign, and the null replacement drops it.
  unmarked = plat::DString();
  unmarked.appendReplacing(getDisplayName(emptyIfUnset), "\xc2\xae", nullptr);
  return unmarked.str();
}

bool AppInfo::isAppSet() {
  return app.get() != nullptr;
}

bool AppInfo::isComplete() {
  // The display name is left out because it can fall back to app.
  return app.get() && company.get() && pathComp.get();
}

} // namespace os
