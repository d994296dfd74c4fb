// The graph utilities on real graphs of the filter-graph layer: filters by class identifier
// and as devices found by name or path, pins by index, name and type, connections, the
// recorder controls on the recording filters, window and audio controls, system facts,
// DriverData through the registry, and the idle guard.
#include <gtest/gtest.h>

#include <filesystem>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/filters.h"
#include "dshow/graph.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "psdump/oskapsdump.h"
#include "psdump/psdumpfilter.h"
#include "registry/reg_key.h"
#include "tsdump/dumpfilter.h"
#include "tsdump/oskadump.h"
#include "vantra/testing.h"
#include "win/debug.h"
#include "win/seams.h"
#include "win/text.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using graph::CDShowHelper;

namespace {

// Makes a filter without a graph. The factory returns an object that holds no reference yet, and
// the query for IBaseFilter takes the first one, which the ComPtr then owns. If nothing was made
// the result is empty, so callers test it.
ComPtr<IBaseFilter> MakeFilter(CUnknown* (*make)(IUnknown*, HRESULT*)) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = make(nullptr, &hr);
  if (obj) obj->NonDelegatingQueryInterface(iid_of<IBaseFilter>, f.put_void());
  return f;
}

// Gives each test its own graph. The classes are registered first because the tests add filters by
// class identifier, and the recorded message boxes are cleared because the list outlives a single
// test.
struct Fixture : ::testing::Test {
  vt::TempHome home;
  ComPtr<IGraphBuilder> g;
  void SetUp() override {
    dshow::RegisterSystemClasses();
    win::clear_recorded_message_boxes();
    ASSERT_EQ(CDShowHelper::CreateFilterGraph(g.put()), 1);
  }
  // Joins caption and text as "caption: text", so that one comparison checks the number, order and
  // wording of the boxes.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (auto& b : win::recorded_message_boxes()) out.push_back(b.caption + ": " + b.text);
    return out;
  }
};

// Devices of a category served by a provider, as the kernel-streaming layer lists them.
struct Devices {
  int token;
  // failBind is the index of an entry whose creation fails; the default -1 matches none. The
  // provider list is global, so the token is kept for the destructor to take the entries out again
  // before the next test.
  explicit Devices(const GUID& category, std::vector<std::pair<std::string, std::string>> entries, int failBind = -1) {
    // Capturing by value copies the category and the entries, since the provider is called long
    // after the constructor's arguments are gone.
    token = dshow::AddDeviceProvider([=](REFCLSID c) {
      std::vector<dshow::DeviceEntry> out;
      // Other categories get an empty list, which is why a crossbar count in a tuner test is 0.
      if (c != category) return out;
      int i = 0;
      for (auto& [name, path] : entries) {
        dshow::DeviceEntry e;
        e.friendlyName = name;
        e.devicePath = path;
        // The counter is local to one call of the provider, so the same entry fails in every
        // enumeration. The outcome goes into a bool of its own because i no longer exists when
        // create runs.
        bool fail = i++ == failBind;
        e.create = [fail](IBaseFilter** f) {
          if (fail) return E_FAIL;
          // Any filter will do here, since the tests look at names, paths and the choice made, not
          // at what the device does.
          return dshow::CreateNullRenderer(nullptr, iid_of<IBaseFilter>, reinterpret_cast<void**>(f));
        };
        out.push_back(e);
      }
      return out;
    });
  }
  ~Devices() { dshow::RemoveDeviceProvider(token); }
};

std::string FilterName(IBaseFilter* f) {
  FILTER_INFO info{};
  f->QueryFilterInfo(&info);
  // QueryFilterInfo adds a reference to the graph it reports; without this release the graph would
  // not be freed.
  if (info.pGraph) info.pGraph->Release();
  return win::utf16_to_utf8(win::field_view(info.achName, MAX_FILTER_NAME));
}

}  // namespace

