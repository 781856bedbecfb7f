#!/usr/bin/env python3
"""Writes base/rfb/keyTables.cpp: the keysym/Unicode pair table and the built-in compose tables.

The pairs come from the X keysym definitions (keysymdef.h of x11proto-dev): every keysym of
0x100..0xeff that carries a Unicode annotation, approximate ones included, with the exceptions
listed below, plus the control keys, the three Latin-9 keysyms of 0x13xx and the euro sign.
A compose entry's result is what Unicode canonical composition (NFC) makes of the base character
followed by the dead key's combining mark, as a keysym.

Usage: gen-key-tables.py [--keysymdef PATH] [--output PATH]   (default: standard output)
"""

import argparse
import re
import sys
import unicodedata

CONTROL_PAIRS = [(0xff08, 0x0008), (0xff09, 0x0009), (0xff0d, 0x000a), (0xff1b, 0x001b),
                 (0xffff, 0x007f)]
# Legacy keysyms outside 0x100..0xeff that the table carries all the same.
EXTRA_PAIRS = [(0x13bc, 0x0152), (0x13bd, 0x0153), (0x13be, 0x0178), (0x20ac, 0x20ac)]
# Annotated keysyms the table leaves out: Ukrainian ghe with upturn, permille, circle, and a set
# of approximate (parenthesised) annotations.
ABSENT = {0x6ad, 0x6bd, 0xad5, 0xbcf, 0x8a2, 0x8a3, 0x8a6, 0xaac, 0xabd, 0xba3, 0xba6, 0xba8,
          0xba9, 0xbc0, 0xbc3, 0xbc6, 0xbd6, 0xbd8, 0xbda}
# Angle brackets and tacks paired differently from their annotation.
REPAIRED = {0xabc: 0x2329, 0xabe: 0x232a, 0xbc2: 0x22a5, 0xbce: 0x22a4}
# Korean keysyms (unannotated in keysymdef.h).
KOREAN = dict([(0xea1 + i, 0x3131 + i) for i in range(0xed4 - 0xea1)] +
              [(0xed4 + i, 0x11a8 + i) for i in range(0xeef - 0xed4)] +
              [(0xeef, 0x316d), (0xef0, 0x3171), (0xef1, 0x3178), (0xef2, 0x317f),
               (0xef3, 0x3181), (0xef4, 0x3184), (0xef5, 0x3186), (0xef6, 0x318d),
               (0xef7, 0x318e), (0xef8, 0x11eb), (0xef9, 0x11f0), (0xefa, 0x11f9)])

DEAD_MARKS = {
    "dead_grave": 0x300, "dead_acute": 0x301, "dead_circumflex": 0x302, "dead_tilde": 0x303,
    "dead_macron": 0x304, "dead_breve": 0x306, "dead_abovedot": 0x307, "dead_diaeresis": 0x308,
    "dead_abovering": 0x30a, "dead_doubleacute": 0x30b, "dead_caron": 0x30c,
    "dead_cedilla": 0x327, "dead_ogonek": 0x328, "0x1000344": 0x344,
}
STROKED = {"L": "Lstroke", "l": "lstroke", "D": "Dstroke", "d": "dstroke", "H": "Hstroke",
           "h": "hstroke"}

# Each table: its title, then per dead key its bases; "space=NAME" composes to the keysym NAME.
COMPOSE_TABLES = [
    ("Latin-1 results", [
        ("dead_grave", "space=grave A E I O U a e i o u"),
        ("dead_acute", "space=apostrophe space=acute A E I O U Y a e i o u y"),
        ("dead_circumflex", "space=asciicircum A E I O U a e i o u"),
        ("dead_diaeresis", "space=quotedbl space=diaeresis A E I O U a e i o u y"),
        ("dead_abovering", "space=degree A a"),
        ("dead_cedilla", "space=cedilla C c"),
        ("dead_tilde", "space=asciitilde A N O a n o"),
    ]),
    ("Latin-2 results", [
        ("dead_acute", "C L N R S Z c l n r s z"),
        ("dead_cedilla", "S T s t"),
        ("dead_abovering", "U u"),
        ("dead_ogonek", "space=ogonek A a E e"),
        ("dead_breve", "space=breve A a"),
        ("dead_stroke", "L l D d"),
        ("dead_caron", "space=caron C D E L N R S T Z c d e l n r s t z"),
        ("dead_abovedot", "space=abovedot Z z"),
        ("dead_doubleacute", "space=doubleacute O U o u"),
    ]),
    ("Latin-3 results", [
        ("dead_stroke", "H h"),
        ("dead_circumflex", "C G H J S c g h j s"),
        ("dead_abovedot", "C G I c g"),
        ("dead_breve", "G U g u"),
    ]),
    ("Latin-4 results", [
        ("dead_cedilla", "G K L N R g k l n r"),
        ("dead_tilde", "I U i u"),
        ("dead_macron", "A E I O U a e i o u"),
        ("dead_ogonek", "I U i u"),
        ("dead_abovedot", "E e"),
    ]),
    ("Unicode keysym results", [
        ("dead_abovedot", "B D F M P S T b d f m p s t"),
        ("dead_grave", "W Y w y"),
        ("dead_acute", "W w"),
        ("dead_diaeresis", "W w"),
        ("dead_circumflex", "W Y w y"),
    ]),
    ("Latin-9 result", [
        ("dead_diaeresis", "Y"),
    ]),
    ("Greek results", [
        ("dead_acute", "Greek_ALPHA Greek_EPSILON Greek_ETA Greek_IOTA Greek_OMICRON Greek_UPSILON "
                       "Greek_OMEGA Greek_alpha Greek_epsilon Greek_eta Greek_iota Greek_omicron "
                       "Greek_upsilon Greek_omega"),
        ("dead_diaeresis", "Greek_IOTA Greek_UPSILON Greek_iota Greek_upsilon"),
        ("0x1000344", "space=Greek_accentdieresis Greek_iota Greek_upsilon"),
    ]),
]
TABLE_SIZES = [62, 57, 21, 30, 26, 1, 21]

