// CGraphControl: the receiver the parser filter carries for applications that hold it in a
// graph. It picks a T-DMB adapter among the installed boards (marking it in the device-use
// block that every process shares, under its lock, so two processes never take one adapter
// and a dead process's mark is repaired), tunes it, reads the ensemble from the tuner's FIC
// record, and builds the DMB, DAB or recorded-file graph around the parser with time shift and
// recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "graph/device_use.h"
#include "graph/ks_informer.h"
#include "tdmb/tdmb_demux.h"

class CBaseFilter;

namespace tdmb {

using ::FicRecord;
using ::FicService;

// The device-use record's bookkeeping, on a copy of the shared block.
namespace devuse {
// Merges the installed adapters into the record (built anew and sorted when empty).
void UpdateDeviceInfo(const graph::AdapterArray& adapters, graph::DeviceUseInfo& info);
// Brings the entry with both preferred capabilities (else the first, else the second) first.
void SortDeviceInfo(graph::DeviceUseInfo& info);
// Takes the first free entry of a T-DMB adapter: its index (the adapter copied to `current`),
// or -1.
int SelectAdapter(const graph::AdapterArray& adapters, graph::DeviceUseInfo& info, graph::AdapterRecord* current);
// Frees the first entry with that UI number: its index, or -1.
int ReleaseEntry(graph::DeviceUseInfo& info, int32_t uiNumber);
// The value the adapter records' marker word holds when the adapter enumeration marked them.
constexpr uint32_t kAdapterMarker = 0x31424D44;  // "DMB1"
}  // namespace devuse

// The filter slots of the graphs built.
enum class Slot { Source, Tee, TimeShift, Recorder, Parser, Video, Audio, NullRenderer, Count };

class CGraphControl {
 public:
  // Seams for the machine's side: the installed adapters, the kernel-streaming filters found
  // by category and device path, and the waits of the ensemble read.
  using AdapterSource = std::function<bool(graph::AdapterArray& adapters)>;
  using KsFilterSource = std::function<bool(const GUID& category, const char* devicePath, IBaseFilter** filter)>;
  using Sleeper = std::function<void(int ms)>;
  static AdapterSource SetAdapterSource(AdapterSource source);
  static KsFilterSource SetKsFilterSource(KsFilterSource source);
  static Sleeper SetSleeper(Sleeper sleeper);

  explicit CGraphControl(CBaseFilter* owner);
  virtual ~CGraphControl();
  CGraphControl(const CGraphControl&) = delete;
  CGraphControl& operator=(const CGraphControl&) = delete;

  // IDMBGraphControl.
  HRESULT GetVersion(int32_t* version);
  HRESULT Initialize();
  HRESULT CheckDevice(int32_t* status);
  HRESULT GetSignalStrength(int32_t* percent, int32_t* snr);
  HRESULT GetEnsembleInfo(uint32_t frequency, DmbEnsembleInfo* info);
  HRESULT SetChannel(uint32_t frequency, int32_t offset, int32_t mode);
  HRESULT StartRecording(const WCHAR* fileName);
  HRESULT StopRecording();
  HRESULT EnableTS(const WCHAR* fileName, int64_t duration, int32_t value);
  HRESULT DisableTS();
  HRESULT PauseTS();
  HRESULT GetTimeTS(int64_t* length, int64_t* position);
  HRESULT SetTimeTS(int64_t position);
  HRESULT Uninitialize();
  // IFileSourceFilter.
  HRESULT Load(const WCHAR* fileName, const AM_MEDIA_TYPE* mt);
  HRESULT GetCurFile(WCHAR** fileName, AM_MEDIA_TYPE* mt);
  // Hooks of the parser's live audio pin while its input is unconnected (the DAB graph).
  HRESULT Render4DabBack();
  HRESULT PostProcess4Dab();

  int GraphMode() const { return mode_; }
  IBaseFilter* SlotFilter(Slot s) const { return slots_[static_cast<int>(s)].get(); }
  const graph::AdapterRecord& CurrentAdapter() const { return *current_; }
  bool HasTuner() const { return tuner_.get() != nullptr; }

  // Internal steps, public for the tests.
  bool SetFrequency(uint32_t frequency);
  // The FIC record of `kind` (3: ensemble and services) into `reply`: a 32-bit length, then
  // the data (at most 512 bytes).
  bool AccessDmb(int kind, uint8_t* reply, size_t replySize);
  HRESULT CreateTuner();
  bool ReleaseAdapter();
  bool ReleaseFilters();

 private:
  IFilterGraph* Graph() const;
  bool CreateSharedMemory();
  bool AddFilter(const CLSID& clsid, const char* name, Slot slot);
  bool AddKsFilter(const GUID& category, const char* text, Slot slot, bool report);
  bool ConnectPins(IBaseFilter* from, int out, IBaseFilter* to, int in);
  bool StopGraphIfActive();
  void RunGraph();
  bool Render4Capture();
  bool Render4Preview(IBaseFilter* upstream);
  bool Render4Dmb();
  bool Render4DabFront();
  bool Render4File(const WCHAR* fileName);
  bool Fail();  // tears a failed build down and gives up the adapter
  HRESULT ApplyTimeShift();

  CBaseFilter* owner_;
  std::unique_ptr<graph::DeviceUseBlock> block_;
  ComPtr<IBaseFilter> tuner_;
  ComPtr<IBaseFilter> slots_[static_cast<int>(Slot::Count)];
  std::unique_ptr<graph::AdapterArray> adapters_;
  std::unique_ptr<graph::AdapterRecord> current_;
  int entry_ = -1;  // the device-use entry this controller holds
  int mode_ = 0;    // 0 none, 1 DMB, 2 DAB, 3 file
  // Time-shift settings, applied whenever a graph with the time-shift filter is built.
  std::u16string tsFile_;
  int64_t tsDuration_ = 0;
  int32_t tsValue_ = 0;
  bool tsEnabled_ = false;
  int64_t tsLength_ = 0;
  bool dmb_ = false;
};

}  // namespace tdmb
