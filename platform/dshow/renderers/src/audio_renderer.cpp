// Audio renderer over an audio device: the null device by default (samples are "played" at
// the stream's rate in real time, silence when none are queued), or whatever the installed
// factory makes (the ALSA device where a sound card is). The device's time drives a reference
// clock, so a graph runs at the pace of the sound played, or without a sound card.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "com/factory.h"
#include "dshow/audio_device.h"
#include "dshow/mediatype.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/renderer.h"
#include "make_renderer.h"

namespace dshow {
namespace {

// Turns queued audio samples into device playback, and the device's progress back into time for
// the graph. A media type must pass ParseWave before the device sees it, sample bytes go from
// DoRenderSample to Play, and Run, Pause and Stop start or halt the device. The renderer and its
// clock share one DeviceAdvisor, whose thread signals advises by device time, so a start or halt
// has to be followed by Kick. The factory behind g_factory_m is consulted once per renderer, at
// construction.
constexpr REFERENCE_TIME kUnits = 10'000'000;

// The null device: a play position that moves with the time source while started.
class NullDevice final : public AudioDevice {
 public:
  bool SetFormat(const WAVEFORMATEX& format) override {
    std::lock_guard<std::mutex> g(m_);
    // Frames played so far are banked at the old rate before rate_ changes; otherwise the whole
    // current run would be recounted at the new rate.
    Freeze();
    if (format.nSamplesPerSec) rate_ = format.nSamplesPerSec;
    // A zero block size is ignored, which keeps block_ nonzero for the division in Play.
    if (format.nBlockAlign) block_ = format.nBlockAlign;
    if (running_) runStart_ = Time().Now();
    return true;
  }
  void Start() override {
    std::lock_guard<std::mutex> g(m_);
    if (running_) return;
    running_ = true;
    runStart_ = Time().Now();
  }
  void Halt() override {
    std::lock_guard<std::mutex> g(m_);
    // Banks the current run while running_ is still true; with the flag cleared first, the run's
    // frames and time would be lost.
    Freeze();
    running_ = false;
  }
  void Play(const BYTE*, size_t bytes) override {
    std::lock_guard<std::mutex> g(m_);
    // Only the count is kept, not the sound: 4096 bytes in 4-byte frames add 1024.
    written_ += bytes / block_;
  }
  void SetVolume(LONG) override {}
  uint64_t FramesWritten() override {
    std::lock_guard<std::mutex> g(m_);
    return written_;
  }
  uint64_t FramesPlayed() override {
    std::lock_guard<std::mutex> g(m_);
    return PlayedLocked();
  }
  // The frames played so far, in 100-ns units. Monotonic: it stands while the device is
  // halted and goes on from there.
  REFERENCE_TIME Now() override {
    std::lock_guard<std::mutex> g(m_);
    return NowLocked();
  }
  bool Running() override {
    std::lock_guard<std::mutex> g(m_);
    return running_;
  }

 private:
  uint64_t PlayedLocked() const {
    uint64_t frames = frozenFrames_;
    // Multiplies before dividing to keep fractions of a second: 5,000,000 units at 48000 Hz give
    // 24000 frames. The result follows elapsed time alone, so it can pass the number of frames
    // written.
    if (running_) frames += uint64_t(std::max<REFERENCE_TIME>(0, Time().Now() - runStart_)) * rate_ / kUnits;
    return frames;
  }
  REFERENCE_TIME NowLocked() const {
    REFERENCE_TIME t = frozenTime_;
    if (running_) t += std::max<REFERENCE_TIME>(0, Time().Now() - runStart_);
    return t;
  }
  // Folds the current run into the frozen totals and begins a new one from the present moment. The
  // totals must be taken before runStart_ moves, as both are measured from it. While halted the
  // totals stay as they are. The caller holds m_.
  void Freeze() {
    frozenFrames_ = PlayedLocked();
    frozenTime_ = NowLocked();
    runStart_ = Time().Now();
  }

  std::mutex m_;
  bool running_ = false;
  DWORD rate_ = 48000;
  // Time is banked apart from frames because the rate may change between runs, so one can't be
  // derived from the other.
  REFERENCE_TIME runStart_ = 0, frozenTime_ = 0;
  WORD block_ = 4;
  uint64_t frozenFrames_ = 0, written_ = 0;
};

// The advise list of the clock made from a device: signals each handle when the device's
// time reaches it, waiting on the time source meanwhile (re-checking the device's own time).
class DeviceAdvisor {
 public:
  explicit DeviceAdvisor(std::shared_ptr<AudioDevice> d) : dev_(std::move(d)) {}
  // Advises still pending are dropped unsignalled. The lock is released before the join because
  // Run needs it to wake and see quit_.
  ~DeviceAdvisor() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  AudioDevice& Device() { return *dev_; }

