// The parser's receiver: the device-use bookkeeping on the shared block (also across
// processes and after one dies), the ensemble read from a tuner's FIC record, the file
// graph built around the parser from a stream the ensemble writer makes, and the receiving
// graphs on the simulated T-DMB board through its tuner and capture drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "com/com.h"
#include "dmb_board.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/video_renderers.h"
#include "graph/ks_informer.h"
#include "ks/proxy.h"
#include "tdmb/board_checks.h"
#include "com/factory.h"
#include "dshow/controls.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/fake_tuner.h"
#include "tdmb/filter_testing.h"
#include "tdmb/graph_control.h"
#include "tdmb/tdmb_demux_filter.h"
#include "tdmb/trace_scope.h"
#include "vantra/testing.h"
#include "registry/registry.h"
#include "win/debug.h"
#include "win/text.h"

namespace {

namespace vt = vantra::testing;
using graph::AdapterArray;
using graph::AdapterRecord;
using graph::DeviceUseInfo;
using tdmb::CGraphControl;
using tdmb::Slot;
using tdmb::testing::FakeTuner;
namespace devuse = tdmb::devuse;

constexpr uint32_t kTdmb = 1u << 30;
constexpr uint32_t kCap1 = 0x10000, kCap2 = 0x40000;

AdapterRecord Adapter(int32_t family, int32_t ui, uint32_t product, uint32_t caps) {
  AdapterRecord a{};
  a.family = family;
  a.uiNumber = ui;
  a.productId = product;
  a.capabilities = caps;
  a.filterCount = 2;
  a.filters[0].type = 3;
  std::snprintf(a.filters[0].devicePath, sizeof a.filters[0].devicePath, "\\\\?\\tuner#%d", ui);
  a.filters[1].type = 5;
  std::snprintf(a.filters[1].devicePath, sizeof a.filters[1].devicePath, "\\\\?\\receiver#%d", ui);
  return a;
}

std::unique_ptr<AdapterArray> Array(std::initializer_list<AdapterRecord> list) {
  auto a = std::make_unique<AdapterArray>();
  for (const AdapterRecord& r : list) a->adapters[a->count++] = r;
  return a;
}

TEST(TdmbDeviceUse, RecordBuiltMergedAndSorted) {
  // Built anew: the other-PCI family is left out and the entry with both preferred
  // capabilities comes first.
  auto list = Array({Adapter(0, 1, 10, kTdmb | kCap1), Adapter(2, 2, 20, kTdmb), Adapter(1, 3, 30, kCap1 | kCap2)});
  DeviceUseInfo info{};
  devuse::UpdateDeviceInfo(*list, info);
  ASSERT_EQ(info.count, 2);
  EXPECT_EQ(info.records[0].uiNumber, 3);
  EXPECT_EQ(info.records[1].uiNumber, 1);
  EXPECT_EQ(info.records[1].present, 1);
  // Merged into an existing record: the same adapters only get present again; the other-PCI
  // one is appended now.
  info.records[0].present = 0;
  devuse::UpdateDeviceInfo(*list, info);
  ASSERT_EQ(info.count, 3);
  EXPECT_EQ(info.records[0].present, 1);
  EXPECT_EQ(info.records[2].uiNumber, 2);
  EXPECT_EQ(info.records[2].kind, 2);

  // The passes of the sort, each on its own record.
  struct Case {
    uint32_t caps0, caps1, caps2;
    int first;  // index of the entry that ends first
  };
  const Case cases[] = {
      {kCap1, kCap1 | kCap2, 0, 1},  // both beat one
      {kCap1 | kCap2, kCap1 | kCap2, 0, 0},
      {0, kCap2, kCap1, 2},          // the first alone beats the second alone
      {0, kCap2, 0, 1},
      {0x80000, 0x4 | 0x200000, 0, 1},  // bit 19 of the first entry selects the other masks
  };
  for (const Case& c : cases) {
    DeviceUseInfo s{};
    s.count = 3;
    s.records[0].capabilities = c.caps0, s.records[0].uiNumber = 0;
    s.records[1].capabilities = c.caps1, s.records[1].uiNumber = 1;
    s.records[2].capabilities = c.caps2, s.records[2].uiNumber = 2;
    devuse::SortDeviceInfo(s);
    EXPECT_EQ(s.records[0].uiNumber, c.first) << c.caps0 << " " << c.caps1 << " " << c.caps2;
  }
}

TEST(TdmbDeviceUse, SelectionTakesFreeTdmbEntriesAndReleaseCountsDown) {
  // Two T-DMB adapters with one UI number: the first free entry with that number each time.
  auto list = Array({Adapter(0, 7, 10, 0), Adapter(1, 7, 11, kTdmb), Adapter(1, 7, 12, kTdmb)});
  DeviceUseInfo info{};
  devuse::UpdateDeviceInfo(*list, info);
  ASSERT_EQ(info.count, 3);
  AdapterRecord current{};
  EXPECT_EQ(devuse::SelectAdapter(*list, info, &current), 0);
  EXPECT_EQ(current.productId, 11u);
  EXPECT_EQ(devuse::SelectAdapter(*list, info, &current), 1);
  EXPECT_EQ(devuse::SelectAdapter(*list, info, &current), 2);
  EXPECT_EQ(devuse::SelectAdapter(*list, info, &current), -1);
  EXPECT_EQ(info.inUseCount, 3);
  EXPECT_EQ(devuse::ReleaseEntry(info, 7), 0);
  EXPECT_EQ(info.records[0].inUse, 0);
  EXPECT_EQ(devuse::ReleaseEntry(info, 9), -1);
  info.inUseCount = 0;
  EXPECT_EQ(devuse::ReleaseEntry(info, 7), 0);
  EXPECT_EQ(info.inUseCount, 0);  // never below 0
  // No T-DMB adapter at all.
  auto plain = Array({Adapter(0, 1, 10, kCap1)});
  DeviceUseInfo other{};
  devuse::UpdateDeviceInfo(*plain, other);
  EXPECT_EQ(devuse::SelectAdapter(*plain, other, nullptr), -1);
}

// Controllers without a graph (no owner) choosing from a fixed adapter list.
class TdmbCheckDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = CGraphControl::SetAdapterSource([this](AdapterArray& a) {
      if (!list_) return false;
      a = *list_;
      return true;
    });
  }
  void TearDown() override { CGraphControl::SetAdapterSource(old_); }
  int32_t Check(CGraphControl& c, HRESULT* hr = nullptr) {
    int32_t status = -1;
    HRESULT r = c.CheckDevice(&status);
    if (hr) *hr = r;
    return status;
  }
  vt::TempHome home_;
  std::unique_ptr<AdapterArray> list_;
  CGraphControl::AdapterSource old_;
};

