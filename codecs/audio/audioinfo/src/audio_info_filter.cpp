// The audio information filter: AC-3 and MPEG audio frames pass through unchanged, one per
// output sample with its time; the stream's format, channels and rate are kept for the page.
#include "audioinfo/audio_info_filter.h"

#include "ac3dec2/velmo_ac3dec2.h"

#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"

namespace audioinfo {
namespace {

constexpr LONG kBuffers = 8;
// An AC-3 frame of 1536 samples lasts 48 ms at 32 kHz, which at 640 kbit/s makes 3840 bytes.
constexpr LONG kBufferBytes = 3840;  // the largest AC-3 frame

}  // namespace

// The base class is built before path_, so Deliverer() can already be called for the path's
// output.
AudioInfoFilter::AudioInfoFilter(IUnknown* outer)
    : AudioTransformFilter("MPEG Audio Codec Filter", outer, CLSID_VelmoAudioInfo, kBuffers, kBufferBytes),
      path_(viva::VivaBuild::kPassThrough, Deliverer()) {}

CUnknown* AudioInfoFilter::Create(LPUNKNOWN outer, HRESULT*) { return new AudioInfoFilter(outer); }

// Answers the two interfaces this class adds and leaves the rest to the base. The casts matter:
// with several base classes, each interface has its own pointer within the object.
HRESULT AudioInfoFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAudioDec) return GetInterface(static_cast<IAudioDec*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return AudioTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// The caller owns the returned array and frees it with CoTaskMemFree. If memory runs out, the
// count is set to zero so that nobody reads the null array.
HRESULT AudioInfoFilter::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = 1;
  pages->pElems[0] = CLSID_VelmoAc3Decoder2PropertyPage;
  return S_OK;
}

// More than a check: an accepted type also sets the stream type of the path and the information
// for the page. The order of the tests matters, as the last branch takes every audio subtype the
// earlier ones left. PCM thus ends up as AAC, while MPEG-1 payload in PES packets matches no
// branch and is refused.
HRESULT AudioInfoFilter::CheckInputType(const CMediaType* mt) {
  const GUID& major = mt->majortype;
  const GUID& sub = mt->subtype;
  bool packed = major == MEDIATYPE_MPEG2_PES || major == MEDIATYPE_DVD_ENCRYPTED_PACK;
  int type = -1;
  std::string text;
  if ((packed || major == MEDIATYPE_Audio) && sub == MEDIASUBTYPE_DOLBY_AC3) {
    type = kStreamAc3;
    text = "Dolby AC3";
  } else if ((packed || major == MEDIATYPE_Audio) && sub == MEDIASUBTYPE_MPEG2_AUDIO) {
    type = kStreamMpeg2;
    text = "MPEG2 Audio";
  } else if (major == MEDIATYPE_Audio && (sub == MEDIASUBTYPE_MPEG1AudioPayload || sub == MEDIASUBTYPE_MPEG1Payload ||
                                          sub == MEDIASUBTYPE_MPEG1Packet)) {
    type = kStreamMpeg1;
    text = "MPEG1 Audio";
  } else if (major == MEDIATYPE_Audio) {
    type = kStreamAac;  // accepted, but no output type exists for it
    text = "AAC";
  }
  int channels = 0, rate = 0;
  // A refused type clears the information, so the page does not go on showing the stream of an
  // earlier type.
  if (type < 0 || !ReadWaveFormat(mt, &channels, &rate)) {
    std::lock_guard lock(info_lock_);
    format_text_.clear();
    in_channels_ = in_rate_ = 0;
    return E_INVALIDARG;
  }
  // Done before info_lock_ is taken; that lock guards only the text, channels and rate.
  path_.set_stream_type(type);
  std::lock_guard lock(info_lock_);
  format_text_ = text;
  in_channels_ = channels;
  in_rate_ = rate;
  return S_OK;
}

