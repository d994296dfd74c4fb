// The T-DMB player: the channel table of the group mask, the ensemble's service table from the
// registry and the frequency value each service sends to the tuner, on a graph whose capture
// is a test source, and on the simulated T-DMB board through its tuner and capture drivers (the
// scanner's table also against what an outside DAB receiver reads from the carrier's ETI-NI).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <cstring>
#include <string_view>
#include <vector>

#include "dmb_board.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "players/dmb_player.h"
#include "players/dmb_scanner.h"
#include "players/ts_file_player.h"
#include "tdmb/board_checks.h"
#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "ks/proxy.h"
#include "tdmb/fake_tuner.h"
#include "registry/registry.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

namespace vt = vantra::testing;
using players::CDmbPlayer;

TEST(DmbChannelTable, GroupsAddThreeEnsemblesEach) {
  struct Case {
    uint32_t mask;
    int max;
    std::vector<uint32_t> kHz;  // channels 1..max
  };
  const Case cases[] = {
      {0x1, 3, {175280, 177008, 178736}},
      {0x5, 6, {175280, 177008, 178736, 187280, 189008, 190736}},
      {0x40, 3, {211280, 213008, 214736}},
      {0x80, 0, {}},  // bits above the seven groups select nothing
  };
  for (const Case& c : cases) {
    auto t = players::BuildDmbChannelTable(c.mask);
    EXPECT_EQ(t.maximum, c.max) << c.mask;
    EXPECT_EQ(t.minimum, c.max ? 1 : 0);
    for (int i = 0; i < c.max; ++i) EXPECT_EQ(t.kHz[i + 1], c.kHz[i]) << c.mask << " " << i;
  }
  EXPECT_EQ(players::BuildDmbChannelTable(0x7F).maximum, 21);
}

struct Tuned {
  std::vector<uint32_t> values;
  int32_t signal = (7 << 16) | 85;
  static int32_t Call(void* context, int32_t command, void* value) {
    auto* t = static_cast<Tuned*>(context);
    if (command == 0) t->values.push_back(*static_cast<uint32_t*>(value));
    if (command == 1) *static_cast<int32_t*>(value) = t->signal;
    return 0;
  }
};

void WriteServices(const char* name, std::initializer_list<std::array<int, 3>> services) {
  vantra::psi::VirtualChannelBlock b{};
  for (const auto& s : services) {
    auto& e = b.entries[b.count++];
    e.program_number = uint16_t(s[0]);
    e.service_type = uint8_t(s[1]);
    e.source_id = uint16_t(s[2]);  // the sub-channel id
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&b), sizeof b), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The build's plug-ins registered for this test's home.
void RegisterPlugins() {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) + " >/dev/null 2>&1"),
            0);
}

class DmbPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegisterPlugins());
    players::DmbTunerCallback cb{&Tuned::Call, &tuned_};
    ASSERT_EQ(p_.SetInfo(players::kDmbTunerCallback, &cb), 0);
    uint32_t groups = 0x7F;
    p_.SetInfo(players::kDmbChannelGroups, &groups);
    p_.SetErrorSink([this](const char* t) { errors_.push_back(t); });
    p_.SetPlayMode(0);  // no preview, no recording: capture, tee, time shift and recorder only
    p_.SetSourceFilter(dshow::test::PushSource::Create().get());
  }
  void Set(uint32_t id, uint32_t v) { p_.SetInfo(id, &v); }
  vt::TempHome home_;
  Tuned tuned_;
  CDmbPlayer p_{0, 0};
  std::vector<std::string> errors_;
};

TEST_F(DmbPlayerTest, ServicesTuneBasePlusSubChannel) {
  WriteServices("DMBRf007SubChannels", {{{1, 2, 3}}, {{2, 3, 5}}, {{3, 2, 7}}, {{4, 3, 9}}});
  ASSERT_EQ(p_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  Set(0xA0000B0C, 0);  // the pending programme: the default
  Set(0xA0000B0F, 7);
  EXPECT_EQ(p_.BaseFrequency(), 187280000u);
  EXPECT_EQ(p_.Services().count, 4u);
  // Programme 0 is the last video service of the ensemble.
  EXPECT_EQ(p_.CurrentProgram(), 3u);
  ASSERT_EQ(tuned_.values.size(), 1u);
  EXPECT_EQ(tuned_.values.back(), 187280007u);
  EXPECT_EQ(p_.ServiceType(), 2);
  // An audio service: base + sub-channel + 500.
  Set(players::kPropProgramNumber, 2);
  EXPECT_EQ(tuned_.values.back(), 187280505u);
  EXPECT_EQ(p_.ServiceType(), 3);
  int32_t v = 0;
  p_.GetInfo(0xA000050C, &v);
  EXPECT_EQ(v, 187280505);
  // A programme the ensemble does not have changes nothing.
  Set(players::kPropProgramNumber, 9);
  EXPECT_EQ(tuned_.values.size(), 2u);
  // A service code: type << 16 | sub-channel id.
  Set(players::kDmbServiceCode, (2u << 16) | 11);
  EXPECT_EQ(tuned_.values.back(), 187280011u);
  // The tuner's answers.
  struct Get {
    uint32_t id;
    int32_t want;
  };
  for (const Get& g : {Get{0xA0000504, 4}, Get{0xA0000505, 1}, Get{0xA0000506, 21}, Get{0xA000050B, 1},
                       Get{0xA0000508, 85}, Get{0xA0000507, 7}}) {
    v = -1;
    EXPECT_EQ(p_.GetInfo(g.id, &v), 0);
    EXPECT_EQ(v, g.want) << std::hex << g.id;
  }
  EXPECT_EQ(p_.Stop(), 0);
}

TEST_F(DmbPlayerTest, AirTableFallbackAndChannelsOutsideTheTable) {
  WriteServices("AirRf008SubChannels", {{{5, 3, 2}}});
  ASSERT_EQ(p_.Render(), 0);
  Set(0xA0000B0C, 5);
  Set(0xA0000B0F, 8);
  EXPECT_EQ(p_.BaseFrequency(), 189008000u);
  ASSERT_EQ(tuned_.values.size(), 1u);
  EXPECT_EQ(tuned_.values.back(), 189008502u);
  // Channel 22 and above: no base, no table read, nothing tuned.
  Set(0xA0000B0F, 22);
  EXPECT_EQ(p_.BaseFrequency(), 0u);
  EXPECT_EQ(tuned_.values.size(), 1u);
  // A table of the wrong size is not taken.
  HKEY key = nullptr;
  RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                 nullptr);
  const uint8_t junk[10] = {200};
  RegSetValueEx(key, "DmbRf009SubChannels", 0, REG_BINARY, junk, sizeof junk);
  RegCloseKey(key);
  Set(0xA0000B0F, 9);
  EXPECT_EQ(p_.Services().count, 1u);  // still channel 8's
  EXPECT_EQ(tuned_.values.size(), 1u);
  p_.Stop();
}