TEST_F(TdmbCheckDevice, StatusesAndOneAdapterPerHolder) {
  CGraphControl a(nullptr), b(nullptr);
  HRESULT hr = S_OK;
  EXPECT_EQ(Check(a, &hr), 2);  // no adapter list
  EXPECT_EQ(hr, DMB_E_NO_ADAPTER);
  list_ = Array({Adapter(0, 1, 10, kCap1)});
  EXPECT_EQ(Check(a, &hr), 1);  // no T-DMB adapter
  EXPECT_EQ(hr, DMB_E_NO_ADAPTER);
  list_ = Array({Adapter(0, 1, 10, kCap1), Adapter(1, 4, 40, kTdmb)});
  EXPECT_EQ(Check(a, &hr), 0);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(a.CurrentAdapter().uiNumber, 4);
  // The second holder sees the first one's mark in the shared block.
  EXPECT_EQ(Check(b, &hr), 3);
  EXPECT_EQ(hr, DMB_E_ALL_IN_USE);
  EXPECT_EQ(b.CurrentAdapter().filterCount, 0);
  EXPECT_TRUE(a.ReleaseAdapter());
  EXPECT_EQ(Check(b), 0);
  EXPECT_EQ(Check(a), 3);
  b.Uninitialize();
  EXPECT_EQ(Check(a), 0);
}

// The call trace: entry and exit lines indented per open scope, arguments and status words,
// the indentation capped at 73 spaces and the depth back to 0 past 128 scopes.
TEST_F(TdmbCheckDevice, TraceScopeLines) {
  std::vector<std::string> lines;
  {
    win::DebugCapture cap;
    {
      CGraphControl a(nullptr);
      list_ = Array({Adapter(1, 4, 40, kTdmb)});
      Check(a);
    }
    {
      tdmb::CTraceScope outer("Outer::Call", 7);
      tdmb::CTraceScope inner("Inner::Call", -1, 2);
    }
    lines = cap.lines();
  }
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  for (const char* l : {"[oskahdtv2] +CGraphControl::CheckDevice()\n",
                        "[oskahdtv2] -CGraphControl::CheckDevice() status=0x00000000\n",
                        "[oskahdtv2] +Outer::Call(7)\n", "[oskahdtv2]    +Inner::Call(-1, 2)\n",
                        "[oskahdtv2]    -Inner::Call()\n", "[oskahdtv2] -Outer::Call()\n"})
    EXPECT_TRUE(has(l)) << l;

  win::DebugCapture deep;
  {
    std::vector<std::unique_ptr<tdmb::CTraceScope>> nest;
    for (int i = 0; i < 130; ++i) nest.push_back(std::make_unique<tdmb::CTraceScope>(std::string(200, 'x').c_str()));
    while (!nest.empty()) nest.pop_back();
  }
  auto all = deep.lines();
  ASSERT_EQ(all.size(), 260u);
  const std::string name(127, 'x');
  EXPECT_EQ(all[0], "[oskahdtv2] +" + name + "()\n");           // the name cut at 127 characters
  EXPECT_EQ(all[30], "[oskahdtv2] " + std::string(73, ' ') + "+" + name + "()\n");  // 30 deep: 73 spaces
  EXPECT_EQ(all[129], all[0]);  // past 128 open scopes the depth starts from 0 again
  EXPECT_EQ(all[259], "[oskahdtv2] -" + name + "()\n");
}

