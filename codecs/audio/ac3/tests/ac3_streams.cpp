/*
 * Builds AC-3 test streams and brings the output of three decoders into one comparable form.
 * Encode makes a stream with the ffmpeg program and cuts it up through SplitFrames; ClearDither
 * can then alter each frame in place. DecodeOurs, DecodeLiba52 and DecodeFfmpeg turn a frame list
 * into a Pcm of six interleaved slots and mark the slots they filled, which lets Compare pair
 * channels without knowing the decoder. No decoder state outlives a call. DecodeOurs and
 * DecodeFfmpeg take the layout from the first frame only, so a list must not change layout midway.
 */
#include "ac3_streams.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <fstream>

#include <cstdint>
extern "C" {
#include <a52dec/a52.h>
}

#include "vantra/bits.h"

#include "ac3_crc_fix.h"
#include "vantra/testing.h"

namespace ac3test {

using namespace vantra::ac3;
namespace vt = vantra::testing;

namespace {

// Slot of each canonical channel in the six-slot layout L, R, C, LFE, Ls, Rs.
constexpr int kSlotOf[6] = {0, 2, 1, 4, 5, 3};

// Rounds to the nearest value, halves upwards, then clamps: 0.5 gives 16384, while 1.0 gives 32768
// and is cut to 32767. Both reference decoders pass through here, so their floating-point output
// is rounded alike.
int16_t ToPcm(double x) {
  const double t = std::floor(x * 32768.0 + 0.5);
  return static_cast<int16_t>(std::clamp(t, -32768.0, 32767.0));
}

// Slots (in order) of the stream channels as ffmpeg lays them out natively.
std::vector<int> NativeSlots(unsigned acmod, bool lfe) {
  // An odd acmod has a centre; acmod 1 is mono, which sits in the centre slot as it does in
  // DecodeLiba52. A single surround (4 and 5) uses slot 4. For acmod 5 with LFE the result is 0,
  // 1, 2, 3, 4.
  std::vector<int> s;
  if (acmod != 1) {
    s.push_back(0);
    s.push_back(1);
  }
  if (acmod & 1) s.push_back(2);
  if (lfe) s.push_back(3);
  if (acmod == 4 || acmod == 5) s.push_back(4);
  if (acmod >= 6) {
    s.push_back(4);
    s.push_back(5);
  }
  return s;
}

void HeaderOf(const Frame& f, unsigned* acmod, bool* lfeon) {
  vantra::BitReader r(f.data(), f.size());
  // These 40 bits are the sync word (16), crc1 (16), fscod (2) and frmsizecod (6).
  r.skip(40);
  r.skip(8);  // bsid, bsmod
  *acmod = r.bits(3);
  // Optional 2-bit fields stand between acmod and lfeon, so the skips must match acmod exactly.
  // With acmod 7 both mix levels are present and lfeon is bit 55, counted from 0; with mono none
  // is and it is bit 51.
  if ((*acmod & 1) && *acmod != 1) r.skip(2);
  if (*acmod & 4) r.skip(2);
  if (*acmod == 2) r.skip(2);
  *lfeon = r.bit();
}

}  // namespace

std::vector<Frame> SplitFrames(const std::vector<uint8_t>& stream) {
  std::vector<Frame> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    // The offset counts from pos, so bytes before the sync are skipped together with the frame.
    // Where no further sync is found, the frames gathered so far are returned.
    Ac3SyncResult s = Ac3FindSync(stream.data() + pos, stream.size() - pos);
    if (!s.found) break;
    const uint8_t* p = stream.data() + pos + s.offset;
    out.emplace_back(p, p + s.length);
    pos += s.offset + s.length;
  }
  return out;
}

