"""Writes str.lower() of the interpreter the package is built for as C++ tables.

Run by the build with that interpreter, so a word lowered natively is lowered
exactly as its str.lower() lowers it, whatever Unicode version it carries. The
tables are read straight from str.lower() itself: a code point's own lowercase,
and how it takes part in the final-sigma rule (U+03A3 lowers to final sigma
after a cased character, case-ignorable ones skipped, unless a cased one
follows), found by lowering a capital sigma beside it.
"""
import sys

SIGMA, FINAL, MEDIAL = "\u03a3", "\u03c2", "\u03c3"
BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT

# How a code point acts beside a capital sigma. Only the rule's outcome is
# told apart: a case-ignorable character is skipped whether or not it is cased.
NEITHER, IGNORABLE, CASED = 0, 1, 2


def sigma_class(ch):
    # Before the sigma, a cased character that is not skipped makes it final;
    # between a cased letter and the sigma, a skipped one leaves it final too.
    directly_after = (ch + SIGMA).lower()[-1] == FINAL
    after_skipped = ("a" + ch + SIGMA).lower()[-1] == FINAL
    if directly_after:
        return CASED
    return IGNORABLE if after_skipped else NEITHER


def main(path):
    records = {}  # (delta, sigma class, expansion index) -> record number
    expansions = []
    per_code_point = []
    for cp in range(sys.maxunicode + 1):
        ch = chr(cp)
        lowered = ch.lower() if cp != 0x3A3 else MEDIAL
        expansion = -1
        delta = 0
        if len(lowered) == 1:
            delta = ord(lowered) - cp
        else:
            expansion = len(expansions)
            expansions.append((cp, lowered))
        key = (delta, sigma_class(ch), expansion)
        per_code_point.append(records.setdefault(key, len(records)))
    blocks = {}
    index1 = []
    for start in range(0, len(per_code_point), BLOCK):
        block = tuple(per_code_point[start:start + BLOCK])
        index1.append(blocks.setdefault(block, len(blocks)))
    record_type = "uint8_t" if len(records) <= 256 else "uint16_t"
    longest = max((len(text) for _, text in expansions), default=1)
    with open(path, "w", encoding="ascii") as out:
        out.write(f"// Generated from str.lower() of Python {sys.version.split()[0]}; do not edit.\n")
        out.write(f"constexpr unsigned case_block_shift = {BLOCK_SHIFT};\n")
        out.write(f"constexpr char32_t case_last_code_point = 0x{sys.maxunicode:X};\n")
        out.write(f"constexpr size_t case_longest_expansion = {longest};\n")
        out.write("constexpr CaseRecord case_records[] = {\n")
        for delta, sigma, expansion in sorted(records, key=records.get):
            out.write(f"    {{{delta}, {sigma}, {expansion}}},\n")
        out.write("};\n")
        out.write("constexpr uint16_t case_block_of[] = {\n")
        for i in range(0, len(index1), 16):
            out.write("    " + ", ".join(map(str, index1[i:i + 16])) + ",\n")
        out.write("};\n")
        out.write(f"constexpr {record_type} case_record_of[] = {{\n")
        for block in sorted(blocks, key=blocks.get):
            for i in range(0, BLOCK, 32):
                out.write("    " + ", ".join(map(str, block[i:i + 32])) + ",\n")
        out.write("};\n")
        out.write("constexpr CaseExpansion case_expansions[] = {\n")
        for cp, text in expansions:
            chars = ", ".join(f"0x{ord(c):X}" for c in text)
            out.write(f"    {{0x{cp:X}, {len(text)}, {{{chars}}}}},\n")
        if not expansions:
            out.write("    {0, 0, {}},\n")
        out.write("};\n")


if __name__ == "__main__":
    main(sys.argv[1])
