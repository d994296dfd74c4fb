// The board service property set of osk88vcap: GPIO pins, the I2C bus, chip registers, TV
// sound settings, the stored demodulator-serial-mode value, the line signal and the driver
// version, decoded from the request buffers of user-mode tools and the engine. Every item's
// buffer begins with a copy of the 24-byte property head; offsets count from its start.
//
// Raw access is bounded for every caller: registers within the mapped window (with room for
// the access width, naturally aligned), block transfers within the block's data area. GPIO,
// I2C and register writes are served to privileged requesters only (kernel-side callers, or
// user mode with the host's administrator switch), except the audio volume register, which
// the engine sets for every board. Result blocks, the selected register and the stored I2C
// request belong to the handle that made them, never to the driver.
#pragma once

#include <array>
#include <cstdint>

#include "cx88/regs.h"
#include "ks/io.h"
#include "vcap88/i2c_engine.h"
#include "vcap88/tv_audio.h"

namespace vcap88 {

inline constexpr GUID KSPROPSETID_VelmoAudioAtten = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");

namespace service {
constexpr ULONG kGpio = 2, kI2c = 4, kSignal = 5, kRegister = 6, kCountry = 7, kPassThrough = 8, kSerialMode = 9,
                kDecoder = 10, kOutputMode = 11, kSampleRate = 12, kVersion = 13;
constexpr ULONG kGpioSize = 96, kI2cSize = 120, kSignalSize = 32, kRegisterSize = 40, kCountrySize = 64,
                kPassThroughSize = 40, kSerialModeSize = 32, kDecoderSize = 40, kOutputModeSize = 32,
                kSampleRateSize = 32, kVersionSize = 96;
// The data area of the I2C block and its size.
constexpr ULONG kI2cData = 52, kI2cMaxCount = 64;
constexpr uint32_t kVolumeRegister = 0x320594;
inline constexpr char kVersionText[] = "5.3.50.01";
// The size of an item (0: no such item).
ULONG item_size(ULONG id);
}  // namespace service

// What one handle keeps between its requests.
struct ServiceHandle {
  std::array<uint8_t, service::kGpioSize> gpio{};
  std::array<uint8_t, service::kI2cSize> i2c{};
  uint32_t registerAddress = 0;
  bool hasRegister = false;
  uint8_t readAddress = 0, readSubAddress = 0;  // the block read of the next get
  uint32_t readCount = 0;
  uint8_t deviceAddress = 0;  // the one-byte reads of gets
};

// The board as the set reaches it.
struct ServiceBoard {
  cx88::RegisterSpace* regs = nullptr;
  uint32_t window = 0;  // bytes of the mapped register window
  I2C* i2c = nullptr;
  VCAP_Audio* audio = nullptr;  // none while powered down
  uint32_t revision = 0;
  uint32_t* demodSerial = nullptr;
};

// The item's data buffer: its parameters on the way in, a get's answer on the way out.
struct ServiceRequest {
  ULONG id = 0;
  bool set = false;
  uint8_t* data = nullptr;
  ULONG length = 0;
  bool privileged = false;
};

// Serves one request; *written gets the bytes of the answer.
NTSTATUS ServeBoardService(ServiceBoard& board, ServiceHandle& handle, const ServiceRequest& request, ULONG* written);

}  // namespace vcap88
