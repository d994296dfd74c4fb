// pelltune and pellbda on the FX2 stick with its front end (a ZL10353 with an MT2060 behind
// its gate, on the controller's I2C bus), both children of pellwick: pellbda tunes a carrier
// of the default scenario and pellwick's capture pin delivers that carrier's capture byte for
// byte; pelltune tunes, reads registers, the bridge's pseudo-device and the infrared receiver
// over the bridge; the engine's adapter search finds the three filters by their names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "hw/broadcast.h"
#include "hw/chips.h"
#include "hw/fx2.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/proxy.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "registry/registry.h"
#include "bda_requests.h"
#include "carrier_stream.h"
#include "pin_requests.h"
#include "ir_receiver.h"
#include "stream_buffer.h"
#include "tsusb/device.h"
#include "vantra/testing.h"
#include "x86common/access.h"
#include "x86tuner/access.h"
#include "x86tuner/bda.h"
#include "x86tuner/tune.h"

namespace {

using drvtesting::Buffer;
using x86tuner_test::BdaGet;
using x86tuner_test::BdaTune;
using x86tuner_test::IrReceiver;
using x86common::GUID_GPIO_INTERFACE;
using x86common::GUID_I2C_INTERFACE;
using x86common::GUID_OskaTunerAccess;

constexpr uint16_t kRelease = 0x1234;
constexpr ULONG kInstance = 0x20000 + kRelease;
constexpr ULONG kCarrierKhz = 191625;  // the default scenario's carrier of the capture below

const std::vector<uint8_t>& capture() {
  static const std::vector<uint8_t> c =
      vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  return c;
}

struct Child {
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> driver;
};

struct Pell : ::testing::Test {
  vantra::testing::TempHome home;
  hw::RfScenario rf;
  std::unique_ptr<hw::Fx2TvStick> stick;
  hw::Eeprom eeprom;
  IrReceiver ir;
  std::unique_ptr<ks::DriverInstance> pellwick;
  ks::PhysicalDevice dev;  // the warm stick
  bool started = false;
  Child tuner, bda;
  std::vector<HANDLE> handles;

