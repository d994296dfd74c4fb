// The board receiver's capture graph against small remote filters of our own: the PCI BDA
// board polled or read through Keycatch (RMC 1), the USB stick's two receivers (RMC 2), and
// the hidden window's thread turning ticks into the front object's code words.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_graph.h"
#include "com/com.h"
#include "dshow/base.h"
#include "dshow/filter.h"
#include "dshow/graph.h"
#include "graph/dshow_helper.h"
#include "ipc/ipc.h"
#include "ir_decoder.h"
#include "keycatch/keycatch.h"
#include "keycatch/keycatch_filter.h"
#include "nec_frame.h"
#include "pci_remote.h"
#include "remote_window.h"
#include "vantra/testing.h"
#include "win/window.h"

namespace remokey {
namespace {

using remokey::testing::NecFrame;

// A remote filter without pins: the remote property set (when it answers it) with a status
// byte and a sample buffer of a flag byte and 40 bytes, and the register requests.
class FakeRemote final : public CBaseFilter, public IKsPropertySet {
 public:
  explicit FakeRemote(bool answersRemote) : CBaseFilter("Fake remote", nullptr, &lock_, GUID_NULL), remote_(answersRemote) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IKsPropertySet>) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

  HRESULT Set(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size) override {
    std::lock_guard g(m_);
    if (set != KSPROPSETID_OskaRegisterAccess || id != 0 || size < 40) return E_PROP_SET_UNSUPPORTED;
    uint32_t w[3];
    std::memcpy(w, static_cast<uint8_t*>(data) + 24, sizeof w);
    writes_.push_back({w[0], w[1], w[2]});
    registers_[{w[0], w[1]}] = w[2];
    return S_OK;
  }
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD instanceSize, LPVOID data, DWORD size,
              DWORD* returned) override {
    std::lock_guard g(m_);
    auto* out = static_cast<uint8_t*>(data);
    if (set == KSPROPSETID_OskaRegisterAccess && id == 0 && instanceSize >= 8 && size >= 4) {
      uint32_t w[2];
      std::memcpy(w, instance, sizeof w);
      const uint32_t v = registers_[{w[0], w[1]}];
      std::memcpy(out, &v, 4);
      return S_OK;
    }
    if (!remote_ || set != KSPROPSETID_OskaRemote) return E_PROP_SET_UNSUPPORTED;
    requests_.push_back(id);
    if (id == kRemoteStatus && size >= 1) out[0] = status_;
    if (id == kRemoteSamples && size >= samples_.size()) std::memcpy(out, samples_.data(), samples_.size());
    if (returned) *returned = size;
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

  void Key(uint8_t status, uint8_t flag, const std::vector<uint8_t>& samples) {
    std::lock_guard g(m_);
    status_ = status;
    samples_.assign(1, flag);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  std::vector<DWORD> TakeRequests() {
    std::lock_guard g(m_);
    return std::exchange(requests_, {});
  }
  struct Write {
    uint32_t bank, reg, value;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers_;

 private:
  CCritSec lock_;
  std::mutex m_;
  bool remote_;
  uint8_t status_ = 0;
  std::vector<uint8_t> samples_;
  std::vector<DWORD> requests_;
};

ComPtr<IBaseFilter> Hold(FakeRemote* f) {
  ComPtr<IBaseFilter> p;
  f->NonDelegatingQueryInterface(iid_of<IBaseFilter>, p.put_void());
  return p;
}

struct Filters final : RemoteFilterSource {
  FakeRemote* board = nullptr;
  FakeRemote* analog = nullptr;
  FakeRemote* digital = nullptr;
  ComPtr<IBaseFilter> First(const GUID& category) override {
    return category == KSCATEGORY_OskaPciRemote && board ? Hold(board) : nullptr;
  }
  ComPtr<IBaseFilter> Named(const GUID& category, const char* name) override {
    if (category != KSCATEGORY_OskaRemote) return nullptr;
    FakeRemote* f = std::string(name) == kAnalogRemoteName ? analog : std::string(name) == kDigitalRemoteName ? digital : nullptr;
    return f ? Hold(f) : nullptr;
  }
  ComPtr<IBaseFilter> Capture() override {
    HRESULT hr = S_OK;
    ComPtr<IBaseFilter> f;
    if (CUnknown* u = keycatch::CreateKeycatchFilter(nullptr, &hr)) u->NonDelegatingQueryInterface(iid_of<IBaseFilter>, f.put_void());
    return f;
  }
};

class CaptureGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void()), S_OK);
    SetRemoteFilterSource(&filters_);
    ResetStickStatus();
    TakeLatestCode();
    window_ = CreateWindow("TRemoteTest", "", DefWindowProc);
  }
  void TearDown() override {
    SetRemoteFilterSource(nullptr);
    DestroyWindow(window_);
  }
  // The filter found comes with a reference of its own, given back here.
  bool InGraph(const char* name) {
    IBaseFilter* f = graph::CDShowHelper::FindFilterByName(graph_.get(), name, nullptr);
    if (f) f->Release();
    return f != nullptr;
  }

  vantra::testing::TempHome home_;
  ComPtr<IGraphBuilder> graph_;
  Filters filters_;
  HWND window_ = nullptr;
};

