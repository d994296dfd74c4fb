// A device host in its own process and a client process that finds, opens and tunes its
// devices over the host's socket through the graph utilities and the KS proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dshow/guids.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "ks/bda.h"
#include "ks/proxy.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

// The host's BDA tuner, tuned to the carrier of 191.625 MHz, 7 MHz wide (held while in use).
ComPtr<IBaseFilter> TuneTheHostsTuner() {
  ComPtr<IBaseFilter> tuner;
  EXPECT_EQ(graph::CDShowHelper::CreateKsFilter2(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner", tuner.put(), 0), 1);
  ComPtr<IKsObject> o;
  if (!tuner || tuner->QueryInterface(iid_of<IKsObject>, o.put_void()) != S_OK) return nullptr;
  HANDLE t = o->KsGetObjectHandle();
  ULONG got = 0;
  KSMETHOD m{KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_SEND};
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got), S_OK);
  for (auto [id, v] : {std::pair<ULONG, ULONG>{5, 1000}, {0, 191625}, {4, 7}}) {
    KSP_NODE p{{KSPROPSETID_BdaFrequencyFilter, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
    EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got), S_OK);
  }
  m.Id = KSMETHOD_BDA_COMMIT_CHANGES;
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got), S_OK);
  return tuner;
}

// The capture filter of the running host streams into this process: a graph with its proxy
// and a sink receives whole packets of the capture.
void ReceiveFromTheCapture() {
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  graph::CDShowHelper gh(g.get());
  ComPtr<IBaseFilter> capture;
  ASSERT_EQ(gh.AddKsFilter(KSCATEGORY_BDA_RECEIVER_COMPONENT, "Transport Stream Capture", capture.put(), 0, 0), 1);
  dshow::test::CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> sinkFilter = dshow::test::CaptureSink::Create(&sink);
  sink->KeepBytes(true);
  ASSERT_EQ(g->AddFilter(sinkFilter.get(), u"sink"), S_OK);
  ComPtr<IPin> out, in;
  ComPtr<IEnumPins> e;
  capture->EnumPins(e.put());
  for (IPin* p = nullptr; e->Next(1, &p, nullptr) == S_OK;) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == PINDIR_OUTPUT) out = ComPtr<IPin>::attach(p);
    else p->Release();
  }
  sinkFilter->FindPin(u"In", in.put());
  if (!in) {
    ComPtr<IEnumPins> e2;
    sinkFilter->EnumPins(e2.put());
    IPin* p = nullptr;
    if (e2->Next(1, &p, nullptr) == S_OK) in = ComPtr<IPin>::attach(p);
  }
  ASSERT_TRUE(out && in);
  ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  const int64_t until = win::clock().now() + 30 * UNITS;
  while (sink->ByteCount() < 1000000 && win::clock().now() < until) win::clock().sleep_ms(5);
  mc->Stop();
  const auto bytes = sink->Bytes();
  ASSERT_GE(bytes.size(), 1000000u);
  // The carrier played (unpaced) before the pin ran, so this is a later loop of the capture,
  // whose timestamps have moved on: whole packets, none lost in between.
  for (size_t i = 0; i < bytes.size(); i += 188) ASSERT_EQ(bytes[i], 0x47) << i;
  EXPECT_EQ(bytes.size() % 188, 0u);
}

// On the test board and on the default board (the CX2388x card), each with its driver module
// in the host.
class KsRemote : public ::testing::TestWithParam<const char*> {};

