#include "tdmb/tdmb_demux_filter.h"

#include <cstring>
#include <utility>

#include "tdmb/trace.h"
#include "win/clock.h"
#include "win/debug.h"

// The engine's listener and the parser's are one record.
static_assert(sizeof(DmbPcrListener) == sizeof(tdmb::CDmbParser::PcrListener));
static_assert(kDmbSetPcrListener == tdmb::IDMB_SET_PCR_LISTENER);
static_assert(kDmbSetRecording == tdmb::IDMB_SET_RECORDING);

namespace tdmb {

namespace {

constexpr GUID kSubtypeH264 = fourcc_guid(make_fourcc('H', '2', '6', '4'));
constexpr GUID kSubtypeDmbAudio = guid("ED54F265-47CF-4E5B-BF29-A71F633A8D1A");
constexpr LONG kVideoBuffer = 1880000;
constexpr LONG kAudioBuffers = 8;
constexpr LONG kAudioBuffer = 10240;
// How long one live sample may wait for the pins while a recorder shares its thread.
constexpr uint32_t kRecordingWaitMs = 40;

void Trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ParserTraceV(fmt, ap);
  va_end(ap);
}

}  // namespace

// ---- input pin ----

CDmbInputPin::CDmbInputPin(CDmbDemuxFilter* filter, HRESULT* phr)
    : CBaseInputPin("DMB input pin", filter, &filter->filterLock_, phr, u"DMB In"), filter_(filter) {}

namespace {
constexpr GUID kRateChangeSet = guid("A503C5C0-1D1D-11D1-AD80-444553540000");
constexpr GUID kRateChangeSet2 = guid("C830ACBD-AB07-492F-8852-45B6987C2979");
constexpr HRESULT kPropSetNotFound = hr_from_u32(0x80070492);
}  // namespace

HRESULT CDmbInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDmbInputPin::Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  return set == kRateChangeSet ? S_OK : kPropSetNotFound;
}

HRESULT CDmbInputPin::Get(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD* returned) {
  if (set != kRateChangeSet) return kPropSetNotFound;
  if (returned) *returned = 0;
  return S_OK;
}

HRESULT CDmbInputPin::QuerySupported(REFGUID set, DWORD, DWORD* support) {
  if (set != kRateChangeSet && set != kRateChangeSet2) return kPropSetNotFound;
  if (support) *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
  return S_OK;
}

HRESULT CDmbInputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  bool live = mt->subtype == KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT;
  if (!live && mt->subtype != MEDIASUBTYPE_MPEG2_TRANSPORT) return VFW_E_TYPE_NOT_ACCEPTED;
  // The output pins, once made, belong to the mode that made them.
  if (filter_->outputsMade_ && live != filter_->live_) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CDmbInputPin::SetMediaType(const CMediaType* mt) {
  HRESULT hr = CheckMediaType(mt);
  if (FAILED(hr)) return hr;
  hr = CBaseInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  if (!filter_->outputsMade_) {
    bool live = mt->subtype == KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT;
    HRESULT vr = S_OK, ar = S_OK;
    filter_->live_ = live;
    filter_->video_ = new CDmbFileOutputPin(filter_, &vr, true, live);
    filter_->audio_ = new CDmbFileOutputPin(filter_, &ar, false, live);
    if (FAILED(vr))
      OutputDebugStringA(live ? "Video Live Output Pin Create Failed\n" : "Video File Output Pin Create Failed\n");
    if (FAILED(ar))
      OutputDebugStringA(live ? "Audio Live Output Pin Create Failed\n" : "Audio File Output Pin Create Failed\n");
    filter_->outputsMade_ = true;
    filter_->IncrementPinVersion();
  }
  return S_OK;
}

HRESULT CDmbInputPin::Receive(IMediaSample* sample) {
  CAutoLock lock(&filter_->receiveLock_);
  CBaseInputPin::Receive(sample);  // its checks do not stop the sample: the path tests the state
  return filter_->live_ ? filter_->ReceiveLive(sample) : filter_->ReceiveFile(sample);
}