CLSID ClassOf(IBaseFilter* f) {
  CLSID c{};
  if (f) f->GetClassID(&c);
  return c;
}

// A video service with preview: the parser behind the time shift, the DMB video decoder and
// the renderer the VMR flag picks; a new flag swaps the renderer of the rendered graph, which
// then shows the service's pictures.
TEST_F(DmbPlayerTest, VideoServiceRenderersFollowTheVmrFlag) {
  vt::TempDir dir;
  const std::string file = tdmb::testing::WriteServiceFile(dir.path(), 2.0, "dmb.ts");
  ASSERT_FALSE(file.empty());
  dshow::test::PushSource* src = nullptr;
  auto source = dshow::test::PushSource::Create(&src);
  ASSERT_TRUE(src->SetFile(file));
  src->SetSizes({188 * 32});
  WriteServices("DMBRf007SubChannels", {{{1, 2, 3}}, {{2, 3, 5}}});
  p_.SetSourceFilter(source.get());
  p_.SetPlayMode(players::kModePreview);
  Set(0xA0000217, 1);
  ASSERT_EQ(p_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  EXPECT_EQ(ClassOf(p_.VideoRendererFilter()), CLSID_VideoRendererDefault);
  Set(0xA0000217, 1);  // the same flag changes nothing
  EXPECT_EQ(ClassOf(p_.VideoRendererFilter()), CLSID_VideoRendererDefault);
  Set(0xA0000217, 0);
  IBaseFilter* renderer = p_.VideoRendererFilter();
  ASSERT_NE(renderer, nullptr);
  // This system's overlay mixer draws the picture itself; behind one with an output the old
  // renderer would be the last filter.
  const CLSID c = ClassOf(renderer);
  EXPECT_TRUE(c == CLSID_OverlayMixer || c == CLSID_VideoRenderer);

  // The capture's bytes flow only once the graph runs (the live time shift drops what arrives
  // while it is paused); tuning the video service starts the graph.
  src->Gate(true);
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);  // the video service, programme 1
  EXPECT_EQ(p_.ServiceType(), 2);
  auto* video = dynamic_cast<dshow::SoftwareVideo*>(renderer);
  ASSERT_NE(video, nullptr);
  std::mutex mu;
  size_t pictures = 0;
  int width = 0, height = 0;
  video->SetPictureTap([&](const dshow::RawPicture& pic) {
    std::lock_guard g(mu);
    ++pictures;
    width = pic.width;
    height = std::abs(pic.height);
  });
  ComPtr<IGraphBuilder> g;
  p_.GetGraph(g.put());
  ASSERT_EQ(p_.Run(), 0);
  src->Gate(false);
  EXPECT_TRUE(vt::poll_until([&] {
    std::lock_guard l(mu);
    return pictures >= 5;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
  }

  // A move to an audio service keeps the time shift, puts the MUSICAM decoder in place of the
  // parser and decoders, and gives the new audio renderer the mute (then the level) back.
  IBaseFilter* timeShift = nullptr;
  ASSERT_EQ(g->FindFilterByName(u"Velmo TimeShift", &timeShift), S_OK);
  Set(0xA0000300, 9);
  Set(0xA0000308, 1);
  Set(players::kPropProgramNumber, 2);
  EXPECT_EQ(p_.ServiceType(), 3);
  EXPECT_EQ(p_.ParserFilter(), nullptr);
  EXPECT_EQ(p_.VideoRendererFilter(), nullptr);
  IBaseFilter* again = nullptr;
  ASSERT_EQ(g->FindFilterByName(u"Velmo TimeShift", &again), S_OK);
  EXPECT_EQ(again, timeShift);
  again->Release();
  timeShift->Release();
  auto audio = ComPtr<IBaseFilter>(p_.AudioRendererFilter()).as<IBasicAudio>();
  ASSERT_TRUE(audio);
  LONG volume = 1;
  EXPECT_EQ(audio->get_Volume(&volume), S_OK);
  EXPECT_EQ(volume, -10000);
  Set(0xA0000308, 0);
  EXPECT_EQ(audio->get_Volume(&volume), S_OK);
  EXPECT_EQ(volume, -600);  // level 9
  EXPECT_EQ(p_.Stop(), 0);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

}  // namespace

// ---- the ensemble scanner ----

namespace {

using tdmb::testing::FakeTuner;

void FillFic(tdmb::testing::FicRecord& r, std::initializer_list<std::array<int, 3>> services) {
  r = {};
  r.ensembleId = 0x2345;
  std::strcpy(r.label, "Ensemble");
  for (const auto& s : services) {
    auto& e = r.services[r.serviceCount++];
    e.componentCount = 2;
    std::snprintf(e.label, sizeof e.label, "S%d", r.serviceCount);
    e.transportMode[0] = uint8_t(s[0]);  // type code of the service's first component
    e.transportMode[1] = 2;
    e.subChannelId[0] = uint8_t(s[1]);
    e.subChannelId[1] = uint8_t(s[2]);
  }
}

TEST(DmbScannerTable, VideoAndAudioServicesNumberedInListOrder) {
  tdmb::testing::FicRecord r;
  FillFic(r, {{{1, 4, 9}}, {{2, 5, 9}}, {{0, 6, 9}}, {{3, 7, 9}}, {{1, 8, 9}}});
  uint8_t bytes[504];
  std::memcpy(bytes, &r, sizeof bytes);
  vantra::psi::VirtualChannelBlock t{};
  players::ConvertFicToChannels(bytes, 7, t);
  ASSERT_EQ(t.count, 3u);
  EXPECT_EQ(t.transport_stream_id, 0x2345);
  EXPECT_STREQ(t.network_name, "Ensemble");
  const int type[] = {2, 3, 2}, sub[] = {4, 6, 8};
  for (int i = 0; i < 3; ++i) {
    const auto& e = t.entries[i];
    EXPECT_EQ(e.major, 7);
    EXPECT_EQ(e.minor, i + 1);
    EXPECT_EQ(e.program_number, i + 1);
    EXPECT_EQ(e.service_type, type[i]);
    EXPECT_EQ(e.source_id, sub[i]);
    EXPECT_EQ(e.num_elements, 2);
    EXPECT_EQ(e.stream_type[1], 6);
    EXPECT_EQ(e.elementary_pid[1], 9);
  }
  EXPECT_STREQ(t.entries[1].name, "S3");
  // A component count past the arrays is cut to them.
  r.services[0].componentCount = 200;
  std::memcpy(bytes, &r, sizeof bytes);
  players::ConvertFicToChannels(bytes, 7, t);
  EXPECT_EQ(t.entries[0].num_elements, 12);
}

TEST(DmbScanner, LockedSignalPostsTheServicesAndStopJoins) {
  vt::TempHome home;
  auto* tuner = new FakeTuner;
  ComPtr<IBaseFilter> ref(tuner);
  FillFic(tuner->fic, {{{1, 4, 9}}, {{0, 6, 9}}});
  players::CDmbScanner s(0, 0);
  s.SetTunerFilter(ref.get());
  uint32_t groups = 0x1;
  s.SetInfo(players::kDmbChannelGroups, &groups);
  ASSERT_EQ(s.Render(), 0);
  int32_t v = 0;
  s.GetInfo(0xA0000508, &v);  // nothing tuned yet: no read
  EXPECT_EQ(tuner->signalReads, 0);
  uint32_t rf = 2;
  s.SetInfo(0xA0000B0F, &rf);
  EXPECT_EQ(tuner->tuned, std::vector<uint32_t>{177008000});
  ASSERT_EQ(s.Run(), 0);
  ASSERT_EQ(s.GetInfo(0xA0000508, &v), 0);
  EXPECT_EQ(v, 80);
  s.GetInfo(0xA0000507, &v);
  EXPECT_EQ(v, 12);
  auto table = std::make_unique<vantra::psi::VirtualChannelBlock>();
  EXPECT_TRUE(vt::poll_until([&] {
    s.GetInfo(players::kPropVirtualChannelInfo, table.get());
    return table->count == 2;
  }));
  EXPECT_EQ(table->entries[1].service_type, 3);
  EXPECT_EQ(table->entries[1].source_id, 6);
  EXPECT_EQ(table->entries[0].major, 2);
  // A channel change clears what was read.
  rf = 3;
  s.SetInfo(0xA0000B0F, &rf);
  s.GetInfo(players::kPropVirtualChannelInfo, table.get());
  EXPECT_EQ(table->count, 0u);
  // RF 22 and above is kept but not tuned.
  rf = 22;
  s.SetInfo(0xA0000B0F, &rf);
  EXPECT_EQ(tuner->tuned.size(), 2u);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_FALSE(s.WorkerRunning());
}

}  // namespace

// ---- the player on the simulated T-DMB board ----

namespace {

using tdmb::testing::BoardEnsemble;
using tdmb::testing::SoundDistance;

// What a recording holds: its packets, those with a PCR, and the time they carry.
struct RecordedStream {
  size_t packets = 0, pcrs = 0;
  double seconds = 0;  // what the packets hold: the sub-channel carries eight each 24 ms frame
};

class DmbBoardPlayer : public ::testing::Test {
 protected:
  static constexpr uint32_t kBaseHz = 187280000;  // RF channel 7 of the table

  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_NO_FATAL_FAILURE(RegisterPlugins());
    ASSERT_TRUE(source_.Make(dir_.path(), board_.rf, kBaseHz));
    ASSERT_TRUE(board_.Start());
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    WriteServices("DMBRf007SubChannels", {{{1, 2, BoardEnsemble::kVideoSubchannel}}, {{2, 3, BoardEnsemble::kAudioSubchannel}}});
  }
  void TearDown() override { player_.Stop(); }
  // The adapter record the engine hands the player: the board as the engine's adapter search
  // finds it by its filters' names, the EEPROM's product number picking the T-DMB model row.
  graph::AdapterRecord Adapter() {
    auto old = graph::CKsInformer::SetProductNumberReader([](const graph::AdapterRecord&) { return 10551u; });
    auto array = std::make_unique<graph::AdapterArray>();
    graph::CKsInformer informer;
    EXPECT_EQ(informer.GetAdapterArray(3, array.get()), 1);
    graph::CKsInformer::SetProductNumberReader(old);
    EXPECT_EQ(array->count, 1);
    const graph::AdapterRecord a = array->adapters[0];
    EXPECT_EQ(a.uiNumber, int32_t(dmbboard::kUiNumber));
    EXPECT_TRUE(a.capabilities & graph::kCapTdmb);
    EXPECT_NE(informer.FindFilter(&array->adapters[0], graph::kFilterTvTuner), nullptr);
    EXPECT_NE(informer.FindFilter(&array->adapters[0], graph::kFilterTsCapture), nullptr);
    return a;
  }
  void Set(uint32_t id, uint32_t v) { player_.SetInfo(id, &v); }
  // The preview rendered through the software picture renderer, whose pictures a test sees
  // (null when the graph was not built).
  dshow::SoftwareVideo* RenderSeenPreview() {
    player_.SetPlayMode(players::kModePreview);
    Set(0xA0000217, 1);
    EXPECT_EQ(player_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
    return dynamic_cast<dshow::SoftwareVideo*>(player_.VideoRendererFilter());
  }
  // Records 5 s beside the preview on the running graph into `name` and checks the file holds
  // the whole time but its first second; what it holds.
  RecordedStream RecordFiveSeconds(const char* name);
  // The player on the board: its adapter record, every channel group, errors kept.
  void UseBoard() {
    auto record = Adapter();
    ASSERT_EQ(player_.SetInfo(0xA0000219, &record), 0);
    uint32_t groups = 0x7F;
    player_.SetInfo(players::kDmbChannelGroups, &groups);
    player_.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  }

  vt::TempHome home_;
  vt::TempDir dir_;
  BoardEnsemble source_;
  dmbboard::DmbBoard board_{true};
  tdmb::testing::AudioRecorders sound_;
  CDmbPlayer player_{0, 0};
  std::vector<std::string> errors_;
};

// A video service tuned on the board plays through the time shift, the parser, the DMB video
// decoder and the DMB audio filter: its pictures are the source's pictures and its sound the
// source's sound; a move to the audio service plays the MUSICAM programme; a removed board
// ends the stream.
TEST_F(DmbBoardPlayer, ServicesOfTheEnsemblePlayFromTheBoard) {
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  auto* video = RenderSeenPreview();
  ASSERT_NE(video, nullptr);
  tdmb::testing::ShownPictures shown(*video, source_);
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);  // the video service, programme 1: base + its sub-channel
  EXPECT_EQ(player_.FrequencyValue(), kBaseHz + BoardEnsemble::kVideoSubchannel);
  EXPECT_EQ(board_.demod.subchannel(), BoardEnsemble::kVideoSubchannel);
  EXPECT_TRUE(board_.demod.dmb_path());
  ASSERT_EQ(player_.Run(), 0);
  shown.ExpectSourcePictures(20);
  auto dmbSound = sound_.Last();
  ASSERT_TRUE(dmbSound);
  // One second of the sound from the first 0.1 s on: the 2 s service loops on air, and the
  // sound past its loop point does not follow the looping source sample for sample, so a
  // slow machine that collects more than one loop before the check compares only the first.
  constexpr size_t kFrom = 9600, kCompared = 96000;
  EXPECT_TRUE(
      vt::poll_until([&] { return dmbSound->Pcm().size() >= kFrom + kCompared; }, std::chrono::milliseconds(10), 6000));
  EXPECT_EQ(dmbSound->Rate(), 48000u);
  EXPECT_LE(SoundDistance(dmbSound->Pcm(), kFrom, source_.sound, kCompared), 1)
      << "the service's sound differs from the source's";

  // The audio service: base + its sub-channel + 500, the DAB path, the MUSICAM programme.
  Set(players::kPropProgramNumber, 2);
  EXPECT_EQ(player_.ServiceType(), 3);
  EXPECT_EQ(board_.demod.subchannel(), BoardEnsemble::kAudioSubchannel);
  EXPECT_FALSE(board_.demod.dmb_path());
  auto dabSound = sound_.Last();
  ASSERT_TRUE(dabSound);
  ASSERT_NE(dabSound, dmbSound);
  EXPECT_TRUE(vt::poll_until([&] { return dabSound->Pcm().size() >= 3 * 2 * 48000; }, std::chrono::milliseconds(10), 6000));
  EXPECT_EQ(dabSound->Rate(), 48000u);
  // Past the first half second (the buffered video service's bytes read as audio), nearly all
  // of it is the programme's sound.
  EXPECT_GE(tdmb::testing::SoundMatch(dabSound->Pcm(), 48000, source_.programme), 0.9)
      << "the DAB service's sound differs from the programme's";

  // The board goes: the capture ends and no more sound arrives.
  ASSERT_EQ(board_.Unplug(), STATUS_SUCCESS);
  size_t last = dabSound->Pcm().size();
  EXPECT_TRUE(vt::poll_until(
      [&] {
        const size_t now = dabSound->Pcm().size();
        return std::exchange(last, now) == now;
      },
      std::chrono::milliseconds(500), 12))
      << "the sound goes on after the board went";
  EXPECT_EQ(player_.Stop(), 0);
}

// The seconds a recording of `recorded` seconds holds at least: all but the first second.
// Under the thread sanitizer the whole path runs far slower than the stream, so there the
// recording is only checked to run (and for races).
double LeastRecorded(double recorded) {
#if defined(__SANITIZE_THREAD__)
  (void)recorded;
  return 1.0;
#else
  return recorded - 1.0;
#endif
}

// The packets of a recording and how many carry a PCR. The capture's buffers do not end on
// packet boundaries and the recorder's first write may start on a payload byte that looks
// like a sync byte, so the packets are counted from the first offset where sync bytes follow
// each other.
RecordedStream ReadRecording(const std::vector<uint8_t>& bytes) {
  RecordedStream r;
  size_t first = 0;
  while (first < 188 && !(first + 3 * 188 < bytes.size() && bytes[first] == 0x47 && bytes[first + 188] == 0x47 &&
                          bytes[first + 2 * 188] == 0x47))
    ++first;
  for (size_t at = first; at + 188 <= bytes.size(); at += 188) {
    const uint8_t* p = bytes.data() + at;
    if (p[0] != 0x47) continue;
    ++r.packets;
    if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) ++r.pcrs;
  }
  r.seconds = double(r.packets) / 8 * 0.024;
  return r;
}

RecordedStream DmbBoardPlayer::RecordFiveSeconds(const char* name) {
  const std::string file = (dir_.path() / name).string();
  player_.SetRecordFile(players::kModeRecordFile, file.c_str());
  player_.SetPlayMode(players::kModePreview | players::kModeRecordFile);
  EXPECT_EQ(player_.Run(), 0) << (errors_.empty() ? "" : errors_.back());
  const int64_t started = win::clock().now();
  Sleep(5000);
  uint32_t off = 0;
  player_.SetInfo(0xA0000803, &off);
  const double recorded = double(win::clock().now() - started) / 1e7;
  const RecordedStream got = ReadRecording(vt::read_file(file));
  EXPECT_GE(got.seconds, LeastRecorded(recorded)) << got.packets << " packets in " << recorded << " s of recording";
  return got;
}

// A channel change between two carriers of the same ensemble (the graph stopped and run
// again), then a recording on the running graph: the file holds the whole time recorded.
// After the restart the parser's first frames are parsed well after the run began (the
// stream's description comes again first); stamped from when a pin took them rather than from
// their arrival, they ran ahead of the clock, the renderers held them, the parser's frame
// queues filled, and the capture thread, which waits in the parser for those queues before
// the tee hands the sample to the recorder, stopped feeding the recorder.
TEST_F(DmbBoardPlayer, ARecordingAfterAChannelChangeHoldsTheWholeTime) {
  constexpr uint32_t kSecondHz = 189008000;  // RF channel 8: the same ensemble again
  {
    const hw::Carrier* first = board_.rf.find(kBaseHz, 1000);
    ASSERT_NE(first, nullptr);
    hw::Carrier second = *first;
    second.freq_hz = kSecondHz;
    board_.rf.add(second);
  }
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  WriteServices("DMBRf008SubChannels", {{{1, 2, BoardEnsemble::kVideoSubchannel}}, {{2, 3, BoardEnsemble::kAudioSubchannel}}});
  player_.SetPlayMode(players::kModePreview);
  ASSERT_EQ(player_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);
  ASSERT_EQ(player_.Run(), 0);
  Sleep(1500);
  Set(0xA0000B0F, 8);
  EXPECT_EQ(player_.FrequencyValue(), kSecondHz + BoardEnsemble::kVideoSubchannel);
  Sleep(1000);

  const RecordedStream got = RecordFiveSeconds("after-change.ts");
  EXPECT_GE(got.pcrs, size_t(got.seconds * 5)) << "the service's clock is missing from the recording";
  EXPECT_EQ(player_.Stop(), 0);
}

// A preview slower than the stream (its renderer takes a picture each 200 ms, a third of the
// service's pace) beside a recording: the parser's queues fill, and the capture's thread, which
// hands each sample to the preview before the recorder, is held only a bounded time; the
// preview drops pictures, the recording holds the whole time.
TEST_F(DmbBoardPlayer, ARecordingBesideASlowPreviewHoldsTheWholeTime) {
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  auto* video = RenderSeenPreview();
  ASSERT_NE(video, nullptr);
  std::atomic<size_t> pictures{0};
  video->SetPictureTap([&](const dshow::RawPicture&) {
    ++pictures;
    Sleep(200);
  });
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);
  ASSERT_EQ(player_.Run(), 0);
  ASSERT_TRUE(vt::poll_until([&] { return pictures >= 3; }, std::chrono::milliseconds(50), 200));
  Sleep(2000);  // the queues fill behind the slow pictures

  RecordFiveSeconds("beside-slow.ts");
  EXPECT_EQ(player_.Stop(), 0);
}

