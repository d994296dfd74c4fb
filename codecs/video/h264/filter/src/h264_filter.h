// CTestTarn264DecFilter: the transform filter that feeds an H.264 elementary stream (start
// codes, or length-prefixed "AVC1") to the Tarn264 decoder in 2,048-byte chunks and delivers
// a YUY2 sample for each picture the decoder releases, stamped with the picture's own time.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "dshow/ivideodec.h"
#include "dshow/persist.h"
#include "dshow/transform.h"
#include "h264filter/h264dec.h"
#include "stream_helpers.h"
#include "tarn264/decoder_settings.h"

namespace tarn264 {

class CTestTarn264DecFilter;

// The output pin: reads the row pitch from every type it takes, and sends quality messages
// through the filter.
class CTestTarn264DecOutputPin final : public CTransformOutputPin {
 public:
  CTestTarn264DecOutputPin(CTestTarn264DecFilter* filter, HRESULT* phr);
  HRESULT QueryId(LPWSTR* Id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }

 private:
  CTestTarn264DecFilter* filter_;
};

class CTestTarn264DecFilter final : public CTransformFilter,
                                    public ISpecifyPropertyPages,
                                    public IProp,
                                    public CPersistStream,
                                    public IKsPropertySet,
                                    public IVideoDec {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  ~CTestTarn264DecFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetClassID(CLSID* pClassID) override { return CTransformFilter::GetClassID(pClassID); }

  // Transform hooks.
  CBasePin* GetPin(int n) override;
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality q) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // IVideoDec, as the live player drives the DTV decoders: the playback rate (setting 5) in
  // whole multiples of normal speed; above normal only the intra pictures are decoded, as the
  // DTV decoder's skip level does at such a rate. The other settings read what this decoder
  // is (H.264, no DXVA, YUY2, full size) and change nothing.
  HRESULT GetValue(int32_t index, int32_t* value) override;
  HRESULT SetValue(int32_t index, const int32_t* value) override;

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pPages) override;
  // IProp
  HRESULT GetDecodingMode(DWORD* mode) override;
  HRESULT SetDecodingMode(DWORD mode) override;
  HRESULT GetDeblockMode(DWORD* mode) override;
  HRESULT SetDeblockMode(DWORD mode) override;
  // Saved graphs: the two settings after the base's version word; loading takes the file.
  HRESULT WriteToStream(IStream* stream) override;
  HRESULT ReadFromStream(IStream* stream) override;
  int SizeMax() override { return 2 * 12 * sizeof(WCHAR); }
  // IKsPropertySet
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // Bytes per output row of a media type (0 when the format does not hold a bitmap header).
  static LONG PitchOf(const AM_MEDIA_TYPE& mt);
  LONG OutputPitch() const { return pitch_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  friend class CTestTarn264DecOutputPin;
  CTestTarn264DecFilter(IUnknown* outer, HRESULT* phr);

  HRESULT DecodeChunk(const uint8_t* data, int32_t length);
  HRESULT DecodeUnit(const uint8_t* au, int32_t len, int32_t hasTime, const uint32_t* time);
  HRESULT DeliverPicture();
  HRESULT ChangeOutputSize(int width, int height);
  uint32_t DropFlags() const;
  void SetFrameDuration(REFERENCE_TIME d);

  // Settings (decoding mode under the lock; the deblocking mode is read per access unit).
  std::mutex settingsLock_;
  DecoderSettings settings_;
  std::atomic<uint32_t> deblock_;

  // Stream.
  int width_ = 704, height_ = 480;
  REFERENCE_TIME frameDuration_ = 333667;
  float frameRate_ = 0;
  LONG aspectX_ = 4, aspectY_ = 3;
  std::atomic<LONG> pitch_{0};
  bool avc1_ = false;
  int nalLengthSize_ = 4;
  std::vector<uint8_t> parameterSets_;
  bool parameterSetsPending_ = false;
  std::vector<uint8_t> staging_;

  // Streaming.
  void* decoder_ = nullptr;
  REFERENCE_TIME timingDuration_ = 333667;
  REFERENCE_TIME outputTime_ = 0;
  bool inputHasTime_ = false;
  REFERENCE_TIME inputStart_ = 0;
  bool waitForSps_ = true;
  std::vector<uint8_t> gate_;  // while waiting: the last bytes of dropped samples, and the sample
  bool typeChanged_ = false;  // the next delivered sample carries the new output type
  std::atomic<REFERENCE_TIME> late_{0};
  std::atomic<int32_t> playbackRate_{1};
  Yuy2Packer packer_;  // packs each picture into its output sample
};

}  // namespace tarn264
