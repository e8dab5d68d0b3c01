"""The corpus of the segmenter's benchmarks: Debian's Chinese manual pages
(manpages-zh, under /usr/share/man/zh_CN), pages in sorted path order."""
import glob
import gzip
import re
import sys

HAN = re.compile("[\u4e00-\u9fd5]")


def pages():
    """Each page's text, decoded as UTF-8 (a bad byte replaced)."""
    found = sorted(glob.glob("/usr/share/man/zh_CN/man*/*.gz"))
    if not found:
        sys.exit("no Chinese manual pages: apt-get install manpages-zh")
    for page in found:
        yield gzip.open(page).read().decode("utf-8", "replace")


def han_lines(chars, through_limit=True):
    """The lines that hold Han characters, in file order, until they reach
    `chars` characters: through the line that reaches it, or with
    through_limit=False, only as many as stay within it."""
    lines, total = [], 0
    for page in pages():
        for line in page.splitlines():
            if not HAN.search(line):
                continue
            if not through_limit and total + len(line) > chars:
                return lines
            lines.append(line)
            total += len(line)
            if total >= chars:
                return lines
    return lines
