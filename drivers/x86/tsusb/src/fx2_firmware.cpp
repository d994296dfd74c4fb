/*
 * Loads the 8051 program into the FX2 chip's RAM and drives it through short byte commands.
 * CFx2Firmware picks a built-in image by product id, patches the device's ids into it, writes it
 * by vendor requests while the processor is held in reset, and then exchanges commands and answers
 * over two pipes. CFx2I2cBridge turns I2C reads and writes into such commands and maps one pseudo
 * device address to functions of the firmware itself. Commands from both classes pass through
 * SendCommand, whose mutex keeps a command and its answer together.
 */
#include "tsusb/fx2_firmware.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ks/files.h"

namespace tsusb {

namespace {

constexpr ULONG kCommandPipe = 1, kAnswerPipe = 0;
constexpr uint8_t kDone = 1;  // the firmware's status byte for a finished bus transfer

// Low byte first: the bytes 0x34 0x12 give 0x1234. put_word writes the same order.
uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_word(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A name "8051Code" may give: one plain file name, nothing that walks elsewhere.
bool plain_file_name(const char* name) {
  const std::string n(name);
  if (n.empty() || n == "." || n == ".." || n.size() > kMaxFileNamePart) return false;
  return n.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

// Bit 3 is tested before the ranges, so it overrides them: 0xDA08 gives 3, not 2, and 0xDB78 is
// the one exception with 2. Without that bit, 0xDB50 gives 0, 0xDA10 gives 2 and 0xDC00 gives 1.
ULONG ChooseImage(uint16_t p) {
  if (p & 0x0008) return p == 0xDB78 ? 2 : 3;
  if (p >= 0xDB00 && p <= 0xDB5F) return 0;
  if (p >= 0xDA00 && p <= 0xDAFF) return 2;
  return 1;
}

// Scans the image word by word for the first idVendor and overwrites the product id behind it,
// then the release number and the serial text if the device has a release of its own. The image
// stays as it is when either id is zero or the end marker comes first.
void PatchImage(uint8_t* image, size_t size, uint16_t idVendor, uint16_t idProduct, uint16_t bcdDevice, ULONG index) {
  if (!image || !idVendor || !idProduct) return;
  static const uint8_t kEnd[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  static const uint8_t kSerialStart[4] = {0x30, 0x00, 0x62, 0x00};  // "0b" in UTF-16
  // Zero and 0x0300 count as no release of its own; the scan then ends after the product id.
  const bool release = bcdDevice != 0 && bcdDevice != 0x0300;
  bool vendorFound = false;
  for (size_t pos = 0; pos + 2 <= size; pos += 2) {
    if (pos + 8 <= size && std::memcmp(image + pos, kEnd, 8) == 0) return;
    if (!vendorFound) {
      if (word_at(image + pos) != idVendor) continue;
      // Indexes 0 and 1 get the low bit set, so 0xDB50 is stored as 0xDB51; the others keep the id
      // unchanged.
      if (pos + 4 <= size) put_word(image + pos + 2, static_cast<uint16_t>(idProduct | (index <= 1 ? 1 : 0)));
      if (!release) return;
      if (pos + 6 <= size) put_word(image + pos + 4, bcdDevice);
      vendorFound = true;
      // Together with the loop's own step of 2 this skips the six bytes of vendor, product and
      // release just handled.
      pos += 4;
      continue;
    }
    if (pos + 4 <= size && std::memcmp(image + pos, kSerialStart, 4) == 0) {
      if (pos + 16 > size) return;
      static const char kHex[] = "0123456789abcdef";
      const uint32_t v = bcdDevice;
      // Writes eight hex digits, highest first, into the low bytes of the UTF-16 characters; the
      // high bytes stay. Since bcdDevice has 16 bits, the first four digits are zeros: 0x0210
      // becomes "00000210".
      for (int i = 0; i < 8; ++i) image[pos + size_t(i) * 2] = static_cast<uint8_t>(kHex[(v >> (28 - 4 * i)) & 0xF]);
      return;
    }
  }
}

// ---- CFx2Firmware ----

CFx2Firmware::CFx2Firmware(CKernelObject* owner, CUsbInterface& usb, uint16_t idVendor, uint16_t idProduct,
                           uint16_t bcdDevice)
    : CKernelObject(owner, kTypeFirmware, kKernelMutex),
      usb_(usb),
      bcdDevice_(bcdDevice),
      idVendor_(idVendor),
      idProduct_(idProduct),
      index_(ChooseImage(idProduct)) {
  // Patching works on a private copy, so the built-in table stays unchanged.
  std::memcpy(working_.data(), kFx2Images[index_], kImageSize);
  PatchImage(working_.data(), working_.size(), idVendor_, idProduct_, bcdDevice_, index_);
}

// Either half may be left out: a zero commandLength only reads, a zero answerLength only sends.
// The caller's answer buffer is written only on full success.
NTSTATUS CFx2Firmware::SendCommand(const uint8_t* command, ULONG commandLength, uint8_t* answer, ULONG answerLength) {
  if (answerLength > kAnswerRoom || (answerLength && !answer) || (commandLength && !command))
    return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_UNSUCCESSFUL;  // the lock is a mutex
  ObjectLock lock(*this);
  NTSTATUS st = STATUS_SUCCESS;
  if (commandLength) {
    ULONG n = commandLength;
    st = usb_.PipeTransfer(kCommandPipe, const_cast<uint8_t*>(command), &n);
  }
  if (NT_SUCCESS(st) && answerLength) {
    uint8_t room[kAnswerRoom] = {};
    // The read offers the whole room whatever the caller wants; n comes back as the length
    // received, and bytes beyond answerLength are dropped.
    ULONG n = kAnswerRoom;
    st = usb_.PipeTransfer(kAnswerPipe, room, &n);
    // An answer shorter than the command's gives no data to trust.
    if (NT_SUCCESS(st) && n < answerLength) st = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(st)) std::memcpy(answer, room, answerLength);
  }
  return st;
}

NTSTATUS CFx2Firmware::GetFirmwareVersion(ULONG* version) {
  const uint8_t cmd[1] = {0x01};
  uint8_t a[4] = {};
  const NTSTATUS st = SendCommand(cmd, 1, a, 4);
  // The version arrives high byte first: 01 02 03 04 gives 0x01020304.
  if (NT_SUCCESS(st) && version) *version = ULONG(a[0]) << 24 | ULONG(a[1]) << 16 | ULONG(a[2]) << 8 | a[3];
  return st;
}

NTSTATUS CFx2Firmware::SetGpio(uint8_t value, uint8_t mask) {
  // The firmware gets the mask inverted: mask 0x0F is sent as 0xF0.
  const uint8_t cmd[3] = {0x05, static_cast<uint8_t>(~mask), value};
  uint8_t a = 0;
  const NTSTATUS st = SendCommand(cmd, 3, &a, 1);
  if (NT_SUCCESS(st)) {
    // Keeps the byte the firmware answered, not the value asked for. McRestoreLastGpio sends it
    // back with a full mask.
    lastGpio_ = a;
    lastMask_ = mask;
  }
  return st;
}

NTSTATUS CFx2Firmware::McRestoreLastGpio() { return SetGpio(lastGpio_, 0xFF); }

NTSTATUS CFx2Firmware::QueryUsbSpeed(uint8_t* answer) {
  const uint8_t cmd[1] = {0x0B};
  uint8_t a = 0;
  const NTSTATUS st = SendCommand(cmd, 1, &a, 1);
  if (answer) *answer = NT_SUCCESS(st) ? a : 0;
  return st;
}

NTSTATUS CFx2Firmware::GetUsbSpeed(uint8_t* answer) {
  // Cleared before asking, so a failed query leaves "USB2" at 0 rather than at the result of an
  // earlier connection.
  WriteServiceDword("USB2", 0);
  uint8_t a = 0;
  const NTSTATUS st = QueryUsbSpeed(&a);
  if (NT_SUCCESS(st) && a == 0x80) WriteServiceDword("USB2", 1);
  if (answer) *answer = a;
  return st;
}

namespace {
NTSTATUS one_byte(CFx2Firmware& f, uint8_t c) { return f.SendCommand(&c, 1, nullptr, 0); }
}  // namespace

// These commands request no answer, so success means only that the pipe transfer went through.
NTSTATUS CFx2Firmware::McStartMpgCapture() { return one_byte(*this, 0x36); }
NTSTATUS CFx2Firmware::McStopMpgCapture() { return one_byte(*this, 0x37); }
NTSTATUS CFx2Firmware::StartTestCapture() { return one_byte(*this, 0x40); }
NTSTATUS CFx2Firmware::StopTestCapture() { return one_byte(*this, 0x41); }
NTSTATUS CFx2Firmware::SetMode(ULONG mode) { return one_byte(*this, mode ? 0x51 : 0x50); }
NTSTATUS CFx2Firmware::PowerOff() {
  const uint8_t cmd[2] = {0xDC, 0x00};
  return SendCommand(cmd, 2, nullptr, 0);
}

// image must hold kImageSize bytes; block k goes to RAM address k * kBlock. The first failed
// request ends the loop with the RAM partly written.
NTSTATUS CFx2Firmware::DownloadImage(const uint8_t* image) {
  for (ULONG k = 0; k < kImageSize / kBlock; ++k) {
    const NTSTATUS st = usb_.VendorRequest(kRamRequest, static_cast<uint16_t>(k * kBlock), 0,
                                           const_cast<uint8_t*>(image + k * kBlock), kBlock, false);
    if (!NT_SUCCESS(st)) return st;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CFx2Firmware::Hold8051() {
  uint8_t one = 1;
  return usb_.VendorRequest(kRamRequest, kCpucs, 0, &one, 1, false);
}

NTSTATUS CFx2Firmware::Start8051() {
  uint8_t zero = 0;
  const NTSTATUS st = usb_.VendorRequest(kRamRequest, kCpucs, 0, &zero, 1, false);
  DelayUs(50);
  return st;
}

NTSTATUS CFx2Firmware::DownloadMicrocodeFromFile() {
  // The spare byte exposes a file that is too long: got then reaches kImageSize + 1 and the file
  // is rejected.
  std::array<uint8_t, kImageSize + 1> file{};
  char name[256] = {};
  bool fromFile = false;
  if (ReadServiceString("8051Code", name, sizeof name) && plain_file_name(name)) {
    const std::string path = std::string(kFirmwareFolder) + name;
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(ZwCreateFile(&h, FILE_GENERIC_READ, path.c_str(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, &iosb,
                                nullptr, 0, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                                nullptr, 0))) {
      // Exactly one RAM image: a shorter or longer file is something else.
      size_t got = 0;
      while (got < file.size()) {
        IO_STATUS_BLOCK r{};
        const NTSTATUS st = ZwReadFile(h, nullptr, nullptr, nullptr, &r, file.data() + got,
                                       static_cast<ULONG>(file.size() - got), nullptr, nullptr);
        // A read may deliver less than asked, so the loop goes on until the buffer is full, the
        // file ends or an error occurs.
        if (!NT_SUCCESS(st) || r.Information == 0) break;
        got += r.Information;
      }
      ZwClose(h);
      fromFile = got == kImageSize;
    }
  }
  // Any trouble with the name or the file falls back to the built-in image, which the constructor
  // has already patched. A file image still needs the same patch.
  if (!fromFile) return DownloadImage(working_.data());
  PatchImage(file.data(), kImageSize, idVendor_, idProduct_, bcdDevice_, index_);
  return DownloadImage(file.data());
}

NTSTATUS CFx2Firmware::Download() {
  // The 8051 is held in reset while its RAM is written.
  NTSTATUS st = Hold8051();
  if (NT_SUCCESS(st)) st = useFile_ ? DownloadMicrocodeFromFile() : DownloadImage(working_.data());
  // Returning here leaves the processor in reset.
  if (!NT_SUCCESS(st)) return st;  // a partial image is never started
  return Start8051();
}

NTSTATUS CFx2Firmware::InitDevice(UsbNotify callback, void* context, const void*) {
  // A repeated call succeeds but keeps the callback and context of the first one.
  if (IsActive()) return STATUS_SUCCESS;
  useFile_ = ReadServiceDword("UseFile8051Code", useFile_);
  if (ReadServiceDword("InitResetCmdPipes", 0)) {
    usb_.UsbResetPipe(kCommandPipe);
    usb_.UsbResetPipe(kAnswerPipe);
  }
  downloaded_ = false;
  ULONG version = 0;
  // Downloads if there are no pipes, if the product id ends in 0, or if no running firmware
  // answers. So 0xDB50 is loaded each time, while 0xDB51 with a working version command is left
  // running. The order matters: without pipes the version is not asked for.
  if (usb_.PipeCount() == 0 || (idProduct_ & 0x000F) == 0 || !NT_SUCCESS(GetFirmwareVersion(&version))) {
    const NTSTATUS st = Download();
    if (!NT_SUCCESS(st)) return st;
    downloaded_ = true;
  }
  uint8_t speed = 0;
  // The status is ignored on purpose of the flow: speed is 0 after a failure, and the device then
  // counts as not high speed.
  GetUsbSpeed(&speed);
  highSpeed_ = speed == 0x80 ? 1 : 0;
  fullSpeedDa_ = !highSpeed_ && (idProduct_ & 0xFF00) == 0xDA00 ? 1 : 0;
  callback_ = callback;
  context_ = context;
  Activate();
  return STATUS_SUCCESS;
}

// Sends nothing to the device; the firmware keeps running. A later InitDevice goes through the
// whole sequence again.
void CFx2Firmware::UninitDevice() {
  callback_ = nullptr;
  context_ = nullptr;
  Deactivate();
}

// ---- CFx2I2cBridge ----

CFx2I2cBridge::CFx2I2cBridge(CKernelObject* owner, CFx2Firmware& firmware)
    : CKernelObject(owner, kTypeBridge, kNoLock), fw_(firmware) {}

NTSTATUS CFx2I2cBridge::InitDevice(UsbNotify callback, void* context, const void*) {
  if (IsActive()) return STATUS_SUCCESS;
  callback_ = callback;
  context_ = context;
  InterlockedExchange(&enabled_, 1);
  Activate();
  return STATUS_SUCCESS;
}

void CFx2I2cBridge::UninitDevice() {
  callback_ = nullptr;
  context_ = nullptr;
  Deactivate();
}

// Fetches full pages into a local buffer and copies only what is still wanted, so a last partial
// page cannot overrun the caller's. After a failure the earlier pages have already been copied.
BOOLEAN CFx2I2cBridge::Pages(uint8_t command, uint8_t* buffer, ULONG n) {
  uint8_t page[kPage];
  for (ULONG k = 0; k * kPage < n; ++k) {
    const uint8_t cmd[2] = {command, static_cast<uint8_t>(k)};
    if (!NT_SUCCESS(fw_.SendCommand(cmd, 2, page, kPage))) return FALSE;
    std::memcpy(buffer + k * kPage, page, std::min<ULONG>(kPage, n - k * kPage));
  }
  return TRUE;
}

BOOLEAN CFx2I2cBridge::Read(uint8_t address, uint8_t* buffer, ULONG n) {
  if (!enabled_ || !buffer || n == 0) return FALSE;
  // Callers pass the address with the read/write bit in bit 0; the firmware takes the 7-bit form:
  // 0xA0 becomes 0x50.
  const uint8_t a = address >> 1;
  if (n <= kShortRead) {
    const uint8_t cmd[12] = {0x09, 0x00, static_cast<uint8_t>(n), a};
    uint8_t answer[kShortRead + 1];
    // The answer's first byte is the bus status and the data follow it, hence n + 1 bytes.
    if (!NT_SUCCESS(fw_.SendCommand(cmd, 12, answer, n + 1)) || answer[0] != kDone) return FALSE;
    std::memcpy(buffer, answer + 1, n);
    return TRUE;
  }
  if (n > kLongReadMax) return FALSE;
  // A long read takes two stages: this command returns just the status, and Pages then collects
  // the data.
  const uint8_t cmd[4] = {0x4A, 0x00, static_cast<uint8_t>(n), a};
  uint8_t status = 0;
  if (!NT_SUCCESS(fw_.SendCommand(cmd, 4, &status, 1)) || status != kDone) return FALSE;
  return Pages(0x4B, buffer, n);
}

BOOLEAN CFx2I2cBridge::ReadSub(uint8_t address, uint8_t sub, uint8_t* buffer, ULONG n) {
  if (!enabled_ || !buffer) return FALSE;
  if (address == kPseudoDevice) {
    switch (sub) {
      case 0xFF: {
        if (n < 4) return FALSE;
        const uint8_t cmd[1] = {0x47};
        return NT_SUCCESS(fw_.SendCommand(cmd, 1, buffer, 4)) ? TRUE : FALSE;
      }
      case 0xFB: {
        if (n == 0 || n > kPage) return FALSE;
        const uint8_t cmd[1] = {0x5A};
        return NT_SUCCESS(fw_.SendCommand(cmd, 1, buffer, n)) ? TRUE : FALSE;
      }
      case 0xFC:
        if (n == 0 || n > kLongReadMax) return FALSE;
        return Pages(0x5B, buffer, n);
      case 0xFE: {
        if (n == 0) return FALSE;
        // Asked under the requester's bus lock: the speed only, no registry write.
        uint8_t speed = 0;
        if (!NT_SUCCESS(fw_.QueryUsbSpeed(&speed))) return FALSE;
        buffer[0] = speed == 0x80 ? 2 : 1;
        return TRUE;
      }
      // An unknown sub reports success and leaves the buffer untouched.
      default: return TRUE;
    }
  }
  // The count travels in one byte, and 255 data bytes plus the status fill the 256-byte answer. A
  // request for 300 thus reads 255 and still returns TRUE.
  n = std::min<ULONG>(n, 255);
  if (n == 0) return FALSE;
  const uint8_t cmd[5] = {0x09, 0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(address >> 1), sub};
  uint8_t answer[256];
  if (!NT_SUCCESS(fw_.SendCommand(cmd, 5, answer, n + 1)) || answer[0] != kDone) return FALSE;
  std::memcpy(buffer, answer + 1, n);
  return TRUE;
}

BOOLEAN CFx2I2cBridge::Write(uint8_t address, const uint8_t* data, ULONG n) {
  if (!enabled_ || (n && !data)) return FALSE;
  if (address == kPseudoDevice) {
    if (n == 0) return TRUE;
    // On the pseudo device the first data byte selects the function. 0xFD takes value and mask
    // from the next two bytes; unknown selectors succeed without sending anything.
    if (data[0] == 0xF9 || data[0] == 0xFA) {
      const uint8_t cmd[1] = {static_cast<uint8_t>(data[0] == 0xF9 ? 0x58 : 0x59)};
      return NT_SUCCESS(fw_.SendCommand(cmd, 1, nullptr, 0)) ? TRUE : FALSE;
    }
    if (data[0] == 0xFD) return n >= 3 ? SetGpio(data[1], data[2]) : FALSE;
    return TRUE;
  }
  uint8_t cmd[3 + kPage];
  // Splits the data into pieces of at most kPage bytes, each a bus write with its own status. The
  // loop runs n / kPage + 1 times, so n = 0 sends one empty write and an exact multiple ends with
  // one. A failure leaves the earlier pieces written.
  for (ULONG at = 0, k = 0; k <= n / kPage; ++k, at += kPage) {
    const ULONG len = std::min<ULONG>(kPage, n - std::min(n, at));
    cmd[0] = 0x08;
    cmd[1] = static_cast<uint8_t>(address >> 1);
    cmd[2] = static_cast<uint8_t>(len);
    if (len) std::memcpy(cmd + 3, data + at, len);
    uint8_t status = 0;
    if (!NT_SUCCESS(fw_.SendCommand(cmd, 3 + len, &status, 1)) || status != kDone) return FALSE;
  }
  return TRUE;
}

BOOLEAN CFx2I2cBridge::SetGpio(uint8_t value, uint8_t mask) {
  if (!enabled_) return FALSE;
  return NT_SUCCESS(fw_.SetGpio(value, mask)) ? TRUE : FALSE;
}

}  // namespace tsusb
