// Transport-stream packet routines shared by the stream filters: packet header fields, where
// a section starts, PCR reading, the first PCR in a buffer, byte-rate estimates of recorded
// files and the MPEG-2 CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tsutil {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr size_t kReadChunk = 1880;  // 10 packets
constexpr uint32_t kDefaultByteRate = 2'360'000;
// 2^33 / 90: the PCR base, in milliseconds, wraps after this many.
constexpr uint32_t kPcrWrapMs = 95'443'717;
constexpr uint32_t kNoPcr = 0xFFFFFFFF;  // the recorder's "no PCR" answer
constexpr int kAnyPid = -1;

inline uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline bool PayloadUnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
inline int AdaptationFieldControl(const uint8_t* p) { return (p[3] >> 4) & 3; }
inline int ContinuityCounter(const uint8_t* p) { return p[3] & 0x0F; }

// Offset in the packet of the first section byte (right after the pointer field's position,
// which is not followed), or -1 when the packet carries no payload or the adaptation field
// leaves none.
int SectionStart(const uint8_t* packet);

// The 33-bit PCR base of a packet with a PCR on `pcrPid` (kAnyPid: any PID). The adaptation
// field must be long enough to hold the PCR.
std::optional<uint64_t> PcrBase(const uint8_t* packet, int pcrPid);

// PCR time in milliseconds (base / 90): 0 when the packet has none (time-shift, push source
// and table parser use this form).
uint32_t GetPcrValue(const uint8_t* packet, int pcrPid);
// The recorder's form: any PID, kNoPcr when the packet has none.
uint32_t GetPcrValueAnyPid(const uint8_t* packet);
// The subtitle decoder's form: same value in 64 bits, 0 when none.
uint64_t GetPcrValue64(const uint8_t* packet, int pcrPid);

// Milliseconds from `earlier` to `later`, across one wrap of the PCR base.
inline uint32_t PcrDiffMs(uint32_t later, uint32_t earlier) {
  return later >= earlier ? later - earlier : later + kPcrWrapMs - earlier;
}

struct PcrHit {
  uint32_t ms;    // PCR time
  size_t offset;  // byte offset of its packet in the buffer
};
// First PCR on `pcrPid` in a buffer: the first sync byte must lie within the first 188 bytes
// and every whole packet from there must start with a sync byte, else there is none.
std::optional<PcrHit> FindFirstPcr(const uint8_t* buf, size_t len, int pcrPid);

// Position of the next sync byte at or after `pos` (len when there is none).
size_t NextSync(const uint8_t* buf, size_t len, size_t pos);

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no final inversion). A section is
// valid when the CRC over all its bytes, its own CRC included, is 0.
uint32_t Crc32(const uint8_t* data, size_t len, uint32_t crc = 0xFFFFFFFF);
inline bool SectionCrcValid(const uint8_t* section, size_t len) { return len >= 4 && Crc32(section, len) == 0; }

// Byte rate of a time-shift ring file from its first and last PCR; kDefaultByteRate when it
// cannot be measured.
uint32_t GetByteRateValueRing(const std::string& path, int pcrPid);

struct ByteRateResult {
  uint32_t rate = kDefaultByteRate;
  uint64_t durationSeconds = 0;  // file size / rate
  bool measured = false;         // false: no first PCR, the default rate was used
  uint32_t firstPcrMs = 0;
  uint32_t lastPcrMs = 0;
};
// Byte rate and duration of a whole recording (the table parser's estimate). nullopt when a
// later PCR did not come after the first: the caller keeps what it had.
std::optional<ByteRateResult> GetByteRateValueTable(const std::string& path, int pcrPid);

}  // namespace tsutil