  void SetUp() override {
    ks::sc::set_automatic_timeouts(false);
    hw::load_scenario(rf, hw::default_scenario_path(), 1767225600);
    // Paced: the source plays at its own rate, so little of it passes while the capture restarts
    // around a retune.
    stick = std::make_unique<hw::Fx2TvStick>(rf, hw::Fx2Stick::Options{hw::UsbSpeed::High, 0x1B3F, 0xDB00, kRelease},
                                             true);
    // The stick's EEPROM: no id word of the PCI kinds, so the product id is the five digits at
    // 20; 10541 is a board whose remote the tuner driver serves.
    std::vector<uint8_t> rom(256, 0xFF);
    rom[254] = 0x00;
    rom[255] = 0x01;
    std::memcpy(rom.data() + 20, "10541", 5);
    eeprom.load(0, rom);
    stick->bus().attach8(0xA0, eeprom);
    stick->bus().attach8(0xD6, ir);
    // Australian 7 MHz channels, as the scenario's carriers are.
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "Software\\Velmo\\VantraHDTV"), STATUS_SUCCESS);
    ZwSetValueKey(key, "Country", 0, REG_SZ, "Australia", 10);
    ZwClose(key);
    pellwick = std::make_unique<ks::DriverInstance>("pellwick", tsusb::TsUsbEntry);
    // Cold, the stick gets its firmware and comes back as the device that is started.
    ks::PhysicalDevice cold;
    ASSERT_FALSE(NT_SUCCESS(StartStick(cold, *stick->device())));
    ASSERT_EQ(stick->reenumerations(), 1u);
    if (cold.pdo) pellwick->remove(cold);
    ASSERT_EQ(StartStick(dev, *stick->device()), STATUS_SUCCESS);
    started = true;
  }
  void TearDown() override {
    stick->release_ts(true);
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    for (Child* c : {&tuner, &bda})
      if (c->driver) {
        if (c->dev.pdo) {
          EXPECT_EQ(c->driver->remove(c->dev), STATUS_SUCCESS);
        }
        EXPECT_TRUE(c->driver->unload());
      }
    if (started) {
      EXPECT_EQ(pellwick->remove(dev), STATUS_SUCCESS);
    }
    EXPECT_TRUE(pellwick->unload());
    stick->shut();
    ks::sc::set_automatic_timeouts(true);
  }

  NTSTATUS StartStick(ks::PhysicalDevice& d, hw::UsbDevice& model) {
    ks::describe_usb_device(model, &d, 2);
    d.instance = "5&600&0&2_" + std::to_string(model.device_descriptor().size() > 11 ? model.device_descriptor()[10] : 0);
    if (!ks::install_device(d, "pellwick", {})) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = pellwick->add(d);
    if (NT_SUCCESS(st)) st = pellwick->start(d);
    return st;
  }
  // A child device of the stick, as its bus shows the tuner and BDA devices.
  NTSTATUS StartChild(Child& c, const char* service, DRIVER_INITIALIZE entry, const std::vector<ks::SeedValue>& data) {
    ks::describe_child_device(dev, {GUID_I2C_INTERFACE, GUID_GPIO_INTERFACE, GUID_OskaTunerAccess}, &c.dev);
    c.dev.hardwareId = std::string("PELLWICK\\") + service;
    if (!ks::install_device(c.dev, service, data)) return STATUS_UNSUCCESSFUL;
    c.driver = std::make_unique<ks::DriverInstance>(service, entry);
    NTSTATUS st = c.driver->add(c.dev);
    if (NT_SUCCESS(st)) st = c.driver->start(c.dev);
    return st;
  }
  NTSTATUS StartTuner() {
    // The MT2060 combination at its own address.
    return StartChild(tuner, "pelltune", x86tuner::PellTuneEntry,
                      {ks::seed_dword("TunerType", 1), ks::seed_dword("TunerBrand", 22),
                       ks::seed_dword("TunerI2CAddress", 0xC0), ks::seed_dword("TunerInput", 0),
                       ks::seed_dword("TunerMode", 16)});
  }
  NTSTATUS StartBda() {
    return StartChild(bda, "pellbda", x86tuner::PellBdaEntry, {ks::seed_dword("TunerModel", 38)});
  }

  static std::string Link(const GUID& category, PDEVICE_OBJECT pdo) {
    for (const auto& i : ks::active_interfaces(category))
      if (i.pdo == pdo) return i.symbolicLink;
    return {};
  }
  static std::string FriendlyName(const std::string& link) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_READ, &key))) return {};
    alignas(8) uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 80] = {};
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    ULONG got = 0;
    std::string name;
    if (NT_SUCCESS(ZwQueryValueKey(key, "FriendlyName", KeyValuePartialInformation, buffer, sizeof buffer, &got)))
      name.assign(reinterpret_cast<const char*>(info->Data), strnlen(reinterpret_cast<const char*>(info->Data), 80));
    ZwClose(key);
    return name;
  }
  HANDLE Open(const GUID& category, PDEVICE_OBJECT pdo) {
    const std::string link = Link(category, pdo);
    HANDLE h = link.empty() ? nullptr : ks::user::OpenDevice(link);
    if (h) handles.push_back(h);
    return h;
  }
  // pelltune's standard and custom items: the record is the whole structure, header included.
  static HRESULT Item(HANDLE f, const GUID& set, ULONG id, bool isSet, std::vector<uint8_t>& record) {
    KSPROPERTY p{set, id, isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(record.data(), &p, sizeof p);
    std::vector<uint8_t> in = record;
    ULONG n = 0;
    return KsSynchronousDeviceControl(f, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()), record.data(),
                                      ULONG(record.size()), &n);
  }
  static uint32_t Word(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  }
  // 0xFAD2 sub-code 250: the register read's answer at payload +20, and the status word.
  static uint32_t ReadRegister(HANDLE f, uint8_t address, uint8_t reg, uint32_t* status) {
    std::vector<uint8_t> r(56);
    const uint32_t sub = 250;
    std::memcpy(r.data() + 24, &sub, 4);
    r[24 + 8] = address;
    r[24 + 12] = reg;
    EXPECT_EQ(Item(f, x86tuner::KSPROPSETID_OskaTunerCustom, 0xFAD2, false, r), S_OK);
    *status = Word(r, 24 + 4);
    return Word(r, 24 + 20);
  }

  HANDLE CapturePin(HANDLE f) {
    KSDATAFORMAT fmt{};
    fmt.FormatSize = sizeof fmt;
    fmt.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
    fmt.SubFormat = tsusb::KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT;
    fmt.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
    c.PinId = 1;
    HANDLE p = ks::user::CreatePin(f, c, &fmt);
    if (p) handles.push_back(p);
    return p;
  }
};

