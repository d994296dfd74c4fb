// A CX2388x board in the simulated machine with osk88vcap as its capture driver and a tuner
// device as its child, driven by osk88tune or oskatune: an EEPROM at 0xA0, an infrared
// receiver at 0xD6 and a register chip at 0xC2 on the board's bus; the tuner object's
// front end is a recording stand-in whose capabilities the test chooses.
#pragma once

// Checks of the rig's own steps: test failures in tests; a fuzz target defines its own.
#ifndef RIG_CHECK
#include <gtest/gtest.h>
#define RIG_CHECK(c) EXPECT_TRUE(c)
#endif

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chiplib/base.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "ir_receiver.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "rig.h"
#include "vcap88/adapter.h"
#include "x86common/access.h"
#include "x86common/registry.h"
#include "x86tuner/access.h"
#include "x86tuner/tune.h"

namespace x86tuner_test {

// What the stand-in front end offers and what it was asked.
struct FrontEnd {
  uint32_t capabilities = 0;  // combination bits: 0x8 aux, 0x20 slow settle, 0x40 satellite, 0x100 T-DMB
  uint32_t standards = 0x10001;
  uint32_t tuneResult = 1;
  uint32_t ficLength = 30;  // what FIC reads report
  std::vector<uint32_t> tunes, bandwidths, modes, switches, dvbsCommands;
  std::vector<uint32_t> lnbLow;  // the first word of each satellite block
  std::vector<uint32_t> serial;  // transport-stream output choices (1 serial, 0 parallel)
  std::vector<uint32_t> modulations;
  uint32_t rests = 0;  // the front end's tune state cleared (standby, power-down)
  std::vector<uint8_t> registers = std::vector<uint8_t>(256);
};
inline std::mutex g_frontLock;
inline FrontEnd g_front;

class RecordingFrontEnd : public chiplib::CVelmoTunerDemod {
 public:
  explicit RecordingFrontEnd(uint8_t address) : CVelmoTunerDemod(address) {
    std::lock_guard g(g_frontLock);
    capabilities_ = g_front.capabilities;
    min_hz_ = 44000000;
    max_hz_ = 958000000;
    if_hz_ = 44000000;
    inputs_ = 2;
    analog_standards_ = g_front.standards;
  }
  int CommitTune(uint32_t hz) override {
    std::lock_guard g(g_frontLock);
    g_front.tunes.push_back(hz);
    return int(g_front.tuneResult);
  }
  void SetBandwidth(uint32_t mhz) override {
    std::lock_guard g(g_frontLock);
    g_front.bandwidths.push_back(mhz);
  }
  uint32_t SetTvMode(uint32_t mode) override {
    std::lock_guard g(g_frontLock);
    g_front.modes.push_back(mode);
    return 1;
  }
  void SetSwitch(uint32_t v) override {
    std::lock_guard g(g_frontLock);
    g_front.switches.push_back(v);
  }
  int IsLocked(uint32_t* out) override {
    if (out) *out = 0x4321;
    return 1;
  }
  int SetDvbsInfo(uint32_t code, const void* data, uint32_t size) override {
    std::lock_guard g(g_frontLock);
    g_front.dvbsCommands.push_back(code);
    uint32_t first = 0;
    if (size >= 4) std::memcpy(&first, data, 4);
    g_front.lnbLow.push_back(first);
    return 1;
  }
  int GetInfo(uint32_t kind, void* out, uint32_t size) override {
    if ((kind == 257 || kind == 258) && size >= 516) {
      std::lock_guard g(g_frontLock);
      const uint32_t n = g_front.ficLength;
      std::memcpy(out, &n, 4);
      for (uint32_t i = 0; i < 512; ++i) static_cast<uint8_t*>(out)[4 + i] = uint8_t(kind + i);
      return 0;
    }
    return CVelmoTunerDemod::GetInfo(kind, out, size);
  }
  void ClearTuneState() override {
    {
      std::lock_guard g(g_frontLock);
      ++g_front.rests;
    }
    CVelmoTunerDemod::ClearTuneState();
  }
  int SetModulation(uint32_t code) override {
    std::lock_guard g(g_frontLock);
    g_front.modulations.push_back(code);
    return 1;
  }
  int SetInfo(uint32_t kind, const void* data, uint32_t size) override {
    if (kind == 11 && size >= 4) {
      std::lock_guard g(g_frontLock);
      uint32_t v;
      std::memcpy(&v, data, 4);
      g_front.serial.push_back(v);
    }
    return CVelmoTunerDemod::SetInfo(kind, data, size);
  }
  int ReadRegisters(uint8_t reg, uint8_t* buf, uint32_t len) override {
    std::lock_guard g(g_frontLock);
    for (uint32_t i = 0; i < len; ++i) buf[i] = g_front.registers[uint8_t(reg + i)];
    return 1;
  }
  int WriteRegister(uint8_t reg, uint8_t value) override {
    std::lock_guard g(g_frontLock);
    g_front.registers[reg] = value;
    return 1;
  }
};

inline chiplib::CVelmoTunerDemod* MakeRecordingFrontEnd(uint32_t, uint8_t address) {
  return ks::pool_new<RecordingFrontEnd>(chiplib::kPoolTag, address);
}

inline NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
inline NTSTATUS ReceiverEntry(PDRIVER_OBJECT driver, const char*) {
  driver->DriverExtension->AddDevice = AddNothing;
  return STATUS_SUCCESS;
}

// A transport-stream receiver device (of a driver made with ReceiverEntry) whose bus answers
// the identity command with `identity` and records the private commands.
struct Receiver {
  ks::PhysicalDevice dev;
  std::string link;
  std::vector<ULONG> commands;
  Receiver(ks::DriverInstance& drv, ULONG identity, int index, bool answers) {
    using x86common::OskaAccessCommand;
    dev.bus = "ROOT";
    dev.hardwareId = "OSKATCAP" + std::to_string(index);
    if (answers)
      dev.busInterfaces[x86common::GUID_OskaTunerAccess] = [this, identity](IO_STACK_LOCATION* sl) {
        if (sl->Parameters.QueryInterface.Size < sizeof(OskaAccessCommand)) return STATUS_NOT_SUPPORTED;
        auto* c = reinterpret_cast<OskaAccessCommand*>(sl->Parameters.QueryInterface.Interface);
        commands.push_back(c->Command);
        if (c->Command == x86common::kOskaIdentity) c->Value1 = identity - x86tuner::kIdentityOffset;
        return STATUS_SUCCESS;
      };
    RIG_CHECK(ks::install_device(dev, "oskatcap", {}));
    RIG_CHECK(drv.add(dev) == STATUS_SUCCESS);
    RIG_CHECK(IoRegisterDeviceInterface(dev.pdo, x86tuner::KSCATEGORY_BDA_RECEIVER_COMPONENT_ID, "ts", &link) ==
              STATUS_SUCCESS);
    IoSetDeviceInterfaceState(link, TRUE);
  }
};

struct TunerBoard {
  hw::Trace trace;
  hw::I2cBus bus{trace};
  hw::Gpio gpio{trace};
  vcap88_test::RegisterChip eeprom;  // at 0xA0
  vcap88_test::RegisterChip chip;    // at 0xC2
  IrReceiver ir;                     // at 0xD6
  hw::Cx2388x cx{bus, gpio, 0x14F1, 0x8800};
  hw::Machine machine;
  ks::PhysicalDevice board, tuner;
  std::unique_ptr<ks::DriverInstance> vcap, driver;
  std::string path;
  // Handles opened on the tuner's filter: closed before the drivers go, as a client's close
  // reaches the driver through its device.
  std::vector<HANDLE> handles;

