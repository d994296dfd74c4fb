// The test board in a simulated machine, its driver started through plug and play, found by
// the graph utilities, and its KS proxies joined by medium in a graph: a BDA tune to the
// carrier of dvb-mpeg2-sd-mp2.ts brings that capture byte for byte; a wrong tune brings
// nothing; removal while streaming completes every request.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "dshow/guids.h"
#include "dshow/mpeg2demux.h"
#include "dshow/setup.h"
#include "dshow/filters.h"
#include "dshow/testfilters.h"
#include "drvtesting/rig.h"
#include "graph/dshow_helper.h"
#include "hw/broadcast.h"
#include "ks/hal.h"
#include "ks/proxy.h"
#include "ks/user.h"
#include "testboard.h"
#include "testdrv.h"
#include "vantra/testing.h"
#include "win/clock.h"

using graph::CDShowHelper;

namespace {

using drvtesting::file_bytes;
using drvtesting::pin_of;

struct Rig : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<testboard::TestBoard> board;

  void SetUp() override {
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    board = std::make_unique<testboard::TestBoard>(rf, /*paced=*/false);
    ASSERT_EQ(start_device(*board, "vantratest", testdrv::DriverEntry,
                           {ks::seed_dword("BdaTunerType", testboard::kTunerType)}),
              "");
    ASSERT_EQ(build_graph(!withWriter(), /*keepBytes=*/true), "");
  }
  virtual bool withWriter() const { return false; }

  void TearDown() override { EXPECT_EQ(stop(*board, [this] { board->shut(); }), ""); }

  void tune(ULONG khz, ULONG mhz, LONG modulation) { ASSERT_EQ(BoardRig::tune(khz, mhz, modulation), S_OK); }
  void run() { ASSERT_TRUE(SUCCEEDED(BoardRig::run())); }
};

TEST_F(Rig, GraphUtilitiesFindTheDevicesAndReadTheBoardNumber) {
  char name[80] = "Transport Stream Capture";
  char path[256] = {};
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_RECEIVER_COMPONENT, 0, name, path, nullptr), 1);
  EXPECT_STREQ(name, "VantraHDTV, Transport Stream Capture1");
  CDShowHelper h;
  DWORD ui = 0;
  ASSERT_EQ(h.GetDriverDataValue(path, "OskaUINumber", &ui), 1);
  EXPECT_EQ(ui, 5u);  // the board's device number
  char tname[80] = "BDA Tuner";
  ASSERT_EQ(CDShowHelper::GetKsFilterInfo(KSCATEGORY_BDA_NETWORK_TUNER, 0, tname, path, nullptr), 1);
  EXPECT_STREQ(tname, "VantraHDTV, BDA Tuner1");
}

// The capture filter, the demultiplexer with every PID of the capture on one transport
// pin, and the file writer.
struct WriterRig : Rig {
  bool withWriter() const override { return true; }
};

