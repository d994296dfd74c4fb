// OskaVcap started on function 0 of the Bt878 card model through plug and play: the UI
// number published, the bus and pins lent through query-interface records and used through
// the entries handed out, the register save over D3 and D0, paging out, bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "hw/bt878.h"
#include "hw/chips.h"
#include "hw/machine.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"
#include "vcapbt/adapter.h"
#include "x86common/access.h"
#include "x86tuner/access.h"
#include "x86tuner/board_id.h"
#include "tuner_rig.h"

namespace {

using namespace vcapbt;
using namespace x86common;

using RegisterChip = hw::RegisterChip;

struct Adapter : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Bt878Card card{0x5654, 0x036E};
  RegisterChip chip;
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;

  void SetUp() override {
    card.i2c().attach8(0xC2, chip);
    machine.plug(card, 0, 7);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, card.function(0), &dev);
    dev.uiNumber = 5;
    ASSERT_TRUE(ks::install_device(dev, "OskaVcap", {}));
    drv = std::make_unique<ks::DriverInstance>("OskaVcap", DriverEntry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (dev.pdo) {
      EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
    }
    EXPECT_TRUE(drv->unload());
    ks::attach_machine(nullptr);
    machine.unplug(card);
  }
  NTSTATUS query(const GUID& type, uint16_t size, void* record) {
    return drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &type;
      sl->Parameters.QueryInterface.Size = size;
      sl->Parameters.QueryInterface.Interface = static_cast<INTERFACE*>(record);
    });
  }
};

TEST_F(Adapter, StartPublishesTheUiNumberAndLendsTheBusAndPins) {
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData", false,
                             KEY_READ);
  EXPECT_EQ(k.ReadDword("OskaUINumber", 0), 5u);
  OskaAccessCommand cmd{kOskaUiNumber, 0, 0, 0};
  ASSERT_EQ(query(GUID_OskaTunerAccess, sizeof cmd, &cmd), STATUS_SUCCESS);
  EXPECT_EQ(cmd.Value2, 5u);
  cmd = {kOskaIdentity, 0, 5, 0};
  EXPECT_NE(query(GUID_OskaTunerAccess, sizeof cmd, &cmd), STATUS_SUCCESS);
  cmd = {0x80000006, 0, 0, 0};
  EXPECT_NE(query(GUID_OskaChannelControl, sizeof cmd, &cmd), STATUS_SUCCESS) << "not served by this driver";
  I2CINTERFACE small{};
  EXPECT_NE(query(GUID_I2C_INTERFACE, 24, &small), STATUS_SUCCESS);
  I2CINTERFACE i2c{};
  ASSERT_EQ(query(GUID_I2C_INTERFACE, sizeof i2c, &i2c), STATUS_SUCCESS);
  ASSERT_NE(i2c.i2cOpen, nullptr);
  // Through the entries: a register written on the wires and read back.
  I2CControl c{};
  ASSERT_EQ(i2c.i2cOpen(dev.pdo, 1, &c), STATUS_SUCCESS);
  ASSERT_EQ(c.Status, I2C_STATUS_NOERROR);
  auto step = [&](ULONG command, ULONG flags, uint8_t data = 0) {
    c.Command = command;
    c.Flags = flags;
    c.Data = data;
    EXPECT_EQ(i2c.i2cAccess(dev.pdo, &c), STATUS_SUCCESS);
    return c.Status;
  };
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 0xC2), 0u);
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_ACK, 0x07), 0u);
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_ACK | I2C_FLAGS_STOP, 0x99), 0u);
  EXPECT_EQ(chip.reg(7), 0x99);
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 0xC2), 0u);
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_ACK, 0x07), 0u);
  EXPECT_EQ(step(I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 0xC3), 0u);
  EXPECT_EQ(step(I2C_COMMAND_READ, I2C_FLAGS_STOP), 0u);
  EXPECT_EQ(c.Data, 0x99);
  I2CControl other{};
  ASSERT_EQ(i2c.i2cOpen(dev.pdo, 1, &other), STATUS_SUCCESS);
  EXPECT_EQ(other.Status, I2C_STATUS_INUSE);
  ASSERT_EQ(i2c.i2cOpen(dev.pdo, 0, &c), STATUS_SUCCESS);

  GPIOINTERFACE gpio{};
  ASSERT_EQ(query(GUID_GPIO_INTERFACE, sizeof gpio, &gpio), STATUS_SUCCESS);
  GPIOControl g{};
  ASSERT_EQ(gpio.gpioOpen(dev.pdo, 1, &g), STATUS_SUCCESS);
  ULONG pins = 0x30, value = 0x10;
  g.Pins = &pins;
  g.Buffer = &value;
  g.Command = GPIO_COMMAND_OPEN_PINS;
  ASSERT_EQ(gpio.gpioAccess(dev.pdo, &g), STATUS_SUCCESS);
  g.Command = GPIO_COMMAND_WRITE_BUFFER;
  ASSERT_EQ(gpio.gpioAccess(dev.pdo, &g), STATUS_SUCCESS);
  EXPECT_EQ(card.gpio_pins() & 0x30, 0x10u);
  ASSERT_EQ(gpio.gpioOpen(dev.pdo, 0, &g), STATUS_SUCCESS);
}

