// osk88vcap on the stream class and a CX2388x board model in a simulated machine: the start
// with its settings and hardware set-up, the device requests (unknown codes, wrong sizes,
// streams opened twice), power changes, the interfaces lent to a tuner driver and the
// UI number it asks for, and a seventeenth board.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "registry/reg_key.h"
#include "pin_requests.h"
#include "rig.h"
#include "vantra/testing.h"
#include "vcap88/adapter.h"
#include "x86common/access.h"

namespace {

using namespace vcap88;
using namespace x86common;

using vcap88_test::IrqChip;

struct Vcap : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  vcap88_test::RegisterChip chip88;
  IrqChip chip{bus, gpio, 0x14F1, 0x8800};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;

  void SetUp() override {
    bus.attach8(0x88, chip88);
    ks::sc::set_automatic_timeouts(false);
    machine.plug(chip, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, chip.function(0), &dev);
    dev.uiNumber = 7;
  }
  void start(std::vector<ks::SeedValue> seeds = {ks::seed_dword("VideoStandard", 16)}) {
    ASSERT_TRUE(ks::install_device(dev, "osk88vcap", seeds));
    drv = std::make_unique<ks::DriverInstance>("osk88vcap", DriverEntry);
    ASSERT_EQ(drv->status(), STATUS_SUCCESS);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (drv) {
      if (dev.pdo) {
        EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
      }
      EXPECT_TRUE(drv->unload());
    }
    ks::attach_machine(nullptr);
    machine.unplug(chip);
    ks::sc::set_automatic_timeouts(true);
  }
  NTSTATUS request(SRB_COMMAND command, const std::function<void(PHW_STREAM_REQUEST_BLOCK)>& fill = {}) {
    return ks::sc::send_device_request(dev.fdo, command, fill);
  }
  NTSTATUS query(const GUID& type, uint16_t size, void* record) {
    return drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &type;
      sl->Parameters.QueryInterface.Size = size;
      sl->Parameters.QueryInterface.Interface = static_cast<INTERFACE*>(record);
    });
  }
};

TEST_F(Vcap, StartSetsTheBoardUpAndPublishesItsUiNumber) {
  start();
  struct Case {
    uint32_t reg, value;
  } cases[] = {{0x35C008, 0x19BEFBF}, {0x300100, 0x180},    {0x180380, 0x1803B0}, {0x3000C8, 0x182D10},
               {0x30010C, 256},       {0x3000CC, 0x183218}, {0x310200, 0xCE00555}, {0x180110, 16},
               {0x320600, 2},         {0x320608, 31},       {0x320408, 2},         {0x200034, 32}};
  for (const auto& c : cases) EXPECT_EQ(chip.reg(c.reg), c.value) << std::hex << c.reg;
  EXPECT_EQ(chip.reg(0x200040) & 3, 3u);
  EXPECT_EQ(chip.reg(0x31016C) & 0x2000000, 0x2000000u);
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false,
                             KEY_READ);
  EXPECT_EQ(k.ReadDword("OskaUINumber", 0), 7u);
  EXPECT_EQ(driver_state().boards.load(), 1u);
  EXPECT_EQ(ks::active_interfaces(KSCATEGORY_CAPTURE).size(), 1u);
}

TEST_F(Vcap, ACountryChangeOfTheInstallationReachesDriverData) {
  {
    vantra::registry::RegKey c(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\CX23880\\Country", true);
    c.WriteDword("SetInstance", 5);
    c.WriteDword("Country", 44);
  }
  start({ks::seed_dword("4in1Tuner", 1), ks::seed_dword("SetInstance", 4)});
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false);
  EXPECT_EQ(k.ReadDword("SetInstance", 0), 5u);
  EXPECT_EQ(k.ReadDword("WWAudioCountryCode", 0), 44u);
  // The same instance again changes nothing.
  k.WriteDword("WWAudioCountryCode", 1);
  ASSERT_EQ(drv->stop(dev), STATUS_SUCCESS);
  ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  EXPECT_EQ(k.ReadDword("WWAudioCountryCode", 0), 1u);
}

