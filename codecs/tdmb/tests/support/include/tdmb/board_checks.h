// Test side for graphs that play from the simulated T-DMB board: an ensemble carrier made of
// the writer's video service and a MUSICAM programme, the source's pictures and sound as
// outside decoders give them, an audio device that keeps what it plays, and the comparisons.
// Header-only: only graph tests include it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dshow/audio_device.h"
#include "dshow/video_renderers.h"
#include "hw/bus.h"
#include "hw/eti.h"
#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/musicam.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"

namespace tdmb::testing {

// An audio device that keeps the samples it is given (the null device's timing otherwise).
class RecordingAudio final : public dshow::AudioDevice {
 public:
  bool SetFormat(const WAVEFORMATEX& f) override {
    std::lock_guard g(m_);
    format_ = f;
    return inner_->SetFormat(f);
  }
  void Start() override { inner_->Start(); }
  void Halt() override { inner_->Halt(); }
  void Play(const BYTE* data, size_t bytes) override {
    {
      std::lock_guard g(m_);
      const auto* s = reinterpret_cast<const int16_t*>(data);
      pcm_.insert(pcm_.end(), s, s + bytes / 2);
    }
    inner_->Play(data, bytes);
  }
  void SetVolume(LONG level) override { inner_->SetVolume(level); }
  uint64_t FramesWritten() override { return inner_->FramesWritten(); }
  uint64_t FramesPlayed() override { return inner_->FramesPlayed(); }
  REFERENCE_TIME Now() override { return inner_->Now(); }
  bool Running() override { return inner_->Running(); }
  std::vector<int16_t> Pcm() {
    std::lock_guard g(m_);
    return pcm_;
  }
  uint32_t Rate() {
    std::lock_guard g(m_);
    return format_.nSamplesPerSec;
  }

