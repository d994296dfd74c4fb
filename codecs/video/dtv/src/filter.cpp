/*
 * Decodes MPEG-2 or H.264 samples into pictures for a DirectShow video renderer, in software or
 * through the renderer's DXVA accelerator. Receive feeds a video buffer, DecodeStep takes access
 * units from it and passes them to the codec container, and the two display methods time the
 * pictures and hand them on. GetMediaType and CompleteConnect settle which route a connection
 * uses, and a new stream size or a refused unit renegotiates it while running. Settings go into
 * user_ from outside and take effect when Receive finds them different from applied_. Streaming
 * must be started before samples arrive, because that opens the codec.
 */
#include "dtv/filter.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "codecload/codecload.h"
#include "com/com.h"
#include "dshow/controls.h"
#include "dshow/mediatype.h"
#include "dshow/persist.h"
#include "dshow/transform.h"
#include "dshow/video_accelerator.h"
#include "dshow/video_renderers.h"
#include "dxvaconn/dxvaconn.h"
#include "dxvapin/pins.h"
#include "registry/registry.h"
#include "vcwrap/vcwrap.h"
#include "win/debug.h"

namespace dtv {
namespace {

namespace vc = vantra::vcwrap;
namespace dc = vantra::dxvaconn;

constexpr GUID kH264Demux = guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B");
// This mode and the next are offered for H.264 at positions 5 and 6 of the enumeration, after the
// five from dc::ModeH264.
constexpr GUID kModeH264F = guid("1B81BE69-A0C7-11D3-B984-00C04F2E73C5");
constexpr GUID kModeIntelH264 = guid("70174349-D888-408A-BB1D-9E18075E5A5A");
constexpr GUID kIVMRVideoStreamControl9 = guid("D0CFE38B-93E7-4772-8957-0400C49A4485");
// A private identifier: the filter object itself, for GetDtvDecoderState.
constexpr GUID kSelf = guid("0D3C7C55-0E61-4E4B-9B64-0E6B3C4A2F17");

// Durations are in 100 ns units: 10000000 / 333667 is about 29.97 frames a second.
constexpr REFERENCE_TIME kDefaultFrame = 333667;
// Frame durations for the MPEG-2 sequence header's rate codes 1 to 8, so code c is found at index
// c - 1. Code 3 gives 400000, which is 25 frames a second.
constexpr REFERENCE_TIME kFrameRates[8] = {417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};
// Upper bound for a width or height taken from an input type or from the codec, and for the row
// width a renderer announces.
constexpr int32_t kMaxSize = 8192;

void Trace(const char* text) { OutputDebugStringA(text); }

// The FOURCC comparison is exact, so only the spellings listed here match; a mixed form such as
// "Avc1" is refused.
bool IsH264(const GUID& g) {
  if (g == kH264Demux) return true;
  for (const char* f : {"H264", "X264", "h264", "x264", "AVC1", "avc1"})
    if (g == fourcc_guid(make_fourcc(f[0], f[1], f[2], f[3]))) return true;
  return false;
}

// The settings IVideoDec reaches: written by the application thread, read by streaming.
struct UserProp {
  // Each field is atomic by itself, but the group is not: a reader can see one new value beside an
  // old one. The field order here is also the order in the saved stream.
  std::atomic<int32_t> codec_type{0}, use_dxva{1}, four_cc{0}, display_mode{0}, width{704}, height{480}, reserved{0};
};
// A plain copy: the settings the running codec was opened with.
struct AppliedProp {
  // Touched by the filter's own code only, so plain integers do. DynamicOptionPropChange compares
  // it with UserProp to find out whether the codec has to be reopened.
  int32_t codec_type = 0, use_dxva = 1, four_cc = 0, display_mode = 0, width = 704, height = 480;
};

class CVideoDecFilter;
using CInputPin = vantra::dxvapin::RateInputPin<CVideoDecFilter>;
using COutputPin = vantra::dxvapin::AcceleratorOutputPin<CVideoDecFilter>;

class CVideoDecFilter final : public CTransformFilter, public IVideoDec, public ISpecifyPropertyPages, public CPersistStream {
 public:
  explicit CVideoDecFilter(IUnknown* outer);
  ~CVideoDecFilter() override;
  bool ok() const { return ok_; }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The interfaces come from different base classes and so sit at different addresses within the
    // object; the casts pick the right one before it becomes a void pointer.
    if (riid == IID_IVideoDec) return GetInterface(static_cast<IVideoDec*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    // The pointer stored is the CVideoDecFilter itself and not one of its bases, because
    // GetDtvDecoderState casts the void pointer straight back to that class.
    if (riid == kSelf) {
      *ppv = this;
      return S_OK;  // not counted: only read by GetDtvDecoderState while the caller holds the filter
    }
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  // IPersist is reached through both the filter base and the persist stream base; this one
  // override answers for both.
  HRESULT GetClassID(CLSID* id) override { return CTransformFilter::GetClassID(id); }

  CBasePin* GetPin(int n) override {
    CAutoLock l(&m_csFilter);
    return vantra::dxvapin::TransformPins<CInputPin, COutputPin>(this, m_pInput, m_pOutput, u"In", u"Out", n);
  }

  // IVideoDec.
  HRESULT GetValue(int32_t type, int32_t* value) override;
  HRESULT SetValue(int32_t type, const int32_t* value) override;
  // ISpecifyPropertyPages.
  HRESULT GetPages(CAUUID* pages) override;
  // CPersistStream.
  HRESULT WriteToStream(IStream* stream) override;
  HRESULT ReadFromStream(IStream* stream) override;
  // Seven settings of four bytes each, as WriteToStream puts them out.
  int SizeMax() override { return 28; }

  // Media types and connection.
  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    return vantra::dxvapin::CheckVideoOutput(out);
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) override;
  HRESULT GetMediaType(int pos, CMediaType* mt) override;
  // Only the output side is recorded here. What the input type says is already taken over in
  // CheckInputType.
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override {
    if (dir == PINDIR_OUTPUT && mt) SubtypeFrom(mt->subtype);
    return S_OK;
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pin) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;

  // Streaming.
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT AlterQuality(Quality q) override;

  // Output pin's accelerator handshake and input pin's rate change.
  HRESULT UncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info);
  HRESULT SetUncompSurfaces(DWORD count);
  HRESULT CreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data);
  void SetRate(LONG rate, REFERENCE_TIME start);

  // Takes the codec lock because a reconnection may be closing or reopening the container, so a
  // caller can wait here until that is finished.
  DtvDecoderState State() {
    std::lock_guard g(codecLock_);
    return {outputKind_, container_ && container_->IsDxva() ? 1 : 0, playbackRate_.load()};
  }

 private:
  // Codec control.
  HRESULT ICodecOpen();
  HRESULT ICodecClose();
  HRESULT ICodecStart();
  HRESULT ICodecStop();

  void ValidateUserProp();
  void CopyUserToApplied();
  void ApplyDisplayMode();
  void DisplayModeRule();
  void SubtypeFrom(const GUID& subtype);
  void SetDxvaConfig();
  void GiveUpDxva();
  HRESULT BuildType(CMediaType* mt, const GUID& subtype, WORD bits, DWORD compression, bool vih2);
  HRESULT Accelerator(IPin* pin, IAMVideoAccelerator** iva, vantra::dxva::Accelerator** engine);
  // This is the test for which route is in use: ICodecOpen opens an accelerated codec exactly when
  // it holds.
  bool ConnectorConnected() { return connector_ && connector_->IsConnected(); }

  // Reconnections.
  HRESULT SwitchOutputType(CMediaType& mt);
  HRESULT FirstSoftwareType(CMediaType* mt);
  HRESULT ReconnectNonDxva();
  HRESULT ReconnectDxva();
  HRESULT DynamicModeChangeDxvaToNonDxva();
  HRESULT DynamicOptionPropChange(bool forced);

  // Decoding. A step takes the buffer's next unit (kNext), at the end of the stream also its
  // last one (kFinal), or after that the pictures the codec still holds (kDrain); it fails
  // when there is nothing left to take.
  enum class Step { kNext, kFinal, kDrain };
  HRESULT DecodeStep(Step step = Step::kNext);
  vc::AccessUnit* TakeUnit(Step step);
  void DecoderReset();
  void Discontinuity();
  REFERENCE_TIME StartTime(const vc::DecodedPicture& p);
  HRESULT DisplayPicture(const vc::DecodedPicture& p);
  int32_t NaturalPitch() const;
  HRESULT DisplayDxvaPicture(const vc::DecodedPicture& p);
  void SetFieldFlags(IMediaSample* s, const vc::DecodedPicture& p, bool software);
  void ResetRate();
  void ResetRateLocked();
  void DecodeModeFromDisplay();
  void Notify(long code, LONG_PTR a, LONG_PTR b) { NotifyEvent(code, a, b); }

  // Set as the constructor's last act. NewDtvDecoder deletes a filter that does not have it.
  bool ok_ = false;
  // Recursive because the reconnection methods hold it while they call ICodecClose and ICodecOpen,
  // which lock it again.
  std::recursive_mutex codecLock_;
  // Guards the enumeration state that GetMediaType changes from call to call. It is not recursive,
  // so nothing called from GetMediaType may lock it.
  std::mutex typeLock_;
  UserProp user_;
  AppliedProp applied_;
  // The display mode last asked for. DisplayModeRule may force user_.display_mode to 0 for a small
  // stream and needs this copy to restore it for a large one.
  std::atomic<int32_t> requestedDisplay_{0};
  int32_t codecKind_ = vc::kCodecMpeg2;
  vc::StreamInfo info_{704, 480, 1, 29.97f, 4, 3};
  REFERENCE_TIME avgTimePerFrame_ = kDefaultFrame;
  // The size offered downstream. It equals the stream size with DXVA but may be reduced or
  // user-defined in software.
  int32_t outWidth_ = 704, outHeight_ = 480;
  // restart_ makes the next GetMediaType call the start of the software list, whatever position it
  // asks for.
  bool tryDxva_ = true, restart_ = false;
  // The enumeration position that stands for entry 0 of the software list.
  int positionBase_ = 0;
  int32_t outputKind_ = kOutputVmr;
  int32_t subtype_ = vc::kOutYuy2;
  int32_t configA_ = dc::kFamilyMpeg2, configB_ = 5;
  int32_t decodeMode_ = 0, scaleMode_ = 0, deinterlace_ = 0;

