/*
 * Runs an MPEG encoder chip that is reached only through a small host port. HostPort breaks each
 * 32-bit register or memory access into byte-wide lane writes to one port register, and
 * MpegEncoder builds firmware loading, mailbox commands, start and stop on top of that. Methods
 * ending in Locked expect the caller to hold m_; the public ones that send commands take it
 * themselves, so one command's accesses never mix with another's. initialize comes first, because
 * it sets up the port, loads the firmware and finds the mailbox that commands go through. A
 * watchdog thread then checks the encoder and reloads it when it falls silent.
 */
#include "osk885avs/encoder.h"

#include <algorithm>
#include <atomic>

#include "ks/files.h"
#include "ks/kernel.h"
#include "win/clock.h"

namespace osk885avs {

namespace {
// The CX23885's host-port registers: data lane and strobes, direction, control.
constexpr uint32_t kPortData = 0x110020, kPortDirection = 0x110024, kPortControl = 0x110028;
constexpr uint32_t kReady = 0x1000;
constexpr uint32_t kPortIrqBits = 0x11004C, kEncoderReset = 0x130144;
// Four consecutive words that reloadLocked looks for in encoder memory; the mailbox begins right
// behind them.
constexpr uint32_t kSignature[4] = {0x12345678, 0x34567812, 0x56781234, 0x78123456};
// The driver writes the owned and posted bits into mailbox word 0, then waits for the done bit to
// appear there.
constexpr uint32_t kFlagOwned = 1, kFlagPosted = 2, kFlagDone = 4;
// 101 polls with a 10 microsecond stall after each bound one wait to about 1 ms.
constexpr int kReadyPolls = 101;
}  // namespace

uint32_t DerivePeak(uint32_t bitRate) {
  // 4,000,000 gives a peak of 6,000,000 and 8,000,000 gives 8,800,000. The first branch tops out
  // at exactly 9,000,000, so the cap below only bites in the second: 9,000,000 would give
  // 9,900,000 and is cut back.
  const uint32_t peak = bitRate <= 6000000 ? bitRate * 3 / 2 : bitRate * 11 / 10;
  return std::min<uint32_t>(peak, 9000000);
}

// The position in this table is the size index that FrameSizeOf turns back into a size, so both
// must list the sizes in the same order. A size outside the table gives -1.
int SizeIndexOf(int32_t width, int32_t height) {
  struct Size {
    int32_t w, h;
  } constexpr kSizes[] = {{720, 480}, {480, 480}, {352, 480}, {720, 576}, {480, 576}, {352, 576}};
  for (size_t i = 0; i < std::size(kSizes); ++i)
    if (kSizes[i].w == width && kSizes[i].h == height) return int(i);
  return -1;
}

EncoderFrameSize FrameSizeOf(uint32_t index) {
  // The pairs run the other way round from SizeIndexOf: index 3 is {720, 576} there and {576, 720}
  // here. Index 0 and anything above 5 share the default.
  switch (index) {
    case 1: return {480, 480};
    case 2: return {480, 352};
    case 3: return {576, 720};
    case 4: return {576, 480};
    case 5: return {576, 352};
    default: return {480, 720};
  }
}

// ---- host port ----

void HostPort::setUp() {
  regs_.write32(kPortControl, 0x37);
  regs_.write32(kPortDirection, 0x1000);
  regs_.write32(kPortData, 0xE000);
}

// Each register access reaches the chip in program order (the register window's accesses are
// ordered calls into the board), so a strobe needs no fence of its own.
void HostPort::put(uint32_t v) { regs_.write32(kPortData, v); }

bool HostPort::waitReady() {
  for (int i = 0; i < kReadyPolls; ++i) {
    if (regs_.read32(kPortData) & kReady) return true;
    KeStallExecutionProcessor(10);
  }
  return false;
}

// A byte on lane `lane`: the write cycle, then the strobes released.
#define VANTRA_LANE_WRITE(lane, byte)                     \
  do {                                                    \
    put(0x5000 | (uint32_t(lane) << 8) | uint32_t(byte)); \
    put(0xF000 | (uint32_t(lane) << 8) | uint32_t(byte)); \
  } while (0)

bool HostPort::registerWrite(uint16_t addr, uint32_t v) {
  // Lanes 8 to 11 carry the value low byte first, 12 and 13 the address, and lane 14 starts the
  // access with 1 for a write or 0 for a read. Writing 0xFFFFFFED to 0x9058 begins with 0x58ED and
  // 0xF8ED, and ends with address bytes 0x58 and 0x90.
  regs_.write32(kPortDirection, 0x1000);
  for (uint32_t k = 0; k < 4; ++k) VANTRA_LANE_WRITE(8 + k, (v >> (8 * k)) & 0xFF);
  VANTRA_LANE_WRITE(0xC, addr & 0xFF);
  VANTRA_LANE_WRITE(0xD, addr >> 8);
  VANTRA_LANE_WRITE(0xE, 1);
  return waitReady();
}

bool HostPort::registerRead(uint16_t addr, uint32_t* v) {
  regs_.write32(kPortDirection, 0x1000);
  VANTRA_LANE_WRITE(0xC, addr & 0xFF);
  VANTRA_LANE_WRITE(0xD, addr >> 8);
  VANTRA_LANE_WRITE(0xE, 0);
  const bool ready = waitReady();
  // The low eight bits change direction here, after the address has gone out, because the answer
  // bytes come back on them. The next access sets 0x1000 again before it drives a byte.
  regs_.write32(kPortDirection, 0x10FF);
  uint32_t value = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    put(0x5800 + 0x100 * k);
    put(0x9800 + 0x100 * k);
    value |= (regs_.read32(kPortData) & 0xFF) << (8 * k);
    put(0xF000);
  }
  *v = value;
  // The value is assembled and stored even after a time-out, so only the return value tells
  // whether it means anything.
  return ready;
}

