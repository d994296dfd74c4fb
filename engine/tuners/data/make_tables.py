#!/usr/bin/env python3
"""Makes the built-in channel tables and the satellite and transponder lists of the tuners.

Channel tables come from the published channel plans' rasters (US broadcast and cable plans,
Japan UHF 13-62, the Australian plan, CEPT Band I/III and UHF 21-69, Taiwan's 6 MHz plan).
Transponders come from the DVB-S scan tables of the dtv-scan-tables package, DVB-S entries only
(the receivers of these lists are DVB-S only); network and stream ids are 0 as no public list
carries them.

Run: python3 make_tables.py [/usr/share/dvb] > tables.inc
"""
import os
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/dvb"

def us_air():
    e = {2: 55250, 3: 61250, 4: 67250, 5: 77250, 6: 83250}
    for n in range(7, 14):
        e[n] = 175250 + 6000 * (n - 7)
    for n in range(14, 70):
        e[n] = 471250 + 6000 * (n - 14)
    return {n: (str(n), f, 0, 6, 0) for n, f in e.items()}

def us_cable():
    e = {1: 73250, 2: 55250, 3: 61250, 4: 67250, 5: 77250, 6: 83250}
    for n in range(7, 14):
        e[n] = 175250 + 6000 * (n - 7)
    for n in range(14, 23):
        e[n] = 121250 + 6000 * (n - 14)
    for n in range(23, 95):
        e[n] = 217250 + 6000 * (n - 23)
    for n in range(95, 100):
        e[n] = 91250 + 6000 * (n - 95)
    for n in range(100, 137):
        e[n] = 649250 + 6000 * (n - 100)
    # The standard cable plan moves a few carriers by +12.5 or +25 kHz (aeronautical bands);
    # the table holds whole kHz, so +12.5 is kept as +12.
    for n in (14, 15, 16) + tuple(range(25, 42)) + tuple(range(43, 54)):
        e[n] += 12
    for n in (42, 98, 99):
        e[n] += 25
    return {n: (str(n), f, 0, 6, 0) for n, f in e.items()}

def uhf8(first=21, last=69):
    return {n: (str(n), 474000 + 8000 * (n - 21), 0, 8, 0) for n in range(first, last + 1)}

def band3_7(first=5, last=12):
    return {n: (str(n), 177500 + 7000 * (n - 5), 0, 7, 0) for n in range(first, last + 1)}

def band1_7():
    return {n: (str(n), 50500 + 7000 * (n - 2), 0, 7, 0) for n in range(2, 5)}

def band3_8(first=5, last=10):
    return {n: (str(n), 178750 + 8000 * (n - 5), 0, 8, 0) for n in range(first, last + 1)}

def europe57():
    d = band3_7()
    d.update(uhf8())
    return d

def china():
    d = band3_8()
    d.update(uhf8())
    return d

def germany():
    d = europe57()
    for n, (lab, f, a, bw, abw) in band3_8().items():
        label = d[n][0]
        d[n] = (label, d[n][1], f, 7, 8)
    return d

def uk_france():
    d = {1: ("1", 48500, 0, 8, 0)}
    d.update(band1_7())
    d.update(europe57())
    return d

def luxembourg():
    d = band1_7()
    d.update(europe57())
    return d

def australia():
    d = {n: (str(n), 177500 + 7000 * (n - 6), 0, 7, 0) for n in range(6, 10)}
    d.update({n: (str(n), 212500 + 7000 * (n - 10), 0, 7, 0) for n in range(10, 13)})
    d.update({n: (str(n), 522500 + 7000 * (n - 27), 0, 7, 0) for n in range(27, 70)})
    d[70] = ("9A", 205500, 0, 7, 0)
    # Channel 9 may carry 9A's frequency, channel 10 its earlier 208-215 MHz raster.
    d[9] = ("9", 198500, 205500, 7, 7)
    d[10] = ("10", 212500, 211500, 7, 7)
    return d

def other7():
    d = {n: (str(n), 177500 + 7000 * (n - 6), 0, 7, 0) for n in range(6, 10)}
    d.update({n: (str(n), 212500 + 7000 * (n - 10), 0, 7, 0) for n in range(10, 13)})
    d.update({n: (str(n), 522500 + 7000 * (n - 27), 0, 7, 0) for n in range(27, 70)})
    return d

def taiwan():
    d = {n: (str(n), 177000 + 6000 * (n - 7), 0, 6, 0) for n in range(7, 14)}
    d.update({n: (str(n), 473000 + 6000 * (n - 14), 0, 6, 0) for n in range(14, 84)})
    return d