// Time shift on the video service, asked for before the first tune as the engine does: a
// pause falls behind live, and after the resume the service plays on (its sound goes on
// coming) from behind live rather than at live. The ring flushes the graph behind it at the
// pause, and the reads after the resume come in large blocks.
TEST_F(DmbBoardPlayer, APauseUnderTimeShiftResumesBehindLive) {
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  player_.SetTimeShiftFolder((dir_.path() / "shift").string());
  Set(players::kTsOn, 1);
  player_.SetPlayMode(players::kModePreview);
  ASSERT_EQ(player_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);
  ASSERT_EQ(player_.Run(), 0);
  auto get = [&](uint32_t id) {
    int32_t v = 0;
    player_.GetPositionInfo(id, &v);
    return v;
  };
  int32_t on = 0;
  player_.GetInfo(players::kTsOn, &on);
  EXPECT_EQ(on, 1) << "the ring is on";
  ASSERT_TRUE(vt::poll_until([&] { return get(players::kPosStreamLength) >= 1500; }, std::chrono::milliseconds(50), 100));
  auto sound = sound_.Last();
  ASSERT_TRUE(sound);

  ASSERT_EQ(player_.Pause(), 0);
  Sleep(5000);
  EXPECT_LE(get(players::kPosStreamPosition), -4000) << "a pause falls behind live";
  ASSERT_EQ(player_.Pause(), 0);
  const size_t resumedAt = sound->Pcm().size();
  // Behind live all the while (the ring reads ahead of what is shown by the parser's queues,
  // a second or two), and the sound goes on once the stream's description came again.
  int32_t nearest = INT32_MIN;
  for (int i = 0; i < 8; ++i) {
    Sleep(400);
    nearest = std::max(nearest, get(players::kPosStreamPosition));
  }
  EXPECT_LE(nearest, -1000) << "the playback ran back to live";
  EXPECT_GE(sound->Pcm().size(), resumedAt + 48000 * 2) << "the sound stopped at the pause";
  EXPECT_EQ(player_.Stop(), 0);
}

