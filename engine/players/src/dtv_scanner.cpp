// The digital channel scanners: the scan graph (capture, tee, demultiplexer and the table
// reader; with the sections-and-tables flag capture, demultiplexer and the section reader),
// the worker that turns table changes into the channel table, and the BDA tuner's part.
#include "players/dtv_scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dshow/mpeg2data.h"
#include "dshow/transport_info.h"
#include "graph/dshow_helper.h"
#include "graph/ks_informer.h"
#include "players/bda_player.h"
#include "players/devices.h"
#include "players/factory.h"
#include "psi/bda_psi_parser.h"
#include "psi/psi_client.h"
#include "psiparser/tablesift2.h"
#include "registry/reg_key.h"
#include "ts_player_ids.h"

namespace players {
namespace {

constexpr int kEvPsi = 0, kEvTee = 4, kEvQuit = 5, kEventCount = 6;
constexpr int32_t kNoCaptureFilter = int32_t(0xC0000003);
constexpr int32_t kScanRenderFailed = 2;
constexpr char kEncryptedInfoKey[] = "Software\\velmo\\OskaHDTV\\data\\EncryptedInfo";

}  // namespace

CDtvScanner::CDtvScanner(int32_t dependent) : CTsPlayer(dependent, 0) {
  playerKind_ = 7;
  // The table handlers treat the player as a scanner: they keep the programme list and the
  // channel table and map no picture or sound.
  directSource_ = true;
}

CDtvScanner::~CDtvScanner() {
  // The worker runs this class's routine: it ends before anything of the player goes.
  StopEventThread();
  if (done_) CloseHandle(done_);
  done_ = nullptr;
}

bool CDtvScanner::AddScanFilter(const CLSID& clsid, const char* name, ComPtr<IBaseFilter>& f, const char* failure) {
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* raw = f.detach();
  const int added = h.AddFilterEx(clsid, name, &raw, 0);
  f = ComPtr<IBaseFilter>::attach(raw);
  if (added && f) return true;
  if (failure) return Fail(failure);
  DeleteFilters();
  return false;
}

void CDtvScanner::RestoreScanPsi() {
  std::lock_guard g(lock_);
  if (!sectionsMode_) {
    Restore2DefaultPsi();
    return;
  }
  psi_.reset();
  psi_ = std::make_unique<vantra::psi::CBdaPsiParser>(graph_.get(), country_, uint32_t(playerKind_),
                                                      uint32_t(tvFormat_ == 17 || tvFormat_ == 18));
}

int32_t CDtvScanner::Render4Scan(IBaseFilter* capture, IBaseFilter* bdaTuner) {
  std::lock_guard g(lock_);
  if (!graph_ || !capture) {
    error_ = errDecoderRenderingFailed;
    return 0;
  }
  graph::CDShowHelper h(graph_.get());
  sectionsMode_ = SectionsAndTablesFlag() != 0;
  const bool bda = bdaTuner != nullptr;
  if (!sectionsMode_ && !AddScanFilter(CLSID_VelmoInfTee, "Velmo InfTee", tee_, "Adding InfTee failed")) return 0;
  if (!AddScanFilter(CLSID_MPEG2Demultiplexer, "Microsoft MPEG2 Demuxer", demux_, "Adding MPEG2 Demuxer failed"))
    return 0;
  auto makePsiPin = [&] {
    CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);
    if (!graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &sections, "psi")) return Fail("Adding MPEG2 Demuxer failed");
    // The PAT and the ATSC base PID; the readers map the rest as the tables name them.
    const WORD tables[] = {0x0000, 0x1FFB};
    h.MapDemuxerPid(demux_.get(), "psi", 2, tables, 2);
    return true;
  };
  if (!bda && !makePsiPin()) return 0;
  if (bda) {
    // The transport-information filter and, for the section reader, the sections filter:
    // failures here show no box.
    if (!AddScanFilter(CLSID_TransportInformationFilter, "BDA MPEG2 Transport Information Filter", transportInfo_,
                       nullptr))
      return 0;
  }
  if (sectionsMode_ &&
      !AddScanFilter(CLSID_Mpeg2Data, "MPEG-2 Sections and Tables", sections_, bda ? nullptr : "Adding sections filter failed"))
    return 0;
  if (!sectionsMode_ &&
      !AddScanFilter(CLSID_VelmoPsiParser2, "Velmo PSI Parser", psiFilter_, "Adding PSI parser failed"))
    return 0;
  RestoreScanPsi();
  if (bda && !JoinNetworkTuner(h, bdaTuner, capture))
    return Fail("Connect network tuner to source filter failed");
  if (!sectionsMode_) {
    if (!h.Connect(capture, "", tee_.get(), "Input", 0) &&
        !h.Connect(capture, "MPEG2 Transport2nd", tee_.get(), "Input", 0))
      return Fail("Connect source filter to InfTee filter failed");
    if (!h.Connect(tee_.get(), "Output1", demux_.get(), "MPEG-2 Stream", 0))
      return Fail("Connect InfTee filter to mpDemuxer failed");
  } else if (!h.Connect(capture, "", demux_.get(), "MPEG-2 Stream", 0) &&
             !h.Connect(capture, "MPEG2 Transport2nd", demux_.get(), "MPEG-2 Stream", 0)) {
    return Fail("Connect source filter to mpDemuxer failed");
  }
  if (bda) {
    // Our demultiplexer offers no output pin of its own before it is told of one: the
    // transport-information filter gets a section pin of its own, mapped to nothing.
    CMediaType sections(&MEDIATYPE_MPEG2_SECTIONS);
    graph::CDShowHelper::CreateDemuxOutputPin(demux_.get(), &sections, "tif");
    if (!h.ConnectByIndex(demux_.get(), 0, transportInfo_.get(), 0))
      return Fail("Connect demuxer PSI outpin to ts information filter failed");
    if (!makePsiPin()) return 0;
  }
  if (psiFilter_ && !h.Connect(demux_.get(), "psi", psiFilter_.get(), "Input", 0))
    return Fail("Connect demuxer PSI outpin to PsiParser failed");
  if (sections_ && !h.Connect(demux_.get(), "psi", sections_.get(), "In", 0)) {
    if (bda) {
      DeleteFilters();
      return 0;
    }
    return Fail("Connect demuxer PSI outpin to sections filter failed");
  }
  if (sectionsMode_)
    if (auto* reader = dynamic_cast<vantra::psi::CBdaPsiParser*>(psi_.get())) reader->Initialize();
  return 1;
}

