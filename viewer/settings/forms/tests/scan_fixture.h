// A scan on the stand-in engine: each RF channel the test locks answers with its own channel
// table (the engine reads the table of the channel it has just locked), the scan runs on the
// virtual clock until it ends.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_engine_fixture.h"
#include "optionform/option_core.h"

namespace vantra::optionform::testing {

using psi::VirtualChannelBlock;

inline VirtualChannelBlock Block(std::initializer_list<std::tuple<const char*, int, int, int, int, int>> entries,
                                 const char* network = "Net") {
  // (name, major, minor, programme, service type, scrambled)
  VirtualChannelBlock b;
  std::memset(&b, 0, sizeof b);
  for (const auto& [name, major, minor, program, type, scrambled] : entries) {
    auto& e = b.entries[b.count++];
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.major = static_cast<uint16_t>(major);
    e.minor = static_cast<uint16_t>(minor);
    e.program_number = static_cast<uint16_t>(program);
    e.service_type = static_cast<uint8_t>(type);
    e.access_controlled = static_cast<uint16_t>(scrambled);
  }
  std::strncpy(b.network_name, network, sizeof b.network_name - 1);
  return b;
}

// An engine name list block (decoders, compressors): the count, then 64-byte names.
inline std::vector<uint8_t> NameListBlock(const std::vector<std::string>& names) {
  std::vector<uint8_t> b(25612, 0);
  const int32_t n = static_cast<int32_t>(names.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(b.data() + 8 + i * 64, names[i].data(), names[i].size());
  return b;
}

class ScanFixture : public FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    e_->Prop<int32_t>(shell::prop::MinChannel, 5);
    e_->Prop<int32_t>(shell::prop::MaxChannel, 12);
    Device(1u << 1);  // a digital tuner
    e_->Prop<uint32_t>(shell::prop::Capabilities, 1u << 1);
    ASSERT_EQ(pvr_.Activate(), 0);
    s_.SetDefaults(settings::SettingsEnvironment{});
    s_.ints["AirSignal"] = 1;
    s_.ints["ChannelScanned"] = 0;
  }
  // The engine's one device with its capability word.
  void Device(uint32_t caps) {
    std::array<uint8_t, 520> list{};
    const uint32_t words[] = {1, 1, 0, 1, 10000, caps};
    std::memcpy(list.data(), words, sizeof words);
    e_->Prop(0xA000021A, list);
  }
  // Two digital devices (UI numbers 1 and 2) with a stored scan.
  void TwoDigitalDevices() {
    std::array<uint8_t, 520> list{};
    const uint32_t words[] = {2, 2, 0, 1, 10000, 2, 0, 0, 0, 0, 0, 2, 20000, 2};
    std::memcpy(list.data(), words, sizeof words);
    e_->Prop(0xA000021A, list);
    s_.ints["ChannelScanned"] = 1;
  }
  // A digital channel on RF `rf` with its strength and table.
  void Digital(int rf, int strength, const VirtualChannelBlock& b) {
    e_->locks[rf] = 0x10000 | strength;
    blocks_[rf] = b;
  }
  // The engine's capability word of each decoder (codec, sub-index) as `caps` gives it.
  void CodecCaps(std::function<uint32_t(uint32_t codec, uint32_t sub)> caps) {
    e_->script = [caps](int32_t, int32_t command, intptr_t param) -> std::optional<int32_t> {
      if (command != pvr::PVR_GET_INFO || !param) return std::nullopt;
      const auto* a = reinterpret_cast<const pvr::PvrInfoArgs*>(param);
      if (a->id != 0xA0000226) return std::nullopt;
      auto* word = static_cast<uint32_t*>(a->value);
      *word = caps(*word & 0xFFFF, *word >> 16);
      return 0;
    };
  }
  OptionHost Host() {
    OptionHost h;
    h.startChannelScan = [this](bool digital, int signal) {
      pvr_.SetTunerMode(digital ? shell::tmodeATSC : shell::tmodeAnalogTv);
      pvr_.SetSignalType(static_cast<shell::TSignalType>(signal == 0 ? 0 : 1));
      pvr_.OnScanEvent = [this](shell::TPvr&) { OnEvent(); };
      NextBlock(0);
      pvr_.SetScanNow(true);
    };
    h.liveTv = [this] { ++liveTv_; };
    h.timedMessage = [this](const std::string& text, const std::string&) { message_ = text; };
    h.dvbCapability = [this] { return dvb_; };
    h.tuneChannel = [this](int32_t code, int32_t program) { tuned_ = {code, program}; };
    h.channelsChanged = [this] { ++channelsChanged_; };
    return h;
  }
  void OnEvent() {
    if (scan_) scan_->HandleScanEvent();
    NextBlock(pvr_.CurrentScanningChannel());
  }
  // The table the engine gives for the next locked channel after `rf`.
  void NextBlock(int rf) {
    auto it = blocks_.upper_bound(rf);
    if (it != blocks_.end()) e_->Prop(shell::prop::VirtualChannelInfo, it->second);
  }
  void RunScan(TChannelScan& scan) {
    scan_ = &scan;
    for (int i = 0; i < 4000 && scan.ScanningNow(); ++i) {
      clock_.advance_ms(50);
      pvr_.PollTimer();
    }
    ASSERT_FALSE(scan.ScanningNow());
  }

  shell::TPvr pvr_;
  settings::Settings s_;
  shell::TChannelTables tables_;
  shell::TChManager main_;
  std::map<int, VirtualChannelBlock> blocks_;
  TChannelScan* scan_ = nullptr;
  bool dvb_ = false;
  int liveTv_ = 0, channelsChanged_ = 0;
  std::string message_;
  std::pair<int32_t, int32_t> tuned_{0, 0};
};

inline Capabilities DigitalOnlyDevice() {
  Capabilities c;
  c.digitalTuner = c.autoTune = c.tunerExists = true;
  return c;
}

}  // namespace vantra::optionform::testing
