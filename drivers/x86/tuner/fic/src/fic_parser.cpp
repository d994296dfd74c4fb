#include "fic/fic_parser.h"

#include <cstring>

namespace x86tuner {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

void CFicParser::Reset() {
  eId_ = 0;
  serviceCount_ = 0;
  std::memset(label_, 0, sizeof label_);
  labelsReceived_ = 0;
  for (auto& s : services_) s = FicService{};
}

int CFicParser::GetEnsembleInfo(const uint8_t* data, size_t length, FicEnsembleReport* out) {
  if (!data) return 0;
  for (size_t n = length / kFibDataSize, i = 0; i < n; ++i) {
    ParseFib(data + i * kFibDataSize);
    if (IsComplete()) {
      ReportEnsembleInfo(out);
      return 1;
    }
  }
  return 0;
}

bool CFicParser::IsComplete() const {
  if (serviceCount_ == 0 || label_[0] == 0) return false;
  for (size_t i = 0; i < serviceCount_; ++i)
    if (services_[i].label[0] == 0) return false;
  return true;
}

int CFicParser::ReportEnsembleInfo(FicEnsembleReport* out) const {
  if (!out) return 1;
  std::memset(out, 0, sizeof *out);
  out->serviceCount = uint16_t(serviceCount_);
  out->eId = eId_;
  std::memcpy(out->label, label_, kFicLabelSize);
  for (size_t i = 0; i < serviceCount_; ++i) {
    const FicService& s = services_[i];
    FicServiceEntry& e = out->services[i];
    e.componentCount = s.componentCount;
    std::memcpy(e.label, s.label, kFicLabelSize);
    for (size_t c = 0; c < s.componentCount; ++c) {
      const FicComponent& k = s.components[c];
      e.tmId[c] = k.tmId;
      e.subChId[c] = (k.tmId == 0 || k.tmId == 1 || k.tmId == 3) ? k.subChId : 0;
    }
    e.sId = s.sId;
  }
  return 1;
}

void CFicParser::ParseFib(const uint8_t* f) {
  if (!f || f[0] == 0xFF) return;
  size_t pos = 0;
  while (pos < kFibDataSize) {
    const uint8_t type = f[pos] >> 5;
    const size_t len = f[pos] & 0x1F;
    if (len == 0) return;
    // A FIG whose data would run past the field is broken: it and whatever follows are
    // dropped rather than read beyond the field.
    if (pos + 1 + len > kFibDataSize) return;
    const uint8_t* d = f + pos + 1;
    if (type == 0)
      ParseFig0(d, len);
    else if (type == 1)
      ParseFig1(d, len);
    else if (type != 5 && type != 6)
      return;
    pos += 1 + len;
  }
}

FicService* CFicParser::Find(uint32_t sId) {
  for (size_t i = 0; i < serviceCount_; ++i)
    if (services_[i].sId == sId) return &services_[i];
  return nullptr;
}

void CFicParser::ParseFig0(const uint8_t* d, size_t len) {
  const bool data = (d[0] & 0x20) != 0;
  const uint8_t ext = d[0] & 0x1F;
  const uint8_t* p = d + 1;
  const size_t n = len - 1;
  switch (ext) {
    case 0: Fig0Ensemble(p, n); break;
    case 2: Fig0Services(p, n, data); break;
    case 3: Fig0PacketComponents(p, n); break;
    default: break;
  }
}

void CFicParser::Fig0Ensemble(const uint8_t* p, size_t len) {
  for (size_t at = 0; at + 4 <= len;) {
    const size_t size = (p[at + 2] & 0xC0) ? 5 : 4;
    if (at + size > len) return;
    eId_ = be16(p + at);
    at += size;
  }
}

void CFicParser::Fig0Services(const uint8_t* p, size_t len, bool data) {
  const size_t idSize = data ? 4 : 2;
  for (size_t at = 0; at + idSize + 1 <= len;) {
    const uint32_t sId = data ? be32(p + at) : be16(p + at);
    const size_t count = p[at + idSize] & 0x0F;
    const uint8_t* c = p + at + idSize + 1;
    const size_t size = idSize + 1 + 2 * count;
    if (at + size > len) return;  // a truncated entry is not taken
    at += size;
    if (Find(sId) || serviceCount_ == kFicMaxServices) continue;
    FicService& s = services_[serviceCount_++];
    s = FicService{};
    s.sId = sId;
    s.componentCount = uint8_t(count < kFicMaxComponents ? count : kFicMaxComponents);
    for (size_t i = 0; i < s.componentCount; ++i, c += 2) {
      FicComponent& k = s.components[i];
      k.tmId = c[0] >> 6;
      switch (k.tmId) {
        case 0:
        case 1:
          k.sCTy = c[0] & 0x3F;
          k.subChId = c[1] >> 2;
          break;
        case 2:
          k.sCTy = c[0] & 0x3F;
          k.fidcId = c[1] >> 2;
          break;
        default: k.scId = uint16_t((c[0] & 0x3F) << 6 | c[1] >> 2); break;
      }
      k.primary = (c[1] & 0x02) != 0;
      k.ca = (c[1] & 0x01) != 0;
    }
  }
}

void CFicParser::Fig0PacketComponents(const uint8_t* p, size_t len) {
  for (size_t at = 0; at + 5 <= len;) {
    const uint8_t* e = p + at;
    const size_t size = (e[1] & 0x01) ? 7 : 5;
    if (at + size > len) return;
    at += size;
    const uint16_t scId = uint16_t(e[0] << 4 | e[1] >> 4);
    for (size_t i = 0; i < serviceCount_; ++i) {
      FicService& s = services_[i];
      for (size_t j = 0; j < s.componentCount; ++j) {
        FicComponent& k = s.components[j];
        if (k.tmId != 3 || k.scId != scId) continue;
        k.dataGroups = (e[2] & 0x80) != 0;
        k.sCTy = e[2] & 0x3F;
        k.subChId = e[3] >> 2;
        k.packetAddress = uint16_t((e[3] & 0x03) << 8 | e[4]);
      }
    }
  }
}

void CFicParser::ParseFig1(const uint8_t* d, size_t len) {
  const uint8_t charset = d[0] >> 4;
  const uint8_t ext = d[0] & 0x07;
  const size_t idSize = ext == 5 ? 4 : 2;
  if (ext != 0 && ext != 1 && ext != 5) return;
  if (len < 1 + idSize + kFicLabelSize + 2) return;
  const uint8_t* id = d + 1;
  const uint8_t* label = id + idSize;
  const uint16_t flags = be16(label + kFicLabelSize);
  if (ext == 0) {
    std::memcpy(label_, label, kFicLabelSize);
    return;
  }
  FicService* s = Find(ext == 5 ? be32(id) : be16(id));
  if (!s) return;
  s->charset = charset;
  std::memcpy(s->label, label, kFicLabelSize);
  s->charFlags = flags;
  s->labelled = true;
  ++labelsReceived_;
}

}  // namespace x86tuner
