/*
 * Implements configuration parameters that keep one value per priority, with the default at
 * priority 0. Text enters through setFromText, where each type parses and checks it, and ends in
 * TypedParameter::set, which stores the value, logs the change and then tells the observers.
 * Constructing or cloning a parameter also links it into the list of its Configuration. Values
 * leave as text through textOf, in a form that copyValuesFrom feeds back into setFromText of
 * another parameter.
 */
#include "base/plat/ConfigParameter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/loc/Localize.h"
#include "base/plat/Assertion.h"
#include "base/plat/Configuration.h"
#include "base/plat/LogSrc.h"
#include "base/plat/BinToHex.h"
#include "base/plat/numbers.h"
#include "base/plat/utf8.h"

namespace plat {

static LogSrc vlog("ConfigParameter");

namespace {

constexpr int ChangeLevel = 100;
constexpr int DefaultChangeLevel = 110;
constexpr char S64Prefix[] = "int64:";
constexpr int S64PrefixLength = 6;
// 6 characters of prefix and 16 hex digits make 22; buffers for this form add one for the
// terminator.
constexpr int S64TextLength = S64PrefixLength + 16;

bool sameValue(bool a, bool b) {
  return a == b;
}
bool sameValue(int a, int b) {
  return a == b;
}
bool sameValue(const String& a, const String& b) {
  return strCompare(a.buf, b.buf) == 0;
}
bool sameValue(const MBuf<unsigned char>& a, const MBuf<unsigned char>& b) {
  // An empty block may have null data, which memcmp must not be given, so the length settles that
  // case first.
  return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

String decimalText(int value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return String(text);
}

MBuf<unsigned char> bytesOf(int length, const void* data) {
  MBuf<unsigned char> bytes;
  // A zero or negative length gives an empty block, and data is then not read, so it may be null.
  if (length > 0) {
    unsigned char* block = new unsigned char[length];
    memcpy(block, data, length);
    bytes.adopt(length, block);
  }
  return bytes;
}

String s64Text(int64_t value) {
  uint8_t bytes[8];
  // Works on the unsigned form, so that the bits shifted out from the low end fill the bytes from
  // last to first. 258 becomes "int64:0000000000000102" and -1 becomes the prefix and sixteen f
  // digits.
  uint64_t u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, u >>= 8)
    bytes[i] = static_cast<uint8_t>(u);
  char text[S64TextLength + 1];
  snprintf(text, sizeof(text), "%s%s", S64Prefix, binToHex(bytes, 8).buf);
  return String(text);
}

bool isHexDigits(const char* s, int n) {
  for (int i = 0; i < n; ++i) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (!isxdigit(static_cast<unsigned char>(s[i])))
      return false;
  }
  return true;
}

int countOptions(const char* const* options) {
  int n = 0;
  // The table ends at a null entry, and a null table counts as having no options.
  while (options && options[n])
    ++n;
  return n;
}

int optionIndex(const char* const* options, const char* text) {
  // Case is ignored and the first match wins; a null text or table gives -1.
  for (int i = 0; text && options && options[i]; ++i) {
    if (strcasecmp(options[i], text) == 0)
      return i;
  }
  return -1;
}

void freeOwned(const char* s) {
  delete[] const_cast<char*>(s);
}

} // namespace

// ConfigParameter

ConfigParameter::ConfigParameter(const char* name_, ParamDesc d, bool advanced_,
                                 Configuration* config_)
    : config(config_ ? config_ : Configuration::global()), next(config->firstParam), name(name_),
      description(d.description), locDesc(d.locDesc), advanced(advanced_) {
  const char* desc = description;
  PLAT_ASSERT(desc || locDesc);
  // Becomes the new head of the list. The initialisers took the old head into next by reading the
  // config member, so config must stay declared before next in the class.
  config->firstParam = this;
}

// Copies a parameter into another configuration and links it at the front of the list there.
// Callbacks are not taken over, so observers of the source hear nothing from the copy.
ConfigParameter::ConfigParameter(const ConfigParameter& source, Configuration* target)
    : config(target), next(target->firstParam), name(source.name),
      description(source.description), locDesc(source.locDesc), advanced(source.advanced),
      ownsStrings(source.ownsStrings), flags(source.flags) {
  // Each object frees the strings it owns, so the copy needs its own; shared pointers would be
  // freed twice.
  if (ownsStrings) {
    name = strDup(name);
    description = strDup(description);
    locDesc = strDup(locDesc);
  }
  target->firstParam = this;
}

ConfigParameter::~ConfigParameter() {
  if (ownsStrings) {
    freeOwned(name);
    freeOwned(description);
    freeOwned(locDesc);
  }
}

// Fallback for types without an integer value, which refuse the call; IntParameter overrides it.
bool ConfigParameter::setInt(int, int) {
  return false;
}

