/*
 * Turns 16-bit PCM into MPEG audio frames inside a DirectShow graph, with one transform filter
 * class serving two encoding libraries. A constant Kind record supplies the names, pins, output
 * type and core factory, and the filter reaches the library through the Core interface. While the
 * pins connect, it checks and proposes media types. StartStreaming then opens a fresh core from
 * the connected input type and the registry settings, Receive encodes each sample, EndOfStream
 * drains what the library still holds, and StopStreaming drops the core.
 */
#include "mp2enc/mp2enc.h"

#include <lame/lame.h>
#include <twolame.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "convert/filter_support.h"
#include "dshow/transform.h"
#include "registry/reg_key.h"

namespace mp2enc {

// The range check comes before the table is read, so a stray stored code cannot index outside it:
// 4 gives 256, while 5 or -1 falls back to 192.
int BitRateOfCode(int code) {
  static constexpr int kRates[] = {128, 160, 192, 224, 256};
  return code >= 0 && code < 5 ? kRates[code] : 192;
}

namespace {

// The PCM an input type carries; false for anything the encoder does not take.
bool ParsePcm(const CMediaType* mt, WAVEFORMATEX* w) {
  // The null test has to come first, as the later terms read through the pointer. 16 bytes is a
  // WAVEFORMATEX without its trailing cbSize, so the shorter PCM format block passes too.
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
      mt->formattype != FORMAT_WaveFormatEx || !mt->Format() || mt->FormatLength() < 16)
    return false;
  std::memcpy(w, mt->Format(), 16);
  const bool rate = w->nSamplesPerSec == 48000 || w->nSamplesPerSec == 44100 || w->nSamplesPerSec == 32000;
  return w->wBitsPerSample == 16 && (w->nChannels == 1 || w->nChannels == 2) && rate;
}

// The encoding library behind the filter: 16-bit interleaved PCM in, MPEG audio frames out.
class Core {
 public:
  // The filter deletes its core through a Core pointer, so the destructor must be virtual for the
  // library handle to be closed.
  virtual ~Core() = default;
  // `mode`: 0 stereo, 1 joint stereo, 2 dual channel (mono input is always mono).
  virtual bool Open(int channels, int rate, int kbps, int mode) = 0;
  // The output room `frames` sample frames may need, and the room of the final flush.
  virtual size_t Room(int frames) const = 0;
  // Returns the number of bytes written to `out`; zero is normal while the library gathers input
  // for a full frame. `frames` counts samples per channel, not single 16-bit words.
  virtual int Encode(short* pcm, int frames, unsigned char* out, int room) = 0;
  virtual int Flush(unsigned char* out, int room) = 0;
};

class LayerTwoCore final : public Core {
 public:
  ~LayerTwoCore() override {
    if (enc_) twolame_close(&enc_);
  }
  bool Open(int channels, int rate, int kbps, int mode) override {
    // The settings below need the handle, and twolame_init_params must come after them because it
    // fixes the configuration. On failure the handle stays in enc_ for the destructor to close.
    if (!(enc_ = twolame_init())) return false;
    twolame_set_num_channels(enc_, channels);
    twolame_set_in_samplerate(enc_, rate);
    twolame_set_out_samplerate(enc_, rate);
    twolame_set_bitrate(enc_, kbps);
    twolame_set_mode(enc_, channels == 1 ? TWOLAME_MONO
                           : mode == 0   ? TWOLAME_STEREO
                           : mode == 2   ? TWOLAME_DUAL_CHANNEL
                                         : TWOLAME_JOINT_STEREO);
    return twolame_init_params(enc_) == 0;
  }
  // The densest case here, 256 kbit/s at 32 kHz, makes 32000 bytes from 32000 frames, or one byte
  // a frame. The constant part covers buffered audio and is the whole room for the flush, where
  // `frames` is 0.
  size_t Room(int frames) const override { return size_t(frames) * 2 + 8192; }  // far above what layer II makes
  int Encode(short* pcm, int frames, unsigned char* out, int room) override {
    return twolame_encode_buffer_interleaved(enc_, pcm, frames, out, room);
  }
  int Flush(unsigned char* out, int room) override { return twolame_encode_flush(enc_, out, room); }