  HANDLE Open() {
    HANDLE h = ks::user::OpenDevice(path);
    if (h) handles.push_back(h);
    return h;
  }

  // The board's product (an EEPROM identity field at 20, or at 68 with the T-DMB id word).
  explicit TunerBoard(const char* product = "10440", bool dmb = false) {
    {
      std::lock_guard g(g_frontLock);
      g_front = FrontEnd{};
    }
    x86tuner::SetCombinationMaker(MakeRecordingFrontEnd);
    std::memset(eeprom.regs, 0xFF, sizeof eeprom.regs);
    eeprom.regs[254] = dmb ? 0x12 : 0x00;
    eeprom.regs[255] = dmb ? 0x09 : 0x01;
    std::memcpy(eeprom.regs + (dmb ? 68 : 20), product, std::strlen(product));
    bus.attach8(0xA0, eeprom);
    bus.attach8(0xC2, chip);
    bus.attach8(0xD6, ir);
    ks::sc::set_automatic_timeouts(false);
    machine.plug(cx, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, cx.function(0), &board);
    board.uiNumber = 3;
    RIG_CHECK(ks::install_device(board, "osk88vcap", {ks::seed_dword("VideoStandard", 16)}));
    vcap = std::make_unique<ks::DriverInstance>("osk88vcap", vcap88::DriverEntry);
    RIG_CHECK(vcap->add(board) == STATUS_SUCCESS);
    RIG_CHECK(vcap->start(board) == STATUS_SUCCESS);
  }

  // Starts the tuner device with its DriverData; the status of the start.
  NTSTATUS Start(const std::vector<ks::SeedValue>& settings = {}, bool older = false) {
    ks::describe_child_device(
        board, {x86common::GUID_I2C_INTERFACE, x86common::GUID_GPIO_INTERFACE, x86common::GUID_OskaTunerAccess},
        &tuner);
    tuner.hardwareId = "OSK88VCAP\\TUNER";
    if (!ks::install_device(tuner, older ? "oskatune" : "osk88tune", settings)) return STATUS_UNSUCCESSFUL;
    driver = std::make_unique<ks::DriverInstance>(older ? "oskatune" : "osk88tune",
                                                  older ? x86tuner::OskaTuneEntry : x86tuner::Osk88TuneEntry);
    NTSTATUS st = driver->add(tuner);
    if (NT_SUCCESS(st)) st = driver->start(tuner);
    for (const auto& i : ks::active_interfaces(x86tuner::KSCATEGORY_TVTUNER))
      if (i.pdo == tuner.pdo) path = i.symbolicLink;
    return st;
  }

  ULONG DriverData(const char* name) {
    ULONG v = 0xFFFFFFFF;
    x86common::ReadDriverDataValue(tuner.pdo, name, &v, 4);
    return v;
  }

  ~TunerBoard() {
    for (HANDLE h : handles) ks::user::CloseHandle(h);
    if (driver) {
      if (tuner.pdo) {
        RIG_CHECK(driver->remove(tuner) == STATUS_SUCCESS);
      }
      RIG_CHECK(driver->unload());
    }
    RIG_CHECK(vcap->remove(board) == STATUS_SUCCESS);
    RIG_CHECK(vcap->unload());
    ks::attach_machine(nullptr);
    machine.unplug(cx);
    ks::sc::set_automatic_timeouts(true);
    x86tuner::SetCombinationMaker(nullptr);
  }
};

}  // namespace x86tuner_test
