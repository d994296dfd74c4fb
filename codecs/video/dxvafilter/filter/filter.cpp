/*
 * Takes MPEG-2 video samples and has the connected renderer's IAMVideoAccelerator decode and
 * display them. Receive feeds the assembler, ProcessPicture passes each cut picture to the
 * decoder, and DeliverShown hands finished surfaces to DisplayFrame with a sample that carries
 * their times. The decoder works through the port, and both are made by ConfigureAccelerator under
 * decoderLock_; a separate rateLock_ guards the trick-play mapping. When a sequence header changes
 * the format and no event handle is set, old pictures are drained and shown before the output is
 * renegotiated and the new picture decoded.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "com/com.h"
#include "com/factory.h"
#include "dshow/controls.h"
#include "dshow/mediatype.h"
#include "dshow/persist.h"
#include "dshow/transform.h"
#include "dshow/video_accelerator.h"
#include "dxvapin/pins.h"
#include "dxvafilter/assembler.h"
#include "dxvafilter/dxvafilter.h"
#include "dxvafilter/picture_decoder.h"
#include "win/sync.h"

namespace vantra::dxvafilter {

namespace {

// Reported to the renderer as its surface range. The minimum is also the floor for the port's
// surface count, and the maximum caps a count loaded from a stream.
constexpr int kMinSurfaces = 3, kMaxSurfaces = 5;

// Returns the one-based position in the list, so NV12 gives 3, and 0 for a format not listed.
// WriteToStream saves this code, so reordering the list would change the meaning of saved
// settings.
int SurfaceFormatCode(DWORD fourcc) {
  const char* codes[] = {"YUY2", "UYVY", "NV12", "NV21", "YV12", "IYUV", "IMC1", "IMC2", "IMC3", "IMC4"};
  for (int i = 0; i < 10; ++i) {
    DWORD c = 0;
    std::memcpy(&c, codes[i], 4);
    if (c == fourcc) return i + 1;
  }
  return 0;
}

// The decoder's port onto the renderer pin's IAMVideoAccelerator.
class PinPort final : public dxvapin::AcceleratorPinPort<AcceleratorPort> {
 public:
  PinPort(IAMVideoAccelerator* a, int surfaces, const std::array<AMVACompBufferInfo, kCompBufferTypes>& info)
      : AcceleratorPinPort(a, std::vector<AMVACompBufferInfo>(info.begin(), info.end())), surfaces_(surfaces) {}
  int surfaces() const override { return surfaces_; }
  // A control buffer is used together with a residual buffer, so the scarcer kind sets the limit:
  // 4 control and 3 residual buffers make 3 pairs.
  int pairs() const override {
    return int(std::min(info()[dxva::kBufferMacroblockControl].dwNumCompBuffers, info()[dxva::kBufferResidual].dwNumCompBuffers));
  }

 private:
  int surfaces_;
};

class CDxvaFilter;

using CDxvaInputPin = dxvapin::RateInputPin<CDxvaFilter>;
using CDxvaOutputPin = dxvapin::AcceleratorOutputPin<CDxvaFilter>;

// The filter object, called from several threads: samples arrive on the streaming thread, while
// connection changes, quality messages, rate changes and GetInfo may come from others. Neither
// mutex is recursive, so a method that takes one must not be called by code already holding it.
class CDxvaFilter final : public CTransformFilter, public CPersistStream, public IDxvaVideoDecoder {
 public:
  explicit CDxvaFilter(IUnknown* outer)
      : CTransformFilter("Oska VIVA DxVA Decoder(BDA)", outer, CLSID_VivaDxvaDecoder), CPersistStream(outer, nullptr) {}
  ~CDxvaFilter() override { port_.reset(); }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IDxvaVideoDecoder) return GetInterface(static_cast<IDxvaVideoDecoder*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetClassID(CLSID* id) override { return CTransformFilter::GetClassID(id); }

  CBasePin* GetPin(int n) override {
    CAutoLock l(&m_csFilter);
    return dxvapin::TransformPins<CDxvaInputPin, CDxvaOutputPin>(this, m_pInput, m_pOutput, u"MPEG Video", u"Video Out", n);
  }

  // Media types.
  HRESULT CheckInputType(const CMediaType* mt) override {
    // Lets the next sequence header write the resolution text again.
    resolutionWritten_ = false;
    // The size test guarantees a whole VIDEOINFOHEADER2 at the front of the format block, which is
    // the part SetMediaType and InputDuration copy.
    if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_MPEG2_VIDEO ||
        mt->formattype != FORMAT_MPEG2Video || !mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER2))
      return E_INVALIDARG;
    return S_OK;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override { return dxvapin::CheckVideoOutput(out); }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override {
    return dxvapin::TimeOnlyBuffers(alloc, prop);
  }
  // Offers mode A at position 0 and mode C at position 1, with the current size, duration and
  // aspect ratio. Asking for a type also records it in mode_, and SetMediaType later overwrites
  // that with the agreed one.
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 1) return VFW_S_NO_MORE_ITEMS;
    if (!mt) return E_POINTER;
    auto* vih = dxvapin::VideoInfo2Type(mt, pos == 0 ? DXVA_ModeMPEG2_A : DXVA_ModeMPEG2_C,
                                        {width_, height_, duration_, aspectX_, aspectY_}, 16, kFourccDxva, true);
    if (!vih) return E_OUTOFMEMORY;
    const REFERENCE_TIME in = InputDuration();
    // Bytes per picture times 8 bits times 10,000,000 units of 100 ns per second, divided by the
    // picture duration. An image of 691200 bytes at 400000 gives 138240000 bits per second. The
    // result is capped to fit the 32-bit field.
    if (in > 0) vih->dwBitRate = DWORD(std::min<int64_t>(int64_t(vih->bmiHeader.biSizeImage) * 80000000 / in, 0xFFFFFFFF));
    mode_ = pos + 1;
    fourcc_ = kFourccDxva;
    return S_OK;
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    if (dir == PINDIR_INPUT && mt && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
      // The demultiplexer's format block names the picture size when it knows it.
      VIDEOINFOHEADER2 vih;
      std::memcpy(&vih, mt->pbFormat, sizeof vih);
      // The height may be negative for a top-down image, so its magnitude is used. Size, duration
      // and aspect ratio are checked separately, and a group that is missing or out of range keeps
      // its earlier value.
      if (vih.bmiHeader.biWidth > 0 && std::abs(vih.bmiHeader.biHeight) > 0 && vih.bmiHeader.biWidth <= mpeg2::kMaxWidth &&
          std::abs(vih.bmiHeader.biHeight) <= mpeg2::kMaxHeight) {
        width_ = vih.bmiHeader.biWidth;
        height_ = std::abs(vih.bmiHeader.biHeight);
      }
      if (vih.AvgTimePerFrame > 0) duration_ = vih.AvgTimePerFrame;
      if (vih.dwPictAspectRatioX > 0 && vih.dwPictAspectRatioY > 0 && vih.dwPictAspectRatioX <= 65535 &&
          vih.dwPictAspectRatioY <= 65535) {
        aspectX_ = int(vih.dwPictAspectRatioX);
        aspectY_ = int(vih.dwPictAspectRatioY);
      }
    }
    // Any other subtype leaves the mode as it was.
    if (dir == PINDIR_OUTPUT && mt) mode_ = mt->subtype == DXVA_ModeMPEG2_C ? 2 : mt->subtype == DXVA_ModeMPEG2_A ? 1 : mode_;
    return S_OK;
  }
  HRESULT BreakConnect(PIN_DIRECTION dir) override {
    // The accelerator belongs to the renderer pin being disconnected, so the decoder and port
    // built on it go now.
    if (dir == PINDIR_OUTPUT) ReleaseAccelerator();
    return S_OK;
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pin) override {
    if (dir != PINDIR_OUTPUT) return S_OK;
    // No mode has been chosen yet, so there is no configuration list to try.
    if (!mode_) return S_FALSE;
    return ConfigureAccelerator(pin);
  }

  // The accelerator connection: buffer counts and sizes, then the first configuration row of
  // the mode the accelerator accepts.
  HRESULT ConfigureAccelerator(IPin* pin) {
    // Takes the lock itself, so the caller must not hold it. ApplyPictureSize unlocks around this
    // call for that reason.
    std::lock_guard<std::mutex> g(decoderLock_);
    // The decoder refers to the port, so it is destroyed first.
    decoder_.reset();
    port_.reset();
    if (!pin) return E_POINTER;
    IAMVideoAccelerator* a = nullptr;
    if (FAILED(pin->QueryInterface(IID_IAMVideoAccelerator, reinterpret_cast<void**>(&a))) || !a) return E_NOINTERFACE;
    const GUID mode = mode_ == 2 ? DXVA_ModeMPEG2_C : DXVA_ModeMPEG2_A;
    AMVAUncompDataInfo data{DWORD(width_), DWORD(height_), {sizeof(DDPIXELFORMAT), DDPF_FOURCC, fourcc_, 0, 0, 0, 0, 0}};
    std::array<AMVACompBufferInfo, kCompBufferTypes> info{};
    DWORD count = 0;
    // The first call, without an array, only asks for the number of buffer types; the second fills
    // an array of that size.
    HRESULT hr = a->GetCompBufferInfo(&mode, &data, &count, nullptr);
    if (SUCCEEDED(hr)) {
      std::vector<AMVACompBufferInfo> all(count);
      hr = a->GetCompBufferInfo(&mode, &data, &count, all.data());
      // The renderer may report more types than are used here; the extra ones are ignored.
      for (size_t t = 0; t < std::min<size_t>(count, kCompBufferTypes); ++t) info[t] = all[t];
    }
    // Picture parameters, macroblock control and residual data each need at least one buffer, or
    // no picture could be submitted.
    if (SUCCEEDED(hr) && (count < kCompBufferTypes || info[dxva::kBufferPictureParameters].dwNumCompBuffers < 1 ||
                          info[dxva::kBufferMacroblockControl].dwNumCompBuffers < 1 ||
                          info[dxva::kBufferResidual].dwNumCompBuffers < 1))
      hr = E_FAIL;
    if (SUCCEEDED(hr)) {
      // surfaces_ is 0 until the renderer or a loaded setting gives a count, and the port then
      // gets 3.
      auto port = std::make_unique<PinPort>(a, std::max(surfaces_, kMinSurfaces), info);
      const std::span<const int> rows = mode_ == 2 ? std::span<const int>(kModeCRows) : std::span<const int>(kModeARows);
      // Tries the rows of the chosen mode only and returns the accepted row, or a negative value
      // when there is none.
      const int row = LockConfiguration(*port, rows);
      if (row < 0) {
        hr = E_FAIL;
      } else {
        // The port moves into its member first, because the decoder keeps working through *port_
        // after this method returns.
        port_ = std::move(port);
        decoder_ = std::make_unique<PictureDecoder>(*port_, row);
      }
    }
    // Gives back the reference from QueryInterface on success and failure alike.
    a->Release();
    return hr;
  }
  void ReleaseAccelerator() {
    std::lock_guard<std::mutex> g(decoderLock_);
    decoder_.reset();
    port_.reset();
  }

  // Streaming.
  HRESULT Receive(IMediaSample* s) override {
    if (!s) return E_POINTER;
    // Repeated for each sample, since a quality message may have raised the mode in between and
    // DecideStepping filters only in mode 1.
    if (iStepping_) decodeMode_ = 1;
    BYTE* p = nullptr;
    HRESULT hr = s->GetPointer(&p);
    if (FAILED(hr)) return hr;
    const LONG n = std::max<LONG>(s->GetActualDataLength(), 0);
    // Handled before the new bytes are appended, so that data from both sides of the gap is not
    // joined into one picture.
    if (s->IsDiscontinuity() == S_OK) HandleDiscontinuity();
    std::optional<int64_t> time;
    REFERENCE_TIME t0 = 0, t1 = 0;
    // Only a sync point's time is passed on. Pictures without a time get theirs in Deliver from
    // the one shown before.
    if (s->IsSyncPoint() == S_OK && SUCCEEDED(s->GetTime(&t0, &t1))) time = t0;
    if (p && n > 0) assembler_.Append(std::span<const uint8_t>(p, size_t(n)), time);
    while (auto cut = assembler_.Next()) ProcessPicture(cut->data, cut->time);
    return S_OK;
  }
  HRESULT EndOfStream() override {
    // The picture still being collected and the newest anchor are shown before the end.
    if (auto cut = assembler_.Finish()) ProcessPicture(cut->data, cut->time);
    {
      std::lock_guard<std::mutex> g(decoderLock_);
      // The lock ends with this block because DeliverShown takes it again.
      if (decoder_) decoder_->Drain();
    }
    DeliverShown();
    ResetDecoderState();
    return CTransformFilter::EndOfStream();
  }
  // The assembler belongs to the streaming thread: EndFlush, after Receive has returned,
  // empties it.
  HRESULT BeginFlush() override { return CTransformFilter::BeginFlush(); }
  HRESULT EndFlush() override {
    ResetDecoderState();
    return CTransformFilter::EndFlush();
  }
  HRESULT StartStreaming() override {
    streaming_ = true;
    ResetDecoderState();
    // Each run starts at the top mode; AlterQuality lowers it when the renderer falls behind.
    decodeMode_ = 4;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    streaming_ = false;
    resolutionWritten_ = false;
    ResetDecoderState();
    ResetRateState();
    return S_OK;
  }
  HRESULT Stop() override {
    // Cleared before the base class stops, so pictures still being cut in Receive are dropped by
    // ProcessPicture instead of decoded.
    streaming_ = false;
    return CTransformFilter::Stop();
  }

  // Turns lateness, measured in picture durations, into a decode mode. At 333667 per picture,
  // 667334 late gives mode 3, or 2 when coming from 1; 1668335 gives 2 and 5005005 gives 1. A
  // message below two durations climbs one step, so recovery from 1 to 4 takes three messages.
  HRESULT AlterQuality(Quality q) override {
    const int64_t d = std::max<int64_t>(duration_, 1);
    if (q.Late >= 2 * d) {
      if (q.Late >= 5 * d)
        decodeMode_ = q.Late >= 15 * d ? 1 : 2;
      else
        decodeMode_ = decodeMode_ == 1 ? 2 : 3;
    } else {
      const int m = decodeMode_;
      decodeMode_ = m == 1 ? 2 : m == 2 ? 3 : 4;
    }
    return S_FALSE;
  }

  // Trick play: times map through the speed from the change's start time on.
  void SetRate(LONG rate, REFERENCE_TIME start) {
    if (rate <= 0) return;  // no speed to divide by
    std::lock_guard<std::mutex> g(rateLock_);
    rateActive_ = true;
    // A rate of 10000 is normal speed and 5000 is double speed, giving 2.0.
    speed_ = 10000.0 / double(rate);
    rateStart_ = double(start);
    // Normal speed from time zero needs no mapping, so the state returns to its defaults.
    if (speed_ == 1.0 && start == 0) {
      ResetRateStateLocked();
      return;
    }
    // Moves the base so that the old and new mappings agree at the start time. Going from normal
    // to double speed at 1000000 gives a base of -1000000: time 1000000 still maps to 1000000, and
    // 3000000 maps to 2000000.
    base_ = rateStart_ + (speed_ / previousSpeed_) * (base_ - rateStart_);
    previousSpeed_ = speed_;
  }

  // IDxvaVideoDecoder
  HRESULT GetProgressive(int* out) override {
    if (!out) return E_POINTER;
    *out = progressive_;
    return S_OK;
  }
  HRESULT ForceProgressive(int value) override {
    // From here on Deliver leaves progressive_ alone, whatever the stream says. Nothing in the
    // class clears this flag.
    forced_ = true;
    progressive_ = value;
    return S_OK;
  }
  HRESULT Reserved1(int, int) override { return S_OK; }
  HRESULT Reserved2(int, int) override { return S_OK; }
  HRESULT SetInfo(int code, void* value) override {
    // Code 5 needs no value, so it ends stepping even with a null pointer; other codes are then
    // ignored with S_OK.
    if (!value) return code == 5 ? (iStepping_ = false, steppingCounter_ = 0, S_OK) : S_OK;
    switch (code) {
      // With a handle set, ProcessPicture signals it on a format change instead of renegotiating
      // the output itself.
      case 1: event_ = *static_cast<HANDLE*>(value); break;
      case 4:
        iStepping_ = true;
        // At least 1, because DecideStepping divides by it.
        iInterval_ = std::max(1, *static_cast<int*>(value));
        steppingCounter_ = 0;
        break;
      case 5: iStepping_ = false, steppingCounter_ = 0; break;
      case 9: std::memcpy(&speedWord_, value, 4); break;
      default: break;
    }
    return S_OK;
  }
  HRESULT GetInfo(int code, char* out) override {
    if (!out) return S_OK;
    if (code == 0) {
      std::lock_guard<std::mutex> g(decoderLock_);  // the streaming thread writes the text
      // Copies the terminator too. The call carries no length, so the caller's buffer must hold
      // the whole text plus one byte.
      std::memcpy(out, resolution_.c_str(), resolution_.size() + 1);
    }
    if (code == 9) std::memcpy(out, &speedWord_, 4);
    return S_OK;
  }
  HRESULT SetStepping(int mode, int interval, int enable) override {
    steppingMode_ = mode;
    steppingInterval_ = interval;
    steppingEnable_ = enable;
    return S_OK;
  }

  // Persistence: surface format code, surfaces allocated, mode index.
  HRESULT WriteToStream(IStream* s) override {
    HRESULT hr = WriteInt(s, surfaceFormat_);
    if (SUCCEEDED(hr)) hr = WriteInt(s, surfaces_);
    if (SUCCEEDED(hr)) hr = WriteInt(s, mode_);
    return hr;
  }
  HRESULT ReadFromStream(IStream* s) override {
    HRESULT hr = S_OK;
    // Reading stops at the first failure, and the members are assigned only after all three values
    // have arrived. The order must match WriteToStream.
    const int f = ReadInt(s, hr), n = SUCCEEDED(hr) ? ReadInt(s, hr) : 0, m = SUCCEEDED(hr) ? ReadInt(s, hr) : 0;
    if (FAILED(hr)) return hr;
    surfaceFormat_ = f;
    // A stored count of 9 becomes 5, and a negative one becomes 0.
    surfaces_ = std::clamp(n, 0, kMaxSurfaces);
    mode_ = std::clamp(m, 0, 2);
    return S_OK;
  }
  // Three integers of 12 wide characters each: what is written, not less.
  int SizeMax() override { return 3 * 12 * int(sizeof(WCHAR)); }

  // The notify side of the output pin.
  HRESULT UncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) {
    // Asks the connected renderer for the formats it supports in this mode and takes the first.
    // Its code is kept in fourcc_, so a later ConfigureAccelerator describes the surfaces in that
    // format. With no formats, or 256 and more, info stays untouched.
    if (!mode || !info) return E_POINTER;
    IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
    IAMVideoAccelerator* a = nullptr;
    if (!to) return VFW_E_NOT_CONNECTED;
    HRESULT hr = to->QueryInterface(IID_IAMVideoAccelerator, reinterpret_cast<void**>(&a));
    if (FAILED(hr) || !a) return FAILED(hr) ? hr : E_NOINTERFACE;
    DWORD count = 0;
    hr = a->GetUncompFormatsSupported(mode, &count, nullptr);
    if (SUCCEEDED(hr) && count > 0 && count < 256) {
      std::vector<DDPIXELFORMAT> formats(count);
      hr = a->GetUncompFormatsSupported(mode, &count, formats.data());
      if (SUCCEEDED(hr) && count > 0) {
        info->dwMinNumSurfaces = kMinSurfaces;
        info->dwMaxNumSurfaces = kMaxSurfaces;
        info->ddUncompPixelFormat = formats[0];
        surfaceFormat_ = SurfaceFormatCode(formats[0].dwFourCC);
        fourcc_ = formats[0].dwFourCC;
      }
    }
    a->Release();
    return hr;
  }
  HRESULT SetUncompSurfaces(DWORD count) {
    // Stored for the next ConfigureAccelerator; a port that already exists keeps its count.
    surfaces_ = int(std::min<DWORD>(count, 64));
    return S_OK;
  }
  HRESULT CreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) {
    if (!mode || !size || !data) return E_POINTER;
    *data = nullptr;
    *size = sizeof(DXVA_ConnectMode);
    if (*mode == DXVA_ModeMPEG2_A) return dxvapin::ConnectModeData(*mode, 0x0A, size, data);
    if (*mode == DXVA_ModeMPEG2_C) return dxvapin::ConnectModeData(*mode, 0x0C, size, data);
    return E_INVALIDARG;
  }

 private:
  // Returns 0 when the input is not connected or its format block is too short, and GetMediaType
  // then leaves the bit rate alone.
  REFERENCE_TIME InputDuration() {
    if (!m_pInput || !m_pInput->IsConnected()) return 0;
    const CMediaType& mt = m_pInput->CurrentMediaType();
    if (!mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER2)) return 0;
    VIDEOINFOHEADER2 vih;
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    return vih.AvgTimePerFrame;
  }

  void HandleDiscontinuity() {
    bool trick;
    {
      std::lock_guard<std::mutex> g(rateLock_);
      trick = rateActive_ && speed_ != 1.0;
    }
    if (trick) {
      // During trick play discontinuities may come often, so only the first since the last reset
      // empties the assembler, and the decoder keeps its state. At normal speed each one resets
      // everything.
      if (discontinuities_++ == 0) assembler_.Clear(true);
      return;
    }
    ResetDecoderState();
  }
  // Takes decoderLock_, so it must be called without it. With lastTime_ at 0, a first picture
  // without a time starts one duration after zero.
  void ResetDecoderState() {
    lastTime_ = 0;
    discontinuities_ = 0;
    assembler_.Clear(true);
    std::lock_guard<std::mutex> g(decoderLock_);
    if (decoder_) decoder_->Reset();
  }
  void ResetRateState() {
    std::lock_guard<std::mutex> g(rateLock_);
    ResetRateStateLocked();
  }
  // The caller holds rateLock_; SetRate uses this form because it already does.
  void ResetRateStateLocked() {
    rateActive_ = false;
    speed_ = previousSpeed_ = 1.0;
    base_ = rateStart_ = 0;
  }
  REFERENCE_TIME MapTime(REFERENCE_TIME t) {
    std::lock_guard<std::mutex> g(rateLock_);
    if (!rateActive_ || speed_ == 0) return t;
    return REFERENCE_TIME((double(t) - base_) / speed_);
  }

  bool DecideStepping(int type) {
    if (!iStepping_ || decodeMode_ != 1) return true;
    if (type != mpeg2::kPictureI) return false;
    return steppingCounter_++ % iInterval_ == 0;
  }

  void ProcessPicture(std::span<const uint8_t> data, std::optional<int64_t> time) {
    if (!streaming_) {
      assembler_.Clear(false);
      return;
    }
    // A separate parser reads the headers first, so a format change is noticed before the decoder
    // sees the picture.
    mpeg2::Parser probe;
    const mpeg2::Headers h = probe.ParseHeaders(data);
    bool renegotiate = false, announce = false;
    int64_t new_duration = 0;
    {
      std::lock_guard<std::mutex> g(decoderLock_);
      if (!decoder_) return;
      // The sequence the picture belongs to: a new size, frame rate or aspect ratio renegotiates
      // first.
      if (h.sequence && probe.has_sequence() && probe.sequence().supported()) {
        const auto& seq = probe.sequence();
        if (!resolutionWritten_) {
          resolution_ = seq.resolution_text();
          resolutionWritten_ = true;
        }
        // A sequence without a usable frame duration keeps the current one and so does not count
        // as retimed.
        const int64_t d = seq.frame_duration() ? seq.frame_duration() : duration_;
        // The display aspect ratio (1:1, 4:3, 16:9; 2.21:1 and reserved codes keep the last).
        int ax = aspectX_, ay = aspectY_;
        if (seq.aspect_ratio_information >= 1 && seq.aspect_ratio_information <= 3) {
          static const int kAspect[4][2] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}};
          ax = kAspect[seq.aspect_ratio_information][0];
          ay = kAspect[seq.aspect_ratio_information][1];
        }
        const bool reshaped = ax != aspectX_ || ay != aspectY_, retimed = d != duration_;
        if (seq.width != width_ || seq.height != height_ || retimed || reshaped) {
          aspectX_ = ax;
          aspectY_ = ay;
          // A new size or frame rate is announced to the application; a new aspect ratio alone
          // only changes the renderer's type.
          announce = seq.width != width_ || seq.height != height_ || retimed;
          width_ = seq.width;
          height_ = seq.height;
          resolution_ = seq.resolution_text();
          if (event_) {
            duration_ = d;
            SetEvent(event_);
          } else {
            // The pictures of the old format are shown, at its rate, before its surfaces go.
            decoder_->Drain();
            renegotiate = true;
            // Held back until the old pictures are delivered, since Deliver computes their times
            // from duration_.
            new_duration = d;
          }
        }
      }
    }
    if (renegotiate) {
      // Runs between two locked sections because DeliverShown locks for itself.
      DeliverShown();
      std::lock_guard<std::mutex> g(decoderLock_);
      duration_ = new_duration;
      // On failure this picture is dropped. If the decoder is already gone, later pictures are
      // ignored until a new accelerator is configured.
      if (FAILED(ApplyPictureSize(announce))) return;
    }
    {
      std::lock_guard<std::mutex> g(decoderLock_);
      // Checked again, because the lock was free in between and a disconnect may have removed the
      // decoder.
      if (!decoder_) return;
      if (h.picture && !DecideStepping(probe.picture().coding_type)) return;
      decoder_->set_decode_mode(decodeMode_);
      decoder_->Decode(data, time);
    }
    DeliverShown();
  }

  // The renderer takes the new size or aspect ratio: the output type changes, the accelerator is made anew.
  // Called with the decoder lock held.
  HRESULT ApplyPictureSize(bool announce) {
    IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
    if (!to) return VFW_E_NOT_CONNECTED;
    CMediaType mt = m_pOutput->CurrentMediaType();
    if (mt.formattype != FORMAT_VideoInfo2 || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER2)) return E_INVALIDARG;
    auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat);
    // Empty rectangles stand for the whole picture, so no cropping from the old size survives.
    vih->rcSource = vih->rcTarget = RECT{0, 0, 0, 0};
    vih->dwPictAspectRatioX = DWORD(aspectX_);
    vih->dwPictAspectRatioY = DWORD(aspectY_);
    vih->dwInterlaceFlags = 0x81;
    vih->AvgTimePerFrame = duration_;
    vih->bmiHeader.biWidth = width_;
    vih->bmiHeader.biHeight = height_;
    // For 1920x1080 at 16 bits this is 4147200 bytes.
    vih->bmiHeader.biSizeImage = DWORD(width_ * height_ * vih->bmiHeader.biBitCount / 8);
    // Both are released before the renderer is asked to reconnect, as they were set up for the old
    // size.
    decoder_.reset();
    port_.reset();
    HRESULT hr = to->ReceiveConnection(m_pOutput, &mt);
    if (FAILED(hr)) return hr;
    // The pin records the new type only after the renderer has accepted it.
    m_pOutput->CurrentMediaType() = mt;
    // ConfigureAccelerator locks the same mutex. It is locked again before returning, because the
    // caller's guard will unlock it.
    decoderLock_.unlock();
    hr = ConfigureAccelerator(to);
    decoderLock_.lock();
    if (FAILED(hr)) return hr;
    // Height goes in the high word and width in the low: 1920x1080 gives 70780800.
    if (announce) NotifyEvent(EC_VIDEO_SIZE_CHANGED, LONG_PTR(height_) * 65536 + width_, 0);
    return S_OK;
  }

  // Takes one shown picture at a time under the lock and presents it without the lock, so a
  // renderer that blocks does not hold up a disconnect or GetInfo. The extra reference keeps the
  // accelerator alive if the port goes away meanwhile.
  void DeliverShown() {
    for (;;) {
      std::optional<ShownPicture> s;
      IAMVideoAccelerator* a = nullptr;
      {
        std::lock_guard<std::mutex> g(decoderLock_);
        if (!decoder_ || !port_) return;
        s = decoder_->TakeShown();
        if (!s) return;
        a = port_->accelerator();
        a->AddRef();
      }
      Deliver(*s, a);
      a->Release();
    }
  }

  void Deliver(const ShownPicture& s, IAMVideoAccelerator* a) {
    REFERENCE_TIME start;
    // A time of 0 is treated like a missing one, and the picture follows the previous one by one
    // duration.
    if (s.time && *s.time != 0) {
      start = *s.time;
    } else {
      start = lastTime_ + duration_;
    }
    // Kept before the rate mapping, so the next derived time is not mapped twice.
    lastTime_ = start;
    start = MapTime(start);
    const REFERENCE_TIME stop = start + duration_;
    IMediaSample* sample = nullptr;
    // Without a buffer this picture is skipped, but the time has already advanced for the next
    // one.
    if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) return;
    IMediaSample2* s2 = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2))) && s2) {
      AM_SAMPLE2_PROPERTIES props{};
      // The properties are read first so that the fields not changed here are written back as they
      // were.
      if (SUCCEEDED(s2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
        if (!forced_) progressive_ = s.progressive ? 1 : 0;
        props.dwTypeSpecificFlags = progressive_ ? 8 : s.top_field_first ? 4 : 0;
        s2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props));
      }
      s2->Release();
    }
    sample->SetSyncPoint(TRUE);
    REFERENCE_TIME t0 = start, t1 = stop;
    sample->SetTime(&t0, &t1);
    // The picture is named by its surface index; the sample supplies the times and flags.
    a->DisplayFrame(s.surface, sample);
    sample->Release();
  }


  // Guards port_, decoder_ and the resolution text.
  std::mutex decoderLock_;
  std::unique_ptr<PinPort> port_;
  std::unique_ptr<PictureDecoder> decoder_;
  PictureAssembler assembler_;
  // mode_ is 0 for none, 1 for mode A and 2 for mode C.
  int surfaceFormat_ = 0, surfaces_ = 0, mode_ = 0;
  int steppingMode_ = 0, steppingInterval_ = 0, steppingEnable_ = 0;
  int width_ = 720, height_ = 480;
  // In units of 100 ns; 333667 is about 29.97 pictures per second.
  int64_t duration_ = 333667;
  int aspectX_ = 16, aspectY_ = 9;
  DWORD fourcc_ = 0x32595559;  // 'YUY2' until an accelerator names its format
  std::atomic<bool> streaming_{false};
  std::atomic<int> decodeMode_{4};  // also set by quality messages from downstream
  bool iStepping_ = false;
  int iInterval_ = 1, steppingCounter_ = 0;
  HANDLE event_ = nullptr;
  uint32_t speedWord_ = 0;
  int progressive_ = 1;
  bool forced_ = false;
  bool resolutionWritten_ = false;
  std::string resolution_;
  REFERENCE_TIME lastTime_ = 0;
  int discontinuities_ = 0;
  std::mutex rateLock_;  // the rate arrives through the property set from any thread
  bool rateActive_ = false;
  // base_ is the stream time that maps to zero.
  double speed_ = 1.0, previousSpeed_ = 1.0, base_ = 0, rateStart_ = 0;
};

}  // namespace

HRESULT CreateDxvaDecoder(IUnknown* outer, REFIID riid, void** ppv) {
  return dxvapin::CreateFilter<CDxvaFilter>(outer, riid, ppv);
}

// The creation function named by the module's factory table.
CUnknown* NewDxvaDecoder(IUnknown* outer, HRESULT* phr) { return dxvapin::NewFilter<CDxvaFilter>(outer, phr); }

}  // namespace vantra::dxvafilter
