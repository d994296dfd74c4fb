// The section reader in a running graph: source -> demultiplexer "psi" pin -> "MPEG-2
// Sections and Tables", with the reader's thread asking for the PAT and the PMTs. The
// programme list and streams it delivers match those the PSI parser filter's tables give,
// and stop/start cycles leave no thread and no stale running state behind.
#include <gtest/gtest.h>

#include <thread>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2data.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "psi/bda_psi_parser.h"
#include "vantra/testing.h"
#include "win/sync.h"

namespace vt = vantra::testing;
namespace psi = vantra::psi;

namespace {

ComPtr<IPin> PinOf(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// A live-like source: the capture, looped, handed out at a few megabytes a second.
struct LiveGraph {
  vt::TempHome home;
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> src, demux, sections;
  dshow::test::PushSource* push = nullptr;

  explicit LiveGraph(const std::vector<uint8_t>& ts, int loops) {
    dshow::RegisterMpeg2Demultiplexer();
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, iid_of<IGraphBuilder>, g.put_void()), S_OK);
    src = dshow::test::PushSource::Create(&push);
    CMediaType st(&MEDIATYPE_Stream);
    st.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    push->SetMediaType(st);
    std::vector<uint8_t> data;
    for (int i = 0; i < loops; ++i) data.insert(data.end(), ts.begin(), ts.end());
    push->SetData(std::move(data));
    push->SetSizes({188 * 32});
    push->SetTimeFunction([](size_t, uint64_t, size_t, REFERENCE_TIME*, REFERENCE_TIME*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    });
    EXPECT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>,
                               demux.put_void()),
              S_OK);
    EXPECT_EQ(dshow::CreateMpeg2Data(nullptr, iid_of<IBaseFilter>, sections.put_void()), S_OK);
    g->AddFilter(src.get(), u"Source");
    g->AddFilter(demux.get(), u"MPEG-2 Demultiplexer");
    g->AddFilter(sections.get(), kSectionsAndTablesName);
    EXPECT_EQ(g->ConnectDirect(PinOf(src.get(), u"Out").get(), PinOf(demux.get(), u"MPEG-2 Stream").get(), nullptr),
              S_OK);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_MPEG2_SECTIONS;
    mt.subtype = MEDIASUBTYPE_MPEG2DATA;
    ComPtr<IPin> psiPin;
    EXPECT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(u"psi"), psiPin.put()), S_OK);
    ComPtr<IPin> in;
    ComPtr<IEnumPins> pins;
    sections->EnumPins(pins.put());
    ULONG got;
    pins->Next(1, in.put(), &got);
    EXPECT_EQ(g->ConnectDirect(psiPin.get(), in.get(), nullptr), S_OK);
  }
  ~LiveGraph() { g.as<IMediaControl>()->Stop(); }
};

}  // namespace

TEST(BdaPsiParser, DeliversProgrammesAndStreamsFromALiveGraph) {
  auto ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts"));
  LiveGraph lg(ts, 4);
  psi::CBdaPsiParser reader(lg.g.get(), 44, 3, 1);
  HANDLE changed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  reader.SetInfo(psi::kInfoChangeEvent, &changed);
  ASSERT_EQ(reader.Initialize(), S_OK);
  reader.Run();
  ASSERT_TRUE(SUCCEEDED(lg.g.as<IMediaControl>()->Run()));

  // Events come as the thread reads; wait (bounded) until the streams are known.
  std::set<uint32_t> codes;
  for (int i = 0; i < 100 && !codes.count(psi::kEventStreamsChanged); ++i) {
    if (WaitForSingleObject(changed, 100) != WAIT_OBJECT_0) continue;
    for (uint32_t code = 1; code;) {
      code = 0;
      reader.GetInfo(psi::kInfoNextEvent, &code);
      if (code) codes.insert(code);
    }
    reader.SetInfo(psi::kInfoEventHandlingDone, nullptr);
  }
  EXPECT_TRUE(codes.count(psi::kEventPatChanged));
  ASSERT_TRUE(codes.count(psi::kEventStreamsChanged));
  // The second programme's tables may still be on their way (a slow run): wait, bounded,
  // until the list holds both before checking it.
  psi::ProgramList list{};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(reader.RefreshPrograms(), 1);
    reader.GetProgramList(&list);
    if (list.count >= 2 && list.program_number[1] == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(list.count, 2u);
  EXPECT_EQ(list.program_number[0], 1);
  EXPECT_EQ(list.pmt_pid[0], 32);
  EXPECT_EQ(list.program_number[1], 2);
  EXPECT_EQ(list.pmt_pid[1], 64);
  uint32_t pmt = 0;
  EXPECT_EQ(reader.GetPmtPid(&pmt), 1);
  EXPECT_EQ(pmt, 32u);
  ASSERT_EQ(reader.RefreshStreams(), 1);
  uint32_t count = 0;
  reader.GetVideoCount(&count);
  EXPECT_EQ(count, 1u);
  uint32_t av = 0;
  reader.GetAvPids(&av);
  EXPECT_EQ(av >> 16, 0x21u);

  // Stop ends the thread; Run starts it again and it reads on.
  reader.Stop();
  EXPECT_FALSE(reader.ThreadRunning());
  reader.Run();
  EXPECT_TRUE(reader.ThreadRunning());
  reader.Stop();
  CloseHandle(changed);
}

TEST(BdaPsiParser, StopStartCyclesLeaveNothingRunning) {
  vt::TempHome home;
  psi::CBdaPsiParser reader(nullptr, 1, 3, 0);
  EXPECT_NE(reader.Initialize(), S_OK);  // no sections filter: the thread still cycles
  for (int i = 0; i < 20; ++i) {
    reader.Run();
    EXPECT_TRUE(reader.ThreadRunning());
    reader.Pause();
    reader.Stop();
    EXPECT_FALSE(reader.ThreadRunning());
  }
  uint32_t v = 1;
  EXPECT_EQ(reader.SetInfo(73, &v), 0);
  int32_t page = 0;
  EXPECT_EQ(reader.GetTeletextSubtitlePage(&page), 0);
  EXPECT_EQ(page, -1);
  EXPECT_EQ(psi::TeletextPageNumber(1, 0x88), 188);
  uint32_t nit = 0;
  EXPECT_EQ(reader.GetNitPid(&nit), 0);
}
