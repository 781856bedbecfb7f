/*
 * Picks how a command gets root privilege, trying the configured command first, then pkexec when a
 * session bus address is set, then su or sudo inside a terminal emulator. Each route builds a
 * prefix of arguments and ends in prependCommand, which puts it before the launch's own. Nothing
 * is started here. The launcher's arguments are touched only in that last step, so a failed search
 * leaves them as they were.
 */
#include "base/os/unix/getElevateProg.h"

#include <cstdlib>
#include <utility>

#include "base/loc/Localize.h"
#include "base/loc/formatString.h"
#include "base/os/osMessages.h"
#include "base/os/unix/LaunchProcess.h"
#include "base/plat/ConfigParameter.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/cmdLine.h"
#include "base/plat/file.h"
#include "base/plat/pathname.h"
#include "base/plat/unix/osutil.h"

namespace os {

namespace {

// The comma expression makes the call an initialiser, so it runs with the static initialisation of
// this unit.
[[maybe_unused]] const bool osMessagesRegistered = (registerOsMessages(), true);

plat::StringParameter elevateCmd(
    "ElevateCmd",
    "Command to run to obtain root privilege.  Must be an absolute path and will be followed by "
    "arguments specifying the command to be run.  For example \"/usr/bin/xterm -e sudo\"",
    "", true);
plat::BoolParameter elevateCmdSingleArg(
    "ElevateCmdSingleArg",
    "Whether the ElevateCmd parameter is followed by a single argument with shell quoting (true) "
    "or multiple arguments (false)",
    false, true);

struct Terminal {
  const char* name;
  // The options between the terminal's path and the title, and after the title.
  const char* titleOption;
  // Empty for kitty, which takes the command straight after the title.
  std::vector<const char*> after;
};

// In order of preference. The --nofork and --wait options keep the launched process alive until
// the command in the window has ended.
const Terminal terminals[] = {
    {"xterm", "-T", {"-e"}},
    {"lxterminal", "-t", {"-e"}},
    {"konsole", "--title", {"--nofork", "-e"}},
    {"xfce4-terminal", "-T", {"-x"}},
    {"kitty", "-T", {}},
    {"alacritty", "-T", {"-e"}},
    {"gnome-terminal", "--title", {"--wait", "--"}},
    {"foot", "-T", {"-e"}},
};

// Turns both results for "not found", null and an empty string, into null, so callers need only
// isNull.
plat::String findInPath(const char* name) {
  plat::String found = findExecutable(name, true);
  return found.isNull() || !*found.get() ? plat::String() : found;
}

// The configured front end's program must be a file that only root can change: it is run with
// the user's request for root privilege.
std::vector<plat::String> configuredPrefix(const char* cmd) {
  std::vector<plat::String> prefix;
  plat::splitCmdLine(prefix, cmd);
  // The test for an empty list comes first because a blank command leaves no prefix[0] to look at.
  if (prefix.empty() || !plat::isAbsolutePath(prefix[0].get()))
    throw plat::Exception(plat::formatted, "ElevateCmd must start with an absolute path: %s", cmd);
  plat::checkFileSecure(prefix[0].get(), {0});
  return prefix;
}

} // namespace

void prependCommand(std::vector<plat::String>& args, const std::vector<plat::String>& prefix,
                    bool singleArg) {
  std::vector<plat::String> result(prefix);
  if (singleArg) {
    plat::DString joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0)
        joined.append(" ");
      joined.append("'");
      // Inside single quotes only the quote itself is special to a shell, so it's becomes
      // 'it'\''s': close, escaped quote, reopen.
      joined.appendReplacing(args[i].str(), "'", "'\\''");
      joined.append("'");
    }
    result.push_back(plat::String::adopt(joined.release()));
    // With no args nothing was appended and the released text can be null; the empty string keeps
    // the argument in its place.
    if (result.back().isNull())
      result.back() = "";
  } else {
    for (plat::String& arg : args)
      result.push_back(std::move(arg));
  }
  args = std::move(result);
}

void getElevateProg(LaunchProcess& launcher, const char* title) {
  std::vector<plat::String>& args = launcher.cfg.args;
  if (*elevateCmd.getValue()) {
    prependCommand(args, configuredPrefix(elevateCmd.getValue()), elevateCmdSingleArg.getValue());
    return;
  }

  plat::String pkexec = findInPath("pkexec");
  // Without a session bus address pkexec is passed over even if installed, and the terminal route
  // is taken.
  if (!pkexec.isNull() && getenv("DBUS_SESSION_BUS_ADDRESS")) {
    prependCommand(args, {std::move(pkexec)}, false);
    return;
  }

  plat::String su = findInPath("su");
  plat::String sudo = findInPath("sudo");
  bool useSu;
  if (!su.isNull() && !sudo.isNull())
    useSu = plat::fileExistsNoThrow("/etc/redhat-release");
  else if (!su.isNull() || !sudo.isNull())
    useSu = !su.isNull();
  else
    throw plat::Exception("Elevation not supported: no su or sudo found");
  const char* switchName = useSu ? "su" : "sudo";

  plat::DString windowTitle;
  if (title) {
    loc::FormatArg second(switchName);
    // The format arguments form a chain: first points to second, so second has to exist before it
    // and outlive the formatString call.
    loc::FormatArg first(title, &second);
    loc::formatString(windowTitle,
                      loc::translate("os_launchprocess_title_fmt", __FILE__, __LINE__, true), &first);
  } else {
    windowTitle.append(switchName);
  }

  std::vector<plat::String> prefix;
  for (const Terminal& terminal : terminals) {
    plat::String path = findInPath(terminal.name);
    if (path.isNull())
      continue;
    prefix.push_back(std::move(path));
    prefix.push_back(terminal.titleOption);
    prefix.push_back(windowTitle.str());
    for (const char* option : terminal.after)
      prefix.push_back(option);
    break;
  }
  if (prefix.empty())
    throw plat::Exception("Elevation not supported: no terminal found");

  // su -c takes the whole command as one string for root's shell, while sudo takes it as separate
  // arguments. That is why useSu also serves as singleArg below.
  if (useSu) {
    prefix.push_back(std::move(su));
    prefix.push_back("-");
    prefix.push_back("root");
    prefix.push_back("-c");
  } else {
    prefix.push_back(std::move(sudo));
  }
  prependCommand(args, prefix, useSu);
}

} // namespace os
