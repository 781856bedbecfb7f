// X11 keysyms: classification, twins, Unicode conversion and shortcut texts.

#include "base/rfb/keysyms.h"

#include <unordered_map>

#include "base/plat/utf8.h"
#include "base/rfb/keyTables.h"

namespace rfb {

namespace {

// Neither member may be 0, because lookup() reports a missing key as 0 and a stored 0 would read
// as a miss.
struct Twin {
  uint32_t twin;
  uint32_t canonical;
};

// Right-hand modifiers and keypad keys with their main-keyboard counterparts.
const Twin twins[] = {
    {0xffe2, 0xffe1}, {0xffe4, 0xffe3}, {0xffe8, 0xffe7}, {0xffea, 0xffe9}, {0xffec, 0xffeb},
    {0xffee, 0xffed}, {0xff7e, 0xfe03}, {0xff80, 0x0020}, {0xff89, 0xff09}, {0xff8d, 0xff0d},
    {0xff91, 0xffbe}, {0xff92, 0xffbf}, {0xff93, 0xffc0}, {0xff94, 0xffc1}, {0xff95, 0xff50},
    {0xff96, 0xff51}, {0xff97, 0xff52}, {0xff98, 0xff53}, {0xff99, 0xff54}, {0xff9a, 0xff55},
    {0xff9b, 0xff56}, {0xff9c, 0xff57}, {0xff9d, 0xff58}, {0xff9e, 0xff63}, {0xff9f, 0xffff},
    {0xffbd, 0x003d}, {0xffaa, 0x002a}, {0xffab, 0x002b}, {0xffac, 0x002c}, {0xffad, 0x002d},
    {0xffae, 0x002e}, {0xffaf, 0x002f}, {0xffb0, 0x0030}, {0xffb1, 0x0031}, {0xffb2, 0x0032},
    {0xffb3, 0x0033}, {0xffb4, 0x0034}, {0xffb5, 0x0035}, {0xffb6, 0x0036}, {0xffb7, 0x0037},
    {0xffb8, 0x0038}, {0xffb9, 0x0039},
};
// Adding or dropping a pair means changing this number too. The values in each column are
// distinct, which lets the pairs be indexed in both directions without one overwriting another.
static_assert(sizeof(twins) / sizeof(twins[0]) == 42, "twin table");

using KeyMap = std::unordered_map<uint32_t, uint32_t>;

// Hash indexes over the two constant tables, one for each direction, so that no conversion has to
// scan a table.
struct Maps {
  Maps() {
    // Plain assignment lets a later duplicate replace an earlier one silently, so the two
    // directions agree only while the table keeps its promise of unique keysyms and code points.
    for (const KeysymUcs& pair : keysymUcsPairs) {
      keysymToUcs[pair.keysym] = pair.ucs;
      ucsToKeysym[pair.ucs] = pair.keysym;
    }
    for (const Twin& pair : twins) {
      twinToCanonical[pair.twin] = pair.canonical;
      canonicalToTwin[pair.canonical] = pair.twin;
    }
  }