// pellbda tunes the scenario's carrier over the bridge; the stream the demodulator hands the
// controller reaches pellwick's capture pin unchanged: from its first packet on, the bytes are
// the carrier's (whose first pass is the capture byte for byte). The BDA output and
// pellwick's input carry the same medium with the stick's number.
TEST_F(Pell, PellBdaTunesTheCarrierAndPellwickDeliversItsCaptureByteForByte) {
  ASSERT_EQ(StartBda(), STATUS_SUCCESS);
  HANDLE ts = Open(tsusb::KSCATEGORY_BDA_RECEIVER_COMPONENT, dev.pdo);
  HANDLE f = Open(x86tuner::KSCATEGORY_BDA_NETWORK_TUNER_ID, bda.dev.pdo);
  ASSERT_NE(ts, nullptr);
  ASSERT_NE(f, nullptr);
  const KSPIN_MEDIUM out = drvtesting::PinMedium(f, 1), in = drvtesting::PinMedium(ts, 0);
  EXPECT_TRUE(out.Set == x86tuner::PellwickTransportMedium);
  EXPECT_TRUE(in.Set == x86tuner::PellwickTransportMedium);
  EXPECT_EQ(out.Id, kInstance);
  EXPECT_EQ(in.Id, kInstance);
  // And the two pins take the same stream: a graph joins them.
  const KSDATARANGE sent = drvtesting::PinRange(f, 1), taken = drvtesting::PinRange(ts, 0);
  EXPECT_TRUE(sent.MajorFormat == taken.MajorFormat && sent.SubFormat == taken.SubFormat &&
              sent.Specifier == taken.Specifier);
  EXPECT_TRUE(taken.MajorFormat == KSDATAFORMAT_TYPE_STREAM);

  HANDLE pin = CapturePin(ts);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 12; ++i) {
    bufs.push_back(std::make_unique<Buffer>(0x10000));
    ASSERT_TRUE(bufs.back()->req.Submit(pin, true, &bufs.back()->head.h));
  }
  ASSERT_EQ(BdaTune(f, kCarrierKhz), S_OK);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(BdaGet(f, KSPROPSETID_BdaSignalStats, 3, 1, &hr), 1u);  // locked
  EXPECT_EQ(hr, S_OK);
  std::vector<uint8_t> got;
  for (auto& b : bufs) {
    ASSERT_EQ(b->req.Wait(60000), STATUS_SUCCESS);
    got.insert(got.end(), b->data.begin(), b->data.begin() + b->head.h.DataUsed);
  }
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_GE(got.size(), 8u * 0x10000);
  ASSERT_EQ(got[0], 0x47);
  // The carrier's first pass is the capture byte for byte; from the output's first packet on
  // (the packets dropped while the capture restarts around the retune move the start), every
  // packet follows the carrier's.
  const hw::Carrier* carrier = rf.at(uint64_t(kCarrierKhz) * 1000);
  ASSERT_TRUE(carrier && carrier->feed);
  EXPECT_TRUE(drvtesting::FirstPassIsTheCapture(*carrier, capture()));
  EXPECT_EQ(drvtesting::PacketsOffTheCarrier(*carrier, got), 0u)
      << "packets that differ from the carrier's (" << got.size() / 188 << " in all)";
}