int ConfigParameter::getInt() const {
  return 0;
}

String ConfigParameter::intText(int value) const {
  return decimalText(value);
}

const char* ConfigParameter::descriptionText() const {
  if (description)
    return description;
  return loc::translate(locDesc, __FILE__, __LINE__, false);
}

bool ConfigParameter::isAdvanced() const {
  // A binary parameter counts as advanced whatever its constructor was told.
  return advanced || dynamic_cast<const BinaryParameter*>(this) != nullptr;
}

bool ConfigParameter::hasFlag(const char* word) const {
  for (const String& flag : flags) {
    if (strCompare(flag.buf, word) == 0)
      return true;
  }
  return false;
}

void ConfigParameter::setFlags(const char* list) {
  if (list)
    splitToSet(list, flags, ',');
}

void ConfigParameter::addCallback(ParameterChangedCallback* cb) {
  // Observers are kept by pointer and not deleted here. One that is added twice is told twice,
  // while removeCallback drops all its entries.
  callbacks.push_back(cb);
}

void ConfigParameter::removeCallback(ParameterChangedCallback* cb) {
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), cb), callbacks.end());
}

void ConfigParameter::notify(int changedPriority) {
  // By index, so that an observer may remove itself while being told.
  for (size_t i = 0; i < callbacks.size(); ++i)
    callbacks[i]->parameterChanged(this, changedPriority);
}

bool ConfigParameter::logsChanges(int level) const {
  return config->logChanges && vlog.isOpen(level);
}

bool ConfigParameter::reset(bool notifyObservers) {
  if (priority() == 0)
    return false;
  // storedPriorities returns a copy of the keys, which lets unset erase from the map during the
  // loop. The removals are silent, and observers get one call for priority 0 at the end.
  for (int p : storedPriorities()) {
    if (p != 0)
      unset(p, false);
  }
  if (notifyObservers)
    notify(0);
  return true;
}

void ConfigParameter::copyValuesFrom(const ConfigParameter* other) {
  if (other == this)
    return;
  // Drops the priorities that the other parameter lacks before taking over its values. With values
  // here at 0 and 2 and there at 0 and 5, the one at 2 goes, then 0 and 5 are set. Values travel
  // as text, so each passes the checks of this parameter's setFromText.
  for (int p : storedPriorities()) {
    if (!other->hasValueAt(p))
      unset(p, true);
  }
  for (const auto& [p, text] : other->valueTexts())
    setFromText(text.buf, p);
}

void ConfigParameter::notifyIfDefault() {
  if (priority() == 0)
    notify(0);
}

String ConfigParameter::defaultValueText() const {
  std::map<int, String> sv = valueTexts();
  auto i = sv.find(0);
  // The constructor stores an entry at 0 and unset refuses to remove it, so a missing one is a
  // programming error.
  PLAT_ASSERT(i != sv.end());
  return std::move(i->second);
}

bool ConfigParameter::dumpLess(const ConfigParameter* a, const ConfigParameter* b) {
  int pa = a->priority();
  int pb = b->priority();
  // Higher priorities sort first, and equal ones by name without regard to case: "b" at priority 5
  // comes before "a" at 0.
  if (pa != pb)
    return pa > pb;
  return strcasecmp(a->name, b->name) < 0;
}

// TypedParameter

template <typename T>
TypedParameter<T>::TypedParameter(const char* name_, ParamDesc desc, bool advanced_,
                                  Configuration* config_, const char* flagList,
                                  const T& defaultValue)
    : ConfigParameter(name_, desc, advanced_, config_) {
  // Written straight into the map and not through set, so that construction neither logs nor
  // notifies.
  values[0] = defaultValue;
  setFlags(flagList);
}

template <typename T>
bool TypedParameter<T>::set(const T& value, int p) {
  // The "noPolicy" flag closes the parameter to values at PolicyPriority and above; lower
  // priorities still work.
  if (p >= PolicyPriority && hasFlag("noPolicy"))
    return false;
  auto it = values.find(p);
  // Only the value at this same priority is compared. Setting it again succeeds without a log line
  // or a notification, while an equal value at a new priority is stored and reported.
  if (it != values.end() && sameValue(it->second, value))
    return true;
  values[p] = value;
  int level = p <= 0 ? DefaultChangeLevel : ChangeLevel;
  if (logsChanges(level))
    vlog.logAt(level, "set %s(%s) to %s, priority %d", name, typeName(), valueTextAt(p).str(), p);
  // Comes after the store so that observers read the new value. They are told even when a value at
  // another priority is the one in effect, and the argument says which priority changed.
  notify(p);
  return true;
}