// Time shift: after a pause the position the player reports (the ring's read point behind
// its live end) is how far the picture is behind the live picture. The ring keeps to the
// service's clock when it reads behind live; without the clock's PID it read as fast as the
// parser's queues took, and its position ran a second or two ahead of what was shown. This
// service's PCRs lie about a ring block apart and the blocks start inside packets, so some
// blocks seemed to carry none: each of those went at once and put the position a block (half
// a second) nearer live, one at every resume and more now and then on a loaded machine. The
// position moves in whole blocks, as the ring reads them and its live end grows by them.
TEST_F(DmbBoardPlayer, APausedPositionIsHowFarThePictureIsBehindLive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer slows the decoders below the stream's pace";
#endif
  // RF channel 8 carries a 12 s service, no picture again within the pause's delay, its
  // packets at the pace of its clock (the ring's byte rate is then its clock's).
  constexpr uint32_t kLongHz = 189008000;
  constexpr int kFps = 15;
  BoardEnsemble longer;
  const auto sub = dir_.path() / "long";
  std::filesystem::create_directories(sub);
  ASSERT_TRUE(longer.Make(sub, board_.rf, kLongHz, 12.0, true));
  const long pictures = long(longer.pictures.size() / BoardEnsemble::kPictureBytes);
  ASSERT_EQ(pictures, 12 * kFps);
  WriteServices("DMBRf008SubChannels", {{{1, 2, BoardEnsemble::kVideoSubchannel}}, {{2, 3, BoardEnsemble::kAudioSubchannel}}});
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  player_.SetTimeShiftFolder((dir_.path() / "shift").string());
  Set(players::kTsOn, 1);
  auto* video = RenderSeenPreview();
  ASSERT_NE(video, nullptr);
  // Each shown picture: when, and which of the service's.
  std::mutex m;
  std::pair<int64_t, long> last{0, -1};
  size_t count = 0;
  video->SetPictureTap([&](const dshow::RawPicture& pic) {
    const long found = longer.Match(pic);
    if (found < 0) return;
    std::lock_guard g(m);
    last = {win::clock().now(), found};
    ++count;
  });
  const auto lastShown = [&] {
    std::lock_guard g(m);
    return last;
  };
  const auto get = [&](uint32_t id) {
    int32_t v = 0;
    player_.GetPositionInfo(id, &v);
    return v;
  };
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 8);
  ASSERT_EQ(player_.Run(), 0);
  ASSERT_TRUE(vt::poll_until(
      [&] {
        std::lock_guard g(m);
        return count >= 30 && get(players::kPosStreamLength) >= 1500;
      },
      std::chrono::milliseconds(50), 200));
  const auto live = lastShown();  // the live pictures' pace from here on

  ASSERT_EQ(player_.Pause(), 0);
  Sleep(4000);
  const double paused = -get(players::kPosStreamPosition) / 1000.0;  // how long live went on
  EXPECT_GT(paused, 3.0) << "the paused position";
  ASSERT_EQ(player_.Pause(), 0);
  Sleep(3000);  // the parser's queues fill behind the ring's reads
  constexpr double kBlock = 32640.0 / 61200;  // one of the ring's blocks of this service, s
  int nearer = 0;  // reads nearer live than the block just read puts it
  for (int i = 0; i < 5; ++i) {
    Sleep(400);
    const double position = -get(players::kPosStreamPosition) / 1000.0;
    const auto [at, index] = lastShown();
    const double liveIndex = double(live.second) + double(at - live.first) / 1e7 * kFps;
    const double behind = std::fmod(std::fmod(liveIndex - double(index), double(pictures)) + pictures, double(pictures)) / kFps;
    EXPECT_GT(behind, 3.0) << "the pause's delay";
    // Playing on from where the pause left it, at the service's pace: the block just read
    // nearer live, the ring's next block not yet stored further behind. A capture sample
    // that comes late on a loaded machine leaves the live end a block short for a moment.
    nearer += position < paused - kBlock - 0.25;
    EXPECT_GE(position, paused - 2 * kBlock - 0.25) << "the read point ran ahead of the service's clock";
    EXPECT_LE(position, paused + 0.25) << "the read point fell behind the service's clock";
    // The picture: within a block of the position and the live and resumed pictures' paths
    // (the pictures in the parser's queues at the pause go with the pause's flush).
    EXPECT_NEAR(position, behind, kBlock + 0.5) << "the reported position against the picture's delay";
  }
  EXPECT_LE(nearer, 1) << "the read point kept ahead of the service's clock";
  EXPECT_EQ(player_.Stop(), 0);
}

