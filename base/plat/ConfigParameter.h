// Configuration parameters: static objects holding one value per priority, the highest of which
// is the effective value, with change observers and change logging; and their six kinds.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "base/plat/MBuf.h"
#include "base/plat/NonCopyable.h"
#include "base/plat/String.h"
#include "base/plat/strutil.h"

namespace plat {

class Configuration;
class ConfigParameter;

// Told after every accepted change of a parameter it observes, with the priority that changed.
class ParameterChangedCallback {
public:
  virtual ~ParameterChangedCallback() = default;
  virtual void parameterChanged(ConfigParameter* param, int priority) = 0;
};

// Marks a description as a translation key rather than literal English text.
struct LocDesc {
  explicit constexpr LocDesc(const char* key_) : key(key_) {}
  const char* key;
};

// The description argument of every parameter constructor: literal text or a LocDesc key.
struct ParamDesc {
  constexpr ParamDesc(const char* text) : description(text) {}
  constexpr ParamDesc(LocDesc k) : locDesc(k.key) {}
  const char* description = nullptr;
  const char* locDesc = nullptr;
};

// Priorities in use: 0 the built-in default, 10 preferences, files and the command line, 30 policy.
constexpr int PolicyPriority = 30;

class ConfigParameter : NonCopyable {
public:
  // config null means Configuration::global(). The parameter links itself at the front of its
  // registry's list.
  ConfigParameter(const char* name, ParamDesc desc, bool advanced, Configuration* config);
  virtual ~ConfigParameter();

  // Parses text for this kind and stores it at priority; false (nothing changed) when refused.
  virtual bool setFromText(const char* text, int priority) = 0;
  // Removes the value at priority (never the default at 0).
  virtual void unset(int priority, bool notify) = 0;
  virtual bool setInt(int value, int priority);
  virtual String valueText() const = 0;
  virtual int getInt() const;
  // The highest priority holding a value; 0 when only the default is stored.
  virtual int priority() const = 0;
  virtual bool hasValueAt(int priority) const = 0;
  // Text of the value stored at exactly priority (null when none); binary values show "<binary>".
  virtual String valueTextAt(int priority) const = 0;
  // Every stored value as text, by priority; binary values in hexadecimal.
  virtual std::map<int, String> valueTexts() const = 0;
  virtual const char* typeName() const = 0;
  // A copy with every stored value and no observers, linked into target, which owns it.
  virtual ConfigParameter* clone(Configuration* target) const = 0;
  virtual String intText(int value) const;

  // The literal description, else the translation of locDesc.
  const char* descriptionText() const;
  bool isAdvanced() const;
  bool hasFlag(const char* word) const;
  // Adds each word of a comma-separated list to the flags.
  void setFlags(const char* list);
  void addCallback(ParameterChangedCallback* cb);
  void removeCallback(ParameterChangedCallback* cb);
  // Removes every value above the default; with notify, tells each observer once with priority 0.
  // False when only the default was set.
  bool reset(bool notify);
  // Makes this parameter hold exactly other's values, passing each through its text.
  void copyValuesFrom(const ConfigParameter* other);
  // Tells every observer (priority 0) when nothing overrides the default.
  void notifyIfDefault();
  String defaultValueText() const;
  // The order of the settings dump: higher priority first, then by name ignoring case.
  static bool dumpLess(const ConfigParameter* a, const ConfigParameter* b);

  Configuration* config;
  ConfigParameter* next;
  const char* name;
  const char* description;
  const char* locDesc;
  bool advanced;
  // Set by creators that hand over heap copies of the strings (and an enum's options).
  bool ownsStrings = false;
  StringSet flags;
  std::vector<ParameterChangedCallback*> callbacks;

protected:
  // For clone: copies the description, flags and string ownership of source, no observers.
  ConfigParameter(const ConfigParameter& source, Configuration* target);
  void notify(int priority);
  // Whether a change line of this level is written at all (the registry logs changes and the
  // log source admits the level), so that its text is only built when needed.
  bool logsChanges(int level) const;
  virtual std::vector<int> storedPriorities() const = 0;
};

// The value store that all kinds share: one value per priority, priority 0 always present.
template <typename T>
class TypedParameter : public ConfigParameter {
public:
  void unset(int priority, bool notify) override;
  String valueText() const override { return textOf(top()); }
  int priority() const override { return values.rbegin()->first; }
  bool hasValueAt(int priority) const override { return values.count(priority) != 0; }
  String valueTextAt(int priority) const override;
  std::map<int, String> valueTexts() const override;

  // Stores value at priority, logs and notifies; false when a "noPolicy" parameter is asked for
  // priority 30 or more. Storing the value already held at that priority does nothing.
  bool set(const T& value, int priority);

  // The effective value.
  const T& top() const { return values.rbegin()->second; }

  std::map<int, T> values;

protected:
  TypedParameter(const char* name, ParamDesc desc, bool advanced, Configuration* config,
                 const char* flagList, const T& defaultValue);
  TypedParameter(const TypedParameter& source, Configuration* target)
      : ConfigParameter(source, target), values(source.values) {}
  virtual String textOf(const T& value) const = 0;
  std::vector<int> storedPriorities() const override;
};

extern template class TypedParameter<bool>;
extern template class TypedParameter<int>;
extern template class TypedParameter<String>;
extern template class TypedParameter<MBuf<unsigned char>>;

class BoolParameter : public TypedParameter<bool> {
public:
  BoolParameter(const char* name, ParamDesc desc, bool defaultValue, bool advanced = false,
                Configuration* config = nullptr, const char* flags = nullptr);