 private:
  std::shared_ptr<dshow::AudioDevice> inner_ = dshow::MakeNullAudioDevice();
  std::mutex m_;
  WAVEFORMATEX format_{};
  std::vector<int16_t> pcm_;
};

// Every audio renderer made while it lives plays into a recording device.
class AudioRecorders {
 public:
  AudioRecorders() {
    old_ = dshow::SetAudioDeviceFactory([this]() -> std::shared_ptr<dshow::AudioDevice> {
      auto d = std::make_shared<RecordingAudio>();
      std::lock_guard g(m_);
      devices_.push_back(d);
      return d;
    });
  }
  ~AudioRecorders() { dshow::SetAudioDeviceFactory(old_); }
  std::shared_ptr<RecordingAudio> Last() {
    std::lock_guard g(m_);
    return devices_.empty() ? nullptr : devices_.back();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<RecordingAudio>> devices_;
  dshow::AudioDeviceFactory old_;
};

// The largest sample difference of `length` of `got`'s samples from `from` on (0: all that
// follow) against the looping `ref` at the offset that fits them best (found on the first 512
// samples, stereo pairs kept).
inline int SoundDistance(const std::vector<int16_t>& got, size_t from, const std::vector<int16_t>& ref,
                         size_t length = 0) {
  if (got.size() < from + 4096 || ref.size() < 4096) return 1 << 20;
  const size_t end = length ? std::min(got.size(), from + length) : got.size();
  size_t best = 0;
  int64_t bestSum = INT64_MAX;
  for (size_t k = 0; k < ref.size(); k += 2) {
    int64_t sum = 0;
    for (size_t i = 0; i < 512 && sum < bestSum; ++i) sum += std::abs(got[from + i] - ref[(k + i) % ref.size()]);
    if (sum < bestSum) bestSum = sum, best = k;
  }
  int worst = 0;
  for (size_t i = 0; from + i < end; ++i)
    worst = std::max(worst, std::abs(got[from + i] - ref[(best + i) % ref.size()]));
  return worst;
}

// The share of the stretches of `stretch` samples of `got` from `from` on that each, aligned
// on their own, are within 1 of `ref`: a live path may restart the decoder where the stream
// has a discontinuity (a MUSICAM decoder drops such a sample's bytes), so the sound is
// checked piecewise.
inline double SoundMatch(const std::vector<int16_t>& got, size_t from, const std::vector<int16_t>& ref,
                         size_t stretch = 12000) {
  size_t stretches = 0, matching = 0;
  for (size_t at = from; at + stretch <= got.size(); at += stretch, ++stretches)
    matching += SoundDistance(got, at, ref, stretch) <= 1;
  return stretches ? double(matching) / double(stretches) : 0.0;
}

// The service's packets at the pace of its clock in a sub-channel carrying `slots` packets a
// round (one each 3 ms at 544 kbit/s behind the outer code): a packet with a PCR goes to the
// slot of its time, those after it to the next slots, null packets fill the rest. Empty when
// the service does not fit.
inline std::vector<uint8_t> PaceByClock(const std::vector<uint8_t>& ts, size_t slots) {
  constexpr uint64_t kSlotTicks = 270;  // 3 ms of the 90 kHz clock
  uint8_t null[188] = {0x47, 0x1F, 0xFF, 0x10};
  std::memset(null + 4, 0xFF, sizeof null - 4);
  std::vector<uint8_t> out;
  out.reserve(slots * 188);
  const auto fillTo = [&](size_t slot) {
    while (out.size() / 188 < slot) out.insert(out.end(), null, null + 188);
  };
  std::optional<uint64_t> first;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    if (const auto pcr = tsutil::PcrBase(p, tsutil::kAnyPid)) {
      if (!first) first = *pcr;
      fillTo(size_t((*pcr - *first) / kSlotTicks));
    }
    out.insert(out.end(), p, p + 188);
  }
  if (out.size() / 188 > slots) return {};
  fillTo(slots);
  return out;
}

// The carrier's source: the writer's video service (320x240 H.264 and AAC, `seconds` long)
// in sub-channel 1 and a 48 kHz MUSICAM programme (noise, as DAB audio frames) in sub-channel 5,
// with what ffmpeg and the MUSICAM core make of them.
struct BoardEnsemble {
  static constexpr uint8_t kVideoSubchannel = 1, kAudioSubchannel = 5;
  static constexpr size_t kPictureBytes = 320 * 240 * 2;
  std::string serviceFile;
  std::vector<uint8_t> musicam;
  std::string pictures;             // the service's pictures, YUY2 one after the other
  std::vector<int16_t> sound;       // the service's sound, 16-bit stereo
  std::vector<int16_t> programme;   // the MUSICAM programme's sound as it loops on air
  std::shared_ptr<const hw::Ensemble> ensemble;  // the ETI-NI frames the carrier plays

