/*
 * Connects the streaming logic of the audio filters to DirectShow samples and media types. Receive
 * turns a media sample into an InputSample and calls OnSample; the derived filter's logic calls
 * DeliverOutput for each result, which copies it into a buffer from the output pin and sends it
 * on. One input can therefore yield no output or several. The type builders describe 16-bit audio
 * with a fixed sample size, and CheckTransform accepts an output type only if GetMediaType offers
 * it.
 */
#include "vantra/audiofilt/audio_transform.h"

#include <cstring>

#include "vantra/audiofilt/pcm_layout.h"

namespace vantra::audiofilt {

bool ReadWaveFormat(const CMediaType* mt, int* channels, int* rate, WORD* tag) {
  // On failure the outputs are left untouched; InputFormat relies on this to report zeros.
  if (!mt || mt->formattype != FORMAT_WaveFormatEx || !mt->Format() || mt->FormatLength() < sizeof(WAVEFORMATEX))
    return false;
  WAVEFORMATEX w;
  std::memcpy(&w, mt->Format(), sizeof w);
  *channels = w.nChannels;
  *rate = static_cast<int>(w.nSamplesPerSec);
  if (tag) *tag = w.wFormatTag;
  return true;
}

bool MakeOutputType(int mode, int rate, int samples_per_frame, bool spdif_extensible, CMediaType* mt) {
  if (rate <= 0 || samples_per_frame <= 0) return false;
  WAVEFORMATEXTENSIBLE x{};
  WAVEFORMATEX& w = x.Format;
  bool extensible = true;
  if (mode == kModeStereo || mode == kModeSurround) {
    w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.nChannels = static_cast<WORD>(ModeChannels(mode));
    // The masks name front left and right (0x3), or those plus centre, LFE and two back speakers
    // (0x3F), in the order the PCM is interleaved.
    x.dwChannelMask = mode == kModeStereo ? 0x3 : 0x3F;
  } else if (mode == kModeSpdif) {
    w.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    w.nChannels = 2;
    extensible = spdif_extensible;
    x.dwChannelMask = 0x3;
  } else {
    return false;
  }
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.nBlockAlign = static_cast<WORD>(w.nChannels * 2);
  w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
  w.wBitsPerSample = 16;
  // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds behind the 18 of WAVEFORMATEX.
  w.cbSize = extensible ? 22 : 0;
  x.wValidBitsPerSample = 16;
  x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  // WAVEFORMATEX is the first member of x, so the plain form is just its leading part.
  mt->SetFormat(reinterpret_cast<const BYTE*>(&x), extensible ? sizeof x : sizeof(WAVEFORMATEX));
  // The size of one whole frame: mode 7 with 1536 sample frames gives 12 * 1536 = 18432 bytes.
  mt->SetSampleSize(static_cast<ULONG>(w.nBlockAlign * samples_per_frame));
  mt->SetTemporalCompression(FALSE);
  return true;
}

bool MakeStereoPcmType(int rate, int samples_per_frame, CMediaType* mt) {
  if (rate <= 0 || samples_per_frame <= 0) return false;
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = 2;
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.nBlockAlign = 4;
  w.nAvgBytesPerSec = w.nSamplesPerSec * 4;
  w.wBitsPerSample = 16;
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  mt->SetSampleSize(static_cast<ULONG>(samples_per_frame) * 4);
  mt->SetTemporalCompression(FALSE);
  return true;
}

AudioTransformFilter::AudioTransformFilter(const char* name, IUnknown* outer, REFCLSID clsid, LONG buffers,
                                           LONG buffer_bytes)
    : CTransformFilter(name, outer, clsid), buffers_(buffers), buffer_bytes_(buffer_bytes) {}

HRESULT AudioTransformFilter::CheckTransform(const CMediaType*, const CMediaType* out) {
  // Offers are tried by index until GetMediaType returns something other than S_OK, so an override
  // has to end its list that way or this loop never stops.
  for (int i = 0;; ++i) {
    CMediaType offered;
    if (GetMediaType(i, &offered) != S_OK) break;
    // The sample size is compared separately, so a type for another frame length is refused even
    // if its format matches.
    if (offered == *out && offered.lSampleSize == out->lSampleSize) return S_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT AudioTransformFilter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  ALLOCATOR_PROPERTIES want = *props, got{};
  want.cBuffers = buffers_;
  want.cbBuffer = buffer_bytes_;
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, so the result is checked as
  // well.
  return got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer ? E_INVALIDARG : S_OK;
}

HRESULT AudioTransformFilter::Receive(IMediaSample* sample) {
  BYTE* p = nullptr;
  // A sample without readable data is skipped with S_OK, so the stream goes on.
  if (FAILED(sample->GetPointer(&p)) || !p) return S_OK;
  InputSample s;
  s.data = p;
  s.size = static_cast<size_t>(std::max<LONG>(0, sample->GetActualDataLength()));
  // The answer "no" is S_FALSE, which is also a success code, hence the comparison with S_OK.
  s.discontinuity = sample->IsDiscontinuity() == S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  s.has_time = sample->IsSyncPoint() == S_OK && SUCCEEDED(sample->GetTime(&start, &stop));
  s.start = start;
  s.stop = stop;
  return OnSample(s);
}

bool AudioTransformFilter::DeliverOutput(const OutputSample& o) {
  IMediaSample* out = nullptr;
  if (FAILED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || !out) return false;
  BYTE* d = nullptr;
  bool ok = false;
  // Output larger than the buffer is dropped whole, never cut short; buffer_bytes_ must cover the
  // largest frame.
  if (SUCCEEDED(out->GetPointer(&d)) && d && static_cast<LONG>(o.size) <= out->GetSize()) {
    std::memcpy(d, o.data, o.size);
    out->SetActualDataLength(static_cast<LONG>(o.size));
    if (o.has_time) {
      REFERENCE_TIME start = o.start, stop = o.stop;
      out->SetTime(&start, &stop);
    } else {
      // Delivery buffers are reused, so a time left from an earlier sample has to be cleared.
      out->SetTime(nullptr, nullptr);
    }
    out->SetSyncPoint(o.sync_point ? TRUE : FALSE);
    out->SetDiscontinuity(FALSE);
    // The new type must be on the sample before Deliver, so that the receiver sees it together
    // with the first data in that format.
    if (o.new_format) {
      CMediaType mt;
      if (OutputTypeFor(*o.new_format, &mt)) {
        out->SetMediaType(&mt);
        m_pOutput->SetMediaType(&mt);
      }
    }
    ok = m_pOutput->Deliver(out) == S_OK;
  }
  // Reached on success and failure alike once a buffer was obtained; without it the allocator
  // would run out of buffers.
  out->Release();
  return ok;
}

OutputFormat AudioTransformFilter::InputFormat() {
  OutputFormat f;
  if (m_pInput && m_pInput->IsConnected()) ReadWaveFormat(&m_pInput->CurrentMediaType(), &f.channels, &f.rate);
  return f;
}

}  // namespace vantra::audiofilt