  KeyMap keysymToUcs;
  KeyMap ucsToKeysym;
  KeyMap twinToCanonical;
  KeyMap canonicalToTwin;
};

// Built once, on first use, and only read afterwards.
const Maps& maps() {
  // The language makes the initialization of a local static thread-safe, so two threads may both
  // make the first call; after that the maps are const and can be read concurrently.
  static const Maps built;
  return built;
}

// Returns 0 for a missing key, which lets callers test the result directly in an if.
uint32_t lookup(const KeyMap& map, uint32_t key) {
  auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

// The range leaves room for 21 bits of code point, more than Unicode uses: 0x1110000 passes here,
// and ucsToKeysym() then turns its code point 0x110000 into 0.
bool isUnicodeKeysym(uint32_t keysym) { return keysym >= 0x1000000 && keysym <= 0x11fffff; }

// Meaningful only after isUnicodeKeysym() has accepted the value; 0x1001e02 gives 0x1e02.
uint32_t codePointOf(uint32_t unicodeKeysym) { return unicodeKeysym & 0x1fffff; }

// In these two ranges a keysym and its code point are the same number. The gap 0x7f to 0x9f holds
// control codes, which need the table instead.
bool isPrintableLatin1(uint32_t value) {
  return (value >= 0x20 && value <= 0x7e) || (value >= 0xa0 && value <= 0xff);
}

bool holdsEither(const std::set<uint32_t>& keys, uint32_t left, uint32_t right) {
  return keys.count(left) || keys.count(right);
}

} // namespace

bool isModifierKeysym(uint32_t keysym) {
  return (keysym >= 0xffe1 && keysym <= 0xffef) || (keysym >= 0xff7e && keysym <= 0xff7f) ||
         (keysym >= 0xfe01 && keysym <= 0xfe0f);
}

// Ends just below 0xffbe, which is F1.
bool isKeypadKeysym(uint32_t keysym) { return keysym >= 0xff80 && keysym <= 0xffbd; }

bool isVolumeKeysym(uint32_t keysym) { return keysym >= 0x1008ff11 && keysym <= 0x1008ff13; }

// Looks at the keysym exactly as given, without resolving twins: 0xff0d gives "Enter" but the
// keypad's 0xff8d gives null.
const char* keyShortName(uint32_t keysym) {
  static const char* const functionKeys[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                             "F7", "F8", "F9", "F10", "F11", "F12"};
  // 0xffbe is index 0 and 0xffc9 index 11, the last entry; a wider range would read past the
  // array.
  if (keysym >= 0xffbe && keysym <= 0xffc9)
    return functionKeys[keysym - 0xffbe];
  switch (keysym) {
  case 0xff08: return "BkSp";
  case 0xff09: return "Tab";
  case 0xff0d: return "Enter";
  case 0xff1b: return "Esc";
  case 0xff50: return "Home";
  case 0xff51: return "Left";
  case 0xff52: return "Up";
  case 0xff53: return "Right";
  case 0xff54: return "Down";
  case 0xff55: return "PgUp";
  case 0xff56: return "PgDn";
  case 0xff57: return "End";
  case 0xff63: return "Ins";
  case 0xffff: return "Del";
  default: return nullptr;
  }
}

// The three held-key checks name the left and right keysym explicitly, so the set may contain
// either one. Meta, 0xffe7 and 0xffe8, does not count as Alt.
bool isCtrlHeld(const std::set<uint32_t>& keys) { return holdsEither(keys, 0xffe3, 0xffe4); }
bool isShiftHeld(const std::set<uint32_t>& keys) { return holdsEither(keys, 0xffe1, 0xffe2); }
bool isAltHeld(const std::set<uint32_t>& keys) { return holdsEither(keys, 0xffe9, 0xffea); }

uint32_t ucsToKeysym(uint32_t ucs) {
  if (isPrintableLatin1(ucs))
    return ucs;
  // The table goes before the Unicode form so that a legacy keysym wins: 0x104 gives 0x1a1, not
  // 0x1000104.
  if (uint32_t keysym = lookup(maps().ucsToKeysym, ucs))
    return keysym;
  // Starting at 0x100 keeps control codes that the table lacks, such as 0x0d, from becoming
  // Unicode keysyms. The largest code point fits below bit 24, so the OR never mixes bits.
  if (ucs >= 0x100 && ucs <= 0x10ffff)
    return 0x1000000 | ucs;
  return 0;
}

// Reduces the keysym step by step before converting it: 0xffb7 becomes its twin 0x37 and is
// returned as such, while 0xff8d becomes 0xff0d, which the table turns into 10.
uint32_t keysymToUcs(uint32_t keysym) {
  if (keysym >= 0x100) {
    if (isUnicodeKeysym(keysym))
      keysym = ucsToKeysym(codePointOf(keysym));
    if (uint32_t canonical = lookup(maps().twinToCanonical, keysym))
      keysym = canonical;
  }
  // Tested after the reductions because they can bring a large keysym below 0x100, as 0x10000e9
  // becomes 0xe9. A Unicode keysym that reduced to 0 also ends here.
  if (keysym < 0x100)
    return isPrintableLatin1(keysym) ? keysym : 0;
  // Reached by Unicode keysyms without a legacy form; ucsToKeysym() gave them back unchanged, as
  // with 0x1001e02.
  if (isUnicodeKeysym(keysym))
    return codePointOf(keysym);
  return lookup(maps().keysymToUcs, keysym);
}

// Goes through the code point and back, so 0x1000104 gives 0x1a1 and 0x1001e02 gives itself. A
// code point without a keysym yields 0, as for 0x100000d.
uint32_t legacyKeysym(uint32_t keysym) {
  return isUnicodeKeysym(keysym) ? ucsToKeysym(codePointOf(keysym)) : keysym;
}

uint32_t canonicalKeysym(uint32_t keysym) {
  keysym = legacyKeysym(keysym);
  // One lookup is enough, since no canonical keysym in the table is itself listed as a twin.
  uint32_t canonical = lookup(maps().twinToCanonical, keysym);
  return canonical ? canonical : keysym;
}

// Unlike canonicalKeysym(), does not reduce Unicode keysyms first: 0x31 gives 0xffb1, but
// 0x1000031 gives 0.
uint32_t twinKeysym(uint32_t keysym) {
  if (uint32_t canonical = lookup(maps().twinToCanonical, keysym))
    return canonical;
  return lookup(maps().canonicalToTwin, keysym);
}

std::vector<uint32_t> utf8ToKeysyms(const char* begin, const char* end, bool allowControl,
                                    bool skipUnmapped) {
  std::vector<uint32_t> keysyms;
  if (!begin || begin == end)
    return keysyms;
  const char* p = begin;
  // With a null end only the NUL check inside the loop stops the reading, so such text must be
  // terminated.
  while (!end || p < end) {
    char lead = *p++;
    int c = static_cast<unsigned char>(lead);
    // The lead byte is already consumed, hence the + 1 that counts it back into the bytes
    // available. Without an end the limit is 4, the longest UTF-8 sequence.
    if (c >= 0x80)
      c = plat::decodeUtf8Char(lead, &p, end ? static_cast<int>(end - p) + 1 : 4);
    // A NUL ends the text even before a given end, and the keysyms collected so far are kept.
    if (c == 0)
      break;
    // A negative value marks a malformed sequence; it is treated like a character without a
    // keysym.
    uint32_t keysym = c < 0 ? 0 : ucsToKeysym(static_cast<uint32_t>(c));
    // A refused control character takes the same path as an unmapped one: "a\tb" without
    // allowControl gives a and b when skipping, and nothing at all otherwise.
    if (keysym != 0 && (allowControl || c >= 0x20))
      keysyms.push_back(keysym);
    else if (!skipUnmapped)
      return {};
  }
  return keysyms;
}

uint32_t keysymFromText(const char* text) {
  if (!text)
    return 0;
  const char* p = text;
  int count = 0;
  int first = 0;
  // Decodes the whole string to count characters rather than bytes, so a two-byte letter such as
  // U+00E9 still counts as one.
  while (*p) {
    char lead = *p++;
    int c = static_cast<unsigned char>(lead);
    if (c >= 0x80)
      c = plat::decodeUtf8Char(lead, &p, 4);
    if (count++ == 0)
      first = c;
  }
  // Comes before the function-key test so that "F" alone is the letter, 0x46.
  if (count == 1)
    return first < 0 ? 0 : ucsToKeysym(static_cast<uint32_t>(first));
  if (text[0] == 'F') {
    int n = 0;
    // The bound on n stops the loop before it can overflow: for "F99999999999" n goes 9, 99, 999
    // and the range check below rejects it.
    for (p = text + 1; *p >= '0' && *p <= '9' && n < 100; ++p)
      n = n * 10 + (*p - '0');
    // F1 is 0xffbd + 1 = 0xffbe and F19 is 0xffd0.
    if (n >= 1 && n <= 19)
      return 0xffbd + n;
  }
  return 0;
}

// The prefixes come in a fixed order, Ctrl, Shift, Alt, which is not the order of their bits.
plat::DString shortcutText(int shortcut) {
  plat::DString text;
  if (shortcut & shortcutCtrl)
    text.append("Ctrl+");
  if (shortcut & shortcutShift)
    text.append("Shift+");
  if (shortcut & shortcutAlt)
    text.append("Alt+");
  uint32_t keysym = shortcut & shortcutKeysymMask;
  if (keysym == 0)
    return text;
  // Names are tried before characters because keys such as Enter and BkSp also have code points,
  // 10 and 8, which would otherwise be appended as control characters.
  if (const char* name = keyShortName(keysym))
    return std::move(text.append(name));
  uint32_t ucs = keysymToUcs(keysym);
  // Only ASCII letters are raised: 0x61 shows as "A", while 0xe9 stays lower case.
  if (ucs >= 'a' && ucs <= 'z')
    ucs -= 'a' - 'A';
  if (ucs == 0)
    text.append("[Unknown key]");
  else
    text.appendCodePoint(ucs, 1);
  return text;
}

} // namespace rfb
