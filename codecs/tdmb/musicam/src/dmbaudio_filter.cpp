#include "tdmb/dmbaudio_filter.h"

namespace tdmb {

namespace {
constexpr LONG kBuffers = 16;
constexpr LONG kBufferBytes = 9216;
constexpr int kFrameSamples = 1152;
// The audio renderers the output may feed, by the names they take in a graph.
const char16_t* const kRenderers[] = {u"Gretech Audio", u"Gretech Audio Filter", u"Default WaveOut Device",
                                      u"Default DirectSound Device"};
}  // namespace

CMusicamDecoderFilter::CMusicamDecoderFilter(IUnknown* outer)
    : AudioTransformFilter("Oska Musicam Decoder Filter", outer, CLSID_OskaMusicamDecoder, kBuffers, kBufferBytes) {
  stamper_.Agree({48000, 2});
}

CUnknown* CMusicamDecoderFilter::Create(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CMusicamDecoderFilter(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CMusicamDecoderFilter::CheckInputType(const CMediaType* mt) {
  if (mt->majortype == MEDIATYPE_Stream &&
      (mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT || mt->subtype == KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT))
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

bool CMusicamDecoderFilter::PcmType(int rate, CMediaType* mt) {
  return vantra::audiofilt::MakeStereoPcmType(rate, kFrameSamples, mt);
}

HRESULT CMusicamDecoderFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return PcmType(48000, mt) ? S_OK : VFW_S_NO_MORE_ITEMS;
}

HRESULT CMusicamDecoderFilter::CheckTransform(const CMediaType*, const CMediaType* out) {
  if (!out || out->majortype != MEDIATYPE_Audio) return VFW_E_TYPE_NOT_ACCEPTED;
  IFilterGraph* graph = GetFilterGraph();
  if (!graph) return VFW_E_TYPE_NOT_ACCEPTED;
  for (const char16_t* name : kRenderers) {
    IBaseFilter* found = nullptr;
    if (SUCCEEDED(graph->FindFilterByName(name, &found)) && found) {
      found->Release();
      return S_OK;
    }
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMusicamDecoderFilter::OnSample(const vantra::audiofilt::InputSample& s) {
  decoder_.Receive(s.data, s.size, s.discontinuity, [this](const int16_t* pcm, size_t bytes, uint32_t rate) {
    // No times: the renderer plays the PCM as it comes.
    vantra::audiofilt::FrameTime none{};
    auto o = stamper_.Make(reinterpret_cast<const uint8_t*>(pcm), bytes, none, false, {static_cast<int>(rate), 2});
    DeliverOutput(o);
  });
  return S_OK;
}

}  // namespace tdmb