def japan():
    return {n: (str(n), 471250 + 6000 * (n - 13), 0, 6, 0) for n in range(13, 63)}

# name, country, cable flag, bandwidth, lowest, highest, candidates, count, entries
TABLES = [
    ("Australia", 61, 0, 7, 1, 69, (125, -125), 72, australia()),
    ("China", 86, 0, 8, 1, 69, (), 70, china()),
    ("Finland", 358, 0, 8, 1, 69, (-167, 167, 333), 70, europe57()),
    ("France", 33, 0, 8, 1, 69, (-167, 167, 333, 501), 70, uk_france()),
    ("Germany", 49, 0, 8, 1, 69, (), 70, germany()),
    ("Italy", 39, 0, 8, 1, 69, (-167, 167, 333), 70, europe57()),
    ("Korea", 82, 0, 6, 2, 69, (), 70, us_air()),
    ("Korea", 82, 1, 6, 1, 140, (), 141, us_cable()),
    ("Luxembourg", 352, 0, 8, 2, 70, (-167, 167, 333), 71, luxembourg()),
    ("Netherlands", 31, 0, 8, 1, 69, (-167, 167, 333), 70, europe57()),
    ("Spain", 34, 0, 8, 1, 69, (), 70, europe57()),
    ("Sweden", 46, 0, 8, 1, 69, (), 70, europe57()),
    ("Taiwan", 886, 0, 6, 1, 83, (), 84, taiwan()),
    # UK multiplexes often sit 167 kHz off the raster: the same candidates as Finland.
    ("UK", 44, 0, 8, 1, 69, (-167, 167), 70, uk_france()),
    ("US", 1, 0, 6, 2, 69, (), 70, us_air()),
    ("US", 1, 0, 6, 2, 140, (), 141, us_cable()),
    # Japan's channels 13-62 are indexed by number, so the count reaches 63.
    ("Japan", 81, 0, 6, 1, 69, (), 63, japan()),
    ("Other(6Mhz)", 0, 0, 6, 1, 83, (), 84, taiwan()),
    ("Other(7Mhz)", 0, 0, 7, 1, 69, (), 70, other7()),
    ("Other(8Mhz)", 0, 0, 8, 1, 69, (), 70, china()),
]

# Satellite name, orbital position (tenths of a degree eastward), scan tables.
SATELLITES = [
    ("Arabsat 2/3A", 260, ["Badr-4-26.0E"]),
    ("Arabsat 2B", 305, ["Arabsat-5A-30.5E"]),
    ("Nilesat 101", 3530, ["Nilesat101+102-7.0W"]),
    ("Hotbird 1-5", 130, ["Hotbird-13.0E"]),
    ("Astra 1", 192, ["Astra-1KR-19.2E", "Astra-1L-19.2E", "Astra-1M-19.2E", "Astra-1N-19.2E", "Astra-19.2E"]),
    ("Astra 2", 282, ["Astra-28.2E"]),
    ("Astra 3A", 235, ["Astra-23.5E"]),
    ("Telstar 11", 3225, ["Telstar-11N-37.6W"]),
    ("Telstar 12", 3450, ["Telstar12-15.0W"]),
    ("Eutelsat W1", 100, ["Eutelsat-10A-10.0E"]),
    ("Eutelsat W2", 160, ["EutelsatW2-16E"]),
    ("Eutelsat W3", 70, ["Eutelsat-7A-7.0E"]),
    ("Eutelsat F1", 480, []),
    ("Eutelsat F3", 215, ["Eutelsat-21B-21.5E"]),
    ("Eutelsat F4", 70, ["Eutelsat-7B-7.0E"]),
    ("Amos 1", 3560, ["Amos-4.0W"]),
    ("Apstar 2R", 765, ["Apstar-7-76.5E"]),
    ("Asiasat 2", 1005, ["AsiaSat2_C-100.5E"]),
    ("Asiasat 3S", 1055, ["AsiaSat3S_C-105.5E"]),
    ("Hispasat", 3300, ["Hispasat-30.0W"]),
    ("Intelsat 605", 3325, ["Intelsat-907-27.5W"]),
    ("Intelsat 705", 3100, ["Intelsat-705-50.0W"]),
    ("Intelsat 707", 3070, ["Intelsat-707-53.0W"]),
    ("Intelsat 801", 3285, ["Intelsat-25-31.5W"]),
    ("Kopernikus3", 235, ["Astra-3B-23.5E"]),
    ("Koreasat 3", 1160, ["Koreasat-6-116.0E"]),
    ("Limsat 1", 0, []),
    ("Nss 703", 570, ["NSS-12-57.0E"]),
    ("Nss 803/K", 3380, ["NSS-7-22.0W"]),
    ("Pas 1", 3150, ["Intelsat-14-45.0W"]),
    ("Pas 3/6", 3170, ["PAS-43.0W"]),
    ("Pas 4/7", 685, ["Intelsat-20-68.5E"]),
    ("Eutelsat W4", 360, ["Eutelsat-36B-35.9E"]),
    ("Sirius 2-3", 50, ["Sirius-5.0E"]),
    ("INTELSAT901", 3420, ["Intelsat-37e-18.0W"]),
    ("Telecom2A/D", 3520, ["Telecom2-8.0W"]),
    ("Telecom2C", 3550, ["Eutelsat5_5.0W"]),
    ("Thaicom2/3", 785, ["Thaicom-5-78.5E"]),
    ("Thor 2-3", 3590, ["Thor-1.0W"]),
    ("Turksat 1B", 420, ["Turksat-42.0E"]),
    ("Turksat 1C", 420, ["Trksat-3A-42.0E"]),
    ("Yamal 102", 900, ["Yamal201-90.0E"]),
    ("Insat 2E/3B", 830, ["Insat2E_C-83.0E"]),
] + [("User %d" % i, 0, []) for i in range(1, 8)]