DEFINE = re.compile(r"^#define XK_(\w+)\s+0x([0-9a-fA-F]+)\s*(?:/\*\s*(\(?)U\+([0-9A-Fa-f]+))?")


def read_keysymdef(path):
    names, annotated = {}, {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = DEFINE.match(line)
            if not m:
                continue
            keysym = int(m.group(2), 16)
            names.setdefault(m.group(1), keysym)
            if m.group(4) and 0x100 <= keysym <= 0xeff:
                annotated.setdefault(keysym, int(m.group(4), 16))
    return names, annotated


def build_pairs(annotated):
    pairs = {k: u for k, u in annotated.items() if k not in ABSENT}
    pairs.update(REPAIRED)
    pairs.update(KOREAN)
    pairs.update(dict(EXTRA_PAIRS))
    pairs.update(dict(CONTROL_PAIRS))
    ucs = [u for u in pairs.values()]
    if len(set(ucs)) != len(ucs):
        sys.exit("a code point occurs twice in the pair table")
    if len(pairs) != 748:
        sys.exit("pair table has %d entries, not 748" % len(pairs))
    return sorted(pairs.items(), key=lambda p: p[1])


def build_compose(names, pairs):
    to_keysym = {u: k for k, u in pairs}
    to_ucs = dict(pairs)

    def keysym_of(name):
        return int(name, 16) if name.startswith("0x") else names[name]

    def ucs_to_keysym(u):
        if 0x20 <= u <= 0x7e or 0xa0 <= u <= 0xff:
            return u
        if u in to_keysym:
            return to_keysym[u]
        return 0x1000000 | u if 0x100 <= u <= 0x10ffff else 0

    def keysym_to_ucs(k):
        return k if k < 0x100 else to_ucs[k]

    tables, seen = [], set()
    for (title, rows), size in zip(COMPOSE_TABLES, TABLE_SIZES):
        entries = []
        for dead_name, bases in rows:
            dead = keysym_of(dead_name)
            for base_name in bases.split():
                if base_name.startswith("space="):
                    base, composed = 0x20, keysym_of(base_name[6:])
                elif dead_name == "dead_stroke":
                    base, composed = keysym_of(base_name), keysym_of(STROKED[base_name])
                else:
                    base = keysym_of(base_name)
                    text = unicodedata.normalize(
                        "NFC", chr(keysym_to_ucs(base)) + chr(DEAD_MARKS[dead_name]))
                    if len(text) != 1:
                        sys.exit("%s + %s does not compose" % (dead_name, base_name))
                    composed = ucs_to_keysym(ord(text))
                if composed in seen:
                    sys.exit("composed keysym 0x%x occurs twice" % composed)
                seen.add(composed)
                entries.append((composed, dead, base, dead_name, base_name))
        if len(entries) != size:
            sys.exit("%s: %d entries, not %d" % (title, len(entries), size))
        tables.append((title, entries))
    return tables


def render(pairs, tables):
    out = ["// Generated by scripts/gen-key-tables.py from the X keysym definitions and Unicode",
           "// composition; do not edit. Run the script again to change it.",
           "",
           '#include "base/rfb/keyTables.h"',
           "",
           "namespace rfb {",
           "",
           "const KeysymUcs keysymUcsPairs[keysymUcsPairCount] = {"]
    for keysym, ucs in pairs:
        out.append("    {0x%04x, 0x%04x}," % (keysym, ucs))
    out.append("};")
    names = []
    for i, (title, entries) in enumerate(tables):
        name = "composeTable%d" % (i + 1)
        names.append((name, len(entries)))
        out += ["", "// %s." % title, "static const ComposeEntry %s[] = {" % name]
        for composed, dead, base, dead_name, base_name in entries:
            out.append("    {0x%07x, 0x%07x, 0x%04x}, // %s %s" %
                       (composed, dead, base, dead_name, base_name.split("=")[0]))
        out.append("};")
    out += ["", "const ComposeTable builtinComposeTables[builtinComposeTableCount] = {"]
    for name, count in names:
        out.append("    {%d, %s}," % (count, name))
    out += ["};", "", "} // namespace rfb", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keysymdef", default="/usr/include/X11/keysymdef.h")
    parser.add_argument("--output", default="-")
    args = parser.parse_args()
    names, annotated = read_keysymdef(args.keysymdef)
    pairs = build_pairs(annotated)
    text = render(pairs, build_compose(names, pairs))
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