 private:
  twolame_options* enc_ = nullptr;
};

class LayerThreeCore final : public Core {
 public:
  ~LayerThreeCore() override {
    if (enc_) lame_close(enc_);
  }
  bool Open(int channels, int rate, int kbps, int mode) override {
    if (!(enc_ = lame_init())) return false;
    channels_ = channels;
    lame_set_num_channels(enc_, channels);
    lame_set_in_samplerate(enc_, rate);
    lame_set_out_samplerate(enc_, rate);
    lame_set_brate(enc_, kbps);
    lame_set_mode(enc_, channels == 1 ? MONO : mode == 0 ? STEREO : mode == 2 ? DUAL_CHANNEL : JOINT_STEREO);
    // A plain stream of frames: no VBR tag frame to patch at the end.
    lame_set_bWriteVbrTag(enc_, 0);
    return lame_init_params(enc_) >= 0;
  }
  // For example, 1152 frames give 1440 + 7200 = 8640 bytes, and the flush, asking with 0 frames,
  // gets 7200.
  size_t Room(int frames) const override { return size_t(frames) * 5 / 4 + 7200; }  // the library's own bound
  int Encode(short* pcm, int frames, unsigned char* out, int room) override {
    // LAME's interleaved call reads left and right pairs, so mono data must go through the
    // separate-channel call, or it would read twice the samples present.
    if (channels_ == 1) return lame_encode_buffer(enc_, pcm, nullptr, frames, out, room);
    return lame_encode_buffer_interleaved(enc_, pcm, frames, out, room);
  }
  int Flush(unsigned char* out, int room) override { return lame_encode_flush(enc_, out, room); }

 private:
  lame_global_flags* enc_ = nullptr;
  int channels_ = 2;
};

// What makes one encoder filter of the family: names, pins, output type and core.
struct Kind {
  const char* name;
  const CLSID* clsid;
  const char* inPin;
  const char16_t* inPinWide;
  const char* outPin;
  const char16_t* outPinWide;
  const GUID* outSubtype;
  WORD waveTag;
  // Makes an unopened core; StartStreaming opens it once the input format is known.
  std::unique_ptr<Core> (*makeCore)();
};

const Kind kLayerTwo{"D&M MP2 Encoder(48KHz)", &CLSID_DmMp2Encoder, "Wave In", u"Wave In", "MP2 Out", u"MP2 Out",
                     &MEDIASUBTYPE_MPEG1AudioPayload, WAVE_FORMAT_MPEG, [] { return std::unique_ptr<Core>(new LayerTwoCore); }};
const Kind kLayerThree{"Velmo MP3 Encoder", &CLSID_VelmoMp3Encoder, "XForm In", u"XForm In", "XForm Out", u"XForm Out",
                       &MEDIASUBTYPE_MP3, WAVE_FORMAT_MPEGLAYER3, [] { return std::unique_ptr<Core>(new LayerThreeCore); }};

class CAudioEncoder final : public CTransformFilter {
 public:
  CAudioEncoder(const Kind& kind, IUnknown* outer, HRESULT*) : CTransformFilter(kind.name, outer, *kind.clsid), kind_(kind) {}
  ~CAudioEncoder() override { Close(); }

  CBasePin* GetPin(int n) override {
    return convert::NamedTransformPin(this, m_pInput, m_pOutput, n, kind_.inPin, kind_.inPinWide, kind_.outPin,
                                      kind_.outPinWide);
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    WAVEFORMATEX w{};
    return ParsePcm(mt, &w) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The layer II kind also accepts the MPEG1Payload subtype on its output, though GetMediaType
  // proposes just the kind's own subtype.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    WAVEFORMATEX w{};
    const bool mpeg1 = *kind_.outSubtype == MEDIASUBTYPE_MPEG1AudioPayload;
    if (!ParsePcm(in, &w) || !out || out->majortype != MEDIATYPE_Audio ||
        (out->subtype != *kind_.outSubtype && !(mpeg1 && out->subtype == MEDIASUBTYPE_MPEG1Payload)))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    WAVEFORMATEX in{};
    // The output type copies channels and sample rate from the input, so there is nothing to offer
    // until the input pin is connected.
    if (!m_pInput->IsConnected() || !ParsePcm(&m_pInput->CurrentMediaType(), &in)) return E_UNEXPECTED;
    WAVEFORMATEX w{};
    w.wFormatTag = kind_.waveTag;
    w.nChannels = in.nChannels;
    w.nSamplesPerSec = in.nSamplesPerSec;
    // Kilobits become bytes per second: 192 * 1000 / 8 = 24000.
    w.nAvgBytesPerSec = DWORD(BitRate() * 1000 / 8);
    w.nBlockAlign = 1;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(kind_.outSubtype);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
    mt->SetVariableSize();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    // Larger requests from downstream are kept; smaller ones are raised to four buffers of kOut
    // bytes. The allocator may grant something else, hence the check of the actual size at the
    // end.
    props->cBuffers = props->cBuffers > 4 ? props->cBuffers : 4;
    props->cbBuffer = props->cbBuffer > kOut ? props->cbBuffer : kOut;
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer >= kOut ? S_OK : E_FAIL;
  }