TEST_F(TdmbCheckDevice, OtherProcessesMarksHoldAndADeadOnesAreFreed) {
  list_ = Array({Adapter(1, 4, 40, kTdmb)});
  auto child = [&](bool die) {
    pid_t pid = fork();
    if (pid == 0) {
      CGraphControl c(nullptr);
      int32_t status = -1;
      c.CheckDevice(&status);
      if (die) _exit(status == 0 ? 0 : 1);  // ends holding the adapter
      c.Uninitialize();
      _exit(status == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(child(false), 0);
  CGraphControl a(nullptr);
  EXPECT_EQ(Check(a), 0);  // given back by the child
  EXPECT_EQ(child(false), 1);  // held here
  a.Uninitialize();
  EXPECT_EQ(child(true), 0);
  EXPECT_EQ(Check(a), 0);  // the dead child's mark was repaired
}

class TdmbEnsemble : public TdmbCheckDevice {
 protected:
  void SetUp() override {
    TdmbCheckDevice::SetUp();
    tuner_ = new FakeTuner;
    tunerRef_ = ComPtr<IBaseFilter>(tuner_);
    oldKs_ = CGraphControl::SetKsFilterSource([this](const GUID& category, const char* path, IBaseFilter** f) {
      paths_.push_back(path);
      if (category != KSCATEGORY_TVTUNER || std::string(path) != "\\\\?\\tuner#4") return false;
      *f = tuner_;
      tuner_->AddRef();
      return true;
    });
    oldSleep_ = CGraphControl::SetSleeper([this](int ms) { slept_ += ms; });
    list_ = Array({Adapter(1, 4, 40, kTdmb)});
    auto& r = tuner_->fic;
    r.serviceCount = 2;
    r.ensembleId = 0x1234;
    std::strcpy(r.label, "Vantra Ensemble");
    for (int s = 0; s < 2; ++s) {
      r.services[s].componentCount = 1;
      r.services[s].attribute = static_cast<uint8_t>(0x10 + s);
      std::snprintf(r.services[s].label, sizeof r.services[s].label, "Service %d", s + 1);
      r.services[s].transportMode[0] = static_cast<uint8_t>(s ? 0 : 1);
      r.services[s].subChannelId[0] = static_cast<uint8_t>(3 + s);
      r.services[s].serviceId = 0xF0000 + s;
    }
  }
  void TearDown() override {
    CGraphControl::SetKsFilterSource(oldKs_);
    CGraphControl::SetSleeper(oldSleep_);
    TdmbCheckDevice::TearDown();
  }
  FakeTuner* tuner_ = nullptr;
  ComPtr<IBaseFilter> tunerRef_;
  std::vector<std::string> paths_;
  int slept_ = 0;
  CGraphControl::KsFilterSource oldKs_;
  CGraphControl::Sleeper oldSleep_;
};

TEST_F(TdmbEnsemble, ReadsTheServicesFromTheFicRecord) {
  CGraphControl c(nullptr);
  DmbEnsembleInfo info{};
  EXPECT_EQ(c.GetEnsembleInfo(183008000, nullptr), E_FAIL);
  EXPECT_EQ(c.GetEnsembleInfo(183008000, &info), E_FAIL);  // no adapter chosen: no tuner
  ASSERT_EQ(Check(c), 0);
  ASSERT_EQ(c.GetEnsembleInfo(183008000, &info), S_OK);
  EXPECT_EQ(tuner_->tuned, std::vector<uint32_t>{183008000});  // no path digits added here
  EXPECT_EQ(info.frequency, 183008000u);
  EXPECT_EQ(info.serviceCount, 2);
  EXPECT_EQ(info.ensembleId, 0x1234u);
  EXPECT_STREQ(info.label, "Vantra Ensemble");
  EXPECT_EQ(info.services[1].attribute, 0x11);
  EXPECT_EQ(info.services[1].serviceId, 0xF0001u);
  EXPECT_EQ(info.services[0].transportMode, 1);
  EXPECT_EQ(info.services[1].subChannelId, 4);
  EXPECT_STREQ(info.services[1].label, "Service 2");
  EXPECT_EQ(tuner_->ficReads, 1);
  int32_t percent = 0, snr = 0;
  EXPECT_EQ(c.GetSignalStrength(&percent, &snr), S_OK);
  EXPECT_EQ(percent, 80);
  EXPECT_EQ(snr, 12);
}

TEST_F(TdmbEnsemble, WeakSignalIncompleteRecordsAndHostileLengths) {
  CGraphControl c(nullptr);
  ASSERT_EQ(Check(c), 0);
  DmbEnsembleInfo info{};
  info.serviceCount = 77;
  tuner_->percent = 40;
  EXPECT_EQ(c.GetEnsembleInfo(183008000, &info), DMB_E_NO_SIGNAL);
  EXPECT_EQ(tuner_->signalReads, 11);
  EXPECT_EQ(slept_, 500 + 10 * 200);
  EXPECT_EQ(info.serviceCount, 77);  // not written
  // A service label that stays empty: 50 reads, then the record as it stands.
  tuner_->percent = 90;
  tuner_->fic.services[1].label[0] = 0;
  ASSERT_EQ(c.GetEnsembleInfo(183008000, &info), S_OK);
  EXPECT_EQ(tuner_->ficReads, 50);
  EXPECT_EQ(info.serviceCount, 2);
  // A length past the buffer and labels without terminators stay inside their fields.
  tuner_->ficReads = 0;
  tuner_->replyLength = 0xFFFF;
  std::memset(tuner_->fic.label, 'E', sizeof tuner_->fic.label);
  std::memset(tuner_->fic.services[1].label, 'S', sizeof tuner_->fic.services[1].label);
  ASSERT_EQ(c.GetEnsembleInfo(183008000, &info), S_OK);
  EXPECT_EQ(std::strlen(info.label), 19u);
  EXPECT_EQ(std::strlen(info.services[1].label), 17u);
  // An empty ensemble.
  tuner_->fic.serviceCount = 0;
  EXPECT_EQ(c.GetEnsembleInfo(183008000, &info), DMB_E_NO_SIGNAL);
}

// ---- the file graph ----

class Pinless final : public CBaseFilter {
 public:
  explicit Pinless(IUnknown* outer) : CBaseFilter("pinless", outer, &lock_, GUID{}) {}
  static CUnknown* Create(LPUNKNOWN outer, HRESULT*) { return new Pinless(outer); }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  CCritSec lock_;
};

// The build's plug-ins registered for this test's home.
void RegisterPlugins() {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"),
            0);
}

const CLSID kDmbAudio = guid("A216F52B-FB92-4892-8217-27A1637DE7E5");
const CFactoryTemplate kStandIns[] = {{u"Velmo DMB Audio", &kDmbAudio, Pinless::Create, nullptr, nullptr}};

class TdmbFileGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_NO_FATAL_FAILURE(RegisterPlugins());
    com::RegisterBuiltinClasses(kStandIns, 1);
    win::set_message_box_handler([this](const win::MessageBoxRequest& r) {
      boxes_.push_back(r.text);
      return 1;
    });
  }
  void TearDown() override {
    com::UnregisterBuiltinClass(kDmbAudio);
    win::set_message_box_handler(nullptr);
  }
  std::string Service(const std::string& name) { return tdmb::testing::WriteServiceFile(dir_.path(), 1.0, name); }
  // A graph holding the parser under the name the receiver looks for.
  bool BuildGraph() {
    if (dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g_.put_void()) != S_OK) return false;
    f_ = tdmb::testing::AsFilter(tdmb::CDmbDemuxFilter::Create(nullptr, nullptr));
    d_ = dynamic_cast<tdmb::CDmbDemuxFilter*>(f_.get());
    return d_ && g_->AddFilter(f_.get(), u"Oska DMB System Parser") == S_OK;
  }
  vt::TempHome home_;
  vt::TempDir dir_;
  std::vector<std::string> boxes_;
  ComPtr<IGraphBuilder> g_;
  ComPtr<IBaseFilter> f_;
  tdmb::CDmbDemuxFilter* d_ = nullptr;
};

