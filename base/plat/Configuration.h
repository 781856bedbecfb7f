// Parameter registries: named collections of parameters, found and set by name ignoring case,
// with aliases, child registries and the process-wide registry "Global".
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/plat/ConfigParameter.h"
#include "base/plat/DString.h"
#include "base/plat/Exception.h"
#include "base/plat/String.h"

namespace plat {

class Configuration;

// Prints help for a help switch on the command line; mode 0 is the usage text, 1 the full usage
// text ("all"), 2 the parameter XML ("xml"). The programs' handlers exit.
using HelpHandler = void (*)(int mode, Configuration* registry);

// "-help", "--help", "-h" or "/?", ignoring case.
bool isHelpArg(const char* arg);

// A command-line argument that is no setting; the label is "BadCmdLineArg".
class BadCmdLineArg : public Exception {
public:
  explicit BadCmdLineArg(const char* text);
};

// Orders names with strcasecmp; a null name sorts before every other and equals another null.
struct NoCaseLess {
  bool operator()(const String& a, const String& b) const;
};

// Name to value text (the value may be null), at most one entry per name ignoring case.
class ConfigValueMap : public std::map<String, String, NoCaseLess> {
public:
  // An existing entry keeps its first spelling and takes the new value; else a new entry.
  void store(const char* name, const char* value);
};

// One name standing for several parameters: setting it sets each target.
class ParameterAlias {
public:
  // Not registered anywhere; null targets are left out.
  explicit ParameterAlias(const char* target1, const char* target2 = nullptr,
                          const char* target3 = nullptr);
  // Stands for target alone and registers itself in config ("Global" when null) as aliasName.
  ParameterAlias(const char* aliasName, ConfigParameter* target, Configuration* config);
  virtual ~ParameterAlias();
  ParameterAlias(const ParameterAlias&) = delete;
  ParameterAlias& operator=(const ParameterAlias&) = delete;

  // Stores (target, value) into out for each target; name is the one it was reached by.
  virtual bool set(const char* name, const char* value, ConfigValueMap& out);

  std::vector<String> targets;
};

class Configuration {
public:
  // A store of name and value texts kept outside the registry (the layered configuration).
  class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    virtual bool get(const char* name, String* value) = 0;
    virtual void put(const char* name, const char* value) = 0;
    virtual void remove(const char* name) = 0;
  };

  // descriptionKey is the translation key of the title; kept, not copied.
  Configuration(const char* name, const char* descriptionKey);
  // Copies other's name, title, aliases and (as owned clones) all of its parameters' values.
  Configuration(const Configuration& other);
  Configuration& operator=(const Configuration&) = delete;
  Configuration& assign(const Configuration& other);
  ~Configuration();

  // The process registry "Global", made on first use.
  static Configuration* global();

  void setChild(Configuration* child, bool attach);
  // Deletes the owned parameters and forgets every parameter of the registry.
  void clear();

  // Case-insensitive; the newest parameter of a name wins; children are searched depth-first.
  ConfigParameter* getParam(const char* name, bool recurse) const;
  // Throws "Parameter %s not found".
  ConfigParameter* requireParam(const char* name) const;
  // As requireParam; a parameter of another kind throws AssertionFail "p".
  BoolParameter* getBoolParam(const char* name) const;
  IntParameter* getIntParam(const char* name) const;
  StringParameter* getStringParam(const char* name) const;
  EnumParameter* getEnumParam(const char* name) const;
  BinaryParameter* getBinaryParam(const char* name) const;
  S64Parameter* getS64Param(const char* name) const;
  // The value of a bool parameter, or defaultValue when it is missing or of another kind.
  bool getBoolValue(const char* name, bool defaultValue) const;

  // Sets a parameter (or an alias's targets) from text; false when the name is unknown or the
  // value or priority is refused. The one way to set a parameter from text by name.
  bool set(const char* name, const char* value, int priority);
  bool set(const char* name, int nameLength, const char* value, int priority);
  // The alias is not owned; an alias stored under the same name in any case is replaced.
  void addAlias(const char* name, ParameterAlias* alias);
  void copyAliases(const Configuration& other);