// The key a decoded code gives through the front object's word and the board receiver.
std::optional<HidKey> KeyOf(uint32_t code) {
  uint32_t previous = 0;
  return DecodePciWord(BoardWordFromCode(code, &previous));
}

TEST_F(CaptureGraph, PciBoardAnsweringTheRemoteSetIsPolledOnTheTimer) {
  auto* board = new FakeRemote(true);
  auto hold = Hold(board);
  filters_.board = board;
  CRemoteCaptureGraph g(graph_.get());
  ASSERT_EQ(g.Build(1), 1);
  EXPECT_TRUE(g.Polling());
  EXPECT_TRUE(InGraph("VantraHDTV, Remote Contrl Capture"));
  EXPECT_EQ(board->TakeRequests(), (std::vector<DWORD>{kRemoteStop}));
  EXPECT_EQ(g.SetWindow(window_), 0);
  EXPECT_EQ(board->TakeRequests(), (std::vector<DWORD>{kRemoteStart}));

  EXPECT_FALSE(g.HandleMessage(WM_TIMER, 1)) << "another timer";
  board->Key(0, 1, NecFrame(0x00, 0xF9, 0x25));
  EXPECT_FALSE(g.HandleMessage(WM_TIMER, kRemotePollTimer)) << "status 0: no poll";
  EXPECT_EQ(board->TakeRequests(), (std::vector<DWORD>{kRemoteStatus}));

  board->Key(1, 1, NecFrame(0x00, 0xF9, 0x25));
  ASSERT_TRUE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  uint32_t code = 0;
  EXPECT_EQ(g.GetCode(nullptr, 0, &code), 1);
  const auto key = KeyOf(code);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->code, 0x25);
  EXPECT_EQ(key->set, 0xF9);

  board->Key(1, 1, std::vector<uint8_t>(40, 0));  // nothing decodable
  ASSERT_TRUE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  g.GetCode(nullptr, 0, &code);
  EXPECT_EQ(code, 0u);

  board->TakeRequests();
  g.TearDown();
  EXPECT_EQ(board->TakeRequests(), (std::vector<DWORD>{kRemoteStop}));
  EXPECT_FALSE(InGraph("VantraHDTV, Remote Contrl Capture"));
  EXPECT_FALSE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  EXPECT_TRUE(board->writes_.empty()) << "polling never re-arms";
}

