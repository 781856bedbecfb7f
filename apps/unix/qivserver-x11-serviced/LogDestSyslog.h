// The daemon's system log destinations: "syslog", through syslog(3) with a configurable
// facility, and "journal", priority-prefixed lines on standard error for the systemd journal;
// and the choice between the two.
#pragma once

#include <sys/types.h>

#include "base/plat/ConfigParameter.h"
#include "base/plat/LogDest.h"

namespace os {

// The syslog severity of a log level: 3 (error) for 0 and below, 4 up to 5, 5 up to 10, 6 up to
// 30, 7 above.
int syslogSeverity(int level);
// The facility that a SyslogFacility value names: a decimal multiple of 8 up to 1016, or one of
// user, daemon, auth, authpriv, local0 to local7 in any case; anything else gives 0.
int syslogFacility(const char* value);

class LogDestSyslog : public plat::LogDest, public plat::ParameterChangedCallback {
public:
  // Opens the process's syslog identity (once) from appName, else the application's name.
  LogDestSyslog(const char* appName, bool enabled);
  ~LogDestSyslog() override;

  void write(int level, const char* logName, const char* text) override;
  bool isUsable() override { return enabled; }
  // Recomputes the facility from SyslogFacility.
  void parameterChanged(plat::ConfigParameter* param, int priority) override;

  // "name[pid,user]" for openlog, made once per process and kept until it ends.
  static void openSyslogIdent(const char* name, uid_t uid);

  bool enabled;
  int facility = 0;
};

class LogDestJournal : public plat::LogDest {
public:
  LogDestJournal();
  // "<severity>source: text\n" on standard error, flushed.
  void write(int level, const char* logName, const char* text) override;
};

// Makes the destinations (once) and returns the daemon's default log specification:
// "*:journal:10" under systemd with standard error going to the journal, else "*:syslog:10".
const char* defaultDaemonLogDest(const char* appName);
// Whether the process runs as a systemd system service whose standard error is the journal.
bool stderrGoesToJournal();

} // namespace os