TEST_F(Fixture, FiltersByClassIdentifierAndTheErrorBox) {
  CDShowHelper h(g.get());
  EXPECT_STREQ(h.ErrorText(), "Error none");
  ComPtr<IBaseFilter> tee, writer, bogus;
  ASSERT_EQ(h.AddFilter(CLSID_InfTee, "Tee", tee.put()), 1);
  ASSERT_EQ(h.AddFilterEx(CLSID_FileWriter, "Writer", writer.put(), 0), 1);
  // A filter already made adds nothing.
  IBaseFilter* kept = tee.get();
  EXPECT_EQ(h.AddFilter(CLSID_InfTee, "Tee again", &kept), 1);
  // The first name matches nothing, so the second is tried, and "Wri" is enough to find "Writer".
  // The returned pointer carries a reference, hence attach.
  ComPtr<IBaseFilter> found = ComPtr<IBaseFilter>::attach(CDShowHelper::FindFilterByName(g.get(), "nothing", "Wri"));
  EXPECT_EQ(found.get(), writer.get());
  // Here a part of a name is not enough: "Te" does not find "Tee", and the hit comes from the
  // second name. Without a second name the same search fails below.
  EXPECT_EQ(CDShowHelper::FindFilterByExactName(g.get(), "Te", "Tee", found.put()), 1);
  EXPECT_EQ(found.get(), tee.get());
  EXPECT_EQ(CDShowHelper::FindFilterByExactName(g.get(), "Te", nullptr, found.put()), 0);
  EXPECT_TRUE(Boxes().empty());

  const CLSID unknown = guid("01234567-89AB-CDEF-0123-456789ABCDEF");
  // The last argument 0 keeps the failure quiet. AddFilter on the same unregistered class returns
  // 0 too but shows a box.
  EXPECT_EQ(h.AddFilterEx(unknown, "Quiet", bogus.put(), 0), 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(h.AddFilter(unknown, "Velmo PSI Parser2", bogus.put()), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Error: DShowHelper::CreateFilter() Velmo PSI Parser2 creation failed"});

  // A helper built without a graph refuses the calls, even with filters that exist.
  CDShowHelper none;
  EXPECT_EQ(none.AddFilter(CLSID_InfTee, "Tee", bogus.put()), 0);
  EXPECT_EQ(none.Connect(tee.get(), nullptr, writer.get(), nullptr, 0), 0);
}

TEST_F(Fixture, DeviceFiltersByFriendlyNameAndPath) {
  const GUID cat = KSCATEGORY_TVTUNER;
  Devices devs(cat, {{"MPEG-2 Sections and Tables", "\\\\?\\root#sections#0000#{a}"},
                     {"VantraHDTV, NTSC/ATSC WDM TvTuner1", "\\\\?\\pci#ven_14f1&dev_8800#3&1#{a799a800}"},
                     {"VantraHDTV, NTSC/ATSC WDM TvTuner2", "\\\\?\\pci#ven_14f1&dev_8800#4&2#{a799a800}"}});
  ComPtr<IBaseFilter> f;
  // The last argument selects the comparison: 1 wants the whole friendly name, 0 accepts a part of
  // it. "Tables" is just the end of the first device's name.
  EXPECT_EQ(CDShowHelper::CreateKsFilter(cat, "Tables", f.put(), 1), 0);
  EXPECT_EQ(CDShowHelper::CreateKsFilter(cat, "Tables", f.put(), 0), 1);
  EXPECT_EQ(CDShowHelper::CreateKsFilter(cat, "MPEG-2 Sections and Tables", f.put(), 1), 1);
  EXPECT_EQ(CDShowHelper::CountKsFilters(cat, "TvTuner"), 2);
  // An empty name matches all entries, so this counts the three devices of the category.
  EXPECT_EQ(CDShowHelper::CountKsFilters(cat, ""), 3);
  EXPECT_EQ(CDShowHelper::CountKsFilters(KSCATEGORY_CROSSBAR, ""), 0);

  // The name buffer goes in as the search text and comes back as the full friendly name. Index 1
  // is the second match for "TvTuner", not the second device in the list.
  char name[80] = "TvTuner";
  char path[256] = {};
  // Starts at 7 so that the 0 expected below must have been written by the call.
  int second = 7;
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(cat, 1, name, path, &second), 1);
  EXPECT_STREQ(name, "VantraHDTV, NTSC/ATSC WDM TvTuner2");
  EXPECT_STREQ(path, "\\\\?\\pci#ven_14f1&dev_8800#4&2#{a799a800}");
  EXPECT_EQ(second, 0);  // a "2" in the name alone is no second tuner: two boards, no OskaUINumber2
  char none[80] = "TvTuner";
  // Two devices match, at index 0 and 1, so index 2 fails; second is still written.
  EXPECT_EQ(CDShowHelper::GetKsFilterInfo(cat, 2, none, path, &second), 0);
  EXPECT_EQ(second, 0);

  // With 1 the text is looked for in the device path, with 0 in the friendly name. "4&2" occurs in
  // a path alone, so the second call fails and leaves the pointer empty.
  EXPECT_EQ(CDShowHelper::CreateKsFilter2(cat, "4&2", f.put(), 1), 1);
  EXPECT_EQ(CDShowHelper::CreateKsFilter2(cat, "4&2", f.put(), 0), 0);
  EXPECT_EQ(f.get(), nullptr);
  EXPECT_EQ(CDShowHelper::CreateKsFilterByPathAndName(cat, "dev_8800", "TvTuner2", f.put()), 1);
  // Path and name must fit the same device: "sections" fits the first and "TvTuner2" the third, so
  // nothing is made. With neither given there is nothing to search for.
  EXPECT_EQ(CDShowHelper::CreateKsFilterByPathAndName(cat, "sections", "TvTuner2", f.put()), 0);
  EXPECT_EQ(CDShowHelper::CreateKsFilterByPathAndName(cat, nullptr, nullptr, f.put()), 0);

  CDShowHelper h(g.get());
  ComPtr<IBaseFilter> tuner;
  ASSERT_EQ(h.AddKsFilter(cat, "TvTuner1", tuner.put(), 0, 1), 1);
  // The filter enters the graph under the search text, not under the device's full friendly name.
  // After a search by path it is the path text, as the last check shows.
  EXPECT_EQ(FilterName(tuner.get()), "TvTuner1");
  ComPtr<IBaseFilter> missing;
  // The last argument decides about the box: 0 here stays quiet, 1 in the next call reports the
  // same failure.
  EXPECT_EQ(h.AddKsFilter(cat, "Crossbar", missing.put(), 0, 0), 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(h.AddKsFilter2(cat, "Crossbar", missing.put(), 0, 1), 0);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Error: DShowHelper::CreateKsFilter() Crossbar creation failed"});
  ComPtr<IBaseFilter> byPath;
  ASSERT_EQ(h.AddKsFilterByPathAndName(cat, "3&1", "TvTuner", byPath.put(), 1), 1);
  EXPECT_EQ(FilterName(byPath.get()), "3&1");
}

TEST_F(Fixture, ADeviceThatWillNotBindIsPassedOver) {
  // Two devices share a name and the first one, index 0, refuses to be created.
  Devices devs(KSCATEGORY_CROSSBAR, {{"Crossbar", "a#1"}, {"Crossbar", "b#2"}}, 0);
  ComPtr<IBaseFilter> f;
  // The search by name goes on to the second device after the first fails. By the path "a#1" there
  // is no other candidate, so that search ends with 0.
  EXPECT_EQ(CDShowHelper::CreateKsFilter2(KSCATEGORY_CROSSBAR, "Crossbar", f.put(), 0), 1);
  ComPtr<IBaseFilter> g1;
  EXPECT_EQ(CDShowHelper::CreateKsFilterByPathAndName(KSCATEGORY_CROSSBAR, "a#1", nullptr, g1.put()), 0);
}

TEST_F(Fixture, PinsAndConnections) {
  CDShowHelper h(g.get());
  ComPtr<IBaseFilter> tee, r1, r2;
  ASSERT_EQ(h.AddFilter(CLSID_InfTee, "Tee", tee.put()), 1);
  ASSERT_EQ(h.AddFilter(CLSID_NullRenderer, "R1", r1.put()), 1);
  ASSERT_EQ(h.AddFilter(CLSID_NullRenderer, "R2", r2.put()), 1);
  dshow::test::PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push);
  g->AddFilter(src.get(), u"Src");

  ComPtr<IPin> pin;
  EXPECT_EQ(h.FindPin(tee.get(), PINDIR_INPUT, "Input", pin.put(), 0), 1);
  // With 0 the pin name must match exactly and the tee has no output called just "Output"; with 1
  // further down a name containing it is accepted.
  EXPECT_EQ(h.FindPin(tee.get(), PINDIR_OUTPUT, "Output", pin.put(), 0), 0);
  EXPECT_EQ(h.ErrorCode(), 10);
  // Code and text are separate: a failed pin search sets code 10 but leaves the text as it was.
  // The code stays until ResetError, so it is cleared before the next check.
  EXPECT_STREQ(h.ErrorText(), "Error none");
  h.ResetError();
  EXPECT_EQ(h.ErrorCode(), 0);
  EXPECT_EQ(h.FindPin(tee.get(), PINDIR_OUTPUT, "Output", pin.put(), 1), 1);
  EXPECT_EQ(h.GetPin(tee.get(), PINDIR_OUTPUT, 20, pin.put()), 0);
  EXPECT_EQ(h.ErrorCode(), 10);
  h.ResetError();

  EXPECT_EQ(h.Connect(src.get(), nullptr, tee.get(), nullptr, 0), 1);
  EXPECT_EQ(h.IsPinConnected(tee.get(), "Input", PINDIR_INPUT), 1);
  // Null names take the first unconnected pin; an empty name the first pin, connected or not.
  EXPECT_EQ(h.Connect(tee.get(), nullptr, r1.get(), nullptr, 0), 1);
  // The empty name picks the first output, which the line above has just connected, so this fails.
  // The alternative name in the next call ends at the same pin.
  EXPECT_EQ(h.Connect(tee.get(), "", r2.get(), nullptr, 0), 0);
  EXPECT_EQ(h.ConnectAlternative(tee.get(), "Nope", "", r2.get(), nullptr, 0), 0);
  // Index 1 works because the tee offers a fresh output once the one before it is connected.
  EXPECT_EQ(h.ConnectByIndex(tee.get(), 1, r2.get(), 0), 1);
  EXPECT_GE(CDShowHelper::GetPinIndexByName(tee.get(), PINDIR_OUTPUT, "Output"), 0);
  EXPECT_EQ(CDShowHelper::GetPinIndexByName(tee.get(), PINDIR_OUTPUT, "psi"), -1);
  // A renderer has no output pin, so the text must survive the first call. The second call fills
  // in the input pin's name, which the disconnect calls below rely on.
  char name[128] = "untouched";
  CDShowHelper::GetPinName(r1.get(), PINDIR_OUTPUT, name);
  EXPECT_STREQ(name, "untouched");
  CDShowHelper::GetPinName(r1.get(), PINDIR_INPUT, name);
  EXPECT_STRNE(name, "untouched");

  char outName[128];
  ComPtr<IPin> first;
  ASSERT_EQ(h.FindPin(tee.get(), PINDIR_OUTPUT, nullptr, first.put(), 0), 1);
  PIN_INFO info{};
  first->QueryPinInfo(&info);
  // QueryPinInfo adds a reference to the owning filter, which has to be given back.
  info.pFilter->Release();
  std::string firstName = win::utf16_to_utf8(win::field_view(info.achName, 128));
  // GUID_NULL as the major type accepts any pin, so the first output is found and its name must
  // equal the one read directly.
  ASSERT_EQ(h.GetPinByMediaType(pin.put(), tee.get(), GUID_NULL, PINDIR_OUTPUT, outName), 1);
  EXPECT_EQ(std::string(outName), firstName);

  // The first call breaks the link and the second finds nothing to break, so it gives 0. The same
  // holds when the pin is reached through the alternative name.
  ASSERT_EQ(h.Disconnect(tee.get(), firstName.c_str(), r1.get(), name), 1);
  EXPECT_EQ(h.IsPinConnected(r1.get(), name, PINDIR_INPUT), 0);
  EXPECT_EQ(h.Disconnect(tee.get(), firstName.c_str(), r1.get(), name), 0);
  EXPECT_EQ(h.DisconnectAlternative(tee.get(), "x", firstName.c_str(), r1.get(), name), 0);

  ComPtr<IPin> out;
  ASSERT_EQ(h.GetUnconnectedPin(tee.get(), PINDIR_OUTPUT, out.put()), 1);
  // Uses a free output of the tee and r1's input, which the disconnect above made available again.
  EXPECT_EQ(h.ConnectDirect(out.get(), r1.get(), name, 1), 1);
}

TEST_F(Fixture, PinTypesByKind) {
  dshow::test::PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push);
  CMediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  // The source's type is changed on the same pin throughout the test, so the pin found once can be
  // asked again for each kind.
  push->SetMediaType(mt);
  CDShowHelper h(g.get());
  ComPtr<IPin> pin;
  ASSERT_EQ(h.GetPin(src.get(), PINDIR_OUTPUT, 0, pin.put()), 1);
  int type = 99;
  // PCM is not a type this call reports, so it returns 0 and leaves the 99 alone, although
  // PinHasAudioType accepts the same pin as kind 3. Kind 9 matches nothing.
  EXPECT_EQ(CDShowHelper::GetPinAudioType(pin.get(), &type), 0);
  EXPECT_EQ(type, 99);
  EXPECT_EQ(CDShowHelper::PinHasAudioType(pin.get(), 3), 1);
  EXPECT_EQ(CDShowHelper::PinHasAudioType(pin.get(), 2), 0);
  EXPECT_EQ(CDShowHelper::PinHasAudioType(pin.get(), 9), 0);
  EXPECT_EQ(h.GetPinByMediaType(pin.put(), src.get(), MEDIATYPE_Video, PINDIR_OUTPUT, nullptr), 0);
  EXPECT_EQ(h.GetPinByMediaType(pin.put(), src.get(), MEDIATYPE_Audio, PINDIR_OUTPUT, nullptr), 1);
  EXPECT_EQ(CDShowHelper::GetPinIndexByMediaType(src.get(), PINDIR_OUTPUT, MEDIATYPE_Audio, MEDIASUBTYPE_PCM), 0);

  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_MPEG1Video;
  push->SetMediaType(mt);
  EXPECT_EQ(CDShowHelper::PinHasVideoType(pin.get(), 2), 1);  // MPEG-1 video counts for DivX
  EXPECT_EQ(CDShowHelper::PinHasVideoType(pin.get(), 0), 1);
  EXPECT_EQ(CDShowHelper::PinHasVideoType(pin.get(), 1), 0);
  EXPECT_EQ(CDShowHelper::PinHasVideoType(pin.get(), 4), 0);
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
  push->SetMediaType(mt);
  // The same call on the same pin, now offering AC-3, overwrites the 99 with kind 1.
  EXPECT_EQ(CDShowHelper::GetPinAudioType(pin.get(), &type), 1);
  EXPECT_EQ(type, 1);
}

