// The driver on the card model through plug and play: settings of the service key, device
// start with the common-buffer and the scatter/gather strategy, the tuned carrier's capture
// arriving block by block through descriptor DMA, interrupt and deferred work, blocks dropped
// while the deferred work lags (with the ring's wrap), refused rings, interrupts of other
// sources, the power cycle, instance numbers and a clean unload.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "hw/broadcast.h"
#include "hw/kq4406.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/host.h"
#include "chiplib/xceive.h"
#include "pcibda/driver.h"
#include "pcibda/models.h"
#include "pcibda/services.h"
#include "registry/registry.h"
#include "vantra/testing.h"
#include "eventually.h"
#include "bt656_stream.h"
#include "pcibda/analog_parser.h"

using namespace pcibda;

namespace {

constexpr const char* kService = "OskaHm64";

struct ServiceValue {
  const char* name;
  ULONG value;
};

void write_service(const std::vector<ServiceValue>& values) {
  HANDLE key = nullptr;
  ASSERT_TRUE(NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr,
                                     (std::string("System\\CurrentControlSet\\Services\\") + kService).c_str())));
  for (const auto& v : values) ZwSetValueKey(key, v.name, 0, REG_DWORD, &v.value, 4);
  ZwClose(key);
}

const std::vector<ServiceValue> kBda = {{"DriverMode", 2}, {"TunerType", 2}, {"CardType", 0}};

// Blocks handed on by the deferred work; it can be held to make the deferred work lag.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  size_t blocks = 0;
  bool hold = false, inside = false;
  static void sink(HwDevice*, int, const uint8_t* block, ULONG length, void* ctx) {
    auto* c = static_cast<Collector*>(ctx);
    std::unique_lock l(c->m);
    c->inside = true;
    c->cv.notify_all();
    c->cv.wait(l, [c] { return !c->hold; });
    if (block) c->bytes.insert(c->bytes.end(), block, block + length);
    ++c->blocks;
    c->inside = false;
    c->cv.notify_all();
  }
  template <class P>
  bool wait(P p) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), p);
  }
};

using pcibda::test::eventually;

struct Rig {
  vantra::testing::TempHome home;
  hw::Machine machine;
  hw::RfScenario rf;
  std::vector<std::unique_ptr<hw::Kq4406Card>> cards;
  std::vector<std::unique_ptr<ks::PhysicalDevice>> devs;
  std::unique_ptr<ks::DriverInstance> drv;

  explicit Rig(int count = 1, int model = 2, uint8_t variant = 5, bool paced = true, int tunerFamily = 0) {
    hw::load_scenario_text(rf, "[carrier]\nfrequency = 629028615 Hz\nkind = 8vsb\ncapture = dvb-h264-mp2.ts\n",
                           "test", 0);
    for (int i = 0; i < count; ++i) {
      cards.push_back(
          std::make_unique<hw::Kq4406Card>(rf, hw::Kq4406Card::Options{model, variant, 0, paced, tunerFamily}));
      machine.plug(*cards.back(), 0, uint8_t(5 + i));
    }
    machine.assign_resources();
    ks::attach_machine(&machine);
  }
  ~Rig() {
    if (drv) {
      for (auto& d : devs)
        if (d->pdo) drv->remove(*d);
      EXPECT_TRUE(drv->unload());
    }
    drv.reset();
    ks::set_common_buffer_limit(0);
    for (auto& c : cards) c->shut();
    ks::attach_machine(nullptr);
    for (auto& c : cards) machine.unplug(*c);
    EXPECT_TRUE(machine.memory().faults().empty());
    EXPECT_EQ(machine.memory().live_blocks(), 0u);
    EXPECT_EQ(machine.memory().live_mappings(), 0u);
  }
  NTSTATUS load(const std::vector<ServiceValue>& service) {
    write_service(service);
    drv = std::make_unique<ks::DriverInstance>(kService, pcibda::DriverEntry);
    return drv->status();
  }
  // Installs, adds and starts every card; the first failure.
  NTSTATUS start(const std::vector<ks::SeedValue>& data = {}) {
    for (auto& c : cards) {
      devs.push_back(std::make_unique<ks::PhysicalDevice>());
      ks::describe_pci_device(machine, c->function(0), devs.back().get());
      if (!ks::install_device(*devs.back(), kService, data)) return STATUS_UNSUCCESSFUL;
      NTSTATUS st = drv->add(*devs.back());
      if (NT_SUCCESS(st)) st = drv->start(*devs.back());
      if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
  }
  HwDevice* hw(int i = 0) {
    return static_cast<HwDevice*>(KsGetDeviceForDeviceObject(devs[size_t(i)]->fdo)->Context);
  }
  ULONG driver_data(int i, const char* name) {
    ULONG v = 0xDEAD;
    ReadDriverDataDword(devs[size_t(i)]->pdo, name, &v);
    return v;
  }
};

}  // namespace