// The installation's country reaches the start-up video standard and the TV sound; a board
// powered down has no sound manager and answers mono, language A.
TEST_F(Vcap, TvAudioFollowsTheCountryAndThePower) {
  vantra::registry::RegKey c(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\CX23880\\Country", true);
  c.WriteDword("SetInstance", 5);
  c.WriteDword("Country", 44);
  start({ks::seed_dword("4in1Tuner", 1), ks::seed_dword("SetInstance", 4)});
  auto* d = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo));
  ASSERT_NE(d->board->audio, nullptr);
  EXPECT_EQ(d->videoStandard, 0x100u);  // PAL I
  EXPECT_EQ(d->board->audio->Primary(), 2u);
  EXPECT_EQ(d->board->audio->Fallback(), 4u);
  EXPECT_EQ(d->board->audio->fmDeemphasis, 1u);
  auto caps = [&] {
    HANDLE f = ks::user::OpenDevice(ks::active_interfaces(KSCATEGORY_CAPTURE).at(0).symbolicLink);
    uint8_t buf[80] = {};
    KSPROPERTY p{guid("6A2E0650-28E4-11D0-A18C-00A0C9118956"), 0, KSPROPERTY_TYPE_GET};
    std::memcpy(buf, &p, sizeof p);
    ULONG got = 0;
    EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, buf, 80, buf, 80, &got), S_OK);
    ks::user::CloseHandle(f);
    EXPECT_EQ(got, 80u);
    EXPECT_EQ(std::memcmp(buf + 32, &kTvAudioInMedium, 16), 0);
    EXPECT_EQ(std::memcmp(buf + 56, &kTvAudioOutMedium, 16), 0);
    uint32_t v;
    std::memcpy(&v, buf + 24, 4);
    return v;
  };
  EXPECT_EQ(caps(), 0x33u);
  auto mode = [&](bool set, uint32_t value, uint32_t* out) {
    HANDLE f = ks::user::OpenDevice(ks::active_interfaces(KSCATEGORY_CAPTURE).at(0).symbolicLink);
    uint8_t buf[32] = {};
    KSPROPERTY p{guid("6A2E0650-28E4-11D0-A18C-00A0C9118956"), 1, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(buf, &p, sizeof p);
    std::memcpy(buf + 24, &value, 4);
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, buf, 32, buf, 32, &got);
    ks::user::CloseHandle(f);
    if (out) std::memcpy(out, buf + 24, 4);
    return hr;
  };
  uint32_t m = 0;
  ASSERT_EQ(mode(true, 0x21, nullptr), S_OK);
  EXPECT_EQ(d->board->audio->preferredMode.load(), 0x21u);
  ASSERT_EQ(mode(false, 0, &m), S_OK);
  EXPECT_EQ(m, 0x11u) << "no sound object while no stream is open";
  auto power = [&](DEVICE_POWER_STATE s) {
    return request(SRB_CHANGE_POWER_STATE, [s](PHW_STREAM_REQUEST_BLOCK r) { r->CommandData.DeviceState = s; });
  };
  ASSERT_EQ(power(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(d->board->audio, nullptr);
  EXPECT_EQ(caps(), 0x11u);
  EXPECT_NE(mode(true, 0x12, nullptr), S_OK) << "no sound to set a mode of";
  OskaNotifyCommand mute{0x80000000, 0};
  EXPECT_EQ(query(GUID_OskaInputNotify, sizeof mute, &mute), STATUS_SUCCESS) << "nothing to mute: no fault";
  ASSERT_EQ(power(PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_NE(d->board->audio, nullptr);
  EXPECT_EQ(caps(), 0x33u);

  c.WriteDword("SetInstance", 6);
  c.WriteDword("Country", 82);
  ASSERT_EQ(drv->stop(dev), STATUS_SUCCESS);
  ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  d = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo));
  EXPECT_EQ(d->videoStandard, 0x1u);  // NTSC M
  EXPECT_EQ(d->board->audio->Primary(), 7u);
  EXPECT_EQ(d->board->audio->Fallback(), 0u);
}

// What the tuner drivers' notifications and channel and I2S commands do to the TV sound.
TEST_F(Vcap, SoundCommandsOfTheAccessInterfaces) {
  start();
  auto* d = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo));
  VCAP_Audio& a = *d->board->audio;
  auto notify = [&](const GUID& type, ULONG command, ULONG value = 0, ULONG* out = nullptr) {
    OskaNotifyCommand n{command, value};
    const NTSTATUS st = query(type, sizeof n, &n);
    if (out) *out = n.Value;
    return st;
  };
  auto channel = [&](ULONG command) {
    OskaAccessCommand c{command, 0, 0, 0};
    return query(GUID_OskaChannelControl, sizeof c, &c);
  };
  struct Case {
    const char* what;
    std::function<NTSTATUS()> send;
    std::function<bool()> holds;
  } cases[] = {
      {"input 3 is not the tuner's", [&] { return notify(GUID_OskaInputNotify, 0x40000001, 3); },
       [&] { return !a.InputFlag(); }},
      {"input 2 is", [&] { return notify(GUID_OskaInputNotify, 0x40000001, 2); }, [&] { return a.InputFlag(); }},
      {"pass-through on", [&] { return notify(GUID_OskaInputNotify, 0x80000003); }, [&] { return a.PassThrough(); }},
      {"pass-through off", [&] { return notify(GUID_OskaInputNotify, 0x80000001); }, [&] { return !a.PassThrough(); }},
      {"FM sound", [&] { return channel(0x80000003); }, [&] { return a.AudioSource() == asource::Fm; }},
      {"I2S sound", [&] { return channel(0x80000008); }, [&] { return a.AudioSource() == asource::I2s; }},
      {"TV sound", [&] { return channel(0x80000004); }, [&] { return a.AudioSource() == asource::Tv; }},
      {"I2S output on", [&] { return notify(GUID_OskaI2sControl, 2); }, [&] { return a.I2sOutput(); }},
      {"I2S output off", [&] { return notify(GUID_OskaI2sControl, 3); },
       [&] { return !a.I2sOutput() && !(chip.reg(0x32C040) & 0x10); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.send(), STATUS_SUCCESS) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
  }
  ULONG v = 0;
  EXPECT_EQ(notify(GUID_OskaI2sControl, 1, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x04448DDCu);
  EXPECT_EQ(notify(GUID_OskaI2sControl, 4, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 48000u);
  a.SetSampleRateFlag(true);
  EXPECT_EQ(notify(GUID_OskaI2sControl, 4, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 44100u);
  EXPECT_EQ(notify(GUID_OskaI2sControl, 9), STATUS_NOT_SUPPORTED);
}

// The board service set as user mode reaches it: register writes need the host's
// administrator switch except on the audio volume, selections belong to the handle that
// made them, and I2C block transfers stay within their data area.
TEST_F(Vcap, BoardServiceFromUserMode) {
  start();
  const std::string link = ks::active_interfaces(KSCATEGORY_CAPTURE).at(0).symbolicLink;
  HANDLE f1 = ks::user::OpenDevice(link), f2 = ks::user::OpenDevice(link);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  auto call = [&](HANDLE f, ULONG id, bool set, std::vector<std::pair<ULONG, uint32_t>> fields, uint32_t* out = nullptr,
                  ULONG outAt = 32) {
    const ULONG size = service::item_size(id);
    std::vector<uint8_t> buf(size);
    KSPROPERTY p{KSPROPSETID_VelmoAudioAtten, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(buf.data(), &p, sizeof p);
    for (auto [at, v] : fields) std::memcpy(buf.data() + at, &v, 4);
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, buf.data(), size, buf.data(), size, &got);
    if (out) std::memcpy(out, buf.data() + outAt, 4);
    return hr;
  };
  const HRESULT denied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), invalid = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  const uint32_t before = chip.reg(0x320500);
  ASSERT_EQ(call(f1, service::kRegister, true, {{24, 0x30000001}, {28, 0x320500}}), S_OK);
  EXPECT_EQ(call(f1, service::kRegister, true, {{24, 0x30000005}, {32, 0x1234}}), denied);
  EXPECT_EQ(chip.reg(0x320500), before);
  uint32_t v = 0;
  EXPECT_EQ(call(f1, service::kRegister, false, {{24, 0x30000003}}, &v), S_OK);
  EXPECT_EQ(call(f2, service::kRegister, false, {{24, 0x30000003}}, &v), invalid) << "f2 selected nothing";
  ASSERT_EQ(call(f2, service::kRegister, true, {{24, 0x30000001}, {28, service::kVolumeRegister}}), S_OK);
  EXPECT_EQ(call(f2, service::kRegister, true, {{24, 0x30000005}, {32, 9}}), S_OK);
  EXPECT_EQ(chip.reg(service::kVolumeRegister), 9u);
  EXPECT_EQ(call(f1, service::kI2c, true, {{24, 0x11000001}}), denied);
  EXPECT_EQ(call(f1, service::kGpio, true, {{24, 8}, {48, 0xFF00}}), denied);
  ks::set_admin_switch(true);
  EXPECT_EQ(call(f1, service::kRegister, true, {{24, 0x30000005}, {32, 0x1234}}), S_OK);
  EXPECT_EQ(chip.reg(0x320500), 0x1234u);
  EXPECT_EQ(call(f1, service::kI2c, true, {{24, 0x11000007}, {116, 65}}), invalid);
  EXPECT_EQ(call(f1, service::kRegister, true, {{24, 0x30000001}, {28, 0x1000000}}), S_OK);
  EXPECT_EQ(call(f1, service::kRegister, false, {{24, 0x30000002}}, &v), invalid) << "past the window";
  ks::set_admin_switch(false);
  ASSERT_EQ(call(f1, service::kVersion, false, {}, &v, 24), S_OK);
  // The engine's country record: 64 bytes of data, its first 40 also as the request's
  // instance data after the property head.
  uint8_t record[64] = {}, request[64] = {};
  const uint32_t country = 44, one = 1;
  std::memcpy(record + 28, &country, 4);
  std::memcpy(record + 40, &one, 4);
  std::memcpy(record + 52, &one, 4);
  const KSPROPERTY head{KSPROPSETID_VelmoAudioAtten, service::kCountry, KSPROPERTY_TYPE_SET};
  std::memcpy(request, &head, sizeof head);
  std::memcpy(request + sizeof head, record, 40);
  ULONG got = 0;
  ASSERT_EQ(KsSynchronousDeviceControl(f1, IOCTL_KS_PROPERTY, request, 64, record, 64, &got), S_OK);
  auto* d = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo));
  EXPECT_EQ(d->board->audio->Country(), 44u);
  EXPECT_EQ(d->board->audio->Primary(), 2u);
  EXPECT_EQ(v, 5u);
  ks::user::CloseHandle(f1);
  ks::user::CloseHandle(f2);
}