TEST_F(TdmbFileGraph, LoadBuildsPumpParserAndDecodersOnce) {
  const std::string file = Service("a.ts");
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(BuildGraph());
  auto& f = f_;
  auto* d = d_;
  auto control = f.as<IDMBGraphControl>();
  ASSERT_TRUE(control);
  // Without a receiver the methods do nothing.
  EXPECT_EQ(control->SetChannel(183008000, 0, 0, 3, 1), S_OK);
  EXPECT_FALSE(f.as<IFileSourceFilter>());
  int32_t version = 0;
  EXPECT_EQ(control->GetVersion(&version), S_OK);
  EXPECT_EQ(version, 800);
  EXPECT_FALSE(f.as<IFileSourceFilter>());  // only once initialised
  ASSERT_EQ(control->Initialize(), S_OK);
  auto source = f.as<IFileSourceFilter>();
  ASSERT_TRUE(source);
  LPOLESTR name = nullptr;
  EXPECT_EQ(source->GetCurFile(&name, nullptr), E_FAIL);  // no file graph yet
  // Time shift asked before any graph is kept for later.
  EXPECT_EQ(control->EnableTS(u"/nonexistent/ts", 30LL * 60 * 10000000, 0), S_OK);
  // SetChannel without a chosen adapter has no tuner.
  EXPECT_EQ(control->SetChannel(183008000, 0, 0, 3, 1), E_FAIL);

  std::u16string wide = win::utf8_to_utf16(file);
  ASSERT_EQ(source->Load(wide.c_str(), nullptr), S_OK);
  tdmb::CGraphControl* c = d->Control();
  EXPECT_EQ(c->GraphMode(), 3);
  EXPECT_TRUE(c->SlotFilter(Slot::Source));
  EXPECT_TRUE(c->SlotFilter(Slot::Video));
  EXPECT_TRUE(c->SlotFilter(Slot::Audio));
  EXPECT_EQ(c->SlotFilter(Slot::Parser), f.get());
  EXPECT_TRUE(d->InputConnected());
  EXPECT_EQ(d->GetPinCount(), 3);
  EXPECT_FALSE(d->Live());
  ASSERT_EQ(source->GetCurFile(&name, nullptr), S_OK);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::u16string(name), wide);
  CoTaskMemFree(name);
  // A second Load while the file graph stands keeps the first file.
  std::u16string other = u"/nonexistent/b.ts";
  EXPECT_EQ(source->Load(other.c_str(), nullptr), S_OK);
  ASSERT_EQ(source->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), wide);
  CoTaskMemFree(name);
  EXPECT_TRUE(boxes_.empty());

  // Uninitialize takes the graph down and the file interface away.
  ASSERT_EQ(control->Uninitialize(), S_OK);
  EXPECT_EQ(c->GraphMode(), 0);
  EXPECT_FALSE(c->SlotFilter(Slot::Source));
  EXPECT_FALSE(d->InputConnected());
  EXPECT_FALSE(f.as<IFileSourceFilter>());
  // Initialised again, the next Load builds anew.
  ASSERT_EQ(control->Initialize(), S_OK);
  EXPECT_EQ(f.as<IFileSourceFilter>()->Load(wide.c_str(), nullptr), S_OK);
  EXPECT_EQ(c->GraphMode(), 3);
  EXPECT_TRUE(d->InputConnected());
}

