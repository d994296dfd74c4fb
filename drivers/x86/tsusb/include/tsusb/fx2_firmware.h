// The FX2 controller's side of the driver: `CFx2Firmware` chooses, patches, downloads and
// starts the 8051 image and sends the firmware's commands; `CFx2I2cBridge` turns the tuner
// and BDA drivers' I2C reads and writes into those commands.
#pragma once

#include <array>
#include <cstdint>

#include "tsusb/usb_core.h"

namespace tsusb {

constexpr size_t kImageSize = 8192;
constexpr size_t kImageCount = 4;
// The built-in images (made from the driver's 8051 sources at build time).
extern const uint8_t kFx2Images[kImageCount][kImageSize];

// Which built-in image a device with this product id gets.
ULONG ChooseImage(uint16_t idProduct);
// Writes the product id (bit 0 set for images 0 and 1), the release and the serial text
// (the release as eight hexadecimal digits) into an image's descriptor block. Nothing when
// idVendor or idProduct is 0; with a release of 0 or 0x0300 the product id only.
void PatchImage(uint8_t* image, size_t size, uint16_t idVendor, uint16_t idProduct, uint16_t bcdDevice, ULONG index);

// Where "8051Code" names its file: only a plain file name in this folder is taken.
inline constexpr const char* kFirmwareFolder = "\\SystemRoot\\System32\\Drivers\\";

class CFx2Firmware : public CKernelObject, public IUsbComponent {
 public:
  static constexpr uint8_t kRamRequest = 0xA0;
  static constexpr uint16_t kCpucs = 0xE600;
  static constexpr ULONG kBlock = 512;
  static constexpr ULONG kAnswerRoom = 1024;

  CFx2Firmware(CKernelObject* owner, CUsbInterface& usb, uint16_t idVendor, uint16_t idProduct, uint16_t bcdDevice);

  NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) override;
  void UninitDevice() override;
  ULONG GetTypeId() const override { return kTypeFirmware; }

  // One command on pipe 1, its answer (when `answerLength`) read from pipe 0, both under the
  // component's lock. A short answer fails.
  NTSTATUS SendCommand(const uint8_t* command, ULONG commandLength, uint8_t* answer, ULONG answerLength);
  NTSTATUS GetFirmwareVersion(ULONG* version);
  NTSTATUS SetGpio(uint8_t value, uint8_t mask);
  NTSTATUS McRestoreLastGpio();
  // The speed command, with "USB2" in the service key set from the answer.
  NTSTATUS GetUsbSpeed(uint8_t* answer);
  // The speed command alone (callable at APC level).
  NTSTATUS QueryUsbSpeed(uint8_t* answer);
  NTSTATUS McStartMpgCapture();
  NTSTATUS McStopMpgCapture();
  NTSTATUS StartTestCapture();
  NTSTATUS StopTestCapture();
  NTSTATUS SetMode(ULONG mode);
  NTSTATUS PowerOff();

  // Download steps (public for tests of their order and failures).
  NTSTATUS DownloadImage(const uint8_t* image);
  NTSTATUS DownloadMicrocodeFromFile();
  NTSTATUS Hold8051();
  NTSTATUS Start8051();

  ULONG ImageIndex() const { return index_; }
  const uint8_t* WorkingCopy() const { return working_.data(); }
  bool HighSpeed() const { return highSpeed_ != 0; }
  bool FullSpeedDa() const { return fullSpeedDa_ != 0; }
  uint8_t LastGpioAnswer() const { return lastGpio_; }
  uint8_t LastGpioMask() const { return lastMask_; }
  // Whether the last start downloaded, and its outcome.
  bool Downloaded() const { return downloaded_; }

 private:
  NTSTATUS Download();
  CUsbInterface& usb_;
  UsbNotify callback_ = nullptr;
  void* context_ = nullptr;
  uint16_t bcdDevice_, idVendor_, idProduct_;
  std::array<uint8_t, kImageSize> working_{};
  ULONG useFile_ = 1;
  uint8_t highSpeed_ = 0, fullSpeedDa_ = 0;
  ULONG index_ = 0;
  uint8_t lastGpio_ = 0, lastMask_ = 0;
  bool downloaded_ = false;
};

class CFx2I2cBridge : public CKernelObject, public IUsbComponent {
 public:
  static constexpr ULONG kShortRead = 60;
  static constexpr ULONG kLongReadMax = 255;  // the long-read count is one byte
  static constexpr ULONG kPage = 64;
  static constexpr uint8_t kPseudoDevice = 0xFF;

  CFx2I2cBridge(CKernelObject* owner, CFx2Firmware& firmware);

  NTSTATUS InitDevice(UsbNotify callback, void* context, const void* configuration) override;
  void UninitDevice() override;
  ULONG GetTypeId() const override { return kTypeBridge; }

  // `address` is the 8-bit address byte as the I2C client sends it. TRUE when every command
  // went through and the firmware reported the bus transfer done.
  BOOLEAN Read(uint8_t address, uint8_t* buffer, ULONG n);
  BOOLEAN ReadSub(uint8_t address, uint8_t sub, uint8_t* buffer, ULONG n);
  BOOLEAN Write(uint8_t address, const uint8_t* data, ULONG n);
  BOOLEAN SetGpio(uint8_t value, uint8_t mask);
  void Enable() { enabled_ = 1; }
  bool Enabled() const { return enabled_ != 0; }

 private:
  BOOLEAN Pages(uint8_t command, uint8_t* buffer, ULONG n);
  CFx2Firmware& fw_;
  UsbNotify callback_ = nullptr;
  void* context_ = nullptr;
  volatile LONG enabled_ = 0;
};

}  // namespace tsusb
