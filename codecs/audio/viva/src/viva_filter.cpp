/*
 * Wraps VivaAudioPath as a DirectShow transform filter in two builds. CheckInputType turns the
 * offered subtype into a stream type and stores it in the path, GetMediaType offers a single
 * output type for the stored speaker mode, and StartStreaming hands the path the agreed format
 * before samples arrive through OnSample. Finished frames return to the base class through the
 * callback given to the path at construction. Settings go into the path's atomic fields, so they
 * can change while streaming.
 */
#include "viva/viva_filter.h"

#include "ac3dec2/velmo_ac3dec2.h"
#include "com/com.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"

namespace viva {
namespace {

// Ten output buffers, each holding the largest frame: 1152 x 6 channels x 2 bytes would fit
// in 30,720 bytes; an ADTS frame of four raw blocks in 5.1 needs 49,152.
constexpr LONG kBuffers = 10;
// 4 blocks x 1024 samples x 6 channels x 2 bytes. It equals kOutputBytes in viva_audio_path.cpp,
// so whatever the path produces fits one buffer; change both together.
constexpr LONG kBufferBytes = 49152;

HRESULT ToHresult(PathResult r) { return r == PathResult::kFail ? E_FAIL : S_OK; }

}  // namespace

VivaFilter::VivaFilter(VivaBuild build, IUnknown* outer, REFCLSID clsid)
    : AudioTransformFilter("MPEG Audio Codec Filter", outer, clsid, kBuffers, kBufferBytes), build_(build),
      path_(build, Deliverer()) {}

CUnknown* VivaFilter::CreateViva(LPUNKNOWN outer, HRESULT*) {
  return new VivaFilter(VivaBuild::kViva, outer, CLSID_OskaVivaAudioDecoder);
}

CUnknown* VivaFilter::CreateOlder(LPUNKNOWN outer, HRESULT*) {
  return new VivaFilter(VivaBuild::kOlder, outer, CLSID_VelmoAc3Decoder2);
}

HRESULT VivaFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (build_ == VivaBuild::kViva && riid == IID_IHdtvAudioControl)
    return GetInterface(static_cast<IHdtvAudioControl*>(this), ppv);
  if (build_ == VivaBuild::kOlder && riid == IID_IAudioDec) return GetInterface(static_cast<IAudioDec*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return AudioTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

void VivaFilter::ClearInfo() {
  format_text_.clear();
  in_channels_ = in_rate_ = 0;
}

// More than a query: an accepted type replaces the path's stream type and the property page
// information, even if no connection follows.
HRESULT VivaFilter::CheckInputType(const CMediaType* mt) {
  const GUID& major = mt->majortype;
  const GUID& sub = mt->subtype;
  bool packed = major == MEDIATYPE_MPEG2_PES || major == MEDIATYPE_DVD_ENCRYPTED_PACK;
  int type = -1;
  std::string text;
  if (sub == MEDIASUBTYPE_DOLBY_AC3) {
    type = kStreamAc3;
    text = "Dolby AC3";
  } else if (sub == MEDIASUBTYPE_MPEG2_AUDIO) {
    type = kStreamMpeg2;
    text = "MPEG2 Audio";
  } else if (!packed && (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Audio)) {
    type = kStreamMpeg1;
    text = "MPEG1 Audio";
  } else if (!packed && build_ == VivaBuild::kOlder) {
    type = kStreamAac;  // the older build takes any other audio subtype as ADTS AAC
    text = "AAC";
  }
  // This also stops the older build's AAC fallback from taking other streams: a video type gets
  // kStreamAac above but fails here.
  bool major_ok = major == MEDIATYPE_Audio || (packed && build_ == VivaBuild::kOlder);
  int channels = 0, rate = 0;
  // The format block decides nothing but is read: a missing or short one is refused.
  if (!major_ok || type < 0 || !ReadWaveFormat(mt, &channels, &rate)) {
    // A refused audio type leaves the information of the last accepted one in place.
    if (major != MEDIATYPE_Audio) ClearInfo();
    return E_INVALIDARG;
  }
  path_.set_stream_type(type);
  format_text_ = text;
  in_channels_ = channels;
  in_rate_ = rate;
  return S_OK;
}

bool VivaFilter::OfferType(int mode, int rate, CMediaType* mt) {
  int type = path_.stream_type();
  // Samples per channel in one frame: AC-3 has 6 blocks of 256, which is 1536 or 32 ms at 48 kHz.
  int spf = type == kStreamAc3 ? 1536 : type == kStreamAac ? 1024 : 1152;
  if (mode == kModeSpdif) rate = 48000;  // an S/PDIF receiver is fed at 48 kHz; a buffer is one burst
  return MakeOutputType(mode, rate, spf, build_ == VivaBuild::kOlder, mt);
}

HRESULT VivaFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  int mode = ReadAudioOutMode();  // never a mode without an output type
  path_.set_out_mode(mode);
  OutputFormat in = InputFormat();
  // Replaces the figures left by the last CheckInputType call, which may have been for a type that
  // was only tried.
  if (in.rate > 0) {
    in_channels_ = in.channels;
    in_rate_ = in.rate;
  }
  return OfferType(mode, in_rate_, mt) ? S_OK : VFW_S_NO_MORE_ITEMS;
}

bool VivaFilter::OutputTypeFor(const OutputFormat& f, CMediaType* mt) { return OfferType(path_.out_mode(), f.rate, mt); }

HRESULT VivaFilter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  int mode = path_.out_mode();
  // Gives the path its reference format, so that only frames that differ carry a new one. A 44.1
  // kHz stream is announced as 44100 Hz with 2 channels in stereo, but as 48000 Hz with 2 channels
  // over S/PDIF.
  path_.set_output_format({mode == kModeSpdif ? 48000 : in_rate_, mode == kModeSurround ? 6 : 2});
  return ToHresult(path_.StartStreaming());
}

