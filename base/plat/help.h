// Help output: the usage text with every parameter, the parameter XML for "-help xml", and the
// product information that heads both; and the version information that start-up fills.
#pragma once

#include "base/plat/Configuration.h"
#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace plat {

// Empty until product start-up fills it; the programs set version and buildVersion first.
struct VersionInfo {
  // For people, such as "8.5.2 (r30)".
  String version;
  // Dotted, such as "8.5.2.30".
  String buildVersion;
  DString versionLine;
  DString osLine;
  // What the help output and every log file start with.
  DString productInfo;
};

extern VersionInfo versionInfo;

// The help handler of the agent: the parameter XML (mode 2), or the product information and the
// usage text with values (mode 1 with advanced parameters and log names); then exit status 1.
[[noreturn]] void printHelpAndExit(int mode, Configuration* registry);
// The parameter XML without hidden parameters, with literal descriptions, to standard output.
void printParamsXml(Configuration* registry);
// The product information and a blank line, to standard output.
void printProductInfo();

} // namespace plat
