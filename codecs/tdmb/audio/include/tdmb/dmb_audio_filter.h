// The DMB audio filter ("Velmo DMB Audio"): the parser's "Audio Out" units (a DmbAudioConfig
// in front of each access unit) in, 48 kHz stereo PCM out with the units' times. The object
// types the DMB audio decoder serves are decoded; ER-BSAC keeps its timing with silence.
#pragma once

#include <vector>

#include "tdmb/dmb_audio_decoder.h"
#include "vantra/audiofilt/audio_transform.h"

namespace tdmb {

inline constexpr CLSID CLSID_VelmoDmbAudio = guid("A216F52B-FB92-4892-8217-27A1637DE7E5");
// The audio filter the DAB graph puts between the MUSICAM decoder and the renderer ("Gretech
// Audio Filter"): an outside component; this stand-in passes PCM through unchanged.
inline constexpr CLSID CLSID_DmbAudioPost = guid("7CA92689-F7AA-4067-B7EE-8693FB265085");
CUnknown* CreateDmbAudioPost(LPUNKNOWN outer, HRESULT* phr);

class CDmbAudioFilter final : public vantra::audiofilt::AudioTransformFilter {
 public:
  explicit CDmbAudioFilter(IUnknown* outer);
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override { return S_OK; }

 protected:
  HRESULT OnSample(const vantra::audiofilt::InputSample& s) override;
  bool OutputTypeFor(const vantra::audiofilt::OutputFormat& f, CMediaType* mt) override;

 private:
  DmbAudioDecoder decoder_;
  DmbAudioConfig current_{};
  bool configured_ = false;
  bool silenceNoted_ = false;
  std::vector<int16_t> pcm_;
  vantra::audiofilt::OutputStamper stamper_;
};

}  // namespace tdmb