// A recorded T-DMB file played as the viewer plays it: the file player with the parser in file
// mode, on the graph's clock; each picture shown is kept as a hash of its bytes.
class DmbFilePlay {
 public:
  explicit DmbFilePlay(const std::string& file) {
    std::vector<uint8_t> list(4 + players::kPlayListNameBytes, 0);
    list[0] = 1;
    std::memcpy(list.data() + 4, file.data(), std::min(file.size(), list.size() - 5));
    EXPECT_EQ(p_.SetPlayList(0, list.data()), 0);
    int32_t kind = 3;
    EXPECT_EQ(p_.SetInfo(players::kPropStreamKind, &kind), 0);
    p_.SetPlayMode(players::kModePreview);
  }
  ~DmbFilePlay() { p_.Stop(); }
  bool Run() {
    if (p_.Render() != 0) return false;
    auto* video = dynamic_cast<dshow::SoftwareVideo*>(p_.VideoRendererFilter());
    if (!video) return false;
    video->SetPictureTap([this](const dshow::RawPicture& pic) {
      std::lock_guard g(mu_);
      shown_.push_back(std::hash<std::string_view>{}({reinterpret_cast<const char*>(pic.data), pic.size}));
    });
    return p_.Run() == 0;
  }
  int32_t Get(uint32_t id) {
    int32_t v = -1;
    p_.GetPositionInfo(id, &v);
    return v;
  }
  int32_t Position() { return Get(players::kFilePositionMs); }
  int32_t Seek(int32_t ms) { return p_.SetPositionInfo(players::kFilePositionMs, &ms); }
  std::vector<size_t> Shown(size_t from = 0) {
    std::lock_guard g(mu_);
    return {shown_.begin() + long(std::min(from, shown_.size())), shown_.end()};
  }

