#include "tdmb/dmb_audio_filter.h"

#include <cstring>
#include <new>

#include "dshow/transform.h"
#include "win/debug.h"

namespace tdmb {

namespace {
constexpr GUID kSubtypeDmbAudio = guid("ED54F265-47CF-4E5B-BF29-A71F633A8D1A");
constexpr int kRate = 48000;
constexpr unsigned kAotErBsac = 22;
constexpr LONG kBuffers = 16;
constexpr LONG kBufferBytes = 2048 * 4 * 2;  // a 1024-sample frame at twice the rate (SBR)
}  // namespace

CDmbAudioFilter::CDmbAudioFilter(IUnknown* outer)
    : AudioTransformFilter("Velmo DMB Audio", outer, CLSID_VelmoDmbAudio, kBuffers, kBufferBytes) {
  stamper_.Agree({kRate, 2});
}

CUnknown* CDmbAudioFilter::Create(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDmbAudioFilter(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CDmbAudioFilter::CheckInputType(const CMediaType* mt) {
  return mt && mt->majortype == MEDIATYPE_Audio && mt->subtype == kSubtypeDmbAudio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

bool CDmbAudioFilter::OutputTypeFor(const vantra::audiofilt::OutputFormat& f, CMediaType* mt) {
  return vantra::audiofilt::MakeOutputType(2, f.rate, 1024, false, mt);
}

HRESULT CDmbAudioFilter::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return OutputTypeFor({kRate, 2}, mt) ? S_OK : VFW_S_NO_MORE_ITEMS;
}

HRESULT CDmbAudioFilter::StartStreaming() {
  configured_ = false;
  decoder_.Reset();
  return S_OK;
}

// One access unit: the configuration, then one raw frame (ER-BSAC: frames that each begin with
// their 11-bit byte length).
HRESULT CDmbAudioFilter::OnSample(const vantra::audiofilt::InputSample& s) {
  if (!s.data || s.size <= sizeof(DmbAudioConfig)) return S_OK;
  DmbAudioConfig cfg;
  std::memcpy(&cfg, s.data, sizeof cfg);
  if (!configured_ || std::memcmp(&cfg, &current_, 12) != 0 || cfg.frameLengthFlag != current_.frameLengthFlag) {
    current_ = cfg;
    configured_ = true;
    if (!decoder_.Configure(cfg) && !silenceNoted_) {
      OutputDebugStringA("[DMB|AUDIO] this audio object type is not decoded; silence keeps its timing\n");
      silenceNoted_ = true;
    }
  }
  const uint8_t* p = s.data + sizeof cfg;
  size_t left = s.size - sizeof cfg;
  int64_t t = s.start;
  bool first = true;
  while (left > 0) {
    size_t frame = left;
    if (cfg.audioObjectType == kAotErBsac) {
      if (left < 2) break;
      frame = size_t{p[0]} * 8 + (p[1] >> 5);
      if (frame == 0 || frame > left) break;
    }
    pcm_.clear();
    if (!decoder_.Supported() || !decoder_.Decode(p, frame, pcm_)) {
      // Silence for the frame's duration at the output rate.
      const uint32_t rate = decoder_.SampleRate() ? decoder_.SampleRate() : kRate;
      pcm_.assign(size_t{decoder_.FrameLength()} * kRate / rate * 2, 0);
    }
    const size_t samples = pcm_.size() / 2;
    vantra::audiofilt::FrameTime ft;
    ft.valid = s.has_time;
    ft.fresh = s.has_time && first;
    ft.start = t;
    ft.stop = t + int64_t(samples) * 10000000 / kRate;
    t = ft.stop;
    if (!pcm_.empty()) {
      auto o = stamper_.Make(reinterpret_cast<const uint8_t*>(pcm_.data()), pcm_.size() * 2, ft, ft.fresh, {kRate, 2});
      if (!DeliverOutput(o)) return S_FALSE;
    }
    first = false;
    p += frame;
    left -= frame;
  }
  return S_OK;
}

}  // namespace tdmb

namespace tdmb {

namespace {

// PCM in, the same PCM out.
class CDmbAudioPost final : public CTransInPlaceFilter {
 public:
  CDmbAudioPost(IUnknown* outer, HRESULT* phr)
      : CTransInPlaceFilter("Gretech Audio Filter", outer, CLSID_DmbAudioPost, phr, false) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt && *mt->Type() == MEDIATYPE_Audio && *mt->Subtype() == MEDIASUBTYPE_PCM ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Transform(IMediaSample*) override { return S_OK; }
};

}  // namespace

CUnknown* CreateDmbAudioPost(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDmbAudioPost(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace tdmb
