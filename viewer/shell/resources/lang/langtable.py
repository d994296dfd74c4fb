#!/usr/bin/env python3
"""The viewer's language tables at build time.

A table is a UTF-8 text file, one string a line: its number, a tab, the text (escapes \\n, \\r,
\\t and \\\\); lines starting with '#' are comments, "#!keep N ..." names strings that keep
their spelling in every language (names of faces and files).

  langtable.py cpp TABLE OUT          the built-in table (C++ initialiser lines, by number)
  langtable.py pack TABLE VERSION DIR the pack folder: strings/en.txt, the generated
                                      pseudo-language strings/qps.txt and version.txt
  langtable.py check TABLE SOURCE...  every number the sources ask for is in the table and in
                                      its pseudo-language; exits 1 naming the missing ones
"""
import math
import pathlib
import re
import sys

MAX_ID = 0xFFFF


def fail(msg):
    sys.stderr.write("langtable: " + msg + "\n")
    sys.exit(1)


def unescape(text, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n not in "nrt\\":
                fail(where + ": unknown escape \\" + n)
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}[n])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def read(path):
    raw = pathlib.Path(path).read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        fail("%s: not valid UTF-8 at byte %d" % (path, e.start))
    table, keep = {}, set()
    for n, line in enumerate(text.split("\n"), 1):
        where = "%s:%d" % (path, n)
        if line.startswith("#!keep"):
            keep.update(int(x) for x in line.split()[1:])
            continue
        if not line or line.startswith("#"):
            continue
        number, tab, value = line.partition("\t")
        if not tab or not number.isdigit() or not 0 < int(number) <= MAX_ID:
            fail(where + ": expected number, tab, text")
        if any(ord(c) < 32 and c != "\t" for c in value):
            fail(where + ": control character in the text (use the escapes)")
        if int(number) in table:
            fail(where + ": number %s given twice" % number)
        table[int(number)] = unescape(value, where)
    return table, keep


# Letters the pseudo-language replaces by accented ones, so that every text it shows is seen
# to come from the table and to survive characters outside ASCII.
ACCENTS = str.maketrans("aeiouycnAEIOUYCN", "áéíóúýçñÁÉÍÓÚÝÇÑ")
FORMAT = re.compile(r"%[-+ 0#]*\d*(?:\.\d+)?[sdiuxXfc%]")


def pseudo(text):
    """The text marked with brackets, accented outside format specifiers, and padded with '~'
    to at least 30 % more characters."""
    if not text:
        return text
    parts, last = [], 0
    for m in FORMAT.finditer(text):
        parts.append(text[last:m.start()].translate(ACCENTS))
        parts.append(m.group(0))
        last = m.end()
    parts.append(text[last:].translate(ACCENTS))
    body = "".join(parts)
    pad = max(0, math.ceil(len(text) * 1.3) - len(text) - 2)
    return "[" + body + "~" * pad + "]"


def c_literal(text):
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c == "?":
            out.append("\\?")  # no trigraphs
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def pack_line(number, text):
    # The pack tool's format: "ID=text" with \n, \t and \\ escapes; a carriage return is kept
    # as it is (lines end only at a line feed).
    value = text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
    return "%d=%s\n" % (number, value)


def write(path, text):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def used_ids(sources):
    """The string numbers the code asks for by number: Text(N), the named numbers of the
    string header, the skin's hints and the menu captions."""
    patterns = [
        re.compile(r"\bText\(\s*(\d{5})\s*\)"),
        re.compile(r'\{"\w+", "\w+", \d+, (\d{5})'),
        re.compile(r'\{"Item\w+", (\d{5})\}'),
    ]
    # The named numbers of the string header (namespace str).
    named = re.compile(r"\bk\w+\s*=\s*(\d{5})\b")
    ids = {}
    for root in sources:
        root = pathlib.Path(root)
        files = [root] if root.is_file() else sorted(root.rglob("*"))
        for f in files:
            if f.suffix not in (".cpp", ".h") or "tests" in f.parts:
                continue
            text = f.read_text(encoding="utf-8", errors="replace")
            for p in patterns + ([named] if f.name == "strings.h" else []):
                for m in p.finditer(text):
                    ids.setdefault(int(m.group(1)), str(f))
    return ids


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    mode, table_path = argv[1], argv[2]
    table, keep = read(table_path)
    if mode == "cpp" and len(argv) == 4:
        lines = ["// Generated from %s by langtable.py; do not edit.\n" % pathlib.Path(table_path).name]
        lines += ["{%d, %s},\n" % (n, c_literal(table[n])) for n in sorted(table)]
        write(argv[3], "".join(lines))
    elif mode == "pack" and len(argv) == 5:
        folder = pathlib.Path(argv[4])
        write(folder / "strings" / "en.txt", "".join(pack_line(n, table[n]) for n in sorted(table)))
        write(folder / "strings" / "qps.txt",
              "".join(pack_line(n, table[n] if n in keep else pseudo(table[n])) for n in sorted(table)))
        write(folder / "version.txt", pathlib.Path(argv[3]).read_text(encoding="utf-8"))
    elif mode == "check" and len(argv) >= 4:
        languages = {"en": table, "qps": {n: pseudo(t) for n, t in table.items()}}
        missing = [(n, where, lang) for n, where in sorted(used_ids(argv[3:]).items())
                   for lang, t in languages.items() if n not in t]
        for n, where, lang in missing:
            sys.stderr.write("langtable: string %d (asked for in %s) is missing from %s\n" % (n, where, lang))
        if missing:
            sys.exit(1)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