// Start, split and stop a TS and a PS recording through the helper's calls alone.
TEST_F(Fixture, RecorderControlsOnTheRecordingFilters) {
  vt::TempDir dir;
  auto ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ComPtr<IBaseFilter> dump = MakeFilter(tsdump::CreateDumpFilter);
  ComPtr<IBaseFilter> psdump = MakeFilter(psdump::CreatePsDumpFilter);
  ASSERT_TRUE(dump && psdump);
  dshow::test::PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push);
  push->SetData(ts);
  CDShowHelper h(g.get());
  g->AddFilter(src.get(), u"Src");
  g->AddFilter(dump.get(), u"Velmo Dump");
  ASSERT_EQ(h.Connect(src.get(), nullptr, dump.get(), "Input", 0), 1);

  EXPECT_EQ(CDShowHelper::SetDumpSyncCheck(dump.get(), 1), 1);
  EXPECT_EQ(CDShowHelper::SetDumpPidFilter(dump.get(), 0), 1);
  // The name must be set before recording starts, because the file is opened by the start and not
  // by this call.
  EXPECT_EQ(CDShowHelper::SetSinkFileName(dump.get(), (dir.path() / "rec.tp").c_str()), 1);
  // A split size of 1 makes the capture spill into a second file, rec000.tp, which the play list
  // check below depends on.
  EXPECT_EQ(CDShowHelper::SetDumpSplitSize(dump.get(), 1), 1);
  DWORD pcr = 256;
  EXPECT_EQ(CDShowHelper::SetDumpPcrPid(dump.get(), &pcr), 1);
  EXPECT_EQ(CDShowHelper::SetDumpRecording(dump.get(), 1), 1);
  auto mc = g.as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  // Waits without a time limit until the source has delivered the whole capture; stopping the
  // recording earlier would cut the file.
  EXPECT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(-1, &code), S_OK);
  EXPECT_EQ(CDShowHelper::SetDumpRecording(dump.get(), 0), 1);
  DWORD first = 0, last = 0;
  EXPECT_EQ(CDShowHelper::GetDumpInfo10(dump.get(), &first), 1);
  EXPECT_EQ(CDShowHelper::GetDumpInfo11(dump.get(), &last), 1);
  EXPECT_GE(last, first);
  mc->Stop();
  auto list = vt::read_file(dir.path() / "rec.tpl");
  // The play list takes its name from the first file and holds one file name per line, ending in
  // CR LF, in recording order.
  EXPECT_EQ(std::string(list.begin(), list.end()), "rec.tp\r\nrec000.tp\r\n");
  // The two sizes must add up to the source's, so the split neither drops nor repeats bytes.
  EXPECT_EQ(fs::file_size(dir.path() / "rec.tp") + fs::file_size(dir.path() / "rec000.tp"), ts.size());

  // The PS recorder takes its own calls and refuses the TS recorder's.
  EXPECT_EQ(CDShowHelper::SetDumpSplitSize(psdump.get(), 5), 0);
  // Each recorder has its own interface, so a call meant for the other kind fails at the query
  // instead of setting something with the same code.
  EXPECT_EQ(CDShowHelper::SetPsDumpSplitSize(dump.get(), 5), 0);
  EXPECT_EQ(CDShowHelper::SetPsDumpSplitSize(psdump.get(), 5), 1);
  EXPECT_EQ(CDShowHelper::SetSinkFileName(psdump.get(), (dir.path() / "rec.mpg").c_str()), 1);
  EXPECT_EQ(CDShowHelper::SetDumpRecording(nullptr, 1), 0);
  // A recording that cannot open its file is reported, not taken as started.
  ComPtr<IBaseFilter> dump2 = MakeFilter(tsdump::CreateDumpFilter);
  g->AddFilter(dump2.get(), u"Second");
  // The directory does not exist, yet naming the file succeeds; the failure comes back from the
  // start below.
  EXPECT_EQ(CDShowHelper::SetSinkFileName(dump2.get(), (dir.path() / "no" / "such" / "x.tp").c_str()), 1);
  EXPECT_EQ(CDShowHelper::SetDumpRecording(dump2.get(), 1), 0);
}