template <typename T>
void TypedParameter<T>::unset(int p, bool notifyObservers) {
  // The default stays for the life of the parameter, so there is a value left after any removal.
  if (p == 0)
    return;
  auto it = values.find(p);
  if (it == values.end())
    return;
  // Erased before logging, so that priority() below gives the one now in effect.
  values.erase(it);
  if (logsChanges(ChangeLevel)) {
    int now = priority();
    vlog.debug("unset %s(%s) priority %d, now %s, priority %d", name, typeName(), p,
               valueTextAt(now).str(), now);
  }
  if (notifyObservers)
    notify(p);
}

template <typename T>
String TypedParameter<T>::valueTextAt(int p) const {
  auto it = values.find(p);
  return it == values.end() ? String() : textOf(it->second);
}

template <typename T>
std::map<int, String> TypedParameter<T>::valueTexts() const {
  std::map<int, String> texts;
  for (const auto& [p, value] : values)
    texts.emplace(p, textOf(value));
  return texts;
}

template <typename T>
std::vector<int> TypedParameter<T>::storedPriorities() const {
  std::vector<int> priorities;
  for (const auto& entry : values)
    priorities.push_back(entry.first);
  return priorities;
}

// The member bodies of the template live here, so a type used as T elsewhere needs its own line in
// this list or linking fails.
template class TypedParameter<bool>;
template class TypedParameter<int>;
template class TypedParameter<String>;
template class TypedParameter<MBuf<unsigned char>>;

// BoolParameter

BoolParameter::BoolParameter(const char* name_, ParamDesc desc, bool defaultValue, bool advanced_,
                             Configuration* config_, const char* flagList)
    : TypedParameter<bool>(name_, desc, advanced_, config_, flagList, defaultValue) {}

bool BoolParameter::setFromText(const char* text, int p) {
  static const char* const trueWords[] = {"on", "true", "yes", nullptr};
  static const char* const falseWords[] = {"off", "false", "no", nullptr};
  // A null or empty text means true. The words match in any case, and anything unknown is logged
  // and refused with the stored value unchanged.
  if (!text || !*text || strcmp(text, "1") == 0 || optionIndex(trueWords, text) >= 0)
    return set(true, p);
  if (strcmp(text, "0") == 0 || optionIndex(falseWords, text) >= 0)
    return set(false, p);
  vlog.error("Bool parameter %s: invalid value '%s'", name, text);
  return false;
}

ConfigParameter* BoolParameter::clone(Configuration* target) const {
  return new BoolParameter(*this, target);
}

String BoolParameter::textOf(const bool& value) const {
  // setFromText reads both of these texts back to the same value.
  return String(value ? "1" : "0");
}

// IntParameter

IntParameter::IntParameter(const char* name_, ParamDesc desc, int defaultValue, bool advanced_,
                           Configuration* config_, int min_, int max_, const char* flagList)
    : TypedParameter<int>(name_, desc, advanced_, config_, flagList, defaultValue), min(min_),
      max(max_) {}

bool IntParameter::setFromText(const char* text, int p) {
  if (!text)
    return false;
  int value;
  char* cursor = const_cast<char*>(text);
  // The whole text must be a number: in "12x" the x is left over and the text is refused.
  if (!parseInt(&value, &cursor, 0) || *cursor != '\0')
    return false;
  return setInt(value, p);
}

bool IntParameter::setInt(int value, int p) {
  // Both limits are allowed values. The inherited set does not look at them, so a value that needs
  // the range check has to come through here.
  if (value < min || value > max)
    return false;
  return set(value, p);
}

ConfigParameter* IntParameter::clone(Configuration* target) const {
  return new IntParameter(*this, target);
}

// EnumParameter

EnumParameter::EnumParameter(const char* name_, ParamDesc desc, const char* defaultName,
                             const char* const* options_, bool advanced_, Configuration* config_,
                             const char* flagList)
    : IntParameter(name_, desc, std::max(optionIndex(options_, defaultName), 0), advanced_,
                   config_, 0, countOptions(options_) - 1, flagList),
      options(options_) {}

EnumParameter::EnumParameter(const EnumParameter& source, Configuration* target)
    : IntParameter(source, target), options(source.options) {
  // The base has already copied the name and descriptions; the option table and each of its texts
  // need the same, because the destructor frees them. The extra null entry ends the table for
  // countOptions and for that destructor.
  if (ownsStrings) {
    int n = countOptions(source.options);
    const char** copy = new const char*[n + 1];
    for (int i = 0; i < n; ++i)
      copy[i] = strDup(source.options[i]);
    copy[n] = nullptr;
    options = copy;
  }
}

EnumParameter::~EnumParameter() {
  if (ownsStrings && options) {
    // The texts go first, as the table is needed to find them. The base destructor then frees the
    // name and descriptions.
    for (int i = 0; options[i]; ++i)
      freeOwned(options[i]);
    delete[] const_cast<const char**>(options);
  }
}

