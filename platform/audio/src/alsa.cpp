/*
 * Plays 16-bit interleaved frames through ALSA and derives a reference time from the number of
 * frames played; it also probes the S/PDIF output and works the mixer. On the device, SetFormat
 * opens the PCM and Start must come before Play, which otherwise discards its data. Play adds to a
 * count of written frames, and that count less ALSA's delay gives the played count from which
 * PlayClock makes its time. One mutex guards this state, and Play releases it while it waits for
 * room. The mixer functions share nothing with the device and open the mixer anew for each call.
 */
#include "audio/alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dshow/base.h"
#include "win/debug.h"
#include "win/seams.h"

namespace audio {

namespace {
// Reference time counts units of 100 ns, so this is one second.
constexpr REFERENCE_TIME kUnits = 10'000'000;
constexpr unsigned kLatencyUs = 200'000;  // the device's buffer
constexpr int kWaitMs = 100;              // one wait for room in the buffer

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  // A longer message is cut to fit by vsnprintf, which still ends it with a null.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  OutputDebugStringA(buf);
}
}  // namespace

// ---- PlayClock ----

REFERENCE_TIME PlayClock::FramesTime(uint64_t played) const {
  // A device may report fewer frames than at the base, for instance after a restart. That counts
  // as zero frames, where the unsigned subtraction would wrap to a huge time.
  const uint64_t frames = played >= base_frames_ ? played - base_frames_ : 0;
  // Whole seconds and the rest are scaled apart, so the product stays small however long the
  // stream runs. At 48000 Hz, 50,000 frames give 10,000,000 for the one second plus 2000 *
  // 10,000,000 / 48000 = 416,666.
  return base_time_ + static_cast<REFERENCE_TIME>(frames / rate_ * kUnits + frames % rate_ * kUnits / rate_);
}

void PlayClock::SetRate(DWORD rate, uint64_t played, REFERENCE_TIME source_now) {
  // Settles the time at the old rate before the rate changes. Passing played + 1 as the written
  // count makes Now take its playing branch, so a change of rate does not start a starved spell.
  // At 600 ms, a change to 44100 Hz followed by 4410 more frames gives 700 ms.
  const REFERENCE_TIME t = Now(played, played + 1, source_now);
  if (rate) rate_ = rate;
  base_time_ = t;
  base_frames_ = played;
  starving_ = false;
}

void PlayClock::Start(uint64_t played, REFERENCE_TIME) {
  // A second Start must not move the base, or frames already counted from it would be lost from
  // the time.
  if (running_) return;
  running_ = true;
  starving_ = false;
  // Time resumes from the last value given out, so the halted span does not count.
  base_time_ = last_;
  base_frames_ = played;
}

void PlayClock::Halt(uint64_t played, uint64_t written, REFERENCE_TIME source_now) {
  // Called for its effect on `last_`, which takes in the frames played up to this moment. It has
  // to come before `running_` is cleared, after which Now only returns the old value.
  Now(played, written, source_now);
  running_ = false;
}

REFERENCE_TIME PlayClock::Now(uint64_t played, uint64_t written, REFERENCE_TIME source_now) {
  if (!running_) return last_;
  REFERENCE_TIME t;
  if (played >= written) {
    if (!starving_) {
      starving_ = true;
      // Frames that finished since the last call are counted before the time source takes over.
      // With 19200 frames at 48000 Hz the starved time starts at 400 ms; 50 ms later by the source
      // it is 450 ms.
      starve_clock_ = std::max(last_, FramesTime(played));
      starve_source_ = source_now;
    }
    // A source that steps back adds nothing.
    t = starve_clock_ + std::max<REFERENCE_TIME>(0, source_now - starve_source_);
  } else {
    if (starving_) {
      // Frames play again: their time goes on from where the starved clock stands.
      starving_ = false;
      base_time_ = starve_clock_ + std::max<REFERENCE_TIME>(0, source_now - starve_source_);
      base_frames_ = played;
    }
    t = FramesTime(played);
  }
  // Keeps the clock from running backwards when the device reports a smaller count than before.
  last_ = std::max(last_, t);
  return last_;
}

// ---- The ALSA device ----