  DWORD_PTR Advise(REFERENCE_TIME at, REFERENCE_TIME period, HANDLE h) {
    std::lock_guard<std::mutex> g(m_);
    // The thread starts with the first advise, so a clock nobody waits on costs none. It blocks on
    // m_ until the new entry is in the list.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Ids start at 1, and the change of nextId_ is also what ends the wait in Run.
    DWORD_PTR id = ++nextId_;
    advises_.push_back({id, at, period, h});
    cv_.notify_all();
    return id;
  }
  // Returns false for an unknown id or a one-time advise that has already fired. Signalling
  // happens under the same lock, so the handle is not signalled for this advise after the return.
  // The thread needs no wake: a stale deadline only costs an extra pass.
  bool Unadvise(DWORD_PTR id) {
    std::lock_guard<std::mutex> g(m_);
    auto it = std::find_if(advises_.begin(), advises_.end(), [&](const Advice& a) { return a.id == id; });
    if (it == advises_.end()) return false;
    advises_.erase(it);
    return true;
  }
  // The device started or halted: the waits are worked out again.
  void Kick() {
    std::lock_guard<std::mutex> g(m_);
    ++kicks_;
    cv_.notify_all();
  }

 private:
  struct Advice {
    DWORD_PTR id;
    REFERENCE_TIME at, period;  // period 0: once
    HANDLE handle;
  };

  // Each pass signals what is due, finds the earliest remaining time and sleeps until then. The
  // lock is held except during the wait, and the device is queried under it.
  void Run() {
    std::unique_lock<std::mutex> lk(m_);
    while (!quit_) {
      REFERENCE_TIME now = dev_->Now();
      REFERENCE_TIME next = kForever;
      for (auto it = advises_.begin(); it != advises_.end();) {
        if (it->at <= now) {
          SignalHandle(it->handle);
          if (it->period > 0) {
            // With at 100, period 50 and now 220, the handle is signalled for 100, 150 and 200,
            // and the entry then waits for 250.
            it->at += it->period;
            continue;  // a period already passed signals again
          }
          it = advises_.erase(it);
          continue;
        }
        next = std::min(next, it->at);
        ++it;
      }
      // Both counters are noted under the lock, so an advise or kick arriving once the wait
      // releases it differs from these values and ends the wait.
      uint64_t seen = nextId_, kicks = kicks_;
      bool running = dev_->Running();
      // Device time and the time source have different origins, so only the distance carries over:
      // device time 1000 with next at 1500 means waiting 500 from the source's present. A halted
      // device never gets there, so the wait is open-ended until Kick. If the device lags, the
      // next pass finds the entry not yet due and waits again.
      REFERENCE_TIME deadline = (running && next != kForever) ? Time().Now() + (next - now) : kForever;
      Time().WaitUntil(cv_, lk, deadline, [&] { return quit_ || kicks_ != kicks || nextId_ != seen; });
    }
  }

