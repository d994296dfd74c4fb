// A small H.264 writer for tests: streams coded as field pictures (top then bottom field of each
// frame, never frames), which no encoder on this machine produces. I fields are I_PCM
// macroblocks (moving bars), P and B fields 16x16 inter macroblocks with explicit reference
// indices and motion vector differences and no residual, plus skipped macroblocks. The group
// structure has an IDR, a non-IDR intra frame behind a recovery point, a plain non-IDR intra
// frame, reference and non-reference B frames, and leading B frames before each non-IDR intra
// frame in display order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tsutil/tsutil.h"

namespace vantra::testing::fields {

class RbspWriter {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((v >> i) & 1));
      if (++bits_ == 8) {
        bytes_.push_back(acc_);
        acc_ = 0;
        bits_ = 0;
      }
    }
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    put(0, len);
    put(static_cast<uint32_t>(x), len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  bool aligned() const { return bits_ == 0; }
  void align_zero() {
    while (bits_) put(0, 1);
  }
  void trailing() {
    put(1, 1);
    align_zero();
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t acc_ = 0;
  int bits_ = 0;
};

// Appends one NAL unit with a four-byte start code, emulation prevention inserted.
inline void AppendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

// One frame of the group table, in decoding order.
struct GroupFrame {
  int display;       // display index within its IDR period's numbering (see Stream)
  char kind;         // 'I' IDR, 'R' intra behind a recovery point, 'J' plain intra, 'P', 'B' reference B, 'b'
  int refs0 = 2, refs1 = 2;  // active list sizes asked (cut to what the buffer holds)
  // Its top field marks both fields of the second oldest reference frame unused (two memory
  // management operations, in place of the sliding window).
  bool drop = false;
};

struct Unit {
  size_t offset = 0, size = 0;  // of the field's access unit in the stream
  int frame = 0;                // display position of its frame in the whole stream
  char kind = 'P';
  bool bottom = false;
};

struct Stream {
  int width = 0, height = 0;  // frame size in samples
  std::vector<uint8_t> es;
  std::vector<Unit> units;  // one per field, decoding order
  int frames = 0;
  // The first access unit of the frame of `kind` (its top field), -1 none.
  int first_unit_of(char kind) const {
    for (size_t i = 0; i < units.size(); ++i)
      if (units[i].kind == kind && !units[i].bottom) return static_cast<int>(i);
    return -1;
  }
  std::vector<uint8_t> from_unit(int i) const {
    return std::vector<uint8_t>(es.begin() + static_cast<std::ptrdiff_t>(units[static_cast<size_t>(i)].offset), es.end());
  }
};

// The default group table: 30 frames, display positions 0..29, decoding order as listed.
inline std::vector<GroupFrame> DefaultGroups() {
  return {
      // IDR period 1, display 0..24
      {0, 'I'}, {3, 'P', 3}, {1, 'B', 3, 3}, {2, 'b'}, {6, 'P', 4}, {4, 'b', 3, 2}, {5, 'b'},
      // From the recovery point on nothing reaches back before it but the leading frames 7 and 8.
      {9, 'R'}, {7, 'b'}, {8, 'b', 3, 3}, {12, 'P'}, {10, 'B'}, {11, 'b'}, {15, 'P', 4, 2, true}, {13, 'b'}, {14, 'b', 4, 4},
      // After the plain intra frame, frame 19 alone reaches back before it (to frame 15).
      {18, 'J'}, {16, 'b'}, {17, 'b'}, {21, 'P'}, {19, 'b', 4, 2}, {20, 'B'}, {24, 'P', 4}, {22, 'b', 3, 3}, {23, 'b'},
      // IDR period 2, display 25..29
      {25, 'I'}, {28, 'P', 3}, {26, 'B', 2, 1}, {27, 'b'}, {29, 'P', 4},
  };
}

class FieldStreamWriter {
 public:
  FieldStreamWriter(int width_mbs, int frame_height_mbs, uint32_t seed)
      : wmbs_(width_mbs), hmbs_(frame_height_mbs / 2), rng_(seed ? seed : 1) {}

  // recovery_frame_cnt of the recovery points written (0 unless set).
  void set_recovery_frames(uint32_t n) { recovery_frames_ = n; }

  Stream write(const std::vector<GroupFrame>& table) {
    Stream s;
    s.width = wmbs_ * 16;
    s.height = hmbs_ * 32;
    s.frames = static_cast<int>(table.size());
    uint32_t frame_num = 0;
    int idr_base = 0, idr_count = 0;
    bool first = true;
    for (const auto& f : table) {
      const bool idr = f.kind == 'I', ref = f.kind != 'b';
      if (idr) {
        idr_base = f.display;
        frame_num = 0;
        refs_.clear();
      }
      const int rel = f.display - idr_base;
      for (int field = 0; field < 2; ++field) {
        const bool bottom = field == 1;
        Unit u;
        u.offset = s.es.size();
        u.frame = f.display;
        u.kind = f.kind;
        u.bottom = bottom;
        AppendNal(s.es, 0x09, {0xF0});  // access unit delimiter, any slice types
        if (first || (idr && !bottom) || ((f.kind == 'R' || f.kind == 'J') && !bottom)) {
          sps(s.es);
          pps(s.es);
          first = false;
        }
        if (f.kind == 'R' && !bottom) recovery_point(s.es);
        // The reference fields the buffer holds for this field: the reference frames, and the
        // first field of this frame when it is one.
        // The fields' picture numbers the top field names: its own parity 2 * frame_num + 1,
        // the other 2 * frame_num.
        std::vector<uint32_t> marks;
        if (f.drop && !bottom && refs_.size() >= 2) {
          const uint32_t fn = refs_[1].frame_num, curr = 2 * frame_num + 1;
          marks = {curr - (2 * fn + 1) - 1, curr - 2 * fn - 1};
          refs_.erase(refs_.begin() + 1);
        } else if (ref && !bottom) {
          slide();
        }
        int avail = 0;
        for (const auto& r : refs_) avail += __builtin_popcount(r.fields);
        char type = f.kind == 'I' || f.kind == 'R' || f.kind == 'J' ? 'I' : f.kind == 'P' ? 'P' : 'B';
        if (idr && bottom) type = 'P';  // the IDR frame's second field predicts from its first
        const int n0 = std::min(type == 'P' && idr ? 1 : f.refs0, avail), n1 = std::min(f.refs1, avail);
        const uint32_t poc_lsb = static_cast<uint32_t>(4 * rel + (bottom ? 2 : 0)) & 0xFF;
        slice(s.es, idr && !bottom, ref ? 2 : 0, type, frame_num, bottom, poc_lsb, static_cast<uint32_t>(idr_count),
              n0, n1, f.display, marks);
        if (ref) {
          if (!bottom) refs_.push_back({frame_num, 1});
          else refs_.back().fields = 3;
        }
        u.size = s.es.size() - u.offset;
        s.units.push_back(u);
      }
      if (idr) ++idr_count;
      if (ref) frame_num = (frame_num + 1) & 15;
    }
    return s;
  }

 private:
  struct RefFrame {
    uint32_t frame_num;
    int fields;
  };
  static constexpr int kMaxRefFrames = 3;

  uint32_t rand(uint32_t n) {
    rng_ = rng_ * 1103515245u + 12345u;
    return (rng_ >> 16) % n;
  }
  // Sliding window before a new reference frame: the oldest goes when the buffer is full
  // (frame numbers here only grow within an IDR period, so the oldest is the first).
  void slide() {
    if (static_cast<int>(refs_.size()) >= kMaxRefFrames) refs_.erase(refs_.begin());
  }

  // Recovery point message: recovery_frame_cnt, exact match, no broken link.
  void recovery_point(std::vector<uint8_t>& out) const {
    RbspWriter p;
    p.ue(recovery_frames_);
    p.put(1, 1);
    p.put(0, 3);
    if (!p.aligned()) p.trailing();
    std::vector<uint8_t> sei{0x06, static_cast<uint8_t>(p.bytes().size())};
    sei.insert(sei.end(), p.bytes().begin(), p.bytes().end());
    sei.push_back(0x80);
    AppendNal(out, 0x06, sei);
  }

  void sps(std::vector<uint8_t>& out) const {
    RbspWriter w;
    w.put(77, 8);  // Main
    w.put(0, 8);
    w.put(30, 8);
    w.ue(0);   // id
    w.ue(0);   // log2_max_frame_num - 4
    w.ue(0);   // order count type 0
    w.ue(4);   // log2_max_poc_lsb - 4
    w.ue(kMaxRefFrames);
    w.put(0, 1);  // no gaps
    w.ue(static_cast<uint32_t>(wmbs_ - 1));
    w.ue(static_cast<uint32_t>(hmbs_ - 1));  // map units: field macroblock rows
    w.put(0, 1);  // frame_mbs_only
    w.put(0, 1);  // mb_adaptive_frame_field
    w.put(1, 1);  // direct_8x8_inference
    w.put(0, 1);  // cropping
    w.put(1, 1);  // VUI
    w.put(0, 4);  // aspect, overscan, signal type, chroma location
    w.put(1, 1);  // timing
    w.put(1, 32);
    w.put(50, 32);
    w.put(1, 1);
    w.put(0, 2);  // HRD
    w.put(0, 1);  // pic_struct
    w.put(1, 1);  // bitstream restriction
    w.put(1, 1);
    w.ue(0);
    w.ue(0);
    w.ue(16);
    w.ue(16);
    w.ue(2);  // max_num_reorder_frames
    w.ue(4);  // max_dec_frame_buffering
    w.trailing();
    AppendNal(out, 0x67, w.bytes());
  }

  static void pps(std::vector<uint8_t>& out) {
    RbspWriter w;
    w.ue(0);
    w.ue(0);
    w.put(0, 1);  // CAVLC
    w.put(0, 1);  // no bottom order count delta
    w.ue(0);      // one slice group
    w.ue(0);
    w.ue(0);
    w.put(0, 1);  // weighted prediction
    w.put(0, 2);
    w.se(0);
    w.se(0);
    w.se(0);
    w.put(1, 1);  // deblocking control present
    w.put(0, 1);
    w.put(0, 1);
    w.trailing();
    AppendNal(out, 0x68, w.bytes());
  }

  void slice(std::vector<uint8_t>& out, bool idr, int ref_idc, char type, uint32_t frame_num, bool bottom,
             uint32_t poc_lsb, uint32_t idr_pic_id, int n0, int n1, int display, const std::vector<uint32_t>& marks) {
    RbspWriter w;
    w.ue(0);
    w.ue(type == 'P' ? 5 : type == 'B' ? 6 : 7);
    w.ue(0);
    w.put(frame_num, 4);
    w.put(1, 1);  // field picture
    w.put(bottom, 1);
    if (idr) w.ue(idr_pic_id);
    w.put(poc_lsb, 8);
    if (type == 'B') w.put(1, 1);  // spatial direct
    if (type != 'I') {
      w.put(1, 1);  // override the list sizes
      w.ue(static_cast<uint32_t>(n0 - 1));
      if (type == 'B') w.ue(static_cast<uint32_t>(n1 - 1));
      w.put(0, 1);  // no list modification
      if (type == 'B') w.put(0, 1);
    }
    if (ref_idc) {
      if (idr) {
        w.put(0, 2);
      } else if (marks.empty()) {
        w.put(0, 1);  // sliding window
      } else {
        w.put(1, 1);
        for (uint32_t m : marks) {
          w.ue(1);  // short-term picture unused, by its number's difference
          w.ue(m);
        }
        w.ue(0);
      }
    }
    w.se(0);  // slice_qp_delta
    w.ue(1);  // no deblocking
    const int mbs = wmbs_ * hmbs_;
    uint32_t skip = 0;
    for (int mb = 0; mb < mbs; ++mb) {
      if (type == 'I') {
        w.ue(25);  // I_PCM
        w.align_zero();
        pcm(w, mb % wmbs_, mb / wmbs_, bottom, display);
        continue;
      }
      if (rand(8) == 0) {
        ++skip;
        continue;
      }
      w.ue(skip);
      skip = 0;
      auto ref_idx = [&](int n) {
        if (n <= 1) return;
        const uint32_t v = rand(static_cast<uint32_t>(n));
        if (n == 2) w.put(!v, 1);
        else w.ue(v);
      };
      auto mvd = [&] {
        const int big = rand(6) == 0 ? 24 : 6;
        w.se(static_cast<int32_t>(rand(static_cast<uint32_t>(2 * big + 1))) - big);
        w.se(static_cast<int32_t>(rand(static_cast<uint32_t>(2 * big + 1))) - big);
      };
      if (type == 'P') {
        w.ue(0);  // P_L0_16x16
        ref_idx(n0);
        mvd();
      } else {
        const uint32_t mt = rand(4);  // direct, L0, L1, bi-predicted 16x16
        w.ue(mt);
        const bool l0 = mt == 1 || mt == 3, l1 = mt == 2 || mt == 3;
        if (l0) ref_idx(n0);
        if (l1) ref_idx(n1);
        if (l0) mvd();
        if (l1) mvd();
      }
      w.ue(0);  // coded_block_pattern 0
    }
    if (skip) w.ue(skip);
    w.trailing();
    AppendNal(out, static_cast<uint8_t>((ref_idc << 5) | (idr ? 5 : 1)), w.bytes());
  }

  // Moving bars: a vertical bar pattern that moves with the frame, a gradient down the field,
  // both fields of a frame a little apart; chroma changes across the picture and in time.
  static void pcm(RbspWriter& w, int mbx, int mby, bool bottom, int display) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int px = mbx * 16 + x, py = mby * 16 + y;
        const int bar = ((px + 5 * display + (bottom ? 3 : 0)) / 10) % 3;
        w.put(static_cast<uint32_t>(30 + 70 * bar + py * 2 + (px % 7)), 8);  // 30..238
      }
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const int px = mbx * 8 + x, py = mby * 8 + y;
          w.put(static_cast<uint32_t>(60 + ((px * (c ? 3 : 2) + py * 5 + display * 7 + (bottom ? 11 : 0)) % 130)), 8);
        }
  }

  int wmbs_, hmbs_;
  uint32_t rng_;
  uint32_t recovery_frames_ = 0;
  std::vector<RefFrame> refs_;
};