  // Run-time parameters, owned by the registry.
  void adoptParameter(ConfigParameter* param);
  BoolParameter* createBoolParameter(const char* name, const char* locDesc, bool defaultValue,
                                     bool advanced, const char* flags);
  IntParameter* createIntParameter(const char* name, const char* locDesc, int defaultValue,
                                   bool advanced, int min, int max, const char* flags);
  StringParameter* createStringParameter(const char* name, const char* locDesc,
                                         const char* defaultValue, bool advanced,
                                         const char* flags);
  EnumParameter* createEnumParameter(const char* name, const char* locDesc,
                                     const char* defaultName, const char* const* options,
                                     bool advanced, const char* flags);
  BinaryParameter* createBinaryParameter(const char* name, const char* locDesc, int length,
                                         const void* data, bool advanced, const char* flags);
  S64Parameter* createS64Parameter(const char* name, const char* locDesc, int64_t defaultValue,
                                   bool advanced, const char* flags);

  // Gives each parameter that both hold exactly other's values; with addMissing, clones the rest.
  void mergeFrom(const Configuration& other, bool addMissing, bool recurse);
  // Sets here, at source's priority, every parameter whose value in source differs from reference.
  void copyChangedValues(const Configuration& source, const Configuration& reference);
  // Whether other holds every parameter of this registry with the same value.
  bool hasSameValues(const Configuration& other) const;
  // Comma-separated names of the parameters whose value differs in other.
  DString listChangedNames(const Configuration& other) const;
  void collectAtPriority(int priority, ConfigValueMap& out) const;
  // Logs every parameter not named "_..." with its value and where it comes from.
  void dumpSettings() const;
  // Replaces each alias name held in store by its targets, keeping targets already stored.
  void expandAliasesIn(SettingsStore& store) const;

  // Command line. An argument "-name=value", "--name=value" or "name=value" sets name; "-name" or
  // "--name" alone sets it without a value (a bool becomes true). False when it sets nothing.
  bool setFromArg(const char* arg, int priority);
  // One argument at the cursor, or "-name" and the value after it, at priority 10; false at the
  // end or when neither applies. The cursor stays on a one-argument setting and moves on by one
  // after a two-argument setting, so that the caller's own step lands after what was taken.
  bool processArg(char**& cursor);
  // Arguments at priority 10 until one is not taken, where the cursor stops. A help switch there
  // calls help (when given) with the mode named by the next argument and returns false.
  bool processArgs(char**& cursor, HelpHandler help);
  // processArgs over the null-terminated argv; an argument left over throws BadCmdLineArg.
  void parseCommandLine(char** argv, HelpHandler help);

  // Usage text: the introduction, then every parameter with its description and, with
  // showValues, its current value; advanced ones and the log names only with all.
  void printUsage(bool all, bool showValues);
  // This registry's section of the usage text, then its children's.
  void printParams(bool all, bool showValues, FILE* out, int width, int nameColumn);
  // The translated introduction of the usage text.
  static const char* usageIntro();

  String name;
  const char* descriptionKey;
  ConfigParameter* firstParam = nullptr;
  std::vector<Configuration*> children;
  std::vector<std::unique_ptr<ConfigParameter>> ownedParams;
  std::map<String, ParameterAlias*, NoCaseLess> aliases;
  bool logChanges = true;

private:
  // active holds the aliases being expanded: an alias met again falls through to the parameter.
  bool set(const char* name, const char* value, int priority,
           std::vector<const ParameterAlias*>& active);
  template <typename Kind>
  Kind* requireKind(const char* name) const;
  template <typename Kind>
  Kind* adopt(Kind* param);
};

// Walks the parameters of a registry: its own list newest first, then (recurse) breadth-first
// through the children in attach order.
class ConfigIterator {
public:
  ConfigIterator(const Configuration* config, bool recurse);
  // The next parameter; null when the walk is over.
  ConfigParameter* next();

private:
  bool recurse;
  std::deque<const Configuration*> queue;
  ConfigParameter* current = nullptr;
};

} // namespace plat