  dc::IDxvaConnector* connector_ = nullptr;
  // An owned reference to the renderer's accelerator interface, released before it is replaced and
  // on disconnection.
  IAMVideoAccelerator* iva_ = nullptr;
  vc::IVCContainer* container_ = nullptr;
  vc::IVideoBuffer* buffer_ = nullptr;
  std::unique_ptr<vc::AccessUnit> endUnit_;  // the empty unit that drains the codec
  // The objects above and the close functions below live in these libraries, so the libraries must
  // be unloaded last.
  HMODULE vcwrap_ = nullptr, dxvaconn_ = nullptr;
  void (*closeContainer_)(vc::IVCContainer*) = nullptr;
  vc::CloseIVideoBufferFn closeBuffer_ = nullptr;
  void (*closeConnector_)(dc::IDxvaConnector*) = nullptr;
  std::string folder_;
  bool vista_ = true;
  bool codecOpen_ = false;
  // Set when DXVA is abandoned while running. Until the stop, or a new accelerated connection,
  // SetValue then ignores requests to change the DXVA setting.
  std::atomic<bool> fallback_{false};
  // Zero means the renderer has announced no line length, and DisplayPicture uses NaturalPitch.
  int32_t pitch_ = 0;

  // Streaming state.
  std::atomic<int32_t> skip_{0}, loopFilter_{3}, fast_{0};
  // Set through SetValue type 5 and passed to the codec. It is separate from rate_, which comes
  // from the input pin and only rescales time stamps.
  std::atomic<int32_t> playbackRate_{1};
  REFERENCE_TIME prevTime_ = 0;
  int32_t untimed_ = 0;
  // The last time given to an access unit in software H.264, from which units without a time are
  // continued. It counts only once fillSeen_ is true.
  REFERENCE_TIME fillTime_ = 0;
  bool fillSeen_ = false;
  bool infoReceived_ = false, changeNotified_ = false;
  // Written by SetFieldFlags, 1 for a whole frame and 2 for separate fields, and read afterwards
  // to choose the stop time.
  int32_t presentation_ = 1;
  std::mutex rateLock_;
  bool rateActive_ = false;
  float rate_ = 1.0f, prevRate_ = 1.0f;
  double offset_ = 0;
  // Counts discontinuities during playback at a changed rate, where only the first one empties the
  // buffer.
  int32_t discontinuities_ = 0;
  fenv_t savedEnv_{};

  // The number of filter objects alive in the process, reported in the stream-changed event.
  static std::atomic<int32_t> live_;
};

std::atomic<int32_t> CVideoDecFilter::live_{0};

// ---- construction ----

std::string OwnFolder() {
  // Finds the folder of the registered server through this filter's CLSID key. A missing key, a
  // failed read or an overlong path gives an empty string.
  HKEY key = nullptr;
  const std::string path = "CLSID\\" + guid_to_string(CLSID_DtvVideoDecoder) + "\\InprocServer32";
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char value[512] = {};
  // One byte is held back because a registry string may be stored without its terminator; the zero
  // is written after the read, at the returned size.
  DWORD size = sizeof value - 1, type = 0;
  const LONG r = RegQueryValueEx(key, "", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return {};
  value[std::min<size_t>(size, sizeof value - 1)] = 0;
  std::string folder = std::filesystem::path(value).parent_path().string();
  if (folder.empty() || folder.size() > 254) return {};
  return folder + "/";
}

// Any early return leaves ok_ false. The destructor copes with a half-built object because the
// pointers start as null and are tested there.
CVideoDecFilter::CVideoDecFilter(IUnknown* outer)
    : CTransformFilter("Oska DTV Video Decoder", outer, CLSID_DtvVideoDecoder), CPersistStream(outer, nullptr) {
  ++live_;
  if (!GetPin(0)) return;
  vista_ = vantra::codecload::IsWindowsVistaOrLater() != 0;
  folder_ = OwnFolder();
  container_ = vantra::codecload::LoadCodecLibrary<vc::IVCContainer>(
      &vcwrap_, (folder_ + "kx_vcwrap.dll").c_str(), &closeContainer_, "CreateIVCContainer", "CloseIVCContainer");
  if (!container_) {
    Trace("!! failed : CreateIVCContainer()\n");
    return;
  }
  // The buffer functions are exported by the same library as the container, so they can be looked
  // up only after that one has loaded.
  auto create = reinterpret_cast<vc::CreateIVideoBufferFn>(GetProcAddress(vcwrap_, "CreateIVideoBuffer"));
  closeBuffer_ = reinterpret_cast<vc::CloseIVideoBufferFn>(GetProcAddress(vcwrap_, "CloseIVideoBuffer"));
  if (!create || !closeBuffer_ || !(buffer_ = create())) return;
  // The connector is optional: without it the filter still works, and GetMediaType keeps tryDxva_
  // false so that only software types are offered.
  connector_ = vantra::codecload::LoadCodecLibrary<dc::IDxvaConnector>(
      &dxvaconn_, (folder_ + "kx_dxvaconn.dll").c_str(), &closeConnector_, "CreateIDxvaConnector", "CloseIDxvaConnector");
  if (!connector_) vantra::codecload::FreeCodecLibrary(&dxvaconn_);
  ValidateUserProp();
  // Copied after validation, so applied_ starts equal to user_ and the first sample does not
  // trigger a needless reopening.
  CopyUserToApplied();
  requestedDisplay_ = user_.display_mode.load();
  ok_ = true;
}

CVideoDecFilter::~CVideoDecFilter() {
  // The order matters: the buffer goes before the library that holds its close function, and the
  // container is shut down before the connector it was initialised with is disconnected.
  if (buffer_ && closeBuffer_) closeBuffer_(buffer_);
  if (container_) {
    container_->Deinit();
    container_->Close();
  }
  vantra::codecload::UnloadCodecLibrary(&vcwrap_, container_, closeContainer_);
  if (connector_ && connector_->IsConnected()) connector_->Disconnect();
  vantra::codecload::UnloadCodecLibrary(&dxvaconn_, connector_, closeConnector_);
  if (iva_) iva_->Release();
  int32_t n = live_.load();
  // Decrements without going below zero. When another thread changes the counter first, the failed
  // exchange reloads n and the test is made again.
  while (n > 0 && !live_.compare_exchange_weak(n, n - 1)) {
  }
}

// ---- settings ----

HRESULT CVideoDecFilter::GetValue(int32_t type, int32_t* value) {
  // A null pointer or an unknown type is not an error: the call succeeds and writes nothing.
  if (!value) return S_OK;
  switch (type) {
    case 0: *value = user_.codec_type; break;
    case 1: *value = user_.use_dxva; break;
    case 2: *value = user_.four_cc; break;
    case 3: *value = user_.display_mode; break;
    default: break;
  }
  return S_OK;
}

// Stores the setting only; the running codec is untouched until the next Receive calls
// DynamicOptionPropChange. A new codec_type is not compared there and acts when types are next
// negotiated.
HRESULT CVideoDecFilter::SetValue(int32_t type, const int32_t* value) {
  if (!value) return S_OK;
  const int32_t v = *value;
  switch (type) {
    // Out of range falls back to 0, so 5 becomes 0. The DXVA switch is clamped instead, so 5
    // becomes 1.
    case 0: user_.codec_type = v < 0 || v > 2 ? 0 : v; break;
    case 1:
      // After a fallback in this run the software mode stays until the next stop.
      if (!fallback_) user_.use_dxva = std::clamp(v, 0, 1);
      break;
    case 2: user_.four_cc = v < 0 || v > 3 ? 0 : v; break;
    case 3:
      user_.display_mode = v < 0 || v > 3 ? 0 : v;
      requestedDisplay_ = user_.display_mode.load();
      break;
    // Returns before the dirty mark, since the playback speed is not among the saved settings.
    case 5: playbackRate_ = v; return S_OK;
    default: return S_OK;
  }
  SetDirty(TRUE);
  return S_OK;
}

HRESULT CVideoDecFilter::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 1;
  // The caller frees this array, so it must come from the task allocator. On failure the count
  // goes back to 0 so that nobody walks a missing array.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->pElems[0] = CLSID_DtvVideoDecoderPage;
  return S_OK;
}

