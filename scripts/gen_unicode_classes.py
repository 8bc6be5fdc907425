#!/usr/bin/env python3
"""Writes support/src/unicode_class_tables.cpp: the code point ranges of the
decimal digits and the word characters of the line patterns, as Python's unicodedata gives
them.

Digits are the general category Nd. Word characters are what a Unicode-aware word boundary
counts: the Alphabetic property, the marks, Nd, connector punctuation (Pc) and the join
controls. Alphabetic is the letters, Nl and Other_Alphabetic; unicodedata carries no binary
properties, and the members of Other_Alphabetic that are not marks (the circled and squared
Latin letters of PropList.txt) are listed here. A later Unicode version may add to that list:
compare it with PropList.txt before moving to one.

Run from the source root with the Python whose Unicode version the tables should follow:
scripts/gen_unicode_classes.py [OUTPUT]
(OUTPUT, default the file above, lets a check compare a fresh copy with the committed one.)
"""
import os
import sys
import unicodedata

from generated_source import output_path, write_source

OUT = os.path.join("support", "src", "unicode_class_tables.cpp")

# Other_Alphabetic code points outside the marks, from PropList.txt (Unicode 14.0.0).
OTHER_ALPHABETIC_SYMBOLS = [
    (0x24B6, 0x24E9),  # CIRCLED LATIN CAPITAL LETTER A..CIRCLED LATIN SMALL LETTER Z
    (0x1F130, 0x1F149),  # SQUARED LATIN CAPITAL LETTER A..Z
    (0x1F150, 0x1F169),  # NEGATIVE CIRCLED LATIN CAPITAL LETTER A..Z
    (0x1F170, 0x1F189),  # NEGATIVE SQUARED LATIN CAPITAL LETTER A..Z
]
JOIN_CONTROLS = (0x200C, 0x200D)
PER_LINE = 5


def ranges(member):
    out = []
    start = None
    for cp in range(0x110000 + 1):
        if cp < 0x110000 and member(cp):
            if start is None:
                start = cp
        elif start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def is_digit(cp):
    return unicodedata.category(chr(cp)) == "Nd"


def is_word(cp):
    category = unicodedata.category(chr(cp))
    if category[0] in "LM" or category in ("Nd", "Nl", "Pc") or cp in JOIN_CONTROLS:
        return True
    return any(first <= cp <= last for first, last in OTHER_ALPHABETIC_SYMBOLS)


def table(name, rows):
    # The layout clang-format gives a braced list: columns as wide as the widest cell.
    cells = ["{0x%X, 0x%X}," % row for row in rows]
    width = max(len(cell) for cell in cells) + 1
    lines = [f"const CodePointRange {name}[] = {{"]
    for i in range(0, len(cells), PER_LINE):
        chunk = cells[i : i + PER_LINE]
        lines.append("    " + "".join(c.ljust(width) for c in chunk[:-1]) + chunk[-1])
    lines += ["};", f"const std::size_t {name}Count = sizeof({name}) / sizeof({name}[0]);", ""]
    return lines


def main() -> int:
    version = unicodedata.unidata_version
    if version != "14.0.0":
        print(
            f"Unicode {version}: check OTHER_ALPHABETIC_SYMBOLS against its PropList.txt, then "
            "update the version it names",
            file=sys.stderr,
        )
        return 1
    digits = ranges(is_digit)
    words = ranges(is_word)
    out = output_path(OUT)
    write_source(
        out,
        [
            "Code point ranges, sorted and disjoint: the decimal digits (general category Nd) and the word",
            "characters (Alphabetic, marks, Nd, connector punctuation and the join controls).",
        ],
        "unicode_class_tables.hpp",
        "support::detail",
        ["// clang-format off", *table("kDigits", digits), *table("kWordCharacters", words), "// clang-format on", ""],
    )
    print(f"{out}: {len(digits)} digit and {len(words)} word ranges (Unicode {version})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