TEST_P(KsRemote, ClientProcessTunesTheHostsBoardThroughTheProxy) {
  vantra::testing::TempHome home;
  const std::string board = std::string(VANTRA_BINARY_DIR) + "/bin/boards/" + GetParam();
  // The host goes with the test, also when an assertion ends it early.
  vantra::testing::DeviceHost host;
  ASSERT_TRUE(host.Start({"--no-pacing", "--board", board}));

  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  char name[80] = "BDA Tuner";
  char path[256] = {};
  ASSERT_EQ(graph::CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_NETWORK_TUNER, 0, name, path, nullptr), 1);
  EXPECT_STREQ(name, "VantraHDTV, BDA Tuner1");
  graph::CDShowHelper h;
  DWORD ui = 0;
  EXPECT_EQ(h.GetDriverDataValue(path, "OskaUINumber", &ui), 1);  // the registry is shared
  EXPECT_EQ(ui, 5u);
  ComPtr<IBaseFilter> tuner = TuneTheHostsTuner();
  ASSERT_TRUE(tuner);
  ComPtr<IKsObject> o;
  ASSERT_EQ(tuner->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  HANDLE t = o->KsGetObjectHandle();
  ULONG got = 0;
  KSP_NODE lock{{KSPROPSETID_BdaSignalStats, 3, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 1, 0};
  LONG locked = 0;
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &lock, sizeof lock, &locked, 4, &got), S_OK);
  EXPECT_EQ(locked, 1);
  // Short requests are refused there as here, before the driver sees them.
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &lock, 20, &locked, 4, &got),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // The capture filter of the host streams into this process.
  ReceiveFromTheCapture();

  o.reset();
  tuner.reset();
  const int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// One client process, two hosts one after the other, each in a home of its own: the buffers
// the client shared with the first host do not serve the second, which would not find them.
TEST(KsRemoteHomes, ClientStreamsFromTheHostOfEachHomeInTurn) {
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("home " + std::to_string(round));
    vantra::testing::TempHome home;
    vantra::testing::DeviceHost host;
    ASSERT_TRUE(host.Start({"--no-pacing", "--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/testboard.board"}));
    ComPtr<IBaseFilter> tuner = TuneTheHostsTuner();
    ASSERT_TRUE(tuner);
    ReceiveFromTheCapture();
    tuner.reset();
    const int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A test process killed while its device host runs (this program again, with only the helper
// test below) takes the host with it: the host ends as a SIGTERM ends it, and its socket no
// longer answers. This process adopts the orphaned host, so that it can wait for its end.
TEST(KsRemoteTiedHost, AKilledTestLeavesNoHostBehind) {
  vantra::testing::TempHome home;
  const auto marks = home.path() / "marks";
  std::filesystem::create_directories(marks);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;
  setenv("VANTRA_TIED_HOST_MARKS", marks.c_str(), 1);
  const pid_t test = vantra::testing::spawn_tied(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=KsRemoteTiedHost.HelperStartsAHostAndWaits"},
      (home.path() / "helper.log").string());
  unsetenv("VANTRA_TIED_HOST_MARKS");
  ASSERT_GT(test, 0);
  pid_t host = 0;
  const bool up = vantra::testing::poll_until(
      [&] { return (std::ifstream(marks / "host") >> host) && host > 0; }, std::chrono::milliseconds(20), 3000);
  kill(test, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  ASSERT_TRUE(up) << "the helper test did not start its host";
  // Waited for in real time with a wide margin: a host still there after a minute is a host left
  // behind (and is ended here, so that it does not outlive this test too).
  int hostStatus = 0;
  const bool ended = vantra::testing::poll_until([&] { return waitpid(host, &hostStatus, WNOHANG) == host; },
                                                 std::chrono::milliseconds(20), 3000);
  if (!ended) {
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the host of the killed test is still running";
  EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0) << "ended as a stop signal ends it: " << hostStatus;
  ks::remote::Client probe;
  EXPECT_FALSE(probe.connect());
}

// The killed test of the one above (skipped when run on its own): starts a host as a test does,
// says which, and waits to be killed.
TEST(KsRemoteTiedHost, HelperStartsAHostAndWaits) {
  const char* marks = std::getenv("VANTRA_TIED_HOST_MARKS");
  if (!marks) GTEST_SKIP() << "the killed test of AKilledTestLeavesNoHostBehind";
  vantra::testing::DeviceHost host;
  ASSERT_TRUE(host.Start({"--no-pacing", "--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/testboard.board"}));
  const auto mark = std::filesystem::path(marks) / "host";
  std::ofstream(mark.string() + ".part") << host.pid();
  std::filesystem::rename(mark.string() + ".part", mark);
  for (;;) pause();
}

INSTANTIATE_TEST_SUITE_P(Boards, KsRemote, ::testing::Values("testboard.board", "default.board"),
                         [](const auto& info) { return std::string(info.param == std::string("testboard.board") ? "TestBoard" : "Cx88Board"); });

}  // namespace
