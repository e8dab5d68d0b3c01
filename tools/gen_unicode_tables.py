"""Writes the code-point ranges of Unicode categories Cc and Cf as a C++ table.

Run by the build with the interpreter the package is built for, so the table
matches that interpreter's own unicodedata.
"""
import sys
import unicodedata


def ranges(categories):
    start = None
    for cp in range(sys.maxunicode + 2):
        inside = cp <= sys.maxunicode and unicodedata.category(chr(cp)) in categories
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            yield start, cp - 1
            start = None


def main(path):
    rows = [f"    {{0x{lo:04X}, 0x{hi:04X}}}," for lo, hi in ranges({"Cc", "Cf"})]
    with open(path, "w", encoding="ascii") as out:
        out.write(f"// Generated from unicodedata {unicodedata.unidata_version}; do not edit.\n")
        out.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