namespace {

// IEC 60958 channel status for compressed bursts: professional off, not audio, no copy
// protection (AES0); the category (AES1); the sample rate (AES3).
std::string SpdifStatus(DWORD rate) {
  // Any rate other than 44100 and 32000 gets the code for 48000.
  const char* fs = rate == 44100 ? "0x0" : rate == 32000 ? "0x3" : "0x2";
  return std::string(":AES0=0x6,AES1=0x82,AES2=0x0,AES3=") + fs;
}

// The methods ending in Locked expect `m_` to be held by the caller. PlayClock has no lock of its
// own and relies on the same mutex.
class AlsaDevice final : public dshow::AudioDevice {
 public:
  AlsaDevice(std::string pcm_name, std::string spdif_name)
      : pcm_name_(std::move(pcm_name)), spdif_name_(std::move(spdif_name)) {}
  ~AlsaDevice() override { Close(); }

  bool SetFormat(const WAVEFORMATEX& w) override {
    const bool spdif = w.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF;
    // The block size has to match tightly packed 16-bit samples: 6 channels need 12 bytes a frame.
    // Later frame arithmetic depends on this.
    if (w.wBitsPerSample != 16 || w.nChannels == 0 || w.nChannels > 8 || w.nBlockAlign != w.nChannels * 2) return false;
    std::lock_guard g(m_);
    // Comes before the old PCM is closed, because PlayedLocked still needs its delay to tell what
    // has been heard.
    clock_.SetRate(w.nSamplesPerSec, PlayedLocked(), dshow::Time().Now());
    // An unchanged format keeps the PCM open, so the sound already buffered plays on.
    if (pcm_ && spdif == spdif_ && w.nChannels == channels_ && w.nSamplesPerSec == rate_) return true;
    CloseLocked();
    std::vector<std::string> names;
    if (spdif) {
      // Bursts want the channel status marked "not audio", so a receiver decodes rather than
      // plays them; a device without those parameters gets the bursts plain.
      if (spdif_name_.find(':') == std::string::npos) names.push_back(spdif_name_ + SpdifStatus(w.nSamplesPerSec));
      names.push_back(spdif_name_);
    } else {
      names.push_back(pcm_name_);
    }
    snd_pcm_t* pcm = nullptr;
    int err = -ENODEV;
    for (const std::string& name : names) {
      // In non-blocking mode a full buffer gives -EAGAIN, which lets Play wait without holding the
      // lock.
      err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
      // Resampling is allowed for PCM but not for bursts, whose bits must arrive unchanged.
      if (err >= 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, w.nChannels,
                                 w.nSamplesPerSec, spdif ? 0 : 1, kLatencyUs);
      if (err >= 0) break;
      trace("audio: cannot open \"%s\" for %u ch %u Hz: %s\n", name.c_str(), unsigned{w.nChannels},
            unsigned{w.nSamplesPerSec}, snd_strerror(err));
      // The open may have worked and only the parameters failed, so the handle is closed before
      // the next name is tried. A null `pcm` after the loop means that no name worked.
      if (pcm) snd_pcm_close(pcm);
      pcm = nullptr;
    }
    if (!pcm) return false;
    pcm_ = pcm;
    spdif_ = spdif;
    channels_ = w.nChannels;
    rate_ = w.nSamplesPerSec;
    frame_bytes_ = w.nBlockAlign;
    return true;
  }

  void Start() override {
    std::lock_guard g(m_);
    // A PCM that was dropped by Halt has to be prepared again before it accepts frames.
    if (pcm_ && snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED && snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING)
      snd_pcm_prepare(pcm_);
    running_ = true;
    clock_.Start(PlayedLocked(), dshow::Time().Now());
  }

  void Halt() override {
    std::lock_guard g(m_);
    // The clock is halted before the drop, while the delay still tells what was heard. With 9600
    // frames written and 4800 still queued at 48000 Hz, a first run stops at 100 ms, though all
    // 9600 count as played afterwards.
    clock_.Halt(PlayedLocked(), written_, dshow::Time().Now());
    running_ = false;
    // What is buffered is dropped; it counts as played so the clock keeps its place.
    if (pcm_) snd_pcm_drop(pcm_);
    dropped_ = written_;
  }