TEST_F(Fixture, WindowAudioAndNotification) {
  CDShowHelper h(g.get());
  // A handle that belongs to no window. A real message number is refused for it, while message 0
  // is accepted because switching off does not look at the window.
  HWND bogus = reinterpret_cast<HWND>(uintptr_t{0x1234});
  EXPECT_EQ(h.AssignNotifyWindow(bogus, 3024), 0);
  EXPECT_EQ(h.AssignNotifyWindow(bogus, 0), 1);
  EXPECT_EQ(h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME), 1);
  EXPECT_EQ(CDShowHelper().SetVolume(15), 0);
  EXPECT_EQ(CDShowHelper::VolumeOfLevel(15), 0);
  // Levels beyond either end, 40 and -1, both land on level 15, which is 0 or full volume.
  EXPECT_EQ(CDShowHelper::VolumeOfLevel(40), 0);
  EXPECT_EQ(CDShowHelper::VolumeOfLevel(-1), 0);
  EXPECT_EQ(CDShowHelper::VolumeOfLevel(0), -10000);
  EXPECT_EQ(CDShowHelper::VolumeOfLevel(2), -3311);
  EXPECT_EQ(CDShowHelper::SetDestinationPosition(nullptr, 1, 0, 0, 0, 0), 1);
  EXPECT_EQ(CDShowHelper::SetVmrAspectMode(nullptr, 1), 0);
  ComPtr<IBaseFilter> tee;
  ASSERT_EQ(h.AddFilter(CLSID_InfTee, "Tee", tee.put()), 1);
  // The tee has no aspect ratio control and the answer is still 1; the null filter above is what
  // gives 0. SetDestinationPosition is the other way round: null gives 1 and an object without
  // IBasicVideo gives 0.
  EXPECT_EQ(CDShowHelper::SetVmrAspectMode(tee.get(), 1), 1);
  EXPECT_EQ(CDShowHelper::SetDestinationPosition(tee.get(), 1, 0, 0, 0, 0), 0);
  // Preset to 5, so that the 0 below shows the value is cleared even though the filter has no TV
  // audio interface.
  LONG modes = 5;
  EXPECT_EQ(CDShowHelper::GetTvAudioCaps(tee.get(), &modes), 0);
  EXPECT_EQ(modes, 0);
  EXPECT_EQ(CDShowHelper::SetTvAudioMode(nullptr, 1), 0);
  // A filter with one output pin has no second pin: the configuration stays as it was.
  IAMStreamConfig* config = reinterpret_cast<IAMStreamConfig*>(uintptr_t{0x42});
  dshow::test::PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push);
  EXPECT_EQ(h.GetStreamConfig(g.get(), src.get(), 1, &config), 1);
  EXPECT_EQ(config, reinterpret_cast<IAMStreamConfig*>(uintptr_t{0x42}));
  // The first output pin exists but has no IAMStreamConfig, which is the one case here that
  // returns 0.
  EXPECT_EQ(h.GetStreamConfig(g.get(), src.get(), 0, &config), 0);
}