HRESULT CDmbInputPin::EndOfStream() {
  CAutoLock lock(&filter_->receiveLock_);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return filter_->EndOfStreamFile();
}

HRESULT CDmbInputPin::BeginFlush() {
  CAutoLock lock(&filter_->filterLock_);
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::BeginFlush();
  filter_->Flush(true);
  return hr;
}

HRESULT CDmbInputPin::EndFlush() {
  CAutoLock lock(&filter_->filterLock_);
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  filter_->Flush(false);
  return CBaseInputPin::EndFlush();
}

// ---- file output pins ----

CDmbFileOutputPin::CDmbFileOutputPin(CDmbDemuxFilter* filter, HRESULT* phr, bool video, bool live)
    : CBaseOutputPin(video ? "DMB video output pin" : "DMB audio output pin", filter, &filter->filterLock_, phr,
                     video ? u"Video Out" : u"Audio Out"),
      filter_(filter),
      video_(video),
      live_(live) {}

HRESULT CDmbFileOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (live_ && (riid == IID_IAMPushSource || riid == IID_IAMLatency))
    return GetInterface(static_cast<IAMPushSource*>(this), ppv);
  // Position requests of a live pin go up through the parser's input to the stream's source.
  if (live_ && (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)) {
    if (!pos_) {
      HRESULT hr = S_OK;
      pos_ = std::make_unique<CPosPassThru>("DMB live seeking", static_cast<IPin*>(this), &hr, filter_->GetPin(0));
    }
    return pos_->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDmbFileOutputPin::GetPushSourceFlags(ULONG* flags) {
  if (!flags) return E_POINTER;
  *flags = AM_PUSHSOURCECAPS_NOT_LIVE;
  return S_OK;
}

CDmbFileOutputPin::~CDmbFileOutputPin() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

HRESULT CDmbFileOutputPin::Active() {
  // In the DAB graph the audio pin's connection only attached the back end (no allocator was
  // chosen) and the parser gets no input: there is nothing to deliver, and the graph must
  // still run.
  if (!IsConnected() || !filter_->InputConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  activated_ = SUCCEEDED(hr);
  if (FAILED(hr) || !live_) return hr;
  stop_ = false;
  timing_ = CLiveTiming::Pin{};
  filter_->liveTiming_.Start(timeGetTime());
  try {
    thread_ = std::thread([this] { LiveLoop(); });
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CDmbFileOutputPin::Inactive() {
  stop_ = true;
  HRESULT hr = activated_ ? CBaseOutputPin::Inactive() : S_OK;  // ends a wait for a buffer
  activated_ = false;
  if (thread_.joinable()) thread_.join();
  return hr;
}

// The live pin's thread: one sample per frame taken from the ring, stamped on the wall clock;
// an empty sample every 10 ms while there is none.
void CDmbFileOutputPin::LiveLoop() {
  while (!stop_) {
    IMediaSample* s = nullptr;
    if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) {
      if (stop_) break;
      Sleep(1);
      continue;
    }
    BYTE* d = nullptr;
    if (FAILED(s->GetPointer(&d)) || !d) {
      s->Release();
      break;
    }
    filter_->converter_.CheckEnable();
    CFrameQueue& q = filter_->parser_->Queues();
    bool have = filter_->running_ && (video_ ? q.PopVideo(frame_) : q.PopAudio(frame_));
    bool sendable = have && frame_.data.size() <= static_cast<size_t>(s->GetSize());
    if (!sendable) {
      s->SetActualDataLength(0);
      s->SetTime(nullptr, nullptr);
      s->SetSyncPoint(FALSE);
      s->SetDiscontinuity(FALSE);
    } else {
      bool sync = true;
      REFERENCE_TIME t =
          filter_->liveTiming_.Map(timing_, frame_.timeStamp, frame_.discontinuity != 0, !video_, frame_.arrival, &sync);
      REFERENCE_TIME stop = t;
      s->SetTime(&t, &stop);
      s->SetSyncPoint(sync ? TRUE : FALSE);
      s->SetDiscontinuity(frame_.discontinuity ? TRUE : FALSE);
      s->SetActualDataLength(static_cast<LONG>(frame_.data.size()));
      std::memcpy(d, frame_.data.data(), frame_.data.size());
    }
    HRESULT hr = Deliver(s);
    s->Release();
    if (hr == S_FALSE && !stop_) {
      // Refused by a flush downstream (the time shift ahead of the parser flushes at each
      // pause and seek): the frame goes, and the thread goes on with the frames after it.
      // Ending here would leave the pin silent for the rest of the run and its queue full,
      // stalling the input.
      Sleep(1);
      continue;
    }
    if (hr != S_OK) {
      if (!stop_)
        OutputDebugStringA(video_ ? "Video output pin : Deliver() returned Error; stopping.\n"
                                  : "Audio output pin : Deliver() returned Error; stopping.\n");
      break;
    }
    if (sendable) {
      ++(video_ ? filter_->videoDelivered_ : filter_->audioDelivered_);
      ConvertSample c;
      c.start = static_cast<int64_t>(frame_.timeStamp);
      c.discontinuity = frame_.discontinuity != 0;
      c.data = frame_.data.data();
      c.length = frame_.data.size();
      if (video_)
        filter_->converter_.OnVideoSample(c);
      else
        filter_->converter_.OnAudioSample(c);
    } else {
      Sleep(10);
    }
  }
}

// With the input unconnected the live pins serve the DAB graph: connecting "Audio Out" attaches
// the receiver's DAB audio back end; "Video Out" has nothing to give.
HRESULT CDmbFileOutputPin::CheckConnect(IPin* pin) {
  if (!filter_->InputConnected()) {
    if (video_ || !live_) return E_UNEXPECTED;
    return filter_->control_ ? filter_->control_->Render4DabBack() : S_OK;
  }
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CDmbFileOutputPin::CompleteConnect(IPin* pin) {
  if (!filter_->InputConnected() && live_ && !video_) {
    if (filter_->control_) filter_->control_->PostProcess4Dab();
    return S_OK;
  }
  return CBaseOutputPin::CompleteConnect(pin);
}

HRESULT CDmbFileOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0 || !filter_->InputConnected()) return VFW_S_NO_MORE_ITEMS;
  if (video_) {
    // The real size travels in-band (the parameter sets of each IDR picture).
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = 320;
    vih.bmiHeader.biHeight = 240;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 16;
    vih.bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
    vih.bmiHeader.biSizeImage = 320 * 240 * 2;
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&kSubtypeH264);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    mt->SetSampleSize(vih.bmiHeader.biSizeImage);
  } else {
    // The audio configuration travels in front of each unit. No extra bytes follow the
    // record, so its cbSize says 0.
    WAVEFORMATEX w{};
    w.wFormatTag = 1;
    w.nChannels = 2;
    w.nSamplesPerSec = 44100;
    w.nAvgBytesPerSec = 176400;
    w.nBlockAlign = 4;
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&kSubtypeDmbAudio);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  }
  return S_OK;
}

