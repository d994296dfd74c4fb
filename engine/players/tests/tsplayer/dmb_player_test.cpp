// The T-DMB player: the channel table of the group mask, the ensemble's service table from the
// registry and the frequency value each service sends to the tuner, on a graph whose capture
// is a test source, and on the simulated T-DMB board through its tuner and capture drivers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "dmb_board.h"
#include "dshow/audio_device.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "dshow/video_renderers.h"
#include "players/dmb_player.h"
#include "players/dmb_scanner.h"
#include "tdmb/dab_writer.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/musicam.h"
#include "ks/proxy.h"
#include "win/text.h"
#include "tdmb/fake_tuner.h"
#include "registry/registry.h"
#include "vantra/testing.h"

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

class DmbPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) +
                      " >/dev/null 2>&1"),
              0);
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

// An audio device that keeps what it is given to play (the null device's timing otherwise).
class RecordingAudio final : public dshow::AudioDevice {
 public:
  bool SetFormat(const WAVEFORMATEX& f) override {
    std::lock_guard g(m_);
    format_ = f;
    return inner_->SetFormat(f);
  }
  void Start() override { inner_->Start(); }
  void Halt() override { inner_->Halt(); }
  void Play(const BYTE* data, size_t bytes) override {
    {
      std::lock_guard g(m_);
      const auto* s = reinterpret_cast<const int16_t*>(data);
      pcm_.insert(pcm_.end(), s, s + bytes / 2);
    }
    inner_->Play(data, bytes);
  }
  void SetVolume(LONG level) override { inner_->SetVolume(level); }
  uint64_t FramesWritten() override { return inner_->FramesWritten(); }
  uint64_t FramesPlayed() override { return inner_->FramesPlayed(); }
  REFERENCE_TIME Now() override { return inner_->Now(); }
  bool Running() override { return inner_->Running(); }
  std::vector<int16_t> Pcm() {
    std::lock_guard g(m_);
    return pcm_;
  }
  uint32_t Rate() {
    std::lock_guard g(m_);
    return format_.nSamplesPerSec;
  }

 private:
  std::shared_ptr<dshow::AudioDevice> inner_ = dshow::MakeNullAudioDevice();
  std::mutex m_;
  WAVEFORMATEX format_{};
  std::vector<int16_t> pcm_;
};

// The largest sample difference of `got`'s samples from `from` on against the looping `ref`
// at the offset that fits them best (found on the first 512 samples, stereo pairs kept).
int SoundDistance(const std::vector<int16_t>& got, size_t from, const std::vector<int16_t>& ref) {
  if (got.size() < from + 4096 || ref.size() < 4096) return 1 << 20;
  size_t best = 0;
  int64_t bestSum = INT64_MAX;
  for (size_t k = 0; k < ref.size(); k += 2) {
    int64_t sum = 0;
    for (size_t i = 0; i < 512 && sum < bestSum; ++i) sum += std::abs(got[from + i] - ref[(k + i) % ref.size()]);
    if (sum < bestSum) bestSum = sum, best = k;
  }
  int worst = 0;
  for (size_t i = 0; from + i < got.size(); ++i)
    worst = std::max(worst, std::abs(got[from + i] - ref[(best + i) % ref.size()]));
  return worst;
}

