// The push source in a graph: a file and a list of parts played whole with end of stream and
// the end event, seeks by byte and by time while streaming (flush, then the data from there),
// and the plug-in created by class identifier with its pin, seeking and page.
#include <gtest/gtest.h>

#include <filesystem>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "pump/ipump.h"
#include "pump/property_page.h"
#include "pump/pump_filter.h"
#include "vantra/testing.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CapturedCall;
using dshow::test::CaptureSink;

struct Graph {
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> pump, cap;
  CaptureSink* sink = nullptr;
  ComPtr<IPump> ipump;

  Graph() {
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    HRESULT hr = S_OK;
    CUnknown* obj = pump::CreateOskaPump(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, pump.put_void());
    ipump = pump.as<IPump>();
    cap = CaptureSink::Create(&sink);
    g->AddFilter(pump.get(), u"Velmo OskaPump");
    g->AddFilter(cap.get(), u"sink");
  }
  void Connect() {
    ComPtr<IPin> out, in;
    pump->FindPin(u"Out", out.put());
    cap->FindPin(u"In", in.put());
    ASSERT_EQ(g->Connect(out.get(), in.get()), S_OK);
  }
  // Bytes of the samples after the last flush.
  std::vector<uint8_t> BytesAfterFlush() {
    auto calls = sink->Calls();
    auto samples = sink->Samples();
    size_t i = calls.size();
    while (i > 0 && calls[i - 1].kind != CapturedCall::EndFlush) --i;
    std::vector<uint8_t> out;
    for (; i < calls.size(); ++i)
      if (calls[i].kind == CapturedCall::Sample)
        out.insert(out.end(), samples[calls[i].sample].bytes.begin(), samples[calls[i].sample].bytes.end());
    return out;
  }
};

TEST(PumpFilter, PlaysAFileWholeAndSignalsTheEnd) {
  const auto f = vt::testdata("broadcast/dvb-h264-mp2.ts");
  Graph gr;
  ASSERT_EQ(gr.pump.as<IFileSourceFilter>()->Load(dshow::ToUtf16(f.string()).c_str(), nullptr), S_OK);
  gr.Connect();
  // A byte rate under the lag takes the lag away: the end is not held back by the playing
  // time of what would be queued downstream.
  uint32_t rate = 1'000'000;
  gr.ipump->SetInfo(pump::kSetByteRate, &rate);
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  gr.ipump->SetInfo(pump::kSetEndEvent, &ev);
  ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), vt::read_file(f));
  EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
  int32_t end = 0;
  gr.ipump->GetInfo(pump::kGetEndReached, &end);
  EXPECT_EQ(end, 1);
  auto samples = gr.sink->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_TRUE(samples[0].hasTime);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(gr.pump.as<IFileSourceFilter>()->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(dshow::ToUtf8(name), f.string());
  CoTaskMemFree(name);
  CloseHandle(ev);
}

TEST(PumpFilter, PartsPlayAsOneStream) {
  vt::TempDir dir;
  const auto src = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::vector<uint8_t> rec(4 + 3 * 256);
  uint32_t n = 3;
  std::memcpy(rec.data(), &n, 4);
  const size_t cut[] = {0, 600'000, 600'100, src.size()};
  for (int i = 0; i < 3; ++i) {
    auto p = (dir / ("part" + std::to_string(i) + ".tp")).string();
    vt::write_file(p, std::vector<uint8_t>(src.begin() + cut[i], src.begin() + cut[i + 1]));
    std::memcpy(rec.data() + 4 + 256 * i, p.c_str(), p.size());
  }
  Graph gr;
  ASSERT_EQ(gr.ipump->SetInfo(pump::kSetFileList, rec.data()), S_OK);
  gr.Connect();
  ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), src);
  uint64_t total = 0;
  gr.ipump->GetInfo(pump::kGetTotalSize, &total);
  EXPECT_EQ(total, src.size());
  EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
}

// Seeks while the stream is held downstream: the flush frees it and the data continues from
// the new place.
TEST(PumpFilter, SeeksByByteAndByTimeWhileStreaming) {
  const auto f = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  const auto bytes = vt::read_file(f);
  for (int byTime = 0; byTime < 2; ++byTime) {
    SCOPED_TRACE(byTime);
    Graph gr;
    std::string name = f.string();
    gr.ipump->SetInfo(pump::kSetFileName, name.data());
    uint32_t rate = 188'000;
    gr.ipump->SetInfo(pump::kSetByteRate, &rate);
    gr.Connect();
    gr.sink->Hold(true);
    ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
    ASSERT_TRUE(gr.sink->WaitUntilHeld(20'000));
    uint64_t at = 0;
    if (byTime) {
      at = 3 * 188'000;
      LONGLONG t = 3 * UNITS;
      ASSERT_EQ(gr.pump.as<IMediaSeeking>(), nullptr);  // seeking lives on the pin
      ComPtr<IPin> out;
      gr.pump->FindPin(u"Out", out.put());
      auto seeking = out.as<IMediaSeeking>();
      ASSERT_TRUE(seeking);
      ASSERT_EQ(seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    } else {
      at = 188 * 5000;
      ASSERT_EQ(gr.ipump->SetInfo(pump::kSetPosition, &at), S_OK);
    }
    gr.sink->Hold(false);
    ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
    const auto after = gr.BytesAfterFlush();
    EXPECT_EQ(after.size(), bytes.size() - at);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), bytes.begin() + static_cast<long>(at)));
    EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
  }
}

TEST(PumpPlugin, RegisteredAndCreatedByClassIdentifier) {
  vt::TempHome home;
  const com::ServerModule* module = com::LoadServerModule(VANTRA_PLUGIN_PUMP);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->DllRegisterServer(), S_OK);
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_OskaPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  auto p = f.as<IPump>();
  ASSERT_TRUE(p);
  ComPtr<IPin> out;
  ASSERT_EQ(f->FindPin(u"Out", out.put()), S_OK);
  CAUUID pages{};
  ASSERT_EQ(f.as<ISpecifyPropertyPages>()->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_OskaPumpPropertyPage);
  CoTaskMemFree(pages.pElems);

  pump::PumpPage page(p.get());
  EXPECT_EQ(page.Activate(), "");
  const auto file = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  EXPECT_FALSE(page.Choose("/no/such/file.tp"));
  EXPECT_TRUE(page.Choose(file));
  EXPECT_EQ(page.Activate(), file);
}

}  // namespace
