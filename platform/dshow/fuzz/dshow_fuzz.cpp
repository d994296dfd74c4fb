// Outside data this layer reads: registered filter records from the registry, the first
// bytes of a file (subtype sniffing) and the stream passing the stand-in tee's packet scan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dshow::RegFilter f;
  if (dshow::DecodeFilterData(data, size, &f)) {
    auto again = dshow::EncodeFilterData(f);
    dshow::RegFilter g;
    if (!dshow::DecodeFilterData(again.data(), again.size(), &g)) __builtin_trap();
  }
  dshow::SniffSubtype(data, size);

  // The tee's scan over arbitrary bytes, cut into samples at a size taken from the input.
  if (size > 1) {
    ComPtr<IGraphBuilder> graph;
    dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void());
    dshow::test::PushSource* src = nullptr;
    auto fsrc = dshow::test::PushSource::Create(&src);
    ComPtr<IBaseFilter> tee;
    dshow::CreateVelmoInfTee(nullptr, IID_IBaseFilter, tee.put_void());
    auto sink = dshow::test::CaptureSink::Create();
    src->SetData(std::vector<uint8_t>(data + 1, data + size));
    src->SetSizes({LONG(data[0]) + 1});
    DWORD on = 1;
    std::vector<uint8_t> ring(dshow::ring::kSize, 0);
    auto ctl = tee.as<ITeeControl>();
    ctl->SetInfo(3, &on);
    ctl->SetInfo(4, ring.data());
    ctl->SetInfo(5, &on);
    graph->AddFilter(fsrc.get(), u"src");
    graph->AddFilter(tee.get(), u"tee");
    graph->AddFilter(sink.get(), u"sink");
    ComPtr<IPin> out, in, t1, s;
    fsrc->FindPin(u"Out", out.put());
    tee->FindPin(u"Input", in.put());
    tee->FindPin(u"Output1", t1.put());
    sink->FindPin(u"In", s.put());
    graph->ConnectDirect(out.get(), in.get(), nullptr);
    graph->ConnectDirect(t1.get(), s.get(), nullptr);
    graph.as<IMediaFilter>()->SetSyncSource(nullptr);
    graph.as<IMediaControl>()->Run();
    LONG code = 0;
    graph.as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code);
    graph.as<IMediaControl>()->Stop();
    dshow::ScrambledPidBlock block{};
    ctl->GetInfo(1, &block);
    if (block.count > 64) __builtin_trap();
  }
  return 0;
}
