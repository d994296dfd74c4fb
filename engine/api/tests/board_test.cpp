// The engine library as the viewer drives it, on the simulated CX2388x cards served by the
// device host in its own process: the default DVB-T card and the ATSC card, with the real
// tuner wrappers and live players, hearing the default channel plan. The adapter's product id
// comes from the board's EEPROM; the lock search through the handler must find exactly the
// plan's carriers, each only with its own modulation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>

#include "dshow/setup.h"
#include "engine_harness.h"
#include "graph/ks_informer.h"
#include "ks/proxy.h"
#include "psi/blocks.h"
#include "registry/reg_key.h"
#include "tuners/tuner_set.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

using harness::Engine;
using harness::Lib;
using namespace pvr;
namespace vt = vantra::testing;

constexpr uint32_t kSignalType = 0xA0000501, kCountry = 0xA0000503, kModulation = 0xA0000504;
constexpr uint32_t kMinChannel = 0xA0000505, kMaxChannel = 0xA0000506, kTunerMode = 0xA000050B;
constexpr uint32_t kScanModulations = 0xA0000511, kMute = 0xA0000308, kCapabilities = 0xA0000201;
constexpr uint32_t kDecoderIndex = 0xA0000207, kTunerFrequency = 0xA000050C;
constexpr uint32_t kCapabilities2 = 0xA0000225, kDeviceUse = 0xA000021A, kProgramNumber = 0xA0000B01;

// The FREQUENCY lines (Hz) of the scan-table files in `folder` whose names start with `prefix`.
std::set<uint64_t> PublishedHz(const std::filesystem::path& folder, const std::string& prefix) {
  std::set<uint64_t> hz;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("FREQUENCY = ");
      if (at != std::string::npos) hz.insert(std::stoull(line.substr(at + 12)));
    }
  }
  return hz;
}

class EngineOnBoard : public ::testing::Test {
 protected:
  void StartHost(const char* board) {
    ASSERT_TRUE(host_.Start({"--board", std::string(VANTRA_BINARY_DIR) + "/bin/boards/" + board}));
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
  }