TEST_F(Adapter, PowerDownKeepsTheRegistersWithoutATransferOnTheBus) {
  const uint32_t offsets[] = {0x94, 0x9C, 0xD4, 0xDC, 0x118, 0x200};
  for (uint32_t off : offsets) card.write({0, 0, off, 4}, 0x40 + off);
  // The controller last left in hardware mode with bytes in the register.
  card.write({0, 0, 0x110, 4}, 0xC2070080);
  const size_t transfers = card.trace().size();
  const uint32_t pins = card.gpio_pins();
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  for (uint32_t off : offsets) card.write({0, 0, off, 4}, 0);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  for (uint32_t off : offsets) {
    if (off != 0x200) {
      EXPECT_EQ(card.reg(0, off), 0x40 + off) << std::hex << off;
    }
  }
  EXPECT_EQ(card.gpio_pins(), pins);
  EXPECT_EQ(card.trace().size(), transfers) << "the restore sent the saved bytes on the bus";
  // D2 is refused; paging out stops the processor.
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_CHANGE_POWER_STATE,
                                        [](PHW_STREAM_REQUEST_BLOCK s) { s->CommandData.DeviceState = PowerDeviceD2; }),
            STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_CHANGE_POWER_STATE,
                                        [](PHW_STREAM_REQUEST_BLOCK s) { s->CommandData.DeviceState = PowerDeviceD0; }),
            STATUS_SUCCESS);
  card.write({0, 0, 0x10C, 4}, 3);
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_PAGING_OUT_DRIVER), STATUS_SUCCESS);
  EXPECT_EQ(card.reg(0, 0x10C), 0u);
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_COMMAND(0x1FF)), STATUS_NOT_IMPLEMENTED);
}

// The tuner drivers' requester side of the Bt878 family over this driver: the board found from
// the EEPROM on the Bt878 bus, a register chip written and read back.
TEST_F(Adapter, TheTunerDriversRequesterReachesTheBoardsChips) {
  RegisterChip eeprom;
  for (int i = 0; i < 252; ++i) eeprom.set_reg(uint8_t(i), 0xFF);
  eeprom.set_reg(254, 0x18);
  eeprom.set_reg(255, 0xA0);  // identity field at 4
  for (int i = 0; i < 5; ++i) eeprom.set_reg(uint8_t(4 + i), uint8_t("10431"[i]));
  card.i2c().attach8(0xA0, eeprom);
  x86tuner::CaptureAccess access(dev.pdo, x86tuner::CaptureAccess::Family::kBt878);
  ASSERT_TRUE(access.Start());
  const auto id = x86tuner::IdentifyBoard(access, true);
  EXPECT_EQ(id.productId, 10431u);
  const uint8_t bytes[] = {0x20, 0xA5, 0x5A};
  ASSERT_TRUE(access.Write(0xC2, bytes, 3));
  EXPECT_EQ(chip.reg(0x20), 0xA5);
  EXPECT_EQ(chip.reg(0x21), 0x5A);
  uint8_t back[2] = {};
  ASSERT_TRUE(access.ReadRegisters(0xC2, 0x20, back, 2, false));
  EXPECT_EQ(back[0], 0xA5);
  EXPECT_EQ(back[1], 0x5A);
  EXPECT_FALSE(access.Write(0xE4, bytes, 3)) << "nobody at 0xE4";
}

// oskatune as the board's child device: it starts over the lent bus (its board from the
// EEPROM, its infrared poller) and publishes its tuner filter with the board's UI number.
TEST_F(Adapter, TheTunerDriverStartsAsTheBoardsChild) {
  RegisterChip eeprom;
  for (int i = 0; i < 254; ++i) eeprom.set_reg(uint8_t(i), 0xFF);
  eeprom.set_reg(255, 0x01);
  for (int i = 0; i < 5; ++i) eeprom.set_reg(uint8_t(20 + i), uint8_t("10440"[i]));
  x86tuner_test::IrReceiver ir;
  card.i2c().attach8(0xA0, eeprom);
  card.i2c().attach8(0xD6, ir);
  x86tuner::SetCombinationMaker(x86tuner_test::MakeRecordingFrontEnd);
  ks::PhysicalDevice tuner;
  ks::describe_child_device(dev, {GUID_I2C_INTERFACE, GUID_GPIO_INTERFACE, GUID_OskaTunerAccess}, &tuner);
  tuner.hardwareId = "OSKAVCAP\\TUNER";
  ASSERT_TRUE(ks::install_device(tuner, "oskatune", {}));
  ks::DriverInstance oskatune("oskatune", x86tuner::OskaTuneEntry);
  ASSERT_EQ(oskatune.add(tuner), STATUS_SUCCESS);
  ASSERT_EQ(oskatune.start(tuner), STATUS_SUCCESS);
  ULONG ui = 0;
  x86common::ReadDriverDataValue(tuner.pdo, "OskaUINumber", &ui, 4);
  EXPECT_EQ(ui, 5u);
  bool published = false;
  for (const auto& i : ks::active_interfaces(x86tuner::KSCATEGORY_TVTUNER)) published |= i.pdo == tuner.pdo;
  EXPECT_TRUE(published);
  EXPECT_FALSE(card.trace().lines_for(0xA0).empty()) << "the EEPROM was not read over the board's bus";
  EXPECT_EQ(oskatune.remove(tuner), STATUS_SUCCESS);
  EXPECT_TRUE(oskatune.unload());
  x86tuner::SetCombinationMaker(nullptr);
}

