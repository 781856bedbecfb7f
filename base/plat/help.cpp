/*
 * Prints the help output: either the parameter XML, or the product information followed by a
 * wrapped, sorted parameter list. printHelpAndExit chooses between them, and printUsage hands the
 * list to printParams, which calls itself for child configurations. Fixed texts are looked up in
 * the message catalogue by key through tr.
 */
#include "base/plat/help.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/loc/LocaleSetter.h"
#include "base/loc/Localize.h"
#include "base/plat/LogDest.h"
#include "base/plat/LogSrc.h"
#include "base/plat/XmlConfig.h"
#include "base/plat/platMessages.h"
#include "base/plat/utf8.h"

namespace plat {

// The catalogue of this unit's keys is registered before the unit's own static objects.
static const bool platMessagesRegistered = (registerPlatMessages(), true);

VersionInfo versionInfo;

namespace {

constexpr int UsageWidth = 79;
constexpr int UsageNameColumn = 14;

const char* tr(const char* key) {
  return loc::translate(key, __FILE__, __LINE__, false);
}

// The display width of the last line of text.
int lastLineWidth(const char* text) {
  const char* lineStart = strrchr(text, '\n');
  // Width is counted in display columns, not bytes, so translated text with multi-byte characters
  // is measured as it appears.
  return utf8DisplayWidth(lineStart ? lineStart + 1 : text);
}

} // namespace

const char* Configuration::usageIntro() {
  return tr("plat_configuration_param_usage");
}

void Configuration::printUsage(bool all, bool showValues) {
  DString intro;
  intro.append(usageIntro());
  loc::wordWrap(intro, UsageWidth, 0);
  printf("%s\n\n", intro.str());
  printParams(all, showValues, stdout, UsageWidth, UsageNameColumn);
  if (all) {
    printf("\n%s\n", tr("plat_configuration_log_names_title"));
    LogSrc::printNames(UsageWidth, stdout);
    printf("\n%s\n", tr("plat_configuration_log_dests_title"));
    LogDest::printNames(stdout);
  }
  fflush(stdout);
}

void Configuration::printParams(bool all, bool showValues, FILE* out, int width,
                                int nameColumn) {
  if (descriptionKey)
    fprintf(out, "%s:\n", tr(descriptionKey));
  else
    fprintf(out, "%s Parameters:\n", name.str());

  std::vector<ConfigParameter*> params;
  ConfigIterator it(this, false);
  while (ConfigParameter* p = it.next()) {
    // A name starting with an underscore stays hidden even when all is set; advanced parameters
    // appear only with all.
    if (p->name[0] != '_' && (all || !p->isAdvanced()))
      params.push_back(p);
  }
  // Case is ignored, and parameters whose names differ only in case keep the order in which the
  // iterator gave them.
  std::stable_sort(params.begin(), params.end(), [](ConfigParameter* a, ConfigParameter* b) {
    return strcasecmp(a->name, b->name) < 0;
  });

  // The description starts after two blanks, the name column and " - ", so column 14 gives an
  // indent of 19 for continuation lines.
  int indent = nameColumn + 5;
  loc::LocaleSetter osLocale(nullptr);
  for (ConfigParameter* p : params) {
    DString entry("  %-*s - %s", nameColumn, p->name, p->descriptionText());
    loc::wordWrap(entry, width, indent);
    bool binary = dynamic_cast<BinaryParameter*>(p) != nullptr;
    if (showValues && !binary) {
      DString note("(%s=%s)", tr("plat_configuration_help_default"), p->valueText().str());
      // The strict comparison leaves a column for the joining blank: 60 + 18 is below 79 and fills
      // the line exactly.
      if (lastLineWidth(entry.str()) + utf8DisplayWidth(note.str()) < width)
        entry.append(" ");
      else
        entry.append("\n").appendCodePoint(' ', indent);
      entry.append(note.str());
      // Wrapped again because a long value can make the note itself wider than a line.
      loc::wordWrap(entry, width, indent);
    }
    fprintf(out, "%s\n", entry.str());
  }

  for (Configuration* child : children)
    child->printParams(all, showValues, out, width, nameColumn);
}

void printParamsXml(Configuration* registry) {
  String xml = configToXml(registry, false, false, nullptr);
  fputs(xml.str(), stdout);
  fflush(stdout);
}

void printProductInfo() {
  printf("%s\n\n", versionInfo.productInfo.str());
}

void printHelpAndExit(int mode, Configuration* registry) {
  if (mode == 2) {
    printParamsXml(registry);
  } else {
    printProductInfo();
    registry->printUsage(mode == 1, true);
  }
  fflush(stdout);
  exit(1);
}

} // namespace plat