TEST_F(TdmbFileGraph, MissingDecoderTearsTheBuildDown) {
  const std::string file = Service("a.ts");
  ASSERT_FALSE(file.empty());
  com::UnregisterBuiltinClass(kDmbAudio);
  ASSERT_TRUE(BuildGraph());
  auto& f = f_;
  auto* d = d_;
  auto control = f.as<IDMBGraphControl>();
  int32_t version = 0;
  control->GetVersion(&version);
  control->Initialize();
  std::u16string wide = win::utf8_to_utf16(file);
  // The registered DMB audio filter goes too.
  RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{A216F52B-FB92-4892-8217-27A1637DE7E5}");
  ComPtr<IBaseFilter> none;
  ASSERT_FALSE(SUCCEEDED(CoCreateInstance(kDmbAudio, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, none.put_void())));
  EXPECT_EQ(f.as<IFileSourceFilter>()->Load(wide.c_str(), nullptr), E_FAIL);
  EXPECT_EQ(d->Control()->GraphMode(), 0);
  EXPECT_FALSE(d->Control()->SlotFilter(Slot::Source));
  EXPECT_FALSE(d->Control()->SlotFilter(Slot::Video));
  ASSERT_FALSE(boxes_.empty());
  EXPECT_EQ(boxes_.back(), "Adding DMB Audio Decoder failed");
}

}  // namespace

// ---- the receiving graphs on the simulated T-DMB board ----

namespace {

using tdmb::testing::BoardEnsemble;
using tdmb::testing::SoundDistance;

// A packet of the writer's service without what the carrier moves on each pass of its loop:
// the continuity counter, the PCR and the SL header's time stamp (the first five bytes after
// the writer's PES header).
std::string WithoutLoopFields(const uint8_t* packet) {
  std::string p(reinterpret_cast<const char*>(packet), 188);
  p[3] = char(p[3] & 0xF0);
  const bool adaptation = packet[3] & 0x20;
  if (adaptation && packet[4] >= 7 && (packet[5] & 0x10)) std::fill(p.begin() + 6, p.begin() + 12, '\0');
  const size_t at = adaptation ? 5u + packet[4] : 4u;
  if ((packet[1] & 0x40) && at + 14 <= 188 && packet[at] == 0 && packet[at + 1] == 0 && packet[at + 2] == 1 &&
      packet[at + 3] == 0xFA && packet[at + 8] == 0)
    std::fill(p.begin() + long(at) + 9, p.begin() + long(at) + 14, '\0');
  return p;
}

ComPtr<IPin> NamedPin(IBaseFilter* f, const char16_t* name) {
  ComPtr<IPin> pin;
  if (f) f->FindPin(name, pin.put());
  return pin;
}

ComPtr<IPin> FirstPin(IBaseFilter* f, PIN_DIRECTION dir) {
  ComPtr<IEnumPins> pins;
  if (!f || FAILED(f->EnumPins(pins.put()))) return nullptr;
  ComPtr<IPin> pin;
  while (pins->Next(1, pin.put(), nullptr) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && d == dir) return pin;
  }
  return nullptr;
}