  void Start(const char* board) {
    // The plug-ins (tee, demultiplexer, decoders) registered in the test's own home.
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"),
              0);
    ASSERT_NO_FATAL_FAILURE(StartHost(board));
    // The product number from the board's EEPROM, read over the host's socket.
    tuners::UseBoardProductNumbers();
    pvr::EngineHost host;
    host.productNumber = graph::CKsInformer::SetProductNumberReader(nullptr);
    host.messageBox = [this](const win::MessageBoxRequest& r) {
      boxes_.push_back(r.caption + ": " + r.text);
      return 1;
    };
    // Any non-null window is the viewer's (the live player's tests give a stand-in).
    host.isWindow = [](HWND w) { return w ? TRUE : FALSE; };
    ASSERT_EQ(Lib().attach(&host), 0);
    ASSERT_EQ(e_.Create(), 0);
    // The viewer's decoder choice: the DTV decoder (the platform's stands in while it is absent).
    int32_t decoder[259] = {2, 3};
    e_.SetPtr(kDecoderIndex, decoder);
  }

  void TearDown() override {
    e_.Destroy();
    Lib().attach(nullptr);
    host_.Stop();
  }

  // The ATSC card checks, for either CX2388x or CX23885 card.
  void LocksEachAtscCarrierOnlyWithItsModulation(const char* board);
  void PlaysEachAtscCarrierLive(const char* board);
  // A BDA-only DVB-T board's scan of the Australian band (see the tests below).
  void ScansTheServicesOfEachDvbTCarrier(const char* board, uint32_t family, uint32_t product);

  int32_t Lock(int32_t channel) {
    PvrLockArgs a{0, channel, 0};
    EXPECT_EQ(e_.Call(PVR_IS_CHANNEL_LOCKED, reinterpret_cast<intptr_t>(&a)), 0) << channel;
    return a.result;
  }
  // Channels whose lock result carries a digital lock (what the viewer's scan stores).
  std::set<int32_t> Locked(int32_t first, int32_t last) {
    std::set<int32_t> found;
    for (int32_t ch = first; ch <= last; ++ch)
      if (Lock(ch) >> 16) found.insert(ch);
    return found;
  }

  // Tunes `channel` and records it without picture through the transport-stream player: the
  // programme is found, the adapter is held while it runs, and the file's packets are the
  // carrier's capture (beyond the tables the recorder writes itself).
  void RecordAndCompare(int32_t channel, const char* capture) {
    ASSERT_EQ(e_.Call(PVR_SET_CHANNEL, channel), 0);
    const std::string file = (home_.path() / "recording.ts").string();
    std::filesystem::remove(file);
    PvrRecordArgs record{file.c_str(), 0};
    ASSERT_EQ(e_.Call(PVR_RECORD, reinterpret_cast<intptr_t>(&record)), 0) << Boxes();
    EXPECT_EQ(e_.Motion(), 4);
    int32_t tuned = 0;
    EXPECT_EQ(e_.Call(PVR_GET_CHANNEL, reinterpret_cast<intptr_t>(&tuned)), 0);
    EXPECT_EQ(tuned, channel);
    graph::DeviceUseInfo use{};
    e_.Get(kDeviceUse, &use);
    EXPECT_EQ(use.records[0].inUse, 1);
    int32_t program = 0;
    for (int i = 0; i < 500 && program == 0; ++i) {
      program = e_.GetInt(kProgramNumber, 0);
      if (!program) win::clock().sleep_ms(20);
    }
    EXPECT_NE(program, 0) << "the player's PSI parser found the programme";
    std::error_code ec;
    for (int i = 0; i < 500 && std::filesystem::file_size(file, ec) < 188u * 1000; ++i) win::clock().sleep_ms(20);
    EXPECT_EQ(e_.Call(PVR_STOP), 0);
    EXPECT_EQ(e_.Motion(), 0);
    e_.Get(kDeviceUse, &use);
    EXPECT_EQ(use.records[0].inUse, 0) << "stop gives the adapter back";

    const auto bytes = vt::read_file(std::string(VANTRA_TESTDATA_DIR) + "/broadcast/" + capture);
    auto packet = [](const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at + 188)); };
    std::set<std::string> packets;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) packets.insert(packet(bytes, i));
    const auto got = vt::read_file(file);
    ASSERT_GE(got.size(), 188u * 1000);
    size_t found = 0, total = 0;
    for (size_t i = 0; i + 188 <= got.size(); i += 188, ++total) found += packets.count(packet(got, i));
    EXPECT_GT(found, total * 9 / 10) << found << " of " << total << " packets are the capture's";
  }

  std::string Boxes() const {
    std::string all;
    for (const auto& b : boxes_) all += b + "\n";
    return all;
  }

  // A PNG still of the picture on show (asked again until a picture has arrived), as
  // ffprobe's "width,height" line; empty when none arrived.
  std::string StillSize(const std::string& name) {
    constexpr uint32_t kStillCapture = 0xA0000D00;
    struct {
      int32_t format;
      char name[256];
    } still{1, {}};
    const std::filesystem::path png = home_.path() / (name + ".png");
    std::snprintf(still.name, sizeof still.name, "%s", png.c_str());
    for (int i = 0; i < 250 && !std::filesystem::exists(png); ++i) {
      e_.SetPtr(kStillCapture, &still);
      if (!std::filesystem::exists(png)) win::clock().sleep_ms(40);
    }
    if (!std::filesystem::exists(png)) return {};
    std::string shown;
    vt::run("ffprobe -v quiet -show_entries stream=width,height -of csv=p=0 " + vt::shell_quote(png.string()), &shown);
    return shown;
  }

  vt::TempHome home_;
  std::vector<std::string> boxes_;
  vt::DeviceHost host_;
  Engine e_;
};

// The default card: digital with a tuner filter (not BDA-only) and the product id of its EEPROM,
// so a scan of the Australian band plan locks the plan's three DVB-T carriers and nothing else,
// the scan bracket mutes, and a recording after it runs through the transport-stream player.
TEST_F(EngineOnBoard, DefaultCardScansExactlyThePlansChannelsAndRecordsOne) {
  Start("cx88-dvbt.board");
  ASSERT_EQ(e_.Set(kCountry, 61), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 1), 0);
  ASSERT_EQ(e_.Set(kMute, 0), 0);
  ASSERT_EQ(e_.Call(PVR_BEGIN_SCAN), 0);
  EXPECT_EQ(e_.GetInt(kMute), 1) << "the scan runs muted";
  EXPECT_EQ(e_.Motion(), 1);
  graph::DeviceUseInfo use{};
  e_.Get(kDeviceUse, &use);
  ASSERT_EQ(use.count, 1);
  EXPECT_EQ(use.records[0].productId, 88011);
  EXPECT_EQ(use.records[0].inUse, 1);
  const uint32_t caps = static_cast<uint32_t>(e_.GetInt(kCapabilities));
  EXPECT_NE(caps & graph::kCapDigital, 0u);
  EXPECT_EQ(e_.GetInt(kCapabilities2) & graph::kCap2BdaOnly, 0);
  const int32_t first = e_.GetInt(kMinChannel, 0), last = e_.GetInt(kMaxChannel, 0);
  ASSERT_GT(last, first);
  const std::set<int32_t> found = Locked(first, last);
  EXPECT_EQ(found, (std::set<int32_t>{6, 8, 12}));
  // Each channel found is tuned at a frequency the published Australian DVB-T lists give.
  const std::set<uint64_t> published = PublishedHz("/usr/share/dvb/dvb-t", "au-");
  ASSERT_FALSE(published.empty()) << "dtv-scan-tables not installed";
  for (int32_t ch : found) {
    ASSERT_NE(Lock(ch) >> 16, 0) << ch;
    uint32_t hz = 0;
    e_.Get(kTunerFrequency, &hz);
    EXPECT_EQ(published.count(hz / 1000 * 1000), 1u) << "channel " << ch << " at " << hz << " Hz";  // no bandwidth digit
  }
  EXPECT_EQ(e_.Call(PVR_END_SCAN), 0);
  EXPECT_EQ(e_.Motion(), 0);
  EXPECT_EQ(e_.GetInt(kMute), 1) << "kept until the viewer unmutes";
  ASSERT_EQ(e_.Set(kMute, 0), 0);
  EXPECT_EQ(e_.GetInt(kMute), 0);

  // Channel 8 recorded without picture, as a scheduled recording runs. The scanner's type
  // stays until the source is chosen again, as the viewer does after its scan.
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  RecordAndCompare(8, "dvb-mpeg2-sd-mp2.ts");
}

