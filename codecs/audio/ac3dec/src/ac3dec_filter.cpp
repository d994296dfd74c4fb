#include "ac3dec/ac3dec_filter.h"

#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/audiofilt/settings.h"

namespace ac3dec {
namespace {

// Ten buffers of the largest output: an ADTS frame of four raw blocks in 5.1.
constexpr LONG kBuffers = 10;
constexpr LONG kBufferBytes = 49152;

}  // namespace

Ac3DecoderFilter::Ac3DecoderFilter(IUnknown* outer, REFCLSID clsid)
    : AudioTransformFilter("VIVA Audio Codec Filter", outer, clsid, kBuffers, kBufferBytes), manager_(Deliverer()) {}

CUnknown* Ac3DecoderFilter::Create(LPUNKNOWN outer, HRESULT*) { return new Ac3DecoderFilter(outer, CLSID_VelmoAc3Decoder); }

CUnknown* Ac3DecoderFilter::CreateMpeg2Audio(LPUNKNOWN outer, HRESULT*) {
  return new Ac3DecoderFilter(outer, CLSID_Mpeg2AudioDecoder);
}

HRESULT Ac3DecoderFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IAudioDec) return GetInterface(static_cast<IAudioDec*>(this), ppv);
  return AudioTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT Ac3DecoderFilter::CheckInputType(const CMediaType* mt) {
  const GUID& major = mt->majortype;
  const GUID& sub = mt->subtype;
  int type = -1;
  if (major == MEDIATYPE_MPEG2_PES || major == MEDIATYPE_DVD_ENCRYPTED_PACK) {
    if (sub == MEDIASUBTYPE_DOLBY_AC3) type = kStreamAc3;
    if (sub == MEDIASUBTYPE_MPEG2_AUDIO) type = kStreamMpeg2;
  } else if (major == MEDIATYPE_Audio) {
    if (sub == MEDIASUBTYPE_DOLBY_AC3) type = kStreamAc3;
    // MPEG audio as containers type it by its wave format tag (layer I/II in an AVI) too.
    else if (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Audio || sub == MEDIASUBTYPE_MPEG1AudioPayload)
      type = kStreamMpeg1;
    else if (sub == MEDIASUBTYPE_MPEG2_AUDIO) type = kStreamMpeg2;
    else type = kStreamAac;  // any other audio subtype is taken as ADTS AAC
  }
  int channels = 0, rate = 0;
  if (type < 0 || !ReadWaveFormat(mt, &channels, &rate)) return VFW_E_TYPE_NOT_ACCEPTED;
  manager_.SetInputType(type, rate);
  return S_OK;
}

HRESULT Ac3DecoderFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return MakeOutputType(manager_.out_mode(), manager_.sample_rate(), manager_.SamplesPerFrame(), false, mt)
             ? S_OK
             : VFW_S_NO_MORE_ITEMS;
}

bool Ac3DecoderFilter::OutputTypeFor(const OutputFormat& f, CMediaType* mt) {
  return MakeOutputType(manager_.out_mode(), f.rate, manager_.SamplesPerFrame(), false, mt);
}

HRESULT Ac3DecoderFilter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  int mode = manager_.out_mode();
  manager_.SetOutputFormat({manager_.sample_rate(), mode == kModeSurround ? 6 : 2});
  manager_.StartStreaming();
  return S_OK;
}

HRESULT Ac3DecoderFilter::StopStreaming() {
  manager_.StopStreaming();
  return S_OK;
}

// Downstream first: a renderer holding a delivery releases it, so the streaming thread lets go
// of the decoder before the decoder's state is cleared.
HRESULT Ac3DecoderFilter::BeginFlush() {
  const HRESULT hr = AudioTransformFilter::BeginFlush();
  manager_.Flush();
  return hr;
}

// The last frame goes out before the end of the stream does (the input pin holds the
// receive lock).
HRESULT Ac3DecoderFilter::EndOfStream() {
  manager_.EndOfStream();
  return AudioTransformFilter::EndOfStream();
}

HRESULT Ac3DecoderFilter::OnSample(const InputSample& s) {
  manager_.Receive(s);
  return S_OK;
}

HRESULT Ac3DecoderFilter::SetAudioOutMode(int32_t mode) {
  return manager_.SetAudioOutMode(mode) ? S_OK : E_INVALIDARG;
}

HRESULT Ac3DecoderFilter::GetAudioOutMode(int32_t* mode) {
  if (!mode) return E_POINTER;
  *mode = manager_.GetAudioOutMode();
  return S_OK;
}

HRESULT Ac3DecoderFilter::SetAudioFormat(int32_t format) {
  return manager_.SetAudioFormat(format) ? S_OK : E_INVALIDARG;
}

HRESULT Ac3DecoderFilter::GetAudioFormat(int32_t* format) {
  if (!format) return E_POINTER;
  *format = manager_.GetAudioFormat();
  return S_OK;
}

HRESULT Ac3DecoderFilter::SetControl(int32_t code, void* value) {
  manager_.SetControl(code, value);
  return S_OK;
}

HRESULT Ac3DecoderFilter::GetStreamInfo(int32_t code, int32_t* value) {
  if (!value) return E_POINTER;
  manager_.GetStreamInfo(code, value);
  return S_OK;
}

}  // namespace ac3dec
