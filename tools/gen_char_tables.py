"""Writes the white space and decimal digits of the interpreter the package is built for as C++ tables.

Run by the build with that interpreter, so that the segmenter's engine, which
is compiled without the interpreter's headers, reads `\\s` and int()'s digits
exactly as that interpreter does, whatever Unicode version it carries: a code
point is white space where str.isspace() says so (what `\\s` matches in a str
pattern, and what int() strips), and a decimal digit where str.isdecimal()
says so, with int()'s value for it.
"""
import sys
import unicodedata


def decimal_runs():
    """(first code point, last, value of the first) of each run of digits whose values count up by one."""
    runs = []
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        if not ch.isdecimal():
            continue
        value = int(ch)
        if runs and runs[-1][1] == cp - 1 and runs[-1][2] + (cp - runs[-1][0]) == value:
            runs[-1][1] = cp
        else:
            runs.append([cp, cp, value])
    return runs


def main(path):
    spaces = [cp for cp in range(sys.maxunicode + 1) if chr(cp).isspace()]
    ascii_mask = [0, 0]
    for cp in spaces:
        if cp < 128:
            ascii_mask[cp >> 6] |= 1 << (cp & 63)
    wide = [cp for cp in spaces if cp >= 128]
    runs = decimal_runs()
    with open(path, "w", encoding="ascii") as out:
        out.write(f"// Generated from str.isspace() and str.isdecimal() of Python {sys.version.split()[0]}; "
                  "do not edit.\n")
        out.write(f'constexpr char unicode_version_text[] = "{unicodedata.unidata_version}";\n')
        out.write(f"constexpr uint64_t ascii_space_mask[2] = {{0x{ascii_mask[0]:X}ULL, 0x{ascii_mask[1]:X}ULL}};\n")
        out.write("constexpr char32_t wide_spaces[] = {" + ", ".join(f"0x{cp:X}" for cp in wide) + "};\n")
        out.write("constexpr DigitRun digit_runs[] = {\n")
        for first, last, value in runs:
            out.write(f"    {{0x{first:X}, 0x{last:X}, {value}}},\n")
        out.write("};\n")


if __name__ == "__main__":
    main(sys.argv[1])