// The default test stream: 128x64 frames of 64-line fields.
inline Stream DefaultFieldStream(uint32_t seed = 7) {
  return FieldStreamWriter(8, 4, seed).write(DefaultGroups());
}


// The stream in a transport stream: PAT, PMT (programme 1, H.264 on PID 0x100, which also
// carries the PCR), one PES per field with its decoding time (fields 20 ms apart) and its
// presentation time (its frame's display position, bottom field 20 ms after the top, 80 ms
// later than decoding), from `base` (90 kHz).
inline std::vector<uint8_t> ToTransportStream(const Stream& s, uint64_t base = 900000) {
  std::vector<uint8_t> out;
  uint8_t cc[2] = {0, 0};  // PMT, video
  auto packet = [&](uint16_t pid, bool start, uint8_t& counter, const uint8_t* data, size_t n, const uint64_t* pcr) {
    // Adaptation field: a PCR, stuffing to fill the packet.
    const size_t want = pcr ? 8 : 0;
    size_t af = want;
    if (184 - af > n) af = 184 - n;
    uint8_t p[188];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((af ? 0x30 : 0x10) | (counter++ & 15));
    size_t o = 4;
    if (af) {
      p[o++] = static_cast<uint8_t>(af - 1);
      const size_t end = o + af - 1;
      if (af > 1) p[o++] = pcr ? 0x10 : 0x00;
      if (pcr) {
        const uint64_t b = *pcr;
        for (int k : {25, 17, 9, 1}) p[o++] = static_cast<uint8_t>(b >> k);
        p[o++] = static_cast<uint8_t>((b << 7) | 0x7E);
        p[o++] = 0;
      }
      while (o < end) p[o++] = 0xFF;
    }
    std::copy(data, data + (188 - o), p + o);
    out.insert(out.end(), p, p + 188);
    return 188 - o;
  };
  auto section = [&](uint16_t pid, uint8_t& counter, std::vector<uint8_t> sec) {
    const uint32_t crc = tsutil::Crc32(sec.data(), sec.size());
    for (int k = 24; k >= 0; k -= 8) sec.push_back(static_cast<uint8_t>(crc >> k));
    std::vector<uint8_t> payload{0};
    payload.insert(payload.end(), sec.begin(), sec.end());
    payload.resize(184, 0xFF);
    packet(pid, true, counter, payload.data(), payload.size(), nullptr);
  };
  uint8_t pat_cc = 0;
  auto tables = [&] {
    section(0, pat_cc, {0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00});
    section(0x1000, cc[0], {0x02, 0xB0, 18, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0, 0x1B, 0xE1, 0x00, 0xF0, 0});
  };
  auto stamp = [](std::vector<uint8_t>& b, uint64_t t, uint8_t prefix) {
    b.push_back(static_cast<uint8_t>(prefix << 4 | ((t >> 29) & 0x0E) | 1));
    b.push_back(static_cast<uint8_t>(t >> 22));
    b.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
    b.push_back(static_cast<uint8_t>(t >> 7));
    b.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
  };
  for (size_t i = 0; i < s.units.size(); ++i) {
    if (i % 16 == 0) tables();
    const Unit& u = s.units[i];
    const uint64_t dts = base + 1800 * i, pts = base + 7200 + 3600 * static_cast<uint64_t>(u.frame) + (u.bottom ? 1800 : 0);
    std::vector<uint8_t> pes{0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 10};
    stamp(pes, pts, 3);
    stamp(pes, dts, 1);
    pes.insert(pes.end(), s.es.begin() + static_cast<std::ptrdiff_t>(u.offset),
               s.es.begin() + static_cast<std::ptrdiff_t>(u.offset + u.size));
    const size_t len = pes.size() - 6;
    if (len < 65536) {
      pes[4] = static_cast<uint8_t>(len >> 8);
      pes[5] = static_cast<uint8_t>(len);
    }
    const uint64_t pcr = dts - 900;
    for (size_t at = 0; at < pes.size();)
      at += packet(0x100, at == 0, cc[1], pes.data() + at, pes.size() - at, at == 0 ? &pcr : nullptr);
  }
  return out;
}

}  // namespace vantra::testing::fields
