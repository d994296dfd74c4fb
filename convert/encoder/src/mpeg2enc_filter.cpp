// The encoder filter: input pictures are converted on the streaming thread into the encoding
// core's planes; the filter's own thread encodes them and delivers the stream. The two hand
// over one picture at a time, and every filter keeps its own state.
#include "mpeg2enc/mpeg2enc_filter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "convert/filter_support.h"
#include "dshow/transform.h"
#include "mpeg2enc/encoding_core.h"
#include "mpeg2enc/frame_convert.h"
#include "registry/reg_key.h"
#include "win/debug.h"

namespace mpeg2enc {
namespace {

using vantra::registry::RegKey;

// This name prefixes the filter's log lines and failure messages, and a graph test looks for it in
// the captured debug output, so a change here has to be made there too.
constexpr const char* kName = "velmo_mpeg2enc";

// One switch for the whole process, not per filter: whichever encoder thread reaches its next
// picture consults it first. When it fires, EncodeFrame is skipped and the picture counts as
// failed.
convert::FaultSeam g_failNextPicture;

// The picture as ParseInput reads it from a media type. The height is held positive and the line
// order apart from it in bottomUp, so -480 becomes 480 lines stored top-down.
struct InputFormat {
  InputKind kind = InputKind::Yv12;
  int width = 0, height = 0;
  bool bottomUp = false;
  int rateCode = 4;
};

// The picture an input type carries; false for anything the filter does not take.
bool ParseInput(const CMediaType* mt, InputFormat* f) {
  if (!mt || mt->majortype != MEDIATYPE_Video || !mt->Format()) return false;
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME duration = 0;
  // The block length is tested before the cast, so a truncated format block is refused rather than
  // read past its end.
  if (mt->formattype == FORMAT_VideoInfo2 && mt->FormatLength() >= sizeof(VIDEOINFOHEADER2)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format());
    bmi = &v->bmiHeader, duration = v->AvgTimePerFrame;
  } else if (mt->formattype == FORMAT_VideoInfo && mt->FormatLength() >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
    bmi = &v->bmiHeader, duration = v->AvgTimePerFrame;
  } else {
    return false;
  }
  if (mt->subtype == MEDIASUBTYPE_YV12) {
    f->kind = InputKind::Yv12;
  } else if (mt->subtype == MEDIASUBTYPE_YUY2) {
    f->kind = InputKind::Yuy2;
  } else if (mt->subtype == MEDIASUBTYPE_RGB24) {
    f->kind = InputKind::Rgb24;
  } else {
    return false;
  }
  // The height is widened to 64 bits before it is negated, because the most negative 32-bit value
  // has no positive counterpart in 32 bits.
  const int64_t w = bmi->biWidth, h = bmi->biHeight < 0 ? -int64_t(bmi->biHeight) : int64_t(bmi->biHeight);
  // 4:2:0 planes need even sizes; the bound keeps every plane computation in range.
  if (w < 2 || h < 2 || w > 4096 || h > 4096 || (w & 1) || (h & 1)) return false;
  f->width = int(w), f->height = int(h);
  // Only RGB24 uses the sign of the height as line order; a YV12 or YUY2 picture is read top-down
  // whatever its sign.
  f->bottomUp = f->kind == InputKind::Rgb24 && bmi->biHeight > 0;
  f->rateCode = FrameRateCode(duration);
  return true;
}

// The streaming thread runs Receive and ConvertFrame, which fill the core's input planes and set
// pending_; the worker runs EncoderThread, which encodes, delivers and clears pending_ again.
// Whoever sees pending_ false may write the planes. A run goes from StartStreaming through any
// number of Receive calls to EndOfStream, which drains the core, and StopStreaming; StopWorker can
// cut it short at any point.
class CMpeg2VideoEncoder final : public CTransformFilter {
 public:
  CMpeg2VideoEncoder(IUnknown* outer, HRESULT*) : CTransformFilter("MPEG Video codec filter", outer, CLSID_VelmoMpeg2Encoder) {
    RegKey key(HKEY_CURRENT_USER, kSettingsKey, true);
    // Only "width" is probed. If it is stored, none of the six defaults is written, and another
    // value that is absent then reads as 0 in StartStreaming.
    if (!key.ReadDword("width")) {
      const std::pair<const char*, DWORD> defaults[] = {{"encode_mode", 1},  {"width", 352},     {"height", 240},
                                                        {"aspact_ratio", 8}, {"frame_rate", 4}, {"bit_rate", 1'080'000}};
      for (const auto& [name, v] : defaults)
        if (!key.WriteDword(name, v)) convert::FilterLog(kName, "cannot write the default \"%s\"", name);
    }
  }
  // Destroying a std::thread that is still joinable ends the process, so the worker is joined
  // before the members go.
  ~CMpeg2VideoEncoder() override { StopWorker(); }

