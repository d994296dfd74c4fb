// The teletext and subtitle clients against filters that record what they are asked: page
// numbers between decimal and magazine/BCD bytes, the calls each operation makes, windows,
// and the answers without a filter, without an interface or with a closed window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/unknown.h"
#include "players/teletext_clients.h"
#include "subtitlefilter/subtitle_decoder.h"
#include "teletextfilter/teletext_decoder.h"
#include "win/window.h"

namespace {

using namespace players;

// Records every call as text ("SetPage 1 88").
class FakeTeletext final : public CUnknown, public ITeletextDecoder, public ITeletextDecoder2 {
 public:
  FakeTeletext() : CUnknown("fake teletext") {}
  DECLARE_IUNKNOWN
  IUnknown* Self() { return static_cast<ITeletextDecoder*>(this); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITeletextDecoder) return GetInterface(static_cast<ITeletextDecoder*>(this), ppv);
    if (riid == IID_ITeletextDecoder2) return GetInterface(static_cast<ITeletextDecoder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Enable(int on) override { return Log("Enable " + std::to_string(on)); }
  HRESULT SetPage(int m, int p) override { return Log("SetPage " + std::to_string(m) + " " + std::to_string(p)); }
  HRESULT SetSubtitlePage(int m, int p) override {
    return Log("SetSubtitlePage " + std::to_string(m) + " " + std::to_string(p));
  }
  HRESULT ActivateAtPosition(int x, int y) override {
    return Log("ActivateAtPosition " + std::to_string(x) + " " + std::to_string(y));
  }
  HRESULT ActivateLink(int) override { return Log("ActivateLink"); }
  HRESULT SetBoldFont(int on) override { return Log("SetBoldFont " + std::to_string(on)); }
  HRESULT FlushAllPages() override { return Log("FlushAllPages"); }
  HRESULT ShowInputNumber(BYTE, BYTE) override { return Log("ShowInputNumber"); }
  HRESULT SetAlphaBlending(DWORD a) override { return Log("SetAlphaBlending " + std::to_string(a)); }
  HRESULT GetInitialPage(BYTE* m, BYTE* p) override {
    *m = initialMagazine;
    *p = initialPage;
    return Log("GetInitialPage");
  }
  HRESULT SetTimeout(int s) override { return Log("SetTimeout " + std::to_string(s)); }
  HRESULT GetPageBitmap(vantra::gfx::Surface**, int*, int*) override { return E_NOTIMPL; }
  HRESULT GetPageList(int, BYTE*, int, int*) override { return E_NOTIMPL; }
  HRESULT ActivateBitmapAtPosition(int, int) override { return E_NOTIMPL; }
  HRESULT DrawPage(HWND w, int m, BYTE p) override {
    Log("DrawPage " + std::string(w ? "window " : "none ") + std::to_string(m) + " " + std::to_string(p));
    return drawResult;
  }
  HRESULT GetHotSpots(int*, RECT*) override { return E_NOTIMPL; }
  HRESULT DrawLink(HWND, int) override { return E_NOTIMPL; }
  HRESULT SetBackColor(int on, DWORD c) override {
    return Log("SetBackColor " + std::to_string(on) + " " + std::to_string(c));
  }
  HRESULT Log(std::string s) {
    calls.push_back(std::move(s));
    return S_OK;
  }
  std::vector<std::string> calls;
  BYTE initialMagazine = 0, initialPage = 0;
  HRESULT drawResult = S_OK;
};

class FakeSubtitle final : public CUnknown, public ISubtitleDecoder, public ISubtitleDecoder2 {
 public:
  FakeSubtitle() : CUnknown("fake subtitle") {}
  DECLARE_IUNKNOWN
  IUnknown* Self() { return static_cast<ISubtitleDecoder*>(this); }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ISubtitleDecoder) return GetInterface(static_cast<ISubtitleDecoder*>(this), ppv);
    if (riid == IID_ISubtitleDecoder2) return GetInterface(static_cast<ISubtitleDecoder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT Enable(int on) override { return Log("Enable " + std::to_string(on)); }
  HRESULT SetPage(int c, int a) override { return Log("SetPage " + std::to_string(c) + " " + std::to_string(a)); }
  HRESULT SetPcrPid(int) override { return Log("SetPcrPid"); }
  HRESULT SetDelay(int ms) override { return Log("SetDelay " + std::to_string(ms)); }
  HRESULT DrawPage(HWND, int a, int b) override { return Log("DrawPage " + std::to_string(a) + " " + std::to_string(b)); }
  HRESULT SetBackColor(DWORD c) override { return Log("SetBackColor " + std::to_string(c)); }
  HRESULT Log(std::string s) {
    calls.push_back(std::move(s));
    return S_OK;
  }
  std::vector<std::string> calls;
};

template <class T>
struct Held {
  T* p = new T;
  Held() { p->NonDelegatingAddRef(); }
  ~Held() { p->NonDelegatingRelease(); }
  IUnknown* unk() { return p->Self(); }
};

HWND NewWindow() {
  return CreateWindow("TeletextClientTest", "page", [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    return DefWindowProc(h, m, w, l);
  });
}

TEST(TeletextClients, PageNumbersBetweenDecimalAndBytes) {
  struct Case {
    uint32_t magazine, bcd;
    int32_t decimal;
  };
  for (const Case& c : {Case{1, 0x00, 100}, Case{1, 0x88, 188}, Case{8, 0x99, 899}, Case{3, 0x05, 305}}) {
    EXPECT_EQ(DecimalPage(c.magazine, c.bcd), c.decimal);
    uint8_t m = 0, b = 0;
    PageBytes(c.decimal, &m, &b);
    EXPECT_EQ(m, c.magazine);
    EXPECT_EQ(b, c.bcd);
  }
}

TEST(TeletextClients, TeletexterCallsTheFilter) {
  Held<FakeTeletext> f;
  CTeletexter t(f.unk());
  HWND w = NewWindow();
  EXPECT_EQ(t.Update(1, 0x23), 0);  // no window yet: nothing drawn
  EXPECT_EQ(t.SetWindow(w), 1);
  EXPECT_EQ(t.Update(0, 0), 1);
  EXPECT_EQ(t.CurrentPage(), 100);
  EXPECT_EQ(t.SelectPage(188, false), 1);
  EXPECT_EQ(t.SelectPage(203, true), 1);
  EXPECT_EQ(t.CurrentPage(), 203);
  f.p->initialMagazine = 8;
  f.p->initialPage = 0x99;
  int32_t page = 0;
  EXPECT_EQ(t.GetInitialPage(&page), 1);
  EXPECT_EQ(page, 899);
  EXPECT_EQ(t.Show(1), 1);
  EXPECT_EQ(t.SetBoldFont(1), 1);
  EXPECT_EQ(t.FlushAll(), 1);
  EXPECT_EQ(t.SetAlphaBlending(128), 1);
  EXPECT_EQ(t.SetTimeout(5), 1);
  EXPECT_EQ(t.ActivateAtPosition(10, 20), 1);
  EXPECT_EQ(t.SetColor(0, 255), 1);
  EXPECT_EQ(t.Update(w, 2, 0x10), 1);
  const std::vector<std::string> want = {"DrawPage window 0 0", "SetPage 1 88", "SetSubtitlePage 2 3", "GetInitialPage",
                                         "Enable 1", "SetBoldFont 1", "FlushAllPages", "SetAlphaBlending 128",
                                         "SetTimeout 5", "ActivateAtPosition 10 20", "SetBackColor 0 255",
                                         "SetBackColor 1 1048592", "DrawPage window 2 16"};
  EXPECT_EQ(f.p->calls, want);
  f.p->drawResult = E_FAIL;
  EXPECT_EQ(t.Update(1, 0x11), 0);  // the filter's drawing failed
  DestroyWindow(w);
}

TEST(TeletextClients, SubtitlerCallsTheFilter) {
  Held<FakeSubtitle> f;
  CSubtitler s(f.unk());
  HWND w = NewWindow();
  EXPECT_EQ(s.SetWindow(w), 1);
  EXPECT_EQ(s.SelectPage(201), 1);
  EXPECT_EQ(s.SetSyncTime(300), 1);
  EXPECT_EQ(s.SetBackColor(7), 1);
  EXPECT_EQ(s.Show(1), 1);
  EXPECT_EQ(s.Update(2, 1), 1);
  const std::vector<std::string> want = {"SetPage 2 1", "SetDelay 300", "SetBackColor 7", "Enable 1", "DrawPage 2 1"};
  EXPECT_EQ(f.p->calls, want);
  DestroyWindow(w);
}

// A closed window is refused and the old one kept; without a filter, or with a filter that
// lacks the interface, every operation answers 0.
TEST(TeletextClients, RefusalsAnswerZero) {
  Held<FakeSubtitle> sub;
  CSubtitler s(sub.unk());
  HWND w = NewWindow();
  ASSERT_EQ(s.SetWindow(w), 1);
  HWND closed = NewWindow();
  DestroyWindow(closed);
  EXPECT_EQ(s.SetWindow(closed), 0);
  EXPECT_EQ(s.Window(), w);
  CTeletexter none;
  int32_t page = 0;
  EXPECT_EQ(none.SetWindow(w), 1);
  EXPECT_EQ(none.Update(1, 0), 0);
  EXPECT_EQ(none.SelectPage(100, false), 0);
  EXPECT_EQ(none.GetInitialPage(&page), 0);
  CTeletexter wrong(sub.unk());  // a subtitle filter has no teletext interface
  EXPECT_EQ(wrong.Show(1), 0);
  EXPECT_EQ(wrong.SelectPage(100, false), 0);
  CSubtitler noSub;
  EXPECT_EQ(noSub.Show(1), 0);
  DestroyWindow(w);
}

}  // namespace
