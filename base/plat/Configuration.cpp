/*
 * Keeps named parameters in a linked list per registry and finds, sets, copies, compares and logs
 * them by name. A text setting passes from the command-line methods or a caller to set, which
 * expands aliases into target names, then tries the registry's own list and last its children.
 * Operations on a whole registry walk it with ConfigIterator and look up the counterpart by name
 * with getParam. A registry owns just what ownedParams holds; other parameters, children and
 * aliases are bare pointers, so their objects must stay alive while it can still reach them.
 */
#include "base/plat/Configuration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/loc/Localize.h"
#include "base/loc/formatString.h"
#include "base/plat/Assertion.h"
#include "base/plat/LogSrc.h"
#include "base/plat/platMessages.h"
#include "base/plat/strutil.h"

namespace plat {

// The catalogue of this unit's keys is registered before the unit's own static objects.
static const bool platMessagesRegistered = (registerPlatMessages(), true);

static LogSrc vlog("Configuration");

namespace {

// Compares the current values as text, which works across parameter kinds; the priority a value
// comes from plays no part.
bool differentText(const ConfigParameter* a, const ConfigParameter* b) {
  return strCompare(a->valueText().buf, b->valueText().buf) != 0;
}

} // namespace

bool NoCaseLess::operator()(const String& a, const String& b) const {
  // strcasecmp must not get a null, so nulls are settled first: null against "a" gives true, "a"
  // against null and null against null give false. That keeps the strict ordering std::map depends
  // on.
  if (!a.buf || !b.buf)
    return !a.buf && b.buf;
  return strcasecmp(a.buf, b.buf) < 0;
}

void ConfigValueMap::store(const char* name, const char* value) {
  String key(name);
  // The search ignores case: after store("Name", "1"), store("NAME", "2") finds the same entry and
  // leaves Name=2. The key is moved from only once nothing was found.
  auto it = find(key);
  if (it == end())
    emplace(std::move(key), String(value));
  else if (strCompare(it->second.buf, value) != 0)
    it->second = value;
}

// ParameterAlias

ParameterAlias::ParameterAlias(const char* target1, const char* target2, const char* target3) {
  for (const char* target : {target1, target2, target3}) {
    if (target)
      targets.emplace_back(target);
  }
}

ParameterAlias::ParameterAlias(const char* aliasName, ConfigParameter* target,
                               Configuration* config) {
  // Keeps the target's name, not its pointer, so a later set looks the name up afresh, and may
  // even meet another alias of that name.
  targets.emplace_back(target->name);
  (config ? config : Configuration::global())->addAlias(aliasName, this);
}

ParameterAlias::~ParameterAlias() = default;

// The name it was reached by is ignored here. An override may return false to make
// Configuration::set fail, or true with nothing stored, which set takes as already done.
bool ParameterAlias::set(const char*, const char* value, ConfigValueMap& out) {
  for (const String& target : targets)
    out.store(target.buf, value);
  return true;
}

// Configuration: life

Configuration::Configuration(const char* name_, const char* descriptionKey_)
    : name(name_), descriptionKey(descriptionKey_) {}

// The new list starts empty, so mergeFrom clones parameters of other and of its children into this
// one flat list. The children themselves and logChanges are not carried over.
Configuration::Configuration(const Configuration& other)
    : name(other.name), descriptionKey(other.descriptionKey) {
  copyAliases(other);
  mergeFrom(other, true, true);
}

// Name and title stay as they are, and so do aliases and parameters that other lacks.
Configuration& Configuration::assign(const Configuration& other) {
  copyAliases(other);
  mergeFrom(other, true, true);
  return *this;
}

Configuration::~Configuration() = default;

Configuration* Configuration::global() {
  // Being local to the function, the registry is built on the first call, so static objects of
  // other units can use it whatever order the units are initialised in.
  static Configuration globalConfig("Global", "plat_configuration_global_params");
  return &globalConfig;
}

// Attaching a child twice or detaching one that is not attached changes nothing. The child is
// never deleted here.
void Configuration::setChild(Configuration* child, bool attach) {
  auto it = std::find(children.begin(), children.end(), child);
  if (attach) {
    if (it == children.end())
      children.push_back(child);
  } else {
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
  }
}

void Configuration::clear() {
  // Owned parameters are destroyed, so pointers returned by the create methods dangle afterwards;
  // parameters owned elsewhere just stop being reachable. Children and aliases stay.
  ownedParams.clear();
  firstParam = nullptr;
}

// Lookup

ConfigParameter* Configuration::getParam(const char* paramName, bool recurse) const {
  for (ConfigParameter* p = firstParam; p; p = p->next) {
    if (strcasecmp(p->name, paramName) == 0)
      return p;
  }
  if (!recurse)
    return nullptr;
  // A child's whole subtree is searched before its next sibling, whereas ConfigIterator goes level
  // by level. If two descendants share a name, lookup and walk may therefore meet them in a
  // different order.
  for (const Configuration* child : children) {
    if (ConfigParameter* p = child->getParam(paramName, true))
      return p;
  }
  return nullptr;
}

ConfigParameter* Configuration::requireParam(const char* paramName) const {
  ConfigParameter* p = getParam(paramName, true);
  if (!p)
    throw Exception(formatted, "Parameter %s not found", paramName);
  return p;
}

template <typename Kind>
Kind* Configuration::requireKind(const char* paramName) const {
  // requireParam has already thrown for an unknown name, so null here means another kind. The cast
  // accepts derived kinds: an EnumParameter is also found as an IntParameter. The assertion
  // reports its expression, so the variable's name "p" shows up in the exception.
  Kind* p = dynamic_cast<Kind*>(requireParam(paramName));
  PLAT_ASSERT_THROW(p);
  return p;
}

BoolParameter* Configuration::getBoolParam(const char* paramName) const {
  return requireKind<BoolParameter>(paramName);
}

IntParameter* Configuration::getIntParam(const char* paramName) const {
  return requireKind<IntParameter>(paramName);
}

StringParameter* Configuration::getStringParam(const char* paramName) const {
  return requireKind<StringParameter>(paramName);
}

EnumParameter* Configuration::getEnumParam(const char* paramName) const {
  return requireKind<EnumParameter>(paramName);
}

BinaryParameter* Configuration::getBinaryParam(const char* paramName) const {
  return requireKind<BinaryParameter>(paramName);
}

S64Parameter* Configuration::getS64Param(const char* paramName) const {
  return requireKind<S64Parameter>(paramName);
}

bool Configuration::getBoolValue(const char* paramName, bool defaultValue) const {
  try {
    // Both failures, unknown name and wrong kind, arrive as Exception, since AssertionFail derives
    // from it.
    return getBoolParam(paramName)->getValue();
  } catch (const Exception&) {
    return defaultValue;
  }
}

// Setting

bool Configuration::set(const char* paramName, const char* value, int priority) {
  std::vector<const ParameterAlias*> active;
  return set(paramName, value, priority, active);
}

bool Configuration::set(const char* paramName, int nameLength, const char* value, int priority) {
  // The name may be a slice of a longer text, as in "Log=x" with length 3, and the lookup needs it
  // terminated.
  String copy(paramName, nameLength);
  return set(copy.buf, value, priority);
}

bool Configuration::set(const char* paramName, const char* value, int priority,
                        std::vector<const ParameterAlias*>& active) {
  // Aliases come before parameters, so an alias named like a parameter takes over setting it. One
  // already in active is passed over: if alias Num targets Num and Deep, the inner set of Num
  // skips the alias and reaches the parameter, which ends the recursion.
  auto alias = aliases.find(String(paramName));
  if (alias != aliases.end() &&
      std::find(active.begin(), active.end(), alias->second) == active.end()) {
    ConfigValueMap targets;
    if (!alias->second->set(paramName, value, targets))
      return false;
    if (targets.empty())
      return true;
    // active is the path of aliases being expanded, not a list of all seen so far. Popping
    // afterwards lets two targets of one alias go through the same further alias.
    active.push_back(alias->second);
    // set stands before "|| any" so that later targets are still tried after a success. The result
    // is true if at least one target took the value.
    bool any = false;
    for (const auto& [target, targetValue] : targets)
      any = set(target.buf, targetValue.buf, priority, active) || any;
    active.pop_back();
    return any;
  }
  // The first match decides, even when it refuses the value: a parameter of the same name further
  // on is not tried.
  for (ConfigParameter* p = firstParam; p; p = p->next) {
    if (strcasecmp(p->name, paramName) == 0)
      return p->setFromText(value, priority);
  }
  // A child's false may mean unknown or refused; either way the next child is tried.
  for (Configuration* child : children) {
    if (child->set(paramName, value, priority, active))
      return true;
  }
  return false;
}

void Configuration::addAlias(const char* aliasName, ParameterAlias* alias) {
  // An alias stored under the name in another case is replaced together with its spelling.
  String key(aliasName);
  // emplace leaves an existing key alone, and assigning through it would keep the old spelling,
  // hence the erase.
  aliases.erase(key);
  aliases.emplace(std::move(key), alias);
}

void Configuration::copyAliases(const Configuration& other) {
  for (const auto& [aliasName, alias] : other.aliases) {
    // Names already present keep their alias. The pointers are shared, so both registries then
    // call the same alias object.
    if (aliases.find(aliasName) == aliases.end())
      aliases.emplace(aliasName, alias);
  }
}

// Run-time parameters

void Configuration::adoptParameter(ConfigParameter* param) {
  // Takes ownership and nothing more: the parameter must already have been constructed with this
  // registry, which is what puts it into the list.
  ownedParams.emplace_back(param);
}

template <typename Kind>
Kind* Configuration::adopt(Kind* param) {
  adoptParameter(param);
  return param;
}

BoolParameter* Configuration::createBoolParameter(const char* paramName, const char* locDesc,
                                                  bool defaultValue, bool advanced,
                                                  const char* flags) {
  return adopt(
      new BoolParameter(paramName, LocDesc(locDesc), defaultValue, advanced, this, flags));
}

IntParameter* Configuration::createIntParameter(const char* paramName, const char* locDesc,
                                                int defaultValue, bool advanced, int min, int max,
                                                const char* flags) {
  return adopt(new IntParameter(paramName, LocDesc(locDesc), defaultValue, advanced, this, min,
                                max, flags));
}

StringParameter* Configuration::createStringParameter(const char* paramName, const char* locDesc,
                                                      const char* defaultValue, bool advanced,
                                                      const char* flags) {
  return adopt(
      new StringParameter(paramName, LocDesc(locDesc), defaultValue, advanced, this, flags));
}

EnumParameter* Configuration::createEnumParameter(const char* paramName, const char* locDesc,
                                                  const char* defaultName,
                                                  const char* const* options, bool advanced,
                                                  const char* flags) {
  return adopt(new EnumParameter(paramName, LocDesc(locDesc), defaultName, options, advanced,
                                 this, flags));
}

BinaryParameter* Configuration::createBinaryParameter(const char* paramName, const char* locDesc,
                                                      int length, const void* data, bool advanced,
                                                      const char* flags) {
  return adopt(
      new BinaryParameter(paramName, LocDesc(locDesc), length, data, advanced, this, flags));
}

S64Parameter* Configuration::createS64Parameter(const char* paramName, const char* locDesc,
                                                int64_t defaultValue, bool advanced,
                                                const char* flags) {
  return adopt(
      new S64Parameter(paramName, LocDesc(locDesc), defaultValue, advanced, this, flags));
}

// Copying and comparing values

void Configuration::mergeFrom(const Configuration& other, bool addMissing, bool recurse) {
  // recurse governs both sides: whether other's children are walked and whether this registry's
  // children are searched for a match. Clones go into this registry's own list, even if the
  // original sits in a child of other.
  ConfigIterator it(&other, recurse);
  while (ConfigParameter* p = it.next()) {
    if (ConfigParameter* q = getParam(p->name, recurse))
      q->copyValuesFrom(p);
    else if (addMissing)
      adoptParameter(p->clone(this));
  }
}

void Configuration::copyChangedValues(const Configuration& source,
                                      const Configuration& reference) {
  // Parameters that reference lacks are skipped. The change goes through set, so aliases of this
  // registry apply, and a name it lacks or a value it refuses is passed over silently.
  ConfigIterator it(&source, true);
  while (ConfigParameter* p = it.next()) {
    ConfigParameter* q = reference.getParam(p->name, true);
    if (q && differentText(p, q))
      set(p->name, p->valueText().buf, p->priority());
  }
}

// One-sided: a parameter that exists only in other goes unnoticed, so a full comparison needs the
// call both ways.
bool Configuration::hasSameValues(const Configuration& other) const {
  ConfigIterator it(this, true);
  while (ConfigParameter* p = it.next()) {
    ConfigParameter* q = other.getParam(p->name, true);
    if (!q || differentText(p, q))
      return false;
  }
  return true;
}

DString Configuration::listChangedNames(const Configuration& other) const {
  DString names;
  ConfigIterator it(this, true);
  while (ConfigParameter* p = it.next()) {
    ConfigParameter* q = other.getParam(p->name, true);
    // A parameter missing from other is skipped, while hasSameValues counts it as a difference. An
    // empty list therefore does not imply that hasSameValues is true.
    if (!q || !differentText(p, q))
      continue;
    if (names.length() > 0)
      names.append(",");
    names.append(p->name);
  }
  return names;
}

void Configuration::collectAtPriority(int priority, ConfigValueMap& out) const {
  ConfigIterator it(this, true);
  while (ConfigParameter* p = it.next()) {
    if (!p->hasValueAt(priority))
      continue;
    // valueTexts, not valueTextAt: a binary value is collected as its text, not as "<binary>".
    std::map<int, String> texts = p->valueTexts();
    out.store(p->name, texts[priority].buf);
  }
}

void Configuration::dumpSettings() const {
  std::vector<ConfigParameter*> params;
  ConfigIterator it(this, true);
  while (ConfigParameter* p = it.next()) {
    if (p->name[0] != '_')
      params.push_back(p);
  }
  std::stable_sort(params.begin(), params.end(), ConfigParameter::dumpLess);
  for (ConfigParameter* p : params) {
    int priority = p->priority();
    // Values set above the default log at level 30, defaults at 100, so a routing between the two
    // shows just what was changed.
    int level = priority > 0 ? 30 : 100;
    if (!vlog.isOpen(level))
      continue;
    const char* label;
    // Declared outside the branches because label may point into it until the log call. "Priority
    // " and the longest int take 20 characters, which fits.
    char numbered[32];
    if (priority >= PolicyPriority) {
      label = p->hasValueAt(10) ? "Policy overriding preference" : "Policy";
    } else if (priority == 10) {
      label = "Preference";
    } else if (priority == 0) {
      label = "Default";
    } else {
      snprintf(numbered, sizeof(numbered), "Priority %d", priority);
      label = numbered;
    }
    vlog.logAt(level, "%s=%s (%s)", p->name, p->valueTextAt(priority).str(), label);
  }
}

void Configuration::expandAliasesIn(SettingsStore& store) const {
  for (const auto& [aliasName, alias] : aliases) {
    String value;
    // With both=2 and Deep=7 stored and Both standing for Num and Deep, Num=2 is added, Deep stays
    // 7 and both is removed.
    if (!store.get(aliasName.buf, &value))
      continue;
    ConfigValueMap targets;
    if (alias->set(aliasName.buf, value.buf, targets)) {
      for (const auto& [target, targetValue] : targets) {
        String stored;
        if (!store.get(target.buf, &stored))
          store.put(target.buf, targetValue.buf);
      }
    }
    // The alias name goes even if the alias refused the value.
    store.remove(aliasName.buf);
  }
  // Children come after this registry's aliases, so a target written above that is itself an alias
  // in a child is still expanded there.
  for (const Configuration* child : children)
    child->expandAliasesIn(store);
}

// Command line

bool isHelpArg(const char* arg) {
  for (const char* form : {"-help", "--help", "-h", "/?"}) {
    if (strcasecmp(arg, form) == 0)
      return true;
  }
  return false;
}

BadCmdLineArg::BadCmdLineArg(const char* text) {
  setType("BadCmdLineArg");
  appendMessage(text);
}

bool Configuration::setFromArg(const char* arg, int priority) {
  bool dashed = arg[0] == '-';
  // Strips one or two dashes: "-Log=x" and "--Log=x" both become "Log=x".
  if (dashed)
    arg += arg[1] == '-' ? 2 : 1;
  // The first '=' splits, so "-log=a=b" sets log to "a=b", and "LOG=" sets an empty text rather
  // than null.
  if (const char* eq = strchr(arg, '='))
    return set(arg, static_cast<int>(eq - arg), eq + 1, priority);
  // A bare word without a dash is no setting. "--" leaves an empty name, which then has to be
  // found like any other.
  return dashed && set(arg, nullptr, priority);
}

bool Configuration::processArg(char**& cursor) {
  if (!*cursor)
    return false;
  // The one-argument form goes first, so "-Flag 0" sets a bool Flag to true and leaves "0" for the
  // next step.
  if (setFromArg(*cursor, 10))
    return true;
  // Reached when the name alone was refused, as for an int without a value. Just one dash is
  // skipped, so "--LogKeepDays 7" looks for "-LogKeepDays" and fails.
  if ((*cursor)[0] == '-' && cursor[1] && set(*cursor + 1, cursor[1], 10)) {
    ++cursor;
    return true;
  }
  return false;
}

bool Configuration::processArgs(char**& cursor, HelpHandler help) {
  for (; *cursor; ++cursor) {
    if (processArg(cursor))
      continue;
    // Settings are tried before help, so a parameter or alias that takes the argument wins over
    // the switch. Settings ahead of the switch have already been applied.
    if (help && isHelpArg(*cursor)) {
      const char* word = cursor[1];
      int mode = !word                         ? 0
                 : strcasecmp(word, "all") == 0 ? 1
                 : strcasecmp(word, "xml") == 0 ? 2
                                                : 0;
      help(mode, this);
      return false;
    }
    // True also when an argument was not taken; the caller tells the cases apart by whether
    // *cursor is null.
    return true;
  }
  return true;
}

void Configuration::parseCommandLine(char** argv, HelpHandler help) {
  // Parsing starts at argv[0], so the caller passes the list without the program name.
  char** cursor = argv;
  processArgs(cursor, help);
  // A help handler that returns leaves the cursor on the switch, which then counts as a bad
  // argument.
  if (!*cursor)
    return;
  loc::FormatArg arg(*cursor);
  DString bad;
  loc::formatString(bad, loc::translate("plat_bad_argument", __FILE__, __LINE__, true), &arg);
  char text[Exception::MessageSize] = "";
  strBufAppendF(text, "%s%s%s", bad.buf, help ? "  " : "",
                help ? loc::translate("plat_run_with_help", __FILE__, __LINE__, false) : "");
  throw BadCmdLineArg(text);
}

// ConfigIterator

ConfigIterator::ConfigIterator(const Configuration* config, bool recurse_) : recurse(recurse_) {
  queue.push_back(config);
}

ConfigParameter* ConfigIterator::next() {
  // The step is taken on the next call, so the parameter last returned must still exist then.
  if (current)
    current = current->next;
  // A loop, because registries with an empty list have to be passed over.
  while (!current) {
    if (queue.empty())
      return nullptr;
    const Configuration* config = queue.front();
    queue.pop_front();
    // Children join the end of the queue, behind registries of the current level, which makes the
    // walk breadth-first.
    if (recurse)
      queue.insert(queue.end(), config->children.begin(), config->children.end());
    current = config->firstParam;
  }
  return current;
}

} // namespace plat