std::vector<uint8_t> Join(const std::vector<Frame>& frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

void ClearDither(Frame& f) {
  Ac3Decoder dec;
  std::vector<int16_t> pcm(kAc3PcmBufferBytes / 2);
  size_t produced = 0;
  // Decoded only for the flag positions it records; the PCM is discarded.
  dec.DecodeFrameBytes(f.data(), f.size(), pcm.data(), kAc3PcmBufferBytes, &produced);
  size_t count = 0;
  const uint32_t* pos = dec.DitherFlagPositions(&count);
  // Positions count bits from the frame's start, most significant bit first: position 13 is byte
  // 1, mask 0x04. The CRCs are fixed after the last change, or the altered frame would fail its
  // check.
  for (size_t i = 0; i < count; ++i) f[pos[i] / 8] &= static_cast<uint8_t>(~(0x80u >> (pos[i] % 8)));
  FixCrcs(f);
}

int NativeA52Flags(const std::vector<Frame>& frames) {
  if (frames.empty()) return 0;
  unsigned acmod;
  bool lfeon;
  HeaderOf(frames[0], &acmod, &lfeon);
  static constexpr int kFlags[8] = {A52_CHANNEL, A52_MONO, A52_STEREO, A52_3F, A52_2F1R, A52_3F1R, A52_2F2R, A52_3F2R};
  return kFlags[acmod] | (lfeon ? A52_LFE : 0);
}

std::vector<Frame> Encode(const std::string& layout, int rate, int kbps, const std::string& extra, double seconds,
                          bool noise) {
  if (!vt::have_program("ffmpeg")) return {};
  static const std::map<std::string, int> kChannels = {{"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"3.0", 3},
                                                       {"3.0(back)", 3}, {"3.1", 4}, {"4.0", 4}, {"quad", 4},
                                                       {"5.0", 5}, {"5.0(side)", 5}, {"5.1", 6},
                                                       {"5.1(side)", 6}, {"2.1", 3}, {"4.1", 5}};
  // Throws for a layout that is not in the table, so a new test layout needs an entry with its
  // channel count.
  const int n = kChannels.at(layout);
  std::string exprs;
  for (int k = 0; k < n; ++k) {
    if (k) exprs += "|";
    // Each channel has its own tones, so swapped channels show up as large differences: channel 0
    // has 180 and 3000 Hz, channel 5 has 665 and 10500 Hz. The peak is at most 0.3 + 0.1, plus
    // 0.04 with noise, which leaves the input below full scale.
    const int f = 180 + 97 * k;
    exprs += "0.3*sin(2*PI*" + std::to_string(f) + "*t)*(0.6+0.4*sin(2*PI*" + std::to_string(k + 1) +
             "*t))+0.1*sin(2*PI*" + std::to_string(3000 + 1500 * k) + "*t)";
    if (noise) exprs += "+0.08*(random(" + std::to_string(k) + ")-0.5)";
  }
  vt::TempDir dir;
  const auto out = dir / "s.ac3";
  // The expressions contain characters the shell would interpret, so they are quoted; extra goes
  // in unquoted so that one string can carry several options.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i " +
                          vt::shell_quote("aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) +
                                          ":d=" + std::to_string(seconds) + ":c=" + layout) +
                          " -c:a ac3 -b:a " + std::to_string(kbps) + "k " + extra + " -f ac3 " +
                          vt::shell_quote(out.string());
  if (vt::run(cmd) != 0) return {};
  return SplitFrames(vt::read_file(out));
}

Pcm DecodeOurs(const std::vector<Frame>& frames, const OurOptions& o, int* failures) {
  Pcm pcm;
  if (frames.empty()) return pcm;
  unsigned acmod;
  bool lfeon;
  HeaderOf(frames[0], &acmod, &lfeon);
  Ac3Decoder dec;
  dec.SetSpeakerLayout(7);
  const int32_t config = o.config < 0 ? static_cast<int32_t>(acmod) : o.config;
  const int32_t vals[] = {config, o.lfe, o.cut, o.boost, 128, o.compression, o.dualMono};
  // Each code is paired with the value at the same index in vals, so both lists must keep the same
  // order.
  const int codes[] = {kAc3ParamOutputConfig, kAc3ParamLfeOutput, kAc3ParamCutFactor, kAc3ParamBoostFactor,
                       kAc3ParamPcmScale, kAc3ParamCompression, kAc3ParamDualMono};
  for (size_t i = 0; i < std::size(codes); ++i) dec.SetParam(codes[i], &vals[i]);
  // The inverse of kSlotOf: entry 4 is 3 because channel 3 goes to slot 4. The two tables must
  // change together.
  const int32_t routing[6] = {0, 2, 1, 5, 3, 4};  // slots L, R, C, LFE, Ls, Rs, as the filters set
  dec.SetParam(kAc3ParamRouting, routing);
  // Short rows are padded with zeros, so kCount tells how many entries are meant. Configuration 5
  // lists channels 0, 1, 2, 3 and so marks slots 0, 2, 1 and 4.
  static constexpr int kConfigCanon[8][5] = {{0, 2}, {1}, {0, 2}, {0, 1, 2}, {0, 2, 3},
                                             {0, 1, 2, 3}, {0, 2, 3, 4}, {0, 1, 2, 3, 4}};
  static constexpr int kCount[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  for (int i = 0; i < kCount[config]; ++i) pcm.present[kSlotOf[kConfigCanon[config][i]]] = true;
  if (o.lfe && lfeon) pcm.present[3] = true;
  std::vector<int16_t> out(kAc3PcmBufferBytes / 2);
  int bad = 0;
  for (const auto& f : frames) {
    size_t produced = 0;
    int rc = dec.DecodeFrameBytes(f.data(), f.size(), out.data(), kAc3PcmBufferBytes, &produced);
    if (rc != kAc3Ok) {
      ++bad;
      // A failed frame becomes silence of full length, which keeps later frames aligned with the
      // other decoders' output.
      std::fill(out.begin(), out.end(), 0);
    }
    // Copies 1536 samples of six slots whatever produced says, so the buffer must hold at least
    // 9216 values.
    pcm.samples.insert(pcm.samples.end(), out.begin(), out.begin() + 1536 * 6);
  }
  if (failures) *failures = bad;
  return pcm;
}

Pcm DecodeLiba52(const std::vector<Frame>& frames, int flags, bool dynrng, double level) {
  Pcm pcm;
  a52_state_t* st = a52_init(0);
  std::vector<uint8_t> buf(kAc3MaxFrameBytes + 64);
  for (const auto& f : frames) {
    // Cleared each time so that a read past a short frame meets zeros and not the tail of the
    // frame before.
    std::fill(buf.begin(), buf.end(), 0);
    std::memcpy(buf.data(), f.data(), f.size());
    // a52_frame writes the flags and level it really used back into these, so both start from the
    // caller's wishes for each frame.
    int fl = flags;
    sample_t lvl = static_cast<sample_t>(level);
    std::vector<int32_t> frame(1536 * 6, 0);
    if (a52_frame(st, buf.data(), &fl, &lvl, 0) == 0) {
      // a52_frame switches range control on again, so it has to be switched off after every such
      // call and before the first block.
      if (!dynrng) a52_dynrng(st, nullptr, nullptr);
      // Follows the order of liba52's output: 256 samples per channel, LFE first. For 3/2 with LFE
      // it becomes 3, 0, 2, 1, 4, 5, so in block 1 the centre's sample 10 is smp[2 * 256 + 10] and
      // lands in frame[266 * 6 + 2].
      std::vector<int> slots;
      if (fl & A52_LFE) slots.push_back(3);
      switch (fl & A52_CHANNEL_MASK) {
        case A52_CHANNEL: case A52_STEREO: case A52_DOLBY: slots.insert(slots.end(), {0, 1}); break;
        case A52_MONO: case A52_CHANNEL1: case A52_CHANNEL2: slots.push_back(2); break;
        case A52_3F: slots.insert(slots.end(), {0, 2, 1}); break;
        case A52_2F1R: slots.insert(slots.end(), {0, 1, 4}); break;
        case A52_3F1R: slots.insert(slots.end(), {0, 2, 1, 4}); break;
        case A52_2F2R: slots.insert(slots.end(), {0, 1, 4, 5}); break;
        case A52_3F2R: slots.insert(slots.end(), {0, 2, 1, 4, 5}); break;
      }
      for (int s : slots) pcm.present[s] = true;
      for (int b = 0; b < 6; ++b) {
        // A failed block leaves the rest of the frame silent; all 1536 samples are still appended
        // below.
        if (a52_block(st) != 0) break;
        const sample_t* smp = a52_samples(st);
        for (size_t c = 0; c < slots.size(); ++c)
          for (int n = 0; n < 256; ++n) frame[(b * 256 + n) * 6 + slots[c]] = ToPcm(smp[c * 256 + n]);
      }
    }
    pcm.samples.insert(pcm.samples.end(), frame.begin(), frame.end());
  }
  a52_free(st);
  return pcm;
}

Pcm DecodeFfmpeg(const std::vector<Frame>& frames) {
  Pcm pcm;
  if (frames.empty() || !vt::have_program("ffmpeg")) return pcm;
  unsigned acmod;
  bool lfeon;
  HeaderOf(frames[0], &acmod, &lfeon);
  const std::vector<int> slots = NativeSlots(acmod, lfeon);
  vt::TempDir dir;
  const auto in = dir / "in.ac3";
  vt::write_file(in, Join(frames));
  std::string out;
  if (vt::run("ffmpeg -v error -drc_scale 0 -i " + vt::shell_quote(in.string()) + " -f f32le -", &out) != 0)
    return pcm;
  // The output is interleaved 4-byte floats: with six channels, 36864 bytes are 1536 sample
  // frames.
  const size_t n = out.size() / 4 / slots.size();
  pcm.samples.assign(n * 6, 0);
  for (int s : slots) pcm.present[s] = true;
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < slots.size(); ++c) {
      float v;
      std::memcpy(&v, out.data() + (i * slots.size() + c) * 4, 4);
      pcm.samples[i * 6 + slots[c]] = ToPcm(v);
    }
  }
  return pcm;
}

Diff Compare(const Pcm& a, const Pcm& b) {
  Diff d;
  // Stays at 1000 when no samples are shared as well as when all are equal, so callers must check
  // compared to tell a match from an empty comparison.
  d.snrDb = 1000;
  const size_t n = std::min(a.frames(), b.frames());
  for (int s = 0; s < 6; ++s) {
    if (!a.present[s] || !b.present[s]) continue;
    double sum = 0, ref = 0;
    for (size_t i = 0; i < n; ++i) {
      const int x = a.samples[i * 6 + s], y = b.samples[i * 6 + s];
      const int e = std::abs(x - y);
      d.maxAbs = std::max(d.maxAbs, e);
      // Squared as double because a difference of 65535 would overflow an int.
      sum += double(e) * e;
      ref += double(y) * y;
    }
    if (n) d.rms = std::max(d.rms, std::sqrt(sum / n));
    // Here b is the reference: an rms error of 10 against an rms level of 10000 gives 60 dB.
    const double snr = sum > 0 ? 10 * std::log10(ref / sum) : 1000;
    d.snrDb = std::min(d.snrDb, snr);
    d.compared += n;
  }
  return d;
}

}  // namespace ac3test