bool EnumParameter::setFromText(const char* text, int p) {
  // The stored value is the position in the table: with options "a", "b", "c" the text "B" stores
  // 1. A null or unknown text gives -1 and is refused before setInt.
  int index = optionIndex(options, text);
  return index >= 0 && setInt(index, p);
}

ConfigParameter* EnumParameter::clone(Configuration* target) const {
  return new EnumParameter(*this, target);
}

String EnumParameter::intText(int value) const {
  // A number outside the table has no name, so it is shown in decimal.
  if (value < 0 || value >= countOptions(options))
    return IntParameter::intText(value);
  return String(options[value]);
}

// StringParameter

StringParameter::StringParameter(const char* name_, ParamDesc desc, const char* defaultValue,
                                 bool advanced_, Configuration* config_, const char* flagList)
    : TypedParameter<String>(name_, desc, advanced_, config_, flagList, String(defaultValue)) {
  const char* v = defaultValue;
  // Ends the process with the parameter's name in the message when the default is null.
  PLAT_ASSERT_MSG(v, "Default value <null> for %s not allowed", name);
}

bool StringParameter::setFromText(const char* text, int p) {
  if (!text)
    return false;
  // Unlike a null text, bad UTF-8 throws, so callers must expect both a false result and an
  // exception.
  if (!isValidUtf8(text))
    throw BadUtf8(formatted, "Bad UTF-8 string for %s", name);
  return set(String(text), p);
}

ConfigParameter* StringParameter::clone(Configuration* target) const {
  return new StringParameter(*this, target);
}

// S64Parameter

S64Parameter::S64Parameter(const char* name_, ParamDesc desc, int64_t defaultValue,
                           bool advanced_, Configuration* config_, const char* flagList)
    : TypedParameter<String>(name_, desc, advanced_, config_, flagList, s64Text(defaultValue)) {}

bool S64Parameter::setFromText(const char* text, int p) {
  if (!text)
    return false;
  // Accepts the stored form as it stands. The length is checked before the digits, so exactly 16
  // characters follow the prefix when isHexDigits reads them.
  if (strncmp(text, S64Prefix, S64PrefixLength) == 0 && strlen(text) == S64TextLength &&
      isHexDigits(text + S64PrefixLength, 16))
    return set(String(text), p);
  MBuf<unsigned char> bytes;
  // The other accepted form is 16 bare hex digits. hexToBin takes any even length, so the count of
  // 8 bytes is checked here, and the prefix is then added to give the stored form.
  if (!hexToBin(text, &bytes) || bytes.length != 8)
    return false;
  char stored[S64TextLength + 1];
  snprintf(stored, sizeof(stored), "%s%s", S64Prefix, binToHex(bytes.data, 8).buf);
  return set(String(stored), p);
}

int64_t S64Parameter::getValue() const {
  uint8_t bytes[8] = {};
  // Skips the prefix and decodes 8 bytes, high byte first. It relies on the fixed shape that
  // setFromText and s64Text give: "int64:0000000000000102" ends in bytes 1 and 2, which make 1 *
  // 256 + 2 = 258.
  hexToBytes(top().str() + S64PrefixLength, 8, bytes);
  uint64_t u = 0;
  for (uint8_t b : bytes)
    u = (u << 8) | b;
  return static_cast<int64_t>(u);
}

bool S64Parameter::setValue(int64_t value, int p) {
  return set(s64Text(value), p);
}

ConfigParameter* S64Parameter::clone(Configuration* target) const {
  return new S64Parameter(*this, target);
}

// BinaryParameter

BinaryParameter::BinaryParameter(const char* name_, ParamDesc desc, int length, const void* data,
                                 bool advanced_, Configuration* config_, const char* flagList)
    : TypedParameter<MBuf<unsigned char>>(name_, desc, advanced_, config_, flagList,
                                          bytesOf(length, data)) {}

bool BinaryParameter::setFromText(const char* text, int p) {
  if (!text)
    return false;
  MBuf<unsigned char> bytes;
  // An empty text is valid and stores an empty block; an odd length or a bad digit is refused.
  if (!hexToBin(text, &bytes))
    return false;
  return set(bytes, p);
}

bool BinaryParameter::setValue(int length, const void* data, int p) {
  // A length of zero or less stores an empty block.
  return set(bytesOf(length, data), p);
}

String BinaryParameter::valueTextAt(int p) const {
  // Gives a fixed word in place of the bytes, while valueTexts goes through textOf and carries the
  // full hex.
  return hasValueAt(p) ? String("<binary>") : String();
}

ConfigParameter* BinaryParameter::clone(Configuration* target) const {
  return new BinaryParameter(*this, target);
}

String BinaryParameter::textOf(const MBuf<unsigned char>& value) const {
  // Two digits per byte, which hexToBin turns back into the same block when values are copied.
  return binToHex(value.data, value.length);
}

} // namespace plat
