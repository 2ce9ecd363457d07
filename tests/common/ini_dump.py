"""Reads an INI file with Python's own parser and prints one "section<TAB>key<TAB>value" line
per entry, sorted, so that a test can compare it with what it wrote."""
import configparser
import sys

parser = configparser.RawConfigParser(interpolation=None, strict=True, delimiters=("=",),
                                      comment_prefixes=(";",), default_section="\x00none")
parser.optionxform = str  # keys keep their case
with open(sys.argv[1], encoding="utf-8") as f:
    parser.read_file(f)
for section in sorted(parser.sections()):
    for key, value in sorted(parser.items(section)):
        print(f"{section}\t{key}\t{value}")