HRESULT VivaFilter::StopStreaming() { return ToHresult(path_.StopStreaming()); }

HRESULT VivaFilter::BeginFlush() {
  // Runs without m_csReceive, which the streaming thread may hold: the path raises its stop flag,
  // and a Receive in progress leaves its loop before the next frame. Waiting for the lock here
  // would defeat that.
  if (path_.BeginFlush() == PathResult::kFail) return E_FAIL;
  return AudioTransformFilter::BeginFlush();
}

HRESULT VivaFilter::EndFlush() {
  {
    // Waits until Receive has returned, because the path now clears the assembly buffer and resets
    // the decoders that Receive uses. It also lowers the stop flag, before the base class ends the
    // flush.
    CAutoLock lock(&m_csReceive);
    if (path_.EndFlush() == PathResult::kFail) return E_FAIL;
  }
  return AudioTransformFilter::EndFlush();
}

HRESULT VivaFilter::OnSample(const InputSample& s) { return ToHresult(path_.Receive(s)); }

HRESULT VivaFilter::SetAudioOutMode(int32_t mode) {
  if (!IsValidOutMode(mode)) return E_INVALIDARG;  // kept out of the registry: it would leave no output type
  path_.set_out_mode(mode);
  WriteAudioOutMode(mode);
  return S_OK;
}

HRESULT VivaFilter::GetAudioOutMode(int32_t* mode) {
  if (!mode) return E_POINTER;
  // The getter also writes: the stored mode becomes the path's mode, and so applies from the next
  // frame.
  path_.set_out_mode(ReadAudioOutMode());
  *mode = path_.out_mode();
  return S_OK;
}

HRESULT VivaFilter::SetAudioFormat(int32_t format) {
  if (!path_.HandlesStreamType(format)) return E_INVALIDARG;
  path_.set_stream_type(format);
  WriteAudioFormat(format);
  return S_OK;
}

HRESULT VivaFilter::GetAudioFormat(int32_t* format) {
  if (!format) return E_POINTER;
  int stored = ReadAudioFormat(path_.stream_type());
  // A stored type that this build cannot handle, such as AAC in kViva, is ignored and the current
  // one kept.
  if (path_.HandlesStreamType(stored)) path_.set_stream_type(stored);
  *format = path_.stream_type();
  return S_OK;
}

HRESULT VivaFilter::SetControl(int32_t code, int32_t) {
  switch (code) {
    case 0: case 2: path_.set_drop_input(true); break;
    case 4: path_.set_mute(true); break;
    case 5: path_.set_mute(false); break;
    case 8: path_.set_spdif_enable(true); break;
    case 9:
      // AC-3 bursts still go out in S/PDIF mode, but the path packs them as silent.
      path_.set_spdif_enable(false);
      path_.set_drop_input(false);
      break;
    default: path_.set_drop_input(false); break;  // 1, 3, 6, 7 and the rest
  }
  return S_OK;
}

HRESULT VivaFilter::SetControl(int32_t code, void*) {
  // The older build: no S/PDIF enable flag; 8 and 9 accept input like every other code.
  switch (code) {
    case 0: case 2: path_.set_drop_input(true); break;
    case 4: path_.set_mute(true); break;
    case 5: path_.set_mute(false); break;
    default: path_.set_drop_input(false); break;
  }
  return S_OK;
}

HRESULT VivaFilter::GetStreamInfo(int32_t type, int32_t* value) {
  if (!value) return E_POINTER;
  // Success does not mean that *value was written: here, and for types other than 6 and 7, it
  // keeps what the caller put there.
  if (build_ != VivaBuild::kViva) return S_OK;  // the older build reports nothing
  if (type == 6) *value = path_.ac3_nfchans();
  if (type == 7) *value = path_.ac3_lfeon();
  return S_OK;
}

HRESULT VivaFilter::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The caller owns this array and frees it with CoTaskMemFree.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = 1;
  pages->pElems[0] = build_ == VivaBuild::kViva ? CLSID_VivaAudioPropertyPage : CLSID_VelmoAc3Decoder2PropertyPage;
  return S_OK;
}

}  // namespace viva