class TdmbBoardGraph : public ::testing::Test {
 protected:
  static constexpr uint32_t kBaseHz = 183008000;

  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_NO_FATAL_FAILURE(RegisterPlugins());
    win::set_message_box_handler([this](const win::MessageBoxRequest& r) {
      boxes_.push_back(r.text);
      return 1;
    });
    ASSERT_TRUE(source_.Make(dir_.path(), board_.rf, kBaseHz));
    ASSERT_TRUE(board_.Start());
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    // The engine's adapter search finds the board by its filters' names; the product number
    // (the EEPROM's, which the engine reads through the tuner) picks the T-DMB model row.
    oldProduct_ = graph::CKsInformer::SetProductNumberReader([](const AdapterRecord&) { return 10551u; });
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g_.put_void()), S_OK);
    parser_ = tdmb::testing::AsFilter(tdmb::CDmbDemuxFilter::Create(nullptr, nullptr));
    ASSERT_EQ(g_->AddFilter(parser_.get(), u"Oska DMB System Parser"), S_OK);
    control_ = parser_.as<IDMBGraphControl>();
    ASSERT_TRUE(control_);
    ASSERT_EQ(control_->Initialize(), S_OK);
  }
  void TearDown() override {
    if (g_) {
      if (auto mc = g_.as<IMediaControl>()) mc->Stop();
    }
    if (control_) control_->Uninitialize();
    control_.reset();
    parser_.reset();
    g_.reset();
    graph::CKsInformer::SetProductNumberReader(oldProduct_);
    win::set_message_box_handler(nullptr);
  }
  IBaseFilter* Added(const CLSID& clsid, const char16_t* name) {
    ComPtr<IBaseFilter> f;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void())) ||
        FAILED(g_->AddFilter(f.get(), name)))
      return nullptr;
    return f.get();
  }
  HRESULT Connect(IPin* out, IPin* in) { return out && in ? g_->ConnectDirect(out, in, nullptr) : E_POINTER; }

  vt::TempHome home_;
  vt::TempDir dir_;
  BoardEnsemble source_;
  dmbboard::DmbBoard board_{true};
  tdmb::testing::AudioRecorders sound_;
  std::vector<std::string> boxes_;
  graph::CKsInformer::ProductNumberReader oldProduct_;
  ComPtr<IGraphBuilder> g_;
  ComPtr<IBaseFilter> parser_;
  ComPtr<IDMBGraphControl> control_;
};