// pelltune over the bridge: a frequency set tunes the MT2060 behind the demodulator's gate
// and the demodulator locks; register reads reach the chips, the bridge's pseudo-device and
// the infrared receiver (a code moves up a byte, nothing received reads as 0); EEPROM writes
// and reads are whole transfers.
TEST_F(Pell, PellTuneTunesAndReadsRegistersAndTheReceiverOverTheBridge) {
  stick->set_pseudo(0xA1B2C3D4, {});
  ASSERT_EQ(StartTuner(), STATUS_SUCCESS);
  HANDLE f = Open(x86tuner::KSCATEGORY_TVTUNER, tuner.dev.pdo);
  ASSERT_NE(f, nullptr);
  // The mode record is the item's 32 bytes, the frequency record 56; digital reception, the
  // digit 7 asks 7 MHz.
  std::vector<uint8_t> mode(32);
  const uint32_t tv = 16, hz = kCarrierKhz * 1000 + 7;
  std::memcpy(mode.data() + 24, &tv, 4);
  ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 2, true, mode), S_OK);
  std::vector<uint8_t> freq(56);
  std::memcpy(freq.data() + 24, &hz, 4);
  ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 4, true, freq), S_OK);
  std::vector<uint8_t> now(56);
  ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 4, false, now), S_OK);
  EXPECT_EQ(Word(now, 24), kCarrierKhz * 1000);

  ir.set(0x00332211);
  struct Case {
    const char* what;
    uint8_t address, reg;
    uint32_t mask, want;
  } cases[] = {
      {"demodulator id", 0x1E, 0x7F, 0xFF, 0x14},
      {"demodulator locked", 0x1E, 0x06, 0x26, 0x26},
      {"USB speed", 0xFF, 0xFE, 0xFF, 2},
      {"pseudo-device value", 0xFF, 0xFF, 0xFFFFFFFF, 0xA1B2C3D4},
      {"infrared code", 0xFF, 0xF0, 0xFFFFFFFF, 0x33221100},
  };
  for (const Case& c : cases) {
    uint32_t status = 0;
    EXPECT_EQ(ReadRegister(f, c.address, c.reg, &status) & c.mask, c.want) << c.what;
    EXPECT_EQ(status, x86tuner::kServed) << c.what;
  }
  ir.set(0xFFFFFFFF);
  uint32_t status = 0;
  EXPECT_EQ(ReadRegister(f, 0xFF, 0xF0, &status), 0u);
  // The EEPROM: a write of 8 bytes is one write command (offset and data), a read of them one
  // read command with the offset in it.
  std::vector<uint8_t> w(48);
  const uint32_t writeSub = 241, readSub = 240;
  std::memcpy(w.data() + 24, &writeSub, 4);
  w[24 + 8] = 0x40;
  w[24 + 10] = 8;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(w.data() + 24 + 12, bytes, 8);
  size_t from = stick->commands().size();
  ASSERT_EQ(Item(f, x86tuner::KSPROPSETID_OskaTunerCustom, 0xFACE, false, w), S_OK);
  EXPECT_EQ(Word(w, 24 + 4), x86tuner::kServed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(eeprom.reg(uint8_t(0x40 + i)), bytes[i]);
  std::vector<uint8_t> want = {0x08, 0x50, 9, 0x40};
  want.insert(want.end(), bytes, bytes + 8);
  auto all = stick->commands();
  EXPECT_EQ(std::count(all.begin() + long(from), all.end(), want), 1);
  std::vector<uint8_t> r(48);
  std::memcpy(r.data() + 24, &readSub, 4);
  r[24 + 8] = 0x40;
  r[24 + 10] = 8;
  from = stick->commands().size();
  ASSERT_EQ(Item(f, x86tuner::KSPROPSETID_OskaTunerCustom, 0xFACE, false, r), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 24 + 12, r.begin() + 24 + 20), std::vector<uint8_t>(bytes, bytes + 8));
  all = stick->commands();
  EXPECT_EQ(std::count(all.begin() + long(from), all.end(), std::vector<uint8_t>{0x09, 0x01, 8, 0x50, 0x40}), 1);
  // A chip register read is one read command with the register in it.
  const size_t before = stick->commands().size();
  ReadRegister(f, 0x1E, 0x7F, &status);
  const auto commands = stick->commands();
  const auto mine = std::count(commands.begin() + long(before), commands.end(),
                               std::vector<uint8_t>{0x09, 0x01, 1, 0x0F, 0x7F});
  EXPECT_EQ(mine, 1);
}