int32_t CDtvScanner::PrepareScanGraph(IBaseFilter** capture) {
  StopEventThread();
  std::lock_guard g(lock_);
  ComPtr<IBaseFilter> keep = source_;
  StopGraph();
  DeleteFilters();
  psi_.reset();
  sections_.reset();
  transportInfo_.reset();
  rendered_ = 0;
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  source_ = keep;
  if (!source_) source_ = ComPtr<IBaseFilter>::attach(MakeTsSource(adapter_));
  if (!source_) return error_ = kNoCaptureFilter;
  AddToGraph(source_.get());
  *capture = source_.get();
  return 0;
}

void CDtvScanner::FinishRender() {
  std::lock_guard g(lock_);
  // The scrambled-PID search of the tee runs for the whole scan.
  if (tee_)
    if (auto tee = tee_.as<ITeeControl>()) {
      DWORD on = 1;
      tee->SetInfo(3, &on);
    }
  rendered_ = 1;
  rate_ = 1000;
  error_ = errNone;
}

int32_t CDtvScanner::Render() {
  IBaseFilter* capture = nullptr;
  if (const int32_t e = PrepareScanGraph(&capture)) return e;
  if (!Render4DtvScan(capture)) return error_ = kScanRenderFailed;
  {
    std::lock_guard g(lock_);
    uint32_t one = 1;
    if (psi_) psi_->SetInfo(vantra::psi::kInfoScanMode, &one);
    MapDvbTables();  // DVB formats: the network, service and event tables too
  }
  FinishRender();
  return 0;
}

// The worker: hands the tee its event, then watches the events until told to stop.
void CDtvScanner::RunChannelScanThread() {
  StopEventThread();
  std::lock_guard g(lock_);
  scrambled_ = {};
  if (tee_)
    if (auto t = tee_.as<ITeeControl>()) t->SetInfo(0, &events_[kEvTee]);
  for (int i : {0, 2, 3, 4, 5}) ResetEvent(events_[i]);
  if (done_) ResetEvent(done_);
  quit_ = false;
  eventThread_ = std::thread([this] { ChannelScanEventProc(); });
}

// Each round of the wait, on an event or after the poll interval, also asks the reader for
// pending changes, so a change whose event was missed is still taken; nothing is posted while
// nothing changes.
namespace {
constexpr DWORD kScanPollMs = 40;
}  // namespace