std::vector<int16_t> Samples(const std::string& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

class DmbBoardPlayer : public ::testing::Test {
 protected:
  static constexpr uint32_t kBaseHz = 187280000;  // RF channel 7 of the table

  void SetUp() override {
    if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " --all " + vt::shell_quote(plugins) +
                      " >/dev/null 2>&1"),
              0);
    oldAudio_ = dshow::SetAudioDeviceFactory([this]() -> std::shared_ptr<dshow::AudioDevice> {
      auto d = std::make_shared<RecordingAudio>();
      std::lock_guard g(devicesLock_);
      devices_.push_back(d);
      return d;
    });
    // The carrier's source: the writer's service (H.264 and AAC) and a MUSICAM programme.
    serviceFile_ = tdmb::testing::WriteServiceFile(dir_.path(), 2.0, "dmb.ts");
    ASSERT_FALSE(serviceFile_.empty());
    const auto mp2 = dir_ / "radio.mp2";
    ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000,volume=4' -t 2 -ac 2 "
                      "-c:a mp2 -b:a 128k -f mp2 " +
                      vt::shell_quote(mp2.string())),
              0);
    musicam_ = vt::read_file(mp2);
    tdmb::testing::DabEnsemble e;
    e.label = "VANTRA ENSEMBLE";
    e.subchannels = {{1, 544, true, vt::read_file(serviceFile_)}, {5, 128, false, musicam_}};
    e.services = {{0xC111, "VIDEO ONE", 1, true}, {0xC221, "RADIO ONE", 5, false}};
    auto ens = std::make_shared<hw::Ensemble>();
    ens->frames = tdmb::testing::WriteEnsemble(e, musicam_.size() / 384);
    hw::Carrier c{kBaseHz, hw::Standard::Tdmb, 1500};
    c.ensemble = ens;
    board_.rf.add(c);
    ASSERT_TRUE(board_.Start());
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    WriteServices("DMBRf007SubChannels", {{{1, 2, 1}}, {{2, 3, 5}}});
  }
  void TearDown() override {
    player_.Stop();
    dshow::SetAudioDeviceFactory(oldAudio_);
  }
  // The adapter record the engine hands the player: the board's tuner and capture filters.
  graph::AdapterRecord Adapter() {
    graph::AdapterRecord a{};
    a.uiNumber = int32_t(dmbboard::kUiNumber);
    a.filterCount = 2;
    a.filters[0].type = graph::kFilterTvTuner;
    win::copy_field(a.filters[0].devicePath, sizeof a.filters[0].devicePath, board_.TunerPath());
    a.filters[1].type = graph::kFilterTsCapture;
    win::copy_field(a.filters[1].devicePath, sizeof a.filters[1].devicePath, board_.CapturePath());
    return a;
  }
  std::shared_ptr<RecordingAudio> LastDevice() {
    std::lock_guard g(devicesLock_);
    return devices_.empty() ? nullptr : devices_.back();
  }
  void Set(uint32_t id, uint32_t v) { player_.SetInfo(id, &v); }

  vt::TempHome home_;
  vt::TempDir dir_;
  std::string serviceFile_;
  std::vector<uint8_t> musicam_;
  dmbboard::DmbBoard board_{true};
  std::mutex devicesLock_;
  std::vector<std::shared_ptr<RecordingAudio>> devices_;
  dshow::AudioDeviceFactory oldAudio_;
  CDmbPlayer player_{0, 0};
  std::vector<std::string> errors_;
};

