#include "tdmb/ensemble_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tsutil/tsutil.h"
#include "vantra/testing.h"
#include "vantra/ts_packets.h"

namespace tdmb::testing {

namespace vt = vantra::testing;

namespace {

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
void Append(Bytes& b, const Bytes& a) { b.insert(b.end(), a.begin(), a.end()); }

// An MPEG-4 descriptor: tag, expandable size, body.
Bytes Descriptor(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  PutSize(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

// A long-form section: header fields, body, CRC.
Bytes Section(uint8_t tableId, uint16_t extension, uint8_t version, const Bytes& body, bool privateBit) {
  Bytes s{tableId, 0, 0};
  Put16(s, extension);
  s.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
  s.push_back(0);
  s.push_back(0);
  Append(s, body);
  size_t length = s.size() - 3 + 4;
  s[1] = static_cast<uint8_t>(0xB0 | (privateBit ? 0x40 : 0) | (length >> 8 & 0x0F));
  s[2] = static_cast<uint8_t>(length);
  uint32_t crc = tsutil::Crc32(s.data(), s.size());
  Put32(s, crc);
  return s;
}

// Splits an Annex B stream into NAL units (without start codes).
std::vector<Bytes> SplitNals(const Bytes& d) {
  std::vector<Bytes> out;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && d[end - 1] == 0) --end;
        out.emplace_back(d.begin() + start, d.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < d.size()) out.emplace_back(d.begin() + start, d.end());
  return out;
}

}  // namespace

void PutSize(Bytes& out, uint32_t size) {
  int n = size < (1u << 7) ? 1 : size < (1u << 14) ? 2 : size < (1u << 21) ? 3 : 4;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((size >> (7 * i) & 0x7F) | (i ? 0x80 : 0)));
}

Bytes SampleSps() {
  return {0x67, 0x42, 0xc0, 0x0c, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
          0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0xe0, 0xf1, 0x42, 0xa4, 0x80};
}
Bytes SamplePps() { return {0x68, 0xcb, 0x83, 0xcb, 0x20}; }

// The OD stream's SL packets have an empty header (no flags, no time stamps): every section
// holds one whole update.
static Bytes EmptySlConfigBytes() {
  Bytes b{0x00, 0x00};
  for (int i = 0; i < 14; ++i) b.push_back(0);
  return b;
}

Bytes SlConfigBytes() {
  Bytes b{0x00};
  // useAccessUnitStart, useAccessUnitEnd, useRandomAccessPoint, useTimeStamps.
  b.push_back(0x80 | 0x40 | 0x20 | 0x04);
  Put32(b, 90000);  // timeStampResolution
  Put32(b, 0);      // OCRResolution
  b.push_back(33);  // timeStampLength
  b.push_back(0);   // OCRLength
  b.push_back(0);   // AU_Length
  b.push_back(0);   // instantBitrateLength
  Put16(b, 0);      // degradation priority, AU and packet sequence number lengths, reserved
  return b;
}

Bytes SlPacket(uint64_t cts, const Bytes& payload, bool randomAccess) {
  // start, end, RAP, DTS flag 0, CTS flag 1, then the 33-bit CTS: 38 bits in 5 bytes.
  uint64_t v = uint64_t{1} << 37 | uint64_t{1} << 36 | uint64_t{randomAccess} << 35 | uint64_t{1} << 33 |
               (cts & ((uint64_t{1} << 33) - 1));
  v <<= 2;
  Bytes b;
  for (int i = 4; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Append(b, payload);
  return b;
}

Bytes AvcConfigRecord(const Bytes& sps, const Bytes& pps) {
  Bytes b{1,
          sps.size() > 1 ? sps[1] : uint8_t{66},
          sps.size() > 2 ? sps[2] : uint8_t{0},
          sps.size() > 3 ? sps[3] : uint8_t{12},
          0xFF,
          0xE1};
  Put16(b, static_cast<uint32_t>(sps.size()));
  Append(b, sps);
  b.push_back(1);
  Put16(b, static_cast<uint32_t>(pps.size()));
  Append(b, pps);
  return b;
}

Bytes AudioSpecificConfig(uint8_t aot, uint8_t srIndex, uint8_t channels) {
  uint16_t v = static_cast<uint16_t>(aot << 11 | srIndex << 7 | channels << 3);
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes EsDescriptor(uint16_t esId, uint8_t oti, uint8_t streamType, uint32_t avgBitrate, const Bytes& dsi,
                   bool dependence) {
  bool od = streamType == 1;
  Bytes body;
  Put16(body, esId);
  body.push_back(dependence ? 0x80 : 0x00);
  if (dependence) Put16(body, esId + 1);
  Bytes dc{oti, static_cast<uint8_t>(streamType << 2 | 1)};
  Put24(dc, 0x2000);
  Put32(dc, avgBitrate);
  Put32(dc, avgBitrate);
  if (!dsi.empty()) Append(dc, Descriptor(0x05, dsi));
  Append(body, Descriptor(0x04, dc));
  Append(body, Descriptor(0x06, od ? EmptySlConfigBytes() : SlConfigBytes()));
  return Descriptor(0x03, body);
}

Bytes PatSection(const Description& d) {
  Bytes body;
  Put16(body, d.programme);
  Put16(body, 0xE000 | d.pmtPid);
  for (auto [number, pid] : d.extraProgrammes) {
    Put16(body, number);
    Put16(body, 0xE000 | pid);
  }
  return Section(0x00, d.tsid, d.version, body, false);
}

Bytes PmtSection(const Description& d) {
  // The IOD lists the OD stream.
  Bytes iodBody;
  Put16(iodBody, 1 << 6 | 0x0F);  // ObjectDescriptorID 1, no URL, no inline profiles
  for (int i = 0; i < 5; ++i) iodBody.push_back(0xFF);
  Append(iodBody, EsDescriptor(d.odEsId, 0x01, 0x01, 0, {}, d.odStreamDependence));
  Bytes iod{0x1D, 0, 0x10, 0x01};
  Append(iod, Descriptor(0x02, iodBody));
  iod[1] = static_cast<uint8_t>(iod.size() - 2);
  Bytes info = iod;
  if (d.pmtPadding) {
    for (size_t left = d.pmtPadding; left > 0;) {
      size_t n = std::min<size_t>(left, 200);
      info.push_back(0x80);
      info.push_back(static_cast<uint8_t>(n));
      info.insert(info.end(), n, 0xAA);
      left -= n;
    }
  }
  Bytes body;
  Put16(body, 0xE000 | d.pcrPid);
  Put16(body, 0xF000 | static_cast<uint32_t>(info.size()));
  Append(body, info);
  auto stream = [&](uint8_t type, uint16_t pid, uint16_t esId) {
    body.push_back(type);
    Put16(body, 0xE000 | pid);
    Put16(body, 0xF000 | 4);
    body.push_back(0x1E);
    body.push_back(2);
    Put16(body, esId);
  };
  stream(0x13, d.odPid, d.odEsId);
  if (d.withVideo) stream(0x12, d.videoPid, d.videoEsId);
  if (d.withAudio) stream(0x12, d.audioPid, d.audioEsId);
  return Section(0x02, d.programme, d.version, body, false);
}

Bytes OdSection(const Description& d, uint64_t cts) {
  Bytes ods;
  uint16_t odId = 2;
  auto objectDescriptor = [&](const Bytes& es) {
    Bytes od;
    Put16(od, static_cast<uint32_t>(odId++) << 6 | 0x1F);
    Append(od, es);
    Append(ods, Descriptor(0x01, od));
  };
  if (d.withVideo)
    objectDescriptor(EsDescriptor(d.videoEsId, 0x21, 0x04, d.videoBitrate, AvcConfigRecord(d.sps, d.pps)));
  if (d.withAudio)
    objectDescriptor(EsDescriptor(d.audioEsId, 0x40, 0x05, d.audioBitrate,
                                  AudioSpecificConfig(d.audioObjectType, d.sampleRateIndex, d.channels)));
  (void)cts;
  return Section(0x05, d.odEsId, d.version, d.odUpdateCommand ? Descriptor(0x01, ods) : ods, true);
}

Bytes EnsembleWriter::SectionPackets(uint16_t pid, const Bytes& section) {
  Bytes payload{0x00};
  Append(payload, section);
  Bytes out;
  for (size_t pos = 0; pos < payload.size();) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pid >> 8 & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | NextCc(pid));
    size_t n = std::min<size_t>(184, payload.size() - pos);
    std::memcpy(p + 4, payload.data() + pos, n);
    out.insert(out.end(), p, p + 188);
    pos += n;
  }
  return out;
}

Bytes EnsembleWriter::PesPackets(uint16_t pid, const Bytes& pes) {
  Bytes out;
  for (auto& p : vt::Packetise(pid, pes)) {
    p[3] = static_cast<uint8_t>((p[3] & 0xF0) | NextCc(pid));
    Append(out, p);
  }
  return out;
}

Bytes EnsembleWriter::Tables(uint64_t cts) {
  Bytes out = SectionPackets(0, PatSection(d_));
  Append(out, SectionPackets(d_.pmtPid, PmtSection(d_)));
  Append(out, SectionPackets(d_.odPid, OdSection(d_, cts)));
  return out;
}

// SL-packetised PES: stream_id 0xFA (ISO/IEC 14496-1 SL), no PTS (times are in the SL header).
static Bytes SlPes(const Bytes& sl) {
  Bytes pes{0, 0, 1, 0xFA, 0, 0, 0x80, 0x00, 0x00};
  Append(pes, sl);
  size_t len = pes.size() - 6;
  if (len <= 0xFFFF) {
    pes[4] = static_cast<uint8_t>(len >> 8);
    pes[5] = static_cast<uint8_t>(len);
  }
  return pes;
}

Bytes EnsembleWriter::VideoUnit(const std::vector<Bytes>& nals, uint64_t cts) {
  Bytes payload;
  bool idr = false;
  for (const Bytes& n : nals) {
    Put32(payload, static_cast<uint32_t>(n.size()));
    Append(payload, n);
    if (!n.empty() && (n[0] & 0x1F) == 5) idr = true;
  }
  return PesPackets(d_.videoPid, SlPes(SlPacket(cts, payload, idr)));
}

Bytes EnsembleWriter::AudioUnit(const Bytes& frame, uint64_t cts) {
  return PesPackets(d_.audioPid, SlPes(SlPacket(cts, frame)));
}

Bytes EnsembleWriter::Pcr(uint64_t base) { return vt::PcrPacket(d_.pcrPid, base); }

Bytes EnsembleWriter::Mux(const EncodedMedia& m, uint64_t t0) {
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  Bytes out;
  size_t v = 0, a = 0;
  uint64_t nextTables = 0;
  auto videoTime = [&](size_t i) { return static_cast<uint64_t>(i * 90000.0 / m.fps); };
  auto audioTime = [&](size_t i) { return static_cast<uint64_t>(i) * 1024 * 90000 / m.audioRate; };
  while ((d_.withVideo && v < m.videoUnits.size()) || (d_.withAudio && a < m.audioFrames.size())) {
    uint64_t tv = d_.withVideo && v < m.videoUnits.size() ? videoTime(v) : UINT64_MAX;
    uint64_t ta = d_.withAudio && a < m.audioFrames.size() ? audioTime(a) : UINT64_MAX;
    uint64_t now = std::min(tv, ta);
    if (now >= nextTables) {
      Append(out, Pcr((t0 + now) % kWrap));
      Append(out, Tables((t0 + now) % kWrap));
      nextTables = now + 9000;
    }
    if (tv <= ta) {
      Append(out, VideoUnit(m.videoUnits[v], (t0 + tv) % kWrap));
      ++v;
    } else {
      Append(out, AudioUnit(m.audioFrames[a], (t0 + ta) % kWrap));
      ++a;
    }
  }
  return out;
}

bool EncodeMedia(const std::filesystem::path& dir, double seconds, EncodedMedia& out, uint32_t audioRate, double fps,
                 int width, int height) {
  auto h264 = dir / "media.h264";
  auto aac = dir / "media.aac";
  std::string t = std::to_string(seconds);
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
      std::to_string(height) + ":rate=" + std::to_string(static_cast<int>(fps)) + " -t " + t +
      " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -x264-params keyint=" +
      std::to_string(static_cast<int>(fps)) + ":aud=1:bframes=0 -f h264 " + vt::shell_quote(h264.string()) +
      " && ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=" +
      std::to_string(audioRate) + " -t " + t + " -ac 2 -c:a aac -b:a 96k -f adts " + vt::shell_quote(aac.string());
  if (vt::run(cmd) != 0) return false;
  out = EncodedMedia{};
  out.fps = fps;
  out.audioRate = audioRate;
  out.h264 = h264;
  std::vector<Bytes>* unit = nullptr;
  for (Bytes& nal : SplitNals(vt::read_file(h264))) {
    if (nal.empty()) continue;
    int type = nal[0] & 0x1F;
    if (type == 9) {  // access unit delimiter: a new picture
      out.videoUnits.emplace_back();
      out.videoKey.push_back(false);
      unit = &out.videoUnits.back();
    } else if (type == 7) {
      if (out.sps.empty()) out.sps = nal;
    } else if (type == 8) {
      if (out.pps.empty()) out.pps = nal;
    } else if ((type == 1 || type == 5) && unit) {
      unit->push_back(nal);
      if (type == 5) out.videoKey.back() = true;
    }
  }
  Bytes adts = vt::read_file(aac);
  for (size_t pos = 0; pos + 7 <= adts.size();) {
    if (adts[pos] != 0xFF || (adts[pos + 1] & 0xF0) != 0xF0) return false;
    size_t header = (adts[pos + 1] & 1) ? 7 : 9;
    size_t len = (size_t{adts[pos + 3]} & 3) << 11 | size_t{adts[pos + 4]} << 3 | adts[pos + 5] >> 5;
    if (len < header || pos + len > adts.size()) break;
    out.audioFrames.emplace_back(adts.begin() + pos + header, adts.begin() + pos + len);
    pos += len;
  }
  return !out.videoUnits.empty() && !out.audioFrames.empty() && !out.sps.empty() && !out.pps.empty();
}

std::string WriteServiceFile(const std::filesystem::path& dir, double seconds, const std::string& name) {
  EncodedMedia m;
  if (!EncodeMedia(dir, seconds, m, 48000, 15)) return {};
  Description desc;
  desc.sps = m.sps;
  desc.pps = m.pps;
  EnsembleWriter w(desc);
  const std::string path = (dir / name).string();
  vantra::testing::write_file(path, w.Mux(m, 900000));
  return path;
}

}  // namespace tdmb::testing