// Describes the compressed frames for the output pin. It returns false for AAC or an unknown rate,
// and then no output type is offered.
bool AudioInfoFilter::FrameType(int rate, CMediaType* mt) {
  int type = path_.stream_type();
  if (type == kStreamAac || rate <= 0) return false;
  bool ac3 = type == kStreamAc3;
  FrameHeader last = path_.last_header();
  // Samples per frame: 1536 for AC-3, 1152 for MPEG audio.
  int spf = ac3 ? 1536 : 1152;
  WAVEFORMATEX w{};
  w.wFormatTag = ac3 ? WAVE_FORMAT_DOLBY_AC3 : WAVE_FORMAT_MPEG;
  w.nChannels = 2;
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  // Whole frames per second times the length of the last frame. The division is an integer one:
  // 48000 / 1536 gives 31, so frames of 768 bytes are announced as 23808 bytes per second.
  w.nAvgBytesPerSec = static_cast<DWORD>(rate / spf * static_cast<int>(last.length));
  w.nBlockAlign = 1;
  w.wBitsPerSample = 16;
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(ac3 ? &MEDIASUBTYPE_DOLBY_AC3 : &MEDIASUBTYPE_MPEG1AudioPayload);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  // Frames can differ in length, so the type promises no fixed sample size.
  mt->SetVariableSize();
  mt->SetTemporalCompression(TRUE);
  return true;
}

HRESULT AudioInfoFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return FrameType(InputRate(), mt) ? S_OK : E_FAIL;
}

// Takes the rate from the format passed in, not from the input type, so the type can follow a rate
// that differs from the announced one.
bool AudioInfoFilter::OutputTypeFor(const OutputFormat& f, CMediaType* mt) { return FrameType(f.rate, mt); }

HRESULT AudioInfoFilter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  // The path starts from the rate kept by CheckInputType, so this must come before its
  // StartStreaming.
  path_.set_output_format({InputRate(), 2});
  return path_.StartStreaming() == viva::PathResult::kFail ? E_FAIL : S_OK;
}

HRESULT AudioInfoFilter::StopStreaming() {
  path_.StopStreaming();
  return S_OK;
}

// Takes no streaming lock, so the call does not wait for a sample still being processed. The path
// is told first, then the base.
HRESULT AudioInfoFilter::BeginFlush() {
  path_.BeginFlush();
  return AudioTransformFilter::BeginFlush();
}

HRESULT AudioInfoFilter::EndFlush() {
  {
    // Waits for a sample in progress before the path is reset. The block releases the lock before
    // the base class is called.
    CAutoLock lock(&m_csReceive);
    path_.EndFlush();
  }
  return AudioTransformFilter::EndFlush();
}

HRESULT AudioInfoFilter::OnSample(const InputSample& s) {
  // Only kFail becomes an error; every other result lets the stream go on.
  return path_.Receive(s) == viva::PathResult::kFail ? E_FAIL : S_OK;
}

HRESULT AudioInfoFilter::SetAudioOutMode(int32_t mode) {
  if (!IsValidOutMode(mode)) return E_INVALIDARG;
  WriteAudioOutMode(mode);  // a shared setting; frames pass through whatever it says
  return S_OK;
}

HRESULT AudioInfoFilter::GetAudioOutMode(int32_t* mode) {
  if (!mode) return E_POINTER;
  *mode = ReadAudioOutMode();
  return S_OK;
}

HRESULT AudioInfoFilter::SetAudioFormat(int32_t format) {
  if (!IsValidStreamType(format)) return E_INVALIDARG;
  // Changes the running path as well as the stored setting. The next accepted input type replaces
  // the path's value again.
  path_.set_stream_type(format);
  WriteAudioFormat(format);
  return S_OK;
}

HRESULT AudioInfoFilter::GetAudioFormat(int32_t* format) {
  if (!format) return E_POINTER;
  *format = path_.stream_type();
  return S_OK;
}

std::string AudioInfoFilter::FormatText() const {
  // Returns a copy made under the lock, since CheckInputType may replace the string meanwhile. The
  // mutex is not recursive, so none of these three getters may be called with info_lock_ held.
  std::lock_guard lock(info_lock_);
  return format_text_;
}

int AudioInfoFilter::InputChannels() const {
  std::lock_guard lock(info_lock_);
  return in_channels_;
}

int AudioInfoFilter::InputRate() const {
  std::lock_guard lock(info_lock_);
  return in_rate_;
}

}  // namespace audioinfo