// Before any run, an engine of the card's own kind and one of unspecified kind (as the viewer
// creates it) both report the card's capability words: a caller that records before it ever
// plays decides by them whether there is a tuner to tune.
TEST_F(EngineOnBoard, CapabilitiesAreKnownBeforeTheFirstRun) {
  Start("cx88-dvbt.board");
  const int32_t caps = e_.GetInt(kCapabilities), caps2 = e_.GetInt(kCapabilities2);
  EXPECT_NE(static_cast<uint32_t>(caps) & graph::kCapDigital, 0u);
  for (uint32_t kind : {0u, 3u}) {
    SCOPED_TRACE(kind);
    e_.Destroy();
    ASSERT_EQ(e_.Create(kind << 16), 0);
    EXPECT_EQ(e_.GetInt(kCapabilities), caps);
    EXPECT_EQ(e_.GetInt(kCapabilities2), caps2);
    EXPECT_EQ(e_.Motion(), 0);
  }
}

// The ATSC card has no analog reception and QAM: the tuner mode stays digital, and the lock
// search tries 8-VSB, 64-QAM and 256-QAM by the scan mask. Channel 40 by air carries 8-VSB,
// cable channel 80 (561 MHz) carries 256-QAM; each locks only with its own modulation, and
// each records its own capture.
void EngineOnBoard::LocksEachAtscCarrierOnlyWithItsModulation(const char* board) {
  SCOPED_TRACE(board);
  Start(board);
  ASSERT_EQ(e_.Set(kCountry, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 0), 0);  // no analog reception: digital whatever asked
  struct Case {
    int32_t signal;
    int32_t mask;
    int32_t channel;
    bool locks;
    int32_t modulation;  // after the search, when it locked
  } cases[] = {
      {1, 1, 40, true, 4},   {1, 1, 41, false, 0}, {1, 6, 40, false, 0},
      {0, 7, 80, true, 3},   {0, 6, 80, true, 3},  {0, 3, 80, false, 0},
      {0, 7, 79, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " mask " + std::to_string(c.mask) + " channel " +
                 std::to_string(c.channel));
    ASSERT_EQ(e_.Set(kSignalType, c.signal), 0);
    ASSERT_EQ(e_.Call(PVR_BEGIN_SCAN), 0);
    ASSERT_EQ(e_.Set(kScanModulations, c.mask), 0);
    EXPECT_EQ((Lock(c.channel) >> 16) != 0, c.locks);
    if (c.locks) {
      EXPECT_EQ(e_.GetInt(kModulation), c.modulation);
      // The tuned visual carrier lies 1.75 MHz (by air and the pilot offset, 1,778,615 Hz)
      // below a centre frequency of the published US list.
      const std::set<uint64_t> published =
          PublishedHz("/usr/share/dvb/atsc", c.signal ? "us-ATSC-center-frequencies-8VSB" : "us-Cable-Standard-center-frequencies-QAM256");
      ASSERT_FALSE(published.empty()) << "dtv-scan-tables not installed";
      uint32_t hz = 0;
      e_.Get(kTunerFrequency, &hz);
      EXPECT_EQ(published.count(uint64_t(hz) + (c.signal ? 1778615 : 1750000)), 1u) << hz << " Hz";
    }
    EXPECT_EQ(e_.Call(PVR_END_SCAN), 0);
  }
  // Tuning through the handler: each carrier recorded with its own modulation.
  struct Recorded {
    int32_t signal, modulation, channel;
    const char* capture;
  } recorded[] = {{0, 3, 80, "dvb-mpeg2-sd-mp2.ts"}, {1, 4, 40, "dvb-h264-mp2.ts"}};
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  for (const Recorded& r : recorded) {
    SCOPED_TRACE(r.capture);
    ASSERT_EQ(e_.Set(kSignalType, r.signal), 0);
    ASSERT_EQ(e_.Set(kModulation, r.modulation), 0);
    RecordAndCompare(r.channel, r.capture);
  }
}