bool HostPort::memoryWrite(uint32_t addr, uint32_t v) {
  regs_.write32(kPortDirection, 0x1000);
  for (uint32_t k = 0; k < 4; ++k) VANTRA_LANE_WRITE(k, (v >> (8 * k)) & 0xFF);
  // Memory addresses count 32-bit words and have 22 bits: six here, then eight and eight. Bit 0x40
  // marks a write; memoryRead sends the same lane without it.
  VANTRA_LANE_WRITE(4, 0x40 | ((addr >> 16) & 0x3F));
  VANTRA_LANE_WRITE(5, (addr >> 8) & 0xFF);
  VANTRA_LANE_WRITE(6, addr & 0xFF);
  return waitReady();
}

bool HostPort::memoryRead(uint32_t addr, uint32_t* v) {
  regs_.write32(kPortDirection, 0x1000);
  VANTRA_LANE_WRITE(4, (addr >> 16) & 0x3F);
  VANTRA_LANE_WRITE(5, (addr >> 8) & 0xFF);
  VANTRA_LANE_WRITE(6, addr & 0xFF);
  const bool ready = waitReady();
  regs_.write32(kPortDirection, 0x10FF);
  uint32_t value = 0;
  // Bytes are fetched from lane 3 down to lane 0, the reverse of registerRead, but each is shifted
  // by its own lane number, so the word comes out the same way.
  for (int k = 3; k >= 0; --k) {
    put(0x5000 + 0x100 * uint32_t(k));
    put(0x9000 + 0x100 * uint32_t(k));
    value |= (regs_.read32(kPortData) & 0xFF) << (8 * k);
    put(0xF000);
  }
  *v = value;
  return ready;
}

#undef VANTRA_LANE_WRITE

// ---- the encoder ----

std::filesystem::path MpegEncoder::FirmwarePath() {
  return ks::system_root_folder() / "system32" / "drivers" / "cx416enc.rom";
}

MpegEncoder::MpegEncoder(RegisterSpace& regs, EncoderParams& params) : regs_(regs), port_(regs), params_(params) {}

MpegEncoder::~MpegEncoder() { shutdown(); }

uint32_t MpegEncoder::mailboxBase() const {
  // reloadLocked moves the mailbox with m_ held, so a caller here waits for a running reload and
  // gets the address it settled on.
  std::lock_guard g(m_);
  return mailbox_;
}

