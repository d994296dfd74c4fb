// The descramble filter passes the transport stream unchanged and keeps what it is told.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "descramble/descramble.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"

TEST(Descramble, PassesTheStreamAndKeepsTheProgramme) {
  vantra::testing::TempHome home;
  HRESULT hr = S_OK;
  CUnknown* u = descramble::CreateDescrambleFilter(nullptr, &hr);
  ASSERT_TRUE(u);
  ComPtr<IBaseFilter> f;
  // A new object starts without a reference in the DirectShow base classes; this query takes the
  // first one, and f then keeps the filter alive.
  u->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  ASSERT_TRUE(f);
  auto control = f.as<IDescrambleControl>();
  ASSERT_TRUE(control);
  for (DWORD code = 0; code < 4; ++code) {
    // Each code gets its own value, 100 to 103, so codes that shared a slot or a read that left
    // back at 0 would be noticed.
    uint32_t v = 100 + code, back = 0;
    EXPECT_EQ(control->SetInfo(code, &v), S_OK);
    EXPECT_EQ(control->GetInfo(code, &back), S_OK);
    EXPECT_EQ(back, v);
  }
  uint32_t v = 1;
  // The first code past the four slots, so the upper bound itself is tested.
  EXPECT_EQ(control->SetInfo(4, &v), E_INVALIDARG);
  EXPECT_EQ(control->SetInfo(0, nullptr), E_POINTER);

  std::vector<uint8_t> ts(188 * 100);
  // A hundred packets of 188 bytes, each opening with the transport stream sync byte 0x47.
  for (size_t i = 0; i < ts.size(); ++i) ts[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 7);
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  src->SetMediaType(mt);
  src->SetData(ts);
  // Seven whole packets, 1,316 bytes, so a sample of this size does not split a packet.
  src->SetSizes({188 * 7});
  dshow::test::CaptureSink* sink = nullptr;
  auto fsink = dshow::test::CaptureSink::Create(&sink);
  g->AddFilter(fsrc.get(), u"src");
  g->AddFilter(f.get(), u"descramble");
  g->AddFilter(fsink.get(), u"sink");
  ComPtr<IPin> out, in, out2, in2;
  fsrc->FindPin(u"Out", out.put());
  f->FindPin(u"In", in.put());  // ids; the names are "Input" and "Output"
  f->FindPin(u"Out", out2.put());
  {
    ComPtr<IEnumPins> e;
    fsink->EnumPins(e.put());
    // Takes the first pin the sink lists, so the test does not depend on its name.
    e->Next(1, in2.put(), nullptr);
  }
  ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(out2.get(), in2.get(), nullptr), S_OK);
  auto mc = g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  // Waits for the end of the stream before stopping; an earlier stop could cut off samples and
  // make the byte comparison fail.
  EXPECT_TRUE(sink->WaitForEndOfStream(10000));
  mc->Stop();
  EXPECT_EQ(sink->Bytes(), ts);
}