POL = {"VERTICAL": 0, "HORIZONTAL": 1, "LEFT": 2, "RIGHT": 3}
FEC = {"AUTO": 0, "1/2": 1, "2/3": 2, "3/4": 3, "5/6": 4, "7/8": 5, "8/9": 6, "3/5": 7, "4/5": 8, "9/10": 9}
TRANSPONDER_ROOM = 968

def read_scan_table(path):
    out, cur = [], None
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            cur = {}
            out.append(cur)
        elif "=" in line and cur is not None:
            k, v = (s.strip() for s in line.split("=", 1))
            cur[k] = v
    return out

def transponders():
    """The DVB-S entries of each satellite's tables, each satellite cut to the largest common
    number that fits the list's room, in the tables' order."""
    per = []
    for number, (_, _, files) in enumerate(SATELLITES, start=1):
        seen = set()
        for f in files:
            for ch in read_scan_table(os.path.join(ROOT, "dvb-s", f)):
                if ch.get("DELIVERY_SYSTEM") != "DVBS":
                    continue
                khz = int(ch["FREQUENCY"])
                if khz < 100000:  # one Hispasat entry is given in MHz
                    khz *= 1000
                mhz = khz // 1000
                if not 3000 <= mhz <= 13000:  # Ka band: beyond the C and Ku band receivers
                    continue
                ks = int(ch["SYMBOL_RATE"]) // 1000
                flags = POL[ch.get("POLARIZATION", "VERTICAL")] | (FEC[ch.get("INNER_FEC", "AUTO")] << 4)
                key = (mhz, ks, flags & 3)
                if key in seen:
                    continue
                seen.add(key)
                per.append((mhz, ks, number, flags))
    counts = {}
    for r in per:
        counts[r[2]] = counts.get(r[2], 0) + 1
    cap = max(c for c in range(1, 129) if sum(min(n, c) for n in counts.values()) <= TRANSPONDER_ROOM)
    rows, taken = [], {}
    for r in per:
        taken[r[2]] = taken.get(r[2], 0) + 1
        if taken[r[2]] <= cap:
            rows.append(r)
    return rows

def main():
    w = sys.stdout.write
    w("// Made by make_tables.py from the channel plans and dtv-scan-tables; do not edit.\n")
    w("// clang-format off\n")
    for name, country, cable, bw, lo, hi, cand, count, entries in TABLES:
        c = list(cand) + [0] * (4 - len(cand))
        w('TABLE("%s", %d, %d, %d, %d, %d, %d, %d, %d, %d, %d)\n' % (name, country, cable, bw, lo, hi, *c, count))
        for n in sorted(entries):
            lab, f, a, fb, ab = entries[n]
            assert n < 141 and n < count + 1
            w('  ENTRY(%d, "%s", %d, %d, %d, %d)\n' % (n, lab, f, a, fb, ab))
        w("END_TABLE()\n")
    for number, (name, pos, _) in enumerate(SATELLITES, start=1):
        w('SATELLITE(%d, "%s", %d)\n' % (number, name, pos))
    rows = transponders()
    assert len(rows) <= TRANSPONDER_ROOM, len(rows)
    for mhz, ks, number, flags in rows:
        w("TRANSPONDER(%d, %d, %d, 0x%02X)\n" % (mhz, ks, number, flags))

if __name__ == "__main__":
    main()
