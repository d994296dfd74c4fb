// The digital channel scanners: players with no picture and no sound whose graph carries the
// transport stream from the capture filter to the table readers, so that the engine can tune
// RF channel after RF channel and read each one's services. A worker thread turns the
// readers' change events into the transport-stream player's table updates (0xBAD8 and the
// virtual channel table). CDtvScanner is for adapters whose capture filter delivers the stream
// by itself; CBdaScanner, for BDA-only adapters, also joins the board's BDA tuner filter (that
// the engine's tuner object placed in the graph) to the capture filter and adds the
// transport-information filter.
#pragma once

#include <cstdint>

#include "players/ts_player.h"

namespace players {

// Sets the virtual channel table's class: this id clears the table.
constexpr uint32_t kPropClearVirtualChannels = 0xA0000C01;

class CDtvScanner : public CTsPlayer {
 public:
  explicit CDtvScanner(int32_t dependent = 0);
  ~CDtvScanner() override;

  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t SetInfo(uint32_t id, void* value) override;

  // Signalled when the worker has ended (manual reset); null before Run and after Stop.
  HANDLE DoneEvent() const { return done_; }
  // The filters of the scan graph by role, for tests (may be null).
  IBaseFilter* TeeFilter() const { return tee_.get(); }
  IBaseFilter* PsiParserFilter() const { return psiFilter_.get(); }
  IBaseFilter* SectionsFilter() const { return sections_.get(); }

 protected:
  // Builds the scan graph on the capture filter: 1 done, 0 failed (the graph emptied).
  int32_t Render4DtvScan(IBaseFilter* capture) { return Render4Scan(capture, nullptr); }
  int32_t Render4Scan(IBaseFilter* capture, IBaseFilter* bdaTuner);
  // The first half of Render shared by both scanners: the graph kept (the engine's tuner
  // object placed its filters in it), the worker and the graph stopped, our filters gone, the
  // capture filter ready. 0 or the failure code.
  int32_t PrepareScanGraph(IBaseFilter** capture);
  void FinishRender();
  void RunChannelScanThread();
  void ChannelScanEventProc();
  void StoreScrambledList();
  // The table reader of the graph: the section reader with the sections-and-tables flag,
  // else the client of the PSI parser filter.
  void RestoreScanPsi();
  bool AddScanFilter(const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f, const char* failure);

  HANDLE done_ = nullptr;
  bool sectionsMode_ = false;
  ComPtr<IBaseFilter> sections_, transportInfo_;
  uint8_t adapterRecord_[8876] = {};  // the adapter's filter records (0xA0000219)
  bool haveAdapterRecord_ = false;
};

class CBdaScanner final : public CDtvScanner {
 public:
  explicit CBdaScanner(int32_t dependent = 0);
  ~CBdaScanner() override;
  int32_t Render() override;
  IBaseFilter* NetworkTunerFilter() const { return bdaTuner_.get(); }
  IBaseFilter* TransportInfoFilter() const { return transportInfo_.get(); }

 private:
  int32_t Render4BdaScan(IBaseFilter* capture);
  ComPtr<IBaseFilter> bdaTuner_;
};

// Installs the scanners' makers into the player factory.
void RegisterScanners();

}  // namespace players
