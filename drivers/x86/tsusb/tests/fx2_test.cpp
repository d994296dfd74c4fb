// The USB core and the FX2 components on the stick model: a cold stick gets its patched
// image with the 8051 held in reset and comes back as the product and serial the patch
// wrote; a warm one is left alone; the "8051Code" file is taken only when it is one whole
// image inside the firmware folder; the I2C bridge's command shapes; synchronous requests
// at dispatch level, and after the stick is pulled.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hw/fx2.h"
#include "ks/files.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "registry/registry.h"
#include "tsusb/fx2_firmware.h"
#include "tsusb/usb_core.h"
#include "rig.h"

namespace {

using attach_driver::lower_of;
using namespace tsusb;
using tsusb_test::Rig;

std::string text_of(const std::vector<uint8_t>& stringDescriptor) {
  std::string s;
  for (size_t i = 2; i + 1 < stringDescriptor.size(); i += 2) s += char(stringDescriptor[i]);
  return s;
}

// The serial string of a device, by the index its device descriptor names.
std::string serial_of(hw::UsbDevice& d) {
  const uint8_t index = d.device_descriptor()[16];
  std::vector<uint8_t> buf(64);
  uint32_t n = 64;
  hw::UsbSetup s{0x80, hw::USB_REQ_GET_DESCRIPTOR, uint16_t(hw::USB_DT_STRING << 8 | index), 0x409, 64};
  if (d.control(s, buf.data(), &n) != hw::UsbResult::Ok) return {};
  buf.resize(n);
  return text_of(buf);
}

uint16_t product_of(const hw::UsbDevice& d) { return uint16_t(d.device_descriptor()[10] | d.device_descriptor()[11] << 8); }

void set_service_string(const char* name, const std::string& value) {
  std::u16string w(value.begin(), value.end());
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath, name, REG_SZ, w.c_str(),
                                  ULONG((w.size() + 1) * 2)),
            STATUS_SUCCESS);
}