HRESULT CVideoDecFilter::WriteToStream(IStream* stream) {
  // The layout is fixed: seven little-endian words in this order, whatever the host's byte order.
  // A width of 704 is written as C0 02 00 00. ReadFromStream relies on the same order.
  const int32_t words[7] = {user_.codec_type, user_.use_dxva, user_.four_cc, user_.display_mode,
                            user_.width,      user_.height,   user_.reserved};
  for (int32_t w : words) {
    uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(uint32_t(w) >> 24)};
    const HRESULT hr = stream->Write(b, 4, nullptr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CVideoDecFilter::ReadFromStream(IStream* stream) {
  std::atomic<int32_t>* fields[7] = {&user_.codec_type, &user_.use_dxva, &user_.four_cc, &user_.display_mode,
                                     &user_.width,      &user_.height,   &user_.reserved};
  for (auto* f : fields) {
    uint8_t b[4] = {};
    ULONG got = 0;
    const HRESULT hr = stream->Read(b, 4, &got);
    if (FAILED(hr)) return hr;
    // A short read is a failure even when the stream itself reports success. Fields read before it
    // keep their new values.
    if (got != 4) return E_FAIL;
    *f = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  requestedDisplay_ = user_.display_mode.load();
  return S_OK;
}

void CVideoDecFilter::ValidateUserProp() {
  if (user_.codec_type < 0 || user_.codec_type > 2) user_.codec_type = 0;
  user_.use_dxva = std::clamp(user_.use_dxva.load(), 0, 1);
  // With DXVA on, the remaining settings are left unchecked, because ApplyDisplayMode then uses
  // the stream size and ignores them.
  if (user_.use_dxva == 1) return;
  if (user_.four_cc < 0 || user_.four_cc > 3) user_.four_cc = 0;
  if (user_.display_mode < 0 || user_.display_mode > 3) user_.display_mode = 0;
  // An unusable width is replaced by the current output width and the custom size is switched off.
  // A saved width of 8, for instance, becomes 704 on a new filter, with display mode 0.
  if (user_.width < 16 || user_.width > 2048) {
    user_.display_mode = 0;
    user_.width = outWidth_;
  }
  if (user_.height < 16 || user_.height > 2048) {
    user_.display_mode = 0;
    user_.height = outHeight_;
  }
}

void CVideoDecFilter::CopyUserToApplied() {
  applied_ = {user_.codec_type, user_.use_dxva, user_.four_cc, user_.display_mode, user_.width, user_.height};
}

void CVideoDecFilter::ApplyDisplayMode() {
  if (user_.use_dxva) {
    outWidth_ = info_.width;
    outHeight_ = info_.height;
    return;
  }
  // For a 1920x1080 stream, mode 1 gives 960x1080, mode 2 gives 960x540, and mode 3 gives the
  // user's own size.
  switch (user_.display_mode) {
    case 1: outWidth_ = info_.width / 2, outHeight_ = info_.height; break;
    case 2: outWidth_ = info_.width / 2, outHeight_ = info_.height / 2; break;
    case 3: outWidth_ = user_.width, outHeight_ = user_.height; break;
    default: outWidth_ = info_.width, outHeight_ = info_.height; break;
  }
}

// Reduced sizes are for HD streams: a standard-definition stream shows at full size, and an HD
// stream gets back what the user asked for.
void CVideoDecFilter::DisplayModeRule() {
  if (info_.width < 1280) {
    const int32_t d = user_.display_mode;
    // Mode 3 is spared because it names an explicit size. A 720-wide stream with mode 2 drops to
    // mode 0, and the next stream at least 1280 wide gets mode 2 back.
    if (d != 0 && d != 3) user_.display_mode = 0;
  } else {
    user_.display_mode = requestedDisplay_.load();
  }
}

void CVideoDecFilter::SubtypeFrom(const GUID& s) {
  // A subtype not listed, such as a DXVA mode, leaves subtype_ unchanged.
  if (s == MEDIASUBTYPE_YUY2) subtype_ = vc::kOutYuy2;
  else if (s == MEDIASUBTYPE_YV12) subtype_ = vc::kOutYv12;
  else if (s == MEDIASUBTYPE_RGB24) subtype_ = vc::kOutRgb24;
  else if (s == MEDIASUBTYPE_RGB32) subtype_ = vc::kOutRgb32;
  else if (s == MEDIASUBTYPE_ARGB32) subtype_ = vc::kOutArgb32;
  else if (s == MEDIASUBTYPE_RGB565) subtype_ = vc::kOutRgb565;
  else if (s == MEDIASUBTYPE_RGB555) subtype_ = vc::kOutRgb555;
}

void CVideoDecFilter::SetDxvaConfig() {
  // This has to reach the connector before it is connected, which is why position 0 of the
  // enumeration and ReconnectDxva both call it first.
  configA_ = codecKind_ == vc::kCodecH264 ? dc::kFamilyH264 : dc::kFamilyMpeg2;
  configB_ = codecKind_ == vc::kCodecH264 ? 16 : 5;
  if (connector_) connector_->SetDxvaConfig(configA_, configB_);
}

// DXVA is given up for this connection: the type enumeration goes on with the software list.
void CVideoDecFilter::GiveUpDxva() {
  tryDxva_ = false;
  // Clearing tryDxva_ alone would not last: GetMediaType works it out again from this setting at
  // position 0.
  user_.use_dxva = 0;
  // If the failure came after position 1, the renderer's next request, position 2, becomes entry 0
  // of the software list.
  restart_ = true;
}

// ---- media types ----

HRESULT CVideoDecFilter::CheckInputType(const CMediaType* mt) {
  // Besides judging the type, this takes the codec kind, size, frame time and aspect ratio from
  // it. A known subtype whose format block cannot be used is still accepted, and the earlier
  // values stay.
  if (!mt || mt->majortype != MEDIATYPE_Video) return E_INVALIDARG;
  int32_t kind;
  if (IsH264(mt->subtype)) kind = vc::kCodecH264;
  else if (mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO) kind = vc::kCodecMpeg2;
  else return E_INVALIDARG;
  const int32_t ct = user_.codec_type;
  // A codec_type of 1 admits only MPEG-2, 2 admits only H.264, and 0 admits both.
  if ((ct == 1 && kind == vc::kCodecH264) || (ct == 2 && kind == vc::kCodecMpeg2)) return E_INVALIDARG;
  codecKind_ = kind;
  const BYTE* f = mt->pbFormat;
  auto setSize = [&](LONG w, LONG h) {
    // A negative height marks a top-down bitmap; only its magnitude is the picture height.
    h = h < 0 ? -h : h;
    // Sizes outside what a picture can be keep the current stream size.
    if (w > 0 && h > 0 && w <= kMaxSize && h <= kMaxSize) info_.width = w, info_.height = h;
  };
  auto setRate = [&](REFERENCE_TIME avg) {
    // A missing or negative duration becomes the default. With 400000 the rate works out at 25
    // frames a second.
    avgTimePerFrame_ = avg > 0 ? avg : kDefaultFrame;
    info_.frame_rate = float(10000000.0 / double(avgTimePerFrame_));
  };
  if (mt->formattype == FORMAT_VideoInfo && f && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER v;
    std::memcpy(&v, f, sizeof v);
    setSize(v.bmiHeader.biWidth, v.bmiHeader.biHeight);
    setRate(v.AvgTimePerFrame);
    info_.aspect_x = 4, info_.aspect_y = 3;
  } else if (mt->formattype == FORMAT_VideoInfo2 && f && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    VIDEOINFOHEADER2 v;
    std::memcpy(&v, f, sizeof v);
    setSize(v.bmiHeader.biWidth, v.bmiHeader.biHeight);
    setRate(v.AvgTimePerFrame);
    if (v.dwPictAspectRatioX && v.dwPictAspectRatioY && v.dwPictAspectRatioX < 65536 && v.dwPictAspectRatioY < 65536)
      info_.aspect_x = int32_t(v.dwPictAspectRatioX), info_.aspect_y = int32_t(v.dwPictAspectRatioY);
  } else if (mt->formattype == FORMAT_MPEG2Video && kind == vc::kCodecMpeg2 && f) {
    // MPEG2VIDEOINFO ends in a sequence header of variable length, so only the part before it is
    // copied. Checking that this part fits first also keeps the later subtraction from cbFormat
    // from wrapping below zero.
    const size_t head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    if (mt->cbFormat < head) return S_OK;
    MPEG2VIDEOINFO m;
    std::memcpy(&m, f, head);
    // The sequence header must lie inside the format block.
    if (m.cbSequenceHeader > mt->cbFormat - head || m.cbSequenceHeader < 11) return S_OK;
    const uint8_t* s = f + head;
    if (s[0] != 0 || s[1] != 0 || s[2] != 1 || s[3] != 0xB3) return S_OK;
    // Width and height are packed as 12 bits each after the start code. The bytes 2D 01 E0 give
    // 0x2D0 = 720 and 0x1E0 = 480.
    const int w = s[4] << 4 | s[5] >> 4, h = (s[5] & 0xF) << 8 | s[6];
    if (!w || !h) return S_OK;
    info_.width = w;
    // Rounded up to whole macroblock rows of 16 lines, so 1080 becomes 1088.
    info_.height = (h + 15) & ~15;
    const int aspect = s[7] >> 4, rate = s[7] & 0xF;
    static const int32_t kAspect[5][2] = {{4, 3}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};
    // Codes outside 1 to 4 use entry 0, which is 4:3; code 3 gives 16:9.
    const int a = aspect >= 1 && aspect <= 4 ? aspect : 0;
    info_.aspect_x = kAspect[a][0], info_.aspect_y = kAspect[a][1];
    // An unknown rate code keeps the frame time already in force.
    setRate(rate >= 1 && rate <= 8 ? kFrameRates[rate - 1] : avgTimePerFrame_);
  }
  return S_OK;
}

HRESULT CVideoDecFilter::BuildType(CMediaType* mt, const GUID& subtype, WORD bits, DWORD compression, bool vih2) {
  // Refuses to describe a picture without a size; the arithmetic below counts on positive values.
  if (info_.width <= 0 || info_.height <= 0 || outWidth_ <= 0 || outHeight_ <= 0) return E_FAIL;
  // Rows are rounded up to four bytes: 710 pixels at 24 bits are 2130 bytes and take 2132. The
  // 64-bit type keeps the product from overflowing.
  const int64_t image = (int64_t(bits) * outWidth_ + 31) / 32 * 4 * outHeight_;
  BITMAPINFOHEADER* bmi;
  // Only the larger header has room for the interlace flags and the aspect ratio, so the smaller
  // one carries neither.
  if (vih2) {
    auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
    if (!v) return E_OUTOFMEMORY;
    std::memset(v, 0, sizeof *v);
    v->rcSource = v->rcTarget = RECT{0, 0, outWidth_, outHeight_};
    v->dwInterlaceFlags = 0x81;
    v->dwPictAspectRatioX = DWORD(info_.aspect_x);
    v->dwPictAspectRatioY = DWORD(info_.aspect_y);
    bmi = &v->bmiHeader;
  } else {
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!v) return E_OUTOFMEMORY;
    std::memset(v, 0, sizeof *v);
    v->rcSource = v->rcTarget = RECT{0, 0, outWidth_, outHeight_};
    bmi = &v->bmiHeader;
  }
  bmi->biSize = 40;
  bmi->biWidth = outWidth_;
  bmi->biHeight = outHeight_;
  bmi->biPlanes = 1;
  bmi->biBitCount = bits;
  bmi->biCompression = compression;
  bmi->biSizeImage = DWORD(image);
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&subtype);
  mt->SetFormatType(vih2 ? &FORMAT_VideoInfo2 : &FORMAT_VideoInfo);
  mt->SetTemporalCompression(TRUE);
  mt->SetSampleSize(ULONG(image));
  return S_OK;
}

// Lists the output types one position at a time and keeps state between calls. With DXVA, MPEG-2
// has four entries of its own. H.264 offers accelerator modes at positions 0 to 6, and position 7
// turns into entry 0 of the software list, position 8 into entry 1, and so on.
HRESULT CVideoDecFilter::GetMediaType(int pos, CMediaType* mt) {
  std::lock_guard g(typeLock_);
  if (pos < 0) return E_INVALIDARG;
  if (!mt) return E_POINTER;
  const int32_t ct = user_.codec_type;
  if ((ct == 1 && codecKind_ == vc::kCodecH264) || (ct == 2 && codecKind_ == vc::kCodecMpeg2)) return E_FAIL;
  if (!connector_) tryDxva_ = false;
  // A failed accelerator attempt came before this call: the position asked for now becomes the
  // start of the software list.
  if (restart_) {
    positionBase_ = pos;
    restart_ = false;
  } else if (pos == 0) {
    positionBase_ = 0;
  }
  int rel = pos - positionBase_;
  // Position 0 starts a new enumeration, so the settings are checked again and the choice between
  // DXVA and software is made afresh.
  if (pos == 0) {
    ValidateUserProp();
    tryDxva_ = user_.use_dxva != 0 && connector_;
    if (tryDxva_) SetDxvaConfig();
  }
  // Accelerated pictures keep the size of the stream; reduced and custom sizes exist only in
  // software.
  if (tryDxva_) {
    outWidth_ = info_.width;
    outHeight_ = info_.height;
  } else {
    ApplyDisplayMode();
  }
  struct Entry {
    GUID subtype;
    WORD bits;
    DWORD compression;
    bool vih2;
  };
  if (tryDxva_) {
    static const Entry kMpeg2[] = {{DXVA_ModeMPEG2_A, 12, kFourccDxva, true},
                                   {DXVA_ModeMPEG2_C, 12, kFourccDxva, true},
                                   {MEDIASUBTYPE_YUY2, 16, make_fourcc('Y', 'U', 'Y', '2'), true},
                                   {MEDIASUBTYPE_YV12, 16, make_fourcc('Y', 'V', '1', '2'), true}};
    if (codecKind_ == vc::kCodecMpeg2) {
      if (pos >= int(std::size(kMpeg2))) return VFW_S_NO_MORE_ITEMS;
      const Entry& e = kMpeg2[pos];
      return BuildType(mt, e.subtype, e.bits, e.compression, e.vih2);
    }
    if (pos < 7) {
      GUID mode = pos < 5 ? dc::ModeH264(pos) : pos == 5 ? kModeH264F : kModeIntelH264;
      return BuildType(mt, mode, 12, kFourccDxva, true);
    }
    // A renderer that took none of the accelerator modes gets the software types next.
    GiveUpDxva();
    // GiveUpDxva has just asked for a restart, but this very call already is the restart. Left
    // set, the flag would make the next position offer the first software type a second time.
    restart_ = false;
    positionBase_ = pos;
    rel = 0;
    ApplyDisplayMode();
  }
  static const Entry kAuto[] = {{MEDIASUBTYPE_YUY2, 16, make_fourcc('Y', 'U', 'Y', '2'), true},
                                {MEDIASUBTYPE_YV12, 16, make_fourcc('Y', 'V', '1', '2'), true},
                                {MEDIASUBTYPE_RGB24, 24, 0, false},
                                {MEDIASUBTYPE_RGB32, 32, 0, false},
                                {MEDIASUBTYPE_ARGB32, 32, 0, false},
                                {MEDIASUBTYPE_RGB565, 16, 0, false},
                                {MEDIASUBTYPE_RGB555, 16, 0, false}};
  const Entry* list = kAuto;
  int count = 7;
  // Narrows the software list: 1 leaves YUY2, 2 leaves YV12, 3 leaves the five RGB types, and 0
  // keeps all seven. With 3, entry 1 is RGB32.
  switch (user_.four_cc) {
    case 1: count = 1; break;
    case 2: list = kAuto + 1, count = 1; break;
    case 3: list = kAuto + 2, count = 5; break;
    default: break;
  }
  // A position below the base gives a negative index, for example position 2 after the base has
  // moved to 7, and ends the list like one past its end.
  if (rel < 0 || rel >= count) return VFW_S_NO_MORE_ITEMS;
  const Entry& e = list[rel];
  return BuildType(mt, e.subtype, e.bits, e.compression, e.vih2);
}

HRESULT CVideoDecFilter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* prop) {
  if (!alloc || !prop) return E_POINTER;
  prop->cBuffers = 1;
  // Room for an HD picture from the start: a size change while running reuses the buffer, as
  // the renderer may still hold it when the new type comes.
  const CMediaType& mt = m_pOutput->CurrentMediaType();
  // Sixteen bits is the floor, also for 12-bit accelerator types. That makes the smallest buffer
  // 1920 * 1088 * 2 = 4177920 bytes, far above the 675840 a 704x480 YUY2 picture needs.
  WORD bits = 16;
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    bits = std::max<WORD>(bits, reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader.biBitCount);
  else if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    bits = std::max<WORD>(bits, reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biBitCount);
  prop->cbBuffer = LONG(std::max<ULONG>(mt.GetSampleSize(), ULONG(1920 * 1088 * bits / 8)));
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = alloc->SetProperties(prop, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked for, so the actual values decide.
  return actual.cBuffers < 1 || actual.cbBuffer < prop->cbBuffer ? E_INVALIDARG : S_OK;
}

// The renderer pin's accelerator and the platform accelerator behind it.
HRESULT CVideoDecFilter::Accelerator(IPin* pin, IAMVideoAccelerator** iva, vantra::dxva::Accelerator** engine) {
  *iva = nullptr;
  *engine = nullptr;
  // On success the caller owns the reference in iva. If the engine cannot be had, that reference
  // is released again, so a failed call leaves nothing for the caller to free.
  HRESULT hr = pin->QueryInterface(IID_IAMVideoAccelerator, reinterpret_cast<void**>(iva));
  if (FAILED(hr) || !*iva) return FAILED(hr) ? hr : E_NOINTERFACE;
  IAcceleratorEngine* e = nullptr;
  hr = pin->QueryInterface(IID_IAcceleratorEngine, reinterpret_cast<void**>(&e));
  if (SUCCEEDED(hr) && e) {
    hr = e->GetEngine(engine);
    e->Release();
  }
  if (FAILED(hr) || !*engine) {
    (*iva)->Release();
    *iva = nullptr;
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  return S_OK;
}

// Runs for the output side only: it classifies the renderer, connects the accelerator if one is
// wanted, and records the agreed subtype. An error returned here makes the connection attempt
// fail.
HRESULT CVideoDecFilter::CompleteConnect(PIN_DIRECTION dir, IPin* pin) {
  if (dir != PINDIR_OUTPUT) return S_OK;
  Trace("+ CompleteConnect()\n");
  if (!connector_) tryDxva_ = false;
  outputKind_ = kOutputVmr;
  if (!pin) return E_FAIL;
  PIN_INFO pi{};
  if (SUCCEEDED(pin->QueryPinInfo(&pi))) {
    // QueryPinInfo returns the owning filter with a reference added, which must be given back.
    if (pi.pFilter) pi.pFilter->Release();
    if (std::char_traits<char16_t>::compare(pi.achName, u"EVR", 3) == 0) outputKind_ = kOutputEvr;
  }
  if (outputKind_ != kOutputEvr) {
    // These tests run in order and the later one wins: a pin that answers both counts as the
    // overlay mixer.
    IUnknown* u = nullptr;
    if (SUCCEEDED(pin->QueryInterface(kIVMRVideoStreamControl9, reinterpret_cast<void**>(&u))) && u) {
      u->Release();
      outputKind_ = kOutputVmr9;
    }
    u = nullptr;
    if (SUCCEEDED(pin->QueryInterface(IID_IMixerPinConfig2, reinterpret_cast<void**>(&u))) && u) {
      u->Release();
      outputKind_ = kOutputOverlayMixer;
    }
  }
  HRESULT result = S_OK;
  if (tryDxva_) {
    std::lock_guard g(codecLock_);
    if (iva_) iva_->Release();
    iva_ = nullptr;
    vantra::dxva::Accelerator* engine = nullptr;
    HRESULT hr = Accelerator(pin, &iva_, &engine);
    if (FAILED(hr)) {
      // The attempt fails with this error, but the next type request is then answered from the
      // software list.
      GiveUpDxva();
      return hr;
    }
    hr = connector_->Connect(engine, info_.width, info_.height);
    if (FAILED(hr)) {
      Trace("!! failed : m_pIDxvaConnector->Connect()\n");
      iva_->Release();
      iva_ = nullptr;
      GiveUpDxva();
      return hr;
    }
    // A fresh accelerated connection ends an earlier fallback, so SetValue accepts the DXVA
    // setting again.
    fallback_ = false;
    result = hr;
  }
  if (!tryDxva_ && outputKind_ == kOutputOverlayMixer) {
    // The overlay mixer takes only accelerator surfaces from this filter.
    Notify(EC_VIDEO_CONNECTION_FAILED, outputKind_, 0);
    return E_FAIL;
  }
  // The type is read back from the renderer's pin, so subtype_ follows what was really agreed. The
  // format block inside it is the caller's to free.
  AM_MEDIA_TYPE mt{};
  if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
    SubtypeFrom(mt.subtype);
    FreeMediaType(mt);
  }
  CopyUserToApplied();
  return result;
}

HRESULT CVideoDecFilter::BreakConnect(PIN_DIRECTION dir) {
  if (dir != PINDIR_OUTPUT) return S_OK;
  std::lock_guard g(codecLock_);
  // The connector lets go of the accelerator before this filter drops its own reference. Null
  // tests make the call harmless when there is nothing to undo.
  if (ConnectorConnected()) connector_->Disconnect();
  if (iva_) iva_->Release();
  iva_ = nullptr;
  return S_OK;
}

HRESULT CVideoDecFilter::UncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) {
  if (!connector_) return E_FAIL;
  if (!mode || !info) return E_POINTER;
  // GetConnected returns the pin without adding a reference, so it is not released here.
  IPin* to = m_pOutput ? m_pOutput->GetConnected() : nullptr;
  if (!to) return VFW_E_NOT_CONNECTED;
  // The renderer asks before it has made its accelerator: the connector answers from the
  // configuration then.
  vantra::dxva::Accelerator* engine = nullptr;
  IAcceleratorEngine* e = nullptr;
  if (SUCCEEDED(to->QueryInterface(IID_IAcceleratorEngine, reinterpret_cast<void**>(&e))) && e) {
    e->GetEngine(&engine);
    e->Release();
  }
  dc::UncompSurfacesInfo u;
  const HRESULT hr = connector_->GetUncompSurfacesInfo(engine, mode, &u);
  if (FAILED(hr)) return hr;
  info->dwMinNumSurfaces = u.min_surfaces;
  info->dwMaxNumSurfaces = u.max_surfaces;
  info->ddUncompPixelFormat = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_FOURCC, u.fourcc, 0, 0, 0, 0, 0};
  return S_OK;
}

