/*
 * Runs one audio filter in a filter graph and gathers its output. RunThrough loads the source with
 * data, cut sizes and times, connects the input side before the output side, runs to completion
 * and joins the captured samples into one byte vector.
 */
#include "audio_graphkit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace audiotest {

using dshow::test::CaptureSink;
using dshow::test::PushSource;

namespace {

using dshow::test::Pin;
}  // namespace

// The non-delegating query asks the object itself, not an outer owner. The reference it adds is
// the one f holds.
ComPtr<IBaseFilter> AsFilter(CUnknown* object) {
  ComPtr<IBaseFilter> f;
  object->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

CMediaType AudioInputType(const GUID& major, const GUID& sub, int channels, int rate, WORD tag) {
  CMediaType mt;
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  // Fields not set below, such as bits per sample and block alignment, stay zero in the finished
  // type.
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

GraphResult RunThrough(IBaseFilter* filter, const CMediaType& in_type, const std::vector<uint8_t>& data,
                       const std::vector<Cut>& cuts) {
  GraphResult r;
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  src->SetData(data);
  std::vector<LONG> sizes;
  for (const auto& c : cuts) sizes.push_back(static_cast<LONG>(c.size));
  src->SetSizes(sizes);
  src->SetAllocator(4, 1 << 20);
  src->SetMediaType(in_type);
  // The lambda holds its own copy of cuts. Index i is the same as in sizes, and false means the
  // cut has no time.
  src->SetTimeFunction([cuts](size_t i, uint64_t, size_t, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    if (i >= cuts.size() || !cuts[i].has_time) return false;
    *start = *stop = cuts[i].start;
    return true;
  });
  g->AddFilter(fsrc.get(), u"Source");
  g->AddFilter(filter, u"Audio");
  g->AddFilter(fsink.get(), u"Sink");
  ComPtr<IPin> in, out;
  EXPECT_EQ(filter->FindPin(u"In", in.put()), S_OK);
  EXPECT_EQ(filter->FindPin(u"Out", out.put()), S_OK);
  HRESULT hr = g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), in.get(), nullptr);
  EXPECT_EQ(hr, S_OK);
  if (FAILED(hr)) return r;
  r.connect = g->ConnectDirect(out.get(), Pin(fsink.get(), u"In").get(), nullptr);
  // Unlike the input side, a refused output connection is not a test failure here: the caller
  // judges it from connect, and the samples stay empty.
  if (FAILED(r.connect)) return r;
  out->ConnectionMediaType(&r.out_type);
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(mc->Stop(), S_OK);
  r.samples = sink->Samples();
  for (const auto& s : r.samples) r.bytes.insert(r.bytes.end(), s.bytes.begin(), s.bytes.end());
  return r;
}

}  // namespace audiotest
