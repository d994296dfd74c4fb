// A graph for the demultiplexer tests: push source -> demultiplexer -> one capture sink per
// output pin, run to the end of the stream.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"

namespace demuxtest {

using dshow::test::Pin;
inline CMediaType TypeOf(const GUID& major, const GUID& sub) {
  CMediaType mt(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&GUID_NULL);
  return mt;
}

class DemuxGraph {
 public:
  // The source offers `input` (plain transport packets unless given).
  explicit DemuxGraph(const CMediaType& input = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT)) {
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               demux.put_void()),
              S_OK);
    srcFilter = dshow::test::PushSource::Create(&src);
    src->SetMediaType(input);
    graph->AddFilter(srcFilter.get(), u"src");
    graph->AddFilter(demux.get(), u"MPEG-2 Demultiplexer");
    EXPECT_EQ(graph->ConnectDirect(Pin(srcFilter.get(), u"Out").get(), Pin(demux.get(), u"MPEG-2 Stream").get(),
                                   nullptr),
              S_OK);
  }

  // A pin with a capture sink behind it; returns the pin's PID map.
  ComPtr<IMPEG2PIDMap> AddOutput(const std::u16string& name, const CMediaType& mt, dshow::test::CaptureSink** sink) {
    auto dm = demux.as<IMpeg2Demultiplexer>();
    ComPtr<IPin> pin;
    CMediaType copy = mt;
    EXPECT_EQ(dm->CreateOutputPin(&copy, const_cast<LPWSTR>(name.c_str()), pin.put()), S_OK);
    auto f = dshow::test::CaptureSink::Create(sink);
    sinks.push_back(f);
    graph->AddFilter(f.get(), name.c_str());
    EXPECT_EQ(graph->ConnectDirect(pin.get(), Pin(f.get(), u"In").get(), nullptr), S_OK);
    return pin.as<IMPEG2PIDMap>();
  }

  void Run() { EXPECT_EQ(SUCCEEDED(graph.as<IMediaControl>()->Run()), true); }
  void Stop() { graph.as<IMediaControl>()->Stop(); }
  // Runs until every sink has seen the end of the stream.
  void RunToEnd(std::vector<dshow::test::CaptureSink*> all) {
    Run();
    for (auto* s : all) EXPECT_TRUE(s->WaitForEndOfStream(60000));
    Stop();
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> demux;
  ComPtr<IBaseFilter> srcFilter;
  dshow::test::PushSource* src = nullptr;
  std::vector<ComPtr<IBaseFilter>> sinks;
};

inline std::vector<uint8_t> Joined(const std::vector<dshow::test::CapturedSample>& samples) {
  std::vector<uint8_t> out;
  for (auto& s : samples) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

}  // namespace demuxtest
