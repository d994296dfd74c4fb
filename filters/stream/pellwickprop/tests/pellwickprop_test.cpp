// The sampling-rate page over a pin with IAMStreamConfig: which pins it connects to, which
// entry it shows for the pin's rate, and what Apply writes into the pin's format.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTabWidget>
#include <cstdlib>
#include <cstring>

#include "dshow/controls.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "pellwickprop/pellwickprop.h"
#include "qt_app.h"
#include "qtpages/counting_site.h"
#include "qtpages/property_frame.h"
#include "qtpages/qt_property_page.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
using qtpages::FindControl;

namespace {

// An audio capture pin's format control: keeps one format and counts the formats set.
class FakePin final : public CUnknown, public IAMStreamConfig {
 public:
  explicit FakePin(const CMediaType& mt) : CUnknown("fake pin"), format_(mt) { NonDelegatingAddRef(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT SetFormat(AM_MEDIA_TYPE* pmt) override {
    if (!pmt) return E_POINTER;
    format_ = *pmt;
    ++sets;
    return S_OK;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** ppmt) override {
    if (!ppmt) return E_POINTER;
    *ppmt = CreateMediaType(&format_);
    return *ppmt ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
  HRESULT GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }

  WAVEFORMATEX Wave() const {
    WAVEFORMATEX w{};
    std::memcpy(&w, format_.Format(), sizeof w);
    return w;
  }
  IUnknown* Unknown() { return static_cast<IAMStreamConfig*>(this); }

  CMediaType format_;
  int sets = 0;
};

CMediaType WaveType(WORD channels, WORD bits, DWORD rate, WORD blockAlign) {
  WAVEFORMATEX w{};
  w.wFormatTag = 1;
  w.nChannels = channels;
  w.wBitsPerSample = bits;
  w.nSamplesPerSec = rate;
  w.nBlockAlign = blockAlign;
  w.nAvgBytesPerSec = rate * blockAlign;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

ComPtr<IPropertyPage> NewPage() {
  HRESULT hr = S_OK;
  ComPtr<IPropertyPage> page;
  CUnknown* obj = CreateAudioSamplingRatePage(nullptr, &hr);
  obj->NonDelegatingQueryInterface(IID_IPropertyPage, page.put_void());
  return page;
}

struct Shown {
  ComPtr<IPropertyPage> page = NewPage();
  qtpages::CountingPageSite site;
  QWidget parent;
  QWidget* form = nullptr;

  HRESULT Show(FakePin& pin) {
    page->SetPageSite(&site);
    IUnknown* obj = pin.Unknown();
    HRESULT hr = page->SetObjects(1, &obj);
    if (FAILED(hr)) return hr;
    return page.as<IQtPropertyPage>()->ActivateForm(&parent, &form);
  }
  QComboBox* Combo() { return FindControl<QComboBox>(form, pellwick::kIdRateCombo); }
  ~Shown() {
    if (form) page->Deactivate();
    page->SetObjects(0, nullptr);
    page->SetPageSite(nullptr);
  }
};

class SamplingRatePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qtpages::test::App(); }
  vt::TempHome home_;
};

}  // namespace

// A pin whose format is no wave format cannot be shown on this page.
TEST_F(SamplingRatePage, RefusesPinWithoutWaveFormat) {
  CMediaType video;
  video.SetType(&MEDIATYPE_Video);
  video.SetSubtype(&MEDIASUBTYPE_YUY2);
  video.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER v{};
  video.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  CMediaType shortWave = WaveType(2, 16, 48000, 4);
  shortWave.SetFormat(shortWave.Format(), 8);  // not a whole wave format
  for (const CMediaType& mt : {video, shortWave}) {
    FakePin pin(mt);
    Shown s;
    EXPECT_EQ(s.Show(pin), E_FAIL);
  }
}

// The entry shown for the pin's rate; the list is always the three rates.
TEST_F(SamplingRatePage, ShowsTheEntryOfThePinsRate) {
  const struct {
    DWORD rate;
    int entry;
  } cases[] = {{48000, 0}, {44100, 1}, {32000, 2}, {22050, 0}, {0, 0}};
  for (const auto& c : cases) {
    FakePin pin(WaveType(2, 16, c.rate, 4));
    Shown s;
    ASSERT_EQ(s.Show(pin), S_OK);
    ASSERT_NE(s.Combo(), nullptr);
    EXPECT_EQ(s.Combo()->count(), 3);
    EXPECT_EQ(s.Combo()->itemText(1), "44.1 kHz");
    EXPECT_EQ(s.Combo()->currentIndex(), c.entry) << c.rate;
    EXPECT_EQ(s.page->IsPageDirty(), S_FALSE);
  }
}

// Apply sets the chosen rate and bytes per second from the pin's own frame size.
TEST_F(SamplingRatePage, ApplySetsRateAndBytesPerSecond) {
  const struct {
    WORD channels, bits, block;
    int entry;
    DWORD rate, bytes;
  } cases[] = {
      {2, 16, 4, 1, 44100, 176400},
      {1, 16, 2, 1, 44100, 88200},
      {6, 24, 18, 2, 32000, 576000},
      {2, 16, 0, 0, 48000, 192000},  // no block size given: channels x sample bytes
  };
  for (const auto& c : cases) {
    FakePin pin(WaveType(c.channels, c.bits, 22050, c.block));
    Shown s;
    ASSERT_EQ(s.Show(pin), S_OK);
    s.Combo()->setCurrentIndex(c.entry == 0 ? 1 : 0);  // a change first, so the page is dirty
    s.Combo()->setCurrentIndex(c.entry);
    EXPECT_EQ(s.page->IsPageDirty(), S_OK);
    EXPECT_GE(s.site.changes, 1);
    ASSERT_EQ(s.page->Apply(), S_OK);
    EXPECT_EQ(pin.sets, 1);
    EXPECT_EQ(pin.Wave().nSamplesPerSec, c.rate);
    EXPECT_EQ(pin.Wave().nAvgBytesPerSec, c.bytes);
    EXPECT_EQ(pin.Wave().nChannels, c.channels);
    EXPECT_EQ(s.page->IsPageDirty(), S_FALSE);
  }
}

// A pin whose format stopped being a wave format is left alone by Apply.
TEST_F(SamplingRatePage, ApplyLeavesAPinWithoutWaveFormatAlone) {
  FakePin pin(WaveType(2, 16, 48000, 4));
  Shown s;
  ASSERT_EQ(s.Show(pin), S_OK);
  s.Combo()->setCurrentIndex(2);
  pin.format_.SetFormatType(&FORMAT_VideoInfo);
  win::DebugCapture capture;
  EXPECT_EQ(s.page->Apply(), S_OK);
  EXPECT_EQ(pin.sets, 0);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().back(), "Error querying the pin for the current resolution\n");
}

// The plug-in, registered by vantra-register, serves the page in the property frame.
TEST_F(SamplingRatePage, PluginPageInPropertyFrame) {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_NE(plugins, nullptr);
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " +
                    vt::shell_quote(std::string(plugins) + "/PellwickProp.so") + " >/dev/null 2>&1"),
            0);
  FakePin pin(WaveType(2, 16, 44100, 4));
  IUnknown* obj = pin.Unknown();
  qtpages::PropertyFrame frame(nullptr, "Audio", {obj}, {CLSID_AudioSamplingRatePage});
  ASSERT_EQ(frame.SetupResult(), S_OK);
  ASSERT_EQ(frame.PageCount(), 1);
  EXPECT_EQ(frame.Tabs()->tabText(0), "Audio properties");
  auto* combo = FindControl<QComboBox>(frame.Tabs()->widget(0), pellwick::kIdRateCombo);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentIndex(), 1);
  combo->setCurrentIndex(2);
  EXPECT_EQ(frame.ApplyAll(), S_OK);
  EXPECT_EQ(pin.Wave().nSamplesPerSec, 32000u);
}