void CDtvScanner::ChannelScanEventProc() {
  while (!quit_) {
    const DWORD r = WaitForMultipleObjects(kEventCount, events_, FALSE, kScanPollMs);
    if (quit_ || r == WAIT_OBJECT_0 + kEvQuit) break;
    if (r == WAIT_FAILED || (r != WAIT_TIMEOUT && r >= WAIT_OBJECT_0 + kEventCount)) {
      quit_ = true;
      break;
    }
    if (r != WAIT_TIMEOUT) ResetEvent(events_[r - WAIT_OBJECT_0]);
    OnPsiEvent();
    if (r == WAIT_OBJECT_0 + kEvTee) StoreScrambledList();
  }
  if (done_) SetEvent(done_);
}

// The tee's scrambled PIDs of the current RF channel go to the registry (not for 8-VSB, whose
// services are never scrambled), where the players look them up when they zap.
void CDtvScanner::StoreScrambledList() {
  OnTeeEvent();
  std::lock_guard g(lock_);
  if (modulation_ == 4 || !rfChannel_) return;
  vantra::registry::RegKey key(HKEY_CURRENT_USER, kEncryptedInfoKey, true);
  if (!key.IsOpen()) return;
  char name[16];
  std::snprintf(name, sizeof name, "RF%d", int(rfChannel_));
  key.WriteBinary(name, &scrambled_, sizeof scrambled_);
}

int32_t CDtvScanner::Run() {
  {
    std::lock_guard g(lock_);
    if (!rendered_) return error_ = errDecoderRenderingFailed;
    if (done_) CloseHandle(done_);
    done_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  RunChannelScanThread();
  std::lock_guard g(lock_);
  RunGraph();
  uint32_t one = 1;
  if (psiFilter_)
    if (auto parser = psiFilter_.as<IPsiParser2>()) parser->SetInfo(vantra::psi::kInfoScanMode, &one);
  if (auto* reader = dynamic_cast<vantra::psi::CBdaPsiParser*>(psi_.get())) {
    uint32_t dvb = (tvFormat_ == 17 || tvFormat_ == 18) ? 1 : 0;
    reader->SetInfo(vantra::psi::kInfoDvb, &dvb);
    reader->SetInfo(vantra::psi::kInfoScanMode, &one);
    reader->Run();
  }
  const int32_t e = error_;
  error_ = errNone;
  return e;
}

int32_t CDtvScanner::Stop() {
  StopEventThread();
  {
    std::lock_guard g(lock_);
    if (done_) CloseHandle(done_);
    done_ = nullptr;
    sections_.reset();
    transportInfo_.reset();
  }
  return CTsPlayer::Stop();
}

int32_t CDtvScanner::SetInfo(uint32_t id, void* value) {
  if (id == 0xA0000219 && value) {
    std::lock_guard g(lock_);
    std::memcpy(adapterRecord_, value, sizeof adapterRecord_);
    haveAdapterRecord_ = true;
    return CTsPlayer::SetInfo(id, value);
  }
  if ((id & 0xFFFFFF00u) != kPropVirtualChannelInfo) return CTsPlayer::SetInfo(id, value);
  if (id == kPropClearVirtualChannels) ClearVirtualChannelInfo();
  return 0;
}

CBdaScanner::CBdaScanner(int32_t dependent) : CDtvScanner(dependent) {}

CBdaScanner::~CBdaScanner() {
  StopEventThread();
  std::lock_guard g(lock_);
  bdaTuner_.reset();
}

// The board's BDA tuner filter, found in the graph by the device path or the friendly name of
// the adapter's tuner record, feeds the capture filter.
int32_t CBdaScanner::Render4BdaScan(IBaseFilter* capture) {
  {
    std::lock_guard g(lock_);
    bdaTuner_.reset();
    if (haveAdapterRecord_) {
      graph::AdapterRecord record;
      std::memcpy(&record, adapterRecord_, sizeof record);
      bdaTuner_ = FindNetworkTunerFilter(graph_.get(), record);
    }
  }
  if (!bdaTuner_) return Fail("Couldn't get the network tuner\n");
  return Render4Scan(capture, bdaTuner_.get());
}

int32_t CBdaScanner::Render() {
  IBaseFilter* capture = nullptr;
  if (const int32_t e = PrepareScanGraph(&capture)) return e;
  if (!Render4BdaScan(capture)) return error_ = kScanRenderFailed;
  FinishRender();
  return 0;
}

void RegisterScanners() {
  SetPlayerMaker(PlayerClass::DtvScanner, [](const PlayerArgs& a) -> CPlayer* { return new CDtvScanner(a.dependent); });
  SetPlayerMaker(PlayerClass::BdaScanner, [](const PlayerArgs& a) -> CPlayer* { return new CBdaScanner(a.dependent); });
}

}  // namespace players
