#include "dshow/ts_demux_core.h"

#include <algorithm>
#include <cstring>

#include "tsutil/tsutil.h"
#include "vantra/bits.h"

namespace dshow::demux {
namespace {

constexpr uint64_t kTsMask = (uint64_t{1} << 33) - 1;
constexpr size_t kDefaultMaxSample = 512 * 1024;
// An unbounded PES whose header never completes is given up after this much.
constexpr size_t kMaxPesHeader = 9 + 255;

// Stream ids whose PES carry no optional header.
bool PlainPes(uint8_t sid) {
  return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 || sid == 0xF2 || sid == 0xF8 ||
         sid == 0xFF;
}

uint64_t ReadTimestamp(vantra::ByteReader& r) {
  uint64_t a = r.u8(), b = r.u16be(), c = r.u16be();
  return ((a >> 1) & 7) << 30 | (b >> 1) << 15 | (c >> 1);
}

}  // namespace

void DemuxCore::SetRoutes(const std::vector<Route>& routes) {
  std::vector<Stream> next;
  next.reserve(routes.size());
  for (const Route& r : routes) {
    if (r.pid > 0x1FFF) continue;
    auto old = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.route == r; });
    if (old != streams_.end()) {
      next.push_back(std::move(*old));
    } else {
      Stream s;
      s.route = r;
      next.push_back(std::move(s));
    }
  }
  // Packets batched for an output whose routing changed go out first.
  Flush();
  streams_ = std::move(next);
  for (auto& v : byPid_) v.clear();
  int maxOut = -1;
  for (size_t i = 0; i < streams_.size(); ++i) {
    byPid_[streams_[i].route.pid].push_back(uint16_t(i));
    maxOut = std::max(maxOut, streams_[i].route.output);
  }
  if (batches_.size() < size_t(maxOut + 1)) batches_.resize(size_t(maxOut + 1));
}

void DemuxCore::SetMaxSample(int output, size_t bytes) {
  if (output < 0) return;
  if (maxSample_.size() <= size_t(output)) maxSample_.resize(size_t(output) + 1, kDefaultMaxSample);
  maxSample_[size_t(output)] = std::max<size_t>(bytes, kPacket);
}

size_t DemuxCore::MaxSample(int output) const {
  return size_t(output) < maxSample_.size() ? maxSample_[size_t(output)] : kDefaultMaxSample;
}

void DemuxCore::Feed(const uint8_t* data, size_t size) {
  intake_.Feed(data, size, [this](const uint8_t* p) {
    sink_->BeforePacket();
    Packet(p);
  });
  Flush();
}

void DemuxCore::Packet(const uint8_t* p) {
  ++stats_.packets;
  const uint16_t pid = tsutil::Pid(p);
  const auto& ids = byPid_[pid];
  const int afc = tsutil::AdaptationFieldControl(p);
  // The PCR of any packet sets the clock base, mapped or not (it is cheap to look at).
  bool discontinuityIndicator = false;
  size_t offset = 4;
  if (afc & 2) {
    const size_t alen = p[4];
    if (alen > 183 || (afc == 3 && alen > 182)) {
      ++stats_.errorPackets;
      return;
    }
    if (alen > 0) {
      vantra::ByteReader r(p + 5, alen);
      uint8_t flags = r.u8();
      discontinuityIndicator = (flags & 0x80) != 0;
      if ((flags & 0x10) && r.has(6)) {
        uint64_t base = r.u32be();
        base = (base << 1) | (r.u8() >> 7);
        NotePcr(base);
      }
    }
    offset = 5 + alen;
  }
  if (ids.empty()) return;
  if (p[1] & 0x80) {  // transport_error_indicator: the packet cannot be trusted
    ++stats_.errorPackets;
    for (uint16_t id : ids) streams_[id].discontinuity = true;
    return;
  }
  const bool hasPayload = (afc & 1) && offset < kPacket;
  const bool start = tsutil::PayloadUnitStart(p);
  for (uint16_t id : ids) {
    Stream& s = streams_[id];
    int cc = Continuity(s, p, (afc & 1) != 0, discontinuityIndicator);
    if (cc == 1) continue;
    if (cc == 2) {
      ++stats_.continuityErrors;
      s.discontinuity = true;
      if (s.route.content == kElementaryStream) DropPes(s);
      if (s.route.content == kPsi) {
        s.sec.clear();
        s.secActive = false;
      }
    }
    switch (s.route.content) {
      case kTransportPacket:
        OnTransportPacket(s, p);
        break;
      case kElementaryStream:
        if (hasPayload) OnPes(s, p + offset, kPacket - offset, start);
        break;
      case kPsi:
        if (hasPayload) OnSections(s, p + offset, kPacket - offset, start);
        break;
      default:
        break;
    }
  }
}

