// The filters' pages, created by the class identifiers the filters hand out, in the property
// frame over the real filters (plug-ins registered in a fresh registry): what each form shows,
// what its controls do, and what Apply and Cancel write.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <cstdlib>
#include <filesystem>

#include "ac3dec/oska_ac3dec.h"
#include "ac3dec2/velmo_ac3dec2.h"
#include "audioinfo/velmo_audio_info.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "filter_pages.h"
#include "pump/ipump.h"
#include "qt_app.h"
#include "qtpages/property_frame.h"
#include "qtpages/qt_property_page.h"
#include "timeshift/itimeshift.h"
#include "vantra/testing.h"
#include "viva/velmo_hdtv_audio.h"

namespace {

namespace fs = std::filesystem;
using qtpages::FindControl;
using qtpages::PropertyFrame;
namespace vt = vantra::testing;

// GetPages allocates the array and the caller frees it, so the identifiers are copied out first. A
// filter without ISpecifyPropertyPages, or one whose GetPages fails, yields an empty list.
std::vector<CLSID> PagesOf(IUnknown* filter) {
  ComPtr<ISpecifyPropertyPages> spp;
  if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, spp.put_void()))) return {};
  CAUUID ids{};
  if (FAILED(spp->GetPages(&ids))) return {};
  std::vector<CLSID> out(ids.pElems, ids.pElems + ids.cElems);
  CoTaskMemFree(ids.pElems);
  return out;
}

// Returns the first pin of the wanted direction, or null when the filter has none.
ComPtr<IPin> PinOf(IBaseFilter* f, PIN_DIRECTION want) {
  ComPtr<IEnumPins> pins;
  f->EnumPins(pins.put());
  ComPtr<IPin> pin;
  ULONG got = 0;
  while (pins->Next(1, pin.put(), &got) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) return pin;
  }
  return nullptr;
}

// Channels and rate are the two fields the pages read from the format block, so the rest stays
// zero. The block has the full size of a WAVEFORMATEX, without which ReadInputStreamInfo would
// ignore it.
CMediaType AudioType(const GUID& sub, int channels, int rate) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX w{};
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&w), sizeof w);
  return mt;
}

class FilterPages : public ::testing::Test {
 protected:
  // Qt widgets need an application object, and one serves the whole suite.
  static void SetUpTestSuite() { qtpages::test::App(); }
  void SetUp() override {
    // The filters' plug-ins first: two of them also record their page classes, without a way
    // to make them, and the pages' plug-in takes those over.
    for (const char* path : {VANTRA_PLUGIN_TIMESHIFT, VANTRA_PLUGIN_PUMP, VANTRA_PLUGIN_VIVA, VANTRA_PLUGIN_AC3DEC2,
                             VANTRA_PLUGIN_AUDIOINFO, VANTRA_PLUGIN_PAGES}) {
      const com::ServerModule* m = com::LoadServerModule(path);
      ASSERT_TRUE(m && m->DllRegisterServer) << path;
      ASSERT_EQ(m->DllRegisterServer(), S_OK) << path;
    }
  }
  // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
  // one; after a failure the caller gets whatever pointer is left.
  ComPtr<IBaseFilter> Create(REFCLSID clsid) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, f), S_OK);
    return f;
  }
  // Connects a test source offering `mt` to the filter's input.
  void Feed(IBaseFilter* filter, const CMediaType& mt) {
    // Create returns the filter by its interface and also gives the object itself through src,
    // which is needed to set the offered type before the pins are connected.
    dshow::test::PushSource* src = nullptr;
    source_ = dshow::test::PushSource::Create(&src);
    src->SetMediaType(mt);
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    ASSERT_EQ(graph_->AddFilter(source_.get(), u"Source"), S_OK);
    ASSERT_EQ(graph_->AddFilter(filter, u"Filter"), S_OK);
    // ConnectDirect joins the two pins without putting other filters between them, so the filter
    // under test sees exactly the type of the source.
    ASSERT_EQ(graph_->ConnectDirect(PinOf(source_.get(), PINDIR_OUTPUT).get(), PinOf(filter, PINDIR_INPUT).get(),
                                    nullptr),
              S_OK);
  }
  // Without a list the filter's own pages are opened. A test passes a list to choose the page
  // itself, or to ask for one that the filter cannot support.
  std::unique_ptr<PropertyFrame> Open(IBaseFilter* filter, std::vector<CLSID> pages = {}) {
    if (pages.empty()) pages = PagesOf(filter);
    return std::make_unique<PropertyFrame>(nullptr, "Filter", std::vector<IUnknown*>{filter}, pages);
  }
  QString Text(PropertyFrame& f, int id) {
    auto* edit = FindControl<QLineEdit>(&f, id);
    return edit ? edit->text() : QString("<none>");
  }

  // Declared first, so it exists before SetUp registers the plug-ins and is destroyed after the
  // graph and the source.
  vt::TempHome home_;
  ComPtr<IGraphBuilder> graph_;
  ComPtr<IBaseFilter> source_;
};

