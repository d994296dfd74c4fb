// Base classes filter writers build on: persistence, property pages, setup registration, and
// a format change offered by the connected upstream pin.
#include <gtest/gtest.h>

#include "dshow/persist.h"
#include "dshow/proppage.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"

namespace {

// Drives small stub filters and a property page through their public COM interfaces and checks
// what the base classes make of them. The first part saves, reloads and damages a settings stream
// and registers a filter from its own setup data. The next parts walk a page through its life from
// site to disconnect and re-offer a media type on a live pin connection. The last two put pinless
// filters into a graph to see which states and interfaces it passes on. Objects are held by a
// ComPtr, with a raw pointer beside it where a test reads members.
constexpr CLSID kPersisting = guid("9A0B1C2D-0000-4000-8000-0000000000F1");

// A filter with two saved settings: the pattern transform filters with settings follow.
class Settings final : public CBaseFilter, public CPersistStream {
 public:
  // lock_ is constructed after the base classes, so the CBaseFilter constructor can do no more
  // than keep its address.
  Settings() : CBaseFilter("Settings", nullptr, &lock_, kPersisting), CPersistStream(nullptr, nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast selects the CPersistStream side of the object; other interface ids go on to
    // CBaseFilter.
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  // GetClassID is inherited through both bases, so this single override answers for either
  // interface.
  HRESULT GetClassID(CLSID* p) override { return CBaseFilter::GetClassID(p); }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  // The fields carry no names in the stream: a goes first, then b, and ReadFromStream has to keep
  // that order.
  HRESULT WriteToStream(IStream* s) override {
    HRESULT hr = WriteInt(s, a);
    return SUCCEEDED(hr) ? WriteInt(s, b) : hr;
  }
  // ReadInt returns the value and reports success through hr. The fields are assigned as they are
  // read, so after a failed load they need not hold their former values.
  HRESULT ReadFromStream(IStream* s) override {
    HRESULT hr;
    a = ReadInt(s, hr);
    if (FAILED(hr)) return hr;
    b = ReadInt(s, hr);
    return hr;
  }
  // Load makes the version found in the stream available as mPS_dwFileVersion, which the test
  // expects to be this 3 again.
  DWORD GetSoftwareVersion() override { return 3; }
  DWORD FileVersion() const { return mPS_dwFileVersion; }
  const AMOVIESETUP_FILTER* GetSetupData() override { return &setup_; }

  int a = 0, b = 0;

 private:
  CCritSec lock_;
  AMOVIESETUP_FILTER setup_{&kPersisting, u"Settings filter", MERIT_UNLIKELY, 0, nullptr};
};

TEST(PersistStream, SavesVersionAndFieldsAndRefusesDamage) {
  ComPtr<IBaseFilter> keep(new Settings());
  auto* f = static_cast<Settings*>(keep.get());
  // A negative number and the largest 32-bit int check that sign and full range survive the
  // stream.
  f->a = -12345;
  f->b = 2147483647;
  f->SetDirty(TRUE);
  ComPtr<IStream> stream;
  ASSERT_EQ(com::CreateMemoryStream(stream.put()), S_OK);
  auto ps = keep.as<IPersistStream>();
  ASSERT_TRUE(ps);
  CLSID cls{};
  ps->GetClassID(&cls);
  EXPECT_EQ(cls, kPersisting);
  ASSERT_EQ(ps->Save(stream.get(), TRUE), S_OK);
  // The TRUE passed to Save asks it to clear the dirty flag that was set above.
  EXPECT_EQ(ps->IsDirty(), S_FALSE);

  ComPtr<IBaseFilter> other(new Settings());
  auto* g = static_cast<Settings*>(other.get());
  // Saving left the stream position at the end, so loading has to begin with a seek to the start.
  stream->Seek(0, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(other.as<IPersistStream>()->Load(stream.get()), S_OK);
  EXPECT_EQ(g->FileVersion(), 3u);
  EXPECT_EQ(g->a, -12345);
  EXPECT_EQ(g->b, 2147483647);

  std::vector<uint8_t> bytes;
  com::MemoryStreamData(stream.get(), bytes);
  // The cuts give an empty stream, one that ends early and one that lacks just its last two bytes.
  for (size_t cut : {size_t(0), size_t(10), bytes.size() - 2}) {  // truncated
    ComPtr<IStream> s;
    com::CreateMemoryStream(s.put(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
    EXPECT_TRUE(FAILED(other.as<IPersistStream>()->Load(s.get()))) << cut;
  }
  // The index depends on how the version and the fields are laid out in the stream; if that layout
  // changes, check that byte 30 still lies within a number.
  bytes[30] = 'x';  // a letter inside a number
  ComPtr<IStream> bad;
  com::CreateMemoryStream(bad.put(), bytes);
  EXPECT_TRUE(FAILED(other.as<IPersistStream>()->Load(bad.get())));
}

TEST(Setup, FilterRegistersItsOwnSetupData) {
  vantra::testing::TempHome home;
  ComPtr<IBaseFilter> f(new Settings());
  auto setup = f.as<IAMovieSetup>();
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->Register(), S_OK);
  // The expected count of 1 holds only if the category starts out empty.
  auto all = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, u"Settings filter");
  EXPECT_EQ(all[0].merit, MERIT_UNLIKELY);
  ASSERT_EQ(setup->Unregister(), S_OK);
  EXPECT_TRUE(dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory).empty());
}

// Counts the callbacks the base page makes. The connected pointer is borrowed, without a reference
// of its own, and is good just for comparison.
class Page final : public CBasePropertyPage {
 public:
  Page() : CBasePropertyPage("Page", nullptr, u"Settings") {}
  HRESULT OnConnect(IUnknown* u) override {
    connected = u;
    return S_OK;
  }
  HRESULT OnDisconnect() override {
    connected = nullptr;
    return S_OK;
  }
  HRESULT OnActivate() override {
    ++activated;
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    ++applied;
    return S_OK;
  }
  IUnknown* connected = nullptr;
  int activated = 0, applied = 0;
};

// Lives on the stack, so the reference counts are constants and Release deletes nothing. Status
// flags are ORed together, so a bit once reported stays visible to the test.
struct Site final : IPropertyPageSite {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnStatusChange(DWORD f) override {
    flags |= f;
    return S_OK;
  }
  HRESULT GetLocaleID(LCID*) override { return E_NOTIMPL; }
  HRESULT GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
  DWORD flags = 0;
};

TEST(PropertyPage, ConnectActivateDirtyApply) {
  Page* page = new Page();
  ComPtr<IPropertyPage> pp;
  // The query takes the reference that pp then owns; page is a second, non-owning pointer to the
  // same object.
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, pp.put_void()), S_OK);
  Site site;
  RECT r{0, 0, 300, 200};
  EXPECT_EQ(pp->Activate(nullptr, &r, FALSE), E_UNEXPECTED);  // no object yet
  ComPtr<IBaseFilter> filter(new Settings());
  IUnknown* obj = filter.get();
  ASSERT_EQ(pp->SetPageSite(&site), S_OK);
  ASSERT_EQ(pp->SetObjects(1, &obj), S_OK);
  EXPECT_EQ(page->connected, obj);
  ASSERT_EQ(pp->Activate(nullptr, &r, FALSE), S_OK);
  EXPECT_EQ(page->activated, 1);
  EXPECT_TRUE(page->Window());
  PROPPAGEINFO info{};
  ASSERT_EQ(pp->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Settings");
  // The title string was allocated for the caller, who has to free it.
  dshow::TaskMemFree(info.pszTitle);

  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  // Apply on a clean page succeeds without calling OnApplyChanges, hence the count of 0.
  ASSERT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applied, 0);  // nothing changed
  page->SetDirty();
  EXPECT_EQ(site.flags & PROPPAGESTATUS_DIRTY, PROPPAGESTATUS_DIRTY);
  ASSERT_EQ(pp->Apply(), S_OK);
  EXPECT_EQ(page->applied, 1);
  EXPECT_EQ(pp->IsPageDirty(), S_FALSE);
  EXPECT_EQ(pp->Deactivate(), S_OK);
  // Passing zero objects is how a page is told to let go; it leads to OnDisconnect.
  EXPECT_EQ(pp->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page->connected, nullptr);
  // site is declared after pp and therefore destroyed first, so the page must drop its pointer
  // here.
  pp->SetPageSite(nullptr);
}

