#include "tdmb/dab_writer.h"

#include <algorithm>
#include <stdexcept>

#include "tdmb/fib_builder.h"

namespace tdmb::testing {

namespace {

// The sub-channel's bytes for one frame, its stream going on from where the last frame left.
class SubchannelFeed {
 public:
  explicit SubchannelFeed(const DabSubchannel& s) : s_(s) {}
  std::vector<uint8_t> Next() {
    size_t want = size_t(s_.kbps) * 3;  // bytes per 24 ms
    std::vector<uint8_t> out;
    while (out.size() < want) {
      if (s_.dmb) {
        while (coded_.size() - used_ < want) Code();
        out.assign(coded_.begin() + long(used_), coded_.begin() + long(used_ + want));
        used_ += want;
        coded_.erase(coded_.begin(), coded_.begin() + long(used_));
        used_ = 0;
      } else {
        size_t n = std::min(want, s_.payload.size() > pos_ ? s_.payload.size() - pos_ : 0);
        out.assign(s_.payload.begin() + long(pos_), s_.payload.begin() + long(pos_ + n));
        pos_ += n;
        out.resize(want, 0);
      }
    }
    return out;
  }

 private:
  void Code() {
    uint8_t ts[188] = {0x47, 0x1F, 0xFF, 0x10};  // null packet once the stream is used up
    if (pos_ + 188 <= s_.payload.size()) {
      std::copy_n(s_.payload.begin() + long(pos_), 188, ts);
      pos_ += 188;
    }
    uint8_t block[204];
    enc_.Packet(ts, block);
    coded_.insert(coded_.end(), block, block + 204);
  }
  const DabSubchannel& s_;
  size_t pos_ = 0, used_ = 0;
  std::vector<uint8_t> coded_;
  hw::OuterEncoder enc_;
};

}  // namespace

std::vector<hw::EtiBytes> WriteEnsemble(const DabEnsemble& e, size_t frames) {
  using namespace fibtest;
  std::vector<SubchannelDef> subs;
  std::vector<uint16_t> starts;
  uint16_t at = 0;
  for (const auto& s : e.subchannels) {
    if (s.kbps % 8) throw std::invalid_argument("sub-channel rate not a multiple of 8 kbit/s");
    uint16_t size = uint16_t(s.kbps / 8 * 6);  // 3-A: 6n capacity units
    subs.push_back({s.id, at, 3, size});
    starts.push_back(at);
    at = uint16_t(at + size);
  }
  std::vector<Bytes> figs{Fig00(e.eId), Fig01(subs)};
  for (const auto& sv : e.services)
    figs.push_back(Fig02(false, {{sv.sId, {{uint8_t(sv.video ? 1 : 0), uint8_t(sv.video ? 24 : 0), sv.subChId, 0, true, false}}}}));
  figs.push_back(Fig1(0, e.eId, e.label));
  for (const auto& sv : e.services) figs.push_back(Fig1(1, sv.sId, sv.label));
  std::vector<Bytes> fibs = Fibs(figs);

  std::vector<SubchannelFeed> feeds;
  feeds.reserve(e.subchannels.size());
  for (const auto& s : e.subchannels) feeds.emplace_back(s);
  std::vector<hw::EtiBytes> out;
  for (size_t n = 0; n < frames; ++n) {
    Bytes fic;
    for (size_t b = 0; b < 3; ++b) {
      const Bytes& f = fibs[(3 * n + b) % fibs.size()];
      fic.insert(fic.end(), f.begin(), f.end());
    }
    std::vector<Bytes> data;
    std::vector<hw::EtiStreamIn> streams;
    for (size_t i = 0; i < feeds.size(); ++i) data.push_back(feeds[i].Next());
    for (size_t i = 0; i < feeds.size(); ++i)
      streams.push_back({e.subchannels[i].id, starts[i], 0x22, data[i].data(), data[i].size()});
    hw::EtiBytes f = hw::BuildEtiFrame(uint32_t(n), fic.data(), fic.size(), streams);
    if (f.empty()) throw std::invalid_argument("sub-channels do not fit an ETI frame");
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> JoinFrames(const std::vector<hw::EtiBytes>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<uint8_t> NumberedPackets(size_t n, uint16_t pid) {
  std::vector<uint8_t> ts(n * 188);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = ts.data() + i * 188;
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | (i & 0x0F));
    p[4] = uint8_t(i >> 8);
    p[5] = uint8_t(i);
    for (size_t k = 6; k < 188; ++k) p[k] = uint8_t(i * 7 + k);
  }
  return ts;
}

}  // namespace tdmb::testing