TEST_F(Vcap, DecoderTimingSettingsAndTheirDefaults) {
  start({ks::seed_dword("VActiveOdd625", 574), ks::seed_dword("VBOSControl", 0x12345)});
  auto* d = static_cast<VcapDevice*>(ks::sc::device_extension(dev.fdo));
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->board, nullptr);
  cx88::Decoder& dec = *d->board->decoder;
  EXPECT_EQ(dec.VActiveOdd525(), 480u);  // the model's chip is revision 5
  EXPECT_EQ(dec.VActiveEven525(), 480u);
  EXPECT_EQ(dec.VActiveOdd625(), 574u);
  EXPECT_EQ(dec.VActiveEven625(), 576u);
  EXPECT_EQ(d->revision, 5u);
  // Input notifications select the decoder's input.
  OskaNotifyCommand n{0x40000001, 2};
  ASSERT_EQ(query(GUID_OskaInputNotify, sizeof n, &n), STATUS_SUCCESS);
  EXPECT_EQ(d->input, 2u);
  EXPECT_EQ(dec.InputMux(), 1u);
  n = {0x40000001, 5};
  EXPECT_EQ(query(GUID_OskaInputNotify, sizeof n, &n), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(d->input, 2u);
}

TEST_F(Vcap, PictureControlsAndTheDecoderFromUserMode) {
  start({ks::seed_dword("VideoStandard", 1)});
  auto links = ks::active_interfaces(KSCATEGORY_CAPTURE);
  ASSERT_EQ(links.size(), 1u);
  HANDLE f = ks::user::OpenDevice(links[0].symbolicLink);
  ASSERT_NE(f, nullptr);
  const GUID procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
  const GUID decoder = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
  auto call = [&](const GUID& set, ULONG id, ULONG flags, ULONG value, ULONG size, uint8_t* out, ULONG* got) {
    uint8_t in[40] = {};
    KSPROPERTY p{set, id, flags};
    std::memcpy(in, &p, sizeof p);
    std::memcpy(in + 24, &value, 4);
    return KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, in, size, out, size, got);
  };
  auto value_at = [](const uint8_t* b, int at) {
    ULONG v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  uint8_t out[40] = {};
  ULONG got = 0;
  ASSERT_EQ(call(procamp, 0, KSPROPERTY_TYPE_SET, 5000, 40, out, &got), S_OK);
  ASSERT_EQ(call(procamp, 0, KSPROPERTY_TYPE_GET, 0, 40, out, &got), S_OK);
  EXPECT_EQ(got, 40u);
  EXPECT_NEAR(double(value_at(out, 24)), 5000, 39);  // on the decoder's own steps
  EXPECT_EQ(value_at(out, 28), 2u);
  struct Case {
    ULONG id, value;
    HRESULT hr;
  } sets[] = {{0, 10001, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
              {4, 5, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
              {4, 4, S_OK},
              {6, 1, S_OK},
              {7, 0, HRESULT_FROM_WIN32(1168)}};  // no such item
  for (const auto& c : sets) EXPECT_EQ(call(procamp, c.id, KSPROPERTY_TYPE_SET, c.value, 40, out, &got), c.hr) << c.id;
  // A short record never reaches the driver.
  EXPECT_EQ(call(procamp, 0, KSPROPERTY_TYPE_GET, 0, 36, out, &got), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

  ASSERT_EQ(call(decoder, 0, KSPROPERTY_TYPE_GET, 0, 40, out, &got), S_OK);
  EXPECT_EQ(value_at(out, 24), 0xFF7F3u);
  EXPECT_EQ(value_at(out, 28), 4u);
  ASSERT_EQ(call(decoder, 2, KSPROPERTY_TYPE_GET, 0, 32, out, &got), S_OK);
  EXPECT_EQ(value_at(out, 24), 525u);
  EXPECT_EQ(chip.reg(kGpioRegister) & 0x80, 0u);
  ASSERT_EQ(call(decoder, 1, KSPROPERTY_TYPE_SET, 0x10, 32, out, &got), S_OK);  // PAL B
  ASSERT_EQ(call(decoder, 2, KSPROPERTY_TYPE_GET, 0, 32, out, &got), S_OK);
  EXPECT_EQ(value_at(out, 24), 625u);
  ASSERT_EQ(call(decoder, 1, KSPROPERTY_TYPE_GET, 0, 32, out, &got), S_OK);
  EXPECT_EQ(value_at(out, 24), 0x10u);
  EXPECT_EQ(chip.reg(kGpioRegister) & 0x8080, 0x8000u);  // pin 7 an output, low
  ASSERT_EQ(call(decoder, 1, KSPROPERTY_TYPE_SET, 0x2, 32, out, &got), S_OK);  // NTSC M Japan
  EXPECT_EQ(chip.reg(kGpioRegister) & 0x8080, 0x8080u);
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false,
                             KEY_READ);
  EXPECT_EQ(k.ReadDword("VideoStandard", 0), 2u);
  EXPECT_EQ(call(decoder, 2, KSPROPERTY_TYPE_SET, 0, 32, out, &got), HRESULT_FROM_WIN32(1168));  // get only
  ks::user::CloseHandle(f);
}

// The data ranges of a pin as user mode reads them.
using drvtesting::PinRanges;

struct FormatCase {
  ULONG standard, bob;
  ULONG capture, preview, analog;
};
class VcapFormats : public Vcap, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VcapFormats, ListsFollowTheStartUpStandardAndBobMode) {
  const FormatCase c = GetParam();
  start({ks::seed_dword("VideoStandard", c.standard), ks::seed_dword("BobMode", c.bob)});
  HANDLE f = ks::user::OpenDevice(ks::active_interfaces(KSCATEGORY_CAPTURE).at(0).symbolicLink);
  ASSERT_NE(f, nullptr);
  ULONG n = 0;
  PinRanges(f, 0, &n);
  EXPECT_EQ(n, c.capture);
  PinRanges(f, 1, &n);
  EXPECT_EQ(n, c.preview);
  PinRanges(f, 3, &n);
  EXPECT_EQ(n, c.analog);
  ks::user::CloseHandle(f);
}

INSTANTIATE_TEST_SUITE_P(Settings, VcapFormats,
                         ::testing::Values(FormatCase{1, 0, 5, 5, 1}, FormatCase{16, 0, 10, 10, 1},
                                           FormatCase{16, 1, 10, 8, 1}, FormatCase{1, 1, 5, 8, 1}));

TEST_F(Vcap, DataIntersectionOfACallersRange) {
  start({ks::seed_dword("VideoStandard", 1)});
  HANDLE f = ks::user::OpenDevice(ks::active_interfaces(KSCATEGORY_CAPTURE).at(0).symbolicLink);
  ASSERT_NE(f, nullptr);
  ULONG n = 0;
  std::vector<uint8_t> ranges = PinRanges(f, 0, &n);
  ASSERT_EQ(n, 5u);
  // The caller's range: our RGB24 range (the second) with a 640 x 480 bitmap asked for.
  drvtesting::IntersectionRequest req;
  ASSERT_TRUE(drvtesting::VideoIntersection(ranges, 1, 640, 480, &req));
  uint8_t out[200] = {};
  ULONG got = 0;
  struct Case {
    ULONG outLen;
    HRESULT hr;
    ULONG returned;
  } cases[] = {{4, S_OK, 4}, {100, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0}, {200, S_OK, 152}};
  for (const auto& c : cases) {
    EXPECT_EQ(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, out, c.outLen, &got), c.hr)
        << c.outLen;
    if (c.hr == S_OK) {
      EXPECT_EQ(got, c.returned) << c.outLen;
    }
  }
  KSDATAFORMAT head;
  std::memcpy(&head, out, sizeof head);
  EXPECT_EQ(head.FormatSize, 152u);
  EXPECT_EQ(head.SampleSize, 640u * 480 * 3);
  uint32_t image = 0;
  std::memcpy(&image, out + 64 + 48 + 20, 4);
  EXPECT_EQ(image, 640u * 480 * 3);
  // A bitmap header that claims more than the range holds.
  const uint32_t huge = 4096;
  std::memcpy(req.range + 208 + 48, &huge, 4);
  EXPECT_NE(KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, &req, sizeof req, out, 200, &got), S_OK);
  ks::user::CloseHandle(f);
}

