/*
 * Sends log lines either to syslog(3) or to standard error with a severity prefix, and decides at
 * start-up which of the two the daemon uses. Both destinations turn a log level into a severity
 * through syslogSeverity; the syslog one adds a facility, which is recomputed whenever the
 * SyslogFacility parameter changes. The syslog identity is process-wide: the first destination
 * built opens it, later names are ignored, and its text is freed only at exit.
 */
#include "apps/unix/qivserver-x11-serviced/LogDestSyslog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/os/osMessages.h"
#include "base/plat/AppInfo.h"
#include "base/plat/Configuration.h"
#include "base/plat/DString.h"
#include "base/plat/FilePtr.h"
#include "base/plat/numbers.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/Passwd.h"

namespace os {

namespace {

// Initialised before the parameter below, as objects of one file are in order, so the messages are
// registered before its description is made.
const bool osMessagesRegistered = (registerOsMessages(), true);

plat::StringParameter syslogFacilityParam("SyslogFacility",
                                          plat::LocDesc("os_logdestsyslog_facilityparam"), "user");

struct FacilityName {
  const char* name;
  int value;
};
const FacilityName facilityNames[] = {
    {"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// The identity text given to openlog, which keeps the pointer.
char* syslogIdent = nullptr;

// closelog comes first: until then syslog still holds the pointer that is freed here.
void closeSyslogIdent() {
  closelog();
  delete[] syslogIdent;
  syslogIdent = nullptr;
}

bool statOk(const char* path, struct stat* st) {
  return stat(path, st) == 0;
}

// Whether /proc/self/cgroup names a systemd system service.
bool inSystemService() {
  // A file that cannot be opened or read counts as not being in a system service.
  plat::FilePtr cgroup("/proc/self/cgroup", plat::FilePtr::Read, plat::FilePtr::MayFail);
  if (!cgroup.file)
    return false;
  try {
    plat::DString line;
    while (cgroup.readLine(line)) {
      if (strstr(line.get(), "systemd:/system"))
        return true;
    }
  } catch (const plat::Exception&) {
  }
  return false;
}

// Whether JOURNAL_STREAM ("device:inode", set by systemd for a stream to the journal) names the
// descriptor behind standard error.
bool journalStreamIsStderr(const struct stat& err) {
  const char* value = getenv("JOURNAL_STREAM");
  if (!value)
    return false;
  unsigned long long dev, ino;
  // Catches trailing text: "8:123" converts two fields and is accepted, "8:123x" converts three
  // and is refused.
  char rest;
  if (sscanf(value, "%llu:%llu%c", &dev, &ino, &rest) != 2)
    return false;
  return dev == static_cast<unsigned long long>(err.st_dev) &&
         ino == static_cast<unsigned long long>(err.st_ino);
}

} // namespace

int syslogSeverity(int level) {
  return 3 + (level > 0) + (level > 5) + (level > 10) + (level > 30);
}

int syslogFacility(const char* value) {
  if (!value)
    return 0;
  char* cursor = const_cast<char*>(value);
  int number;
  // The mask leaves only bits 3 to 9, so negative numbers, values above 1016 and those not
  // divisible by 8 give 0: 24 passes, 25 and 2048 do not.
  if (plat::parseInt(&number, &cursor, 10) && !*cursor)
    return (number & ~0x3f8) == 0 ? number : 0;
  for (const FacilityName& f : facilityNames) {
    if (strcasecmp(value, f.name) == 0)
      return f.value;
  }
  return 0;
}

LogDestSyslog::LogDestSyslog(const char* appName, bool enabled_)
    : plat::LogDest("syslog"), enabled(enabled_) {
  openSyslogIdent(appName, geteuid());
  syslogFacilityParam.addCallback(this);
  // Called directly to take the parameter's present value, without waiting for a change.
  parameterChanged(&syslogFacilityParam, 0);
}

LogDestSyslog::~LogDestSyslog() {
  syslogFacilityParam.removeCallback(this);
}

// A facility of 0 makes syslog use the default given to openlog, LOG_USER. The text is passed as
// an argument, so percent signs in it are not read as formats.
void LogDestSyslog::write(int level, const char* logName, const char* text) {
  if (enabled)
    syslog(syslogSeverity(level) | facility, "%s: %s", logName, text);
}

void LogDestSyslog::parameterChanged(plat::ConfigParameter*, int) {
  facility = syslogFacility(syslogFacilityParam.getValue());
}

void LogDestSyslog::openSyslogIdent(const char* name, uid_t uid) {
  static bool opened = false;
  if (opened)
    return;
  opened = true;
  char uidText[16];
  snprintf(uidText, sizeof(uidText), "%u", static_cast<unsigned>(uid));
  plat::DString defaultText;
  defaultText.appendFormat("<euid-%s>", uidText);
  Passwd passwd;
  // The result may point into passwd or defaultText, so both must live until ident is built.
  const char* user = passwd.nameOfUid(uid, defaultText.get());
  plat::DString ident;
  ident.appendFormat("%s[%ld,%s]", name ? name : AppInfo::getApp(false),
                     static_cast<long>(getpid()), user);
  syslogIdent = ident.release();
  openlog(syslogIdent, LOG_CONS, LOG_USER);
  // For a static destination this runs after its destructor, since it is registered while the
  // constructor is still running.
  atexit(closeSyslogIdent);
}

LogDestJournal::LogDestJournal() : plat::LogDest("journal") {}

void LogDestJournal::write(int level, const char* logName, const char* text) {
  fprintf(stderr, "<%d>%s: %s\n", syslogSeverity(level), logName, text);
  fflush(stderr);
}

const char* defaultDaemonLogDest(const char* appName) {
  static LogDestSyslog syslogDest(appName, true);
  plat::Configuration::global()->set("SyslogFacility", "daemon", 0);
  struct stat st;
  // lstat does not follow links: only a real directory counts as systemd running. Otherwise no
  // journal destination is made.
  if (lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode))
    return "*:syslog:10";
  static LogDestJournal journalDest;
  return stderrGoesToJournal() ? "*:journal:10" : "*:syslog:10";
}

bool stderrGoesToJournal() {
  struct stat err;
  if (fstat(STDERR_FILENO, &err) != 0)
    return false;
  // Under cgroup v2 the cgroup file has no "systemd:" line; systemd names the journal's stream
  // in JOURNAL_STREAM instead.
  if (journalStreamIsStderr(err))
    return true;
  if (!inSystemService())
    return false;
  if (S_ISREG(err.st_mode))
    return false;
  // Sockets and pipes count as the journal here; a character device does unless it has the device
  // number of /dev/null.
  if (!S_ISCHR(err.st_mode))
    return true;
  struct stat devNull;
  if (!statOk("/dev/null", &devNull))
    return false;
  return err.st_rdev != devNull.st_rdev;
}

} // namespace os
