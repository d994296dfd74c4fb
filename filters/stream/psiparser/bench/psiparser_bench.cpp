// The PSI parser filter behind the demultiplexer with a transport stream pushed as fast as
// the source can (the real captures, looped): transport bytes and table sections per second.
// Beside it, the same sections through the table state alone and through CPsiProcessor alone
// (the library figure).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "psi/processor.h"
#include "psi/psi_tables.h"
#include "psi_test_support.h"
#include "psiparser/psifilter.h"

namespace psi = vantra::psi;
using graph::CDShowHelper;

namespace {

struct Input {
  std::vector<uint8_t> ts;                // one pass over the captures
  std::vector<std::vector<uint8_t>> sections;  // the table sections the filter is given
};

// The captures are read and cut once, on the first call, and the benchmarks share the result by
// const reference, so file access stays out of the timed loops.
const Input& GetInput() {
  static Input in = [] {
    Input r;
    const auto dir = std::filesystem::path(VANTRA_TESTDATA_DIR) / "broadcast";
    for (const char* name : {"dvb-h264-mp2.ts", "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"}) {
      std::ifstream f(dir / name, std::ios::binary);
      std::vector<uint8_t> ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::set<uint16_t> tables = {0x00, 0x11, 0x12, 0x14};
      // A first pass over the PAT collects the PIDs it names, since sections on those PIDs may
      // precede it in the capture. Entries start at byte 8 and take four bytes, the last two
      // holding a 13-bit PID: E1 00 gives 0x100. `i + 8 <= size` leaves out the closing CRC, so a
      // 16-byte section yields one entry.
      for (auto& s : psi::testing::CutSections(ts))
        if (s.pid == 0 && s.bytes.size() >= 12)
          for (size_t i = 8; i + 8 <= s.bytes.size(); i += 4) tables.insert(((s.bytes[i + 2] & 0x1F) << 8) | s.bytes[i + 3]);
      for (auto& s : psi::testing::CutSections(ts))
        if (tables.count(s.pid)) r.sections.push_back(s.bytes);
      r.ts.insert(r.ts.end(), ts.begin(), ts.end());
    }
    return r;
  }();
  return in;
}

// Every iteration builds a fresh graph with the clock paused; the timed stretch runs from
// releasing the sink to the end of the stream.
void BM_FilterInRunningGraph(benchmark::State& state) {
  const Input& in = GetInput();
  const int loops = 8;
  std::vector<uint8_t> data;
  for (int i = 0; i < loops; ++i) data.insert(data.end(), in.ts.begin(), in.ts.end());
  // Has to come before the demultiplexer is created by its class identifier below.
  dshow::RegisterMpeg2Demultiplexer();
  for (auto _ : state) {
    state.PauseTiming();
    ComPtr<IGraphBuilder> g;
    CDShowHelper::CreateFilterGraph(g.put());
    CDShowHelper h(g.get());
    dshow::test::PushSource* push = nullptr;
    ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push), demux, sinkFilter;
    CMediaType st(&MEDIATYPE_Stream);
    st.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    push->SetMediaType(st);
    push->SetData(data);
    g->AddFilter(src.get(), u"Source");
    h.AddFilter(CLSID_MPEG2Demultiplexer, "MPEG-2 Demultiplexer", demux.put());
    h.Connect(src.get(), nullptr, demux.get(), nullptr, 0);
    AM_MEDIA_TYPE sections{}, packets{};
    sections.majortype = MEDIATYPE_MPEG2_SECTIONS;
    packets.majortype = MEDIATYPE_Stream;
    CDShowHelper::CreateDemuxOutputPin(demux.get(), &sections, "psi");
    CDShowHelper::CreateDemuxOutputPin(demux.get(), &packets, "End");
    const WORD tables[] = {0x00, 0x11};
    h.MapDemuxerPid(demux.get(), "psi", 2, tables, 2);
    // The parser has no output pin, so the end of the stream is observed on a sink behind this
    // second demultiplexer pin.
    h.MapDemuxerOnePid(demux.get(), "End", 0x1FFE, 0);
    HRESULT hr = S_OK;
    ComPtr<IBaseFilter> parser;
    // The new object starts without a reference; this query takes the first one, which `parser`
    // then owns.
    psiparser::CreatePsiParserFilter(nullptr, &hr)->NonDelegatingQueryInterface(iid_of<IBaseFilter>, parser.put_void());
    g->AddFilter(parser.get(), u"Velmo PSI Parser2");
    h.Connect(demux.get(), "psi", parser.get(), "Input", 0);
    dshow::test::CaptureSink* sink = nullptr;
    sinkFilter = dshow::test::CaptureSink::Create(&sink);
    sink->KeepBytes(false);
    g->AddFilter(sinkFilter.get(), u"End");
    h.Connect(demux.get(), "End", sinkFilter.get(), nullptr, 0);
    // The sink is held before Run because the source starts pushing while the graph is still
    // starting; otherwise part of the stream would pass before the clock resumes.
    sink->Hold(true);
    g.as<IMediaControl>()->Run();
    state.ResumeTiming();
    sink->Hold(false);
    sink->WaitForEndOfStream(120000);
    state.PauseTiming();
    g.as<IMediaControl>()->Stop();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  // Bytes times 8e-6 are megabits (1,000,000 bytes make 8), and kIsRate divides the sum by the
  // elapsed time.
  state.counters["Mbit/s"] = benchmark::Counter(double(data.size()) * 8e-6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
  // The section count comes from GetInput's own cutting of the captures, times the loops; the
  // filter itself counts nothing here.
  state.counters["sections/s"] = benchmark::Counter(double(in.sections.size() * loops) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
// Wall-clock time is needed because the streaming work runs outside the benchmark's own thread,
// whose CPU time would miss it.
BENCHMARK(BM_FilterInRunningGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

// One table object lives through all iterations, so after the first pass it is fed sections it has
// already seen. Run state 1 is what the filter sets in Run.
void BM_TableState(benchmark::State& state) {
  const Input& in = GetInput();
  auto tables = std::make_unique<psi::CPsiTables>(psi::CPsiTables::Host::kParserFilter);
  uint32_t dvb = 1;
  tables->SetInfo(psi::kInfoDvb, &dvb);
  tables->SetRunState(1);
  for (auto _ : state)
    for (auto& s : in.sections) tables->Parse(s.data(), s.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.sections.size()));
}
BENCHMARK(BM_TableState);

// Feeds the same sections without the table state, so the gap to BM_TableState is what keeping
// that state costs.
void BM_ProcessorAlone(benchmark::State& state) {
  const Input& in = GetInput();
  auto proc = std::make_unique<psi::CPsiProcessor>();
  proc->SetDvb(1);
  for (auto _ : state)
    for (auto& s : in.sections) proc->Process(s.data(), s.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.sections.size()));
}
BENCHMARK(BM_ProcessorAlone);

}  // namespace

BENCHMARK_MAIN();