// ---- time-shift ----

TEST_F(FilterPages, TimeShiftCheckBoxSetsUpTheRingInTheTemporaryFolder) {
  vt::TempDir tmp;
  // The ring file is expected in this folder, so the test can look for it and leaves nothing
  // behind elsewhere.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto filter = Create(CLSID_OskaTimeShift);
  auto ts = filter.as<ITimeShift>();
  auto f = Open(filter.get());
  ASSERT_EQ(f->PageCount(), 1);
  EXPECT_EQ(f->Tabs()->tabText(0), "PVR Control");
  auto* box = FindControl<QCheckBox>(f.get(), qtpages::kIdPvrCheck);
  auto* bar = f->findChild<QSlider*>(qtpages::kTrackBarName);
  ASSERT_TRUE(box && bar);
  EXPECT_EQ(box->text(), "PVR");
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(bar->maximum(), 0);  // nothing buffered yet

  box->click();
  int on = 0;
  ts->GetTimeShiftOn(&on);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(fs::exists(tmp / "TimeShift_0.tp"));
  EXPECT_FALSE(f->ApplyButton()->isEnabled());  // the page acts at once
  box->click();
  ts->GetTimeShiftOn(&on);
  EXPECT_EQ(on, 0);

  // A folder where the ring cannot be made: time-shift stays off and the box says so.
  setenv("TMPDIR", (tmp / "missing").c_str(), 1);
  box->click();
  // Filter and box are checked separately: the click has already ticked the box, so the page must
  // untick it again when the filter refuses.
  ts->GetTimeShiftOn(&on);
  EXPECT_EQ(on, 0);
  EXPECT_FALSE(box->isChecked());
  // Takes the unusable folder out of the environment before the filter is switched on directly
  // below.
  unsetenv("TMPDIR");
  // The page is closed while the state changes behind it, so the next one can show a tick only by
  // asking the filter as it opens.
  f.reset();
  // The box shows what is in force when the page opens.
  ASSERT_EQ(ts->SetTimeShiftOn(1), S_OK);
  f = Open(filter.get());
  EXPECT_TRUE(FindControl<QCheckBox>(f.get(), qtpages::kIdPvrCheck)->isChecked());
}