int DemuxCore::Continuity(Stream& s, const uint8_t* p, bool hasPayload, bool discontinuityIndicator) {
  const int cc = tsutil::ContinuityCounter(p);
  if (!hasPayload) return 0;  // the counter only moves with payload
  if (s.lastCc < 0 || discontinuityIndicator) {
    s.lastCc = cc;
    return 0;
  }
  if (cc == s.lastCc) return 1;
  bool ok = cc == ((s.lastCc + 1) & 15);
  s.lastCc = cc;
  return ok ? 0 : 2;
}

void DemuxCore::OnTransportPacket(Stream& s, const uint8_t* p) {
  Batch& b = batches_[size_t(s.route.output)];
  if (!b.bytes.empty() && (b.pid != s.route.pid || b.bytes.size() + kPacket > MaxSample(s.route.output))) {
    SampleInfo info;
    info.pid = b.pid;
    info.discontinuity = b.discontinuity;
    sink_->Deliver(s.route.output, kTransportPacket, b.bytes, info);
    b.bytes.clear();
  }
  if (b.bytes.empty()) {
    b.pid = s.route.pid;
    b.discontinuity = s.discontinuity;
    s.discontinuity = false;
    if (b.bytes.capacity() < MaxSample(s.route.output)) b.bytes.reserve(MaxSample(s.route.output));
  }
  b.bytes.insert(b.bytes.end(), p, p + kPacket);
}

void DemuxCore::Flush() {
  for (size_t out = 0; out < batches_.size(); ++out) {
    Batch& b = batches_[out];
    if (b.bytes.empty()) continue;
    SampleInfo info;
    info.pid = b.pid;
    info.discontinuity = b.discontinuity;
    sink_->Deliver(int(out), kTransportPacket, b.bytes, info);
    b.bytes.clear();
  }
}

void DemuxCore::EndOfStream() {
  intake_.Drain([this](const uint8_t* p) {
    sink_->BeforePacket();
    Packet(p);
  });
  Flush();
  for (auto& s : streams_)
    if (s.route.content == kElementaryStream && s.pesActive && s.pesHeaderDone) DeliverPes(s, true);
}

void DemuxCore::Reset() {
  intake_.Reset();
  for (auto& b : batches_) b.bytes.clear();
  for (auto& s : streams_) {
    DropPes(s);
    s.sec.clear();
    s.secActive = false;
    s.lastCc = -1;
    s.discontinuity = true;
  }
  haveLast_ = false;
  base_.reset();
}

// ---- Time stamps ----

uint64_t DemuxCore::Unwrap(uint64_t ts33) {
  ts33 &= kTsMask;
  if (!haveLast_) {
    haveLast_ = true;
    last_ = ts33 + (uint64_t{1} << 40);  // room below for stamps slightly earlier than the first
    return last_;
  }
  int64_t d = int64_t((ts33 - (last_ & kTsMask)) & kTsMask);
  if (d >= (int64_t{1} << 32)) d -= int64_t{1} << 33;
  uint64_t ext = uint64_t(int64_t(last_) + d);
  // Follow the stream forward only: a PTS may run a little behind the last PCR.
  if (d > 0) last_ = ext;
  return ext;
}