HRESULT CVideoDecFilter::SetUncompSurfaces(DWORD count) {
  if (!connector_) return E_FAIL;
  const HRESULT hr = connector_->SetUncompSurfacesInfo(count);
  // A refused surface count sends the following type requests to the software list, as a failed
  // connect does.
  if (FAILED(hr)) GiveUpDxva();
  return hr;
}

HRESULT CVideoDecFilter::CreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) {
  if (!connector_) return E_FAIL;
  if (!mode || !size || !data) return E_POINTER;
  uint32_t n = 0;
  void* d = nullptr;
  HRESULT hr = connector_->GetCreateVideoAcceleratorData(mode, &n, &d);
  // The block must exist and be large enough for the structure copied out of it below; otherwise
  // this counts as a failure and DXVA is given up.
  if (SUCCEEDED(hr) && (!d || n < sizeof(DXVA_ConnectMode))) hr = E_FAIL;
  if (FAILED(hr)) {
    GiveUpDxva();
    return hr;
  }
  // The renderer frees what it is given with the task allocator: a copy of the connector's.
  DXVA_ConnectMode cm;
  std::memcpy(&cm, d, sizeof cm);
  return vantra::dxvapin::ConnectModeData(cm.guidMode, cm.wRestrictedMode, size, data);
}

