#!/usr/bin/env python3
# Finds the lines of a manual page whose font macro (.BR, .IR, .BI and the
# like) would run two words together: such a macro sets its arguments in
# turn, with no space between them, so ".BR or the" renders "orthe".
# usage: font_macros.py PAGE...; exits 1 and names each such line.
import re
import sys

MACRO = re.compile(r"^\.(BR|RB|BI|IB|IR|RI)(\s|$)")
ARGUMENT = re.compile(r'"(?:[^"]|"")*"?|\S+')


def words(line):
    return [a[1:-1] if a.startswith('"') else a for a in ARGUMENT.findall(line[3:])]


def runTogether(arguments):
    return any(
        a and b and a[-1].isalnum() and b[0].isalnum() for a, b in zip(arguments, arguments[1:])
    )


found = False
for page in sys.argv[1:]:
    with open(page, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if MACRO.match(line) and runTogether(words(line.rstrip("\n"))):
                print(f"{page}:{number}: words run together: {line.rstrip()}")
                found = True
sys.exit(1 if found else 0)
