#include "mp2dec/mp2_filter.h"

#include <cstring>

namespace mp2dec {
namespace {

// Eight buffers of four frames' PCM each.
constexpr LONG kBuffers = 8;
constexpr LONG kFrameBytes = 1152 * 4;

}  // namespace

Mp2Filter::Mp2Filter(IUnknown* outer)
    : AudioTransformFilter("MPEG Audio Codec Filter", outer, CLSID_VelmoMp2Decoder, kBuffers, 4 * kFrameBytes),
      path_(Deliverer()) {}

CUnknown* Mp2Filter::Create(LPUNKNOWN outer, HRESULT*) { return new Mp2Filter(outer); }

HRESULT Mp2Filter::CheckInputType(const CMediaType* mt) {
  int channels = 0, rate = 0;
  WORD tag = 0;
  if (mt->formattype != FORMAT_WaveFormatEx || mt->majortype != MEDIATYPE_Audio ||
      mt->subtype != MEDIASUBTYPE_MPEG2_AUDIO || !ReadWaveFormat(mt, &channels, &rate, &tag) ||
      tag != WAVE_FORMAT_MPEG || rate <= 0)
    return E_INVALIDARG;
  return S_OK;
}

// Only 16-bit PCM is offered: it is what the decoder writes. A sample holds four MPEG audio
// frames of 1152 sample frames.
bool Mp2Filter::PcmType(int rate, CMediaType* mt) {
  return vantra::audiofilt::MakeStereoPcmType(rate, 4 * 1152, mt);
}

HRESULT Mp2Filter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return PcmType(InputFormat().rate, mt) ? S_OK : VFW_S_NO_MORE_ITEMS;
}

bool Mp2Filter::OutputTypeFor(const OutputFormat& f, CMediaType* mt) { return PcmType(f.rate, mt); }

HRESULT Mp2Filter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  path_.SetOutputFormat({InputFormat().rate, 2});
  path_.StartStreaming();
  return S_OK;
}

HRESULT Mp2Filter::StopStreaming() {
  path_.StopStreaming();
  return S_OK;
}

HRESULT Mp2Filter::EndOfStream() {
  path_.EndOfStream();
  return AudioTransformFilter::EndOfStream();
}

HRESULT Mp2Filter::BeginFlush() {
  path_.BeginFlush();
  return AudioTransformFilter::BeginFlush();
}

HRESULT Mp2Filter::EndFlush() {
  {
    CAutoLock lock(&m_csReceive);
    path_.EndFlush();
  }
  return AudioTransformFilter::EndFlush();
}

HRESULT Mp2Filter::OnSample(const InputSample& s) {
  if (s.discontinuity) {
    // Tell the graph the stream jumped: clock, buffering and starvation, as the renderer expects.
    NotifyEvent(EC_CLOCK_CHANGED, 0, 0);
    NotifyEvent(EC_BUFFERING_DATA, 0, 0);
    NotifyEvent(EC_STARVATION, 0, 0);
  }
  path_.Receive(s);
  return S_OK;
}

}  // namespace mp2dec
