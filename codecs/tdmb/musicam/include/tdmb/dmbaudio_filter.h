// The dmbaudio filter class around CMusicamDecoder: bytes of the stream type in, PCM out in the
// rate of the frames (48 kHz, or 24 kHz for half-rate services, announced with the sample that
// changes it). The output connects only while a known audio renderer is in the graph.
#pragma once

#include "tdmb/dmbaudio.h"
#include "tdmb/musicam.h"
#include "vantra/audiofilt/audio_transform.h"

namespace tdmb {

class CMusicamDecoderFilter final : public vantra::audiofilt::AudioTransformFilter {
 public:
  explicit CMusicamDecoderFilter(IUnknown* outer);
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override { return S_OK; }
  HRESULT StopStreaming() override { return S_OK; }

  // The PCM type of a rate (16-bit stereo, 1152-sample frames).
  static bool PcmType(int rate, CMediaType* mt);

 protected:
  HRESULT OnSample(const vantra::audiofilt::InputSample& s) override;
  bool OutputTypeFor(const vantra::audiofilt::OutputFormat& f, CMediaType* mt) override { return PcmType(f.rate, mt); }

 private:
  CMusicamDecoder decoder_;
  vantra::audiofilt::OutputStamper stamper_;
};

}  // namespace tdmb
