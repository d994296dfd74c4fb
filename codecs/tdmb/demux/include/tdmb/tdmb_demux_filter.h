// The parser filter: a T-DMB transport stream on "DMB In", H.264 access units on "Video Out"
// and audio access units on "Audio Out", with the AVI conversion session alongside. File mode
// (MEDIASUBTYPE_MPEG2_TRANSPORT, from a file source) delivers on the input thread, the two
// streams in step by their time stamps; live mode (the BDA transport subtype, from a capture
// or time-shift path) only parses on the input thread, and each output pin runs a thread of
// its own that stamps the units against a wall clock.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "dshow/controls.h"
#include "dshow/filter.h"
#include "tdmb/avi_converter.h"
#include "tdmb/dmb_system.h"
#include "tdmb/file_sync.h"
#include "tdmb/graph_control.h"
#include "tdmb/live_timing.h"
#include "tdmb/systems.h"
#include "tdmb/tdmb_demux.h"

namespace tdmb {

class CDmbDemuxFilter;

// The input pin also answers the transport-stream rate-change property set (taken and
// ignored) so that a time-shift source upstream can use it.
class CDmbInputPin final : public CBaseInputPin, public IKsPropertySet {
 public:
  CDmbInputPin(CDmbDemuxFilter* filter, HRESULT* phr);
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBaseInputPin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBaseInputPin::AddRef(); }
  ULONG Release() override { return CBaseInputPin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  // IKsPropertySet.
  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize) override;
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD dataSize,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 private:
  CDmbDemuxFilter* filter_;
};

// A live pin also says it is not a live source (IAMPushSource): its samples carry their own
// wall-clock times; its position interfaces pass through to the parser's input.
class CDmbFileOutputPin final : public CBaseOutputPin, public IAMPushSource {
 public:
  // `live`: the pin runs its own delivery thread while active.
  CDmbFileOutputPin(CDmbDemuxFilter* filter, HRESULT* phr, bool video, bool live);
  ~CDmbFileOutputPin() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CBaseOutputPin::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CBaseOutputPin::AddRef(); }
  ULONG Release() override { return CBaseOutputPin::Release(); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetLatency(REFERENCE_TIME*) override { return E_POINTER; }
  HRESULT GetPushSourceFlags(ULONG* flags) override;
  HRESULT SetPushSourceFlags(ULONG) override { return E_POINTER; }
  HRESULT SetStreamOffset(REFERENCE_TIME) override { return E_POINTER; }
  HRESULT GetStreamOffset(REFERENCE_TIME*) override { return E_POINTER; }
  HRESULT GetMaxStreamOffset(REFERENCE_TIME*) override { return E_POINTER; }
  HRESULT SetMaxStreamOffset(REFERENCE_TIME) override { return E_POINTER; }
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* pin) override;
  // Delivers one unit (its timeStamp field holds the reference time); false when lost.
  bool DeliverUnit(const DmbFrame& unit);
  bool video() const { return video_; }

 private:
  void LiveLoop();
  CDmbDemuxFilter* filter_;
  bool video_;
  bool live_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool activated_ = false;  // the base pin was made active (it has an allocator)
  CLiveTiming::Pin timing_;
  DmbFrame frame_;
  std::unique_ptr<CPosPassThru> pos_;  // made on the first position request of a live pin
};

class CDmbDemuxFilter final : public CBaseFilter, public IDMBSystem, public IDMBGraphControl, public IFileSourceFilter {
 public:
  explicit CDmbDemuxFilter(IUnknown* outer);
  ~CDmbDemuxFilter() override;
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // IDMBSystem.
  HRESULT SetInfo(uint32_t code, void* value) override { return system_.SetInfo(code, value); }
  HRESULT GetInfo(uint32_t code, void* result) override { return system_.GetInfo(code, result); }

  // IDMBGraphControl: forwarded to the receiver, which GetVersion and CheckDevice create.
  HRESULT GetVersion(int32_t* version) override;
  HRESULT CheckDevice(int32_t* status) override;
  HRESULT Initialize() override;
  HRESULT GetEnsembleInfo(uint32_t frequency, DmbEnsembleInfo* info) override;
  HRESULT SetChannel(uint32_t frequency, int32_t unused1, int32_t unused2, int32_t offset, int32_t mode) override;
  HRESULT StartRecording(const WCHAR* fileName) override;
  HRESULT StopRecording() override;
  HRESULT GetSignalStrength(int32_t* percent) override;
  HRESULT EnableTS(const WCHAR* fileName, int64_t duration, int32_t value) override;
  HRESULT DisableTS() override;
  HRESULT PauseTS(int32_t unused) override;
  HRESULT GetTimeTS(int64_t* length, int64_t* position) override;
  HRESULT SetTimeTS(int64_t position) override;
  HRESULT Uninitialize() override;
  // IFileSourceFilter, answered only while the receiver is initialised.
  HRESULT Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* mt) override;

  CGraphControl* Control() const { return control_.get(); }
  bool InputConnected();
  uint64_t Delivered(bool video) const { return video ? videoDelivered_.load() : audioDelivered_.load(); }
  bool Live() const { return live_; }

 private:
  friend class CDmbInputPin;
  friend class CDmbFileOutputPin;
  HRESULT StartStreaming();
  void StopStreaming();
  HRESULT ReceiveFile(IMediaSample* sample);
  HRESULT ReceiveLive(IMediaSample* sample);
  HRESULT EndOfStreamFile();
  void Flush(bool begin);

  CCritSec filterLock_;
  CCritSec receiveLock_;
  CDmbInputPin* input_ = nullptr;
  CDmbFileOutputPin* video_ = nullptr;
  CDmbFileOutputPin* audio_ = nullptr;
  bool outputsMade_ = false;
  bool live_ = false;
  std::atomic<bool> running_{false};
  bool liveDropping_ = false;  // the live input's own: it stopped waiting beside a recording
  bool videoEos_ = false, audioEos_ = false;
  std::unique_ptr<CDmbParser> parser_;
  CAviConverter converter_;
  CDmbSystem system_;
  CFileDelivery delivery_;
  CLiveTiming liveTiming_;
  std::atomic<uint64_t> videoDelivered_{0}, audioDelivered_{0};
  std::unique_ptr<CGraphControl> control_;
  bool controlInitialised_ = false;
};

}  // namespace tdmb
