// The newer audio decoder filter class ("Velmo AC3 Decoder", also served as the engine's
// MPEG-2 audio decoder): media types and IAudioDec around AudioDecoderManager.
#pragma once

#include "ac3dec/audio_decoder_manager.h"
#include "ac3dec/oska_ac3dec.h"
#include "vantra/audiofilt/audio_transform.h"

namespace ac3dec {

// A COM shell around manager_, which holds the stream type, rate and speaker mode; output types
// are built from those values whenever they are asked for.
class Ac3DecoderFilter final : public AudioTransformFilter, public IAudioDec {
 public:
  Ac3DecoderFilter(IUnknown* outer, REFCLSID clsid);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);
  static CUnknown* CreateMpeg2Audio(LPUNKNOWN outer, HRESULT* phr);

  // Accepting a type also stores its stream type and rate in the manager, so the type accepted
  // last decides what GetMediaType offers.
  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT BeginFlush() override;
  HRESULT EndOfStream() override;

  HRESULT SetAudioOutMode(int32_t mode) override;
  HRESULT GetAudioOutMode(int32_t* mode) override;
  HRESULT SetAudioFormat(int32_t format) override;
  HRESULT GetAudioFormat(int32_t* format) override;
  HRESULT SetControl(int32_t code, void* value) override;
  // Returns S_OK for an unknown code too and leaves the value untouched.
  HRESULT GetStreamInfo(int32_t code, int32_t* value) override;

  AudioDecoderManager& Manager() { return manager_; }

 protected:
  // Returns S_OK even when the manager discards the data, so muting does not stop the stream.
  HRESULT OnSample(const InputSample& s) override;
  bool OutputTypeFor(const OutputFormat& f, CMediaType* mt) override;

 private:
  AudioDecoderManager manager_;
};

}  // namespace ac3dec