TEST_F(Vcap, DeviceRequestsOfUnknownCodesAndWrongSizes) {
  start();
  std::vector<uint8_t> small(sizeof(HW_STREAM_HEADER));
  HW_STREAM_OBJECT stream{};
  struct Case {
    const char* what;
    SRB_COMMAND command;
    std::function<void(PHW_STREAM_REQUEST_BLOCK)> fill;
    NTSTATUS status;
  } cases[] = {
      {"a stream command sent as a device request", SRB_READ_DATA, {}, STATUS_NOT_IMPLEMENTED},
      {"an unknown code", SRB_COMMAND(0x10F), {}, STATUS_NOT_IMPLEMENTED},
      {"device instances", SRB_OPEN_DEVICE_INSTANCE, {}, STATUS_NOT_IMPLEMENTED},
      {"paging out", SRB_PAGING_OUT_DRIVER, {}, STATUS_SUCCESS},
      {"stream info into too little room",
       SRB_GET_STREAM_INFO,
       [&](PHW_STREAM_REQUEST_BLOCK s) {
         s->CommandData.StreamBuffer = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(small.data());
         s->NumberOfBytesToTransfer = ULONG(small.size());
       },
       STATUS_BUFFER_TOO_SMALL},
      {"a fifth stream",
       SRB_OPEN_STREAM,
       [&](PHW_STREAM_REQUEST_BLOCK s) {
         stream.StreamNumber = 4;
         s->StreamObject = &stream;
       },
       STATUS_INVALID_PARAMETER},
      {"no stream object", SRB_OPEN_STREAM, {}, STATUS_INVALID_PARAMETER},
      {"closing a stream never opened",
       SRB_CLOSE_STREAM,
       [&](PHW_STREAM_REQUEST_BLOCK s) {
         stream.StreamNumber = 2;
         s->StreamObject = &stream;
       },
       STATUS_INVALID_PARAMETER},
      {"D1", SRB_CHANGE_POWER_STATE, [](PHW_STREAM_REQUEST_BLOCK s) { s->CommandData.DeviceState = PowerDeviceD1; },
       STATUS_NOT_IMPLEMENTED},
      {"D2", SRB_CHANGE_POWER_STATE, [](PHW_STREAM_REQUEST_BLOCK s) { s->CommandData.DeviceState = PowerDeviceD2; },
       STATUS_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.command, c.fill), c.status) << c.what;
  // The analog input opens once.
  auto open3 = [&](PHW_STREAM_REQUEST_BLOCK s) {
    stream.StreamNumber = 3;
    s->StreamObject = &stream;
  };
  EXPECT_EQ(request(SRB_OPEN_STREAM, open3), STATUS_SUCCESS);
  EXPECT_EQ(request(SRB_OPEN_STREAM, open3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(request(SRB_CLOSE_STREAM, open3), STATUS_SUCCESS);
  EXPECT_EQ(request(SRB_OPEN_STREAM, open3), STATUS_SUCCESS);
  EXPECT_EQ(request(SRB_CLOSE_STREAM, open3), STATUS_SUCCESS);
}

TEST_F(Vcap, PowerDownKeepsTheDecoderRegistersForPowerUp) {
  start();
  const auto offsets = saved_register_offsets();
  EXPECT_EQ(offsets.front(), 0x310104u);
  EXPECT_EQ(offsets.back(), 0x35C04Cu);
  auto write = [&](uint32_t reg, uint32_t v) { chip.write({0, 0, reg, 4}, v); };
  write(0x310120, 0x1234);
  write(0x3101A8, 0x5678);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  write(0x310120, 0);
  write(0x3101A8, 0);
  write(0x35C008, 0);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(chip.reg(0x310120), 0x1234u);
  EXPECT_EQ(chip.reg(0x3101A8), 0x5678u);
  EXPECT_EQ(chip.reg(0x35C008), 0x19BEFBFu);  // the set-up ran again
}

TEST_F(Vcap, InterruptsOfTheVideoAndVbiChannelsAndOthers) {
  start();
  void* ext = ks::sc::device_extension(dev.fdo);
  ASSERT_NE(ext, nullptr);
  struct Case {
    const char* what;
    uint32_t status, mask;
    bool ours;
    uint32_t statusAfter;
    std::vector<uint32_t> maskWrites;  // the routine's masking, then its DPC's unmasking
  } cases[] = {
      {"another source only", 0x20, 0x20, false, 0, {}},
      {"video", 0x01, 0x99, true, 0, {0x88, 0x99}},
      {"VBI", 0x08, 0x99, true, 0, {0x11, 0x99}},
      {"video and an unknown source", 0x41, 0x51, true, 0, {0x40, 0x51}},
      {"masked", 0x01, 0x00, false, 0x01, {}},
  };
  for (const auto& c : cases) {
    chip.status = c.status;
    chip.write({0, 0, 0x200050, 4}, c.mask);
    {
      std::lock_guard g(chip.m);
      chip.masks.clear();
    }
    const BOOLEAN claimed = AdapterInterrupt(ext);
    EXPECT_EQ(claimed != FALSE, c.ours) << c.what;
    EXPECT_EQ(chip.status.load(), c.statusAfter) << c.what;
    KeFlushQueuedDpcs();
    EXPECT_EQ(chip.mask_writes(), c.maskWrites) << c.what;
  }
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  chip.status = 0x01;
  chip.write({0, 0, 0x200050, 4}, 0x11);
  EXPECT_FALSE(AdapterInterrupt(ext));
  EXPECT_EQ(chip.status.load(), 0x01u);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
}

TEST_F(Vcap, TunerDriversBorrowTheBusAndLearnTheUiNumber) {
  start();
  I2CINTERFACE small{};
  EXPECT_EQ(query(GUID_I2C_INTERFACE, 24, &small), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(small.i2cOpen, nullptr);
  I2CINTERFACE i2c{};
  ASSERT_EQ(query(GUID_I2C_INTERFACE, sizeof i2c, &i2c), STATUS_SUCCESS);
  ASSERT_NE(i2c.i2cOpen, nullptr);
  GPIOINTERFACE gpioIf{};
  ASSERT_EQ(query(GUID_GPIO_INTERFACE, sizeof gpioIf, &gpioIf), STATUS_SUCCESS);
  ASSERT_NE(gpioIf.gpioAccess, nullptr);

  OskaAccessCommand cmd{kOskaUiNumber, 0, 0, 0};
  ASSERT_EQ(query(GUID_OskaTunerAccess, sizeof cmd, &cmd), STATUS_SUCCESS);
  EXPECT_EQ(cmd.Value2, 7u);
  cmd = {kOskaIdentity, 0, 7, 0};
  EXPECT_EQ(query(GUID_OskaTunerAccess, sizeof cmd, &cmd), STATUS_NOT_SUPPORTED);
  cmd = {0x80000005, 0, 0, 0};
  ASSERT_EQ(query(GUID_OskaChannelControl, sizeof cmd, &cmd), STATUS_SUCCESS);
  cmd = {0x80000006, 9, 0, 0};
  ASSERT_EQ(query(GUID_OskaChannelControl, sizeof cmd, &cmd), STATUS_SUCCESS);
  EXPECT_EQ(cmd.Value1, 0u);
  cmd = {0x12345678, 0, 0, 0};
  EXPECT_EQ(query(GUID_OskaChannelControl, sizeof cmd, &cmd), STATUS_NOT_SUPPORTED);

  // Through the entries handed out: one owner, a register written and read back.
  I2CControl a{}, b{};
  a.ClockRate = 100000;
  b.ClockRate = 100000;
  ASSERT_EQ(i2c.i2cOpen(nullptr, 1, &a), STATUS_SUCCESS);
  ASSERT_EQ(i2c.i2cOpen(nullptr, 1, &b), STATUS_SUCCESS);
  EXPECT_EQ(b.Status, I2C_STATUS_INUSE);
  auto put = [&](uint8_t data, ULONG flags) {
    a.Command = I2C_COMMAND_WRITE;
    a.Data = data;
    a.Flags = flags;
    EXPECT_EQ(i2c.i2cAccess(nullptr, &a), STATUS_SUCCESS);
    return a.Status;
  };
  EXPECT_EQ(put(0x88, 0x11), 0u);
  EXPECT_EQ(put(0x20, 0x10), 0u);
  EXPECT_EQ(put(0x99, 0x12), 0u);
  EXPECT_EQ(chip88.regs[0x20], 0x99);
  EXPECT_EQ(trace.lines().back(), "W 88 20 99");
  ASSERT_EQ(i2c.i2cOpen(nullptr, 0, &a), STATUS_SUCCESS);
  ASSERT_EQ(i2c.i2cOpen(nullptr, 1, &b), STATUS_SUCCESS);
  EXPECT_EQ(b.Status, I2C_STATUS_NOERROR);
  ASSERT_EQ(i2c.i2cOpen(nullptr, 0, &b), STATUS_SUCCESS);
}

TEST_F(Vcap, ASeventeenthBoardIsRefused) {
  // Sixteen boards elsewhere already hold every slot.
  struct Other : x86common::AccessServer {
    NTSTATUS I2cOpen(PDEVICE_OBJECT, ULONG, I2CControl*) override { return STATUS_SUCCESS; }
    NTSTATUS I2cAccess(PDEVICE_OBJECT, I2CControl*) override { return STATUS_SUCCESS; }
    NTSTATUS GpioOpen(PDEVICE_OBJECT, ULONG, GPIOControl*) override { return STATUS_SUCCESS; }
    NTSTATUS GpioAccess(PDEVICE_OBJECT, GPIOControl*) override { return STATUS_SUCCESS; }
  } others;
  for (ULONG i = 0; i < BoardSlotTable::kSlots; ++i) ASSERT_GE(board_slots().assign(0x400000 + i, &others), 0);
  ASSERT_TRUE(ks::install_device(dev, "osk88vcap", {}));
  drv = std::make_unique<ks::DriverInstance>("osk88vcap", DriverEntry);
  ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
  EXPECT_EQ(drv->start(dev), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(ks::active_interfaces(KSCATEGORY_CAPTURE).empty());
  EXPECT_EQ(ks::pool_outstanding(kPoolTag), 0u);  // nothing of the refused board stays
  for (ULONG i = 0; i < BoardSlotTable::kSlots; ++i) board_slots().free(0x400000 + i);
  // With a slot free the same board starts.
  EXPECT_EQ(drv->start(dev), STATUS_SUCCESS);
}

}  // namespace