// A video service tuned on the board plays through the time shift, the parser, the DMB video
// decoder and the DMB audio filter: its pictures are the source's pictures and its sound the
// source's sound; a move to the audio service plays the MUSICAM programme; a removed board
// ends the stream.
TEST_F(DmbBoardPlayer, ServicesOfTheEnsemblePlayFromTheBoard) {
  // The source's pictures as ffmpeg decodes them (luma of each, packed as the renderer has
  // them) and its sound.
  std::string raw;
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(serviceFile_) + " -map 0:v -f rawvideo -pix_fmt yuyv422 -",
                    &raw),
            0);
  const size_t pictureBytes = 320 * 240 * 2;
  ASSERT_GE(raw.size(), 10 * pictureBytes);
  const size_t references = raw.size() / pictureBytes;
  std::string aac;
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(serviceFile_) + " -map 0:a -f s16le -ac 2 -", &aac), 0);
  const std::vector<int16_t> sound = Samples(aac);

  auto record = Adapter();
  ASSERT_EQ(player_.SetInfo(0xA0000219, &record), 0);
  uint32_t groups = 0x7F;
  player_.SetInfo(players::kDmbChannelGroups, &groups);
  player_.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  player_.SetPlayMode(players::kModePreview);
  Set(0xA0000217, 1);
  ASSERT_EQ(player_.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  auto* video = dynamic_cast<dshow::SoftwareVideo*>(player_.VideoRendererFilter());
  ASSERT_NE(video, nullptr);
  std::mutex mu;
  std::vector<long> matched;  // the reference picture each shown picture equals, -1 none
  video->SetPictureTap([&](const dshow::RawPicture& pic) {
    long found = -1;
    if (pic.width == 320 && std::abs(pic.height) == 240 && pic.pitch >= 640 && pic.size >= pic.pitch * 240) {
      for (size_t r = 0; r < references && found < 0; ++r) {
        bool same = true;
        for (int y = 0; y < 240 && same; ++y) {
          const uint8_t* a = pic.data + size_t(y) * pic.pitch;
          const uint8_t* b = reinterpret_cast<const uint8_t*>(raw.data()) + r * pictureBytes + size_t(y) * 640;
          for (int x = 0; x < 640 && same; x += 2) same = a[x] == b[x];
        }
        if (same) found = long(r);
      }
    }
    std::lock_guard g(mu);
    matched.push_back(found);
  });
  Set(0xA0000B0C, 1);
  Set(0xA0000B0F, 7);  // the video service, programme 1: base + sub-channel 1
  EXPECT_EQ(player_.FrequencyValue(), kBaseHz + 1);
  EXPECT_EQ(board_.demod.subchannel(), 1);
  EXPECT_TRUE(board_.demod.dmb_path());
  ASSERT_EQ(player_.Run(), 0);
  EXPECT_TRUE(vt::poll_until(
      [&] {
        std::lock_guard l(mu);
        return matched.size() >= 20;
      },
      std::chrono::milliseconds(10), 6000));
  {
    std::lock_guard l(mu);
    ASSERT_GE(matched.size(), 20u);
    size_t equal = 0;
    for (long m : matched) equal += m >= 0;
    EXPECT_EQ(equal, matched.size()) << "pictures that equal no picture of the source";
  }
  auto dmbSound = LastDevice();
  ASSERT_TRUE(dmbSound);
  EXPECT_TRUE(vt::poll_until([&] { return dmbSound->Pcm().size() >= 48000; }, std::chrono::milliseconds(10), 6000));
  EXPECT_EQ(dmbSound->Rate(), 48000u);
  EXPECT_LE(SoundDistance(dmbSound->Pcm(), 9600, sound), 1) << "the service's sound differs from the source's";

  // The audio service: base + 5 + 500, the DAB path, the MUSICAM programme's sound.
  Set(players::kPropProgramNumber, 2);
  EXPECT_EQ(player_.ServiceType(), 3);
  EXPECT_EQ(board_.demod.subchannel(), 5);
  EXPECT_FALSE(board_.demod.dmb_path());
  auto dabSound = LastDevice();
  ASSERT_TRUE(dabSound);
  ASSERT_NE(dabSound, dmbSound);
  std::vector<int16_t> reference;
  {
    tdmb::CMusicamDecoder dec;
    dec.Receive(musicam_.data(), musicam_.size(), false, [&](const int16_t* p, size_t bytes, uint32_t) {
      reference.insert(reference.end(), p, p + bytes / 2);
    });
  }
  EXPECT_TRUE(vt::poll_until([&] { return dabSound->Pcm().size() >= 2 * 48000; }, std::chrono::milliseconds(10), 6000));
  EXPECT_EQ(dabSound->Rate(), 48000u);
  // The first decoded frames may still be the buffered video service's bytes read as audio.
  EXPECT_LE(SoundDistance(dabSound->Pcm(), 2 * 48000 - 8192, reference), 1)
      << "the DAB service's sound differs from the programme's";

  // The board goes: the capture ends and no more sound arrives.
  board_.demod.detach_capture();
  board_.card.shut();
  ASSERT_EQ(board_.tcap->surprise_remove(board_.capture), STATUS_SUCCESS);
  const size_t before = dabSound->Pcm().size();
  Sleep(300);
  const size_t settled = dabSound->Pcm().size();
  Sleep(500);
  EXPECT_LE(dabSound->Pcm().size(), settled + 48000) << before;
  EXPECT_EQ(player_.Stop(), 0);
}

}  // namespace
