// Fast information blocks built the way a DAB / T-DMB multiplexer codes them: FIGs packed
// into 30-byte data fields, an end marker 0xFF and zero padding after the last FIG, and the
// 16-bit CRC (polynomial x^16 + x^12 + x^5 + 1, register preset to ones, result inverted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fibtest {

using Bytes = std::vector<uint8_t>;

inline uint16_t FibCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return uint16_t(~crc);
}

inline Bytes Fig(uint8_t type, const Bytes& data) {
  Bytes f{uint8_t(type << 5 | (data.size() & 0x1F))};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}

// FIG 0/0: ensemble information (no change announced: 4-byte entry).
inline Bytes Fig00(uint16_t eid, uint16_t cif = 0) {
  Bytes d{0x00};
  Put16(d, eid);
  Put16(d, cif & 0x1FFF);
  return Fig(0, d);
}

// FIG 0/1: sub-channel organisation, long form with equal error protection (profile A;
// `level` 1-4) and the size in capacity units.
struct SubchannelDef {
  uint8_t subChId;
  uint16_t startAddress;
  uint8_t level;
  uint16_t size;
};
inline Bytes Fig01(const std::vector<SubchannelDef>& subs) {
  Bytes d{0x01};
  for (const auto& s : subs) {
    d.push_back(uint8_t((s.subChId & 0x3F) << 2 | (s.startAddress >> 8 & 3)));
    d.push_back(uint8_t(s.startAddress));
    d.push_back(uint8_t(0x80 | ((s.level - 1) & 3) << 2 | (s.size >> 8 & 3)));
    d.push_back(uint8_t(s.size));
  }
  return Fig(0, d);
}

struct Component {
  uint8_t tmId;
  uint8_t type;      // ASCTy / DSCTy (TMId 0-2)
  uint8_t idField;   // SubChId or FIDCId (TMId 0-2)
  uint16_t scId;     // TMId 3
  bool primary;
  bool ca;
};
struct ServiceDef {
  uint32_t sId;
  std::vector<Component> components;
};

inline void PutServiceEntry(Bytes& d, bool data, const ServiceDef& s) {
  data ? Put32(d, s.sId) : Put16(d, s.sId);
  d.push_back(uint8_t(s.components.size() & 0x0F));  // local flag 0, CAId 0
  for (const Component& c : s.components) {
    uint8_t low = uint8_t((c.primary ? 0x02 : 0) | (c.ca ? 0x01 : 0));
    if (c.tmId == 3) {
      d.push_back(uint8_t(0xC0 | (c.scId >> 6)));
      d.push_back(uint8_t((c.scId & 0x3F) << 2 | low));
    } else {
      d.push_back(uint8_t(c.tmId << 6 | (c.type & 0x3F)));
      d.push_back(uint8_t((c.idField & 0x3F) << 2 | low));
    }
  }
}

// FIG 0/2: basic service and service component definition (P/D 1: 32-bit SIds).
inline Bytes Fig02(bool data, const std::vector<ServiceDef>& services) {
  Bytes d{uint8_t(data ? 0x22 : 0x02)};
  for (const auto& s : services) PutServiceEntry(d, data, s);
  return Fig(0, d);
}

struct PacketDef {
  uint16_t scId;
  bool dataGroups;
  uint8_t dscTy;
  uint8_t subChId;
  uint16_t packetAddress;
  int caOrg = -1;  // >= 0: CAOrg field present
};

// FIG 0/3: service component in packet mode.
inline Bytes Fig03(const std::vector<PacketDef>& entries) {
  Bytes d{0x03};
  for (const auto& e : entries) {
    d.push_back(uint8_t(e.scId >> 4));
    d.push_back(uint8_t((e.scId & 0x0F) << 4 | (e.caOrg >= 0 ? 1 : 0)));
    d.push_back(uint8_t((e.dataGroups ? 0x80 : 0) | (e.dscTy & 0x3F)));
    d.push_back(uint8_t((e.subChId & 0x3F) << 2 | (e.packetAddress >> 8 & 0x03)));
    d.push_back(uint8_t(e.packetAddress));
    if (e.caOrg >= 0) Put16(d, uint32_t(e.caOrg));
  }
  return Fig(0, d);
}

// FIG 1/0, 1/1 and 1/5: ensemble, programme service and data service labels (16
// characters, space padded, with the character flag field for the first eight).
inline Bytes Fig1(uint8_t ext, uint32_t id, const std::string& label, uint8_t charset = 0) {
  Bytes d{uint8_t(charset << 4 | (ext & 7))};
  ext == 5 ? Put32(d, id) : Put16(d, id);
  std::string l = label;
  l.resize(16, ' ');
  d.insert(d.end(), l.begin(), l.end());
  Put16(d, 0xFF00);
  return Fig(1, d);
}

// Packs FIGs into whole fast information blocks (32 bytes each, CRC last).
inline std::vector<Bytes> Fibs(const std::vector<Bytes>& figs) {
  std::vector<Bytes> out;
  Bytes cur;
  auto close = [&] {
    if (cur.size() < 30) cur.push_back(0xFF);
    cur.resize(30, 0x00);
    uint16_t crc = FibCrc(cur.data(), 30);
    Put16(cur, crc);
    out.push_back(cur);
    cur.clear();
  };
  for (const Bytes& f : figs) {
    if (cur.size() + f.size() > 30) close();
    cur.insert(cur.end(), f.begin(), f.end());
  }
  if (!cur.empty()) close();
  return out;
}

// What the demodulator hands the parser: the data fields of CRC-checked blocks, back to back.
inline Bytes FicData(const std::vector<Bytes>& fibs) {
  Bytes out;
  for (const Bytes& f : fibs) {
    if (f.size() != 32 || FibCrc(f.data(), 30) != uint16_t(f[30] << 8 | f[31])) continue;
    out.insert(out.end(), f.begin(), f.begin() + 30);
  }
  return out;
}

// FIGs straight to parser input.
inline Bytes Fic(const std::vector<Bytes>& figs) { return FicData(Fibs(figs)); }

}  // namespace fibtest