// The decoder's property sets from user mode: picture controls reach the registers, a
// standard the decoder takes is kept in DriverData and one it refuses is not.
TEST_F(Adapter, DecoderPropertiesFromUserMode) {
  HANDLE filter = nullptr;
  for (const auto& i : ks::active_interfaces(KSCATEGORY_CAPTURE))
    if (i.pdo == dev.pdo) filter = ks::user::OpenDevice(i.symbolicLink);
  ASSERT_NE(filter, nullptr);
  auto call = [&](const GUID& set, ULONG id, bool write, ULONG size, ULONG value, ULONG* out = nullptr, ULONG at = 24) {
    std::vector<uint8_t> buf(size);
    KSPROPERTY p{set, id, write ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(buf.data(), &p, sizeof p);
    std::memcpy(buf.data() + 24, &value, 4);
    ULONG got = 0;
    const BOOL ok = ks::user::DeviceIoControl(filter, IOCTL_KS_PROPERTY, buf.data(), size, buf.data(), size, &got);
    if (out) std::memcpy(out, buf.data() + at, 4);
    return ok;
  };
  const GUID procamp = guid("C6E13360-30AC-11D0-A18C-00A0C9118956");
  const GUID decoder = guid("C6E13350-30AC-11D0-A18C-00A0C9118956");
  const GUID tvaudio = guid("6A2E0650-28E4-11D0-A18C-00A0C9118956");
  ASSERT_TRUE(call(procamp, 0, true, 40, 10000));  // brightness
  EXPECT_EQ(card.reg(0, 0x28), 127u);
  ULONG v = 0;
  ASSERT_TRUE(call(procamp, 0, false, 40, 0, &v));
  EXPECT_EQ(v, 10000u);
  EXPECT_FALSE(call(procamp, 2, true, 40, 10001));  // hue out of range
  ASSERT_TRUE(call(decoder, 1, true, 32, 0x10));    // PAL-B
  EXPECT_EQ(card.reg(0, 0x04) & 7, 3u);
  ULONG stored = 0;
  vantra::registry::RegKey k(HKEY_LOCAL_MACHINE,
                             "System\\CurrentControlSet\\Control\\Class\\" + dev.driverKey + "\\DriverData",
                             false, KEY_READ);
  stored = k.ReadDword("VideoStandard", 0);
  EXPECT_EQ(stored, 0x10u);
  EXPECT_FALSE(call(decoder, 1, true, 32, 0x4));  // NTSC-4.43: refused and not stored
  EXPECT_EQ(k.ReadDword("VideoStandard", 0), 0x10u);
  ASSERT_TRUE(call(decoder, 1, false, 32, 0, &v));
  EXPECT_EQ(v, 0x10u);
  ASSERT_TRUE(call(decoder, 2, false, 32, 0, &v));
  EXPECT_EQ(v, 625u);
  ASSERT_TRUE(call(tvaudio, 0, false, 80, 0, &v));
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(call(tvaudio, 1, true, 32, 4));
  ASSERT_TRUE(call(tvaudio, 1, false, 32, 0, &v));
  EXPECT_EQ(v, 4u);
  ks::user::CloseHandle(filter);
}

TEST(AdapterOrder, RestoreOrderMovesTheStatusAndFifoRegisters) {
  const auto& s = saved_register_order();
  const auto& r = restored_register_order();
  EXPECT_EQ(s.size(), 61u);
  auto pos = [&](uint32_t off) { return std::find(r.begin(), r.end(), off) - r.begin(); };
  EXPECT_EQ(pos(0xF0), pos(0x78) + 1);
  EXPECT_EQ(pos(0xF8), pos(0x80) - 1);
  EXPECT_EQ(pos(0xFC), pos(0xE8) + 1);
  EXPECT_EQ(pos(0x104), pos(0x10C) - 1);
  auto sorted = [](auto a) {
    std::sort(a.begin(), a.end());
    return a;
  };
  EXPECT_EQ(sorted(s), sorted(r));
}

}  // namespace