// The controller on the board: the ensemble from the tuner's FIC record, the DMB graph from
// the board's capture pin through tee, time shift and parser with the DMB decoders behind it
// (the source's pictures and sound), then the DAB graph through the MUSICAM decoder.
TEST_F(TdmbBoardGraph, EnsembleThenDmbAndDabGraphsFromTheBoard) {
  int32_t status = -1;
  ASSERT_EQ(control_->CheckDevice(&status), S_OK);
  EXPECT_EQ(status, 0);
  auto* c = dynamic_cast<tdmb::CDmbDemuxFilter*>(parser_.get())->Control();
  EXPECT_EQ(c->CurrentAdapter().uiNumber, int32_t(dmbboard::kUiNumber));
  EXPECT_TRUE(c->CurrentAdapter().capabilities & kTdmb);
  DmbEnsembleInfo info{};
  ASSERT_EQ(control_->GetEnsembleInfo(kBaseHz, &info), S_OK);
  // Labels as the air carries them: 16 characters, padded with spaces.
  EXPECT_STREQ(info.label, "VANTRA ENSEMBLE ");
  EXPECT_EQ(info.ensembleId, 0xCE15u);
  ASSERT_EQ(info.serviceCount, 2);
  for (int s = 0; s < 2; ++s) {
    const DmbServiceInfo& e = info.services[s];
    const bool video = e.serviceId == 0xC111;
    EXPECT_STREQ(e.label, video ? "VIDEO ONE       " : "RADIO ONE       ");
    EXPECT_EQ(e.subChannelId, video ? BoardEnsemble::kVideoSubchannel : BoardEnsemble::kAudioSubchannel);
    EXPECT_EQ(e.transportMode, video ? 1 : 0);
  }

  // The DMB graph: the parser's outputs into the decoders it added.
  ASSERT_EQ(control_->SetChannel(kBaseHz, 0, 0, BoardEnsemble::kVideoSubchannel, 1), S_OK);
  EXPECT_EQ(board_.demod.subchannel(), BoardEnsemble::kVideoSubchannel);
  EXPECT_TRUE(board_.demod.dmb_path());
  ASSERT_EQ(c->GraphMode(), 1);
  IBaseFilter* decoder = c->SlotFilter(Slot::Video);
  IBaseFilter* audio = c->SlotFilter(Slot::Audio);
  ASSERT_TRUE(decoder && audio);
  IBaseFilter* renderer = Added(CLSID_VideoRendererDefault, u"Video Renderer");
  IBaseFilter* speaker = Added(CLSID_DSoundRender, u"Default DirectSound Device");
  ASSERT_TRUE(renderer && speaker);
  ASSERT_EQ(Connect(NamedPin(parser_.get(), u"Video Out").get(), FirstPin(decoder, PINDIR_INPUT).get()), S_OK);
  ASSERT_EQ(Connect(FirstPin(decoder, PINDIR_OUTPUT).get(), FirstPin(renderer, PINDIR_INPUT).get()), S_OK);
  ASSERT_EQ(Connect(NamedPin(parser_.get(), u"Audio Out").get(), FirstPin(audio, PINDIR_INPUT).get()), S_OK);
  ASSERT_EQ(Connect(FirstPin(audio, PINDIR_OUTPUT).get(), FirstPin(speaker, PINDIR_INPUT).get()), S_OK);
  auto* video = dynamic_cast<dshow::SoftwareVideo*>(renderer);
  ASSERT_NE(video, nullptr);
  tdmb::testing::ShownPictures shown(*video, source_);
  auto mc = g_.as<IMediaControl>();
  ASSERT_TRUE(mc);
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  shown.ExpectSourcePictures(20);
  auto dmbSound = sound_.Last();
  ASSERT_TRUE(dmbSound);
  EXPECT_TRUE(vt::poll_until([&] { return dmbSound->Pcm().size() >= 48000; }, std::chrono::milliseconds(10), 6000));
  // Piecewise: the carrier's loop runs on without a break, so the decoder carries its state
  // across the seam, where the sound does not follow the source's one pass sample for sample.
  EXPECT_GE(tdmb::testing::SoundMatch(dmbSound->Pcm(), 9600, source_.sound), 0.8)
      << "the service's sound differs from the source's";

  // Time shift on: the buffer fills from the capture while the service plays on.
  ASSERT_EQ(control_->EnableTS(win::utf8_to_utf16(dir_.path().string()).c_str(), 60LL * 10000000, 0), S_OK);
  int64_t length = 0, position = 0;
  EXPECT_TRUE(vt::poll_until(
      [&] { return SUCCEEDED(control_->GetTimeTS(&length, &position)) && length >= 10000000; },
      std::chrono::milliseconds(10), 6000))
      << "buffered " << length;
  shown.ExpectSourcePictures(40);

  // Recording writes the received stream: packets of the service, as the carrier sends them
  // (times and counters moved on by the passes of its loop).
  const auto recording = dir_ / "recording.ts";
  ASSERT_EQ(control_->StartRecording(win::utf8_to_utf16(recording.string()).c_str()), S_OK);
  EXPECT_TRUE(vt::poll_until(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(recording, ec) >= 200 * 188 && !ec;
      },
      std::chrono::milliseconds(10), 6000));
  ASSERT_EQ(control_->StopRecording(), S_OK);
  {
    const auto written = vt::read_file(recording);
    const auto sent = vt::read_file(source_.serviceFile);
    std::set<std::string> packets;
    for (size_t at = 0; at + 188 <= sent.size(); at += 188)
      packets.insert(WithoutLoopFields(sent.data() + at));
    size_t at = 0;
    while (at + 376 < written.size() && !(written[at] == 0x47 && written[at + 188] == 0x47)) ++at;
    // The carrier fills its sub-channel past the service's end with null packets.
    size_t total = 0, known = 0, stuffing = 0;
    for (; at + 188 <= written.size(); at += 188, ++total) {
      const uint8_t* p = written.data() + at;
      if (((p[1] & 0x1F) << 8 | p[2]) == 0x1FFF)
        ++stuffing;
      else
        known += packets.count(WithoutLoopFields(p));
    }
    EXPECT_GE(total, 200u);
    EXPECT_EQ(known + stuffing, total) << "the recording holds packets the service does not";
    EXPECT_GT(known, 0u);
  }

  // The DAB graph: the front (capture, tee, time shift, MUSICAM decoder) on the DAB path, then
  // the back (the audio filter and the renderer) once the parser's "Audio Out" is connected.
  ASSERT_EQ(control_->SetChannel(kBaseHz, 0, 0, BoardEnsemble::kAudioSubchannel, 0), S_OK);
  EXPECT_EQ(board_.demod.subchannel(), BoardEnsemble::kAudioSubchannel);
  EXPECT_FALSE(board_.demod.dmb_path());
  EXPECT_FALSE(dynamic_cast<tdmb::CDmbDemuxFilter*>(parser_.get())->InputConnected());
  ASSERT_TRUE(c->SlotFilter(Slot::Audio));
  ASSERT_TRUE(c->SlotFilter(Slot::NullRenderer));
  IBaseFilter* sink = Added(CLSID_NullRenderer, u"Null Renderer 2");
  ASSERT_TRUE(sink);
  mc->Stop();  // the controller ran the graph again as it ran before; pins connect stopped
  // Without its input the audio pin offers no type of its own and takes the one asked.
  CMediaType pcm = tdmb::testing::PcmType();
  auto audioOut = NamedPin(parser_.get(), u"Audio Out");
  ASSERT_TRUE(audioOut);
  ASSERT_EQ(g_->ConnectDirect(audioOut.get(), FirstPin(sink, PINDIR_INPUT).get(), &pcm), S_OK);
  EXPECT_EQ(c->GraphMode(), 2);
  EXPECT_FALSE(c->SlotFilter(Slot::NullRenderer));
  ComPtr<IBaseFilter> post;
  ASSERT_EQ(g_->FindFilterByName(u"Gretech Audio Filter", post.put()), S_OK);
  ASSERT_TRUE(SUCCEEDED(mc->Run())) << "the DAB graph does not run";
  auto dabSound = sound_.Last();
  ASSERT_TRUE(dabSound);
  const size_t from = dabSound->Pcm().size();
  EXPECT_TRUE(vt::poll_until([&] { return dabSound->Pcm().size() >= from + 3 * 2 * 48000; },
                             std::chrono::milliseconds(10), 6000));
  // Past the first half second (still the video service's bytes read as audio), nearly all of
  // it is the programme's sound.
  EXPECT_GE(tdmb::testing::SoundMatch(dabSound->Pcm(), from + 48000, source_.programme), 0.9)
      << "the DAB service's sound differs from the programme's";
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}