// ---- codec control ----

HRESULT CVideoDecFilter::ICodecOpen() {
  // A connected connector decides for DXVA. After Open, the accelerated codec is initialised with
  // the connector, while the software codec is told its output format instead. codecOpen_ is set
  // last, once those steps have succeeded.
  std::lock_guard g(codecLock_);
  if (!container_) return E_FAIL;
  const bool dxva = ConnectorConnected();
  if (!dxva) {
    DecodeModeFromDisplay();
  }
  if (!container_->Open(folder_.c_str(), codecKind_, dxva ? 1 : 0, 0, decodeMode_)) {
    Trace("!! failed : ICodecOpen()\n");
    return E_FAIL;
  }
  if (container_->IsDxva()) {
    if (!container_->Init(&info_, connector_)) {
      Trace("!! failed : m_pIVCContainer->Init()\n");
      return E_FAIL;
    }
  } else {
    // Deinterlacing is requested for widths 704 and 1440 with any renderer, and for every width on
    // Vista or later unless the renderer is EVR. So 1920 on EVR gives 0 and 1440 on EVR gives 1.
    deinterlace_ = (vista_ && outputKind_ != kOutputEvr) || info_.width == 704 || info_.width == 1440 ? 1 : 0;
    container_->SetOutputFormat(subtype_, scaleMode_, deinterlace_, outWidth_, outHeight_);
  }
  codecOpen_ = true;
  return S_OK;
}

// The codec decodes at half width for the reduced sizes; the container scales for the rest.
void CVideoDecFilter::DecodeModeFromDisplay() {
  // Reads applied_ and not user_, so CopyUserToApplied has to run before this for a new mode to
  // count.
  switch (applied_.display_mode) {
    case 0: decodeMode_ = 0, scaleMode_ = 0; break;
    case 1: decodeMode_ = 1, scaleMode_ = 1; break;
    case 2: decodeMode_ = 1, scaleMode_ = 2; break;
    case 3: scaleMode_ = 3; break;
    default: break;
  }
}

HRESULT CVideoDecFilter::ICodecClose() {
  // Also used in the middle of a run for a reopening, so it leaves the time bookkeeping alone;
  // ICodecStop clears that.
  std::lock_guard g(codecLock_);
  if (container_) {
    container_->Flush();
    container_->Deinit();
    container_->Close();
  }
  return S_OK;
}

HRESULT CVideoDecFilter::ICodecStart() {
  skip_ = 0;
  loopFilter_ = 3;
  fast_ = 0;
  return ICodecOpen();
}

HRESULT CVideoDecFilter::ICodecStop() {
  // Cleared before the codec closes, because DecodeStep checks it before it touches the container.
  // The time fields are reset so that the next run does not continue from old stamps.
  codecOpen_ = false;
  prevTime_ = 0;
  untimed_ = 0;
  fillSeen_ = false;
  fillTime_ = 0;
  return ICodecClose();
}

// ---- reconnections ----

// A new output type while connected: the renderer takes it as a format change, and the
// allocator's buffers follow its size.
HRESULT CVideoDecFilter::SwitchOutputType(CMediaType& mt) {
  IPin* to = m_pOutput->GetConnected();
  if (!to) return VFW_E_NOT_CONNECTED;
  HRESULT hr = to->ReceiveConnection(m_pOutput, &mt);
  if (FAILED(hr)) return hr;
  m_pOutput->SetMediaType(&mt);
  if (IMemAllocator* a = m_pOutput->Allocator()) {
    ALLOCATOR_PROPERTIES want{}, actual{};
    a->GetProperties(&want);
    const LONG size = LONG(std::max<ULONG>(mt.GetSampleSize(), 1));
    // Buffers only ever grow. DecideBufferSize left room for HD, so a change to 1440x1080 YUY2,
    // 3110400 bytes, normally needs nothing here.
    if (want.cbBuffer < size) {
      // An allocator accepts new properties only while it is decommitted.
      a->Decommit();
      want.cbBuffer = size;
      want.cBuffers = std::max<LONG>(want.cBuffers, 1);
      hr = a->SetProperties(&want, &actual);
      if (SUCCEEDED(hr) && actual.cbBuffer < size) hr = E_FAIL;
      // Committed again even if the new size was refused, since a decommitted allocator hands out
      // no buffers. The first error is the one kept.
      const HRESULT c = a->Commit();
      if (SUCCEEDED(hr)) hr = c;
      if (FAILED(hr)) Trace("!! failed : output buffers for the new type\n");
    }
  }
  return hr;
}

HRESULT CVideoDecFilter::FirstSoftwareType(CMediaType* mt) {
  // Walks GetMediaType twice: once to count the positions, then again from 0 to take the first
  // that succeeds. Position 0 works out tryDxva_ again, so the result is a software type only
  // while use_dxva is 0 or there is no connector. The bound of 64 ends the count when positions
  // fail without ever reporting the end of the list.
  int count = 0;
  for (CMediaType probe; count < 64; ++count, probe = CMediaType()) {
    const HRESULT hr = GetMediaType(count, &probe);
    if (hr == VFW_S_NO_MORE_ITEMS) break;
  }
  for (int i = 0; i < count; ++i) {
    *mt = CMediaType();
    if (GetMediaType(i, mt) == S_OK) return S_OK;
  }
  return E_FAIL;
}

