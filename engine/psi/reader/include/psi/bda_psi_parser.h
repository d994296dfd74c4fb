// CBdaPsiParser: the section reader over the system's "MPEG-2 Sections and Tables" filter.
// Its own thread asks the sections filter for the PAT, then the PMTs, the ATSC channel,
// time and guide tables, and feeds every section to the shared table state; the engine
// drives it through the 37-slot reader interface.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "dshow/interfaces.h"
#include "psi/psi_parser_base.h"
#include "psi/psi_tables.h"

struct IMpeg2Data;

namespace vantra::psi {

class CBdaPsiParser final : public CPsiParserCache {
 public:
  CBdaPsiParser(IGraphBuilder* graph, uint32_t country, uint32_t playerKind, uint32_t dvb);
  ~CBdaPsiParser() override;

  // After the graph is built: demultiplexer control, the sections filter, the thread.
  HRESULT Initialize();
  // Run restarts the reader thread when a Stop ended it.
  void Run();
  void Pause();
  void Stop();
  HRESULT SetFilter(IBaseFilter* filter);
  void ReleaseFilter();
  // Waits until the thread has finished its current cycle (or is gone).
  void WaitForThreadToFinish(DWORD seconds);
  bool ThreadRunning() const;

  int Attach(void* source, uint32_t country) override;
  int ClearParserInfo() override;
  int GetInfo(uint32_t code, void* p) override;
  int SetInfo(uint32_t code, void* p) override;

 protected:
  bool Connected() const override { return true; }

 private:
  struct Request {
    uint16_t pid;
    uint8_t table_id;
    uint32_t wait;  // 10 ms units
  };
  void StartThread();
  void JoinThread();
  void RunThread();
  void Cycle();
  bool GraphRunning();
  bool ReadSection(const Request& r);

  IGraphBuilder* graph_;
  CPsiTables tables_;
  uint32_t country_, playerKind_;
  mutable std::mutex m_;  // thread handle, sections filter, request list
  IMpeg2Data* data_ = nullptr;
  IBaseFilter* sectionsFilter_ = nullptr;
  std::deque<Request> requests_;
  HANDLE thread_ = nullptr;
  HANDLE events_[50] = {};  // 0: quit (manual); 1..49: data ready
  HANDLE done_ = nullptr;   // set after each cycle (manual)
  bool quit_ = false;
  bool firstTable_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace vantra::psi