  // Null or empty, "1", on, true, yes: true; "0", off, false, no: false (words in any case).
  bool setFromText(const char* text, int priority) override;
  bool setInt(int value, int priority) override { return set(value != 0, priority); }
  int getInt() const override { return top() ? 1 : 0; }
  const char* typeName() const override { return "bool"; }
  ConfigParameter* clone(Configuration* target) const override;

  bool getValue() const { return top(); }
  bool setValue(bool value, int priority) { return set(value, priority); }

protected:
  String textOf(const bool& value) const override;

private:
  BoolParameter(const BoolParameter& source, Configuration* target)
      : TypedParameter<bool>(source, target) {}
};

class IntParameter : public TypedParameter<int> {
public:
  // The default may lie outside min..max; set values may not.
  IntParameter(const char* name, ParamDesc desc, int defaultValue, bool advanced = false,
               Configuration* config = nullptr, int min = INT_MIN, int max = INT_MAX,
               const char* flags = nullptr);

  // One whole integer in C notation (decimal, 0x hexadecimal, 0 octal) within min..max.
  bool setFromText(const char* text, int priority) override;
  bool setInt(int value, int priority) override;
  int getInt() const override { return top(); }
  const char* typeName() const override { return "int"; }
  ConfigParameter* clone(Configuration* target) const override;

  int getValue() const { return top(); }
  bool setValue(int value, int priority) { return setInt(value, priority); }

  int min;
  int max;

protected:
  IntParameter(const IntParameter& source, Configuration* target)
      : TypedParameter<int>(source, target), min(source.min), max(source.max) {}
  String textOf(const int& value) const override { return intText(value); }
};

// An int whose values index a null-terminated array of option names.
class EnumParameter : public IntParameter {
public:
  // The default is the first option matching defaultName ignoring case, else option 0.
  EnumParameter(const char* name, ParamDesc desc, const char* defaultName,
                const char* const* options, bool advanced = false,
                Configuration* config = nullptr, const char* flags = nullptr);
  ~EnumParameter() override;

  // An option name, ignoring case; digits are not read as an index.
  bool setFromText(const char* text, int priority) override;
  const char* typeName() const override { return "enum"; }
  ConfigParameter* clone(Configuration* target) const override;
  // The option name at index value.
  String intText(int value) const override;

  const char* const* options;

private:
  EnumParameter(const EnumParameter& source, Configuration* target);
};

class StringParameter : public TypedParameter<String> {
public:
  // A null default fails the assertion "v".
  StringParameter(const char* name, ParamDesc desc, const char* defaultValue,
                  bool advanced = false, Configuration* config = nullptr,
                  const char* flags = nullptr);

  // Any valid UTF-8 text; invalid UTF-8 throws BadUtf8 "Bad UTF-8 string for <name>".
  bool setFromText(const char* text, int priority) override;
  const char* typeName() const override { return "string"; }
  ConfigParameter* clone(Configuration* target) const override;

  // Borrowed; valid until the next change of this parameter.
  const char* getValue() const { return top().buf; }

protected:
  String textOf(const String& value) const override { return value; }

private:
  StringParameter(const StringParameter& source, Configuration* target)
      : TypedParameter<String>(source, target) {}
};

// A signed 64-bit value held as "int64:" and 16 hexadecimal digits (big-endian bytes).
class S64Parameter : public TypedParameter<String> {
public:
  S64Parameter(const char* name, ParamDesc desc, int64_t defaultValue, bool advanced = false,
               Configuration* config = nullptr, const char* flags = nullptr);

  // "int64:" and exactly 16 hexadecimal digits, kept as given; or 16 bare hexadecimal digits.
  bool setFromText(const char* text, int priority) override;
  const char* typeName() const override { return "s64"; }
  ConfigParameter* clone(Configuration* target) const override;

  int64_t getValue() const;
  bool setValue(int64_t value, int priority);

protected:
  String textOf(const String& value) const override { return value; }

private:
  S64Parameter(const S64Parameter& source, Configuration* target)
      : TypedParameter<String>(source, target) {}
};

class BinaryParameter : public TypedParameter<MBuf<unsigned char>> {
public:
  BinaryParameter(const char* name, ParamDesc desc, int length, const void* data,
                  bool advanced = false, Configuration* config = nullptr,
                  const char* flags = nullptr);

  // Hexadecimal text of even length; the empty text gives an empty value.
  bool setFromText(const char* text, int priority) override;
  String valueTextAt(int priority) const override;
  const char* typeName() const override { return "binary"; }
  ConfigParameter* clone(Configuration* target) const override;

  // Copies the effective bytes into out, which takes the value's wipe flag.
  void getValue(MBuf<unsigned char>& out) const { out = top(); }
  int valueLength() const { return top().length; }
  bool setValue(int length, const void* data, int priority);

protected:
  String textOf(const MBuf<unsigned char>& value) const override;

private:
  BinaryParameter(const BinaryParameter& source, Configuration* target)
      : TypedParameter<MBuf<unsigned char>>(source, target) {}
};

} // namespace plat