  // Closing first means a restart never carries over audio buffered in an earlier run. If opening
  // fails, enc_ is left empty, which Receive and EndOfStream both test.
  HRESULT StartStreaming() override {
    Close();
    WAVEFORMATEX in{};
    if (!ParsePcm(&m_pInput->CurrentMediaType(), &in)) return E_FAIL;
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
    const int mode = int(key.ReadDword("mp2 mode", 1));
    channels_ = in.nChannels;
    enc_ = kind_.makeCore();
    if (!enc_ || !enc_->Open(channels_, int(in.nSamplesPerSec), BitRate(), mode)) {
      Close();
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  // Replaces the base class's handling of samples because one input need not give one output: a
  // call may yield no bytes yet, or more than one buffer holds.
  HRESULT Receive(IMediaSample* sample) override {
    if (!enc_) return S_OK;
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return S_OK;
    const LONG len = sample->GetActualDataLength();
    if (len <= 0) return S_OK;
    // Rounds down to whole frames: 3000 bytes of stereo are 750 frames, and 3001 bytes also give
    // 750, the odd byte being left out of the copy.
    const int frames = int(size_t(len) / (2 * size_t(channels_)));
    // A whole-sample block of the input in 16-bit words (the sample may be unaligned).
    pcm_.resize(size_t(frames) * size_t(channels_));
    std::memcpy(pcm_.data(), p, pcm_.size() * 2);
    out_.resize(enc_->Room(frames));
    const int n = enc_->Encode(pcm_.data(), frames, out_.data(), int(out_.size()));
    return n > 0 ? Deliver(out_.data(), size_t(n)) : S_OK;
  }

  // The flushed bytes must go out before the base class passes the end of stream on, or the tail
  // of the audio would arrive after downstream had been told it was over.
  HRESULT EndOfStream() override {
    if (enc_) {
      out_.resize(enc_->Room(0));
      const int n = enc_->Flush(out_.data(), int(out_.size()));
      if (n > 0) Deliver(out_.data(), size_t(n));
    }
    return CTransformFilter::EndOfStream();
  }

 private:
  static constexpr long kOut = 65536;

  // Reads the registry anew on each call, both for the proposed type and when streaming starts.
  // The 2 passed here is itself the code for 192.
  int BitRate() const {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
    return BitRateOfCode(key.ReadInteger("mp2 bit rate code", 2));
  }

  // Spreads the bytes over as many output buffers as they need: 70000 bytes into 65536-byte
  // buffers go as 65536 and then 4464. Cuts fall where a buffer is full, not at MPEG frame
  // boundaries.
  HRESULT Deliver(const uint8_t* data, size_t size) {
    while (size > 0) {
      IMediaSample* out = nullptr;
      HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr) || !out) return hr;
      BYTE* q = nullptr;
      const size_t n = std::min(size, size_t(out->GetSize() > 0 ? out->GetSize() : 0));
      // A buffer without room must end the loop, since `size` would never shrink. Each path after
      // a buffer is obtained releases it exactly once.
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

  void Close() { enc_.reset(); }

  // Held by reference, so the Kind must outlive the filter; kLayerTwo and kLayerThree do, being
  // namespace-scope constants.
  const Kind& kind_;
  std::unique_ptr<Core> enc_;
  int channels_ = 2;
  std::vector<short> pcm_;
  std::vector<unsigned char> out_;
};

}  // namespace
}  // namespace mp2enc

namespace {
// Allocation failure gives a null return and, if `phr` is given, E_OUTOFMEMORY; on success this
// function leaves `*phr` untouched.
CUnknown* CreateAudioEncoder(const mp2enc::Kind& kind, IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) mp2enc::CAudioEncoder(kind, outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
}  // namespace

CUnknown* CreateDmMp2Encoder(IUnknown* outer, HRESULT* phr) { return CreateAudioEncoder(mp2enc::kLayerTwo, outer, phr); }
CUnknown* CreateVelmoMp3Encoder(IUnknown* outer, HRESULT* phr) {
  return CreateAudioEncoder(mp2enc::kLayerThree, outer, phr);
}