// pelltune's bandwidth digit reaches the demodulator: a 6, 7 or 8 MHz tune sets its nominal
// rate for that channel width, and only the carrier's own 7 MHz locks; pellbda's tune sets the
// width the country's rules give (7 MHz for Australia's band III).
TEST_F(Pell, TheTunesBandwidthReachesTheDemodulator) {
  ASSERT_EQ(StartTuner(), STATUS_SUCCESS);
  HANDLE f = Open(x86tuner::KSCATEGORY_TVTUNER, tuner.dev.pdo);
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> mode(32);
  const uint32_t digital = 16;
  std::memcpy(mode.data() + 24, &digital, 4);
  ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 2, true, mode), S_OK);
  EXPECT_EQ(stick->demod().bandwidth_hz(), 0u);  // nothing set before the first tune
  struct Case {
    uint32_t digit, mhz;
    bool locks;
  } cases[] = {{6, 6, false}, {8, 8, false}, {7, 7, true}, {0, 7, true} /* no digit: the last width */};
  for (const Case& c : cases) {
    std::vector<uint8_t> freq(56);
    const uint32_t hz = kCarrierKhz * 1000 + c.digit;
    std::memcpy(freq.data() + 24, &hz, 4);
    ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 4, true, freq), S_OK) << c.digit;
    EXPECT_EQ(stick->demod().bandwidth_hz(), c.mhz * 1000000) << c.digit;
    uint32_t status = 0;
    EXPECT_EQ((ReadRegister(f, 0x1E, 0x06, &status) & 0x26) == 0x26, c.locks) << c.digit;
  }
  // Another width set by hand is put back by pellbda's next tune.
  ASSERT_EQ(StartBda(), STATUS_SUCCESS);
  HANDLE b = Open(x86tuner::KSCATEGORY_BDA_NETWORK_TUNER_ID, bda.dev.pdo);
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> freq(56);
  const uint32_t hz = kCarrierKhz * 1000 + 8;
  std::memcpy(freq.data() + 24, &hz, 4);
  ASSERT_EQ(Item(f, x86tuner::PROPSETID_TUNER, 4, true, freq), S_OK);
  ASSERT_EQ(stick->demod().bandwidth_hz(), 8000000u);
  ASSERT_EQ(BdaTune(b, kCarrierKhz), S_OK);
  EXPECT_EQ(stick->demod().bandwidth_hz(), 7000000u);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(BdaGet(b, KSPROPSETID_BdaSignalStats, 3, 1, &hr), 1u);
}

// The two children find each other by the stick's number: while pelltune holds the tuner
// (its owner mark set), pellbda neither tunes nor reports a lock; once released it does.
TEST_F(Pell, PellBdaYieldsTheTunerWhilePellTuneOwnsIt) {
  ASSERT_EQ(StartTuner(), STATUS_SUCCESS);
  ASSERT_EQ(StartBda(), STATUS_SUCCESS);
  HANDLE t = Open(x86tuner::KSCATEGORY_TVTUNER, tuner.dev.pdo);
  HANDLE f = Open(x86tuner::KSCATEGORY_BDA_NETWORK_TUNER_ID, bda.dev.pdo);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(f, nullptr);
  auto own = [&](uint32_t mark) {
    std::vector<uint8_t> r(56);
    const uint32_t sub = 253;
    std::memcpy(r.data() + 24, &sub, 4);
    std::memcpy(r.data() + 24 + 8, &mark, 4);
    ASSERT_EQ(Item(t, x86tuner::KSPROPSETID_OskaTunerCustom, 0xFAD5, true, r), S_OK);
  };
  struct Case {
    uint32_t mark;
    ULONG locked;
  } cases[] = {{x86tuner::kServed, 0}, {0, 1}};
  for (const Case& c : cases) {
    own(c.mark);
    ASSERT_EQ(BdaTune(f, kCarrierKhz), S_OK) << std::hex << c.mark;
    HRESULT hr = E_FAIL;
    EXPECT_EQ(BdaGet(f, KSPROPSETID_BdaSignalStats, 3, 1, &hr), c.locked) << std::hex << c.mark;
    EXPECT_EQ(hr, S_OK);
  }
}