  HRESULT CheckInputType(const CMediaType* mt) override {
    InputFormat f;
    if (!ParseInput(mt, &f)) return E_INVALIDARG;
    // The rate for the converter's settings and the input picture for the encoding core.
    RegKey settings(HKEY_CURRENT_USER, kSettingsKey, true);
    // Accepting a type has a side effect: StartStreaming reads this value back, so the last type
    // accepted here sets the encoder's rate. A frame duration of 400000 (40 ms) stores code 3, 25
    // pictures a second.
    settings.WriteDword("frame_rate", DWORD(f.rateCode));
    RegKey option(HKEY_CURRENT_USER, kOptionKey, true);
    const std::pair<const char*, int> values[] = {{"width", f.width},
                                                  {"height", f.height},
                                                  {"frame_rate", f.rateCode},
                                                  {"display_width", f.width},
                                                  {"display_height", f.height}};
    for (const auto& [name, v] : values) option.WriteDword(name, DWORD(v));
    return S_OK;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
  // The input type is parsed straight into input_, from which GetMediaType, StartStreaming and
  // ConvertFrame take the picture's size. An output type is accepted unread, since the encoder's
  // parameters come from the settings.
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    if (dir == PINDIR_INPUT && !ParseInput(mt, &input_)) return E_INVALIDARG;
    return S_OK;
  }

  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0 || position > 1) return E_INVALIDARG;
    // The block is longer than the header copied to its front; the rest goes out as zeros.
    uint8_t block[104] = {};
    VIDEOINFOHEADER v{};
    v.bmiHeader.biSize = 40;
    // These are the input picture's dimensions, not the configured encoder size, which is read
    // only when streaming starts.
    v.bmiHeader.biWidth = input_.width;
    v.bmiHeader.biHeight = input_.height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 12;
    v.bmiHeader.biCompression = make_fourcc('Y', 'V', '1', '2');
    std::memcpy(block, &v, sizeof v);
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Text);
    mt->SetSubtype(position == 0 ? &MEDIASUBTYPE_MPEG1Payload : &MEDIASUBTYPE_MPEG2_VIDEO);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(block, sizeof block);
    mt->SetSampleSize(102'400);
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    if (!alloc || !props) return E_POINTER;
    props->cBuffers = 1;
    props->cbBuffer = kOutputBuffer;
    if (props->cbAlign <= 0) props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than was asked, so the granted values decide.
    return actual.cBuffers >= 1 && actual.cbBuffer >= kOutputBuffer ? S_OK : E_INVALIDARG;
  }

  HRESULT AlterQuality(Quality) override { return S_OK; }

  // The old worker is joined first, because everything it uses is rebuilt here. The flags are
  // cleared last: a start that fails earlier leaves stop_ set by StopWorker, and Receive then
  // drops whatever arrives.
  HRESULT StartStreaming() override {
    CAutoLock l(&m_csFilter);
    StopWorker();
    RegKey key(HKEY_CURRENT_USER, kSettingsKey, false, KEY_READ);
    EncoderSettings s;
    s.encodeMode = int32_t(key.ReadDword("encode_mode", 0));
    s.width = int32_t(key.ReadDword("width", 0));
    s.height = int32_t(key.ReadDword("height", 0));
    s.aspect = int32_t(key.ReadDword("aspact_ratio", 0));
    s.frameRate = int32_t(key.ReadDword("frame_rate", 0));
    s.bitRate = int32_t(key.ReadDword("bit_rate", 0));
    params_ = FillEncoderParams(s);
    // Both sets have the input's size, not the encoder's: set1_ takes the converted picture and
    // set2_ is working space for ScaleToEncoder.
    if (!set1_.Allocate(input_.width, input_.height) || !set2_.Allocate(input_.width, input_.height)) return E_OUTOFMEMORY;
    if (!core_.Init(params_)) {
      convert::FilterLog(kName, "the encoder refuses %dx%d at %d bit/s (frame-rate code %d)", s.width, s.height,
             s.bitRate, s.frameRate);
      return E_FAIL;
    }
    std::lock_guard g(m_);
    stop_ = pending_ = drain_ = drained_ = false;
    first_ = true;
    failure_.Reset();
    return S_OK;
  }

  HRESULT StopStreaming() override {
    // The worker may be inside core_ until the join returns, so closing comes after it.
    StopWorker();
    core_.Close();
    set1_.Free();
    set2_.Free();
    return S_OK;
  }

  // Success means the picture was handed over, not that it was encoded; a failure on the worker
  // shows up as E_FAIL from a later call.
  HRESULT Receive(IMediaSample* sample) override {
    std::unique_lock l(m_);
    if (stop_ || drain_) return S_OK;  // after stop or end of stream: dropped
    // After a failure of the encoder the run has ended: nothing more is encoded.
    if (failure_.Failed()) return E_FAIL;
    // The worker starts with the first picture, so a run without pictures has no thread and
    // EndOfStream has nothing to drain.
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { EncoderThread(); });
      } catch (const std::system_error&) {
        MessageBox(nullptr, "THREAD CREATE ERROR!!!", "TEST", 0);
        return failure_.Raise(this, kName, E_FAIL, "the encoding thread could not be started");
      }
    }
    // One picture in flight: the core's planes are free once the thread has taken the last.
    done_.wait(l, [this] { return !pending_ || stop_; });
    if (stop_) return S_OK;
    // The conversion runs without the lock, so StopWorker need not wait for it. With pending_
    // false the worker is waiting and leaves the core's planes alone.
    l.unlock();
    const bool converted = ConvertFrame(sample);
    l.lock();
    if (failure_.Failed()) return E_FAIL;
    // A sample that is unreadable or too short is skipped and the run goes on; only missing planes
    // have raised a failure by now.
    if (converted) {
      pending_ = true;
      ready_.notify_all();
    }
    return S_OK;
  }

  HRESULT EndOfStream() override {
    // Every picture received is encoded and delivered before the end of the stream.
    {
      std::unique_lock l(m_);
      if (worker_.joinable() && !stop_) {
        drain_ = true;
        ready_.notify_all();
        // stop_ also ends this wait, since a stopped worker leaves its loop without setting
        // drained_.
        done_.wait(l, [this] { return drained_ || stop_; });
      }
    }
    return CTransformFilter::EndOfStream();
  }

 private:
  bool ConvertFrame(IMediaSample* sample) {
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return false;
    const size_t need = InputFrameBytes(input_.kind, input_.width, input_.height);
    if (sample->GetActualDataLength() < 0 || size_t(sample->GetActualDataLength()) < need) {
      convert::FilterLog(kName, "a sample of %ld bytes is shorter than its %zu-byte picture",
             long(sample->GetActualDataLength()), need);
      return false;
    }
    const PlaneView core = core_.Input();
    if (!core.y) {
      failure_.Raise(this, kName, E_OUTOFMEMORY, "the encoder has no planes for the next picture");
      return false;
    }
    const bool deinterlace = params_[63] == 1;
    // With equal sizes and no deinterlacing the picture goes directly into the core's planes,
    // without the detour through set1_.
    if (core.width == input_.width && core.height == input_.height && !deinterlace) {
      ConvertToYuv420(input_.kind, p, input_.bottomUp, core);
      return true;
    }
    const PlaneView one = set1_.View(input_.width, input_.height);
    ConvertToYuv420(input_.kind, p, input_.bottomUp, one);
    // Equal sizes here mean that deinterlacing is on, because the branch above has taken the other
    // case.
    if (core.width == input_.width && core.height == input_.height)
      Deinterlace(one, core);
    else
      ScaleToEncoder(one, set2_, deinterlace, core);
    return true;
  }

  void EncoderThread() {
    std::unique_lock l(m_);
    for (;;) {
      ready_.wait(l, [this] { return pending_ || drain_ || stop_; });
      // Stop is tested before pending_, so a picture still waiting at a stop is discarded.
      if (stop_) break;
      // A waiting picture goes before the drain. If both flags are set, this turn encodes the
      // picture and the next one drains the core and ends the loop.
      const bool picture = pending_;
      l.unlock();
      const bool ok = picture ? !g_failNextPicture.Fire() && core_.EncodeFrame(first_) : core_.Drain();
      if (picture) first_ = false;
      // A picture the encoder lost leaves the stream short: the run ends failed, and what the
      // encoder gave before goes out still.
      if (!ok)
        failure_.Raise(this, kName, E_FAIL, "%s",
                       picture ? "the encoder failed on a picture" : "the encoder failed at the end of the stream");
      Deliver(core_.GetEncodingData());
      l.lock();
      if (picture) {
        // Cleared only after the delivery, not once the picture is encoded: a slow receiver
        // thereby holds back Receive, and pictures cannot pile up.
        pending_ = false;
      } else {
        drained_ = true;
      }
      done_.notify_all();
      if (!picture) break;  // nothing comes after the end of the stream
    }
  }

  // The stream in output samples of at most one buffer, each a sync point without times.
  void Deliver(std::span<const uint8_t> data) {
    // With 100-byte buffers, 250 bytes would go out as 100, 100 and 50. A refused buffer or sample
    // drops the remainder without raising a failure, so a stop downstream does not count as an
    // encoder error.
    while (!data.empty()) {
      IMediaSample* out = nullptr;
      if (FAILED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || !out) return;
      BYTE* p = nullptr;
      const size_t n = std::min(data.size(), size_t(out->GetSize() > 0 ? out->GetSize() : 0));
      // A buffer without room gives n == 0; leaving here keeps the loop from turning forever on
      // data that never shrinks.
      if (FAILED(out->GetPointer(&p)) || !p || n == 0) {
        out->Release();
        return;
      }
      std::memcpy(p, data.data(), n);
      out->SetActualDataLength(long(n));
      out->SetSyncPoint(TRUE);
      out->SetTime(nullptr, nullptr);
      const HRESULT hr = m_pOutput->Deliver(out);
      out->Release();
      if (FAILED(hr)) return;
      data = data.subspan(n);
    }
  }

  void StopWorker() {
    {
      std::lock_guard g(m_);
      stop_ = true;
      ready_.notify_all();
      done_.notify_all();
    }
    // Joined outside the lock, because the worker has to take m_ once more to see stop_ and leave.
    if (worker_.joinable()) worker_.join();
  }

  InputFormat input_;
  EncoderParams params_{};
  EncodingCore core_;
  PlaneSet set1_, set2_;
  std::mutex m_;
  std::condition_variable ready_, done_;
  std::thread worker_;
  // m_ guards these flags except first_, which StartStreaming sets while no worker exists and
  // which the worker alone uses afterwards.
  bool stop_ = false, pending_ = false, drain_ = false, drained_ = false, first_ = true;
  convert::StreamFailure failure_;
};

}  // namespace
}  // namespace mpeg2enc

extern "C" void velmo_mpeg2enc_fail_next_picture(bool armed) { mpeg2enc::g_failNextPicture.Arm(armed); }

CUnknown* CreateMpeg2VideoEncoder(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) mpeg2enc::CMpeg2VideoEncoder(outer, phr);
  // The constructor leaves its result pointer untouched, so *phr changes only when the allocation
  // fails.
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}
