#!/usr/bin/env python3
"""Writes support/src/unicode_upper_table.cpp: the full (unconditional)
upper-case mapping of every code point whose upper case differs from itself,
as Python's str.upper() gives it (UnicodeData simple mappings plus the
SpecialCasing expansions such as U+00DF -> "SS"; no locale rules).

Run from the source root: scripts/gen_unicode_upper.py [OUTPUT]
(OUTPUT, default the file above, lets a check compare a fresh copy with the committed one.)
"""
import os
import sys
import unicodedata

from generated_source import output_path, write_source

OUT = os.path.join("support", "src", "unicode_upper_table.cpp")


def main() -> int:
    rows = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        upper = chr(cp).upper()
        if upper == chr(cp):
            continue
        if len(upper) > 3:
            print(f"U+{cp:04X} maps to {len(upper)} code points", file=sys.stderr)
            return 1
        rows.append((cp, [ord(c) for c in upper] + [0] * (3 - len(upper))))

    cells = ["{0x%X, {0x%X, 0x%X, 0x%X}}," % (cp, m[0], m[1], m[2]) for cp, m in rows]
    per_line = 3
    body = [
        "// clang-format off",
        "const UpperMapping kUpperMappings[] = {",
        *("    " + " ".join(cells[i : i + per_line]) for i in range(0, len(cells), per_line)),
        "};",
        "// clang-format on",
        "",
        "const std::size_t kUpperMappingCount = sizeof(kUpperMappings) / sizeof(kUpperMappings[0]);",
        "",
    ]
    out = output_path(OUT)
    write_source(
        out,
        [
            "The full upper-case mapping: each code point whose upper case differs, with up to three",
            "code points of its upper case (0 = unused), sorted by code point.",
        ],
        "unicode_upper_table.hpp",
        "support::detail",
        body,
    )
    print(f"{out}: {len(rows)} mappings (Unicode {unicodedata.unidata_version})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
