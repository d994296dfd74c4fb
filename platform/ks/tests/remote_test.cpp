// A device host in its own process and a client process that finds, opens and tunes its
// devices over the host's socket through the graph utilities and the KS proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "dshow/guids.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "ks/bda.h"
#include "ks/proxy.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "vantra/testing.h"
#include "win/clock.h"

extern char** environ;

namespace {

TEST(KsRemote, ClientProcessTunesTheHostsBoardThroughTheProxy) {
  vantra::testing::TempHome home;
  const std::string program = std::string(VANTRA_BINARY_DIR) + "/bin/vantra-devhost";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--no-pacing"), nullptr};
  pid_t pid = 0;
  // The child is given this process's environment, which TempHome was set up before.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  bool up = false;
  // The host needs time to open its socket, so up to 1000 tries are made 10 ms apart, about ten
  // seconds, with a new client for each try.
  for (int i = 0; i < 1000 && !up; ++i) {
    ks::remote::Client probe;
    up = probe.connect();
    if (!up) win::clock().sleep_ms(10);
  }
  ASSERT_TRUE(up);

  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  // The buffer works both ways: it goes in holding part of a name to look for and comes back
  // holding the full friendly name.
  char name[80] = "BDA Tuner";
  char path[256] = {};
  ASSERT_EQ(graph::CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_NETWORK_TUNER, 0, name, path, nullptr), 1);
  EXPECT_STREQ(name, "VantraHDTV, BDA Tuner1");
  graph::CDShowHelper h;
  DWORD ui = 0;
  EXPECT_EQ(h.GetDriverDataValue(path, "OskaUINumber", &ui), 1);  // the registry is shared
  EXPECT_EQ(ui, 5u);
  ComPtr<IBaseFilter> tuner;
  ASSERT_EQ(graph::CDShowHelper::CreateKsFilter2(KSCATEGORY_BDA_NETWORK_TUNER, "BDA Tuner", tuner.put(), 0), 1);
  ComPtr<IKsObject> o;
  ASSERT_EQ(tuner->QueryInterface(iid_of<IKsObject>, o.put_void()), S_OK);
  // The proxy's own device handle, used from here on to send requests directly instead of going
  // through filter interfaces.
  HANDLE t = o->KsGetObjectHandle();
  ULONG got = 0;
  // The property writes below sit between a start and a commit, so the tuner takes them as one
  // change rather than one at a time.
  KSMETHOD m{KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_SEND};
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got), S_OK);
  for (auto [id, v] : {std::pair<ULONG, ULONG>{5, 1000}, {0, 191625}, {4, 7}}) {
    KSP_NODE p{{KSPROPSETID_BdaFrequencyFilter, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
    EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &p, sizeof p, &v, 4, &got), S_OK);
  }
  m.Id = KSMETHOD_BDA_COMMIT_CHANGES;
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_METHOD, &m, sizeof m, nullptr, 0, &got), S_OK);
  // The statistics are read from node 1, while the frequency filter was written at node 0.
  KSP_NODE lock{{KSPROPSETID_BdaSignalStats, 3, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 1, 0};
  LONG locked = 0;
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &lock, sizeof lock, &locked, 4, &got), S_OK);
  EXPECT_EQ(locked, 1);
  // Short requests are refused there as here, before the driver sees them.
  EXPECT_EQ(KsSynchronousDeviceControl(t, IOCTL_KS_PROPERTY, &lock, 20, &locked, 4, &got),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // The interface and the filter are let go while the host is still there to answer.
  o.reset();
  tuner.reset();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The host has to handle SIGTERM and exit with 0; being killed by the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