TEST(Pins, ConnectedPeerMayOfferANewTypeOnTheSameConnection) {
  dshow::test::CaptureSink* sink = nullptr;
  auto fsink = dshow::test::CaptureSink::Create(&sink);
  CMediaType video(&MEDIATYPE_Video);
  // The accepted type names a major type but no subtype, so RGB32 and YUY2 both pass and audio is
  // refused.
  sink->Accept(video);
  dshow::test::PushSource* src = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  ComPtr<IPin> out, in;
  fsrc->FindPin(u"Out", out.put());
  fsink->FindPin(u"In", in.put());
  CMediaType first(&MEDIATYPE_Video);
  first.SetSubtype(&MEDIASUBTYPE_RGB32);
  src->SetMediaType(first);
  ASSERT_EQ(out->Connect(in.get(), &first), S_OK);
  CMediaType resized = first;
  resized.SetSubtype(&MEDIASUBTYPE_YUY2);
  // The peer is the one already connected, so the call replaces the type instead of failing as a
  // second connection.
  EXPECT_EQ(in->ReceiveConnection(out.get(), &resized), S_OK);
  AM_MEDIA_TYPE now{};
  in->ConnectionMediaType(&now);
  EXPECT_EQ(now.subtype, MEDIASUBTYPE_YUY2);
  FreeMediaType(now);
  CMediaType audio(&MEDIATYPE_Audio);
  EXPECT_EQ(in->ReceiveConnection(out.get(), &audio), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(in->ReceiveConnection(in.get(), &resized), VFW_E_ALREADY_CONNECTED);  // another pin
  // No graph manages these pins, so both ends have to be disconnected by hand.
  out->Disconnect();
  in->Disconnect();
}

}  // namespace

