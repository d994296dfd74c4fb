// A D-VHS tape deck as an IEEE 1394 AV/C tape recorder subunit: AV/C command frames in,
// response frames out (play, wind, record, transport state, time code), and the isochronous
// stream of 192-byte source packets (a 4-byte time stamp and one transport packet) read from
// the tape while it plays and written to it while it records. The tape is an image file of
// such packets; its packets are checked one by one as they are read (a packet without the
// transport sync byte is not sent), and a cut packet at the image's end is ignored.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hw {

namespace avc {
// Command types and response codes (the first byte of a frame).
constexpr uint8_t kControl = 0x00, kStatus = 0x01, kSpecificInquiry = 0x02, kNotify = 0x03, kGeneralInquiry = 0x04;
constexpr uint8_t kNotImplemented = 0x08, kAccepted = 0x09, kRejected = 0x0A, kInTransition = 0x0B, kStable = 0x0C,
                  kChanged = 0x0D, kInterim = 0x0F;
// The second byte: subunit type << 3 | subunit id.
constexpr uint8_t kSubunitTape = 4;
constexpr uint8_t kTapeSubunitByte = kSubunitTape << 3;
// Opcodes of the tape subunit this deck answers.
constexpr uint8_t kOpTimeCode = 0x51, kOpTransportState = 0xD0, kOpLoadMedium = 0xC1, kOpRecord = 0xC2,
                  kOpPlay = 0xC3, kOpWind = 0xC4;
// PLAY operands.
constexpr uint8_t kPlayNextFrame = 0x30, kPlaySlowestForward = 0x31, kPlayX1Forward = 0x38,
                  kPlayFastestForward = 0x3F, kPlayPreviousFrame = 0x40, kPlaySlowestReverse = 0x41,
                  kPlayX1Reverse = 0x48, kPlayFastestReverse = 0x4F, kPlayReverse = 0x65, kPlayReversePause = 0x6D,
                  kPlayForward = 0x75, kPlayForwardPause = 0x7D;
// WIND operands.
constexpr uint8_t kWindHighSpeedRewind = 0x45, kWindStop = 0x60, kWindRewind = 0x65, kWindFastForward = 0x75;
// RECORD operands.
constexpr uint8_t kRecord = 0x75, kRecordPause = 0x7D;
// Status queries.
constexpr uint8_t kTransportStateQuery = 0x7F, kTimeCodeStatus = 0x71;
}  // namespace avc

class AvcTapeDeck {
 public:
  static constexpr size_t kPacket = 192;
  // Packets sent together, and the step of the frame steps and fast modes.
  static constexpr size_t kBlock = 64;
  // Fast forward and fast reverse play send one block of every this many.
  static constexpr size_t kFastSkip = 4;

  // The tape image (made when missing; a file that cannot be written is a protected tape).
  explicit AvcTapeDeck(std::string image);
  ~AvcTapeDeck();
  AvcTapeDeck(const AvcTapeDeck&) = delete;
  AvcTapeDeck& operator=(const AvcTapeDeck&) = delete;

  // One command frame; the response frame goes to `response` (at least as long as the
  // command). Returns the response length, 0 for a frame too short to answer (under 4 bytes).
  size_t Command(const uint8_t* frame, size_t n, uint8_t* response, size_t capacity);

  // The transport state as the TRANSPORT STATE status reports it: the mode's opcode and its
  // operand (stopped: WIND STOP).
  struct State {
    uint8_t opcode = avc::kOpWind, operand = avc::kWindStop;
    friend bool operator==(const State&, const State&) = default;
  };
  State Transport() const;

  // The next source packets at the head while the deck plays (up to `maxPackets`, whole
  // packets into `out`); 0 when it does not play. At either end of the tape the deck stops.
  size_t Transmit(uint8_t* out, size_t maxPackets);
  // Bytes of the incoming stream: written at the head while the deck records (whole packets;
  // a packet cut between calls is put together), dropped otherwise.
  void Receive(const uint8_t* data, size_t n);

  // The tape position as hours, minutes, seconds and frames (30 a second), each field two
  // BCD digits (0xHHMMSSFF): the stream time of the head, from the PCRs on the tape.
  uint32_t TimeCode();
  // The PCR (90 kHz base) a source packet carries, or -1.
  static int64_t PacketPcr(const uint8_t* p);
  // The control commands the deck took, oldest first (as a bus monitor sees them; the last
  // kLogLength are kept).
  static constexpr size_t kLogLength = 1024;
  std::vector<State> Commands() const;
  uint64_t HeadPacket() const;
  uint64_t TapePackets() const;
  // Packets skipped on playback because they carry no transport packet.
  uint64_t BadPackets() const;
  bool WriteProtected() const { return readOnly_; }
  const std::string& Image() const { return image_; }

  // Waits (platform clock, at most `ms`) until the state changes or Wake is called; true on
  // a change.
  bool WaitForChange(uint64_t seen, uint32_t ms);
  uint64_t Changes() const;
  void Wake();

 private:
  bool Control(uint8_t opcode, uint8_t operand);
  void SetState(uint8_t opcode, uint8_t operand);
  bool ReadPacket(uint64_t index, uint8_t* out) const;

  std::string image_;
  int fd_ = -1;
  bool readOnly_ = false;
  mutable std::mutex m_;
  std::condition_variable cv_;
  State state_;
  std::vector<State> log_;
  uint64_t head_ = 0, packets_ = 0, bad_ = 0, changes_ = 0;
  uint64_t fastCount_ = 0;  // blocks passed in a fast mode
  bool stepPending_ = false;  // one block to send after a frame step
  int64_t firstPcr_ = -2;     // -2 not looked for yet, -1 none on the tape
  uint8_t carry_[kPacket] = {};
  size_t carried_ = 0;
};

}  // namespace hw
