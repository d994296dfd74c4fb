// The MP2 audio decoder filter class around Mp2Path.
#pragma once

#include "mp2dec/mp2_path.h"
#include "mp2dec/velmo_mp2dec.h"
#include "vantra/audiofilt/audio_transform.h"

namespace mp2dec {

class Mp2Filter final : public AudioTransformFilter {
 public:
  explicit Mp2Filter(IUnknown* outer);
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT EndOfStream() override;
  // Sets the path's stop flag without taking a lock here, before the base class flushes; EndFlush
  // does its reset under m_csReceive.
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 protected:
  HRESULT OnSample(const InputSample& s) override;
  bool OutputTypeFor(const OutputFormat& f, CMediaType* mt) override;

 private:
  // Builds the type for both GetMediaType and OutputTypeFor, so the offered type and a later
  // format change differ in rate alone.
  bool PcmType(int rate, CMediaType* mt);
  Mp2Path path_;
};

}  // namespace mp2dec
