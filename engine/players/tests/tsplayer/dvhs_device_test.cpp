// The D-VHS device object on a stand-in "AV/C Tape" filter offered in the video input
// category: transport modes by command and rate, attaching as a recording target and as a
// source (twice in a row), the refusals without a device, a refused command, and the
// transmit state.
#include <gtest/gtest.h>

#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "players/dvhs_device.h"
#include "win/debug.h"

namespace {

using players::CDvhsDevice;

class FakeDeck;

// Takes whatever type the upstream offers, so a connection to the deck depends on the other pin
// alone.
class AnyInput final : public CBaseInputPin {
 public:
  AnyInput(CBaseFilter* f, CCritSec* lock, HRESULT* hr) : CBaseInputPin("deck in", f, lock, hr, u"MPEG2TS In") {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};

class DeckOutput final : public CBaseOutputPin {
 public:
  DeckOutput(CBaseFilter* f, CCritSec* lock, HRESULT* hr) : CBaseOutputPin("deck out", f, lock, hr, u"MPEG2TS Out") {}
  // Looks at the major type and ignores the subtype. S_FALSE is a success code, yet the base
  // classes count anything but S_OK as a refusal.
  HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    // Index 0 holds the one type on offer, a transport stream. Another index ends the enumeration.
    if (i != 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    // One buffer of 64 transport packets, 188 * 64 = 12032 bytes, so a full buffer ends on a
    // packet boundary.
    p->cBuffers = 1;
    p->cbBuffer = 188 * 64;
    ALLOCATOR_PROPERTIES got{};
    return a->SetProperties(p, &got);
  }
};

// Records the modes it is sent; refuses them while `refuse` is set.
class FakeDeck final : public CBaseFilter, public IAMExtDevice, public IAMExtTransport, public IAMTimecodeReader {
 public:
  FakeDeck() : CBaseFilter("AV/C Tape", nullptr, &lock_, GUID_NULL) {
    HRESULT hr = S_OK;
    // The filter owns both pins. In the base classes a pin passes its reference counting on to its
    // filter, so the pins are deleted in the destructor and not released.
    in_ = new AnyInput(this, &lock_, &hr);
    out_ = new DeckOutput(this, &lock_, &hr);
  }
  ~FakeDeck() override {
    delete in_;
    delete out_;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Each interface comes from a separate base with its own vtable, so the cast has to name the
    // base that was asked for. The rest goes to CBaseFilter, which answers for the filter
    // interfaces.
    if (riid == IID_IAMExtDevice) return GetInterface(static_cast<IAMExtDevice*>(this), ppv);
    if (riid == IID_IAMExtTransport) return GetInterface(static_cast<IAMExtTransport*>(this), ppv);
    if (riid == IID_IAMTimecodeReader) return GetInterface(static_cast<IAMTimecodeReader*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 2; }
  // Pin 0 is the input and pin 1 the output; another index gives null. The cast gives both arms of
  // the conditional a common pointer type.
  CBasePin* GetPin(int n) override { return n == 0 ? static_cast<CBasePin*>(in_) : n == 1 ? out_ : nullptr; }
  HRESULT get_DevicePower(LONG* s) override {
    *s = 1;
    return S_OK;
  }
  HRESULT put_Mode(LONG mode) override {
    // The check comes before the push, so a refused mode leaves no entry and get_Mode goes on
    // reporting the last accepted one.
    if (refuse) return E_FAIL;
    modes.push_back(mode);
    return S_OK;
  }
  // Answers from the record: the last accepted mode, or stop while nothing has been accepted yet.
  HRESULT get_Mode(LONG* mode) override {
    *mode = modes.empty() ? ED_MODE_STOP : modes.back();
    return S_OK;
  }
  HRESULT GetTimecode(DWORD* t) override {
    *t = 0;
    return S_OK;
  }
  // Accepted modes in order of arrival. The list belongs to one deck object, so a newly attached
  // deck starts with an empty one.
  std::vector<LONG> modes;
  bool refuse = false;

 private:
  CCritSec lock_;
  AnyInput* in_;
  DeckOutput* out_;
};

class DvhsDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    // Takes the place of a real dialog: the box is stored as "caption: text" and answered with OK,
    // so tests can compare the wording and do not wait for a user.
    win::set_message_box_handler([this](const win::MessageBoxRequest& r) {
      boxes_.push_back(r.caption + ": " + r.text);
      return IDOK;
    });
  }
  void TearDown() override {
    // Token 0 means that no deck was offered. The provider's lambda captures this fixture, so it
    // has to be removed before the fixture goes away.
    if (token_) dshow::RemoveDeviceProvider(token_);
    win::set_message_box_handler(nullptr);
    // The graph is released while COM is still initialised, the reverse of the order in SetUp.
    graph_.reset();
    CoUninitialize();
  }
  // Offers one stand-in deck in the video input category; `made` gets each one created.
  void OfferDeck() {
    token_ = dshow::AddDeviceProvider([this](REFCLSID category) {
      std::vector<dshow::DeviceEntry> list;
      // Other categories get an empty list, so the deck turns up among the video input devices
      // alone.
      if (category != CLSID_VideoInputDeviceCategory) return list;
      list.push_back({"AV/C Tape", "", GUID_NULL, [this](IBaseFilter** f) {
                        auto* deck = new FakeDeck;
                        made_.push_back(deck);
                        // A base-class object starts with a count of zero. This adds the one
                        // reference that the caller receives along with the pointer.
                        deck->NonDelegatingAddRef();
                        *f = static_cast<IBaseFilter*>(deck);
                        return S_OK;
                      }});
      return list;
    });
  }
  size_t FilterCount() {
    ComPtr<IEnumFilters> e;
    graph_->EnumFilters(e.put());
    size_t n = 0;
    // The reset after each step drops the filter's reference before the next one is fetched into
    // the same pointer.
    for (ComPtr<IBaseFilter> f; e->Next(1, f.put(), nullptr) == S_OK; f.reset()) ++n;
    return n;
  }
  ComPtr<IGraphBuilder> graph_;
  std::vector<std::string> boxes_;
  // Plain pointers without a reference. An entry may be used only while the graph or the device
  // object still holds that deck.
  std::vector<FakeDeck*> made_;
  int token_ = 0;
};

TEST(DvhsModes, CommandAndRateGiveTheTransportMode) {
  // The rows for command 1 sit on both sides of its limits: 1000 and 1500 give 4296 while 2000
  // gives 5029, and -999 gives 5032 while -1000 gives 5035. Command 2 goes by the sign of the
  // rate: 0, 1 and -1 give three different modes. Commands 7 and -1 have no mode and give -1.
  struct Case {
    int32_t command, rate;
    LONG mode;
  } const cases[] = {
      {0, 1000, 4297}, {1, 0, 4298},     {1, 2000, 5029},  {1, 8000, 5029},  {1, 1000, 4296},  {1, 1500, 4296},
      {1, 500, 5030},  {1, 1, 5030},     {1, -1, 5032},    {1, -999, 5032},  {1, -1000, 5035}, {1, -1999, 5035},
      {1, -2000, 5031}, {2, 0, 4298},    {2, 1, 4304},     {2, -1, 4905},    {3, 0, 4300},     {4, 0, 4301},
      {5, 0, 4302},    {6, 0, 4904},     {7, 0, -1},       {-1, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CDvhsDevice::ModeOf(c.command, c.rate), c.mode) << c.command << "," << c.rate;
}

TEST_F(DvhsDeviceTest, WithoutADeckNothingIsAdded) {
  EXPECT_EQ(CDvhsDevice::Exists(), 0);
  CDvhsDevice d(graph_.get());
  ComPtr<IPin> pin;
  EXPECT_EQ(d.AttachReceive(pin.put()), 5);
  EXPECT_TRUE(boxes_.empty()) << "a source attachment says nothing";
  dshow::test::PushSource* src = nullptr;
  ComPtr<IBaseFilter> upstream = dshow::test::PushSource::Create(&src);
  graph_->AddFilter(upstream.get(), u"src");
  EXPECT_EQ(d.AttachTransmit(upstream.get(), nullptr), 5);
  EXPECT_EQ(boxes_, std::vector<std::string>{"WARNING: Cannot find DVHS device"});
  // With neither an upstream nor a device the answer is 4 and not 5, so the missing upstream takes
  // precedence.
  EXPECT_EQ(d.AttachTransmit(nullptr, nullptr), 4);
  EXPECT_EQ(d.SetMode(1, 1000), 7) << "no transport";
  // The one filter is the upstream added above; the failed attachments left nothing behind.
  EXPECT_EQ(FilterCount(), 1u);
}

TEST_F(DvhsDeviceTest, RecordingTargetAndSourceWithTransportCommands) {
  OfferDeck();
  EXPECT_EQ(CDvhsDevice::Exists(), 1);
  made_.clear();  // the probe's deck is gone again
  CDvhsDevice d(graph_.get());
  dshow::test::PushSource* src = nullptr;
  ComPtr<IBaseFilter> upstream = dshow::test::PushSource::Create(&src);
  CMediaType ts(&MEDIATYPE_Stream);
  ts.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  src->SetMediaType(ts);
  graph_->AddFilter(upstream.get(), u"src");

  // Recording to tape: the upstream's first output into "MPEG2TS In".
  EXPECT_EQ(d.IsTransmitting(), 0);
  ASSERT_EQ(d.AttachTransmit(upstream.get(), nullptr), 0);
  EXPECT_EQ(d.IsTransmitting(), 1);
  ComPtr<IBaseFilter> added;
  ASSERT_EQ(graph_->FindFilterByName(u"DVHS Filter", added.put()), S_OK);
  ComPtr<IPin> in, peer;
  ASSERT_EQ(added->FindPin(u"MPEG2TS In", in.put()), S_OK);
  EXPECT_EQ(in->ConnectedTo(peer.put()), S_OK);
  EXPECT_EQ(d.SetMode(5, 0), 0);
  EXPECT_EQ(d.SetMode(6, 0), 0);
  // Command 7 has no transport mode, so it fails with 8 before it reaches the deck. The list
  // checked below therefore holds two modes, not three.
  EXPECT_EQ(d.SetMode(7, 0), 8);
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0]->modes, (std::vector<LONG>{ED_MODE_RECORD, ED_MODE_RECORD_FREEZE}));
  // The deck's E_FAIL comes back as 7, the same code that SetMode gives without a transport.
  made_[0]->refuse = true;
  EXPECT_EQ(d.SetMode(0, 0), 7);
  EXPECT_EQ(d.LastError(), 7);
  made_[0]->refuse = false;
  EXPECT_EQ(d.SetMode(0, 0), 0);
  EXPECT_EQ(d.LastError(), 0) << "each call's own result";
  EXPECT_EQ(d.DetachTransmit(nullptr), 0);
  EXPECT_EQ(d.IsTransmitting(), 0);
  EXPECT_EQ(graph_->FindFilterByName(u"DVHS Filter", added.put()), VFW_E_NOT_FOUND);

  // As a source, twice: the second attachment takes the first one out before it adds a deck.
  ComPtr<IPin> out;
  ASSERT_EQ(d.AttachReceive(out.put()), 0);
  ASSERT_TRUE(out);
  PIN_DIRECTION dir{};
  out->QueryDirection(&dir);
  EXPECT_EQ(dir, PINDIR_OUTPUT);
  // Lets go of the first deck's pin before the second attachment takes that deck out.
  out.reset();
  ASSERT_EQ(d.AttachReceive(out.put()), 0);
  EXPECT_EQ(FilterCount(), 2u) << "the upstream and one deck";
  EXPECT_EQ(d.SetMode(1, 1000), 0);
  EXPECT_EQ(d.SetMode(1, 0), 0);
  // The last deck made is the one from the second attachment. Its list holds just these two
  // commands: rate 1000 plays and rate 0 freezes.
  EXPECT_EQ(made_.back()->modes, (std::vector<LONG>{ED_MODE_PLAY, ED_MODE_FREEZE}));
  EXPECT_EQ(d.DetachReceive(out.get()), 0);
  EXPECT_EQ(FilterCount(), 1u);
  EXPECT_TRUE(boxes_.empty());
}

}  // namespace