// The ATSC card plays each carrier live through its BDA player, the tuner tuned by the run
// alone (no lock search before it): the demodulator streams what it has locked on, the PSI
// reader finds the capture's programme from its PAT and PMT (the captures carry no PSIP
// tables), the player maps the streams ffprobe lists, and pictures reach the renderer (a
// still of the picture's size is taken).
void EngineOnBoard::PlaysEachAtscCarrierLive(const char* board) {
  SCOPED_TRACE(board);
  constexpr uint32_t kAvPid = 0xA0000B00;
  constexpr uint32_t kSelectAv = 8192, kSelectPmt = 4112;
  Start(board);
  ASSERT_EQ(e_.Set(kCountry, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 0), 0);
  ASSERT_EQ(e_.Call(PVR_SET_WINDOW, 0x1000), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  struct Case {
    int32_t signal, modulation, channel;
    const char* capture;
  } cases[] = {{1, 4, 40, "dvb-h264-mp2.ts"}, {0, 3, 80, "dvb-mpeg2-sd-mp2.ts"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const std::string capture = std::string(VANTRA_TESTDATA_DIR) + "/broadcast/" + c.capture;
    // ffprobe's programme: number, PMT PID, first video and audio PIDs, and the picture size.
    std::string probe, size;
    vt::run("ffprobe -v quiet -show_entries program=program_num,pmt_pid -of csv=p=0 " + vt::shell_quote(capture), &probe);
    unsigned program = 0, pmt = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u", &program, &pmt), 2) << probe;
    auto firstPid = [&](const char* kind) {
      std::string out;
      vt::run(std::string("ffprobe -v quiet -select_streams ") + kind + ":0 -show_entries stream=id -of csv=p=0 " +
                  vt::shell_quote(capture),
              &out);
      return uint32_t(std::stoul(out, nullptr, 16));
    };
    const uint32_t video = firstPid("v"), audio = firstPid("a");
    vt::run("ffprobe -v quiet -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + vt::shell_quote(capture),
            &size);

    ASSERT_EQ(e_.Set(kSignalType, c.signal), 0);
    ASSERT_EQ(e_.Set(kModulation, c.modulation), 0);
    ASSERT_EQ(e_.Call(PVR_SET_CHANNEL, c.channel), 0);
    ASSERT_EQ(e_.Call(PVR_PLAY), 0) << Boxes();
    EXPECT_EQ(e_.Motion(), 1);
    uint32_t av = 0;
    for (int i = 0; i < 500 && av == 0; ++i) {
      av = kSelectAv;
      e_.Get(kAvPid, &av);
      if (!av) win::clock().sleep_ms(20);
    }
    EXPECT_EQ(av, video << 16 | audio) << std::hex << av;
    uint32_t pmtPid = kSelectPmt;
    e_.Get(kAvPid, &pmtPid);
    EXPECT_EQ(pmtPid, pmt);
    EXPECT_EQ(uint32_t(e_.GetInt(kProgramNumber, 0)), program);

    // A still succeeds once a picture has been shown; it has the capture's picture size.
    const std::string shown = StillSize("still" + std::to_string(c.channel));
    ASSERT_FALSE(shown.empty()) << "no picture arrived";
    unsigned width = 0, height = 0, shownWidth = 0, shownHeight = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%u,%u", &width, &height), 2) << size;
    ASSERT_EQ(std::sscanf(shown.c_str(), "%u,%u", &shownWidth, &shownHeight), 2) << shown;
    EXPECT_EQ(shownWidth, width);
    EXPECT_EQ(shownHeight, height);
    EXPECT_EQ(e_.Call(PVR_STOP), 0);
    EXPECT_EQ(e_.Motion(), 0);
  }
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

TEST_F(EngineOnBoard, AtscCardLocksEachCarrierOnlyWithItsModulation) {
  LocksEachAtscCarrierOnlyWithItsModulation("cx88-atsc.board");
}

TEST_F(EngineOnBoard, AtscCardPlaysEachCarrierLiveWithTheCapturesStreams) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  PlaysEachAtscCarrierLive("cx88-atsc.board");
}

// The CX23885 ATSC card (S5H1409 and XC5000), tuned through its TV tuner filter.
TEST_F(EngineOnBoard, Cx885AtscCardLocksEachCarrierOnlyWithItsModulation) {
  LocksEachAtscCarrierOnlyWithItsModulation("cx885-atsc.board");
}

TEST_F(EngineOnBoard, Cx885AtscCardPlaysEachCarrierLiveWithTheCapturesStreams) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  PlaysEachAtscCarrierLive("cx885-atsc.board");
}

// The USB stick (BDA drivers only, no EEPROM item): the adapter takes its family's default
// row, BDA-only, and is tuned through its network tuner. A recording of channel 40 by air
// holds the plan's 8-VSB capture; the lock search after it finds that carrier and nothing
// beside it, at the visual carrier of a published centre. (In the engine's BDA-only mode the
// modulation is the driver's own, so the cable carrier is not asked for here.)
TEST_F(EngineOnBoard, UsbStickRecordsAndFindsTheAirCarrierThroughItsNetworkTuner) {
  Start("usbstick.board");
  // The viewer creates its engine for the USB stick family.
  e_.Destroy();
  ASSERT_EQ(e_.Create(1u << 16), 0);
  EXPECT_NE(e_.GetInt(kCapabilities2) & graph::kCap2BdaOnly, 0);
  ASSERT_EQ(e_.Set(kCountry, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 0), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  RecordAndCompare(40, "dvb-h264-mp2.ts");

  ASSERT_EQ(e_.Call(PVR_BEGIN_SCAN), 0);
  graph::DeviceUseInfo use{};
  e_.Get(kDeviceUse, &use);
  ASSERT_EQ(use.count, 1);
  EXPECT_EQ(use.records[0].productId, 10482);
  ASSERT_EQ(e_.Set(kScanModulations, 1), 0);
  EXPECT_EQ(Locked(36, 44), (std::set<int32_t>{40}));
  ASSERT_NE(Lock(40) >> 16, 0);
  uint32_t hz = 0;
  e_.Get(kTunerFrequency, &hz);
  const std::set<uint64_t> published = PublishedHz("/usr/share/dvb/atsc", "us-ATSC-center-frequencies-8VSB");
  ASSERT_FALSE(published.empty()) << "dtv-scan-tables not installed";
  EXPECT_EQ(published.count(uint64_t(hz) + 1778615), 1u) << hz << " Hz";
  EXPECT_EQ(e_.Call(PVR_END_SCAN), 0);
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

// The FX2 stick as the host brings it up (cold, then warm with its tuner and BDA children):
// the engine's adapter search over the host finds one stick-family adapter under the stick's
// number, holding the capture, BDA tuner and TV tuner filters.
TEST_F(EngineOnBoard, Fx2StickIsFoundWithItsChildrensFilters) {
  ASSERT_NO_FATAL_FAILURE(StartHost("pellwick.board"));
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_EQ(informer.GetAdapterArray(1, array.get()), 1);
  ASSERT_EQ(array->count, 1);
  graph::AdapterRecord& a = array->adapters[0];
  EXPECT_EQ(a.family, 1);
  EXPECT_EQ(a.uiNumber, 0x21234);
  for (int32_t type : {graph::kFilterTsCapture, graph::kFilterBdaTuner, graph::kFilterTvTuner}) {
    const graph::FilterRecord* r = informer.FindFilter(&a, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->uiNumber, 0x21234) << type;
  }
}

// The engine for the stick family records an Australian channel from the FX2 stick: pellbda
// tunes it with the 7 MHz width the machine's country ("Country", as the country tool writes
// it) gives, pellwick's capture carries it.
TEST_F(EngineOnBoard, Fx2StickRecordsAChannelThroughItsChildren) {
  ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", true)
                  .WriteString("Country", "Australia"));
  Start("pellwick.board");
  e_.Destroy();
  ASSERT_EQ(e_.Create(1u << 16), 0);
  ASSERT_EQ(e_.Set(kCountry, 61), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 1), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  RecordAndCompare(8, "dvb-mpeg2-sd-mp2.ts");
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

// The BDA-only DVB-T boards scan through the section reader: the CX88 card and the FX2 stick,
// which is a DVB-T stick (its EEPROM names its product, so the engine gives it the DVB-T
// stick's row, not its family's default ATSC stick). During the scan each carrier of the
// Australian band locks digitally and its channel table lists the services of its capture,
// which a DVB multiplex names in its SDT.
void EngineOnBoard::ScansTheServicesOfEachDvbTCarrier(const char* board, uint32_t family, uint32_t product) {
  ASSERT_TRUE(vantra::registry::RegKey(HKEY_LOCAL_MACHINE, "Software\\Velmo\\VantraHDTV", true)
                  .WriteString("Country", "Australia"));
  const std::map<int32_t, std::set<uint32_t>> services = {{6, {1}}, {8, {2064}}, {12, {1, 2}}};
  Start(board);
  e_.Destroy();
  ASSERT_EQ(e_.Create(family << 16), 0);
  const uint32_t caps = static_cast<uint32_t>(e_.GetInt(kCapabilities));
  EXPECT_NE(caps & graph::kCapTuneSpace, 0u);
  EXPECT_EQ(caps & graph::kCapQam, 0u);
  EXPECT_NE(e_.GetInt(kCapabilities2) & graph::kCap2BdaOnly, 0);
  ASSERT_EQ(e_.Set(kCountry, 61), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 1), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  ASSERT_EQ(e_.Call(PVR_BEGIN_SCAN), 0);
  graph::DeviceUseInfo use{};
  e_.Get(kDeviceUse, &use);
  ASSERT_EQ(use.count, 1);
  EXPECT_EQ(use.records[0].productId, product);
  EXPECT_EQ(Locked(5, 13), (std::set<int32_t>{6, 8, 12}));
  for (const auto& [ch, programmes] : services) {
    ASSERT_NE(Lock(ch) >> 16, 0) << ch;
    // The viewer's scan reads the table every 100 ms while it waits (30 s for DVB-T).
    auto table = std::make_unique<vantra::psi::VirtualChannelBlock>();
    std::set<uint32_t> listed;
    for (int round = 0; round < 100 && listed != programmes; ++round) {
      if (round) Sleep(100);
      *table = vantra::psi::VirtualChannelBlock{};
      e_.Get(0xA0000C00, table.get());
      listed.clear();
      for (uint32_t k = 0; k < std::min<uint32_t>(table->count, 100); ++k) listed.insert(table->entries[k].program_number);
    }
    EXPECT_EQ(listed, programmes) << "channel " << ch;
  }
  EXPECT_EQ(e_.Call(PVR_END_SCAN), 0);
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

TEST_F(EngineOnBoard, BdaOnlyCardScansTheServicesOfEachDvbTCarrier) {
  ScansTheServicesOfEachDvbTCarrier("cx88-dvbt-bda.board", 0, 88012);
}

TEST_F(EngineOnBoard, Fx2StickIsTheDvbTStickAndScansTheServicesOfEachCarrier) {
  ScansTheServicesOfEachDvbTCarrier("pellwick.board", 1, 10485);
}

TEST_F(EngineOnBoard, Bt878CardScansTheServicesOfEachDvbTCarrier) {
  ScansTheServicesOfEachDvbTCarrier("bt878-dvbt.board", 0, 10541);
}

// The hybrid card's analog road through the engine: the S-video jack (an NTSC player, as the
// board's description says) plays through the analog TV player, and a still of the picture
// on show has the capture's 640x480; the composite jack (PAL) after a switch to PAL gives
// 720x576. No box is shown.
TEST_F(EngineOnBoard, HybridCardShowsTheAnalogJacksThroughTheAnalogPlayer) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  constexpr uint32_t kTvFormat = 0xA0000403;
  Start("cx88-hybrid.board");
  ASSERT_EQ(e_.Call(PVR_SET_WINDOW, 0x1000), 0);
  struct Case {
    int32_t source, format;
    const char* size;
  } cases[] = {{SOURCE_SVHS, 0, "640,480"}, {SOURCE_VIDEO, 1, "720,576"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(e_.Set(kTvFormat, c.format), 0);
    ASSERT_EQ(e_.Call(PVR_SET_SOURCE, c.source), 0);
    ASSERT_EQ(e_.Call(PVR_PLAY), 0) << Boxes();
    const std::string shown = StillSize("analog" + std::to_string(c.source));
    ASSERT_FALSE(shown.empty()) << "no picture arrived";
    EXPECT_EQ(shown, std::string(c.size) + "\n");
    EXPECT_EQ(e_.Call(PVR_STOP), 0);
  }
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

// The BDA-only edition of the DVB-T card plays live through its own player: the network tuner
// the engine's tuner object placed is joined to the capture filter, and time-shift runs
// through the stream buffer's sink and source graphs: the buffer fills, a pause falls behind
// live, a seek goes back within the buffer, and time-shift goes off again; no box is shown.
TEST_F(EngineOnBoard, BdaOnlyCardPlaysLiveWithTimeShiftThroughTheStreamBuffer) {
  Start("cx88-dvbt-bda.board");
  constexpr uint32_t kIsPreview = 0xA0000F01, kPauseFolder = 0xA0000F03, kBdaPlayer = 0xA0000F06;
  constexpr uint32_t kStreamLength = 0xA0000600, kStreamPosition = 0xA0000604;
  ASSERT_NE(e_.GetInt(kCapabilities2) & graph::kCap2BdaOnly, 0);
  ASSERT_EQ(e_.Set(kCountry, 61), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 1), 0);
  std::string folder = (home_.path() / "shift").string();
  ASSERT_EQ(e_.SetPtr(kPauseFolder, folder.data()), 0);
  ASSERT_EQ(e_.Set(kIsPreview, 1), 0);
  ASSERT_EQ(e_.Call(PVR_SET_WINDOW, 0x1000), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  ASSERT_EQ(e_.Call(PVR_SET_CHANNEL, 8), 0);
  ASSERT_EQ(e_.Call(PVR_PLAY), 0) << Boxes();
  EXPECT_EQ(e_.Motion(), 1);
  EXPECT_EQ(e_.GetInt(kBdaPlayer), 1);
  EXPECT_EQ(e_.GetInt(kIsPreview), 1);
  int32_t program = 0;
  for (int i = 0; i < 500 && program == 0; ++i) {
    program = e_.GetInt(kProgramNumber, 0);
    if (!program) win::clock().sleep_ms(20);
  }
  EXPECT_NE(program, 0) << "the programme of the tuned carrier is found";
  int32_t length = 0;
  for (int i = 0; i < 500 && length < 2000; ++i) {
    length = e_.GetInt(kStreamLength, 0);
    if (length < 2000) win::clock().sleep_ms(20);
  }
  ASSERT_GE(length, 2000) << "the buffer fills while the carrier plays";
  const int32_t live = e_.GetInt(kStreamPosition, 1);
  EXPECT_LE(live, 0) << "playing at live, or just behind it";
  EXPECT_GE(live, -3000);

  ASSERT_EQ(e_.Call(PVR_PAUSE), 0);
  int32_t behind = 0;
  for (int i = 0; i < 500 && behind > -1000; ++i) {
    behind = e_.GetInt(kStreamPosition, 0);
    if (behind > -1000) win::clock().sleep_ms(20);
  }
  EXPECT_LE(behind, -1000) << "a pause falls behind live";
  ASSERT_EQ(e_.Call(PVR_PAUSE), 0);
  EXPECT_EQ(e_.Motion(), 1);
  // The buffered length counts from the last restart of the buffer (the start of the channel).
  for (int i = 0; i < 500 && (length = e_.GetInt(kStreamLength, 0)) < 2000; ++i) {
    e_.GetInt(kStreamPosition, 0);
    win::clock().sleep_ms(20);
  }
  ASSERT_GE(length, 2000);
  ASSERT_EQ(e_.Set(kStreamPosition, -length / 2), 0);
  const int32_t sought = e_.GetInt(kStreamPosition, 0);
  EXPECT_LT(sought, 0);
  EXPECT_GE(sought, -length - 1000) << "the seek stays within the buffer";

  ASSERT_EQ(e_.Set(kIsPreview, 0), 0);
  EXPECT_EQ(e_.GetInt(kIsPreview), 0);
  EXPECT_EQ(e_.GetInt(kBdaPlayer), 1) << "the same player, without time-shift";
  EXPECT_EQ(e_.Call(PVR_STOP), 0);
  EXPECT_EQ(e_.Motion(), 0);
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}

// What the driver's install role wrote into the registry store, read with the sqlite3 CLI:
// each device interface's link, the friendly name under its parameters and the UI number in
// the driver data of its device instance.
struct Installed {
  std::string name;
  uint32_t uiNumber = 0;
};
std::map<std::string, Installed> InstalledInterfaces(const std::filesystem::path& db) {
  const std::string sql =
      "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 UNION ALL "
      "SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
      "SELECT lower(p.path), lower(v.name), CASE WHEN v.type = 4 THEN hex(v.data) ELSE CAST(v.data AS TEXT) END "
      "FROM vals v JOIN p ON v.key = p.id "
      "WHERE lower(v.name) IN ('symboliclink', 'friendlyname', 'deviceinstance', 'driver', 'oskauinumber');";
  std::string out;
  EXPECT_EQ(vt::run("sqlite3 -separator '|' " + vt::shell_quote(db.string()) + " " + vt::shell_quote(sql), &out), 0);
  std::map<std::string, std::map<std::string, std::string>> keys;  // key path -> value name -> text
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    keys[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  const std::string machine = "hkey_local_machine\\system\\currentcontrolset\\";
  std::map<std::string, Installed> found;
  for (auto& [key, values] : keys) {
    if (!values.count("symboliclink")) continue;
    Installed i;
    auto params = keys.find(key + "\\device parameters");
    if (params != keys.end()) i.name = params->second["friendlyname"];
    std::string instance = values["deviceinstance"];
    for (auto& c : instance) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string driver = keys[machine + "enum\\" + instance]["driver"];
    std::string lowered = driver;
    for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string ui = keys[machine + "control\\class\\" + lowered + "\\driverdata"]["oskauinumber"];
    for (size_t k = 0; k + 1 < ui.size() && k < 8; k += 2)  // little-endian DWORD in hex
      i.uiNumber |= uint32_t(std::stoul(ui.substr(k, 2), nullptr, 16)) << (4 * k);
    std::string link = values["symboliclink"];
    for (auto& c : link) c = char(std::tolower(static_cast<unsigned char>(c)));
    found[link] = i;
  }
  return found;
}

// Adapters as the enumeration groups them: every filter's name, path and UI number are those
// the board's install wrote, the board is one adapter, and its UI number is its filters'.
class InstalledBoard : public EngineOnBoard, public ::testing::WithParamInterface<const char*> {};

TEST_P(InstalledBoard, AdapterIsWhatTheDriversInstallWrote) {
  if (!vt::have_program("sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  ASSERT_NO_FATAL_FAILURE(StartHost(GetParam()));
  const auto installed = InstalledInterfaces(home_.path() / "registry.db");
  ASSERT_FALSE(installed.empty());
  auto adapters = std::make_unique<graph::AdapterArray>();
  graph::CKsInformer informer;
  ASSERT_EQ(informer.GetAdapterArray(0, adapters.get()), 1);
  const graph::AdapterRecord& a = adapters->adapters[0];
  ASSERT_GT(a.filterCount, 0);
  EXPECT_NE(a.uiNumber, 0);
  for (int f = 0; f < a.filterCount; ++f) {
    const graph::FilterRecord& r = a.filters[f];
    std::string path(r.devicePath, strnlen(r.devicePath, sizeof r.devicePath));
    for (auto& c : path) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto it = installed.find(path);
    ASSERT_NE(it, installed.end()) << path;
    EXPECT_EQ(std::string(r.friendlyName, strnlen(r.friendlyName, sizeof r.friendlyName)), it->second.name);
    EXPECT_EQ(uint32_t(r.uiNumber), it->second.uiNumber) << r.friendlyName;
    EXPECT_EQ(r.uiNumber, a.uiNumber);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, InstalledBoard, ::testing::Values("cx88-dvbt.board", "cx88-atsc.board", "cx88-hybrid.board"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(5, n.find('.') - 5);
                         });

}  // namespace

// A recording handed over while live TV plays, as the viewer's second start does: the live
// player gives way to the file player, which shows the file's picture; back to live and the
// same file again, several rounds. The live player used to be deleted with its graph running:
// its renderer left first while the decoder went on decoding into the renderer's accelerator,
// which crashed the process within a few rounds.
TEST_F(EngineOnBoard, ARecordingHandedOverWhileLivePlaysShowsItsPictureEveryRound) {
  if (!vt::have_program("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  constexpr uint32_t kDxva = 0xA0000419;
  Start("cx88-dvbt.board");
  ASSERT_EQ(e_.Set(kCountry, 61), 0);
  ASSERT_EQ(e_.Set(kSignalType, 1), 0);
  ASSERT_EQ(e_.Set(kTunerMode, 1), 0);
  e_.Set(kDxva, 1);
  ASSERT_EQ(e_.Call(PVR_SET_WINDOW, 0x1000), 0);
  ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
  ASSERT_EQ(e_.Call(PVR_SET_CHANNEL, 6), 0);
  // About 18 s, so that the recording holds an intra picture of the looped capture wherever it
  // starts (they are 8 s apart).
  const std::string file = (home_.path() / "handed.tp").string();
  PvrRecordArgs record{file.c_str(), 0};
  ASSERT_EQ(e_.Call(PVR_PLAY_AND_RECORD, reinterpret_cast<intptr_t>(&record)), 0) << Boxes();
  std::error_code ec;
  // The capture plays at its own pace: a loaded machine may take longer than the 18 s.
  for (int i = 0; i < 3000 && std::filesystem::file_size(file, ec) < 188u * 20000; ++i) win::clock().sleep_ms(20);
  ASSERT_EQ(e_.Call(PVR_STOP), 0);
  ASSERT_GE(std::filesystem::file_size(file, ec), 188u * 20000);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(e_.Call(PVR_SET_SOURCE, SOURCE_TUNER), 0);
    ASSERT_EQ(e_.Call(PVR_SET_CHANNEL, 6), 0);
    ASSERT_EQ(e_.Call(PVR_PLAY), 0) << Boxes();
    ASSERT_FALSE(StillSize("live" + std::to_string(round)).empty()) << "no live picture";
    char name[256] = {};
    std::snprintf(name, sizeof name, "%s", file.c_str());
    ASSERT_EQ(e_.Call(PVR_PLAY_FILE, reinterpret_cast<intptr_t>(name)), 0) << Boxes();
    const std::string shown = StillSize("file" + std::to_string(round));
    EXPECT_EQ(shown.substr(0, 9), "1920,1080") << "no picture of the file: " << shown;
  }
  EXPECT_EQ(e_.Call(PVR_STOP), 0);
  EXPECT_TRUE(boxes_.empty()) << Boxes();
}