// A time-shift filter stand-in with 10 s buffered, playing 2 s behind live.
class FakeTimeShift final : public CUnknown, public ITimeShift, public ITimeShift2 {
 public:
  FakeTimeShift() : CUnknown("fake time-shift", nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Both interfaces derive from IUnknown and sit at different places in the object, so each cast
    // picks the base whose pointer the caller will use.
    if (riid == IID_ITimeShift) return GetInterface(static_cast<ITimeShift*>(this), ppv);
    if (riid == IID_ITimeShift2) return GetInterface(static_cast<ITimeShift2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetTimeShiftOn(int* on) override { return *on = 1, S_OK; }
  HRESULT SetTimeShiftOn(int) override { return S_OK; }
  HRESULT SetBufferPath(const char*) override { return S_OK; }
  HRESULT SetBufferSeconds(int) override { return S_OK; }
  HRESULT SetByteRate(int) override { return S_OK; }
  HRESULT SetPcrPid(int) override { return S_OK; }
  HRESULT SetVideoPid(int) override { return S_OK; }
  HRESULT SetRate(int) override { return S_OK; }
  HRESULT GetBlocksPerHalfSecond(int*) override { return S_OK; }
  HRESULT SetBufferMode(int) override { return S_OK; }
  HRESULT GetBufferedTime(int* ms) override { return *ms = 10000, S_OK; }
  // Play positions count back from live: with 10000 ms buffered, -2000 puts the thumb at 10000 -
  // 2000 = 8000.
  HRESULT GetPlayPosition(int* ms) override { return *ms = -2000, S_OK; }
  // Records the request and moves nothing; GetPlayPosition keeps answering -2000 whatever was
  // sought.
  HRESULT SetPosition(int ms) override { return seeks.push_back(ms), S_OK; }
  HRESULT SetPause() override { return S_OK; }
  HRESULT GetAbsStreamPosition(int*) override { return E_NOTIMPL; }
  HRESULT SetAbsStartPosition(int) override { return E_NOTIMPL; }
  std::vector<int> seeks;
};

TEST_F(FilterPages, TimeShiftTrackBarSpansTheBufferAndSeeksRelativeToLive) {
  auto* fake = new FakeTimeShift;
  // A new CUnknown starts with a count of zero. The test takes a reference of its own, so that the
  // frame's releases cannot delete the fake while its seeks are still to be read.
  fake->NonDelegatingAddRef();
  // The cast goes through one base, since a direct conversion to IUnknown would be ambiguous with
  // two interfaces.
  IUnknown* obj = static_cast<ITimeShift*>(fake);
  {
    PropertyFrame f(nullptr, "Filter", {obj}, {CLSID_TimeShiftPropertyPage});
    auto* bar = f.findChild<QSlider*>(qtpages::kTrackBarName);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 10000);
    EXPECT_EQ(bar->pageStep(), 1000);
    EXPECT_EQ(bar->value(), 8000);
    // Placing the thumb as the page opens must not count as a seek by the user.
    EXPECT_TRUE(fake->seeks.empty());
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    // Dragging seeks once, where the thumb is let go.
    bar->setSliderDown(true);
    bar->setValue(5000);
    bar->setValue(4000);
    bar->setSliderDown(false);
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    // Each seek is the thumb position less the maximum of 10000. The page step goes from 8000 to
    // 7000 and gives -3000, the drag is let go at 4000 and gives -6000 with nothing for the 5000
    // on the way, and the right end gives 0, which is live.
    EXPECT_EQ(fake->seeks, (std::vector<int>{-3000, -6000, 0}));
  }
  // Released after the block, when the frame and its page have let go of the fake.
  fake->NonDelegatingRelease();
}

// ---- push source ----

TEST_F(FilterPages, PumpPageShowsTheFileAndHandsOverAChosenOne) {
  vt::TempDir tmp;
  // Twenty packets of 188 bytes, each beginning with the sync byte 0x47, are enough for the files
  // to look like a transport stream.
  std::vector<uint8_t> packets(188 * 20, 0xFF);
  for (size_t i = 0; i < packets.size(); i += 188) packets[i] = 0x47;
  vt::write_file(tmp / "first.tp", packets);
  vt::write_file(tmp / "second.tp", packets);
  auto filter = Create(CLSID_OskaPump);
  std::string first = (tmp / "first.tp").string(), second = (tmp / "second.tp").string();
  ASSERT_EQ(filter.as<IFileSourceFilter>()->Load(dshow::ToUtf16(first).c_str(), nullptr), S_OK);
  auto f = Open(filter.get());
  ASSERT_EQ(f->PageCount(), 1);
  EXPECT_EQ(f->Tabs()->tabText(0), "Velmo OskaPump Property");
  EXPECT_EQ(Text(*f, qtpages::kIdPumpFileName), QString::fromStdString(first));

  // Works the file dialog and returns the name filters it offered; an empty path cancels it. The
  // dialog runs its own event loop inside click(), so the steps are queued beforehand with Soon,
  // and they are done by the time click() returns. That is why the captured locals are still valid
  // when the steps run.
  auto choose = [&](const std::string& path) {
    QStringList filters;
    qtpages::test::Soon([&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_TRUE(dialog);
      filters = dialog->nameFilters();
      if (path.empty()) return dialog->reject();
      dialog->selectFile(QString::fromStdString(path));
      // accept is protected in QFileDialog but public in QDialog; being virtual, it still runs the
      // file dialog's version through the cast.
      static_cast<QDialog*>(dialog)->accept();  // QFileDialog checks the choice
    });
    FindControl<QPushButton>(f.get(), qtpages::kIdPumpBrowse)->click();
    return filters;
  };
  EXPECT_EQ(choose(""), QStringList{"TP Streams (*.tp)"});
  EXPECT_EQ(Text(*f, qtpages::kIdPumpFileName), QString::fromStdString(first));

  choose(second);
  EXPECT_EQ(Text(*f, qtpages::kIdPumpFileName), QString::fromStdString(second));
  // The filter is asked as well, because a changed field alone would not show that the file was
  // handed over.
  char name[260] = {};
  filter.as<IPump>()->GetInfo(pump::kGetFileName, name);
  EXPECT_EQ(std::string(name), second);
}

// ---- audio decoders ----

TEST_F(FilterPages, VivaPageShowsTheStreamAndAppliesTheSpeakerMode) {
  auto filter = Create(CLSID_OskaVivaAudioDecoder);
  // Connected before the page opens, because the form reads the type of the input pin while it is
  // being made.
  Feed(filter.get(), AudioType(MEDIASUBTYPE_DOLBY_AC3, 6, 48000));
  auto control = filter.as<IHdtvAudioControl>();
  auto f = Open(filter.get());
  ASSERT_EQ(f->PageCount(), 1);
  EXPECT_EQ(f->Tabs()->tabText(0), "Properties");
  EXPECT_EQ(FindControl<QGroupBox>(f.get(), qtpages::kIdOutputGroup)->title(), "Oupput Channel");
  EXPECT_EQ(FindControl<QGroupBox>(f.get(), qtpages::kIdInfoGroup)->title(), "Audio Stream Info");
  EXPECT_EQ(FindControl<QLabel>(f.get(), qtpages::kIdChannelsLabel)->text(), "Num Channels");
  auto* stereo = FindControl<QRadioButton>(f.get(), qtpages::kIdStereo);
  auto* four = FindControl<QRadioButton>(f.get(), qtpages::kIdFourSpeakers);
  auto* six = FindControl<QRadioButton>(f.get(), qtpages::kIdSixSpeakers);
  auto* spdif = FindControl<QRadioButton>(f.get(), qtpages::kIdSpdif);
  ASSERT_TRUE(stereo && four && six && spdif);
  EXPECT_EQ(six->text(), "6 speaker mode (5.1 channel)");
  EXPECT_TRUE(stereo->isChecked());  // no stored mode: stereo
  EXPECT_FALSE(four->isEnabled());
  EXPECT_EQ(Text(*f, qtpages::kIdFormatText), "Dolby AC3");
  // The filter reports 0 full-bandwidth channels here, not a negative number, so the text does not
  // fall back to the 6 channels of the input.
  EXPECT_EQ(Text(*f, qtpages::kIdChannelText), "0 ch");  // no syncframe decoded yet
  EXPECT_EQ(Text(*f, qtpages::kIdRateText), "48000 Hz");

  six->click();
  EXPECT_TRUE(f->ApplyButton()->isEnabled());
  // Starts at a value that is not a mode under test, so a call that wrote nothing would not pass
  // for stereo.
  int32_t mode = 0;
  control->GetAudioOutMode(&mode);
  EXPECT_EQ(mode, 2);  // nothing written before Apply
  f->ApplyButton()->click();
  control->GetAudioOutMode(&mode);
  EXPECT_EQ(mode, 7);
  EXPECT_FALSE(f->ApplyButton()->isEnabled());

  spdif->click();
  f->CancelButton()->click();
  // The frame is destroyed before the check, so neither Cancel nor closing may write the S/PDIF
  // choice; the 7 from the earlier Apply has to remain.
  f.reset();
  control->GetAudioOutMode(&mode);
  EXPECT_EQ(mode, 7);

  // In S/PDIF mode the channels are the input's.
  ASSERT_EQ(control->SetAudioOutMode(8), S_OK);
  // Opened anew because the form takes the filter's mode when it is made and does not follow later
  // changes made through the interface.
  f = Open(filter.get());
  EXPECT_TRUE(FindControl<QRadioButton>(f.get(), qtpages::kIdSpdif)->isChecked());
  EXPECT_EQ(Text(*f, qtpages::kIdChannelText), "6 ch");
  FindControl<QRadioButton>(f.get(), qtpages::kIdStereo)->click();
  // OK writes the choice as Apply does, taking the mode from 8 back to 2.
  f->OkButton()->click();
  control->GetAudioOutMode(&mode);
  EXPECT_EQ(mode, 2);
}

// One page class serves two different filters. The halves depend on each other: the mode written
// through the first filter is the one the second is expected to start with.
TEST_F(FilterPages, OlderDecoderAndAudioInformationPagesWorkThroughIAudioDec) {
  auto older = Create(CLSID_VelmoAc3Decoder2);
  ASSERT_EQ(PagesOf(older.get()), std::vector<CLSID>{CLSID_VelmoAc3Decoder2PropertyPage});
  auto f = Open(older.get());
  ASSERT_EQ(f->PageCount(), 1);
  EXPECT_EQ(Text(*f, qtpages::kIdFormatText), "");  // not connected
  EXPECT_EQ(Text(*f, qtpages::kIdRateText), "0 Hz");
  FindControl<QRadioButton>(f.get(), qtpages::kIdSixSpeakers)->click();
  f->OkButton()->click();
  int32_t mode = 0;
  older.as<IAudioDec>()->GetAudioOutMode(&mode);
  EXPECT_EQ(mode, 7);
  f.reset();

  // The audio information filter reports no AC-3 syncframes: the input's channels are shown.
  auto info = Create(CLSID_VelmoAudioInfo);
  Feed(info.get(), AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 2, 44100));
  // The page is named here instead of being asked of the filter; it needs no more than IAudioDec
  // to connect.
  f = Open(info.get(), {CLSID_VelmoAc3Decoder2PropertyPage});
  ASSERT_EQ(f->PageCount(), 1);
  EXPECT_TRUE(FindControl<QRadioButton>(f.get(), qtpages::kIdSixSpeakers)->isChecked());  // the stored mode
  EXPECT_EQ(Text(*f, qtpages::kIdFormatText), "MPEG1 Audio");
  EXPECT_EQ(Text(*f, qtpages::kIdChannelText), "2 ch");
  EXPECT_EQ(Text(*f, qtpages::kIdRateText), "44100 Hz");
}