// The DAB service's sound is the programme's from its first decoded frame to its last,
// whether the time shift buffers the stream or not: the board hands over about two seconds
// of MUSICAM bytes a sample, more than a second of the buffer's rate, and none of them may
// go downstream twice or be marked as a break (the decoder starts again there and loses the
// frame it was assembling).
class TdmbDabSound : public TdmbBoardGraph, public ::testing::WithParamInterface<bool> {};

TEST_P(TdmbDabSound, TheWholeSoundIsTheProgrammesWithOrWithoutTimeShift) {
  const bool timeShift = GetParam();
  int32_t status = -1;
  ASSERT_EQ(control_->CheckDevice(&status), S_OK);
  if (timeShift) {
    ASSERT_EQ(control_->EnableTS(win::utf8_to_utf16(dir_.path().string()).c_str(), 60LL * 10000000, 0), S_OK);
  }
  ASSERT_EQ(control_->SetChannel(kBaseHz, 0, 0, BoardEnsemble::kAudioSubchannel, 0), S_OK);
  auto* c = dynamic_cast<tdmb::CDmbDemuxFilter*>(parser_.get())->Control();
  ASSERT_TRUE(c->SlotFilter(Slot::TimeShift));
  IBaseFilter* sink = Added(CLSID_NullRenderer, u"Null Renderer 2");
  ASSERT_TRUE(sink);
  CMediaType pcm = tdmb::testing::PcmType();
  ASSERT_EQ(g_->ConnectDirect(NamedPin(parser_.get(), u"Audio Out").get(), FirstPin(sink, PINDIR_INPUT).get(), &pcm),
            S_OK);
  ASSERT_EQ(c->GraphMode(), 2);
  auto mc = g_.as<IMediaControl>();
  ASSERT_TRUE(mc && SUCCEEDED(mc->Run()));
  auto sound = sound_.Last();
  ASSERT_TRUE(sound);
  // Four of the board's samples after the first (which opens the stream as a break).
  constexpr size_t kWant = 7 * 2 * 48000;
  EXPECT_TRUE(vt::poll_until([&] { return sound->Pcm().size() >= kWant; }, std::chrono::milliseconds(10), 20000));
  mc->Stop();
  const auto got = sound->Pcm();
  ASSERT_GE(got.size(), kWant);
  // The first frame after the decoder's start differs from the programme's (its filter state).
  EXPECT_LE(SoundDistance(got, 2 * 1152, source_.programme), 1)
      << "the sound of " << got.size() / 2 << " sample pairs is not the programme's throughout";
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

INSTANTIATE_TEST_SUITE_P(TimeShift, TdmbDabSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