// A host-port time-out fails the command (the mailbox flags are left at 0 where they can be
// written): a command the encoder may never have seen is not reported as sent.
NTSTATUS MpegEncoder::sendLocked(EncoderCommand& c) {
  // Mailbox layout, in words from m: flags, command, return code, a fixed word, then 16 data words
  // used for arguments and results alike.
  const uint32_t m = mailbox_;
  const uint8_t args = std::min<uint8_t>(c.argCount, 16), results = std::min<uint8_t>(c.resultCount, 16);
  uint32_t flags = 0;
  // The old flags are not examined; this read only shows whether the port answers. In the lines
  // below the call stands before "&& ok", so the whole block is written even after one access has
  // failed.
  bool ok = port_.memoryRead(m, &flags);
  ok = port_.memoryWrite(m, kFlagOwned) && ok;
  ok = port_.memoryWrite(m + 3, 0x60000000) && ok;
  ok = port_.memoryWrite(m + 1, c.command) && ok;
  for (uint32_t i = 0; i < 16; ++i) ok = port_.memoryWrite(m + 4 + i, i < args ? c.data[i] : 0) && ok;
  if (!ok) {
    port_.memoryWrite(m, 0);
    return STATUS_UNSUCCESSFUL;
  }
  // Posting comes last, once the command and all 16 data words are in place, since this is what
  // hands the mailbox to the encoder.
  port_.memoryWrite(m, kFlagOwned | kFlagPosted);
  win::clock().sleep_ms(1);
  port_.memoryRead(m, &flags);
  for (int polls = 0; !(flags & kFlagDone); ++polls) {
    win::clock().sleep_ms(10);
    // With the first 1 ms, the wait ends after 22 sleeps of 10 ms, about 221 ms in all.
    if (polls == 21) {
      port_.memoryWrite(m, 0);
      return STATUS_UNSUCCESSFUL;
    }
    port_.memoryRead(m, &flags);
  }
  // The encoder's return code goes to the caller in c.ret and does not affect the status: success
  // here means the command was completed. Results overwrite the arguments in c.data.
  port_.memoryRead(m + 2, &c.ret);
  for (uint32_t i = 0; i < results; ++i) port_.memoryRead(m + 4 + i, &c.data[i]);
  port_.memoryWrite(m, 0);
  return STATUS_SUCCESS;
}

NTSTATUS MpegEncoder::sendLocked(uint32_t command, std::initializer_list<uint32_t> args, uint8_t results,
                                 uint32_t* result0) {
  EncoderCommand c;
  c.command = command;
  c.argCount = uint8_t(std::min<size_t>(args.size(), 16));
  c.resultCount = results;
  std::copy_n(args.begin(), c.argCount, c.data);
  const NTSTATUS st = sendLocked(c);
  // Ask for at least one result when passing result0; with none, data[0] still holds what was
  // sent.
  if (NT_SUCCESS(st) && result0) *result0 = c.data[0];
  return st;
}

NTSTATUS MpegEncoder::sendCommand(EncoderCommand& c) {
  std::lock_guard g(m_);
  return sendLocked(c);
}