void DemuxCore::NotePcr(uint64_t pcr33) {
  uint64_t ext = Unwrap(pcr33);
  if (!base_) base_ = ext;
}

REFERENCE_TIME DemuxCore::MapPts(uint64_t pts33) {
  uint64_t ext = Unwrap(pts33);
  if (!base_) base_ = ext;
  int64_t ticks = int64_t(ext - *base_);
  return ticks * 1000 / 9 + origin_;
}

// ---- Elementary streams ----

void DemuxCore::DropPes(Stream& s) {
  s.pesActive = false;
  s.pesHeaderDone = false;
  s.buf.clear();
}

void DemuxCore::OnPes(Stream& s, const uint8_t* payload, size_t len, bool start) {
  if (start) {
    if (s.pesActive) {
      if (s.pesHeaderDone && !s.pesBounded) {
        DeliverPes(s, true);
      } else if (s.pesHeaderDone || !s.buf.empty()) {
        // A bounded PES that did not get all its bytes, or a header cut short.
        ++stats_.badPes;
        s.discontinuity = true;
      }
    }
    DropPes(s);
    s.pesActive = true;
  } else if (!s.pesActive) {
    return;  // waiting for a PES start
  }
  if (!s.pesHeaderDone) {
    size_t take = std::min(len, kMaxPesHeader - std::min(kMaxPesHeader, s.buf.size()));
    s.buf.insert(s.buf.end(), payload, payload + take);
    bool parsed = ParsePesHeader(s);
    if (!s.pesActive) return;  // bad header
    if (!parsed) {
      if (s.buf.size() >= kMaxPesHeader) {
        ++stats_.badPes;
        DropPes(s);
        s.discontinuity = true;
      }
      return;
    }
    // ParsePesHeader left the payload part of buf; bytes of this packet past `take` follow.
    payload += take;
    len -= take;
  }
  if (s.pesBounded) {
    if (s.buf.size() > s.pesRemaining) s.buf.resize(s.pesRemaining);
    size_t want = s.pesRemaining - s.buf.size();
    len = std::min(len, want);
  }
  s.buf.insert(s.buf.end(), payload, payload + len);
  if (s.pesBounded && s.buf.size() >= s.pesRemaining) {
    DeliverPes(s, true);
    DropPes(s);
    return;
  }
  if (s.buf.size() >= MaxSample(s.route.output)) DeliverPes(s, false);
}

// Parses the PES header at the front of buf once it is all there; leaves the payload bytes in
// buf. False while more bytes are needed; a malformed header drops the PES.
bool DemuxCore::ParsePesHeader(Stream& s) {
  vantra::ByteReader r(s.buf.data(), s.buf.size());
  if (!r.has(6)) return false;
  if (r.u24be() != 1) {
    ++stats_.badPes;
    DropPes(s);
    s.discontinuity = true;
    return false;
  }
  const uint8_t sid = r.u8();
  const size_t pesLength = r.u16be();
  size_t headerEnd = 6;
  bool hasPts = false;
  uint64_t pts = 0;
  if (!PlainPes(sid)) {
    if (!r.has(3)) return false;
    uint8_t f1 = r.u8(), f2 = r.u8();
    size_t hlen = r.u8();
    if ((f1 & 0xC0) != 0x80 || (pesLength != 0 && 3 + hlen > pesLength)) {
      ++stats_.badPes;
      DropPes(s);
      s.discontinuity = true;
      return false;
    }
    if (!r.has(hlen)) return false;
    headerEnd = 9 + hlen;
    if ((f2 & 0x80) && hlen >= 5) {
      vantra::ByteReader t = r.sub(5);
      pts = ReadTimestamp(t);
      hasPts = t.ok();
    }
  }
  s.pesBounded = pesLength != 0;
  s.pesRemaining = s.pesBounded ? 6 + pesLength - headerEnd : 0;
  s.pesHeaderDone = true;
  s.pesSync = hasPts;
  s.pesHasTime = hasPts;
  if (hasPts) s.pesTime = MapPts(pts);
  s.buf.erase(s.buf.begin(), s.buf.begin() + std::ptrdiff_t(headerEnd));
  if (s.pesBounded && s.buf.size() > s.pesRemaining) s.buf.resize(s.pesRemaining);
  return true;
}