HRESULT CVideoDecFilter::ReconnectNonDxva() {
  std::lock_guard g(codecLock_);
  Trace("+ ReconnectNonDxva()\n");
  if (!info_.width || !info_.height || !outWidth_ || !outHeight_) return E_FAIL;
  // A software codec that is open keeps decoding: it has the new sequence already, and a
  // reopened one would wait for the next sequence header. Only the output follows the size.
  const bool keep = codecOpen_ && container_ && !container_->IsDxva();
  HRESULT hr = keep ? S_OK : ICodecClose();
  if (FAILED(hr)) return hr;
  // Must come before ApplyDisplayMode, which reads the mode this may change: going from 1920 wide
  // in mode 2 to 720 wide, the output becomes full size and not 360 wide.
  DisplayModeRule();
  tryDxva_ = false;
  restart_ = false;
  ApplyDisplayMode();
  CMediaType mt;
  if (FAILED(FirstSoftwareType(&mt))) return E_FAIL;
  hr = SwitchOutputType(mt);
  if (FAILED(hr)) {
    Trace(outputKind_ == kOutputEvr ? "!! failed : ReconnectNonDxva() with EVR\n" : "!! ReconnectNonDxva() failed\n");
    return hr;
  }
  // Takes over a mode that DisplayModeRule changed, so the next Receive does not mistake it for a
  // new user setting and reopen the codec.
  CopyUserToApplied();
  if (keep) {
    deinterlace_ = (vista_ && outputKind_ != kOutputEvr) || info_.width == 704 || info_.width == 1440 ? 1 : 0;
    container_->SetOutputFormat(subtype_, scaleMode_, deinterlace_, outWidth_, outHeight_);
    return S_OK;
  }
  return ICodecOpen();
}

HRESULT CVideoDecFilter::ReconnectDxva() {
  // The order is fixed: shut down the container, disconnect the connector, let the renderer take
  // the new size, fetch its accelerator again, connect, and initialise the container. Each stage
  // uses what the one before it set up.
  std::lock_guard g(codecLock_);
  Trace("+ ReconnectDxva()\n");
  if (!info_.width || !info_.height || !container_) return E_FAIL;
  container_->Deinit();
  if (!connector_) return E_FAIL;
  if (!connector_->IsConnected()) return S_OK;
  connector_->Disconnect();
  SetDxvaConfig();
  // Starts from a copy of the current type and changes only size, aspect and flags, so the
  // accelerator mode already agreed on stays the same.
  CMediaType mt(m_pOutput->CurrentMediaType());
  BITMAPINFOHEADER* bmi;
  const RECT r{0, 0, info_.width, info_.height};
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat);
    v->rcSource = v->rcTarget = r;
    v->dwInterlaceFlags = 0x81;
    v->dwPictAspectRatioX = DWORD(info_.aspect_x);
    v->dwPictAspectRatioY = DWORD(info_.aspect_y);
    bmi = &v->bmiHeader;
  } else if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
    v->rcSource = v->rcTarget = r;
    bmi = &v->bmiHeader;
  } else {
    return E_INVALIDARG;
  }
  bmi->biWidth = info_.width;
  bmi->biHeight = info_.height;
  // At 12 bits a pixel, 1920x1088 comes to 3133440 bytes.
  bmi->biSizeImage = DWORD(int64_t(bmi->biBitCount) * info_.height * info_.width / 8);
  mt.SetSampleSize(bmi->biSizeImage);
  IPin* to = m_pOutput->GetConnected();
  if (!to) return VFW_E_NOT_CONNECTED;
  HRESULT hr = to->ReceiveConnection(m_pOutput, &mt);
  if (FAILED(hr)) return hr;
  m_pOutput->SetMediaType(&mt);
  Trace("# reget IAMVideoAccelerator instance\n");
  // The reference held so far belongs to the previous connection; it is dropped before the new one
  // is fetched.
  if (iva_) iva_->Release();
  iva_ = nullptr;
  vantra::dxva::Accelerator* engine = nullptr;
  hr = Accelerator(to, &iva_, &engine);
  if (FAILED(hr)) return hr;
  hr = connector_->Connect(engine, info_.width, info_.height);
  if (FAILED(hr)) return hr;
  if (!container_->Init(&info_, connector_)) return E_FAIL;
  container_->Flush();
  return S_OK;
}

HRESULT CVideoDecFilter::DynamicModeChangeDxvaToNonDxva() {
  Trace("+ DynamicModeChangeDxvaToNonDxva()\n");
  user_.use_dxva = 0;
  // Any format restriction is lifted as well, so the renderer can be offered all software types.
  // fallback_ then keeps SetValue from switching DXVA back on during this run.
  user_.four_cc = 0;
  fallback_ = true;
  const HRESULT hr = DynamicOptionPropChange(true);
  if (FAILED(hr)) Notify(EC_VIDEO_CONNECTION_FAILED, outputKind_, 0);
  return hr;
}

HRESULT CVideoDecFilter::DynamicOptionPropChange(bool forced) {
  // Receive calls this for each sample, and with unchanged settings it ends at the comparison. A
  // forced call skips the comparison.
  std::lock_guard g(codecLock_);
  const bool dxva = ConnectorConnected();
  // Applied before the comparison, so that a mode changed by the rule is noticed at once. It waits
  // for the codec's first stream information, because until then the size is only what the input
  // type claimed.
  if (!dxva && infoReceived_) DisplayModeRule();
  if (!forced && user_.use_dxva == applied_.use_dxva && user_.four_cc == applied_.four_cc &&
      user_.display_mode == applied_.display_mode)
    return S_OK;
  // Copied before the work starts: if the change fails, the next sample finds no difference and
  // does not attempt it again.
  CopyUserToApplied();
  if (!container_) return E_FAIL;
  HRESULT hr = ICodecClose();
  if (FAILED(hr)) return hr;
  if (!m_pOutput || !m_pOutput->IsConnected()) return E_FAIL;
  if (dxva && applied_.use_dxva) {
    // Still decoding into the accelerator: only the codec opens again.
  } else {
    if (dxva) {
      // The container lets go of the connector before it is disconnected, and the interface
      // reference is dropped last.
      container_->Deinit();
      connector_->Disconnect();
      if (iva_) iva_->Release();
      iva_ = nullptr;
    }
    DecodeModeFromDisplay();
    if (!tryDxva_ || !applied_.use_dxva) {
      tryDxva_ = false;
      restart_ = false;
      ApplyDisplayMode();
      if (outputKind_ == kOutputOverlayMixer) {
        Trace("!! DynamicReconnect() failed\n");
        return E_FAIL;
      }
      CMediaType mt;
      hr = FirstSoftwareType(&mt);
      if (SUCCEEDED(hr)) hr = SwitchOutputType(mt);
      if (FAILED(hr)) {
        Trace("!! DynamicReconnect() failed\n");
        return hr;
      }
    }
  }
  hr = ICodecOpen();
  if (FAILED(hr)) return hr;
  Notify(EC_VIDEO_OUTPUT_CHANGED, 0, 0);
  return S_OK;
}

// ---- streaming ----

HRESULT CVideoDecFilter::StartStreaming() {
  std::lock_guard g(codecLock_);
  // The floating-point environment belongs to the calling thread. It is saved here and put back by
  // StopStreaming.
  if (vista_) fegetenv(&savedEnv_);
  if (!buffer_) return E_FAIL;
  buffer_->SetCodecType(codecKind_);
  buffer_->Reset();
  // Clearing both flags makes the first picture of each run copy the codec's stream information
  // and send the change events again.
  infoReceived_ = false;
  changeNotified_ = false;
  return ICodecStart();
}

HRESULT CVideoDecFilter::StopStreaming() {
  if (vista_) fesetenv(&savedEnv_);
  ResetRate();
  // The fallback lasts for one run: after a stop the user may choose DXVA again.
  fallback_ = false;
  if (buffer_) buffer_->Stop();
  return ICodecStop();
}

HRESULT CVideoDecFilter::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // The sample is dropped but success is returned, so upstream keeps sending while the output
  // cannot be set up.
  if (FAILED(DynamicOptionPropChange(false))) return S_OK;
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  const LONG length = sample->GetActualDataLength();
  // Empty samples, and those claiming more data than their buffer holds, are skipped without an
  // error.
  if (!data || length <= 0 || length > sample->GetSize()) return S_OK;
  if (sample->IsDiscontinuity() == S_OK) Discontinuity();
  REFERENCE_TIME t0 = 0, t1 = 0;
  hr = sample->GetTime(&t0, &t1);
  // A sync point counts as timed with any success code; other samples need a start time, with or
  // without a stop time.
  const bool timed = sample->IsSyncPoint() == S_OK ? SUCCEEDED(hr) : hr == S_OK || hr == VFW_S_NO_STOP_TIME;
  if (!buffer_) return S_OK;
  if (timed) {
    // Units already complete are decoded before data with a new time is added to the buffer.
    while (SUCCEEDED(DecodeStep())) {
    }
    // The 64-bit time travels as two halves: 4294967298 is passed as low 2 and high 1.
    const auto t = uint64_t(t0);
    buffer_->PutData(data, length, 1, uint32_t(t), uint32_t(t >> 32));
  } else {
    buffer_->PutData(data, length, 0, 0, 0);
  }
  // The failure that ends this loop normally means that the buffer has no complete unit left, so
  // it is not reported upstream.
  while (SUCCEEDED(DecodeStep())) {
  }
  return S_OK;
}

vc::AccessUnit* CVideoDecFilter::TakeUnit(Step step) {
  // The caller never frees the result: units come from the buffer, or from endUnit_ when draining.
  // Null means there is nothing to take, or that the empty unit could not be allocated.
  switch (step) {
    case Step::kNext: return buffer_->GetAccessUnit();
    case Step::kFinal: return buffer_->GetFinalAccessUnit();
    case Step::kDrain: break;
  }
  if (!endUnit_) endUnit_.reset(new (std::nothrow) vc::AccessUnit);
  if (endUnit_) {
    endUnit_->length = 0;
    endUnit_->time_valid = 0;
    endUnit_->time = 0;
  }
  return endUnit_.get();
}