TEST_F(Rig, ColdStickGetsItsPatchedImageHeldInResetAndComesBackWarm) {
  std::shared_ptr<hw::UsbDevice> arrived;
  stick.on_reenumerate([&](std::shared_ptr<hw::UsbDevice> d) { arrived = d; });
  auto cold = std::make_unique<CUsbCore>(plug());
  ASSERT_TRUE(cold->Init());
  EXPECT_EQ(cold->Interface()->PipeCount(), 0u);
  EXPECT_EQ(cold->Interface()->ConfigurationReads(), 1u);
  EXPECT_TRUE(cold->Firmware()->Downloaded());
  EXPECT_EQ(cold->Firmware()->ImageIndex(), 0u);
  EXPECT_EQ(stick.loads_while_running(), 0u);
  EXPECT_TRUE(stick.cpu_running());
  // What the RAM holds is the built-in image with the patch, nothing else.
  std::vector<uint8_t> want(kFx2Images[0], kFx2Images[0] + kImageSize);
  PatchImage(want.data(), want.size(), 0x1B3F, 0xDB00, 0x1234, 0);
  EXPECT_EQ(stick.ram(), want);
  EXPECT_NE(want, std::vector<uint8_t>(kFx2Images[0], kFx2Images[0] + kImageSize));
  // Without pipes the device cannot start yet: it waits for its return.
  EXPECT_FALSE(NT_SUCCESS(cold->InitDevice(nullptr, nullptr, nullptr)));
  cold.reset();

  ASSERT_TRUE(arrived);
  EXPECT_EQ(product_of(*arrived), 0xDB01);
  EXPECT_EQ(arrived->device_descriptor()[12] | arrived->device_descriptor()[13] << 8, 0x1234);
  EXPECT_EQ(serial_of(*arrived), "00001234");

  const auto commandsBefore = stick.commands().size();
  CUsbCore warm(plug());
  ASSERT_TRUE(warm.Init());
  EXPECT_FALSE(warm.Firmware()->Downloaded());
  EXPECT_EQ(stick.reenumerations(), 1u);
  EXPECT_EQ(warm.Interface()->PipeCount(), 3u);
  EXPECT_TRUE(warm.Firmware()->HighSpeed());
  ULONG v = 0;
  warm.GetDeviceIds(2, &v);
  EXPECT_EQ(v, 0xDB01u);
  warm.GetDeviceIds(3, &v);
  EXPECT_EQ(v, 0x1234u);
  v = 77;
  warm.GetDeviceIds(9, &v);
  EXPECT_EQ(v, 77u);
  // The warm start asked the version and the speed, nothing more.
  const auto cmds = stick.commands();
  ASSERT_EQ(cmds.size(), commandsBefore + 2);
  EXPECT_EQ(cmds[commandsBefore], std::vector<uint8_t>{0x01});
  EXPECT_EQ(cmds[commandsBefore + 1], std::vector<uint8_t>{0x0B});
  EXPECT_EQ(ReadServiceDword("USB2", 9), 1u);
  EXPECT_EQ(warm.InitDevice(nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

TEST(Fx2Images, ChoiceAndPatchFollowTheProductId) {
  struct Case {
    uint16_t product;
    ULONG image;
    uint16_t patched;
  } cases[] = {
      {0xDB00, 0, 0xDB01}, {0xDB57, 0, 0xDB57}, {0xDB5F, 3, 0xDB5F}, {0xDB78, 2, 0xDB78}, {0xDB08, 3, 0xDB08},
      {0xDA20, 2, 0xDA20}, {0xDB60, 1, 0xDB61}, {0x1234, 1, 0x1235},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(ChooseImage(c.product), c.image);
    std::vector<uint8_t> img(kFx2Images[c.image], kFx2Images[c.image] + kImageSize);
    PatchImage(img.data(), img.size(), 0x1B3F, c.product, 0x0101, c.image);
    auto found = hw::fx2::find_descriptors(img.data(), img.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device[10] | found->device[11] << 8, c.patched);
    EXPECT_EQ(found->device[12] | found->device[13] << 8, 0x0101);
    EXPECT_EQ(text_of(found->strings.at(3)), "00000101");
    // Patching twice changes nothing more.
    auto again = img;
    PatchImage(again.data(), again.size(), 0x1B3F, c.product, 0x0101, c.image);
    EXPECT_EQ(again, img);
  }
  // Release 0 or 0x0300: the product id only; serial and release stay. No ids: nothing.
  for (uint16_t release : {uint16_t(0), uint16_t(0x0300)}) {
    std::vector<uint8_t> img(kFx2Images[0], kFx2Images[0] + kImageSize);
    PatchImage(img.data(), img.size(), 0x1B3F, 0xDB00, release, 0);
    auto found = hw::fx2::find_descriptors(img.data(), img.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device[10] | found->device[11] << 8, 0xDB01);
    EXPECT_EQ(found->device[12] | found->device[13] << 8, 0x0100);
    EXPECT_EQ(text_of(found->strings.at(3)), "0b000000");
  }
  std::vector<uint8_t> img(kFx2Images[1], kFx2Images[1] + kImageSize);
  PatchImage(img.data(), img.size(), 0, 0xDB00, 0x1234, 1);
  PatchImage(img.data(), img.size(), 0x1B3F, 0, 0x1234, 1);
  EXPECT_EQ(img, std::vector<uint8_t>(kFx2Images[1], kFx2Images[1] + kImageSize));
  // Every built-in image is whole: its descriptor block ends in the marker.
  for (size_t i = 0; i < kImageCount; ++i) EXPECT_TRUE(hw::fx2::find_descriptors(kFx2Images[i], kImageSize)) << i;
}

TEST_F(Rig, TheFileIsTakenOnlyWhenItIsOneImageInTheFirmwareFolder) {
  const auto folder = ks::system_root_folder() / "System32" / "Drivers";
  std::filesystem::create_directories(folder);
  // A file image whose block carries another product string, to tell it from the built-in.
  std::vector<uint8_t> mine(kFx2Images[0], kFx2Images[0] + kImageSize);
  static const uint8_t kProductText[3] = {'T', 0, 'S'};
  auto block = std::search(mine.begin(), mine.end(), std::begin(kProductText), std::end(kProductText));
  ASSERT_NE(block, mine.end());
  *block = 'X';
  auto write = [&](const std::filesystem::path& p, size_t size) {
    std::ofstream f(p, std::ios::binary);
    std::vector<uint8_t> bytes(mine.begin(), mine.begin() + long(std::min(size, mine.size())));
    bytes.resize(size, 0x5A);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  write(folder / "image.bin", kImageSize);
  write(folder / "short.bin", 8000);
  write(folder / "long.bin", 9000);
  write(ks::system_root_folder() / "outside.bin", kImageSize);
  struct Case {
    const char* what;
    const char* name;  // null: no value
    bool file;
  } cases[] = {
      {"the whole image", "image.bin", true},
      {"in another case", "IMAGE.BIN", true},
      {"8000 bytes", "short.bin", false},
      {"9000 bytes", "long.bin", false},
      {"missing", "none.bin", false},
      {"no value", nullptr, false},
      {"a path out of the folder", "..\\..\\outside.bin", false},
      {"an object path", "\\SystemRoot\\outside.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hw::Fx2Stick cold;
    if (c.name) set_service_string("8051Code", c.name);
    else RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath, "8051Code", REG_SZ, u"", 2);
    ks::PhysicalDevice dev;
    ks::describe_usb_device(*cold.device(), &dev, 3);
    dev.instance = std::string("5&300&0&") + c.what;
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    {
      CUsbCore core(lower_of(dev.fdo));
      ASSERT_TRUE(core.Init());
      std::vector<uint8_t> want = c.file ? mine : std::vector<uint8_t>(kFx2Images[0], kFx2Images[0] + kImageSize);
      PatchImage(want.data(), want.size(), 0x1B3F, 0xDB00, 0x1234, 0);
      EXPECT_EQ(cold.ram(), want);
      EXPECT_EQ(cold.loads_while_running(), 0u);
    }
    EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
  }
}

// An image that never brings the device back leaves it cold and its 8051 running: the next
// start downloads again, holding the 8051 in reset first.
TEST_F(Rig, ADeviceThatStaysColdIsLoadedAgainWithItsProcessorHeld) {
  const auto folder = ks::system_root_folder() / "System32" / "Drivers";
  std::filesystem::create_directories(folder);
  {
    std::ofstream f(folder / "blank.bin", std::ios::binary);
    const std::vector<char> zeros(kImageSize, 0);
    f.write(zeros.data(), std::streamsize(zeros.size()));
  }
  set_service_string("8051Code", "blank.bin");
  CUsbCore core(plug());
  ASSERT_TRUE(core.Init());
  EXPECT_TRUE(stick.cpu_running());
  EXPECT_EQ(stick.reenumerations(), 0u);
  core.UninitDevice();
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kServiceKeyPath, "8051Code", REG_SZ, u"", 2);
  EXPECT_FALSE(NT_SUCCESS(core.Reinit()));  // still no pipes: the device comes back anew
  EXPECT_TRUE(core.Firmware()->Downloaded());
  EXPECT_EQ(stick.loads_while_running(), 0u);
  EXPECT_EQ(stick.reenumerations(), 1u);  // the built-in image this time
}

TEST_F(Rig, BridgeCommandShapes) {
  auto core = warm_core();
  hw::Eeprom eeprom;
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i ^ 0x5A);
  eeprom.load(0, bytes);
  stick.bus().attach8(0xA0, eeprom);
  CFx2I2cBridge& b = *core->I2cBridge();
  auto ops = [&](size_t from) {
    std::vector<uint8_t> first;
    const auto all = stick.commands();
    for (size_t i = from; i < all.size(); ++i) first.push_back(all[i][0]);
    return first;
  };
  struct Read {
    ULONG n;
    std::vector<uint8_t> commands;
  } reads[] = {
      {1, {0x09}}, {60, {0x09}}, {61, {0x4A, 0x4B}}, {128, {0x4A, 0x4B, 0x4B}}, {129, {0x4A, 0x4B, 0x4B, 0x4B}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.n);
    const uint8_t zero = 0;
    ASSERT_TRUE(b.Write(0xA0, &zero, 1));
    const size_t from = stick.commands().size();
    std::vector<uint8_t> got(r.n);
    ASSERT_TRUE(b.Read(0xA0, got.data(), r.n));
    EXPECT_EQ(ops(from), r.commands);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(r.n)));
  }
  std::vector<uint8_t> big(300);
  EXPECT_FALSE(b.Read(0xA0, big.data(), 256));  // the long-read count is one byte
  // Writes: pieces of at most 64 bytes, always one more piece than whole 64s.
  struct Write {
    ULONG n;
    std::vector<size_t> pieces;
  } writes[] = {{1, {1}}, {63, {63}}, {64, {64, 0}}, {100, {64, 36}}, {128, {64, 64, 0}}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.n);
    const size_t from = stick.commands().size();
    std::vector<uint8_t> data(w.n, 0x11);
    ASSERT_TRUE(b.Write(0x60, data.data(), w.n) == FALSE);  // nobody at 0x60: refused
    const size_t first = stick.commands().size() - from;
    EXPECT_EQ(first, 1u);  // the first refused piece ends the write
    const size_t at = stick.commands().size();
    data[0] = 0;  // the EEPROM's address pointer
    ASSERT_TRUE(b.Write(0xA0, data.data(), w.n));
    const auto all = stick.commands();
    ASSERT_EQ(all.size() - at, w.pieces.size());
    for (size_t i = 0; i < w.pieces.size(); ++i) {
      EXPECT_EQ(all[at + i][0], 0x08);
      EXPECT_EQ(all[at + i][1], 0x50);
      EXPECT_EQ(all[at + i][2], w.pieces[i]);
      EXPECT_EQ(all[at + i].size(), 3 + w.pieces[i]);
    }
  }
  // Sub-address reads, the pseudo-device, GPIO.
  uint8_t two[2] = {};
  ASSERT_TRUE(b.ReadSub(0xA0, 0x80, two, 2));
  EXPECT_EQ(stick.commands().back(), (std::vector<uint8_t>{0x09, 0x01, 2, 0x50, 0x80}));
  EXPECT_FALSE(b.ReadSub(0x62, 0x00, two, 2));
  stick.set_pseudo(0xCAFEF00D, std::vector<uint8_t>(128, 0x77));
  uint8_t four[4] = {};
  ASSERT_TRUE(b.ReadSub(0xFF, 0xFF, four, 4));
  EXPECT_EQ(four[0] | four[1] << 8 | four[2] << 16 | uint32_t(four[3]) << 24, 0xCAFEF00Du);
  std::vector<uint8_t> block(100);
  ASSERT_TRUE(b.ReadSub(0xFF, 0xFC, block.data(), 100));
  EXPECT_EQ(block, std::vector<uint8_t>(100, 0x77));
  uint8_t speed = 0;
  ASSERT_TRUE(b.ReadSub(0xFF, 0xFE, &speed, 1));
  EXPECT_EQ(speed, 2);
  const uint8_t pulse[1] = {0xF9};
  ASSERT_TRUE(b.Write(0xFF, pulse, 1));
  EXPECT_EQ(stick.pseudo_commands(0x58), 1u);
  const uint8_t gpio[3] = {0xFD, 0x0C, 0x0F};
  ASSERT_TRUE(b.Write(0xFF, gpio, 3));
  EXPECT_EQ(stick.gpio() & 0x0F, 0x0C);
  EXPECT_EQ(core->Firmware()->LastGpioMask(), 0x0F);
}

TEST_F(Rig, RequestsAtDispatchLevelAndAfterThePlugIsPulled) {
  auto core = warm_core();
  const size_t before = stick.commands().size();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ULONG version = 0;
  const NTSTATUS atDispatch = core->Firmware()->GetFirmwareVersion(&version);
  KeLowerIrql(old);
  EXPECT_EQ(atDispatch, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stick.commands().size(), before);
  ASSERT_EQ(core->Firmware()->GetFirmwareVersion(&version), STATUS_SUCCESS);
  EXPECT_EQ(version, hw::fx2::kFirmwareVersion);

  stick.unplug();
  EXPECT_EQ(core->Firmware()->GetFirmwareVersion(&version), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(core->Interface()->DeviceFailed());
  EXPECT_EQ(core->Firmware()->GetFirmwareVersion(&version), STATUS_DEVICE_DATA_ERROR);
  uint8_t b = 0;
  EXPECT_FALSE(core->I2cBridge()->Read(0xA0, &b, 1));
}

}  // namespace