// A capture pin's format as a stream configuration hands it out.
struct FakeConfig : IAMStreamConfig {
  // The pbFormat copied into this struct by SetFormat belongs to the caller, who frees it
  // afterwards. The bytes that last are those in block, so GetFormat must not hand out this
  // pointer.
  AM_MEDIA_TYPE current{};
  std::vector<uint8_t> block;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so the counts are constant and Release deletes nothing.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT SetFormat(AM_MEDIA_TYPE* pmt) override {
    current = *pmt;
    // Copies the bytes during the call, because SetVideoStreamFormat deletes its media type right
    // after SetFormat returns.
    block.assign(pmt->pbFormat, pmt->pbFormat + pmt->cbFormat);
    return S_OK;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** ppmt) override {
    AM_MEDIA_TYPE mt = current;
    // Redirects the copy to the stored bytes before CreateMediaType duplicates them. The caller
    // owns that duplicate and frees it with DeleteMediaType, leaving block intact.
    mt.pbFormat = block.data();
    *ppmt = CreateMediaType(&mt);
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int*, int*) override { return E_NOTIMPL; }
  HRESULT GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }
};

TEST(GraphHelper, VideoStreamFormatSwitchesHeaderKinds) {
  FakeConfig c;
  VIDEOINFOHEADER vih{};
  // A frame time that is neither 0 nor a default, to show that the field is carried over when the
  // header kind changes.
  vih.AvgTimePerFrame = 333667;
  vih.bmiHeader.biWidth = 320;
  vih.bmiHeader.biHeight = 240;
  c.current.majortype = MEDIATYPE_Video;
  c.current.formattype = FORMAT_VideoInfo;
  c.current.cbFormat = sizeof(vih);
  c.block.assign(reinterpret_cast<uint8_t*>(&vih), reinterpret_cast<uint8_t*>(&vih) + sizeof(vih));
  // classicHeader 0 turns the 88-byte block into the 112-byte one; the later call with 1 turns it
  // back. Both directions must leave size, subtype and block length in agreement.
  ASSERT_EQ(CDShowHelper::SetVideoStreamFormat(&c, MEDIASUBTYPE_UYVY, 0, 720, 480), 1);
  EXPECT_EQ(c.current.formattype, FORMAT_VideoInfo2);
  ASSERT_EQ(c.block.size(), 112u);
  auto* v2 = reinterpret_cast<VIDEOINFOHEADER2*>(c.block.data());
  EXPECT_EQ(v2->bmiHeader.biWidth, 720);
  EXPECT_EQ(v2->bmiHeader.biHeight, 480);
  EXPECT_EQ(v2->AvgTimePerFrame, 333667);
  EXPECT_EQ(c.current.subtype, MEDIASUBTYPE_UYVY);
  ASSERT_EQ(CDShowHelper::SetVideoStreamFormat(&c, MEDIASUBTYPE_YUY2, 1, 640, 360), 1);
  EXPECT_EQ(c.current.formattype, FORMAT_VideoInfo);
  ASSERT_EQ(c.block.size(), 88u);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(c.block.data())->bmiHeader.biWidth, 640);
  EXPECT_EQ(CDShowHelper::SetVideoStreamFormat(nullptr, MEDIASUBTYPE_YUY2, 1, 1, 1), 1);
}