namespace {

// A live source cannot cue: paused, it says so, and the graph passes that on.
class LiveSource final : public CBaseFilter {
 public:
  LiveSource() : CBaseFilter("Live", nullptr, &lock_, GUID_NULL) {}
  DECLARE_IUNKNOWN
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT GetState(DWORD, FILTER_STATE* s) override {
    *s = m_State;
    // VFW_S_CANT_CUE is a success code, so a caller has to compare the value; SUCCEEDED alone
    // would not show the difference.
    return m_State == State_Paused ? VFW_S_CANT_CUE : S_OK;
  }

 private:
  CCritSec lock_;
};

TEST(GraphState, PausedWithALiveSourceCannotCue) {
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  ComPtr<IBaseFilter> live(new LiveSource());
  g->AddFilter(live.get(), u"live");
  auto mc = g.as<IMediaControl>();
  mc->Pause();
  OAFilterState fs;
  EXPECT_EQ(mc->GetState(0, &fs), VFW_S_CANT_CUE);
  EXPECT_EQ(fs, State_Paused);
  mc->Run();
  EXPECT_EQ(mc->GetState(0, &fs), S_OK);
  EXPECT_EQ(fs, State_Running);
  mc->Stop();
}

}  // namespace

namespace {

// A renderer-like filter with a volume: the graph hands its IBasicAudio to callers.
class Speaker final : public CBaseFilter, public IBasicAudio {
 public:
  Speaker() : CBaseFilter("Speaker", nullptr, &lock_, GUID_NULL) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT put_Volume(LONG v) override {
    volume = v;
    return S_OK;
  }
  HRESULT get_Volume(LONG* v) override {
    *v = volume;
    return S_OK;
  }
  HRESULT put_Balance(LONG) override { return E_NOTIMPL; }
  HRESULT get_Balance(LONG*) override { return E_NOTIMPL; }
  LONG volume = 0;

 private:
  CCritSec lock_;
};

TEST(GraphForwarding, BasicAudioReachesTheFilterThatHasIt) {
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  // Asked before the speaker is added, the graph has no filter to forward to and the query yields
  // null.
  EXPECT_FALSE(g.as<IBasicAudio>());
  EXPECT_FALSE(g.as<IVideoWindow>());
  auto* speaker = new Speaker();
  ComPtr<IBaseFilter> f(speaker);
  g->AddFilter(f.get(), u"Default DirectSound Device");
  auto audio = g.as<IBasicAudio>();
  ASSERT_TRUE(audio);
  // Volume is in hundredths of a decibel, so -2500 means 25 dB below full.
  EXPECT_EQ(audio->put_Volume(-2500), S_OK);
  EXPECT_EQ(speaker->volume, -2500);
  EXPECT_FALSE(g.as<IBasicVideo>());
}

}  // namespace