 private:
  players::CTsFilePlayer p_;
  std::mutex mu_;
  std::vector<size_t> shown_;
};

// A recording of the video service over several of the ensemble's loops plays from the file:
// its length and position are measured at the byte rate of the file's own clock, so the
// position rises from the start; a seek to the middle puts the position there and it rises
// on, and the pictures after the seek are those the file holds there (a copy of the file from
// the seek's place on, played from its start, shows them too).
TEST_F(DmbBoardPlayer, ARecordingPlaysAndSeeksInTheFilePlayer) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer slows the decoders below the stream's pace";
#endif
  ASSERT_NO_FATAL_FAILURE(UseBoard());
  ASSERT_NE(RenderSeenPreview(), nullptr);
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);
  const std::string file = (dir_.path() / "loops.ts").string();
  player_.SetRecordFile(players::kModeRecordFile, file.c_str());
  player_.SetPlayMode(players::kModePreview | players::kModeRecordFile);
  ASSERT_EQ(player_.Run(), 0) << (errors_.empty() ? "" : errors_.back());
  Sleep(10000);
  EXPECT_EQ(player_.Stop(), 0);
  const std::vector<uint8_t> bytes = vt::read_file(file);
  const RecordedStream recorded = ReadRecording(bytes);
  ASSERT_GE(recorded.seconds, 8.0) << "the recording spans several loops";

  DmbFilePlay play(file);
  ASSERT_TRUE(play.Run());
  EXPECT_TRUE(vt::poll_until([&] { return play.Position() >= 1500 && play.Shown().size() >= 10; },
                             std::chrono::milliseconds(50), 200))
      << "position " << play.Position() << " ms, " << play.Shown().size() << " pictures";
  const int32_t lengthMs = play.Get(players::kFileLengthMs);
  EXPECT_NEAR(lengthMs / 1000.0, recorded.seconds, recorded.seconds * 0.15);

  const int32_t target = lengthMs / 2;
  const size_t before = play.Shown().size();
  EXPECT_EQ(play.Seek(target), 0);
  Sleep(300);
  const int32_t landed = play.Position();
  EXPECT_NEAR(landed, target, 1500) << "just after the seek";
  Sleep(1500);
  const int32_t later = play.Position();
  EXPECT_GT(later, landed + 500) << "the position rises after the seek";
  EXPECT_LT(later, target + 3500);
  // A loaded machine shows fewer pictures in those 1.8 s: wait for them, bounded.
  vt::poll_until([&] { return play.Shown(before).size() >= 10; }, std::chrono::milliseconds(50), 200);
  const std::vector<size_t> afterSeek = play.Shown(before);
  ASSERT_GE(afterSeek.size(), 10u) << "pictures after the seek";

  // The seek's place: the target at the file's byte rate, on a 1 KiB boundary.
  const uint64_t at = (uint64_t(target) * uint64_t(play.Get(players::kPosBytesPerSecond)) / 1000) >> 10 << 10;
  ASSERT_LT(at, bytes.size());
  const std::string tail = (dir_.path() / "tail.ts").string();
  vt::write_file(tail, std::vector<uint8_t>(bytes.begin() + long(at), bytes.end()));
  DmbFilePlay fresh(tail);
  ASSERT_TRUE(fresh.Run());
  ASSERT_TRUE(vt::poll_until([&] { return fresh.Shown().size() >= 3; }, std::chrono::milliseconds(50), 200));
  const size_t first = fresh.Shown()[0];
  const auto found = std::find(afterSeek.begin(), afterSeek.end(), first);
  EXPECT_NE(found, afterSeek.end()) << "the file's picture at the seek's place is not among those after the seek";
  // The service loops every 2 s (30 pictures), so any of its pictures comes again within a
  // loop: it must come among the first pictures after the seek (on a loaded machine a few
  // decoded before the seek are still on their way to the renderer).
  EXPECT_LE(found - afterSeek.begin(), 8) << "it comes late after the seek";
}

