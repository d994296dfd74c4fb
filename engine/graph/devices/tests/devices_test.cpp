// Adapter enumeration over simulated boards, and the device-use block shared by processes:
// selections that race never take one adapter twice or lose a release, and the adapter of a
// process that died is freed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "dshow/setup.h"
#include "graph/device_use.h"
#include "graph/ks_informer.h"
#include "sim_boards.h"
#include "vantra/testing.h"
#include "win/seams.h"

using namespace graph;
namespace vt = vantra::testing;

namespace {

struct Boards {
  int token;
  explicit Boards(std::vector<simboards::Board> boards) {
    simboards::WriteDriverData(boards);
    token = dshow::AddDeviceProvider([boards](REFCLSID c) { return simboards::Devices(boards, c); });
  }
  ~Boards() { dshow::RemoveDeviceProvider(token); }
};

std::unique_ptr<AdapterArray> Enumerate() {
  auto a = std::make_unique<AdapterArray>();
  CKsInformer informer;
  EXPECT_EQ(informer.GetAdapterArray(3, a.get()), 1);
  return a;
}

}  // namespace

TEST(KsInformer, GroupsBoardsIntoAdaptersByUiNumberEachOnce) {
  vt::TempHome home;
  dshow::RegisterSystemClasses();
  // A single board, a dual-tuner board (second UI number in DriverData), two families, and a
  // second single board whose filter names carry a "2" without being a second tuner.
  Boards boards({{0, "3&1", 7, 0, true}, {0, "4&1", 2, 9, false}, {1, "5&1", 4, 0, false}, {0, "6&2", 5, 0, false}});
  auto a = Enumerate();
  ASSERT_EQ(a->count, 5);
  std::vector<int> uis;
  for (int i = 0; i < a->count; ++i) uis.push_back(a->adapters[i].uiNumber);
  EXPECT_EQ(uis, (std::vector<int>{2, 4, 5, 7, 9}));
  CKsInformer informer;
  for (int i = 0; i < a->count; ++i) {
    AdapterRecord& r = a->adapters[i];
    FilterRecord* ts = informer.FindFilter(&r, kFilterTsCapture);
    ASSERT_NE(ts, nullptr) << r.uiNumber;
    EXPECT_EQ(ts->uiNumber, r.uiNumber);
    for (int f = 0; f < r.filterCount; ++f) EXPECT_EQ(r.filters[f].uiNumber, r.uiNumber);
    EXPECT_NE(r.productId, 0u);  // the family's default model row
  }
  // The dual board's two tuners are two adapters with their own filters.
  EXPECT_STREQ(informer.FindFilter(&a->adapters[0], kFilterTsCapture)->friendlyName, "VantraHDTV, Transport Stream Capture");
  EXPECT_STREQ(informer.FindFilter(&a->adapters[4], kFilterBdaTuner)->friendlyName, "VantraHDTV, BDA Tuner2");
  EXPECT_EQ(a->adapters[1].family, 1);
  // Only the analog board has a tuner and crossbar filter; the default PCI row reads as digital.
  EXPECT_NE(informer.FindFilter(&a->adapters[3], kFilterCrossbar), nullptr);
  EXPECT_EQ(informer.GetFilterPath(&a->adapters[3], kFilterCrossbar), simboards::DevicePath({0, "3&1"}, "xbar"));
  EXPECT_EQ(informer.FindFilter(&a->adapters[2], kFilterCrossbar), nullptr);
  EXPECT_TRUE(a->adapters[3].capabilities & kCapDigital);
  EXPECT_FALSE(a->adapters[3].capabilities2 & kCap2BdaOnly);
}

TEST(KsInformer, WindowsNineXKeepsTheCountedAdapters) {
  vt::TempHome home;
  dshow::RegisterSystemClasses();
  win::Seam<DWORD()>::Scoped me(win::seams::os_version(), [] { return DWORD{2448}; });
  Boards boards({{0, "3&1", 7, 0, false}, {0, "4&1", 2, 0, false}});
  auto a = Enumerate();
  ASSERT_EQ(a->count, 2);
  EXPECT_EQ(a->adapters[0].uiNumber, 7);  // in device order, not sorted
  EXPECT_EQ(a->adapters[1].uiNumber, 2);
  EXPECT_NE(a->adapters[1].productId, 0u);
}

TEST(KsInformer, ADriverValueOfTheWrongTypeReadsAsAbsent) {
  vt::TempHome home;
  dshow::RegisterSystemClasses();
  // A dual-tuner board whose second UI number was written as text: no second tuner is seen,
  // so both tuners' filters form one adapter under the first number.
  Boards boards({{0, "7&1", 3, 9, false}});
  vantra::registry::RegKey data(HKEY_LOCAL_MACHINE,
                                "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0010\\DriverData",
                                false);
  ASSERT_TRUE(data.IsOpen());
  data.WriteString("OskaUINumber2", "9");
  auto a = Enumerate();
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(a->adapters[0].uiNumber, 3);
  EXPECT_EQ(a->adapters[0].filterCount, 4);
}