// The image is read whole: a file shorter than the image (or unreadable) loads nothing, a
// longer one loads its first 256,000 bytes. A host-port time-out abandons the download.
bool MpegEncoder::download() {
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(ZwCreateFile(&h, FILE_GENERIC_READ, kFirmwareFile, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, &io,
                               nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)))
    return false;
  image_.assign(kImageBytes, 0);
  size_t got = 0;
  while (got < kImageBytes) {
    IO_STATUS_BLOCK r{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(got);
    const NTSTATUS st = ZwReadFile(h, nullptr, nullptr, nullptr, &r, image_.data() + got, ULONG(kImageBytes - got),
                                   &at, nullptr);
    if (!NT_SUCCESS(st) || r.Information == 0) break;
    got += size_t(r.Information);
  }
  ZwClose(h);
  if (got < kImageBytes) return false;
  // These registers are written before the image, and the first time-out skips all the rest.
  bool ok = port_.registerWrite(0x9058, 0xFFFFFFED) && port_.registerWrite(0x9054, 0xFFFFFFFF) &&
            port_.registerWrite(0x07F8, 0x80000800) && port_.registerWrite(0x07FC, 0x1A) &&
            port_.registerWrite(0xA064, 0);
  for (uint32_t i = 0; ok && i < kImageBytes / 4; ++i) {
    const uint8_t* b = image_.data() + 4 * i;
    // Image bytes are joined low byte first, so bytes 01 02 03 04 become 0x04030201 at word i.
    ok = port_.memoryWrite(i, uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  uint32_t cpu = 0;
  // Clears bits 0, 1, 2 and 4 of the value read back and keeps the others: 0xFFFFFFED becomes
  // 0xFFFFFFE8. It is reached only after the whole image went through.
  ok = ok && port_.registerWrite(0x9054, 0xFFFFFFFF) && port_.registerRead(0x9058, &cpu) &&
       port_.registerWrite(0x9058, cpu & 0xFFFFFFE8);
  return ok;
}

void MpegEncoder::reloadLocked() {
  reloads_.fetch_add(1);
  // Cleared before anything else, so a caller that wants to resume encoding must read running_
  // before calling.
  running_ = false;
  regs_.write32(kPortIrqBits, regs_.read32(kPortIrqBits) & ~7u);
  regs_.write32(kEncoderReset, 1);
  download();
  // Looks at ten places, words 0 to 576 in steps of 64. A signature at word 128 puts the mailbox
  // at 132, its command word at 133 and its data from 136.
  for (uint32_t b = 0; b < 640; b += 64) {
    uint32_t w[4] = {};
    for (uint32_t i = 0; i < 4; ++i) port_.memoryRead(b + i, &w[i]);
    if (std::equal(w, w + 4, kSignature)) {
      mailbox_ = b + 4;
      break;
    }
  }
  win::clock().sleep_ms(200);
  regs_.write32(kEncoderReset, 0);
  win::clock().sleep_ms(60);
  uint32_t result = 0;
  // Each command is sent only if the one before it was completed, so a silent encoder costs one
  // time-out here instead of three.
  if (NT_SUCCESS(sendLocked(0xBB, {2})) && NT_SUCCESS(sendLocked(0xDC, {3, 1}, 1, &result))) sendLocked(0xDC, {4, 1});
}

bool MpegEncoder::aliveLocked() {
  // Up to five tries, so one missed answer does not trigger a reload. When every try runs into the
  // mailbox time-out, this holds m_ for over a second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) win::clock().sleep_ms(10);
    if (NT_SUCCESS(sendLocked(0x80, {}))) return true;
  }
  return false;
}

void MpegEncoder::initialize() {
  {
    std::lock_guard g(m_);
    port_.setUp();
    reloadLocked();
  }
  // The thread is started once; a later initialize reloads the firmware and leaves the running
  // thread alone.
  if (!watchdog_.running()) watchdog_.start(&MpegEncoder::watchdogRoutine, this);
}

void MpegEncoder::shutdown() { watchdog_.stop(); }

NTSTATUS MpegEncoder::filterLocked(const EncoderFilterBlock& f) {
  NTSTATUS st = sendLocked(0xA1, {1, 1});
  if (NT_SUCCESS(st))
    st = sendLocked(0x9B, {(f.spatialManual == 0 ? 2u : 0u) | (f.temporalManual == 0 ? 1u : 0u), f.temporalFilter});
  if (NT_SUCCESS(st)) st = sendLocked(0x9F, {f.lumaCoringLow, f.lumaCoringHigh, f.chromaCoringLow, f.chromaCoringHigh});
  if (NT_SUCCESS(st)) st = sendLocked(0x9D, {f.spatialType, f.spatialFilter});
  return st;
}

NTSTATUS MpegEncoder::programFilterBlock(const EncoderFilterBlock& block) {
  std::lock_guard g(m_);
  return filterLocked(block);
}

NTSTATUS MpegEncoder::setParametersLocked() {
  // A copy, so all commands of this pass use the same values even if the shared parameters are
  // edited while they are being sent.
  const EncoderParams p = params_;
  const EncoderFrameSize size = FrameSizeOf(p.sizeIndex);
  NTSTATUS st = sendLocked(0x97, {p.gopLength, p.anchorDistance});
  if (NT_SUCCESS(st)) st = sendLocked(0xC5, {p.gopClosure ? 1u : 0u});
  // The peak goes out in units of 400, so 9,000,000 is sent as 22,500. updateBitRate builds the
  // same command and must change along with this one.
  if (NT_SUCCESS(st)) st = sendLocked(0x95, {p.mode, p.bitRate, p.peakBitRate / 400, 0, p.mode == 0 ? 1u : 0u});
  if (NT_SUCCESS(st)) st = sendLocked(0xB1, {p.pulldown ? 1u : 0u});
  if (NT_SUCCESS(st)) st = sendLocked(0xBD, {p.audio});
  if (NT_SUCCESS(st)) st = sendLocked(0xB9, {p.streamType});
  if (NT_SUCCESS(st)) st = sendLocked(0x91, {size.height, size.width});
  if (NT_SUCCESS(st)) st = sendLocked(0x8F, {p.frameRate});
  if (NT_SUCCESS(st)) st = filterLocked(p.filter);
  return st;
}

NTSTATUS MpegEncoder::startLocked() {
  if (!aliveLocked()) reloadLocked();
  NTSTATUS st = setParametersLocked();
  if (NT_SUCCESS(st)) st = sendLocked(0xCD, {});
  if (!NT_SUCCESS(st)) return st;
  KeStallExecutionProcessor(50);
  port_.registerWrite(0x2120, 0x80);
  st = sendLocked(0x81, {0});
  // Set only after the start command was completed; stop and the watchdog rely on it to tell
  // whether there is an encode to end or resume.
  if (NT_SUCCESS(st)) running_ = true;
  return st;
}

NTSTATUS MpegEncoder::start() {
  std::lock_guard g(m_);
  return startLocked();
}

void MpegEncoder::stop() {
  std::lock_guard g(m_);
  if (!running_) return;
  sendLocked(0x82, {1, 0, 0});
  running_ = false;
}

NTSTATUS MpegEncoder::updateBitRate() {
  std::lock_guard g(m_);
  const EncoderParams& p = params_;
  return sendLocked(0x95, {p.mode, p.bitRate, p.peakBitRate / 400, 0, p.mode == 0 ? 1u : 0u});
}

void MpegEncoder::muteAudioOnce() {
  std::lock_guard g(m_);
  if (muteSent_) return;
  // Set before sending, so there is a single attempt whatever its outcome.
  muteSent_ = true;
  sendLocked(0xDA, {1});
}

uint32_t MpegEncoder::firmwareVersion() {
  std::lock_guard g(m_);
  uint32_t v = 0;
  // 0 stands for no answer.
  if (!NT_SUCCESS(sendLocked(0xC4, {}, 1, &v))) return 0;
  return v;
}

void MpegEncoder::watchdogRoutine(void* self) { static_cast<MpegEncoder*>(self)->watchdog(); }

// An encoder that stops answering is reloaded, and started again when it was encoding. One
// that stays silent after its reload (no firmware, a dead chip) is tried less and less often.
void MpegEncoder::watchdog() {
  ULONG wait = kWatchdogMs;
  do {
    bool restart = false, silent = false;
    {
      std::lock_guard g(m_);
      // The first check comes before any wait. running_ has to be read ahead of reloadLocked,
      // which clears it.
      if (!aliveLocked()) {
        restart = running_;
        reloadLocked();
        silent = !aliveLocked();
      }
    }
    // start takes m_ itself, so it is called after the guard's scope has closed.
    if (restart) start();
    // Each silent round doubles the pause up to the maximum; one answered check brings it back to
    // kWatchdogMs.
    wait = silent ? std::min<ULONG>(wait * 2, kWatchdogMaxMs) : kWatchdogMs;
  } while (watchdog_.wait_ms(wait));
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace osk885avs