  void Play(const BYTE* data, size_t bytes) override {
    std::unique_lock lk(m_);
    if (!pcm_ || !running_ || frame_bytes_ == 0) return;
    // The data is copied because the gain is applied in place. An incomplete frame at the end is
    // left out: 10 bytes of 4-byte frames give 8.
    buffer_.assign(data, data + bytes / frame_bytes_ * frame_bytes_);
    // Bursts are coded data, which scaling would destroy.
    if (!spdif_) dshow::ApplyGain16(buffer_.data(), buffer_.size(), gain_);
    size_t done = 0;
    const size_t total = buffer_.size() / frame_bytes_;
    // `running_` and `pcm_` are tested on each pass because both can change while the lock is
    // released below.
    while (done < total && running_ && pcm_) {
      const snd_pcm_sframes_t r =
          snd_pcm_writei(pcm_, buffer_.data() + done * frame_bytes_, static_cast<snd_pcm_uframes_t>(total - done));
      // ALSA may take only part of the frames; the next pass goes on behind them.
      if (r > 0) {
        done += static_cast<size_t>(r);
        written_ += static_cast<uint64_t>(r);
        continue;
      }
      if (r == -EAGAIN) {
        // Room comes as the device plays; the lock is free meanwhile so Halt can stop us.
        snd_pcm_t* pcm = pcm_;
        lk.unlock();
        snd_pcm_wait(pcm, kWaitMs);
        lk.lock();
        continue;
      }
      // An underrun (-EPIPE) or a suspend (-ESTRPIPE): start again; the clock went on with
      // the time source while starved, so there is no jump.
      if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) {
        trace("audio: write failed: %s\n", snd_strerror(static_cast<int>(r)));
        return;
      }
      // Frames from before the restart no longer count as queued.
      dropped_ = written_;
    }
  }

  void SetVolume(LONG level) override {
    std::lock_guard g(m_);
    gain_ = dshow::GainOfVolume(level);
  }
  uint64_t FramesWritten() override {
    std::lock_guard g(m_);
    return written_;
  }
  uint64_t FramesPlayed() override {
    std::lock_guard g(m_);
    return PlayedLocked();
  }
  REFERENCE_TIME Now() override {
    std::lock_guard g(m_);
    return clock_.Now(PlayedLocked(), written_, dshow::Time().Now());
  }
  bool Running() override {
    std::lock_guard g(m_);
    return running_;
  }

 private:
  // Frames written less those still queued: 9600 written with a delay of 4800 gives 4800 played.
  // The delay is capped at the frames written since the last drop, so dropped frames are not
  // counted as waiting again. If the delay cannot be read, everything written counts as played.
  uint64_t PlayedLocked() {
    if (!pcm_ || written_ <= dropped_) return written_;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    const uint64_t queued = std::min<uint64_t>(static_cast<uint64_t>(delay), written_ - dropped_);
    return written_ - queued;
  }

  void CloseLocked() {
    if (!pcm_) return;
    snd_pcm_drain(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    // The next PCM starts with nothing queued, while `written_` keeps running across formats.
    dropped_ = written_;
  }
  void Close() {
    std::lock_guard g(m_);
    CloseLocked();
  }

  const std::string pcm_name_, spdif_name_;
  std::mutex m_;
  snd_pcm_t* pcm_ = nullptr;
  bool spdif_ = false;
  bool running_ = false;
  unsigned channels_ = 0, rate_ = 0, frame_bytes_ = 0;
  double gain_ = 1.0;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;  // frames written before the last drop or restart: all played
  std::vector<BYTE> buffer_;
  PlayClock clock_;
};

}  // namespace

std::shared_ptr<dshow::AudioDevice> MakeAlsaDevice(const std::string& pcm_name, const std::string& spdif_name) {
  return std::make_shared<AlsaDevice>(pcm_name, spdif_name);
}

void InstallAlsaAudio(const std::string& pcm_name) {
  // The name is captured by value because the factory runs later, after the caller's string may be
  // gone. The seam is asked at each run, so the answer is that of the moment a renderer is made.
  dshow::SetAudioDeviceFactory([pcm_name]() -> std::shared_ptr<dshow::AudioDevice> {
    if (!win::seams::sound_device()()) return nullptr;  // the null device
    return MakeAlsaDevice(pcm_name);
  });
}

bool CanOpenSpdifWaveOut(const std::string& spdif_name) {
  if (!win::seams::sound_device()()) return false;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, spdif_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  // Resampling is off, so the probe fails for a device that cannot take 48 kHz itself.
  const bool ok = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0,
                                     kLatencyUs) >= 0;
  snd_pcm_close(pcm);
  return ok;
}

