// The audio information filter class: frames through, stream information kept.
#pragma once

#include <mutex>
#include <string>

#include "audioinfo/velmo_audio_info.h"
#include "vantra/audiofilt/audio_transform.h"
#include "viva/viva_audio_path.h"

namespace audioinfo {

using namespace vantra::audiofilt;

class AudioInfoFilter final : public AudioTransformFilter, public IAudioDec, public ISpecifyPropertyPages {
 public:
  explicit AudioInfoFilter(IUnknown* outer);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // The first four methods of IAudioDec; the filter has no controls and no stream codes.
  HRESULT SetAudioOutMode(int32_t mode) override;
  HRESULT GetAudioOutMode(int32_t* mode) override;
  HRESULT SetAudioFormat(int32_t format) override;
  HRESULT GetAudioFormat(int32_t* format) override;
  HRESULT SetControl(int32_t, void*) override { return E_NOTIMPL; }
  HRESULT GetStreamInfo(int32_t, int32_t*) override { return E_NOTIMPL; }

  // The decoder page that talks IAudioDec ("Velmo AC3 Decoder PropertyPage").
  HRESULT GetPages(CAUUID* pages) override;

  // Stream information of the property page.
  std::string FormatText() const;
  int InputChannels() const;
  int InputRate() const;

 protected:
  HRESULT OnSample(const InputSample& s) override;
  bool OutputTypeFor(const OutputFormat& f, CMediaType* mt) override;

 private:
  bool FrameType(int rate, CMediaType* mt);

  viva::VivaAudioPath path_;
  mutable std::mutex info_lock_;
  std::string format_text_;
  int in_channels_ = 0;
  int in_rate_ = 0;
};

}  // namespace audioinfo
