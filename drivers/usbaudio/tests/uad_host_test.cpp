// The stick's audio pin through the device host program, as the suite runs it: two sticks
// whose jacks carry programmes of different sound, installed the installer's way (the analog
// capture build on the video function, the audio class driver over RavoUADFilter on the audio
// function), their capture filters' audio pins run from this process at once, each giving its
// own stick's sound byte for byte; a stick pulled out while its pin streams takes nothing of
// the other stick's sound with it, and the host ends clean.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivinst/registry_devices.h"
#include "drvtesting/pin_capture.h"
#include "hw/analog.h"
#include "ks/remote.h"
#include "ks/user.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"

namespace {

namespace fs = std::filesystem;
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
constexpr ULONG kAudioPin = 3;        // the capture filter's audio pin
constexpr size_t kAudioBuffer = 5760;  // 30 ms of 48 kHz 16-bit stereo
constexpr size_t kFrames = kAudioBuffer / 4;
const std::string kBin = VANTRA_BINARY_DIR "/bin";

// 48 kHz 16-bit stereo PCM in the pin's 82-byte wave format.
std::vector<uint8_t> pcm_format() {
  std::vector<uint8_t> f(82, 0);
  const KSDATAFORMAT head{82, 0, 4, 0, guid("73647561-0000-0010-8000-00AA00389B71"),
                          guid("00000001-0000-0010-8000-00AA00389B71"), guid("05589F81-C356-11CE-BF01-00AA0055595A")};
  std::memcpy(f.data(), &head, sizeof head);
  const uint16_t tag = 1, channels = 2, align = 4, bits = 16;
  const uint32_t rate = 48000, perSecond = rate * align;
  uint8_t* w = f.data() + sizeof head;
  std::memcpy(w, &tag, 2);
  std::memcpy(w + 2, &channels, 2);
  std::memcpy(w + 4, &rate, 4);
  std::memcpy(w + 8, &perSecond, 4);
  std::memcpy(w + 12, &align, 2);
  std::memcpy(w + 14, &bits, 2);
  return f;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

struct Stick {
  Stick(int p, std::string j) : port(p), jack(std::move(j)) {}
  int port;
  std::string jack;  // what both its jacks carry
  std::string video, audio;  // the instance paths of its two functions
  drvtesting::FilterHandles capture;
  HANDLE pin = nullptr;
  hw::AnalogProgramme programme() const { return *hw::parse_programme(jack); }
};

struct UadHost : ::testing::Test {
  vantra::testing::TempHome home;
  vantra::testing::DeviceHost host;
  // The first stick's sound is a sine ffmpeg makes, the second's the dual programme's tones.
  // (437 Hz: no whole number of its periods fits in the file, so every stretch of it is found
  // at one place only.)
  const std::string sine = (fs::path(home.path()) / "sine.raw").string();
  Stick sticks[2] = {Stick(2, "ntsc-m stereo pcm=" + sine), Stick(3, "ntsc-m dual")};

  void SetUp() override {
    ASSERT_EQ(vantra::testing::run("ffmpeg -v error -y -f lavfi -i sine=f=437:sample_rate=48000:d=1 -ac 2 -f s16le " +
                                   vantra::testing::shell_quote(sine)),
              0);
    const fs::path board = fs::path(home.path()) / "sticks.board";
    std::ofstream out(board);
    for (const Stick& s : sticks)
      out << "[board]\nname = Stick " << s.port << "\nmodel = usbstick\nport = " << s.port
          << "\ndata.TunerType = 1\njack.0 = \"" << s.jack << "\"\njack.1 = \"" << s.jack << "\"\n";
    out.close();
    ASSERT_TRUE(host.Start({"--installed-drivers", "--board", board.string(), "--usbmon", home.path().string()}));
    // The installer binds the functions' packages; the host starts them as it is told.
    drivinst::RegistryDevices devices(fs::path(home.path()) / "DriverStore");
    bool reboot = false;
    std::string error;
    ASSERT_TRUE(devices.UpdateDriver("USB\\VID_7A69&PID_0C01&MI_02", kBin + "/drivers/X64/RavoUADFilter.inf", &reboot,
                                     &error))
        << error;
    ASSERT_TRUE(devices.UpdateDriver("USB\\VID_7A69&PID_0C01&MI_00", kBin + "/drivers/X64/RavoUATV64.inf", &reboot,
                                     &error))
        << error;
    // The host's devices, board by board: each stick's video function, then its audio function.
    const auto listed = drivinst::AskDeviceHost("devices");
    ASSERT_TRUE(listed.has_value());
    std::istringstream lines(*listed);
    std::vector<std::string> paths;
    for (std::string line; std::getline(lines, line);)
      if (line != "ok") paths.push_back(line);
    ASSERT_EQ(paths.size(), 4u) << *listed;
    const auto captures = ks::user::host_client()->list(KSCATEGORY_CAPTURE);
    for (int i = 0; i < 2; ++i) {
      Stick& s = sticks[i];
      s.video = paths[2 * i];
      s.audio = paths[2 * i + 1];
      ASSERT_NE(s.video.find("&MI_00\\"), std::string::npos) << s.video;
      ASSERT_NE(s.audio.find("&MI_02\\"), std::string::npos) << s.audio;
      // The capture filter's link names the stick's video function.
      const std::string instance = lower(s.video.substr(s.video.rfind('\\') + 1));
      for (const auto& c : captures)
        if (lower(c.path).find(instance) != std::string::npos) s.capture.filter = ks::user::OpenDevice(c.path);
      ASSERT_NE(s.capture.filter, nullptr) << "no capture filter of " << s.video;
      s.pin = s.capture.pin(kAudioPin, pcm_format());
      ASSERT_NE(s.pin, nullptr) << s.video;
    }
  }
  // The pins and filters closed, the host ended: every device removed, every driver unloaded
  // with nothing left behind.
  void Finish() {
    for (Stick& s : sticks) s.capture.closeAll();
    if (!host.pid()) return;
    const int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  void TearDown() override { Finish(); }
};

// A buffer after sound that found no buffer queued (the pin dropped it) says so.
bool after_a_gap(const drvtesting::CapturedFrame& f) {
  return (f.head.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
}

// Buffers of 30 ms each of `p`'s sound (and no stretch of `other`'s), each following on from
// the one before unless it says there was a gap.
void ExpectSoundOf(const hw::AnalogProgramme& p, const hw::AnalogProgramme& other,
                   const std::vector<drvtesting::CapturedFrame>& got) {
  std::optional<uint64_t> next;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].head.DataUsed, kAudioBuffer);
    const auto* pcm = reinterpret_cast<const int16_t*>(got[i].data.data());
    EXPECT_FALSE(hw::AnalogSource::find_pcm(other, hw::AnalogSource::Listen::Stereo, pcm, kFrames).has_value());
    if (!next || after_a_gap(got[i])) {
      next = hw::AnalogSource::find_pcm(p, hw::AnalogSource::Listen::Stereo, pcm, kFrames);
      ASSERT_TRUE(next.has_value()) << "no stretch of the stick's own sound";
    }
    std::vector<int16_t> want(kFrames * 2);
    hw::AnalogSource::pcm(p, hw::AnalogSource::Listen::Stereo, *next, want.data(), kFrames);
    EXPECT_EQ(std::memcmp(want.data(), pcm, kAudioBuffer), 0) << "the buffer does not follow on";
    *next += kFrames;
  }
}

TEST_F(UadHost, EachSticksAudioPinGivesItsOwnSticksSoundThroughTheHost) {
  std::vector<drvtesting::CapturedFrame> got[2];
  bool ok[2] = {false, false};
  std::thread second([&] { got[1] = drvtesting::capture_frames(sticks[1].pin, kAudioBuffer, 4, &ok[1], 5); });
  got[0] = drvtesting::capture_frames(sticks[0].pin, kAudioBuffer, 4, &ok[0], 5);
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sticks[i].jack);
    EXPECT_TRUE(ok[i]);
    ASSERT_EQ(got[i].size(), 4u);
    ExpectSoundOf(sticks[i].programme(), sticks[1 - i].programme(), got[i]);
  }
  // The first stick's buffers are ffmpeg's bytes, in order from where each stretch starts.
  std::ifstream raw(sine, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(raw), {}};
  ASSERT_EQ(file.size(), 48000u * 4);
  size_t at = file.size();
  for (const auto& b : got[0]) {
    if (at == file.size() || after_a_gap(b)) {
      at = 0;
      while (at + kAudioBuffer <= file.size() && std::memcmp(file.data() + at, b.data.data(), kAudioBuffer) != 0) at += 4;
      ASSERT_LE(at + kAudioBuffer, file.size()) << "a buffer that is no stretch of ffmpeg's sine";
    }
    for (size_t k = 0; k < kAudioBuffer; ++k) ASSERT_EQ(b.data[k], file[(at + k) % file.size()]) << k;
    at = (at + kAudioBuffer) % file.size();
  }
  // Stopped and run again: the filter's stream was closed and opens anew.
  bool again = false;
  const auto more = drvtesting::capture_frames(sticks[0].pin, kAudioBuffer, 2, &again);
  EXPECT_TRUE(again);
  ExpectSoundOf(sticks[0].programme(), sticks[1].programme(), more);
  Finish();
  // The first stick's traffic as tshark reads it: the audio function's descriptors (USB Audio
  // 1.0, 48 kHz 16-bit stereo), the class driver's setting 1 and its reads of 8 packets, then
  // from each of the filter's selections of setting 1 to its setting 0 only the filter's reads
  // of 30 packets: the class driver's requests never reach the stick meanwhile.
  std::string out;
  ASSERT_EQ(vantra::testing::run("tshark -r " + vantra::testing::shell_quote((fs::path(home.path()) / "usb-2.pcap").string()) +
                                     " -T fields -E separator=/t -E aggregator=/s -e usb.urb_type -e usb.iso.numdesc"
                                     " -e usb.setup.bRequest -e usb.setup.wInterface -e usb.bAlternateSetting"
                                     " -e usbaudio.ac_if_hdr.bcdADC -e usbaudio.as_if_ft.bNrChannels"
                                     " -e usbaudio.as_if_ft.bBitResolution -e usbaudio.as_if_ft.tSamFreq 2>/dev/null",
                                 &out),
            0);
  std::istringstream lines(out);
  bool described = false, filterHolds = false;
  int selections = 0, classReads = 0, filterReads = 0, classReadsWhileHeld = 0, closes = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    f.resize(9);
    f[1] = f[1].substr(0, f[1].find(' '));  // the record's count (its iso header repeats it)
    described |= f[0] == "'C'" && !f[5].empty() && f[6] == "2" && f[7] == "16" && f[8] == "48000";
    if (f[0] != "'S'") continue;
    if (f[2] == "11" && f[3] == "2") {  // SET INTERFACE of the streaming interface
      if (f[4] == "1" && ++selections > 1) filterHolds = true;
      if (f[4] == "0") {
        filterHolds = false;
        ++closes;
      }
    }
    if (f[1] == "8") (filterHolds ? classReadsWhileHeld : classReads) += 1;
    if (f[1] == "30") filterReads += filterHolds ? 1 : 1000;
  }
  EXPECT_TRUE(described) << out.substr(0, 4000);
  EXPECT_EQ(selections, 3) << "the class driver's, then the filter's at each of the pin's two runs";
  EXPECT_EQ(closes, 2);
  EXPECT_GE(classReads, 2);
  EXPECT_EQ(classReadsWhileHeld, 0);
  EXPECT_GE(filterReads, 16) << "eight reads in flight at each run, none outside the filter's hold";
  EXPECT_LT(filterReads, 1000);
}