// ---- Mixer ----

namespace {

// The card's simple mixer, closed when done.
class Mixer {
 public:
  // A failure at any step leaves the handle null. The find method then returns null and the
  // callers report failure without a check of their own.
  explicit Mixer(const std::string& card) {
    if (!win::seams::sound_device()()) return;
    if (snd_mixer_open(&h_, 0) < 0) {
      h_ = nullptr;
      return;
    }
    if (snd_mixer_attach(h_, card.c_str()) < 0 || snd_mixer_selem_register(h_, nullptr, nullptr) < 0 ||
        snd_mixer_load(h_) < 0) {
      snd_mixer_close(h_);
      h_ = nullptr;
    }
  }
  ~Mixer() {
    if (h_) snd_mixer_close(h_);
  }
  // A copy would close the same handle twice.
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  snd_mixer_t* get() const { return h_; }
  // The element belongs to the mixer and is valid only while this object lives. Index 0 is
  // searched, so of several lines with one name only that one is reached.
  snd_mixer_elem_t* find(const std::string& line) const {
    if (!h_) return nullptr;
    snd_mixer_selem_id_t* id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, line.c_str());
    return snd_mixer_find_selem(h_, id);
  }

 private:
  snd_mixer_t* h_ = nullptr;
};

}  // namespace

std::vector<MixerLine> MixerLines(const std::string& card) {
  std::vector<MixerLine> lines;
  Mixer mixer(card);
  if (!mixer.get()) return lines;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer.get()); e; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e)) continue;
    MixerLine line;
    line.name = snd_mixer_selem_get_name(e);
    line.has_volume = snd_mixer_selem_has_playback_volume(e) != 0;
    line.has_switch = snd_mixer_selem_has_playback_switch(e) != 0;
    // A line with neither volume nor switch offers nothing the functions below could set.
    if (!line.has_volume && !line.has_switch) continue;
    if (line.has_volume) {
      snd_mixer_selem_get_playback_volume_range(e, &line.min, &line.max);
      // Without a dB scale both limits are 0, while the raw range stays usable.
      if (snd_mixer_selem_get_playback_dB_range(e, &line.min_db, &line.max_db) < 0) line.min_db = line.max_db = 0;
    }
    lines.push_back(line);
  }
  return lines;
}

bool SetMixerVolume(const std::string& card, const std::string& line, long value) {
  Mixer mixer(card);
  snd_mixer_elem_t* e = mixer.find(line);
  if (!e || !snd_mixer_selem_has_playback_volume(e)) return false;
  long lo = 0, hi = 0;
  snd_mixer_selem_get_playback_volume_range(e, &lo, &hi);
  // Values outside the range are moved to its nearest end and still count as success: 150 on a
  // range of 0 to 100 sets 100.
  return snd_mixer_selem_set_playback_volume_all(e, std::clamp(value, lo, hi)) >= 0;
}

std::optional<long> GetMixerVolume(const std::string& card, const std::string& line) {
  Mixer mixer(card);
  snd_mixer_elem_t* e = mixer.find(line);
  long v = 0;
  // Reads the front left channel for the whole line, which fits SetMixerVolume giving all channels
  // one value. Channels set apart elsewhere would not show.
  if (!e || !snd_mixer_selem_has_playback_volume(e) ||
      snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0)
    return std::nullopt;
  return v;
}

bool SetMixerMute(const std::string& card, const std::string& line, bool mute) {
  Mixer mixer(card);
  snd_mixer_elem_t* e = mixer.find(line);
  // The ALSA switch is 1 when sound passes, the reverse of `mute`; GetMixerMute turns it back the
  // same way.
  return e && snd_mixer_selem_has_playback_switch(e) && snd_mixer_selem_set_playback_switch_all(e, mute ? 0 : 1) >= 0;
}

std::optional<bool> GetMixerMute(const std::string& card, const std::string& line) {
  Mixer mixer(card);
  snd_mixer_elem_t* e = mixer.find(line);
  int on = 0;
  if (!e || !snd_mixer_selem_has_playback_switch(e) ||
      snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0)
    return std::nullopt;
  return on == 0;
}

}  // namespace audio