TEST(KsInformer, ModelsAndDirectXVersion) {
  CKsInformer informer;
  int32_t model = -1;
  informer.GetCurrentModel(1, "10521", &model);
  EXPECT_EQ(model, 3);
  informer.GetCurrentModel(1, "12a45", &model);
  EXPECT_EQ(model, 14);  // the family's default
  informer.GetCurrentModel(9, nullptr, &model);
  EXPECT_EQ(model, 54);
  // The product number read from the board selects its row.
  auto old = CKsInformer::SetProductNumberReader([](const AdapterRecord&) { return 10593u; });
  {
    vt::TempHome home;
    dshow::RegisterSystemClasses();
    Boards boards({{0, "3&1", 1, 0, false}});
    auto a = Enumerate();
    ASSERT_EQ(a->count, 1);
    EXPECT_EQ(a->adapters[0].productId, 10593u);
    EXPECT_TRUE(a->adapters[0].capabilities2 & kCap2BdaOnly);
  }
  CKsInformer::SetProductNumberReader(old);

  DWORD v = 0;
  char text[16];
  EXPECT_EQ(GetDirectXVersion(&v, text, sizeof text), S_OK);
  EXPECT_EQ(v, 9u * 65536 + 3);
  EXPECT_STREQ(text, "9.0c");
}

namespace {

std::unique_ptr<AdapterArray> Array(int n) {
  auto a = std::make_unique<AdapterArray>();
  std::memset(a.get(), 0, sizeof *a);
  a->count = n;
  for (int i = 0; i < n; ++i) {
    a->adapters[i].family = 0;
    a->adapters[i].uiNumber = 10 + i;
    a->adapters[i].filterCount = 1;
    a->adapters[i].productId = 10521;
  }
  return a;
}

}  // namespace

TEST(DeviceUse, SelectionOrderAndRelease) {
  vt::TempHome home;
  DeviceUseBlock block;
  ASSERT_TRUE(block.valid());
  auto a = Array(3);
  AdapterRecord r{};
  int32_t index = 0;
  ASSERT_EQ(block.Select(*a, 0, &index, &r, 0), 1);
  EXPECT_EQ(r.uiNumber, 10);
  index = 0;
  ASSERT_EQ(block.Select(*a, 0, &index, &r, 0), 1);  // the next free record of that kind
  EXPECT_EQ(r.uiNumber, 11);
  EXPECT_EQ(index, 1);
  // Device index 1 is in use: the targeted search fails and the first free one of any kind wins.
  index = 1;
  ASSERT_EQ(block.Select(*a, 3, &index, &r, 0), 1);
  EXPECT_EQ(r.uiNumber, 12);
  index = 0;
  EXPECT_EQ(block.Select(*a, 0, &index, &r, 0), 0);
  DeviceUseInfo info = block.Read();
  EXPECT_EQ(info.count, 3);
  EXPECT_EQ(info.inUseCount, 3);
  // A keep-free look takes nothing.
  index = 0;
  ASSERT_EQ(block.Select(*a, 0, &index, &r, 1), 1);
  EXPECT_EQ(block.Read().inUseCount, 3);
  EXPECT_EQ(block.Release(11), 1);
  EXPECT_EQ(block.Release(99), 0);
  info = block.Read();
  EXPECT_EQ(info.inUseCount, 2);
  EXPECT_EQ(info.records[1].inUse, 0);
  // A block written badly by another process reads within its ranges.
  DeviceUseInfo bad = info;
  bad.count = 99;
  bad.inUseCount = -5;
  SanitizeDeviceUse(bad);
  EXPECT_EQ(bad.count, 16);
  EXPECT_EQ(bad.inUseCount, 0);
}

TEST(DeviceUse, TwoProcessesNeverTakeOneAdapterTwiceNorLoseARelease) {
  vt::TempHome home;
  auto a = Array(4);
  {
    DeviceUseBlock block;
    ASSERT_TRUE(block.valid());
  }
  constexpr int kRounds = 300;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DeviceUseBlock block;
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        AdapterRecord r{};
        int32_t index = 0;
        if (!block.Select(*a, 0, &index, &r, 0)) {
          ++failures;
          continue;
        }
        // Nobody else may hold this adapter now.
        DeviceUseInfo info = block.Read();
        int holders = 0;
        for (int k = 0; k < info.count; ++k) holders += info.records[k].uiNumber == r.uiNumber && info.records[k].inUse;
        if (holders != 1) _exit(2);
        if (!block.Release(r.uiNumber)) _exit(3);
      }
      _exit(failures == 0 ? 0 : 4);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  DeviceUseBlock block;
  DeviceUseInfo info = block.Read();
  EXPECT_EQ(info.inUseCount, 0);
  for (int k = 0; k < info.count; ++k) EXPECT_EQ(info.records[k].inUse, 0);
}

TEST(DeviceUse, AKilledProcessesAdapterIsFreed) {
  vt::TempHome home;
  auto a = Array(1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DeviceUseBlock block;
    AdapterRecord r{};
    int32_t index = 0;
    char ok = block.Select(*a, 0, &index, &r, 0) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  DeviceUseBlock block;
  AdapterRecord r{};
  int32_t index = 0;
  EXPECT_EQ(block.Select(*a, 0, &index, &r, 0), 0);  // held by the living child
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(block.Select(*a, 0, &index, &r, 0), 1);  // repaired, then taken
  EXPECT_EQ(block.Read().inUseCount, 1);
  close(ready[0]);
  close(ready[1]);
}
