// Keycatch between a source of remote-data samples and a window of this process: every sample
// arrives as one "MSG_REMOTECONTROL" carrying a copy of its bytes and their count, nothing is
// posted before a window is set, and the filter answers its interfaces as COM objects do.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "ipc/ipc.h"
#include "keycatch/keycatch.h"
#include "keycatch/keycatch_filter.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace {

// Gives an empty pointer when the maker fails, so callers can assert on the result.
ComPtr<IBaseFilter> MakeKeycatch() {
  HRESULT hr = S_OK;
  CUnknown* f = keycatch::CreateKeycatchFilter(nullptr, &hr);
  ComPtr<IBaseFilter> out;
  if (f && SUCCEEDED(hr)) f->NonDelegatingQueryInterface(iid_of<IBaseFilter>, out.put_void());
  return out;
}

ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* name) {
  ComPtr<IPin> p;
  f->FindPin(name, p.put());
  return p;
}

// The length is kept as the message carried it, apart from the bytes, so a test can check lParam
// itself.
struct Posted {
  std::vector<uint8_t> bytes;
  LPARAM length;
};

// Takes in every remote-control message waiting for `window`, freeing each copy.
std::vector<Posted> Drain(HWND window, UINT message) {
  std::vector<Posted> out;
  MSG m{};
  // The same identifier as lower and upper bound takes only this message and leaves others in the
  // queue.
  while (PeekMessage(&m, window, message, message, PM_REMOVE)) {
    const auto* p = reinterpret_cast<const uint8_t*>(m.wParam);
    // The bytes go into the vector before the copy is freed on the next line; a length that is
    // zero or negative gives an empty vector.
    out.push_back({std::vector<uint8_t>(p, p + (m.lParam > 0 ? m.lParam : 0)), m.lParam});
    FreeRemoteSample(m.wParam);
  }
  return out;
}