// Block reads through the bridge: up to 60 bytes one read command; above, one long read and
// its 64-byte pages, up to the bridge's 255.
TEST_F(Pell, BlockReadsGoOutAsOneReadOrOneLongReadWithItsPages) {
  x86tuner::CaptureAccess bus(dev.pdo, x86tuner::CaptureAccess::Family::kFx2);
  ASSERT_TRUE(bus.Start());
  struct Case {
    uint32_t n;
    size_t reads, longReads, pages;
  } cases[] = {{60, 1, 0, 0}, {61, 0, 1, 1}, {64, 0, 1, 1}, {65, 0, 1, 2}, {200, 0, 1, 4}, {255, 0, 1, 4}};
  std::vector<uint8_t> rom(256);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 7 + 3);
  eeprom.load(0, rom);
  for (const Case& c : cases) {
    const uint8_t zero = 0;
    ASSERT_TRUE(bus.Write(0xA0, &zero, 1));
    const size_t from = stick->commands().size();
    std::vector<uint8_t> got(c.n);
    ASSERT_TRUE(bus.Read(0xA0, got.data(), c.n)) << c.n;
    EXPECT_EQ(got, std::vector<uint8_t>(rom.begin(), rom.begin() + c.n)) << c.n;
    size_t reads = 0, longReads = 0, pages = 0;
    const auto all = stick->commands();
    for (size_t i = from; i < all.size(); ++i) {
      reads += all[i][0] == 0x09;
      longReads += all[i][0] == 0x4A;
      pages += all[i][0] == 0x4B;
    }
    EXPECT_EQ(reads, c.reads) << c.n;
    EXPECT_EQ(longReads, c.longReads) << c.n;
    EXPECT_EQ(pages, c.pages) << c.n;
  }
  // Longer than the bridge's one-byte count: refused at once, nothing sent, no retries.
  const size_t from = stick->commands().size();
  const int attempts = bus.attempts();
  std::vector<uint8_t> got(256);
  EXPECT_FALSE(bus.Read(0xA0, got.data(), 256));
  EXPECT_FALSE(bus.ReadEeprom(0, got.data(), 256));
  EXPECT_EQ(stick->commands().size(), from);
  EXPECT_EQ(bus.attempts(), attempts);
}

// The drivers name their filters; the engine's adapter search finds the stick's three filters
// by those names and groups them under the stick's number.
TEST_F(Pell, TheEngineFindsTheStickByItsFilterNames) {
  ASSERT_EQ(StartTuner(), STATUS_SUCCESS);
  ASSERT_EQ(StartBda(), STATUS_SUCCESS);
  EXPECT_EQ(FriendlyName(Link(tsusb::KSCATEGORY_BDA_RECEIVER_COMPONENT, dev.pdo)), "Pellwick, WDM TsCapture");
  EXPECT_EQ(FriendlyName(Link(x86tuner::KSCATEGORY_BDA_NETWORK_TUNER_ID, bda.dev.pdo)), "Pellwick, BDA Tuner");
  EXPECT_EQ(FriendlyName(Link(x86tuner::KSCATEGORY_TVTUNER, tuner.dev.pdo)), "Pellwick, WDM TvTuner");
  dshow::RegisterSystemClasses();
  ks::proxy::RegisterKsDevices();
  graph::CKsInformer informer;
  auto array = std::make_unique<graph::AdapterArray>();
  ASSERT_EQ(informer.GetAdapterArray(1, array.get()), 1);
  ASSERT_EQ(array->count, 1);
  graph::AdapterRecord& a = array->adapters[0];
  EXPECT_EQ(a.family, 1);
  EXPECT_EQ(a.uiNumber, int32_t(kInstance));
  for (int32_t type : {graph::kFilterTsCapture, graph::kFilterBdaTuner, graph::kFilterTvTuner}) {
    const graph::FilterRecord* r = informer.FindFilter(&a, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->uiNumber, int32_t(kInstance)) << type;
  }
}

}  // namespace