  std::shared_ptr<AudioDevice> dev_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  bool quit_ = false;
  std::list<Advice> advises_;
  DWORD_PTR nextId_ = 0;
  uint64_t kicks_ = 0;
};

std::mutex g_factory_m;
AudioDeviceFactory g_factory;

// The factory is copied under the lock but called outside it, so a factory that itself calls
// SetAudioDeviceFactory doesn't deadlock. A factory returning null also falls back to the null
// device.
std::shared_ptr<AudioDevice> MakeDevice() {
  AudioDeviceFactory f;
  {
    std::lock_guard<std::mutex> g(g_factory_m);
    f = g_factory;
  }
  std::shared_ptr<AudioDevice> d = f ? f() : nullptr;
  return d ? d : MakeNullAudioDevice();
}

class AudioClock final : public CUnknown, public IReferenceClock {
 public:
  explicit AudioClock(std::shared_ptr<DeviceAdvisor> d) : CUnknown("Audio renderer clock", nullptr), dev_(std::move(d)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetTime(REFERENCE_TIME* p) override {
    if (!p) return E_POINTER;
    *p = dev_->Device().Now();
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT ev, DWORD_PTR* cookie) override {
    if (!cookie) return E_POINTER;
    // A time already passed is accepted and signalled on the advisor's next pass.
    if (!ev || base + stream < 0) return E_INVALIDARG;
    *cookie = dev_->Advise(base + stream, 0, reinterpret_cast<HANDLE>(ev));
    return S_OK;
  }
  HRESULT AdvisePeriodic(REFERENCE_TIME start, REFERENCE_TIME period, HSEMAPHORE sem, DWORD_PTR* cookie) override {
    if (!cookie) return E_POINTER;
    // A period of zero must be refused here, since Advise takes it to mean a single signal.
    if (!sem || start < 0 || period <= 0) return E_INVALIDARG;
    *cookie = dev_->Advise(start, period, reinterpret_cast<HANDLE>(sem));
    return S_OK;
  }
  HRESULT Unadvise(DWORD_PTR cookie) override { return dev_->Unadvise(cookie) ? S_OK : S_FALSE; }

 private:
  // Shared ownership keeps the device and the advise thread alive for a clock that outlives its
  // renderer.
  std::shared_ptr<DeviceAdvisor> dev_;
};

// Accepts only formats the renderer can pass on, and writes the result only on success. Later code
// relies on the nonzero rate and block size checked here. A bare 16-byte PCM header without cbSize
// is too short and is refused.
bool ParseWave(const AM_MEDIA_TYPE& mt, WAVEFORMATEX* out) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat ||
      mt.cbFormat < sizeof(WAVEFORMATEX))
    return false;
  WAVEFORMATEX w;
  // Copied out rather than read through a cast, as the format block need not be aligned for the
  // structure.
  std::memcpy(&w, mt.pbFormat, sizeof w);
  if (w.nChannels == 0 || w.nChannels > 8 || w.nSamplesPerSec == 0 || w.nSamplesPerSec > 384000 || w.nBlockAlign == 0)
    return false;
  switch (w.wFormatTag) {
    case WAVE_FORMAT_PCM:
      if (w.wBitsPerSample != 8 && w.wBitsPerSample != 16 && w.wBitsPerSample != 24 && w.wBitsPerSample != 32) return false;
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      // 22 is the number of bytes the extensible form adds to the 18 of WAVEFORMATEX; both the
      // block and its own cbSize must cover them.
      if (mt.cbFormat < sizeof(WAVEFORMATEXTENSIBLE) || w.cbSize < 22) return false;
      WAVEFORMATEXTENSIBLE x;
      std::memcpy(&x, mt.pbFormat, sizeof x);
      if (x.SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return false;
      break;
    }
    case WAVE_FORMAT_DOLBY_AC3_SPDIF:  // AC-3 passed through as 16-bit stereo bursts
      if (w.nChannels != 2) return false;
      break;
    default:
      return false;
  }
  *out = w;
  return true;
}

class CAudioRenderer final : public CBaseRenderer, public IBasicAudio, public NullAudio {
 public:
  CAudioRenderer(REFCLSID clsid, IUnknown* outer)
      : CBaseRenderer(clsid, "Audio renderer", outer, nullptr),
        dev_(MakeDevice()),
        advisor_(std::make_shared<DeviceAdvisor>(dev_)) {
    clock_ = new AudioClock(advisor_);
    // This reference is the renderer's own, given back in the destructor; a graph still holding
    // the clock keeps it alive past that.
    clock_->NonDelegatingAddRef();
  }
  ~CAudioRenderer() override { clock_->NonDelegatingRelease(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    // The clock is an object of its own, so that a graph using it does not keep the renderer.
    if (riid == IID_IReferenceClock) return clock_->NonDelegatingQueryInterface(riid, ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  LPCWSTR GetPinName() override { return u"Audio Input pin (rendered)"; }

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    WAVEFORMATEX w;
    return pmt && ParseWave(*pmt, &w) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetMediaType(const CMediaType* pmt) override {
    WAVEFORMATEX w;
    if (!ParseWave(*pmt, &w)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The device decides first, so wave_ keeps the previous format if it refuses.
    if (!dev_->SetFormat(w)) return VFW_E_TYPE_NOT_ACCEPTED;
    std::lock_guard<std::mutex> g(m_);
    wave_ = w;
    return S_OK;
  }
  HRESULT DoRenderSample(IMediaSample* s) override {
    AM_MEDIA_TYPE* changed = nullptr;
    // A sample may carry a new format that applies from its own data on, so the device is switched
    // before its bytes are played. The parsed copy in w stays valid after the type is deleted.
    if (s->GetMediaType(&changed) == S_OK && changed) {
      WAVEFORMATEX w;
      bool ok = ParseWave(*changed, &w);
      DeleteMediaType(changed);
      if (!ok || !dev_->SetFormat(w)) return VFW_E_TYPE_NOT_ACCEPTED;
      std::lock_guard<std::mutex> g(m_);
      wave_ = w;
    }
    WORD align;
    {
      std::lock_guard<std::mutex> g(m_);
      align = wave_.nBlockAlign ? wave_.nBlockAlign : 1;
    }
    BYTE* data = nullptr;
    LONG n = s->GetActualDataLength();
    if (n > 0 && SUCCEEDED(s->GetPointer(&data)) && data) {
      // With 4-byte frames, 4099 bytes become 4096.
      const size_t whole = size_t(n) / align * align;  // a torn frame at the end is dropped
      if (whole) dev_->Play(data, whole);
    }
    return S_OK;
  }

  HRESULT Run(REFERENCE_TIME tStart) override {
    HRESULT hr = CBaseRenderer::Run(tStart);
    dev_->Start();
    // Kick has to come after Start: a thread woken earlier could still find the device halted and
    // go back to an open-ended wait.
    advisor_->Kick();
    return hr;
  }
  HRESULT Pause() override {
    dev_->Halt();
    advisor_->Kick();
    return CBaseRenderer::Pause();
  }
  HRESULT Stop() override {
    dev_->Halt();
    advisor_->Kick();
    return CBaseRenderer::Stop();
  }

  // IBasicAudio
  HRESULT put_Volume(LONG v) override {
    HRESULT hr = PutLevel(volume_, v, -10000, 0);
    // Reached only for a level in range, so the device never gets a value that was refused.
    if (SUCCEEDED(hr)) dev_->SetVolume(v);
    return hr;
  }
  HRESULT get_Volume(LONG* p) override { return GetLevel(volume_, p); }
  HRESULT put_Balance(LONG v) override { return PutLevel(balance_, v, -10000, 10000); }
  HRESULT get_Balance(LONG* p) override { return GetLevel(balance_, p); }

  // NullAudio
  uint64_t FramesWritten() override { return dev_->FramesWritten(); }
  uint64_t FramesPlayed() override { return dev_->FramesPlayed(); }
  LONG Volume() override {
    std::lock_guard<std::mutex> g(m_);
    return volume_;
  }

 private:
  // Levels in 1/100 dB within [lo, hi].
  HRESULT PutLevel(LONG& field, LONG v, LONG lo, LONG hi) {
    if (v < lo || v > hi) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_);
    field = v;
    return S_OK;
  }
  HRESULT GetLevel(const LONG& field, LONG* p) {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> g(m_);
    *p = field;
    return S_OK;
  }

  // Members are initialised in declaration order, and advisor_ is built from dev_, so dev_ must
  // stay first.
  std::shared_ptr<AudioDevice> dev_;
  std::shared_ptr<DeviceAdvisor> advisor_;
  AudioClock* clock_;
  std::mutex m_;
  WAVEFORMATEX wave_{};
  LONG volume_ = 0, balance_ = 0;
};

CUnknown* NewDSound(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CAudioRenderer(CLSID_DSoundRender, outer); }
CUnknown* NewWaveOut(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CAudioRenderer(CLSID_AudioRender, outer); }

const CFactoryTemplate kClasses[] = {
    {u"Default DirectSound Device", &CLSID_DSoundRender, NewDSound, nullptr, nullptr},
    {u"Default WaveOut Device", &CLSID_AudioRender, NewWaveOut, nullptr, nullptr},
};

struct AutoRegister {
  // Runs during static initialisation; the count must match the entries of kClasses.
  AutoRegister() { com::RegisterBuiltinClasses(kClasses, 2); }
} g_autoRegister;

}  // namespace

std::shared_ptr<AudioDevice> MakeNullAudioDevice() { return std::make_shared<NullDevice>(); }

// Returns the previous factory so the caller can put it back. Renderers already built keep their
// device.
AudioDeviceFactory SetAudioDeviceFactory(AudioDeviceFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_m);
  std::swap(g_factory, factory);
  return factory;
}

double GainOfVolume(LONG level) {
  if (level <= -10000) return 0.0;
  if (level >= 0) return 1.0;
  // Hundredths of a decibel to an amplitude factor: -2000 is -20 dB and gives 0.1, -600 gives
  // about 0.5. The bottom of the range is cut to true silence above.
  return std::pow(10.0, level / 2000.0);
}

void ApplyGain16(BYTE* data, size_t bytes, double gain) {
  if (gain == 1.0) return;
  // An odd byte at the end is left untouched.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // Joins little-endian bytes, and the cast restores the sign: 0x00, 0x80 becomes -32768.
    const int16_t v = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
    const long scaled = std::lround(v * gain);
    // Matters for gains above 1: 20000 at gain 2 would be 40000 and is held at 32767.
    const int16_t out = static_cast<int16_t>(std::clamp<long>(scaled, -32768, 32767));
    data[i] = static_cast<BYTE>(out & 0xFF);
    data[i + 1] = static_cast<BYTE>((out >> 8) & 0xFF);
  }
}

HRESULT CreateNullAudioRenderer(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv, NullAudio** self) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_DSoundRender && clsid != CLSID_AudioRender) return REGDB_E_CLASSNOTREG;
  // MakeWithAccess holds a temporary reference around the query, so a failed query destroys the
  // object. The pointer in self carries no reference and is good only while the caller keeps the
  // interface from ppv.
  return MakeWithAccess(new (std::nothrow) CAudioRenderer(clsid, outer), riid, ppv, self);
}

}  // namespace dshow

// Does nothing when called; a reference to this symbol makes a linker take this object from a
// static library, and g_autoRegister with it.
extern "C" void vantra_dshow_audio_renderer_class() {}
