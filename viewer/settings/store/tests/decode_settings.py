#!/usr/bin/env python3
"""Reads a REGEDIT4 export of the Data key and decodes the binary settings with struct."""
import struct
import sys

values = {}
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read().replace("\\\r\n", "").replace("\\\n", "")
for line in text.splitlines():
    line = line.strip()
    if not line.startswith('"'):
        continue
    name, _, data = line[1:].partition('"=')
    if data.startswith("hex:"):
        values[name] = bytes(int(x, 16) for x in data[4:].replace(" ", "").split(",") if x)
    elif data.startswith("dword:"):
        values[name] = int(data[6:], 16)
    else:
        values[name] = data

lc = struct.unpack("<6I4B", values["LastChannel"])
print("LastChannel", *lc[:9])
ch, name = struct.unpack("<H40s", values["AirEpgCh000"])
print("AirEpgCh000", ch, name.rstrip(b"\0").decode())
pm = struct.unpack("<126I", values["AirPidMappings"])
print("AirPidMappings", pm[0], pm[125])
block = values["AirRF011SubChannels"]
assert len(block) == 12252
count, = struct.unpack_from("<I", block, 0)
entry = 4 + 122 * 1
ename, major, minor, prog = struct.unpack_from("<40sHHH", block, entry)
tsid, = struct.unpack_from("<H", block, 12204)
print("AirRF011SubChannels", count, ename.rstrip(b"\0").decode(), major, minor, prog, tsid)
print("VirtualChannelForAir11D", values["VirtualChannelForAir11D"])
print("Volume", values["Volume"])
