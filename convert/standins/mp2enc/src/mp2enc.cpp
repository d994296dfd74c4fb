#include "mp2enc/mp2enc.h"

#include <twolame.h>

#include <cstring>
#include <new>
#include <vector>

#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"
#include "registry/reg_key.h"

namespace mp2enc {

int BitRateOfCode(int code) {
  static constexpr int kRates[] = {128, 160, 192, 224, 256};
  return code >= 0 && code < 5 ? kRates[code] : 192;
}

namespace {

// The PCM an input type carries; false for anything the encoder does not take.
bool ParsePcm(const CMediaType* mt, WAVEFORMATEX* w) {
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
      mt->formattype != FORMAT_WaveFormatEx || !mt->Format() || mt->FormatLength() < 16)
    return false;
  std::memcpy(w, mt->Format(), 16);
  const bool rate = w->nSamplesPerSec == 48000 || w->nSamplesPerSec == 44100 || w->nSamplesPerSec == 32000;
  return w->wBitsPerSample == 16 && (w->nChannels == 1 || w->nChannels == 2) && rate;
}

class CMp2Encoder final : public CTransformFilter {
 public:
  CMp2Encoder(IUnknown* outer, HRESULT*) : CTransformFilter("D&M MP2 Encoder(48KHz)", outer, CLSID_DmMp2Encoder) {}
  ~CMp2Encoder() override { Close(); }

  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new (std::nothrow) CTransformInputPin("Wave In", this, &hr, u"Wave In");
      m_pOutput = m_pInput ? new (std::nothrow) CTransformOutputPin("MP2 Out", this, &hr, u"MP2 Out") : nullptr;
      if (!m_pInput || !m_pOutput || FAILED(hr)) {
        delete m_pOutput;
        delete m_pInput;
        m_pOutput = nullptr;
        m_pInput = nullptr;
        return nullptr;
      }
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    WAVEFORMATEX w{};
    return ParsePcm(mt, &w) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    WAVEFORMATEX w{};
    if (!ParsePcm(in, &w) || !out || out->majortype != MEDIATYPE_Audio ||
        (out->subtype != MEDIASUBTYPE_MPEG1AudioPayload && out->subtype != MEDIASUBTYPE_MPEG1Payload))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    WAVEFORMATEX in{};
    if (!m_pInput->IsConnected() || !ParsePcm(&m_pInput->CurrentMediaType(), &in)) return E_UNEXPECTED;
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_MPEG;
    w.nChannels = in.nChannels;
    w.nSamplesPerSec = in.nSamplesPerSec;
    w.nAvgBytesPerSec = DWORD(BitRate() * 1000 / 8);
    w.nBlockAlign = 1;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
    mt->SetVariableSize();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    props->cBuffers = props->cBuffers > 4 ? props->cBuffers : 4;
    props->cbBuffer = props->cbBuffer > kOut ? props->cbBuffer : kOut;
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer >= kOut ? S_OK : E_FAIL;
  }

  HRESULT StartStreaming() override {
    Close();
    WAVEFORMATEX in{};
    if (!ParsePcm(&m_pInput->CurrentMediaType(), &in) || !(enc_ = twolame_init())) return E_FAIL;
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
    const int mode = int(key.ReadDword("mp2 mode", 1));
    channels_ = in.nChannels;
    twolame_set_num_channels(enc_, channels_);
    twolame_set_in_samplerate(enc_, int(in.nSamplesPerSec));
    twolame_set_out_samplerate(enc_, int(in.nSamplesPerSec));
    twolame_set_bitrate(enc_, BitRate());
    twolame_set_mode(enc_, channels_ == 1   ? TWOLAME_MONO
                           : mode == 0      ? TWOLAME_STEREO
                           : mode == 2      ? TWOLAME_DUAL_CHANNEL
                                            : TWOLAME_JOINT_STEREO);
    if (twolame_init_params(enc_) != 0) {
      Close();
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* sample) override {
    if (!enc_) return S_OK;
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return S_OK;
    const LONG len = sample->GetActualDataLength();
    if (len <= 0) return S_OK;
    const int frames = int(size_t(len) / (2 * size_t(channels_)));
    // A whole-sample block of the input in 16-bit words (the sample may be unaligned).
    pcm_.resize(size_t(frames) * size_t(channels_));
    std::memcpy(pcm_.data(), p, pcm_.size() * 2);
    out_.resize(size_t(frames) * 2 + 8192);  // far above what layer II makes of them
    const int n = twolame_encode_buffer_interleaved(enc_, pcm_.data(), frames, out_.data(), int(out_.size()));
    return n > 0 ? Deliver(out_.data(), size_t(n)) : S_OK;
  }

  HRESULT EndOfStream() override {
    if (enc_) {
      out_.resize(8192);
      const int n = twolame_encode_flush(enc_, out_.data(), int(out_.size()));
      if (n > 0) Deliver(out_.data(), size_t(n));
    }
    return CTransformFilter::EndOfStream();
  }

 private:
  static constexpr long kOut = 65536;

  int BitRate() const {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
    return BitRateOfCode(key.ReadInteger("mp2 bit rate code", 2));
  }

  HRESULT Deliver(const uint8_t* data, size_t size) {
    while (size > 0) {
      IMediaSample* out = nullptr;
      HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr) || !out) return hr;
      BYTE* q = nullptr;
      const size_t n = std::min(size, size_t(out->GetSize() > 0 ? out->GetSize() : 0));
      if (FAILED(out->GetPointer(&q)) || !q || n == 0) {
        out->Release();
        return E_FAIL;
      }
      std::memcpy(q, data, n);
      out->SetActualDataLength(long(n));
      out->SetSyncPoint(TRUE);
      hr = m_pOutput->Deliver(out);
      out->Release();
      if (FAILED(hr)) return hr;
      data += n, size -= n;
    }
    return S_OK;
  }

  void Close() {
    if (enc_) twolame_close(&enc_);
    enc_ = nullptr;
  }

  twolame_options* enc_ = nullptr;
  int channels_ = 2;
  std::vector<short> pcm_;
  std::vector<unsigned char> out_;
};

}  // namespace
}  // namespace mp2enc

CUnknown* CreateDmMp2Encoder(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) mp2enc::CMp2Encoder(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
