// The filter-graph side the audio filters share: a transform filter that hands every input
// sample to its streaming logic and delivers what that logic produces, one output buffer per
// frame, with times and, on a format change, the new output type attached; and the PCM and
// S/PDIF output types they offer.
#pragma once

#include "dshow/mediatype.h"
#include "dshow/transform.h"
#include "vantra/audiofilt/sample.h"

namespace vantra::audiofilt {

// Channels and rate of a WAVEFORMATEX format block; false when the block is missing or
// shorter than the record (such a type is refused, never read past its end).
bool ReadWaveFormat(const CMediaType* mt, int* channels, int* rate, WORD* tag = nullptr);

// The PCM output type of a speaker mode (2: 2 channels, 7: 6 channels, both extensible; 8: a
// 2-channel stream tagged Dolby AC-3 over S/PDIF, extensible when spdif_extensible) at `rate`
// with a fixed sample size of `samples_per_frame` sample frames. False for other modes.
bool MakeOutputType(int mode, int rate, int samples_per_frame, bool spdif_extensible, CMediaType* mt);

// The plain (not extensible) 16-bit stereo PCM type at `rate` with a fixed sample size of
// `samples_per_frame` sample frames. False for a rate or size of 0 or less.
bool MakeStereoPcmType(int rate, int samples_per_frame, CMediaType* mt);

class AudioTransformFilter : public CTransformFilter {
 public:
  AudioTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid, LONG buffers, LONG buffer_bytes);

  // The copying transform is not used: samples go through Receive.
  HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }
  // Accepted only when equal to one of the types GetMediaType offers.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT Receive(IMediaSample* sample) override;

 protected:
  // The streaming logic's entry for one input sample.
  virtual HRESULT OnSample(const InputSample& s) = 0;
  // The output type for a format the stream changed to (false: deliver without a type).
  virtual bool OutputTypeFor(const OutputFormat& f, CMediaType* mt) = 0;
  // What the streaming logic calls to deliver one output sample.
  bool DeliverOutput(const OutputSample& o);
  DeliverFn Deliverer() {
    return [this](const OutputSample& o) { return DeliverOutput(o); };
  }
  // Channels and rate of the connected input type (0 when unknown).
  OutputFormat InputFormat();

 private:
  LONG buffers_, buffer_bytes_;
};

}  // namespace vantra::audiofilt