TEST(GraphHelper, SystemFactsFollowTheConfiguredCode) {
  vt::TempHome home;
  EXPECT_EQ(CDShowHelper::GetOsVersion(), 0x200600u);
  EXPECT_EQ(CDShowHelper::IsWindows7(), 1);
  // No registry key has been written yet, so this 1 comes from the version code alone.
  EXPECT_EQ(CDShowHelper::IsXpSp2CompatMode(), 1);
  {
    // Replaces the version code until the end of the block, so that the fallback gives 0 and the
    // registry decides.
    win::Seam<DWORD()>::Scoped xp(win::seams::os_version(), [] { return DWORD{0x2002}; });
    EXPECT_EQ(CDShowHelper::GetOsVersion(), 0x2002u);
    EXPECT_EQ(CDShowHelper::IsWindows7(), 0);
    EXPECT_EQ(CDShowHelper::IsXpSp2CompatMode(), 0);
    // Written with other capitals than the helper uses when reading, which works because registry
    // key names ignore case. The last argument creates the key.
    vantra::registry::RegKey data(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
    data.WriteString("SetupDir", "C:\\Vantra");
    vantra::registry::RegKey layers(
        HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", true);
    // The value name is the full program path, SetupDir plus "\VantraHDTV.exe"; its data must be
    // exactly this string.
    layers.WriteString("C:\\Vantra\\VantraHDTV.exe", "WINXPSP2");
    EXPECT_EQ(CDShowHelper::IsXpSp2CompatMode(), 1);
  }
  {
    win::Seam<DWORD()>::Scoped sp1(win::seams::os_version(), [] { return DWORD{0x200502}; });
    EXPECT_EQ(CDShowHelper::GetServicePackNumber(), 1);
  }
  // The replaced code ended with the block above, so the default applies again and does not match
  // 0x200502.
  EXPECT_EQ(CDShowHelper::GetServicePackNumber(), 0);
}

TEST(GraphHelper, DriverDataThroughTheRegistry) {
  vt::TempHome home;
  // The key that the device path below leads to: its first three characters and the last '#' part
  // are cut, and the remaining '#' become backslashes. The case differs, which the lookup ignores.
  vantra::registry::RegKey inst(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\PCI\\VEN_14F1&DEV_8800\\3&1",
                                true);
  inst.WriteString("Driver", "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0004");
  vantra::registry::RegKey data(
      HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0004\\DriverData",
      true);
  data.WriteDword("OskaUINumber", 3);
  CDShowHelper h;
  // 77 marks an untouched result. The checks below tell a failure before the last registry read,
  // which keeps 77, from a failure of that read, which leaves 0.
  DWORD v = 77;
  EXPECT_EQ(h.GetDriverDataValue("\\\\?\\pci#ven_14f1&dev_8800#3&1#{a799a800}", "OskaUINumber", &v), 1);
  EXPECT_EQ(v, 3u);
  v = 77;
  // The whole chain of keys is found and just the value is missing, so the result is cleared.
  EXPECT_EQ(h.GetDriverDataValue("\\\\?\\pci#ven_14f1&dev_8800#3&1#{a799a800}", "OskaUINumber2", &v), 0);
  EXPECT_EQ(v, 0u);
  v = 77;
  // Without a '#' no instance key can be formed, so the helper returns before it touches the
  // result.
  EXPECT_EQ(h.GetDriverDataValue("\\\\?\\no-hash-here", "OskaUINumber", &v), 0);
  EXPECT_EQ(v, 77u);
  // The path is well formed, but no such instance has a Driver value, so the result is again left
  // alone.
  EXPECT_EQ(h.GetDriverDataValue("\\\\?\\pci#other#9#{x}", "OskaUINumber", &v), 0);
  EXPECT_EQ(v, 77u);
}

TEST(GraphHelper, ReverseBytesAndTheIdleGuard) {
  BYTE b[4] = {1, 2, 3, 4};
  EXPECT_EQ(CDShowHelper::ReverseBytes(b, 4), 1);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[3], 1);
  // Three is odd and therefore refused; the 4 in front shows that the earlier reversal was not
  // disturbed.
  EXPECT_EQ(CDShowHelper::ReverseBytes(b, 3), 0);
  EXPECT_EQ(b[0], 4);
  // 66 is even, so it is the upper limit of 64 that refuses it.
  BYTE big[66] = {};
  EXPECT_EQ(CDShowHelper::ReverseBytes(big, 66), 0);
  EXPECT_EQ(CDShowHelper::ReverseBytes(b, 0), 1);

  int inhibits = 0, releases = 0;
  graph::CScreenSaverGuard::SetInhibitor({[&] { ++inhibits; }, [&] { ++releases; }});
  // Allocated on the heap so that the guards can end in a chosen order; scoped objects would end
  // in reverse order of their making.
  auto* a = new graph::CScreenSaverGuard;
  auto* c = new graph::CScreenSaverGuard;
  EXPECT_EQ(inhibits, 1);
  delete a;  // the first guard ending first does not give the inhibit back early
  EXPECT_EQ(releases, 0);
  delete c;
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(graph::CScreenSaverGuard::ActiveGuards(), 0);
  // The installed functions refer to this test's local counters, so they must be removed before
  // the test returns and a later guard calls them.
  graph::CScreenSaverGuard::SetInhibitor({});
}

// The S/PDIF probe: no card, no S/PDIF; with a card, only an iec958 output that opens counts
// (an ALSA configuration mapping it to the null plug-in stands in for the card's).
TEST(GraphHelper, SpdifExistsOnlyWhenTheIec958OutputOpens) {
  vantra::testing::TempHome home;
  const auto conf = home.path() / "alsa.conf";
  // Defines the iec958 output as the null plug-in, which opens without hardware.
  const std::string text = "pcm.!iec958 { type null }\n";
  vantra::testing::write_file(conf, std::vector<uint8_t>(text.begin(), text.end()));
  struct Case {
    bool card;
    bool iec958;
    int want;
  } cases[] = {{false, true, 0}, {true, true, 1}, {true, false, 0}};
  for (const Case& c : cases) {
    win::Seam<bool()>::Scoped card(win::seams::sound_device(), [&] { return c.card; });
    const auto empty = home.path() / "empty.conf";
    vantra::testing::write_file(empty, std::vector<uint8_t>{'\n'});
    // ALSA reads its configuration from this path instead of the system's, so the machine running
    // the test has no influence. It must be set before the probe opens the output.
    setenv("ALSA_CONFIG_PATH", (c.iec958 ? conf : empty).c_str(), 1);
    EXPECT_EQ(graph::CDShowHelper::CanOpenSpdifWaveOut(), c.want) << c.card << c.iec958;
    // Removed after each case, so that no later test inherits a path into this temporary
    // directory.
    unsetenv("ALSA_CONFIG_PATH");
  }
}