  // Writes the sources under `dir` and puts the ensemble on air at `hz`; false when ffmpeg
  // fails. `paced`: the service's packets come at the pace of its clock (as a broadcast's
  // multiplexer sends them), else as fast as the sub-channel carries them, then null packets.
  bool Make(const std::filesystem::path& dir, hw::RfScenario& rf, uint32_t hz, double seconds = 2.0,
            bool paced = false) {
    namespace vt = vantra::testing;
    serviceFile = WriteServiceFile(dir, seconds, "dmb.ts");
    const auto mp2 = dir / "radio.mp2";
    if (serviceFile.empty() ||
        // Seeded noise: no stretch of it repeats, so a stretch of the sound is found at one place.
        vt::run("ffmpeg -v error -y -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:seed=7' -t " +
                std::to_string(seconds) + " -ac 2 -c:a mp2 -b:a 112k -f mp2 " + vt::shell_quote(mp2.string())) != 0)
      return false;
    // DAB audio frames of the 128 kbit/s sub-channel (encoded a step below, same allocation
    // table, so each frame has room for the scale-factor CRC and F-PAD a DAB receiver checks).
    musicam = DabAudioFrames(vt::read_file(mp2), 128);
    std::string raw;
    if (vt::run("ffmpeg -v error -i " + vt::shell_quote(serviceFile) + " -map 0:v -f rawvideo -pix_fmt yuyv422 -",
                &pictures) != 0 ||
        vt::run("ffmpeg -v error -i " + vt::shell_quote(serviceFile) + " -map 0:a -f s16le -ac 2 -", &raw) != 0)
      return false;
    sound.resize(raw.size() / 2);
    std::memcpy(sound.data(), raw.data(), sound.size() * 2);
    // The carrier plays the programme round and round: its sound is the middle one of three
    // rounds decoded in a row (the decoder's filter state at the seam as on air).
    std::vector<uint8_t> rounds;
    for (int r = 0; r < 3; ++r) rounds.insert(rounds.end(), musicam.begin(), musicam.end());
    std::vector<int16_t> decoded;
    CMusicamDecoder dec;
    // In pieces as a capture hands them on: the decoder's input buffer holds a few frames.
    for (size_t at = 0; at < rounds.size(); at += 4096)
      dec.Receive(rounds.data() + at, std::min<size_t>(4096, rounds.size() - at), false,
                  [&](const int16_t* p, size_t bytes, uint32_t) { decoded.insert(decoded.end(), p, p + bytes / 2); });
    const size_t round = decoded.size() / 3;
    programme.assign(decoded.begin() + long(round), decoded.begin() + long(2 * round));
    DabEnsemble e;
    e.label = "VANTRA ENSEMBLE";
    const size_t frames = musicam.size() / 384;  // one 48 kHz frame each 24 ms
    std::vector<uint8_t> service = vt::read_file(serviceFile);
    if (paced && (service = PaceByClock(service, frames * 8)).empty()) return false;  // 8 packets each 24 ms
    e.subchannels = {{kVideoSubchannel, 544, true, std::move(service)}, {kAudioSubchannel, 128, false, musicam}};
    e.services = {{0xC111, "VIDEO ONE", kVideoSubchannel, true}, {0xC221, "RADIO ONE", kAudioSubchannel, false}};
    auto ens = std::make_shared<hw::Ensemble>();
    ens->frames = WriteEnsemble(e, frames);
    ensemble = ens;
    hw::Carrier c{hz, hw::Standard::Tdmb, 1500};
    c.ensemble = ens;
    rf.add(c);
    return pictures.size() >= 10 * kPictureBytes && !sound.empty() && !programme.empty();
  }

  // The source picture whose luma a shown YUY2 picture equals, -1 for none.
  long Match(const dshow::RawPicture& pic) const {
    if (pic.width != 320 || std::abs(pic.height) != 240 || pic.pitch < 640 || pic.size < pic.pitch * 240) return -1;
    for (size_t r = 0; r < pictures.size() / kPictureBytes; ++r) {
      bool same = true;
      for (int y = 0; y < 240 && same; ++y) {
        const uint8_t* a = pic.data + size_t(y) * pic.pitch;
        const auto* b = reinterpret_cast<const uint8_t*>(pictures.data()) + r * kPictureBytes + size_t(y) * 640;
        for (int x = 0; x < 640 && same; x += 2) same = a[x] == b[x];
      }
      if (same) return long(r);
    }
    return -1;
  }
};


// The pictures a software renderer shows, each looked up among the source's as it arrives.
class ShownPictures {
 public:
  ShownPictures(dshow::SoftwareVideo& renderer, const BoardEnsemble& source) {
    renderer.SetPictureTap([this, &source](const dshow::RawPicture& pic) {
      const long found = source.Match(pic);
      std::lock_guard g(m_);
      matched_.push_back(found);
    });
  }
  // Waits for `n` pictures, then checks that each equals one of the source's.
  void ExpectSourcePictures(size_t n) {
    EXPECT_TRUE(vantra::testing::poll_until(
        [&] {
          std::lock_guard l(m_);
          return matched_.size() >= n;
        },
        std::chrono::milliseconds(10), 6000));
    std::lock_guard l(m_);
    ASSERT_GE(matched_.size(), n);
    for (size_t i = 0; i < matched_.size(); ++i) EXPECT_GE(matched_[i], 0) << "picture " << i << " is none of the source's";
  }

 private:
  std::mutex m_;
  std::vector<long> matched_;  // the source picture each shown picture equals, -1 none
};

}  // namespace tdmb::testing