TEST_F(WriterRig, TuneToTheCarrierGivesTheCaptureByteForByte) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_GE(want.size(), 188u);
  std::vector<ULONG> pids;
  for (size_t i = 0; i + 188 <= want.size(); i += 188) {
    ULONG pid = ULONG(want[i + 1] & 0x1F) << 8 | want[i + 2];
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  dshow::RegisterMpeg2Demultiplexer();
  ComPtr<IBaseFilter> demux, writer;
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void()), S_OK);
  ASSERT_EQ(dshow::CreateFileWriter(nullptr, IID_IBaseFilter, writer.put_void()), S_OK);
  ASSERT_EQ(graph->AddFilter(demux.get(), u"demux"), S_OK);
  ASSERT_EQ(graph->AddFilter(writer.get(), u"writer"), S_OK);
  const auto out = home.path() / "capture.ts";
  ComPtr<IFileSinkFilter> sinkName;
  writer->QueryInterface(iid_of<IFileSinkFilter>, sinkName.put_void());
  const std::u16string wide = dshow::ToUtf16(out.string());
  ASSERT_EQ(sinkName->SetFileName(wide.c_str(), nullptr), S_OK);
  ComPtr<IPin> cOut = ComPtr<IPin>::attach(pin_of(capture.get(), PINDIR_OUTPUT));
  ComPtr<IPin> dIn = ComPtr<IPin>::attach(pin_of(demux.get(), PINDIR_INPUT));
  ASSERT_EQ(graph->ConnectDirect(cOut.get(), dIn.get(), nullptr), S_OK);
  ComPtr<IMpeg2Demultiplexer> dm;
  demux->QueryInterface(iid_of<IMpeg2Demultiplexer>, dm.put_void());
  CMediaType mt(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  ComPtr<IPin> tsOut;
  ASSERT_EQ(dm->CreateOutputPin(&mt, const_cast<LPWSTR>(u"ts"), tsOut.put()), S_OK);
  ComPtr<IMPEG2PIDMap> map;
  tsOut->QueryInterface(iid_of<IMPEG2PIDMap>, map.put_void());
  ASSERT_EQ(map->MapPID(ULONG(pids.size()), pids.data(), MEDIA_TRANSPORT_PACKET), S_OK);
  ComPtr<IPin> wIn = ComPtr<IPin>::attach(pin_of(writer.get(), PINDIR_INPUT));
  ASSERT_EQ(graph->ConnectDirect(tsOut.get(), wIn.get(), nullptr), S_OK);

  run();
  tune(191625, 7, 3);  // 64-QAM, 7 MHz
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  const int64_t until = win::clock().now() + 60 * UNITS;
  std::error_code ec;
  while (std::filesystem::file_size(out, ec) < want.size() && win::clock().now() < until) win::clock().sleep_ms(5);
  ComPtr<IMediaControl> mc;
  graph->QueryInterface(IID_IMediaControl, mc.put_void());
  mc->Stop();
  const auto got = file_bytes(out);
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  // And as cmp sees the first loop of the file.
  const std::string cmp = "cmp -n " + std::to_string(want.size()) + " '" +
                          (hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts").string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
}

TEST_F(Rig, TuneToTheCarrierGivesTheCaptureBytesToASink) {
  const auto want = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  ASSERT_FALSE(want.empty());
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(want.size(), 60)) << sink->ByteCount();
  auto got = sink->Bytes();
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

TEST_F(Rig, WrongTuneGivesNoLockAndNoBytes) {
  run();
  struct Case {
    ULONG khz, mhz;
    LONG modulation;
  };
  for (const Case& c : {Case{199500, 7, 3}, Case{191625, 7, 23}, Case{0, 7, 3}, Case{191625, 8, 3},
                        Case{191625, 6, 3}}) {
    tune(c.khz, c.mhz, c.modulation);
    EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 0) << c.khz << " " << c.mhz;
    win::clock().sleep_ms(100);
    EXPECT_EQ(sink->ByteCount(), 0u);
  }
}

