#!/usr/bin/env python3
"""Writes src/huffman_tables.cpp from the two ATSC Huffman decode table files.

Usage: make_huffman_tables.py TITLE.hex DESCRIPTION.hex OUTPUT.cpp

Each input: one '#' comment line, then the table's bytes as two-digit hexadecimal numbers.
The output holds the bytes in the library's own source, so the library builds without them.
"""
import sys


def read_table(path):
    data = bytearray()
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            data.extend(int(tok, 16) for tok in line.split())
    offsets = [(data[2 * k] << 8) | data[2 * k + 1] for k in range(128)]
    if len(data) < 256 or any(o < 256 or o >= len(data) for o in offsets):
        sys.exit(f"{path}: not a decode table (offsets outside its {len(data)} bytes)")
    return bytes(data)


def emit(name, data):
    lines = [f"const uint8_t {name}[{len(data)}] = {{"]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    title = read_table(sys.argv[1])
    description = read_table(sys.argv[2])
    out = f"""// The standard's two Huffman decode tables for compressed ATSC strings: program titles
// (compression type 1) and program descriptions (type 2). Written by
// tools/make_huffman_tables.py from the table files; do not edit by hand.
#include "psi/multiple_string.h"

namespace vantra::psi {{

namespace {{

{emit("kTitleTable", title)}

{emit("kDescriptionTable", description)}

}}  // namespace

HuffmanTable StandardHuffmanTable(int compression_type) {{
  if (compression_type == 1) return {{kTitleTable, sizeof kTitleTable}};
  if (compression_type == 2) return {{kDescriptionTable, sizeof kDescriptionTable}};
  return {{nullptr, 0}};
}}

}}  // namespace vantra::psi
"""
    with open(sys.argv[3], "w", encoding="ascii") as f:
        f.write(out)


if __name__ == "__main__":
    main()