HRESULT CVideoDecFilter::DecodeStep(Step step) {
  if (!codecOpen_ || !container_) {
    // With no open codec the collected data is thrown away, so it does not pile up.
    if (buffer_) buffer_->Reset();
    return E_FAIL;
  }
  if (!buffer_) return E_FAIL;
  vc::AccessUnit* unit = TakeUnit(step);
  if (!unit) return E_FAIL;
  const bool draining = step == Step::kDrain;
  HRESULT result = S_OK;
  // One unit gets at most four passes, since a fallback or a reconnection sends it through again.
  // Success means the caller may ask for another unit.
  for (int again = 0; again < 4; ++again) {
    // Worked out anew on each pass, because the pass before may have moved from DXVA to software.
    const bool soft264 = codecKind_ == vc::kCodecH264 && !container_->IsDxva();
    const int32_t rate = playbackRate_;
    const uint32_t skip = rate > 1 ? 1u : uint32_t(skip_.load()) & 0xF;
    // The low four bits hold the skip level, the next four the loop filter, the next four the fast
    // level, and the rate starts at bit 16. Skip 2, filter 3, fast 0 and rate 1 give 0x10032. A
    // rate above 1 forces skip level 1.
    uint32_t flags = skip | uint32_t(rate) << 16;
    if (soft264) {
      flags |= (uint32_t(loopFilter_.load()) & 0xF) << 4;
      if (fast_) flags |= (uint32_t(fast_.load()) & 0xF) << 8;
      if (draining) {
        // The empty unit carries no time.
      } else if (unit->time_valid) {
        fillTime_ = unit->time;
        fillSeen_ = true;
      } else if (fillSeen_) {
        // A unit without a time gets the last one plus a frame: after 1000000 at 25 frames a
        // second comes 1400000. Before the first real time there is nothing to continue from, so
        // the unit stays untimed.
        fillTime_ += avgTimePerFrame_;
        unit->time = fillTime_;
        unit->time_valid = 1;
      }
    }
    const int32_t r = container_->Decode(unit, flags);
    if (r == 257 && container_->IsDxva()) {
      buffer_->Reset();
      // The outcome is kept in result, so a failed change still reaches the caller after the unit
      // has been tried again.
      result = DynamicModeChangeDxvaToNonDxva();
      continue;  // the same unit again, in software
    }
    // No output for this unit is normal while streaming, and the caller goes on to the next. While
    // draining it means the codec is empty, and the failure ends the loop.
    if (r == 0) return draining ? E_FAIL : result;
    vc::DecodedPicture pic{};
    const bool software = !container_->IsDxva();
    // The software codec hands a picture out once: the one taken here is the one shown.
    if (software && !container_->GetPicture(&pic)) {
      if (draining) return E_FAIL;
      unit = TakeUnit(step);
      if (!unit) return E_FAIL;
      // The loop's increment turns this into 0, so the newly taken unit has its full four passes.
      again = -1;
      continue;
    }
    if (const vc::StreamInfo* s = container_->GetStreamInfo()) {
      const bool first = !infoReceived_;
      infoReceived_ = true;
      const bool kind1 = s->progressive != info_.progressive;
      const bool kind2 = s->width != info_.width || s->height != info_.height;
      if (kind1 || kind2 || first) {
        // The events are sent again only for a real change of size or scan type, not merely
        // because this is the first information of the run.
        if (kind1 || kind2) changeNotified_ = false;
        // Stored before any reconnection, because both reconnect methods read the new size from
        // info_.
        info_ = *s;
        if (s->frame_rate > 0) avgTimePerFrame_ = REFERENCE_TIME(10000000.0 / double(s->frame_rate));
        if (!info_.aspect_x) info_.aspect_x = 1;
        if (!info_.aspect_y) info_.aspect_y = 1;
      }
      // With DXVA the surfaces have to be rebuilt, so the same unit is decoded again. In software
      // the picture has already been taken, and after the reconnection it goes on to be shown.
      if (kind2 && s->width > 0 && s->height > 0 && s->width <= kMaxSize && s->height <= kMaxSize) {
        if (container_->IsDxva()) {
          if (SUCCEEDED(ReconnectDxva())) continue;  // the same unit again
          return DynamicModeChangeDxvaToNonDxva();
        }
        const HRESULT hr = ReconnectNonDxva();
        if (FAILED(hr)) {
          Notify(EC_VIDEO_CONNECTION_FAILED, outputKind_, 0);
          return hr;
        }
      }
    }
    if (!changeNotified_) {
      // Height goes in the upper 16 bits and width in the lower: 1920x1088 is sent as 0x04400780.
      // The second value packs the number of live filters above the progressive flag.
      const LONG_PTR p1 = LONG_PTR((uint32_t(info_.height) & 0xFFFF) << 16 | (uint32_t(info_.width) & 0xFFFF));
      const LONG_PTR p2 = LONG_PTR((uint32_t(live_.load()) & 0xFFFF) << 16 | (uint32_t(info_.progressive) & 0xFFFF));
      Notify(EC_VIDEO_STREAM_CHANGED, p1, p2);
      Notify(EC_VIDEO_OUTPUT_CHANGED, 0, 0);
      changeNotified_ = true;
    }
    // An accelerated picture is fetched only now, after any reconnection, so its surface index
    // belongs to the surfaces in use.
    if (!software && !container_->GetPicture(&pic)) return result;
    const HRESULT hr = software ? DisplayPicture(pic) : DisplayDxvaPicture(pic);
    return FAILED(hr) ? hr : result;
  }
  return result;
}

REFERENCE_TIME CVideoDecFilter::StartTime(const vc::DecodedPicture& p) {
  if (avgTimePerFrame_ == 0) {
    if (info_.frame_rate == 0) {
      if (p.syncpoint && prevTime_ > 0) avgTimePerFrame_ = (p.timestamp - prevTime_) / (1 + untimed_);
      else if (!p.syncpoint) ++untimed_;
    } else {
      avgTimePerFrame_ = REFERENCE_TIME(10000000.0 / double(info_.frame_rate));
    }
  }
  if (p.syncpoint && prevTime_ > 0 && p.timestamp <= prevTime_) Trace("invalid timestamp?\n");
  REFERENCE_TIME start;
  // A stamped picture sets the clock and an unstamped one continues it by one frame: after 1000000
  // at 25 frames a second comes 1400000.
  if (p.syncpoint) {
    start = prevTime_ = p.timestamp;
  } else {
    prevTime_ += avgTimePerFrame_;
    start = prevTime_;
  }
  // A repeated field lengthens the picture by half a frame, which delays the next one. At 333667 a
  // frame, a start of 1000000 is followed by 1500500 for an unstamped picture.
  if (p.repeat_first_field) prevTime_ += avgTimePerFrame_ / 2;
  std::lock_guard g(rateLock_);
  // Only the returned value is rescaled; prevTime_ stays in stream time. With rate 2 and offset
  // 5000000, a start of 9000000 becomes 2000000.
  if (rateActive_ && rate_ > 0) start = REFERENCE_TIME((double(start) - offset_) / double(rate_));
  return start;
}

void CVideoDecFilter::SetFieldFlags(IMediaSample* s, const vc::DecodedPicture& p, bool software) {
  // Software pictures that were decoded at reduced size, scaled or deinterlaced are treated as
  // whole frames too, whatever the stream says.
  const bool weave = info_.progressive || p.progressive ||
                     (software && (decodeMode_ || scaleMode_ || deinterlace_));
  // Set before the sample is asked for IMediaSample2, so the stop time can be chosen even if that
  // interface is missing.
  presentation_ = weave ? 1 : 2;
  IMediaSample2* s2 = nullptr;
  if (FAILED(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2))) || !s2) return;
  AM_SAMPLE2_PROPERTIES props{};
  // The whole property block is read, one field is changed, and the block is written back, so the
  // sample's other properties survive.
  if (SUCCEEDED(s2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
    props.dwTypeSpecificFlags = weave ? 8 : p.field_flag ? 4 : 0;
    s2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props));
  }
  s2->Release();
}

// The line length of the output type until the renderer announces its own: YUY2 two bytes a
// pixel, YV12 the 12-bit pitch of its planes, RGB the DIB row rounded to four bytes.
int32_t CVideoDecFilter::NaturalPitch() const {
  // At a width of 704 this gives 1408 for YUY2, 1056 for YV12, 2112 for RGB24, 2816 for the 32-bit
  // types and 1408 for the 16-bit RGB types.
  switch (subtype_) {
    case vc::kOutYuy2: return outWidth_ * 2;
    case vc::kOutYv12: return outWidth_ * 3 / 2;
    case vc::kOutRgb24: return (outWidth_ * 24 + 31) / 32 * 4;
    case vc::kOutRgb32:
    case vc::kOutArgb32: return outWidth_ * 4;
    default: return (outWidth_ * 16 + 31) / 32 * 4;
  }
}

