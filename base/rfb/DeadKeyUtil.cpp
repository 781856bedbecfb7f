// Dead-key and compose tables, the dead-key file, and the dead-key state machine.

#include "base/rfb/DeadKeyUtil.h"

#include <cstring>

#include "base/plat/ConfigParameter.h"
#include "base/plat/JsonReader.h"
#include "base/plat/LogSrc.h"
#include "base/plat/numbers.h"
#include "base/rdr/FileInStream.h"
#include "base/rfb/keysyms.h"

namespace rfb {

static plat::LogSrc vlog("DeadKeyUtil");

// The default is empty, which makes readDeadKeyFile return before it opens anything.
static plat::StringParameter deadKeyFile("DeadKeyFile", "File containing dead key information",
                                         "", true);

namespace {

// Order matters where several spacing keysyms share a dead key, because spacingForDead returns the
// first match: 0xfe51 gives 0x27, not 0xb4 or 0x1000384.
const DeadKeyPair builtinPairs[] = {
    {0x60, 0xfe50},      {0x27, 0xfe51},      {0xb4, 0xfe51},      {0x1000384, 0xfe51},
    {0x5e, 0xfe52},      {0x7e, 0xfe53},      {0xaf, 0xfe54},      {0x1a2, 0xfe55},
    {0x1ff, 0xfe56},     {0x22, 0xfe57},      {0xa8, 0xfe57},      {0xb0, 0xfe58},
    {0x1bd, 0xfe59},     {0x1b7, 0xfe5a},     {0xb8, 0xfe5b},      {0x1b2, 0xfe5c},
    {0x10002da, 0xfe58}, {0x7ae, 0x1000344},  {0x10002c6, 0xfe52}, {0x10002dc, 0xfe53},
};
constexpr uint32_t builtinPairCount = sizeof(builtinPairs) / sizeof(builtinPairs[0]);
static_assert(builtinPairCount == 20, "built-in dead-key table");

// The X11 Multi_key (Compose) keysym.
constexpr uint32_t multiKey = 0xff20;

// Shared by all DeadKeyUtil objects, so it must be set before the first one is built if the
// constructor is to respect it.
bool stdinReserved = false;

// Throws when the element is missing, is not a string, or does not fit 32 bits. Text is base 16
// with or without a 0x prefix, so "5e" and "0x5e" are the same.
uint32_t hexValue(const plat::JsonArray& inner, int index) {
  return plat::parseUIntInRange(inner.get(index)->asString()->str(), 16, nullptr, 0, 0xffffffff);
}

// Reads name's array of arrays into a fresh buffer, fill(inner, entry) converting each element.
template <typename T, typename Fill>
plat::MBuf<T> readEntries(const plat::JsonObject& object, const char* name, const char* countFmt,
                          Fill fill) {
  plat::JsonArrayRef array = object.get(name).asArray();
  vlog.debug(countFmt, array->size());
  // A local buffer takes the values, so when fill throws on a bad row the caller's tables have not
  // been touched.
  plat::MBuf<T> entries;
  entries.adopt(array->size(), array->size() > 0 ? new T[array->size()] : nullptr);
  for (int i = 0; i < array->size(); ++i)
    fill(*array->get(i).asArray(), entries.data[i]);
  return entries;
}

} // namespace

// deadKeyTable is copied from builtinDeadKeys, so the latter must stay declared first in the
// class. The built-in compose tables go in before the file is read, which lets the file's
// compositions override them in decompose.
DeadKeyUtil::DeadKeyUtil()
    : builtinDeadKeys{builtinPairCount, builtinPairs}, deadKeyTable(builtinDeadKeys) {
  for (const ComposeTable& table : builtinComposeTables)
    addComposeTable(table.count, table.entries);
  readDeadKeyFile(nullptr);
}

DeadKeyUtil::~DeadKeyUtil() {
  // The map and the table list point into loadedComps, which goes first.
  composeMap.clear();
  composeTables.clear();
}

bool DeadKeyUtil::isDeadKeysym(uint32_t keysym) {
  return (keysym >= 0xfe50 && keysym <= 0xfe63) || keysym == 0x1000344;
}

void DeadKeyUtil::setStdinReserved(bool reserved) { stdinReserved = reserved; }

// The same entries serve both directions differently: the map keeps the last entry for a composed
// keysym, while the list keeps the order in which compose searches. A file mapping 0xc0 to 0xfe51
// + 0x41 changes decompose(0xc0), but compose(0xfe50, 0x41) still finds the built-in 0xc0.
void DeadKeyUtil::addComposeTable(uint32_t count, const ComposeEntry* entries) {
  composeTables.push_back({count, entries});
  for (uint32_t i = 0; i < count; ++i)
    composeMap[entries[i].composed] = &entries[i];
}

// Replaying the tables in order also brings back entries that a removed table had overridden.
void DeadKeyUtil::rebuildComposeMap() {
  composeMap.clear();
  for (const ComposeTable& table : composeTables)
    for (uint32_t i = 0; i < table.count; ++i)
      composeMap[table.entries[i].composed] = &table.entries[i];
}

void DeadKeyUtil::readDeadKeyFile(const char* layout) {
  // Each call starts again from the built-in pairs, so the pairs of an earlier layout do not
  // linger. Loaded compositions are not reset here.
  deadKeyTable = builtinDeadKeys;
  plat::String path(deadKeyFile.getValue());
  if (!path.buf || !*path.buf)
    return;
  vlog.info("Reading dead key info from %s", path.buf);
  try {
    // Thrown inside the try block so that the refusal is logged like other read errors.
    if (stdinReserved && strcmp(path.buf, "-") == 0)
      throw plat::Exception("Standard input is in use and cannot be read as a file");
    rdr::FileInStream in(path.buf);
    plat::JsonReader reader(in);
    plat::JsonObjectRef object = plat::parseJson(reader, nullptr).asObject();
    bool loaded = false;
    if (layout) {
      plat::DString key("deadKeys-%s", layout);
      loaded = loadDeadKeysIfPresent(*object, key.str());
    }
    // With layout "fr" and a file holding only "deadKeys-de" and "deadKeys", the plain table is
    // used.
    if (!loaded)
      loadDeadKeysIfPresent(*object, "deadKeys");
    // Comes last, so dead keys that were already loaded stay in force when the compositions turn
    // out to be bad.
    loadCompsIfPresent(*object, "comps");
  } catch (const plat::Exception& e) {
    vlog.info("Error reading dead key file: %s", e.message);
  }
}

bool DeadKeyUtil::loadDeadKeys(const plat::JsonObject& object, const char* name) {
  plat::MBuf<DeadKeyPair> pairs = readEntries<DeadKeyPair>(
      object, name, "Got %d dead keys", [](const plat::JsonArray& inner, DeadKeyPair& pair) {
        pair.spacing = hexValue(inner, 0);
        pair.dead = hexValue(inner, 1);
        vlog.verbose("spacing 0x%x dead 0x%x", pair.spacing, pair.dead);
      });
  // deadKeyTable may still point into the previous buffer, so it is pointed at the new one
  // straight after the move. Nothing from here on converts input, so a bad value cannot leave the
  // two out of step.
  loadedDeadKeys = std::move(pairs);
  deadKeyTable = {static_cast<uint32_t>(loadedDeadKeys.length), loadedDeadKeys.data};
  return true;
}

bool DeadKeyUtil::loadDeadKeysIfPresent(const plat::JsonObject& object, const char* name) {
  // False means the name is absent and the table unchanged. An empty array does count as loaded
  // and leaves no dead keys.
  if (object.find(name) == object.end())
    return false;
  return loadDeadKeys(object, name);
}

bool DeadKeyUtil::loadComps(const plat::JsonObject& object, const char* name) {
  plat::MBuf<ComposeEntry> comps = readEntries<ComposeEntry>(
      object, name, "Got %d comps", [](const plat::JsonArray& inner, ComposeEntry& entry) {
        entry.composed = hexValue(inner, 0);
        entry.dead = hexValue(inner, 1);
        entry.base = hexValue(inner, 2);
        vlog.verbose("comb 0x%x dead 0x%x base 0x%x", entry.composed, entry.dead, entry.base);
      });
  // Compositions loaded before go with the buffer that held them, so that no entry of the map
  // points into a discarded block.
  if (loadedComps.length > 0) {
    for (auto table = composeTables.begin(); table != composeTables.end(); ++table) {
      // The old table is recognised by its data pointer, so this search has to run before
      // loadedComps is replaced.
      if (table->entries == loadedComps.data) {
        composeTables.erase(table);
        break;
      }
    }
    rebuildComposeMap();
  }
  loadedComps = std::move(comps);
  addComposeTable(static_cast<uint32_t>(loadedComps.length), loadedComps.data);
  return true;
}

bool DeadKeyUtil::loadCompsIfPresent(const plat::JsonObject& object, const char* name) {
  // Compositions do not depend on the layout, so reading the file again for another layout keeps
  // the first set.
  if (loadedComps.length > 0 || object.find(name) == object.end())
    return false;
  return loadComps(object, name);
}

bool DeadKeyUtil::decompose(uint32_t composed, uint32_t& dead, uint32_t& base) const {
  auto found = composeMap.find(composed);
  if (found == composeMap.end())
    return false;
  dead = found->second->dead;
  base = found->second->base;
  return true;
}

uint32_t DeadKeyUtil::compose(uint32_t dead, uint32_t base) const {
  for (const ComposeTable& table : composeTables)
    for (uint32_t i = 0; i < table.count; ++i)
      if (table.entries[i].dead == dead && table.entries[i].base == base)
        return table.entries[i].composed;
  return 0;
}

uint32_t DeadKeyUtil::deadForSpacing(uint32_t spacing) const {
  for (uint32_t i = 0; i < deadKeyTable.count; ++i)
    if (deadKeyTable.pairs[i].spacing == spacing)
      return deadKeyTable.pairs[i].dead;
  return 0;
}

uint32_t DeadKeyUtil::spacingForDead(uint32_t dead) const {
  for (uint32_t i = 0; i < deadKeyTable.count; ++i)
    if (deadKeyTable.pairs[i].dead == dead)
      return deadKeyTable.pairs[i].spacing;
  return 0;
}

// Three pieces of state carry over between events: composeArmed after Multi_key, pendingDead until
// a base key arrives, and consumedKeys for presses whose release must be swallowed too. The order
// of the tests matters, since an armed compose takes the next key before it can be treated as a
// dead key or a base key.
bool DeadKeyUtil::processKey(uint32_t keysym, bool down, std::vector<uint32_t>& out) {
  // The mark is dropped on either event, but only a release is swallowed. A second press without a
  // release between is handled as a new key, and its release then passes as well.
  if (consumedKeys.erase(keysym) && !down)
    return true;
  if (keysym == multiKey) {
    if (down)
      composeArmed = true;
    return true;
  }
  if (composeArmed && !isModifierKeysym(keysym)) {
    // This release belongs to a key pressed before Multi_key, so it passes unless it is a dead
    // key, whose press was consumed.
    if (!down)
      return isDeadKeysym(keysym);
    // For 0x5e this gives 0xfe52, so a following 0x61 is typed as 0xe2. A key without a dead form
    // gives 0, leaving nothing pending.
    pendingDead = deadForSpacing(keysym);
    composeArmed = false;
    consumedKeys.insert(keysym);
    return true;
  }
  if (isDeadKeysym(keysym)) {
    // A second dead key replaces the first without typing it.
    if (down)
      pendingDead = keysym;
    return true;
  }
  // Modifiers pass without using up the dead key; otherwise pressing Shift for a capital would
  // lose the accent.
  if (pendingDead == 0 || isModifierKeysym(keysym) || !down)
    return false;
  if (uint32_t composed = compose(pendingDead, keysym)) {
    out.push_back(composed);
  } else {
    // Without a composition the accent is typed on its own before the key: 0xfe51 then 0x78 gives
    // 0x27, 0x78.
    out.push_back(spacingForDead(pendingDead));
    out.push_back(keysym);
  }
  pendingDead = 0;
  // The receiver never sees this press, so the matching release must not reach it either.
  consumedKeys.insert(keysym);
  return true;
}

} // namespace rfb
