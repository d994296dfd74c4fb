#include "drvcommon/crossbar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "ks/pnp.h"
#include "registry/registry.h"

namespace {

using namespace drvcommon::xbar;

// Pin values from a table: {pin, name} -> value.
struct Table {
  std::map<std::pair<int, std::string>, ULONG> v;
  PinValue reader() {
    return [this](int n, const char* name, ULONG* out) {
      auto it = v.find({n, name});
      if (it == v.end()) return false;
      *out = it->second;
      return true;
    };
  }
};

// Tuner video, S-video (related: line audio), composite, tuner audio, line audio.
Table board() {
  Table t;
  t.v = {{{0, "PinType"}, 1}, {{0, "InputMux"}, 0}, {{0, "RelatedPinIndex"}, 3}, {{1, "PinType"}, 0},
         {{1, "InputMux"}, 2}, {{1, "RelatedPinIndex"}, 4}, {{2, "PinType"}, 2}, {{2, "InputMux"}, 1},
         {{3, "PinType"}, 4}, {{3, "GPIOMask"}, 0x05}, {{3, "GPIOSettings"}, 0x01}, {{4, "PinType"}, 5},
         {{4, "GPIOMask"}, 0x05}, {{4, "GPIOSettings"}, 0x04}};
  return t;
}

struct Recorder {
  std::vector<Command> cmds;
  Crossbar::Sink sink() {
    return [this](const Command& c) { cmds.push_back(c); };
  }
};

TEST(Crossbar, PinsFromTheInstallData) {
  auto t = board();
  auto pins = ReadPins(t.reader());
  ASSERT_EQ(pins.size(), 5u);
  EXPECT_EQ(pins[0].physicalType, PhysConn_Video_Tuner);
  EXPECT_EQ(pins[0].medium, kTunerVideoMedium);
  EXPECT_EQ(pins[1].physicalType, PhysConn_Video_SVideo);
  EXPECT_EQ(pins[2].physicalType, PhysConn_Video_Composite);
  EXPECT_EQ(pins[3].physicalType, PhysConn_Audio_Tuner);
  EXPECT_EQ(pins[3].medium, kTunerAudioMedium);
  EXPECT_EQ(pins[4].physicalType, PhysConn_Audio_Line);
  EXPECT_EQ(pins[4].medium, GUID{});
  EXPECT_EQ(pins[2].inputMux, 1);
  EXPECT_EQ(pins[3].inputMux, -1);
  // Unknown types are tuner video; the list ends at the first pin without a type, and never
  // passes 1000 pins.
  t.v[{5, "PinType"}] = 77;
  t.v[{7, "PinType"}] = 2;
  pins = ReadPins(t.reader());
  ASSERT_EQ(pins.size(), 6u);
  EXPECT_EQ(pins[5].physicalType, PhysConn_Video_Tuner);
  auto all = ReadPins([](int, const char*, ULONG* v) {
    *v = 2;
    return true;
  });
  EXPECT_EQ(all.size(), 1000u);
}

TEST(Crossbar, RoutesBecomeDeviceCommands) {
  auto t = board();
  Recorder r;
  Crossbar x(ReadPins(t.reader()), 2, false, r.sink());
  // Construction: the stored video route, then no audio input.
  EXPECT_EQ(r.cmds, (std::vector<Command>{{kSelectInput, 2, 0, 0}, {kInputMux, 0, 0, 1}, {kSelectInput, 6, 0, 0}}));
  r.cmds.clear();
  // GPIO mask 0x05, settings 0x01: set bit 0, clear bit 2, then the input type.
  ASSERT_EQ(x.route(3, 1), STATUS_SUCCESS);
  EXPECT_EQ(r.cmds, (std::vector<Command>{{kSetGpio, 0, 0, 0}, {kClearGpio, 0, 2, 0}, {kSelectInput, 4, 0, 0}}));
  EXPECT_EQ(x.audioRoute(), 3);
  struct Case {
    LONG in, out;
    bool can;
    NTSTATUS route;
  } cases[] = {{-1, 0, false, STATUS_INVALID_PARAMETER}, {-1, 1, true, STATUS_SUCCESS},
               {0, 0, true, STATUS_SUCCESS},             {3, 0, false, STATUS_SUCCESS},
               {0, 1, false, STATUS_SUCCESS},            {5, 0, false, STATUS_INVALID_PARAMETER},
               {0, 2, false, STATUS_INVALID_PARAMETER},  {-7, 1, false, STATUS_INVALID_PARAMETER}};
  for (auto& c : cases) {
    EXPECT_EQ(x.canRoute(c.in, c.out), c.can) << c.in << "->" << c.out;
    EXPECT_EQ(x.route(c.in, c.out), c.route) << c.in << "->" << c.out;
  }
}

TEST(Crossbar, AudioFollowsVideoWhenForced) {
  auto t = board();
  Recorder r;
  Crossbar x(ReadPins(t.reader()), 0, true, r.sink());
  r.cmds.clear();
  ASSERT_EQ(x.route(1, 0), STATUS_SUCCESS);  // S-video; its related pin is line audio
  EXPECT_EQ(r.cmds, (std::vector<Command>{{kSelectInput, 6, 0, 0},
                                          {kSelectInput, 0, 0, 0},
                                          {kInputMux, 0, 0, 2},
                                          {kClearGpio, 0, 0, 0},
                                          {kSetGpio, 0, 2, 0},
                                          {kSelectInput, 5, 0, 0}}));
  EXPECT_EQ(x.audioRoute(), 4);
  // The property set reports it.
  struct {
    KSPROPERTY p;
    ULONG input, output, can, pad;
  } route{};
  route.output = 1;
  ULONG got = 0;
  ASSERT_EQ(x.property(3, false, &route, sizeof route, 5, &got), STATUS_SUCCESS);
  EXPECT_EQ(route.input, 4u);
  EXPECT_EQ(got, 40u);
}

TEST(Crossbar, PropertySet) {
  Recorder r;
  Crossbar empty({}, 0, false, r.sink());
  EXPECT_EQ(r.cmds, (std::vector<Command>{{kSelectInput, 6, 0, 0}}));  // the video route fails
  struct {
    KSPROPERTY p;
    ULONG in, out;
  } caps{};
  ULONG got = 0;
  ASSERT_EQ(empty.property(0, false, &caps, sizeof caps, 0, &got), STATUS_SUCCESS);
  EXPECT_EQ(caps.in, 0u);
  EXPECT_EQ(caps.out, 2u);

  auto t = board();
  Crossbar x(ReadPins(t.reader()), 0, false, r.sink());
  struct {
    KSPROPERTY p;
    ULONG direction, index, type, related;
    KSPIN_MEDIUM medium;
  } info{};
  struct Case {
    ULONG dir, index;
    NTSTATUS st;
    ULONG type, related;
    GUID medium;
  } cases[] = {{2, 0, STATUS_SUCCESS, PhysConn_Video_VideoDecoder, 1, kDecoderVideoMedium},
               {2, 1, STATUS_SUCCESS, PhysConn_Audio_AudioDecoder, 0, kDecoderAudioMedium},
               {2, 2, STATUS_INVALID_PARAMETER, 0, 0, {}},
               {1, 0, STATUS_SUCCESS, PhysConn_Video_Tuner, 3, kTunerVideoMedium},
               {1, 4, STATUS_SUCCESS, PhysConn_Audio_Line, 0, {}},
               {1, 5, STATUS_INVALID_PARAMETER, 0, 0, {}},
               {3, 0, STATUS_INVALID_PARAMETER, 0, 0, {}}};
  for (auto& c : cases) {
    info = {};
    info.direction = c.dir;
    info.index = c.index;
    ASSERT_EQ(x.property(1, false, &info, sizeof info, 3, &got), c.st) << c.dir << "/" << c.index;
    if (c.st != STATUS_SUCCESS) continue;
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.related, c.related);
    EXPECT_EQ(info.medium.Set, c.medium);
    EXPECT_EQ(info.medium.Id, 3u);
    EXPECT_EQ(info.direction, c.dir);
  }
  // Short buffers and sets of get-only items are refused; a refused route is unsuccessful.
  EXPECT_EQ(x.property(1, false, &info, 63, 3, &got), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(x.property(0, true, &caps, sizeof caps, 3, &got), STATUS_INVALID_PARAMETER);
  struct {
    KSPROPERTY p;
    ULONG input, output, can, pad;
  } route{};
  route.input = ULONG(-1);
  route.output = 0;
  ASSERT_EQ(x.property(2, false, &route, sizeof route, 3, &got), STATUS_SUCCESS);
  EXPECT_EQ(route.can, 0u);
  route.output = 1;
  ASSERT_EQ(x.property(2, false, &route, sizeof route, 3, &got), STATUS_SUCCESS);
  EXPECT_EQ(route.can, 1u);
  route.input = 3;
  route.output = 0;
  EXPECT_EQ(x.property(3, true, &route, sizeof route, 3, &got), STATUS_UNSUCCESSFUL);
  route.output = 7;
  EXPECT_EQ(x.property(3, false, &route, sizeof route, 3, &got), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(x.property(3, false, &route, 39, 3, &got), STATUS_BUFFER_TOO_SMALL);
}

// The registry form: values of another type or length count as missing.
TEST(Crossbar, RegistryValuesOfTheWrongTypeAreMissing) {
  HANDLE dev = nullptr, pin = nullptr;
  ASSERT_TRUE(NT_SUCCESS(ZwCreateKey(&dev, KEY_ALL_ACCESS, nullptr, "Software\\VantraTest\\XBarDevice")));
  auto dword = [&](HANDLE k, const char* name, ULONG v) { ZwSetValueKey(k, name, 0, REG_DWORD, &v, 4); };
  ASSERT_TRUE(NT_SUCCESS(ZwCreateKey(&pin, KEY_ALL_ACCESS, dev, "DriverData\\XBarPin0")));
  dword(pin, "PinType", 2);
  const char text[] = "7";
  ZwSetValueKey(pin, "InputMux", 0, REG_SZ, text, sizeof text);
  const uint8_t wide[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  ZwSetValueKey(pin, "GPIOMask", 0, REG_DWORD, wide, 8);
  dword(pin, "GPIOSettings", 0x3);
  ZwClose(pin);
  ASSERT_TRUE(NT_SUCCESS(ZwCreateKey(&pin, KEY_ALL_ACCESS, dev, "DriverData\\XBarPin1")));
  ZwSetValueKey(pin, "PinType", 0, REG_SZ, text, sizeof text);  // ends the list
  ZwClose(pin);
  auto pins = ReadPins(dev);
  ZwClose(dev);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].physicalType, PhysConn_Video_Composite);
  EXPECT_EQ(pins[0].inputMux, -1);
  EXPECT_EQ(pins[0].gpioMask, 0u);
  EXPECT_EQ(pins[0].gpioSettings, 3u);
}

}  // namespace