TEST_F(CaptureGraph, UsbStickFollowsItsActiveReceiver) {
  auto* analog = new FakeRemote(true);
  auto* digital = new FakeRemote(true);
  auto ha = Hold(analog), hd = Hold(digital);
  filters_.analog = analog;
  CRemoteCaptureGraph g(graph_.get());
  EXPECT_EQ(g.Build(2), 0) << "no digital receiver, no stick";
  g.TearDown();
  filters_.digital = digital;
  ASSERT_EQ(g.Build(2), 1);
  EXPECT_TRUE(g.Polling());
  EXPECT_TRUE(InGraph(kAnalogRemoteName));
  EXPECT_TRUE(InGraph(kDigitalRemoteName));
  g.SetWindow(window_);
  EXPECT_EQ(analog->TakeRequests(), (std::vector<DWORD>{kRemoteStart}));

  // Analog active (status 2 from the analog filter): it is polled.
  analog->Key(2, 1, NecFrame(0x00, 0xFC, 0x11));
  ASSERT_TRUE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  uint32_t code = 0;
  g.GetCode(nullptr, 0, &code);
  ASSERT_TRUE(KeyOf(code));
  EXPECT_EQ(KeyOf(code)->code, 0x11);
  EXPECT_EQ(digital->TakeRequests(), (std::vector<DWORD>{kRemoteStop})) << "the switch to analog stops digital";
  analog->TakeRequests();

  // The stick names the digital receiver: analog stops, digital starts and is polled; a flag
  // byte other than 1 is no code.
  analog->Key(5, 0, {});
  digital->Key(1, 0, NecFrame(0x00, 0xFE, 0x22));
  ASSERT_TRUE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  g.GetCode(nullptr, 0, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(analog->TakeRequests(), (std::vector<DWORD>{kRemoteStatus, kRemoteStop}));
  EXPECT_EQ(digital->TakeRequests(), (std::vector<DWORD>{kRemoteStart, kRemoteStatus, kRemoteSamples}));
  digital->Key(1, 1, NecFrame(0x00, 0xFE, 0x22));
  ASSERT_TRUE(g.HandleMessage(WM_TIMER, kRemotePollTimer));
  g.GetCode(nullptr, 0, &code);
  ASSERT_TRUE(KeyOf(code));
  EXPECT_EQ(KeyOf(code)->code, 0x22);
  EXPECT_EQ(KeyOf(code)->set, 0xFE);

  digital->TakeRequests();
  analog->TakeRequests();
  g.TearDown();
  EXPECT_EQ(digital->TakeRequests(), (std::vector<DWORD>{kRemoteStop}));
  EXPECT_EQ(analog->TakeRequests(), (std::vector<DWORD>{kRemoteStop}));
  EXPECT_FALSE(InGraph(kDigitalRemoteName));
}

TEST_F(CaptureGraph, PciBoardWithoutTheRemoteSetIsReadThroughKeycatchAndReArmed) {
  auto* board = new FakeRemote(false);
  auto hold = Hold(board);
  board->registers_[{1, 0xE0}] = 0x13;
  board->registers_[{0, 0x2C}] = 0x01;
  filters_.board = board;
  CRemoteCaptureGraph g(graph_.get());
  ASSERT_EQ(g.Build(1), 1);
  EXPECT_FALSE(g.Polling());
  EXPECT_EQ(g.SetWindow(nullptr), 1);
  ASSERT_EQ(g.SetWindow(window_), 0);
  const UINT message = RegisterWindowMessage(kRemoteControlMessage);
  EXPECT_TRUE(g.HandleMessage(message, 0));
  EXPECT_FALSE(g.HandleMessage(WM_TIMER, kRemotePollTimer));

  const auto frame = NecFrame(0x00, 0xF9, 0x0C);
  uint32_t code = 0;
  g.GetCode(frame.data(), int32_t(frame.size()), &code);
  ASSERT_TRUE(KeyOf(code));
  EXPECT_EQ(KeyOf(code)->code, 0x0C);
  const std::vector<FakeRemote::Write> rearm = {{1, 0xE0, 0x03}, {1, 0xE0, 0x13}, {0, 0x2C, 0x05}};
  EXPECT_EQ(board->writes_, rearm);
  g.GetCode(frame.data(), 39, &code);
  EXPECT_EQ(code, 0u) << "a sample of another length";
  g.TearDown();
  EXPECT_FALSE(InGraph("VantraHDTV, Remote Contrl Capture"));
}

TEST_F(CaptureGraph, WindowThreadLeavesTheLatestCodeAndEndsOnStop) {
  RemoteWindowThread none;
  EXPECT_FALSE(none.Start(graph_.get(), 1)) << "no remote filter";
  EXPECT_FALSE(none.Running());

  auto* board = new FakeRemote(true);
  auto hold = Hold(board);
  filters_.board = board;
  board->Key(1, 1, NecFrame(0x00, 0xF9, 0x25));
  RemoteWindowThread t;
  ASSERT_TRUE(t.Start(graph_.get(), 1));
  EXPECT_TRUE(FindWindow("RemoteProc", "RemoteProc"));
  uint32_t code = 0;
  for (int i = 0; i < 400 && !(code = TakeLatestCode()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(KeyOf(code));
  EXPECT_EQ(KeyOf(code)->code, 0x25);
  t.Stop();
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(FindWindow("RemoteProc", "RemoteProc"));
  const auto requests = board->TakeRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), kRemoteStop);
}

TEST(BoardWord, RepeatFramesStandForThePreviousKey) {
  uint32_t previous = 0;
  // A repeat before any key: key and set 0, which the board receiver drops.
  EXPECT_FALSE(DecodePciWord(BoardWordFromCode(kIrRepeat, &previous)));
  const uint32_t chUp = 0x0025F900u;  // address 0, set 0xF9, key 0x25
  EXPECT_EQ(BoardWordFromCode(chUp, &previous), 0x25F901F9u);
  EXPECT_EQ(BoardWordFromCode(kIrRepeat, &previous), 0x25F901F9u);
  EXPECT_EQ(previous, chUp);
}

}  // namespace
}  // namespace remokey