TEST_F(UadHost, AStickPulledOutWhileItsPinStreamsLeavesTheOtherSticksSound) {
  Stick& gone = sticks[0];
  Stick& stays = sticks[1];
  std::deque<std::unique_ptr<drvtesting::QueuedBuffer>> q;
  ASSERT_EQ(ks::user::SetPinState(gone.pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    q.push_back(std::make_unique<drvtesting::QueuedBuffer>(kAudioBuffer));
    ASSERT_TRUE(q.back()->req.Submit(gone.pin, true, &q.back()->head));
  }
  ASSERT_EQ(ks::user::SetPinState(gone.pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(q.front()->req.Wait(60000), STATUS_SUCCESS);
  ExpectSoundOf(gone.programme(), stays.programme(), {{q.front()->data, q.front()->head}});
  // Pulled out while it streams: the host's devices are the other stick's only.
  EXPECT_EQ(drivinst::AskDeviceHost("unplug " + std::to_string(gone.port)), "ok");
  EXPECT_EQ(drivinst::AskDeviceHost("devices"), "ok\n" + stays.video + "\n" + stays.audio);
  EXPECT_EQ(drivinst::AskDeviceHost("unplug " + std::to_string(gone.port)),
            "error: no USB device on port " + std::to_string(gone.port));
  // The pin of the stick that went lets go, and the buffers still queued come back.
  ks::user::SetPinState(gone.pin, KSSTATE_STOP);
  for (size_t i = 1; i < q.size(); ++i) EXPECT_NE(q[i]->req.Wait(60000), STATUS_PENDING) << i;
  gone.capture.closeAll();
  // The other stick's pin streams its own sound as before.
  bool ok = false;
  const auto got = drvtesting::capture_frames(stays.pin, kAudioBuffer, 3, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.size(), 3u);
  ExpectSoundOf(stays.programme(), gone.programme(), got);
}

}  // namespace