TEST(PciBdaDriver, ServiceKeySettings) {
  struct Case {
    const char* what;
    std::vector<ServiceValue> values;
    bool loads;
    ULONG mode, tunerType, cardType;
    bool downScaling;
  };
  const Case cases[] = {
      {"no DriverMode", {{"TunerType", 1}, {"CardType", 0}}, false, 0, 0, 0, false},
      {"raw mode", {{"DriverMode", 0x10000}}, true, 1, 0, 0, false},
      {"BDA without TunerType", {{"DriverMode", 2}, {"CardType", 0}}, false, 0, 0, 0, false},
      {"BDA without CardType", {{"DriverMode", 2}, {"TunerType", 1}}, false, 0, 0, 0, false},
      {"kept values", {{"DriverMode", 5}, {"TunerType", 2}, {"CardType", 8}, {"IsDownScaling", 0x10001}}, true, 2, 2, 8, true},
      {"out of range", {{"DriverMode", 1}, {"TunerType", 5}, {"CardType", 9}, {"IsDownScaling", 2}}, true, 2, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vantra::testing::TempHome home;
    write_service(c.values);
    ks::DriverInstance drv(kService, pcibda::DriverEntry);
    EXPECT_EQ(NT_SUCCESS(drv.status()), c.loads);
    if (!c.loads) {
      EXPECT_EQ(drv.status(), STATUS_OBJECT_NAME_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(Settings().mode, c.mode);
    EXPECT_EQ(Settings().TunerType, c.tunerType);
    EXPECT_EQ(Settings().CardType, c.cardType);
    EXPECT_EQ(Settings().IsDownScaling, c.downScaling);
    EXPECT_EQ(Settings().TunerScanTimes, 20u);
    EXPECT_TRUE(drv.unload());
  }
  // A value of the wrong type or size is not taken (the default stays).
  vantra::testing::TempHome home;
  write_service(kBda);
  HANDLE key = nullptr;
  ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "System\\CurrentControlSet\\Services\\OskaHm64");
  const char text[] = "99";
  ZwSetValueKey(key, "AudioVolume", 0, REG_SZ, text, sizeof text);
  const uint64_t wide = 7;
  ZwSetValueKey(key, "VCRReg1", 0, REG_BINARY, &wide, sizeof wide);
  ZwClose(key);
  ks::DriverInstance drv(kService, pcibda::DriverEntry);
  ASSERT_TRUE(NT_SUCCESS(drv.status()));
  EXPECT_EQ(Settings().AudioVolume, 2047u);
  EXPECT_EQ(Settings().VCRReg1, 89u);
  EXPECT_TRUE(drv.unload());
}

TEST(PciBdaDriver, StartIdentifiesTheChipAndWritesTheUiNumber) {
  struct Case {
    int model;
    uint8_t variantReg;
    ULONG chipModel, chipVariant;
  };
  for (const Case& c : {Case{2, 1, 2, 1}, Case{2, 3, 2, 2}, Case{2, 0x35, 2, 3}, Case{1, 3, 1, 0}, Case{3, 3, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " register 0xEF " << int(c.variantReg));
    Rig r(1, c.model, c.variantReg);
    ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
    // A tuner type written as text is not a DWORD: the default stays.
    ASSERT_EQ(r.start({ks::seed_dword("SupportQAM", 1), ks::seed_string("TunerType", "3")}), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    EXPECT_EQ(d->ChipModel, c.chipModel);
    EXPECT_EQ(d->ChipVariant, c.chipVariant);
    EXPECT_TRUE(d->busInterface);
    EXPECT_TRUE(d->commonBuffer);
    EXPECT_EQ(d->TunerType, 136u);  // DriverData has none: the default
    EXPECT_EQ(d->SupportQAM, 1u);
    EXPECT_EQ(r.driver_data(0, "OskaUiNumber"), 5u);  // no UI number: the device number
  }
}

TEST(PciBdaDriver, WithoutTheBusInterfaceTheStartFails) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  r.devs.push_back(std::make_unique<ks::PhysicalDevice>());
  ks::describe_pci_device(r.machine, r.cards[0]->function(0), r.devs[0].get());
  r.devs[0]->busInterfaces.clear();
  ASSERT_TRUE(ks::install_device(*r.devs[0], kService, {}));
  ASSERT_EQ(r.drv->add(*r.devs[0]), STATUS_SUCCESS);
  EXPECT_EQ(r.drv->start(*r.devs[0]), STATUS_NO_SUCH_DEVICE);
}

TEST(PciBdaDriver, TunedCarrierArrivesBlockByBlockWithBothBufferStrategies) {
  const auto capture = hw::Capture::load(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts"), 0);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < capture->packets() && expected.size() < 4 * kTsBlock; ++i)
    expected.insert(expected.end(), capture->packet(i), capture->packet(i) + 188);
  expected.resize(4 * kTsBlock);
  for (bool common : {true, false}) {
    SCOPED_TRACE(common ? "common buffer" : "scatter/gather");
    Rig r;
    if (!common) ks::set_common_buffer_limit(1 << 20);  // the 9 MB buffer is refused
    ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    EXPECT_EQ(d->commonBuffer, common);
    EXPECT_EQ(d->ch[0].tableSize, common ? kCommonTable : kScatterTable);
    Collector col;
    d->sink = Collector::sink;
    d->sinkContext = &col;
    d->reception = kReceptionDigital;
    ASSERT_EQ(SetupChannel(d, 0, ChannelUse::TransportStream), STATUS_SUCCESS);
    EXPECT_EQ(d->ch[0].ringLength, kTsRing);
    if (common)
      EXPECT_EQ(d->ch[0].descriptors, 1u);
    else
      EXPECT_GT(d->ch[0].descriptors, kTsRing / 4096);
    StartChannel(d, 0);
    // Tune the XC5000 to the carrier and run the 8-VSB demodulator.
    const ULONG word = (629028615 + 7812) / 15625;
    const uint8_t freq[4] = {0x00, 0x03, uint8_t(word >> 8), uint8_t(word)};
    ASSERT_EQ(TunerI2cWrite(d, freq, 4), kI2cOk);
    WriteChipRegister(d, 0xA4, 0xE8);
    EXPECT_EQ(ReadChipRegister(d, 0x88), 3);  // locked
    ASSERT_TRUE(col.wait([&] { return col.blocks >= 4; }));
    StopChannel(d, 0);
    KeFlushQueuedDpcs();
    std::lock_guard g(col.m);
    ASSERT_GE(col.bytes.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(col.bytes.data(), expected.data(), expected.size()));
    EXPECT_GE(d->ch[0].interrupts.load(), 4);
    ReleaseChannel(d, 0);
  }
}

TEST(PciBdaDriver, LaggingDeferredWorkDropsBlocksAndTheRingWraps) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start(), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  Collector col;
  d->sink = Collector::sink;
  d->sinkContext = &col;
  d->reception = kReceptionDigital;
  ASSERT_EQ(SetupChannel(d, 0, ChannelUse::TransportStream), STATUS_SUCCESS);
  StartChannel(d, 0);
  // Another deferred routine keeps the processor's DPC queue busy: the channel's deferred
  // work is queued and waits.
  Collector busy;
  busy.hold = true;
  KDPC other;
  KeInitializeDpc(
      &other, [](PKDPC, void* ctx, void*, void*) { Collector::sink(nullptr, 0, nullptr, 0, ctx); }, &busy);
  KeInsertQueueDpc(&other, nullptr, nullptr);
  ASSERT_TRUE(busy.wait([&] { return busy.inside; }));
  std::vector<uint8_t> block(kTsBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i);
  // Block 1 queues the deferred work; blocks 2 to 6 find it queued and are dropped: the
  // position moves on five blocks and wraps at the ring's 293,280 bytes.
  for (int i = 0; i < 6; ++i) r.cards[0]->channel_input(0, block.data(), block.size());
  const bool all = eventually([&] { return d->ch[0].interrupts == 6; });
  EXPECT_TRUE(all);
  EXPECT_EQ(d->ch[0].position.load(), 0u);
  EXPECT_EQ(d->ch[0].blocksDone.load(), 0);
  {
    std::lock_guard g(busy.m);
    busy.hold = false;
  }
  busy.cv.notify_all();
  KeFlushQueuedDpcs();
  EXPECT_EQ(d->ch[0].blocksDone.load(), 1);
  EXPECT_EQ(d->ch[0].position.load(), kTsBlock);
  std::lock_guard g(col.m);
  EXPECT_EQ(col.blocks, 1u);
  EXPECT_EQ(col.bytes, block);
  StopChannel(d, 0);
}

TEST(PciBdaDriver, RingsTheCardCannotTakeAreRefused) {
  Rig r;
  ks::set_common_buffer_limit(1 << 20);
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start(), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  ASSERT_FALSE(d->commonBuffer);
  // More pieces than map registers: the whole ring is refused, nothing is left mapped.
  const ULONG granted = d->mapRegisters;
  d->mapRegisters = 10;
  EXPECT_EQ(SetupChannel(d, 0, ChannelUse::TransportStream), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(d->ch[0].ring, nullptr);
  EXPECT_EQ(r.machine.memory().live_mappings(), 0u);
  d->mapRegisters = granted;
  // An audio rate the card does not make, and uses on the wrong channel.
  EXPECT_EQ(SetupChannel(d, 1, ChannelUse::Audio, 22050), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SetupChannel(d, 0, ChannelUse::Audio, 48000), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SetupChannel(d, 1, ChannelUse::TransportStream), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(SetupChannel(d, 1, ChannelUse::Audio, 44100), STATUS_SUCCESS);
  EXPECT_EQ(d->ch[1].blockLength, 1764u);
  EXPECT_EQ(d->ch[1].ringLength, 8820u);
  ReleaseChannel(d, 1);
  // The analog ring of 9 MB in pages fits the 4,096-entry table.
  ASSERT_EQ(SetupChannel(d, 0, ChannelUse::AnalogVideo), STATUS_SUCCESS);
  EXPECT_GE(d->ch[0].descriptors, (kVideoRing + 4095) / 4096);
  EXPECT_LE(d->ch[0].descriptors, (kVideoRing + 4095) / 4096 + 1);
  ReleaseChannel(d, 0);
}

TEST(PciBdaDriver, InterruptSourcesAndPowerStates) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start(), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  auto isr_now = [d] {
    return KeSynchronizeExecution(
        d->interrupt, [](void* ctx) -> BOOLEAN { return HandleInterrupt(static_cast<HwDevice*>(ctx)); }, d);
  };
  // No channel done (status bits 0 and 1 high), no enabled source: not ours.
  EXPECT_FALSE(isr_now());
  // Source bit 3 pending but not enabled: still not ours; enabled: claimed and acknowledged.
  r.cards[0]->raise_chip_interrupt(3);
  EXPECT_FALSE(isr_now());
  // The enables are written as the driver writes them, in step with its interrupt routine
  // (which puts back the control word it read as it returns).
  struct Enables {
    HwDevice* d;
    ULONG value;
  };
  auto set_enables = [d](ULONG v) {
    Enables e{d, v};
    KeSynchronizeExecution(
        d->interrupt,
        [](void* ctx) -> BOOLEAN {
          auto* e = static_cast<Enables*>(ctx);
          WritePortRegister(e->d, PORT_INT_CONTROL, e->value);
          return TRUE;
        },
        &e);
  };
  set_enables(0x08);
  ASSERT_TRUE(eventually([&] { return (ReadPortRegister(d, PORT_INT_STATUS) & 0x08) == 0; }));
  // The enable is kept after the acknowledge: the interrupt routine takes enables away while
  // its deferred work is pending and puts them back as it returns, so one read can fall inside
  // that window.
  EXPECT_TRUE(eventually([&] { return ReadPortRegister(d, PORT_INT_CONTROL) == 0x08u; }));
  // Remote data: the enable is taken away and its deferred work re-arms it.
  set_enables(0x0C);
  r.cards[0]->raise_chip_interrupt(2);
  ASSERT_TRUE(eventually([&] { return d->remoteDataPending == 1; }));
  KeFlushQueuedDpcs();
  EXPECT_EQ(ReadPortRegister(d, PORT_INT_CONTROL) & 4u, 4u);

  // D3: chip registers saved, interrupts not claimed; back in D0 they are restored.
  WriteChipRegister(d, 0x20, 0x55);
  WriteChipRegister(d, 0xF2, 0x7F);
  ASSERT_EQ(r.drv->set_power(*r.devs[0], PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(d->powerState.load(), 4u);
  ChipReset(d);  // the card lost its state while powered down
  EXPECT_EQ(r.cards[0]->chip_reg(0x20), 0);
  EXPECT_FALSE(isr_now());
  ASSERT_EQ(r.drv->set_power(*r.devs[0], PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(r.cards[0]->chip_reg(0x20), 0x55);
  EXPECT_EQ(r.cards[0]->chip_reg(0xF2), 0x7F);
  EXPECT_EQ(ReadPortRegister(d, PORT_INT_CONTROL) & 0x1C, 0x0Cu);
}

TEST(PciBdaDriver, TwoCardsTakeInstanceNumbersInOrderOfAdding) {
  Rig r(2);
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start(), STATUS_SUCCESS);
  EXPECT_EQ(r.hw(0)->instance, 0u);
  EXPECT_EQ(r.hw(1)->instance, 1u);
  EXPECT_EQ(r.driver_data(1, "OskaUiNumber"), 6u);
  // Stopping and starting again keeps the numbers; a removed card frees its number.
  ASSERT_EQ(r.drv->stop(*r.devs[0]), STATUS_SUCCESS);
  ASSERT_EQ(r.drv->start(*r.devs[0]), STATUS_SUCCESS);
  EXPECT_EQ(r.hw(0)->instance, 0u);
  ASSERT_EQ(r.drv->remove(*r.devs[0]), STATUS_SUCCESS);
  r.devs.push_back(std::make_unique<ks::PhysicalDevice>());
  ks::describe_pci_device(r.machine, r.cards[0]->function(0), r.devs.back().get());
  ASSERT_TRUE(ks::install_device(*r.devs.back(), kService, {}));
  ASSERT_EQ(r.drv->add(*r.devs.back()), STATUS_SUCCESS);
  ASSERT_EQ(r.drv->start(*r.devs.back()), STATUS_SUCCESS);
  EXPECT_EQ(r.hw(2)->instance, 0u);
}

TEST(PciBdaDriver, TheBoardDescriptionStartsTheCardInTheDeviceHost) {
  vantra::testing::TempHome home;
  pcibda::register_models();
  ks::host::register_driver("OskaHm64", pcibda::DriverEntry);
  const auto boards = ks::host::read_descriptions(PCIBDA_BOARD);
  ASSERT_EQ(boards.size(), 1u);
  // The description keeps the card; the driver half is the package's that serves its id.
  EXPECT_EQ(boards[0].driver, "");
  EXPECT_TRUE(boards[0].serviceValues.empty());
  {
    ks::host::Host host;
    host.start(boards, {false, 1767225600, ""});
    // The service key came from the driver package: BDA mode with tuner family 2.
    EXPECT_EQ(Settings().mode, 2u);
    EXPECT_EQ(Settings().TunerType, 2u);
    EXPECT_TRUE(host.stop(/*surprise=*/true));
  }
  for (const char* bad : {"[board]\nservice.DriverMode = x\n", "[board]\nservice. = 1\n", "[board]\nservice.A\\B = 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ks::host::parse_descriptions(bad, "d"), ks::host::DescriptionError);
  }
}

TEST(PciBdaDriver, DigitalReceptionLocksOnTheScenarioCarriers) {
  struct Case {
    const char* what;
    ULONG supportQam, antenna, modulation, hz;
    bool locks;
    ULONG demodulation;
  };
  const Case cases[] = {
      {"8-VSB carrier", 0, 1, 23, 629028615, true, 2},
      {"cable with QAM: the search finds 256-QAM", 1, 0, 11, 561000000, true, 1},
      {"antenna with QAM on the 256-QAM carrier: 8-VSB finds nothing", 1, 1, 11, 561000000, false, 2},
      {"nothing on air there", 0, 1, 23, 600000000, false, 2},
      {"below the tuner's range", 0, 1, 23, 999999, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    hw::load_scenario_text(r.rf, "[carrier]\nfrequency = 561 MHz\nkind = qam256\ncapture = dvb-mpeg2-sd-mp2.ts\n",
                           "qam", 0);
    ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
    ASSERT_EQ(r.start({ks::seed_dword("TunerType", 3), ks::seed_dword("SupportQAM", c.supportQam)}), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    hw::XceiveTuner& xc = r.cards[0]->tuner();
    StartDigital(d);
    // The XC5000 runs the DTV6 standard at a 6 MHz IF.
    EXPECT_EQ(xc.reg(1), int(chiplib::kXc5000Standards[17].video_mode));
    EXPECT_EQ(xc.reg(2), int(chiplib::kXc5000Standards[17].audio_mode));
    EXPECT_EQ(xc.reg(5), 6144);
    const int wordBefore = xc.reg(3);
    d->antenna = c.antenna;
    d->modulation = c.modulation;
    d->digitalFrequency = c.hz;
    EXPECT_EQ(TuneAndWait(d), c.locks);
    EXPECT_EQ(d->signalPresent.load(), c.locks ? 1 : 0);
    EXPECT_EQ(d->demodulation.load(), c.demodulation);
    if (c.hz < 1000000) {
      EXPECT_EQ(SetTunerFrequency(d, c.hz), kTunerOutOfRange);
      EXPECT_EQ(xc.reg(3), wordBefore);  // nothing reached the tuner
    } else {
      EXPECT_EQ(xc.reg(3), int(c.hz / 15625));
      EXPECT_EQ(xc.reg(0x0D), c.antenna ? 0 : 1);
    }
    if (c.locks) {
      // Quality and strength from the demodulator's error measure at the scenario's 30 dB
      // (error index 10 on both measures).
      EXPECT_EQ(ReadSignalQuality(d), 90u);
      EXPECT_EQ(ReadSignalStrength(d), c.demodulation == 2 ? -2000 : -3820);
    } else {
      EXPECT_EQ(ReadSignalQuality(d), 0u);
      EXPECT_EQ(ReadSignalStrength(d), 0);
    }
    SleepFrontEnd(d);
    EXPECT_EQ(d->reception.load(), ULONG(kReceptionNone));
    EXPECT_FALSE(r.cards[0]->demod().locked());
  }
}

TEST(PciBdaDriver, MonitorRestartsALostDemodulatorAndCyclesTheEqualiser) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start({ks::seed_dword("TunerType", 3)}), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  StartDigital(d);
  d->digitalFrequency = 629028615;
  ASSERT_TRUE(TuneAndWait(d));
  hw::Kq4406Card& card = *r.cards[0];
  const uint64_t stops = card.chip_writes(0xA4, 0);
  StartMonitorTimer(d);
  // The carrier goes: two missed lock tests (a second apart) restart the demodulator.
  r.rf.set_on_air(629028615, false);
  EXPECT_TRUE(eventually([&] { return card.chip_writes(0xA4, 0) > stops; }));
  r.rf.set_on_air(629028615, true);
  // The demodulator reports trouble: the equaliser register steps on.
  card.set_chip_reg(0x87, 1);
  EXPECT_TRUE(eventually([&] { return card.chip_writes(0x231, 0x13) > 0 && card.chip_writes(0x231, 0x73) > 0; }));
  StopMonitorTimer(d);
  EXPECT_EQ(d->monitorBusy.load(), 0);
  const LONG ticks = d->monitorTicks;
  EXPECT_GT(ticks, 40);
  EXPECT_TRUE(TestLock(d));
}

TEST(PciBdaDriver, StreamingResumesAfterD3) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start({ks::seed_dword("TunerType", 3)}), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  Collector col;
  d->sink = Collector::sink;
  d->sinkContext = &col;
  StartDigital(d);
  d->digitalFrequency = 629028615;
  ASSERT_EQ(SetupChannel(d, 0, ChannelUse::TransportStream), STATUS_SUCCESS);
  StartChannel(d, 0);
  ASSERT_TRUE(TuneAndWait(d));
  ASSERT_TRUE(col.wait([&] { return col.blocks >= 1; }));
  ASSERT_EQ(r.drv->set_power(*r.devs[0], PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_FALSE(r.cards[0]->channel(0).running);
  EXPECT_TRUE(r.cards[0]->tuner().in_reset());  // the tuner sleeps, held in reset
  size_t before;
  {
    std::lock_guard g(col.m);
    before = col.blocks;
  }
  ASSERT_EQ(r.drv->set_power(*r.devs[0], PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(d->reception.load(), ULONG(kReceptionDigital));
  EXPECT_TRUE(r.cards[0]->channel(0).running);
  EXPECT_TRUE(col.wait([&] { return col.blocks >= before + 2; }));
  StopChannel(d, 0);
  KeFlushQueuedDpcs();
}

// Analog reception: the chip's BT.656 stream through channel 0's descriptor DMA, interrupt and
// deferred work to the parser's thread, which hands on each whole frame; a ring overrun drops
// all but the newest block and counts twenty VBI drops.
namespace {
struct FrameCollector : AnalogOutputs {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
  ULONG frameBytes = 0;
  void VideoFrame(const uint8_t* f) override {
    std::lock_guard g(m);
    frames.emplace_back(f, f + frameBytes);
    cv.notify_all();
  }
  void ClockStep() override {}
  void VbiFrame(int, const uint8_t*) override {}
  void VbiDropped() override {}
  void Captions(uint8_t, uint8_t) override {}
  void AudioBlock(const uint8_t*, ULONG) override {}
};
}  // namespace

TEST(PciBdaDriver, AnalogStreamReachesTheParserThreadFrameByFrame) {
  Rig r(1, 2, 5, /*paced=*/false);
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start(), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  d->reception = kReceptionAnalog;
  ASSERT_EQ(SetupChannel(d, 0, ChannelUse::AnalogVideo), STATUS_SUCCESS);
  ASSERT_EQ(AllocateAnalogBuffers(d), STATUS_SUCCESS);
  FrameCollector out;
  out.frameBytes = d->frameSize;
  ASSERT_EQ(StartParserThread(d, &out), STATUS_SUCCESS);
  InitAnalogBuffers(d);
  d->parserEnabled = true;
  StartChannel(d, 0);
  std::vector<uint8_t> bytes;
  constexpr int kFrames = 3;
  for (int k = 0; k < kFrames; ++k) {
    pcibda::bt656::Stream st;
    st.seed = uint32_t(k + 1);
    st.field(2).blanking(20).field(1).blanking(3);
    bytes.insert(bytes.end(), st.bytes.begin(), st.bytes.end());
  }
  bytes.resize((bytes.size() / kVideoBlock + 1) * kVideoBlock, 0);  // whole blocks
  r.cards[0]->channel_input(0, bytes.data(), bytes.size());
  {
    std::unique_lock l(out.m);
    ASSERT_TRUE(out.cv.wait_for(l, std::chrono::seconds(60), [&] { return out.frames.size() >= size_t(kFrames); }));
  }
  for (int k = 0; k < kFrames; ++k) {
    pcibda::bt656::Stream line;
    line.seed = uint32_t(k + 1);
    line.data(1, 100);
    EXPECT_TRUE(std::equal(line.bytes.begin(), line.bytes.end(), out.frames[size_t(k)].begin() + 200 * kAnalogLine))
        << "frame " << k;
  }
  EXPECT_EQ(d->vbiDrops, 0u);
  StopChannel(d, 0);
  StopParserThread(d);

  // Overrun: a whole ring unread reads only the newest block.
  const ULONG whole = d->ch[0].ringLength;
  {
    std::lock_guard g(out.m);
    out.frames.clear();
  }
  d->parserUnread = whole;
  RunAnalogParser(d);
  EXPECT_EQ(d->vbiDrops, 20u);
  EXPECT_LT(d->parserUnread, kAnalogLine);
  FreeAnalogBuffers(d);
  ReleaseChannel(d, 0);
}

// Radio: the start runs the radio rows and loads the tuner; a tune goes 4.5 MHz below the set
// frequency with the sound muted meanwhile and back after, the output stereo by the pilot,
// and the station test (level, noise) by the tuner type's limits sets the signal flag.
TEST(PciBdaDriver, RadioTunesBelowTheSetFrequencyAndTestsTheStation) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start({ks::seed_dword("TunerType", 3)}), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  hw::Kq4406Card& card = *r.cards[0];
  d->radio = true;
  d->analogFrequency = 101100000;
  card.set_chip_reg(0x6ED, 0x05);
  card.set_chip_reg(0xEE, 60);
  card.set_chip_reg(0xF0, 0x80);
  const uint64_t mutes = card.chip_writes(0xF2, 0);
  StartAnalog(d);
  EXPECT_EQ(card.chip_reg(0x22E), 1);
  EXPECT_EQ(card.chip_reg(0x606), 0) << "the sound decoder's 44.1 kHz code after the radio rows";
  EXPECT_EQ(card.chip_reg(0x101), 0);
  EXPECT_EQ(card.chip_reg(0xA4), 0xDD);
  EXPECT_TRUE(card.tuner().firmware_running());
  EXPECT_EQ(card.tuner().reg(3), int((101100000 - 4500000) / 15625));
  EXPECT_GT(card.chip_writes(0xF2, 0), mutes) << "muted while tuning";
  EXPECT_EQ(card.chip_reg(0xF2), uint8_t(d->audioVolume >> 4)) << "and back";
  EXPECT_EQ(card.chip_reg(0xF1), 2) << "stereo pilot";
  EXPECT_TRUE(d->signalPresent);
  EXPECT_TRUE(TestLock(d)) << "radio keeps the station test's answer";

  struct Station {
    ULONG tunerType;
    uint8_t level, noise;
    bool present;
  };
  const Station stations[] = {
      {3, 40, 120, true},        {3, uint8_t(-41), 0, false}, {3, 0, 121, false}, {8, 17, 0, false},
      {10, 0, 70, false},        {11, 0, 90, true},           {12, 41, 0, false},
  };
  for (const Station& s : stations) {
    SCOPED_TRACE(testing::Message() << "type " << s.tunerType << " level " << int(int8_t(s.level)) << " noise "
                                    << int(s.noise));
    d->TunerType = s.tunerType;
    card.set_chip_reg(0x6ED, s.level);
    card.set_chip_reg(0xEE, s.noise);
    EXPECT_EQ(RadioSignalTest(d), s.present);
    EXPECT_EQ(d->signalPresent != 0, s.present);
  }
  d->TunerType = 3;
  d->analogFrequency = 4000000;
  EXPECT_FALSE(TuneAnalog(d)) << "no station below 0 Hz";
  EXPECT_FALSE(d->signalPresent);
  SleepFrontEnd(d);
}

// The monitor's second in analog reception on the chip model 2: the sound output follows what
// the broadcast carries in each audio mode and country; a chosen second programme that is off
// the air mutes until it is back; a mute asked for outlasts the monitor.
TEST(PciBdaDriver, MonitorFollowsTheBroadcastAudioMode) {
  Rig r;
  ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
  ASSERT_EQ(r.start({ks::seed_dword("TunerType", 3)}), STATUS_SUCCESS);
  HwDevice* d = r.hw();
  hw::Kq4406Card& card = *r.cards[0];
  d->reception = kReceptionAnalog;
  const uint8_t volume = uint8_t(d->audioVolume >> 4);
  struct Case {
    ULONG country, mode;
    uint8_t status, before, after;
    ULONG modeAfter;
    bool muted;
  };
  const Case cases[] = {
      {1, 1, 0x80, 0x01, 0x82, 1, false},  {1, 4, 0x00, 0x82, 0x01, 4, false}, {1, 0, 0x40, 0x82, 0x01, 0, false},
      {1, 2, 0x00, 0x82, 0x82, 2, false},  {1, 3, 0x40, 0x01, 0x24, 3, false}, {1, 3, 0x80, 0x24, 0x24, 3, true},
      {82, 1, 0x20, 0x01, 0x0C, 1, false}, {82, 4, 0x80, 0x0C, 0x01, 4, false}, {82, 3, 0x10, 0x01, 0x0A, 3, false},
      {82, 3, 0x20, 0x01, 0x0C, 1, false}, {82, 3, 0x00, 0x0C, 0x01, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "country " << c.country << " mode " << c.mode << " status " << int(c.status));
    d->countryCode = c.country;
    d->audioMode = c.mode;
    d->monitorMuted = false;
    ApplyVolume(d);
    card.set_chip_reg(0xF0, c.status);
    card.set_chip_reg(0xF1, c.before);
    d->monitorTicks = 40;
    MonitorTick(d);
    EXPECT_EQ(card.chip_reg(0xF1), c.after);
    EXPECT_EQ(d->audioMode, c.modeAfter);
    EXPECT_EQ(card.chip_reg(0xF2), c.muted ? 0 : volume);
    // Between the seconds nothing is read.
    card.set_chip_reg(0xF1, 0x55);
    d->monitorTicks = 41;
    MonitorTick(d);
    EXPECT_EQ(card.chip_reg(0xF1), 0x55);
  }
  // The second programme returns: the monitor's mute lifts, but not a mute asked for.
  d->countryCode = 1;
  d->audioMode = 3;
  card.set_chip_reg(0xF0, 0x00);
  d->monitorTicks = 80;
  MonitorTick(d);
  EXPECT_EQ(card.chip_reg(0xF2), 0);
  MuteAudio(d, true);
  card.set_chip_reg(0xF0, 0x40);
  MonitorTick(d);
  EXPECT_EQ(card.chip_reg(0xF1), 0x24);
  EXPECT_EQ(card.chip_reg(0xF2), 0) << "the asked-for mute holds";
  MuteAudio(d, false);
  EXPECT_EQ(card.chip_reg(0xF2), volume);
  d->reception = kReceptionNone;
}

// The chip model 1's coefficient sets and base rows: digital and analog reception load their
// own sets, ending with the IF path of each (the tuner type 14's analog ending), and the base
// rows follow the tuner type.
TEST(PciBdaDriver, ModelOneLoadsTheCoefficientSetOfEachReception) {
  struct Case {
    ULONG tunerType;
    bool digital;
    uint8_t e4, d9, ab, ad;
  };
  const Case cases[] = {
      {136, true, 0xFE, 0x00, 0xFD, 0x10}, {136, false, 0x20, 0x00, 0xFD, 0x10}, {14, false, 0x1A, 0x50, 0xFD, 0x50},
      {10, true, 0xFE, 0x00, 0x75, 0x50},  {6, true, 0xFE, 0x00, 0xFD, 0x50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.tunerType << (c.digital ? " digital" : " analog"));
    Rig r(1, 1);
    std::vector<ServiceValue> service = kBda;
    service.push_back({"VCRReg2", 150});
    ASSERT_EQ(r.load(service), STATUS_SUCCESS);
    ASSERT_EQ(r.start({ks::seed_dword("TunerType", c.tunerType)}), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    ASSERT_EQ(d->ChipModel, 1u);
    hw::Kq4406Card& card = *r.cards[0];
    if (c.digital) {
      d->SupportQAM = 1;  // the search leaves 0xE4 and 0xD9 to the coefficient set
      StartDigital(d);
    } else {
      StartAnalog(d);
    }
    EXPECT_EQ(card.chip_writes(0xE4, c.digital ? 0xFE : c.tunerType == 14 ? 0x1A : 0x20), c.digital ? 1u : 2u);
    EXPECT_EQ(card.chip_reg(0xD9), c.d9);
    EXPECT_EQ(card.chip_writes(0xAB, c.ab), 1u);
    EXPECT_GE(card.chip_writes(0xAD, c.ad), 1u);
    // The analog set's first coefficient; the digital set and the demodulator never write it.
    EXPECT_EQ(card.chip_writes(0xB8, 0x3C), c.digital ? 0u : 1u);
    // The tuner input's decoder rows: the driver-wide register 0x64 value and the gain steps
    // ending at the driver-wide gain.
    EXPECT_EQ(card.chip_writes(0x64, 150), c.digital ? 0u : 1u);
    EXPECT_EQ(card.chip_writes(0x61, 89), c.digital ? 0u : 1u);
    SleepFrontEnd(d);
  }
}

// The family-A tuner (tuner types 1 and 2): digital reception loads its digital firmware set
// and tunes with the default standard block, so the demodulator locks on the scenario's
// carrier; analog reception loads the type's set, and a channel's picture carrier picks its
// band's standard block. Every transfer holds at most seven bytes; a tune out of range or
// before any firmware set sends nothing.
TEST(PciBdaDriver, FamilyATunerLoadsItsSetAndTunesWithTheChannelsStandard) {
  struct Case {
    ULONG tunerType;
    bool digital;
    ULONG hz;
    int mode, standard;
  };
  const Case cases[] = {
      {1, true, 629028615, 1, 0},  // the 8-VSB carrier: no channel's picture carrier near
      {2, false, 61250000, 0, 1},  // channel 3
      {1, false, 187250000, 1, 2}, // channel 9
      {2, false, 615250000, 0, 3}, // channel 38
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.tunerType << " at " << c.hz);
    Rig r(1, 2, 5, true, /*tunerFamily=*/1);
    ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
    ASSERT_EQ(r.start({ks::seed_dword("TunerType", c.tunerType)}), STATUS_SUCCESS);
    HwDevice* d = r.hw();
    hw::FamilyATuner& tuner = r.cards[0]->family_a();
    EXPECT_EQ(SetTunerFrequency(d, c.hz), kTunerNoTable) << "no firmware yet";
    const size_t before = tuner.transfers().size();
    if (c.digital) {
      StartDigital(d);
      d->digitalFrequency = c.hz;
      EXPECT_TRUE(TuneAndWait(d)) << "the demodulator locks where the tuner went";
    } else {
      d->analogFrequency = c.hz;
      StartAnalog(d);
    }
    EXPECT_GT(tuner.transfers().size(), before);
    EXPECT_EQ(tuner.firmware_mode(), c.mode);
    EXPECT_EQ(tuner.standard(), c.standard);
    EXPECT_EQ(d->familyAStandard, ULONG(c.standard));
    EXPECT_EQ(tuner.tuned_hz(), std::optional<uint64_t>(uint64_t(c.hz / 15625) * 15625));
    EXPECT_EQ(tuner.oversized(), 0u);
    const size_t sent = tuner.transfers().size();
    EXPECT_EQ(SetTunerFrequency(d, 999999), kTunerOutOfRange);
    EXPECT_EQ(tuner.transfers().size(), sent) << "nothing reached the tuner";
    SleepFrontEnd(d);
    EXPECT_EQ(tuner.tuned_hz(), std::nullopt) << "powered down";
  }
}

// The chip model 2's decoder sequences by input and tuner type: sequence A with the sound
// decoder (tuner types 1 and 3, the country's row, the variant's row), sequence B (the tuner
// input of types 2 and 4, and composite) and the S-video sequence, each with its run value,
// routing and comb-filter rows.
TEST(PciBdaDriver, ModelTwoDecoderSequencesFollowTheInputAndTunerType) {
  struct Case {
    ULONG input, tunerType, videoQuality, country;
    uint8_t run, routing, comb;
    bool reg112;
  };
  const Case cases[] = {
      {kInputTuner, 3, 0, 1, 0xDD, 0xC4, 0x2A, false},     {kInputTuner, 3, 0, 82, 0xDD, 0xC4, 0x2A, false},
      {kInputTuner, 4, 0, 1, 0x9D, 0x20, 0x34, true},      {kInputTuner, 4, 1, 1, 0x9D, 0x20, 0x05, true},
      {kInputComposite, 3, 1, 1, 0x9D, 0x69, 0x34, false}, {kInputSVideo, 4, 0, 1, 0x9C, 0x23, 0x2A, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.input << " type " << c.tunerType << " quality " << c.videoQuality
                                    << " country " << c.country);
    Rig r;  // register 0xEF = 5: the third variant
    ASSERT_EQ(r.load(kBda), STATUS_SUCCESS);
    ASSERT_EQ(r.start({ks::seed_dword("TunerType", c.tunerType), ks::seed_dword("VideoQuality", c.videoQuality)}),
              STATUS_SUCCESS);
    HwDevice* d = r.hw();
    hw::Kq4406Card& card = *r.cards[0];
    d->videoInput = c.input;
    d->countryCode = c.country;
    StartAnalog(d);
    EXPECT_EQ(card.chip_reg(0xA4), c.run);
    EXPECT_EQ(card.chip_reg(0x81), c.routing);
    EXPECT_EQ(card.chip_reg(0x6C), c.comb);
    EXPECT_EQ(card.chip_writes(0x112, 0) > 0, c.reg112);
    if (c.run == 0xDD) {
      EXPECT_EQ(card.chip_reg(0x22B), c.country == 82 ? 0x0F : 0x07);
      EXPECT_EQ(card.chip_reg(0x262), 0x30) << "the third variant's row";
      EXPECT_EQ(card.chip_reg(0x606), 0) << "the sound decoder's 44.1 kHz code";
    }
    SleepFrontEnd(d);
  }
}