HRESULT CDmbFileOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!filter_->InputConnected()) return live_ && !video_ ? S_OK : E_INVALIDARG;
  CMediaType offered;
  if (GetMediaType(0, &offered) != S_OK || !mt) return E_INVALIDARG;
  return mt->majortype == offered.majortype && mt->subtype == offered.subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDmbFileOutputPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  ALLOCATOR_PROPERTIES want = *props, got{};
  want.cBuffers = video_ ? 1 : kAudioBuffers;
  want.cbBuffer = video_ ? kVideoBuffer : kAudioBuffer;
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer ? E_INVALIDARG : S_OK;
}

bool CDmbFileOutputPin::DeliverUnit(const DmbFrame& unit) {
  if (!IsConnected()) return false;
  IMediaSample* s = nullptr;
  if (FAILED(GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) return false;
  bool ok = false;
  BYTE* d = nullptr;
  // A unit larger than the agreed buffer is lost whole, never cut.
  if (SUCCEEDED(s->GetPointer(&d)) && d && unit.data.size() <= static_cast<size_t>(s->GetSize())) {
    s->SetActualDataLength(static_cast<LONG>(unit.data.size()));
    s->SetDiscontinuity(unit.discontinuity ? TRUE : FALSE);
    REFERENCE_TIME t = static_cast<REFERENCE_TIME>(unit.timeStamp);
    REFERENCE_TIME stop = t;
    s->SetTime(&t, &stop);
    s->SetSyncPoint(TRUE);
    if (!unit.data.empty()) std::memcpy(d, unit.data.data(), unit.data.size());
    ok = filter_->running_ && Deliver(s) == S_OK;
    if (!ok && video_) Trace("DmbParser] !! failed to deliver video frame\n");
    if (ok) {
      ++(video_ ? filter_->videoDelivered_ : filter_->audioDelivered_);
      ConvertSample c;
      c.start = t;
      c.discontinuity = unit.discontinuity != 0;
      c.data = unit.data.data();
      c.length = unit.data.size();
      if (video_)
        filter_->converter_.OnVideoSample(c);
      else
        filter_->converter_.OnAudioSample(c);
    }
  }
  s->Release();
  return ok;
}

// ---- filter ----

CDmbDemuxFilter::CDmbDemuxFilter(IUnknown* outer)
    : CBaseFilter("DMB System Parser filter", outer, &filterLock_, CLSID_OskaDmbSystemParser),
      parser_(std::make_unique<CDmbParser>()),
      system_(*parser_, converter_) {}

CDmbDemuxFilter::~CDmbDemuxFilter() {
  control_.reset();
  converter_.Close();
  delete input_;
  delete video_;
  delete audio_;
}

CUnknown* CDmbDemuxFilter::Create(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDmbDemuxFilter(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CDmbDemuxFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IDMBSystem) return GetInterface(static_cast<IDMBSystem*>(this), ppv);
  if (riid == IID_IDMBGraphControl) return GetInterface(static_cast<IDMBGraphControl*>(this), ppv);
  if (riid == IID_IFileSourceFilter) {
    if (!controlInitialised_) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

bool CDmbDemuxFilter::InputConnected() { return input_ && input_->IsConnected(); }

int CDmbDemuxFilter::GetPinCount() { return outputsMade_ ? 3 : 1; }

CBasePin* CDmbDemuxFilter::GetPin(int n) {
  if (n == 0) {
    if (!input_) {
      HRESULT hr = S_OK;
      input_ = new CDmbInputPin(this, &hr);
    }
    return input_;
  }
  if (n >= GetPinCount()) return nullptr;
  return n == 1 ? static_cast<CBasePin*>(video_) : static_cast<CBasePin*>(audio_);
}

HRESULT CDmbDemuxFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  std::u16string_view name(id ? id : u"");
  CBasePin* p = name == u"DMB In"      ? GetPin(0)
                : name == u"Video Out" ? (outputsMade_ ? GetPin(1) : nullptr)
                : name == u"Audio Out" ? (outputsMade_ ? GetPin(2) : nullptr)
                                       : nullptr;
  if (!p) return VFW_E_NOT_FOUND;
  p->AddRef();
  *pin = p;
  return S_OK;
}

HRESULT CDmbDemuxFilter::StartStreaming() {
  parser_->ClearRing();
  parser_->FullReset();
  delivery_.Clear();
  videoDelivered_ = audioDelivered_ = 0;
  videoEos_ = audioEos_ = false;
  running_ = true;
  return S_OK;
}

void CDmbDemuxFilter::StopStreaming() {
  converter_.Close();
  running_ = false;
  parser_->ClearRing();
  parser_->FullReset();
}

HRESULT CDmbDemuxFilter::Pause() {
  CAutoLock lock(&filterLock_);
  if (IsStopped() && InputConnected()) {
    HRESULT hr = StartStreaming();
    if (FAILED(hr)) {
      OutputDebugStringA("StartStreaming failed\n");
      return hr;
    }
  }
  return CBaseFilter::Pause();
}

HRESULT CDmbDemuxFilter::Stop() {
  // A live sample in progress may be waiting for the output pins to drain, which they no
  // longer do once the renderers behind them stopped: it gives up as soon as it sees this,
  // so the wait for it below ends.
  running_ = false;
  {
    // Waits for a sample in progress; the base Stop then makes the pins inactive.
    CAutoLock lock(&receiveLock_);
    StopStreaming();
  }
  return CBaseFilter::Stop();
}

HRESULT CDmbDemuxFilter::ReceiveFile(IMediaSample* sample) {
  BYTE* p = nullptr;
  if (FAILED(sample->GetPointer(&p)) || !p) return S_FALSE;
  LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  converter_.SetPictureSize(parser_->StreamInfo().width, parser_->StreamInfo().height);
  converter_.CheckEnable();
  if (sample->IsDiscontinuity() == S_OK) {
    Trace("input ts stream discontinuity\n");
    system_.CountDiscontinuity();
    parser_->PartialReset();
  }
  if (!running_) return S_OK;
  parser_->PutBytes(p, static_cast<size_t>(length));
  uint8_t packet[kTsPacket];
  while (parser_->NextPacket(packet)) {
    TsHeader h;
    if (!ParseTsHeader(packet, h)) continue;
    if (!parser_->ParseStreamDescription(h)) continue;
    parser_->AddVideoPacket(h, false);
    parser_->AddAudioPacket(h, false);
    delivery_.Step(parser_->Queues(),
                   [this](bool video, DmbFrame& unit) { (video ? video_ : audio_)->DeliverUnit(unit); });
  }
  return S_OK;
}

HRESULT CDmbDemuxFilter::ReceiveLive(IMediaSample* sample) {
  // Taken before any wait below: a unit's time is placed from when its bytes came.
  const uint32_t arrival = timeGetTime();
  BYTE* p = nullptr;
  if (FAILED(sample->GetPointer(&p)) || !p) return S_FALSE;
  LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  if (sample->IsDiscontinuity() == S_OK) {
    if (system_.Verbose()) Trace("Live Receive: input ts stream discontinuity\n");
    parser_->PartialReset();
    liveTiming_.Invalidate();
    system_.CountDiscontinuity();
  }
  REFERENCE_TIME start = 0, stop = 0;
  sample->GetTime(&start, &stop);
  // Untimed input (a capture, the time shift's ring) waits while the pins are behind. One
  // sample can hold more frames than the queues have room for above that mark (a ring read
  // after a pause comes in large blocks), so before each packet it also waits while a queue is
  // full: a frame refused there empties its queue, and the frames thrown away would let the
  // input run on towards live. That second wait is short, as a capture thread feeding a
  // recorder beside the parser must not be held longer than the pins need to free a place.
  //
  // Beside a recorder the thread is the recorder's too (the tee hands each sample to the
  // preview first): the pins get a bounded time per sample, and once it ran out the input
  // waits no more until the queues are back below the first mark. The preview then drops
  // what its decoders cannot take (a full queue refuses the frame); the recording goes on.
  const bool paced = stop == 0;
  const bool bounded = system_.RecordingBeside();
  const uint32_t until = arrival + kRecordingWaitMs;
  CFrameQueue& q = parser_->Queues();
  if (!bounded || (q.VideoFill() <= 70 && q.AudioFill() <= 80)) liveDropping_ = false;
  auto wait = [&](size_t video, size_t audio) {
    while (paced && running_ && (q.VideoFill() > video || q.AudioFill() > audio)) {
      if (bounded && (liveDropping_ || int32_t(timeGetTime() - until) >= 0)) {
        if (!std::exchange(liveDropping_, true) && system_.Verbose())
          Trace("Live Receive: the pins are behind a recording: preview frames dropped\n");
        return;
      }
      Sleep(2);
    }
  };
  wait(70, 80);
  if (!running_) return S_OK;
  converter_.SetPictureSize(parser_->StreamInfo().width, parser_->StreamInfo().height);
  parser_->PutBytes(p, static_cast<size_t>(length), arrival);
  uint8_t packet[kTsPacket];
  while (running_ && parser_->NextPacket(packet)) {
    wait(kLiveRingLimit - 1, kLiveRingLimit - 1);
    TsHeader h;
    if (!ParseTsHeader(packet, h) || !parser_->ParseStreamDescription(h)) continue;
    if (h.pid == parser_->VideoPid())
      parser_->AddVideoPacket(h, true);
    else if (h.pid == parser_->AudioPid())
      parser_->AddAudioPacket(h, true);
  }
  return S_OK;
}

HRESULT CDmbDemuxFilter::EndOfStreamFile() {
  for (CDmbFileOutputPin* pin : {video_, audio_}) {
    if (!pin || !pin->IsConnected()) continue;
    pin->DeliverEndOfStream();
    (pin->video() ? videoEos_ : audioEos_) = true;
  }
  if (videoEos_ && audioEos_) converter_.Close();
  return S_OK;
}

void CDmbDemuxFilter::Flush(bool begin) {
  if (begin) {
    running_ = false;
    parser_->Queues().ResetQueues();
    for (CDmbFileOutputPin* pin : {video_, audio_})
      if (pin && pin->IsConnected()) pin->DeliverBeginFlush();
  } else {
    running_ = true;
    delivery_.Clear();
    for (CDmbFileOutputPin* pin : {video_, audio_})
      if (pin && pin->IsConnected()) pin->DeliverEndFlush();
  }
}

// ---- IDMBGraphControl ----

HRESULT CDmbDemuxFilter::GetVersion(int32_t* version) {
  if (!control_) control_ = std::make_unique<CGraphControl>(this);
  return control_->GetVersion(version);
}

HRESULT CDmbDemuxFilter::CheckDevice(int32_t* status) {
  if (!control_) control_ = std::make_unique<CGraphControl>(this);
  return control_->CheckDevice(status);
}

HRESULT CDmbDemuxFilter::Initialize() {
  if (!control_ || controlInitialised_) return S_OK;
  controlInitialised_ = true;
  return control_->Initialize();
}

HRESULT CDmbDemuxFilter::Uninitialize() {
  if (!control_) return S_OK;
  controlInitialised_ = false;
  return control_->Uninitialize();
}

HRESULT CDmbDemuxFilter::GetEnsembleInfo(uint32_t frequency, DmbEnsembleInfo* info) {
  return control_ ? control_->GetEnsembleInfo(frequency, info) : S_OK;
}

HRESULT CDmbDemuxFilter::SetChannel(uint32_t frequency, int32_t, int32_t, int32_t offset, int32_t mode) {
  return control_ ? control_->SetChannel(frequency, offset, mode) : S_OK;
}

HRESULT CDmbDemuxFilter::StartRecording(const WCHAR* fileName) {
  return control_ ? control_->StartRecording(fileName) : S_OK;
}

HRESULT CDmbDemuxFilter::StopRecording() { return control_ ? control_->StopRecording() : S_OK; }

HRESULT CDmbDemuxFilter::GetSignalStrength(int32_t* percent) {
  int32_t snr = 0;
  return control_ ? control_->GetSignalStrength(percent, &snr) : S_OK;
}

HRESULT CDmbDemuxFilter::EnableTS(const WCHAR* fileName, int64_t duration, int32_t value) {
  return control_ ? control_->EnableTS(fileName, duration, value) : S_OK;
}

HRESULT CDmbDemuxFilter::DisableTS() { return control_ ? control_->DisableTS() : S_OK; }
HRESULT CDmbDemuxFilter::PauseTS(int32_t) { return control_ ? control_->PauseTS() : S_OK; }

HRESULT CDmbDemuxFilter::GetTimeTS(int64_t* length, int64_t* position) {
  return control_ ? control_->GetTimeTS(length, position) : S_OK;
}

HRESULT CDmbDemuxFilter::SetTimeTS(int64_t position) { return control_ ? control_->SetTimeTS(position) : S_OK; }

HRESULT CDmbDemuxFilter::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* mt) {
  return control_ && controlInitialised_ ? control_->Load(fileName, mt) : E_FAIL;
}

HRESULT CDmbDemuxFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* mt) {
  return control_ && controlInitialised_ ? control_->GetCurFile(fileName, mt) : E_FAIL;
}

}  // namespace tdmb