// The VIVA page's OnConnect refuses a filter without IHdtvAudioControl. The frame then leaves that
// page out, keeps the error for SetupResult and still shows the next one, which becomes the first
// tab.
TEST_F(FilterPages, PageLeftOutForAnObjectWithoutItsInterface) {
  auto filter = Create(CLSID_OskaTimeShift);
  auto f = Open(filter.get(), {CLSID_VivaAudioPropertyPage, CLSID_TimeShiftPropertyPage});
  EXPECT_EQ(f->PageCount(), 1);
  EXPECT_EQ(f->SetupResult(), E_NOINTERFACE);
  EXPECT_EQ(f->Tabs()->tabText(0), "PVR Control");
}

// Covers a syncframe with LFE and one without, S/PDIF setting the syncframe aside, and the
// fallback for -1. The last case has an input count of 0, which must not matter once the syncframe
// gives 3.
TEST(ChannelText, Table) {
  struct Case {
    int mode, in, nf, lfe;
    const char* text;
  } cases[] = {
      {2, 6, 5, 1, "5.1 ch"}, {7, 6, 2, 0, "2 ch"}, {8, 6, 5, 1, "6 ch"}, {2, 2, -1, 0, "2 ch"}, {6, 0, 3, 0, "3 ch"},
  };
  for (const Case& c : cases) EXPECT_EQ(qtpages::ChannelText(c.mode, c.in, c.nf, c.lfe), c.text) << c.mode;
}

}  // namespace