TEST(Keycatch, AnswersItsInterfacesAndPin) {
  auto f = MakeKeycatch();
  ASSERT_TRUE(f);
  ComPtr<IRemoteCapture> a, b;
  ASSERT_EQ(f->QueryInterface(iid_of<IRemoteCapture>, a.put_void()), S_OK);
  ASSERT_EQ(f->QueryInterface(iid_of<IRemoteCapture>, b.put_void()), S_OK);
  // The filter object implements IRemoteCapture itself, so both queries must lead to the same
  // address.
  EXPECT_EQ(a.get(), b.get()) << "one capture object per filter";
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(a->QueryInterface(iid_of<IUnknown>, unknown.put_void()), S_OK);
  ComPtr<IUnknown> none;
  // A refused query must also leave the out pointer null, which the next check confirms.
  EXPECT_EQ(a->QueryInterface(iid_of<IMediaEventSink>, none.put_void()), E_NOINTERFACE);
  EXPECT_FALSE(none);
  CLSID id{};
  ASSERT_EQ(f->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_VelmoRemokeyCapture);

  auto in = Pin(f.get(), u"Input");
  ASSERT_TRUE(in);
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(in->EnumMediaTypes(types.put()), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  ASSERT_EQ(types->Next(1, &mt, &got), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_OskaRemoteData);
  DeleteMediaType(mt);
  // GetMediaType answers E_UNEXPECTED for position 1, which ends the enumeration after one type.
  EXPECT_NE(types->Next(1, &mt, &got), S_OK) << "one preferred type";
  ComPtr<IMemInputPin> mem;
  ASSERT_EQ(in->QueryInterface(iid_of<IMemInputPin>, mem.put_void()), S_OK);
  // S_FALSE promises upstream that Receive will not block; it holds because samples are posted,
  // not sent.
  EXPECT_EQ(mem->ReceiveCanBlock(), S_FALSE);
}

TEST(Keycatch, SetWindowTakesOnlyALiveWindowOfThisProcess) {
  vantra::testing::TempHome home;
  auto f = MakeKeycatch();
  ComPtr<IRemoteCapture> capture;
  ASSERT_EQ(f->QueryInterface(iid_of<IRemoteCapture>, capture.put_void()), S_OK);
  EXPECT_EQ(capture->SetWindow(nullptr), 0u);
  // A handle that was valid once and is now destroyed tests the IsWindow check, which null alone
  // would not reach.
  HWND gone = CreateWindow("TGone", "", DefWindowProc);
  DestroyWindow(gone);
  EXPECT_EQ(capture->SetWindow(gone), 0u);
  HWND w = CreateWindow("TRemoteTest", "", DefWindowProc);
  const uint32_t id = capture->SetWindow(w);
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  // Registering the same name again gives the same identifier, so a receiver can find it without
  // asking the filter.
  EXPECT_EQ(id, RegisterWindowMessage(kRemoteControlMessage));
  DestroyWindow(w);
}

TEST(Keycatch, PostsACopyOfEverySampleOnceAWindowIsSet) {
  vantra::testing::TempHome home;
  HWND w = CreateWindow("TRemoteTest", "", DefWindowProc);
  const UINT message = RegisterWindowMessage(kRemoteControlMessage);
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  dshow::test::PushSource* push = nullptr;
  auto src = dshow::test::PushSource::Create(&push);
  CMediaType type(&MEDIATYPE_Stream);
  type.SetSubtype(&MEDIASUBTYPE_OskaRemoteData);
  push->SetMediaType(type);
  // Two samples, 57 bytes in all, laid end to end: the first takes 0 to 39, the second 40 to 56.
  std::vector<uint8_t> data(40 + 17);
  // Multiplying by 7 modulo 256 gives 57 different values: byte 0 is 1 and byte 40 is 281 - 256 =
  // 25, so a sample copied from the wrong offset would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  push->SetData(data);
  push->SetSizes({40, 17});
  auto f = MakeKeycatch();
  ASSERT_EQ(g->AddFilter(src.get(), u"Source"), S_OK);
  ASSERT_EQ(g->AddFilter(f.get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(src.get(), u"Out").get(), Pin(f.get(), u"Input").get(), nullptr), S_OK);
  auto mc = g.as<IMediaControl>();
  const auto runAll = [&] {
    push->Rewind();
    // Delivered counts across runs, so the goal is the present count plus the two samples of this
    // run.
    const size_t until = push->Delivered() + 2;
    ASSERT_TRUE(SUCCEEDED(mc->Run()));
    // Delivery happens while this thread waits, so it polls for at least 5 seconds (1000 times 5
    // ms) before giving up.
    for (int i = 0; i < 1000 && push->Delivered() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(push->Delivered(), until);
    mc->Stop();
  };

  // With no window set PostSample returns 0, yet Receive still answers S_OK, so both samples count
  // as delivered.
  runAll();
  EXPECT_TRUE(Drain(w, message).empty()) << "no window set: nothing posted";

  ComPtr<IRemoteCapture> capture;
  ASSERT_EQ(f->QueryInterface(iid_of<IRemoteCapture>, capture.put_void()), S_OK);
  ASSERT_EQ(capture->SetWindow(w), message);
  runAll();
  // The messages wait in the queue until drained here; posting did not need the window to run.
  const auto posted = Drain(w, message);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].length, 40);
  EXPECT_EQ(posted[0].bytes, std::vector<uint8_t>(data.begin(), data.begin() + 40));
  EXPECT_EQ(posted[1].length, 17);
  EXPECT_EQ(posted[1].bytes, std::vector<uint8_t>(data.begin() + 40, data.end()));

  // The window gone: samples are dropped, the stream goes on.
  DestroyWindow(w);
  // The filter still holds the old handle. PostMessage now fails, PostSample frees its copy, and
  // Receive keeps answering S_OK, so the run must again deliver both samples.
  runAll();
  g->RemoveFilter(f.get());
  g->RemoveFilter(src.get());
}

}  // namespace