HRESULT CVideoDecFilter::DisplayPicture(const vc::DecodedPicture& p) {
  // Called before a buffer is requested, so the clock moves on even when the picture cannot be
  // delivered.
  const REFERENCE_TIME start = StartTime(p);
  IMediaSample* s = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
  if (FAILED(hr) || !s) return FAILED(hr) ? hr : E_FAIL;
  if (subtype_ == vc::kOutYuy2 || subtype_ == vc::kOutYv12) SetFieldFlags(s, p, true);
  AM_MEDIA_TYPE* changed = nullptr;
  // A renderer can attach a new type to the buffer it hands out, typically to announce its line
  // length. The attached copy belongs to the caller and is deleted below.
  if (s->GetMediaType(&changed) == S_OK && changed) {
    Trace("Downstream filter notify : Output mediatype changed\n");
    const BITMAPINFOHEADER* bmi = nullptr;
    RECT target{};
    if (changed->formattype == FORMAT_VideoInfo2 && changed->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
      auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(changed->pbFormat);
      bmi = &v->bmiHeader, target = v->rcTarget;
    } else if (changed->formattype == FORMAT_VideoInfo && changed->cbFormat >= sizeof(VIDEOINFOHEADER)) {
      auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(changed->pbFormat);
      bmi = &v->bmiHeader, target = v->rcTarget;
    }
    if (bmi && bmi->biWidth > 0 && bmi->biWidth <= kMaxSize && target.top >= 0 && target.left >= 0) {
      // The row is rounded up to whole bytes and then to four. With a target at the origin the
      // pitch equals this stride: 768 pixels at 16 bits give 1536.
      const int64_t stride = ((int64_t(bmi->biWidth) * bmi->biBitCount + 7) / 8 + 3) & ~int64_t{3};
      const int64_t pitch = (int64_t(target.top) + 1) * stride + (int64_t(target.left) * bmi->biBitCount + 7) / 8;
      // A pitch that does not fit a row of the picture is not taken.
      if (pitch <= s->GetSize()) pitch_ = int32_t(pitch);
      CMediaType mt(*changed);
      m_pOutput->SetMediaType(&mt);
    }
    DeleteMediaType(changed);
  }
  BYTE* out = nullptr;
  if (SUCCEEDED(s->GetPointer(&out)) && out) {
    if (container_->CopyPicture(out, pitch_ ? pitch_ : NaturalPitch(), s->GetSize()))
      s->SetActualDataLength(LONG(std::min<ULONG>(m_pOutput->CurrentMediaType().GetSampleSize(), ULONG(s->GetSize()))));
    else {
      Trace("!! failed : CopyPicture()\n");
      // A length of zero keeps the failed picture from being delivered; the sample is only
      // released.
      s->SetActualDataLength(0);
    }
  }
  REFERENCE_TIME stop = start;
  // Field-based pictures on Vista or later last one frame, so 1000000 stops at 1333667. For others
  // the stop equals the start, apart from the half frame for a repeated field.
  if (vista_ && presentation_ == 2) stop = start + avgTimePerFrame_;
  if (p.repeat_first_field) stop += avgTimePerFrame_ / 2;
  s->SetSyncPoint(TRUE);
  REFERENCE_TIME a = start, b = stop;
  s->SetTime(&a, &b);
  if (s->GetActualDataLength() > 0) m_pOutput->Deliver(s);
  s->Release();
  return S_OK;
}

HRESULT CVideoDecFilter::DisplayDxvaPicture(const vc::DecodedPicture& p) {
  const REFERENCE_TIME start = StartTime(p);
  IMediaSample* s = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
  if (FAILED(hr) || !s) return FAILED(hr) ? hr : E_FAIL;
  // The sample carries only times and flags here; the picture itself stays in an accelerator
  // surface, which DisplayFrame is given by index.
  SetFieldFlags(s, p, false);
  REFERENCE_TIME stop = start + avgTimePerFrame_;
  if (p.repeat_first_field) stop += avgTimePerFrame_ / 2;
  // Field-based pictures taller than 576 lines on the overlay mixer last one and a half frames,
  // 500500 at 333667 a frame. This replaces the repeated-field extension instead of adding to it.
  if (vista_ && presentation_ == 2 && outputKind_ == kOutputOverlayMixer && info_.height >= 577)
    stop = start + avgTimePerFrame_ * 3 / 2;
  s->SetSyncPoint(TRUE);
  REFERENCE_TIME a = start, b = stop;
  s->SetTime(&a, &b);
  hr = iva_ ? iva_->DisplayFrame(DWORD(p.surface_index), s) : E_UNEXPECTED;
  s->Release();
  return hr;
}

// The end of the stream drains: the buffer's last unit is decoded, then the pictures the codec
// still holds come out before the end of stream goes on.
HRESULT CVideoDecFilter::EndOfStream() {
  if (buffer_) {
    while (SUCCEEDED(DecodeStep(Step::kFinal))) {
    }
    // Bounded: a codec gives out what it held at most once.
    for (int n = 0; n < 64 && SUCCEEDED(DecodeStep(Step::kDrain)); ++n) {
    }
  }
  return CTransformFilter::EndOfStream();
}

HRESULT CVideoDecFilter::BeginFlush() {
  if (m_pOutput && buffer_) buffer_->Reset();
  return CTransformFilter::BeginFlush();
}

HRESULT CVideoDecFilter::EndFlush() {
  // The codec, the buffer and the picture clock are cleared before the base class ends the flush,
  // so new data meets an empty decoder.
  DecoderReset();
  return CTransformFilter::EndFlush();
}

void CVideoDecFilter::DecoderReset() {
  // Clearing the last time means that pictures after a seek are not continued from a stamp before
  // it.
  prevTime_ = 0;
  untimed_ = 0;
  discontinuities_ = 0;
  if (container_) container_->Flush();
  if (buffer_) buffer_->Reset();
}

void CVideoDecFilter::Discontinuity() {
  bool fast;
  {
    // The rate state is copied under its lock and the lock released, so it is not held during the
    // resets.
    std::lock_guard g(rateLock_);
    fast = rateActive_ && rate_ != 1.0f;
  }
  if (fast) {
    // At a changed rate only the first discontinuity empties the buffer, and the codec is not
    // flushed; otherwise frequent breaks would keep discarding data. DecoderReset starts the count
    // again.
    if (discontinuities_++ == 0 && buffer_) buffer_->Reset();
    return;
  }
  DecoderReset();
}

HRESULT CVideoDecFilter::AlterQuality(Quality q) {
  // Lateness is judged in frame times. At 25 frames a second F is 400000, so 1000000 late is 2.5
  // frames and falls in the second band.
  const double F = info_.frame_rate > 0 ? 10000000.0 / double(info_.frame_rate) : double(kDefaultFrame);
  const double late = double(int64_t(q.Late));
  int32_t s = skip_;
  // Recovery goes one level per report, from 1 to 2 to 3 to 0, so a single good report does not
  // restore full decoding at once.
  if (late < 2 * F) s = s == 1 ? 2 : s == 2 ? 3 : s == 3 ? 0 : s;
  else if (late < 5 * F) s = s == 1 ? 2 : 3;
  else if (late < 15 * F) s = 2;
  else s = 1;
  skip_ = s;
  // The loop filter and fast levels are used only by the software H.264 decoder, as in DecodeStep.
  // Lateness lowers them at once, and the filter climbs back one level per report.
  if (codecKind_ == vc::kCodecH264 && !ConnectorConnected()) {
    int32_t lf = loopFilter_, fa = fast_;
    if (late < 1.5 * F) {
      if (lf == 1 || lf == 2) ++lf;
      if (fa == 2 || fa == 3) fa = 1;
    } else if (late < 3 * F) {
      lf = 2;
    } else if (late < 4.5 * F) {
      lf = 2, fa = 1;
    } else if (late < 6 * F) {
      lf = 2, fa = 2;
    } else {
      lf = 1, fa = 3;
    }
    loopFilter_ = lf;
    fast_ = fa;
  }
  // S_FALSE tells the base output pin that the message was not fully handled, so it is passed
  // upstream as well.
  return S_FALSE;
}

void CVideoDecFilter::SetRate(LONG rate, REFERENCE_TIME start) {
  if (rate <= 0) return;  // no speed factor: refused by the pin as well
  std::lock_guard g(rateLock_);
  rateActive_ = true;
  // The pin's value is a duration scale with 10000 as normal speed, so 5000 gives a factor of 2.
  rate_ = float(10000.0 / double(rate));
  if (rate_ == 1.0f && start == 0) ResetRateLocked();
  // Chosen so that the rescaled time does not jump at the change. Going from rate 1 with offset 0
  // to rate 2 at 8000000 gives an offset of -8000000, and (8000000 + 8000000) / 2 is still
  // 8000000.
  offset_ = (double(rate_) / double(prevRate_)) * (offset_ - double(start)) + double(start);
  prevRate_ = rate_;
}

void CVideoDecFilter::ResetRate() {
  std::lock_guard g(rateLock_);
  ResetRateLocked();
}

void CVideoDecFilter::ResetRateLocked() {
  // The caller must hold rateLock_. SetRate already does, and a plain mutex cannot be locked twice
  // by one thread.
  rateActive_ = false;
  rate_ = prevRate_ = 1.0f;
  offset_ = 0;
}

}  // namespace

CUnknown* NewDtvDecoder(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CVideoDecFilter(outer);
  if (!f) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  // A constructor cannot return an error, so the flag is checked here. phr is written only on
  // failure; on success it keeps the caller's value.
  if (!f->ok()) {
    delete f;
    if (phr) *phr = E_FAIL;
    return nullptr;
  }
  return f;
}

HRESULT CreateDtvDecoder(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr = S_OK;
  CUnknown* u = NewDtvDecoder(nullptr, &hr);
  if (!u) return hr;
  // The new object starts without a reference. This temporary one keeps it alive during the query,
  // and releasing it destroys the filter if the query failed, while a successful query leaves the
  // caller's own reference.
  u->NonDelegatingAddRef();
  hr = u->NonDelegatingQueryInterface(riid, ppv);
  u->NonDelegatingRelease();
  return hr;
}

HRESULT GetDtvDecoderState(IUnknown* filter, DtvDecoderState* state) {
  if (!filter || !state) return E_POINTER;
  void* self = nullptr;
  // Any other filter does not know this identifier and yields E_NOINTERFACE. The pointer received
  // is not counted, so there is no Release.
  if (FAILED(filter->QueryInterface(kSelf, &self)) || !self) return E_NOINTERFACE;
  *state = static_cast<CVideoDecFilter*>(self)->State();
  return S_OK;
}

}  // namespace dtv