// What an outside DAB receiver (dablin) reads from an ETI-NI file's FIC: the ensemble's
// identifier and label, the sub-channels organised, and each service's label and, for an
// audio service, the sub-channel of its component (it names no components of data services).
struct ReceiverService {
  std::string label, kind;
  int subchannel = -1;
};
struct ReceiverEnsemble {
  int eid = -1;
  std::string label;
  std::set<int> subchannels;
  std::map<int, ReceiverService> services;  // by SId
};
ReceiverEnsemble ReadWithReceiver(const std::filesystem::path& eti, const std::filesystem::path& log) {
  ReceiverEnsemble e;
  vt::run("timeout 30 dablin -p -1 " + vt::shell_quote(eti.string()) + " >/dev/null 2>" + vt::shell_quote(log.string()));
  const auto raw = vt::read_file(log);
  const std::string text = std::regex_replace(std::string(raw.begin(), raw.end()), std::regex("\x1b\\[[0-9;]*m"), "");
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(EId 0x([0-9A-Fa-f]+): ensemble label '([^']*)')"))) {
    e.eid = std::stoi(m[1], nullptr, 16);
    e.label = m[2];
  }
  const std::regex organised(R"(SubChId +(\d+): start)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), organised); it != std::sregex_iterator(); ++it)
    e.subchannels.insert(std::stoi((*it)[1]));
  const std::regex label(R"(SId 0x([0-9A-Fa-f]+): programme service label '([^']*)')");
  const std::regex component(R"(SId 0x([0-9A-Fa-f]+): (\w+) service \(SubChId +(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), label); it != std::sregex_iterator(); ++it)
    e.services[std::stoi((*it)[1], nullptr, 16)].label = (*it)[2];
  for (auto it = std::sregex_iterator(text.begin(), text.end(), component); it != std::sregex_iterator(); ++it) {
    auto& s = e.services[std::stoi((*it)[1], nullptr, 16)];
    s.kind = (*it)[2];
    s.subchannel = std::stoi((*it)[3]);
  }
  return e;
}

std::string Trimmed(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The ensemble scanner on the board: a channel whose signal holds gives the ensemble's video
// and audio services from the board's FIC, numbered in list order; its table names the
// ensemble and each service as the outside receiver reads them from the carrier's ETI-NI.
TEST_F(DmbBoardPlayer, TheScannerFindsTheEnsemblesServices) {
  players::CDmbScanner s(0, 0);
  auto record = Adapter();
  ASSERT_EQ(s.SetInfo(0xA0000219, &record), 0);
  uint32_t groups = 0x7F;
  s.SetInfo(players::kDmbChannelGroups, &groups);
  ASSERT_EQ(s.Render(), 0);
  uint32_t rf = 7;
  s.SetInfo(0xA0000B0F, &rf);
  ASSERT_EQ(s.Run(), 0);
  auto table = std::make_unique<vantra::psi::VirtualChannelBlock>();
  EXPECT_TRUE(vt::poll_until(
      [&] {
        int32_t strength = 0;
        s.GetInfo(0xA0000508, &strength);  // the signal read that lets the worker read the FIC
        s.GetInfo(players::kPropVirtualChannelInfo, table.get());
        return table->count == 2;
      },
      std::chrono::milliseconds(50), 400));
  ASSERT_EQ(table->count, 2u);
  EXPECT_EQ(table->transport_stream_id, 0xCE15);
  const int type[] = {2, 3}, sub[] = {BoardEnsemble::kVideoSubchannel, BoardEnsemble::kAudioSubchannel};
  for (int i = 0; i < 2; ++i) {
    const auto& e = table->entries[i];
    EXPECT_EQ(e.major, 7);
    EXPECT_EQ(e.minor, i + 1);
    EXPECT_EQ(e.service_type, type[i]);
    EXPECT_EQ(e.source_id, sub[i]);
  }
  EXPECT_EQ(std::string(table->entries[0].name).substr(0, 9), "VIDEO ONE");
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_FALSE(s.WorkerRunning());

  if (!vt::have_program("dablin")) GTEST_SKIP() << "dablin is installed by scripts/setup";
  const auto eti = dir_.path() / "ensemble.eti";
  vt::write_file(eti, tdmb::testing::JoinFrames(source_.ensemble->frames));
  const auto log = dir_.path() / "dablin.log";
  const ReceiverEnsemble theirs = ReadWithReceiver(eti, log);
  const auto raw = vt::read_file(log);
  const std::string text(raw.begin(), raw.end());
  EXPECT_EQ(table->transport_stream_id, theirs.eid) << text;
  EXPECT_EQ(Trimmed(table->network_name, 16), Trimmed(theirs.label.c_str(), theirs.label.size())) << text;
  // Each of the table's services is one of the receiver's, found by its label: an audio
  // service on the receiver's sub-channel of that service, a video service on a sub-channel
  // the receiver has organised and no audio service of its uses; the receiver knows no
  // service the table leaves out.
  ASSERT_EQ(theirs.services.size(), size_t{table->count}) << text;
  std::set<int> matched;
  for (uint32_t i = 0; i < table->count; ++i) {
    const auto& e = table->entries[i];
    const std::string name = Trimmed(e.name, 16);
    const auto it = std::find_if(theirs.services.begin(), theirs.services.end(), [&](const auto& p) {
      return Trimmed(p.second.label.c_str(), p.second.label.size()) == name;
    });
    ASSERT_NE(it, theirs.services.end()) << "no service labelled " << name << "\n" << text;
    matched.insert(it->first);
    EXPECT_TRUE(theirs.subchannels.count(e.source_id)) << name << " on sub-channel " << e.source_id;
    if (e.service_type == 3) {
      EXPECT_EQ(it->second.kind, "audio") << name;
      EXPECT_EQ(it->second.subchannel, e.source_id) << name;
    } else {
      EXPECT_EQ(it->second.kind, "") << name << " is a video service, no audio one";
      for (const auto& [sid, other] : theirs.services) EXPECT_NE(other.subchannel, e.source_id) << std::hex << sid;
    }
  }
  EXPECT_EQ(matched.size(), size_t{table->count});
  // The programme it plays passes its checks (a frame failing them is logged "(CRC)").
  EXPECT_NE(text.find("format: MPEG 1.0 Layer II, 48 kHz Stereo @ 128 kBit/s"), std::string::npos) << text;
  EXPECT_EQ(text.find("(CRC)"), std::string::npos) << text;
}

}  // namespace
