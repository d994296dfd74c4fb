// The deinterlacer's three modes on a small frame whose rows each hold their own number, its
// interface refusing modes and options it does not know, and the filter in a graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "com/unknown.h"
#include "deinterlace/deinterlace.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"

namespace {

constexpr size_t kRow = 4, kRows = 5;

std::vector<uint8_t> Frame() {
  std::vector<uint8_t> f(kRow * kRows);
  for (size_t y = 0; y < kRows; ++y)
    for (size_t x = 0; x < kRow; ++x) f[y * kRow + x] = uint8_t(10 * y + x);
  return f;
}

TEST(Deinterlace, ModesOnRowsOfTheirOwnNumber) {
  const std::vector<uint8_t> in = Frame();
  struct Case {
    int mode, option;
    std::vector<int> rows;  // source row of each output row (weave and bob)
  };
  const Case cases[] = {
      {deinterlace::kWeave, 0, {0, 1, 2, 3, 4}},
      {deinterlace::kBob, 0, {0, 0, 2, 2, 4}},
      {deinterlace::kBob, 1, {1, 1, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(in.size(), 0xEE);
    deinterlace::Process(in.data(), out.data(), kRow, kRow, kRows, c.mode, c.option);
    for (size_t y = 0; y < kRows; ++y)
      for (size_t x = 0; x < kRow; ++x)
        EXPECT_EQ(out[y * kRow + x], in[size_t(c.rows[y]) * kRow + x]) << c.mode << "/" << c.option << " row " << y;
  }
  // Blend: the rounded mean with the row below; the last row stays.
  std::vector<uint8_t> out(in.size());
  deinterlace::Process(in.data(), out.data(), kRow, kRow, kRows, deinterlace::kBlend, 0);
  for (size_t y = 0; y < kRows; ++y)
    for (size_t x = 0; x < kRow; ++x) {
      const unsigned a = in[y * kRow + x], b = in[std::min(y + 1, kRows - 1) * kRow + x];
      EXPECT_EQ(out[y * kRow + x], (a + b + 1) / 2) << y;
    }
}

TEST(Deinterlace, InterfaceTakesOnlyKnownModesAndOptions) {
  HRESULT hr = S_OK;
  CUnknown* f = CreateDeinterlacer(nullptr, &hr);
  ASSERT_TRUE(f);
  ASSERT_EQ(hr, S_OK);
  f->NonDelegatingAddRef();
  IVelmoDeinterlace* d = nullptr;
  ASSERT_EQ(f->NonDelegatingQueryInterface(iid_of<IVelmoDeinterlace>, reinterpret_cast<void**>(&d)), S_OK);
  for (int m : {0, 1, 2}) EXPECT_EQ(d->SetMode(m), S_OK);
  for (int m : {-1, 3, 1000}) EXPECT_EQ(d->SetMode(m), E_INVALIDARG);
  EXPECT_EQ(d->SetOption(1), S_OK);
  EXPECT_EQ(d->SetOption(2), E_INVALIDARG);
  d->Release();
  f->NonDelegatingRelease();
}


// In a graph, woven frames reach the next filter as they came, bytes, times and flags; a
// short frame is dropped and the frame after it says so; a frame longer than its picture
// goes on as the picture alone; bob still makes its own rows.
TEST(DeinterlaceFilter, FramesThroughTheGraph) {
  using namespace dshow::test;
  dshow::RegisterSystemClasses();
  constexpr int kW = 4, kH = 6;
  constexpr LONG kFrame = kW * kH * 2;
  std::vector<uint8_t> data;
  const std::vector<LONG> sizes = {kFrame, kFrame - 2, kFrame, kFrame + 2, kFrame};
  for (LONG n : sizes)
    for (LONG i = 0; i < n; ++i) data.push_back(uint8_t(data.size() * 7));
  for (int mode : {deinterlace::kWeave, deinterlace::kBob}) {
    SCOPED_TRACE(mode);
    ComPtr<IGraphBuilder> g;
    ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    PushSource* push = nullptr;
    CaptureSink* sink = nullptr;
    ComPtr<IBaseFilter> src = PushSource::Create(&push), out = CaptureSink::Create(&sink);
    HRESULT hr = S_OK;
    CUnknown* made = CreateDeinterlacer(nullptr, &hr);
    ASSERT_TRUE(made);
    made->NonDelegatingAddRef();
    ComPtr<IBaseFilter> d;
    ASSERT_EQ(made->NonDelegatingQueryInterface(IID_IBaseFilter, d.put_void()), S_OK);
    made->NonDelegatingRelease();
    d.as<IVelmoDeinterlace>()->SetMode(mode);
    push->SetMediaType(VideoInfo2Type(MEDIASUBTYPE_YUY2, 0x32595559, 16, kW, kH));
    push->SetData(data);
    push->SetSizes(sizes);
    push->SetTimes(0, 400000);
    push->SetDiscontinuities({4});
    g->AddFilter(src.get(), u"src");
    g->AddFilter(d.get(), u"deinterlace");
    g->AddFilter(out.get(), u"sink");
    ASSERT_EQ(g->ConnectDirect(Pin(src.get(), u"Out").get(), Pin(d.get(), u"In").get(), nullptr), S_OK);
    ASSERT_EQ(g->ConnectDirect(Pin(d.get(), u"Out").get(), Pin(out.get(), u"In").get(), nullptr), S_OK);
    LONG code = 0;
    TimedRun(g.get(), &code);
    const auto got = sink->Samples();
    ASSERT_EQ(got.size(), 4u);
    const size_t from[] = {0, 2, 3, 4};  // the pushed frame each delivered one is
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      size_t at = 0;
      for (size_t i = 0; i < from[k]; ++i) at += size_t(sizes[i]);
      std::vector<uint8_t> want(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + kFrame));
      if (mode == deinterlace::kBob) {
        const std::vector<uint8_t> in = want;
        deinterlace::Process(in.data(), want.data(), kW * 2, kW * 2, kH, mode, 0);
      }
      EXPECT_EQ(got[k].bytes, want);
      EXPECT_TRUE(got[k].hasTime);
      EXPECT_EQ(got[k].start, REFERENCE_TIME(from[k]) * 400000);
      EXPECT_EQ(got[k].discontinuity, from[k] == 2 || from[k] == 4);
    }
  }
}

}  // namespace
