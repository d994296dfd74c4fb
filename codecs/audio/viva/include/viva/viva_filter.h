// The VIVA audio decoder filter class and its older AC-3 build: media types, settings
// interfaces and life cycle around VivaAudioPath.
#pragma once

#include <string>

#include "ac3dec/oska_ac3dec.h"
#include "dshow/interfaces.h"
#include "vantra/audiofilt/audio_transform.h"
#include "viva/velmo_hdtv_audio.h"
#include "viva/viva_audio_path.h"

namespace viva {

// One class serves two COM objects: build_, fixed at creation, decides which settings interface a
// client can obtain and which input types are accepted. Framing, decoding and output timing belong
// to path_, and this class turns COM calls into calls on it.
class VivaFilter final : public AudioTransformFilter,
                         public IHdtvAudioControl,
                         public IAudioDec,
                         public ISpecifyPropertyPages {
 public:
  VivaFilter(VivaBuild build, IUnknown* outer, REFCLSID clsid);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  static CUnknown* CreateViva(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateOlder(LPUNKNOWN outer, HRESULT* phr);

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // Both interfaces share these.
  HRESULT SetAudioOutMode(int32_t mode) override;
  HRESULT GetAudioOutMode(int32_t* mode) override;
  HRESULT SetAudioFormat(int32_t format) override;
  HRESULT GetAudioFormat(int32_t* format) override;
  HRESULT GetStreamInfo(int32_t type, int32_t* value) override;
  HRESULT SetControl(int32_t code, int32_t value) override;  // IHdtvAudioControl
  // Differs from the overload above by the second parameter's type alone, and neither body reads
  // that value. Each interface reaches its own version, so both must stay.
  HRESULT SetControl(int32_t code, void* value) override;    // IAudioDec (older build)

  HRESULT GetPages(CAUUID* pages) override;

  // Stream information of the property page.
  std::string FormatText() const { return format_text_; }
  int InputChannels() const { return in_channels_; }
  int InputRate() const { return in_rate_; }
  VivaAudioPath& Path() { return path_; }

 protected:
  HRESULT OnSample(const InputSample& s) override;
  bool OutputTypeFor(const OutputFormat& f, CMediaType* mt) override;

 private:
  bool OfferType(int mode, int rate, CMediaType* mt);
  void ClearInfo();

  const VivaBuild build_;
  VivaAudioPath path_;
  // Written by CheckInputType when it accepts a type, and cleared when it refuses one whose major
  // type is not audio.
  std::string format_text_;
  // Taken from the offered type's format block, then overwritten by GetMediaType when
  // InputFormat() has a rate.
  int in_channels_ = 0;
  int in_rate_ = 0;
};

}  // namespace viva