// A retune while streaming: once the first packet of the other carrier's capture arrives,
// only that capture follows (its first pass; the re-dated time and guide sections aside).
TEST_F(Rig, RetuneBringsTheOtherCarriersCapture) {
  const auto first = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-sd-mp2.ts");
  const auto second = file_bytes(hw::broadcast_folder() / "dvb-mpeg2-two-programmes.ts");
  ASSERT_GE(second.size(), 188u * 4000);
  auto packets = [](const std::vector<uint8_t>& v) {
    std::set<std::string_view> out;
    for (size_t i = 0; i + 188 <= v.size(); i += 188)
      out.insert(std::string_view(reinterpret_cast<const char*>(v.data() + i), 188));
    return out;
  };
  const auto inFirst = packets(first), inSecond = packets(second);
  auto pid = [](const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; };
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(200000, 30));
  const uint64_t mark = sink->ByteCount();
  tune(226500, 7, 3);  // channel 12
  EXPECT_EQ(node_get(KSPROPSETID_BdaSignalStats, 3, 1), 1);
  constexpr size_t kFollow = 3000;  // packets checked after the switch, within the first pass
  std::vector<uint8_t> got;
  size_t start = SIZE_MAX;
  const int64_t until = win::clock().now() + 60 * UNITS;
  while (win::clock().now() < until) {
    got = sink->Bytes();
    for (size_t at = mark - mark % 188; start == SIZE_MAX && at + 188 <= got.size(); at += 188) {
      // Null packets tell nothing: the second capture is mostly null packets, and the first
      // carrier's stream has its own where it runs on between passes.
      std::string_view p(reinterpret_cast<const char*>(got.data() + at), 188);
      if (pid(got.data() + at) != 0x1FFF && !inFirst.count(p) && inSecond.count(p)) start = at;
    }
    if (start != SIZE_MAX && got.size() >= start + kFollow * 188) break;
    win::clock().sleep_ms(5);
  }
  ASSERT_NE(start, SIZE_MAX) << "no packet of the second capture arrived";
  ASSERT_GE(got.size(), start + kFollow * 188);
  size_t checked = 0;
  for (size_t k = 0; k < kFollow; ++k) {
    const uint8_t* p = got.data() + start + 188 * k;
    if (pid(p) == 0x12 || pid(p) == 0x14) continue;  // re-dated guide and time tables
    ++checked;
    EXPECT_TRUE(inSecond.count(std::string_view(reinterpret_cast<const char*>(p), 188)))
        << "packet " << k << " after the switch, PID " << pid(p);
  }
  EXPECT_GT(checked, kFollow / 2);
}

// The install role's rows as the sqlite3 program reads the registry's database: the device's
// Enum key names its driver, and that driver's DriverData holds the seed and the board number.
TEST_F(Rig, SqliteShowsTheEnumDriverAndDriverData) {
  const std::string query =
      "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 UNION ALL "
      "SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
      "SELECT p.path, v.name, CASE v.type WHEN 1 THEN rtrim(CAST(v.data AS TEXT), char(0)) ELSE hex(v.data) END "
      "FROM vals v JOIN p ON p.id = v.key WHERE v.name IN ('Driver', 'OskaUiNumber', 'BdaTunerType') ORDER BY 1, 2;";
  const std::string cmd = "sqlite3 -readonly '" + (home.path() / "registry.db").string() + "' \"" + query + "\"";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> rows;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string r(line);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    rows.push_back(r);
  }
  ASSERT_EQ(pclose(f), 0) << cmd;
  std::string driver, enumKey;
  for (const auto& r : rows) {
    const std::string tail = "|Driver|";
    if (const size_t at = r.find(tail); at != std::string::npos && r.find("\\Enum\\") != std::string::npos) {
      enumKey = r.substr(0, at);
      driver = r.substr(at + tail.size());
    }
  }
  ASSERT_FALSE(driver.empty()) << ::testing::PrintToString(rows);
  EXPECT_EQ(enumKey.rfind("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\", 0), 0u) << enumKey;
  const std::string data = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\" + driver + "\\DriverData|";
  auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  EXPECT_TRUE(has(data + "OskaUiNumber|05000000")) << ::testing::PrintToString(rows);
  EXPECT_TRUE(has(data + "BdaTunerType|15010000")) << ::testing::PrintToString(rows);  // 277
}

TEST_F(Rig, RemovalWhileStreamingCompletesEveryRequest) {
  run();
  tune(191625, 7, 3);
  ASSERT_TRUE(wait_bytes(200000, 30));
  EXPECT_EQ(drv->surprise_remove(dev), STATUS_SUCCESS);
  EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
  // Every request the driver took came back (the proxy's thread may still be handing one in,
  // which fails at once: those are not the driver's).
  EXPECT_EQ(drv->driver()->irpsHeld.load(), 0u);
  EXPECT_EQ(ks::live_frames(), 0u);
}

}  // namespace