void DemuxCore::DeliverPes(Stream& s, bool last) {
  if (!s.buf.empty() || (last && s.pesSync)) {
    if (!s.buf.empty()) {
      SampleInfo info;
      info.pid = s.route.pid;
      info.sync = s.pesSync;
      info.hasTime = s.pesHasTime;
      info.time = s.pesTime;
      info.discontinuity = s.discontinuity;
      s.discontinuity = false;
      sink_->Deliver(s.route.output, kElementaryStream, s.buf, info);
    }
  }
  if (s.pesBounded) s.pesRemaining -= std::min(s.pesRemaining, s.buf.size());
  s.buf.clear();
  // The rest of a PES cut into several samples carries neither sync point nor time.
  s.pesSync = false;
  s.pesHasTime = false;
}

// ---- Sections ----

void DemuxCore::OnSections(Stream& s, const uint8_t* payload, size_t len, bool start) {
  vantra::ByteReader r(payload, len);
  if (start) {
    size_t pointer = r.u8();
    if (!r.has(pointer)) {
      // The pointer leads out of the packet: nothing here can be placed.
      s.sec.clear();
      s.secActive = false;
      s.discontinuity = true;
      return;
    }
    auto tail = r.bytes(pointer);
    if (s.secActive) AppendSection(s, tail.data(), tail.size());
    if (s.secActive) {
      // The section did not end where the next one starts: it was cut.
      s.sec.clear();
      s.secActive = false;
    }
    size_t pos = r.pos();
    while (pos < len && payload[pos] != 0xFF) {
      s.secActive = true;
      s.sec.clear();
      AppendSection(s, payload + pos, len - pos);
      if (s.secActive) break;  // continues in the next packet
      pos += s.lastUsed;
    }
    return;
  }
  if (!s.secActive) return;
  auto all = r.bytes(len);
  AppendSection(s, all.data(), all.size());
}

void DemuxCore::AppendSection(Stream& s, const uint8_t* d, size_t n) {
  // Adds bytes to the open section; emits it when complete. lastUsed tells how many of `d`
  // belonged to it.
  size_t used = 0;
  if (s.sec.size() < 3) {
    size_t take = std::min(n, 3 - s.sec.size());
    s.sec.insert(s.sec.end(), d, d + take);
    used = take;
    if (s.sec.size() < 3) {
      s.lastUsed = used;
      return;
    }
  }
  const size_t total = 3 + (size_t(s.sec[1] & 0x0F) << 8 | s.sec[2]);
  if (total > kMaxSection) {
    ++stats_.oversizeSections;
    s.sec.clear();
    s.secActive = false;
    s.discontinuity = true;
    s.lastUsed = n;  // where this section would end is not to be trusted
    return;
  }
  size_t take = std::min(n - used, total - s.sec.size());
  s.sec.insert(s.sec.end(), d + used, d + used + take);
  used += take;
  s.lastUsed = used;
  if (s.sec.size() == total) {
    EmitSection(s);
    s.sec.clear();
    s.secActive = false;
  }
}

void DemuxCore::EmitSection(Stream& s) {
  const bool syntax = (s.sec[1] & 0x80) != 0;
  if (syntax && !tsutil::SectionCrcValid(s.sec.data(), s.sec.size())) {
    ++stats_.badCrc;
    return;
  }
  SampleInfo info;
  info.pid = s.route.pid;
  info.discontinuity = s.discontinuity;
  s.discontinuity = false;
  sink_->Deliver(s.route.output, kPsi, s.sec, info);
}

}  // namespace dshow::demux
