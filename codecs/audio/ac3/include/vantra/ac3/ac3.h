// AC-3 (ATSC A/52) decoder core: turns one syncframe into interleaved 16-bit PCM for the
// speaker layout of the audio filter that hosts it. One decoder state serves the whole module
// (the plain Ac3* functions below); the Ac3Decoder class is that state, so that tools and
// tests can run several side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantra::ac3 {

// Results of Ac3DecodeFrame.
inline constexpr int kAc3Ok = 0;
inline constexpr int kAc3BadArguments = 1;
inline constexpr int kAc3BadHeader = 2;
inline constexpr int kAc3UnsupportedVersion = 3;
inline constexpr int kAc3CrcError = 4;
inline constexpr int kAc3Fault = static_cast<int>(0x80000000u);

// Command codes of Ac3Command (low 16 bits of the command word).
inline constexpr uint32_t kAc3CmdReset = 0;
inline constexpr uint32_t kAc3CmdParseHeader = 1;
inline constexpr uint32_t kAc3CmdCrc = 2;
inline constexpr uint32_t kAc3CmdDecodeBlock = 3;

// Parameter codes of Ac3SetParam / Ac3GetParam.
enum Ac3ParamCode : int {
  kAc3ParamUserWord = 0,
  kAc3ParamOutputConfig = 1,   // 0 Lt/Rt, 1 = 1/0, 2 = 2/0, 3 = 3/0, 4 = 2/1, 5 = 3/1, 6 = 2/2, 7 = 3/2
  kAc3ParamLfeOutput = 2,      // 0 off, 1 on
  kAc3ParamRouting = 3,        // six entries: canonical channel in slot s, or -1
  kAc3ParamCutFactor = 4,      // 0..128 -> 0.0..1.0
  kAc3ParamBoostFactor = 5,
  kAc3ParamPcmScale = 6,
  kAc3ParamCompression = 7,    // 0/1 custom, 2 line, 3 RF
  kAc3ParamDualMono = 8,       // 0 both, 1 first, 2 second, 3 mix
  kAc3ParamKaraoke = 9,        // preset 0..3
};

// Canonical channels inside the decoder.
enum Ac3Canonical : int { kAc3L = 0, kAc3C = 1, kAc3R = 2, kAc3Ls = 3, kAc3Rs = 4, kAc3Lfe = 5 };

// Which filter's build of the frame layer: the audio decoder filter folds the full decode into
// its speaker layout; the newer AC-3 filter takes the layout from the output configuration.
enum class Ac3Build { kViva, kNewer };

// Block state codes returned by the block-decode command.
enum Ac3BlockState : int { kAc3Decode = 0, kAc3Repeat = 1, kAc3Mute = 2, kAc3BadVersion = 3, kAc3TooManyChannels = 4 };

// Frame information record produced by the header command (ten 16-bit words).
struct Ac3FrameInfo {
  uint16_t words[10];
  unsigned fscod() const { return words[1] >> 14; }
  unsigned frmsizecod() const { return (words[1] >> 8) & 0x3F; }
  unsigned lfeon() const { return (words[1] >> 3) & 1; }
  unsigned acmod() const { return words[1] & 7; }
  unsigned frame_words() const { return words[2]; }
  unsigned crc1_words() const { return words[3]; }
  unsigned bsid() const { return words[4] >> 11; }
  unsigned bsmod() const { return (words[4] >> 8) & 7; }
};
static_assert(sizeof(Ac3FrameInfo) == 20);

// Request records of Ac3Command. The frame pointer addresses byte-swapped 16-bit words (word 0
// of a syncframe reads 0x0B77); byteCount bounds every read from it.
struct Ac3HeaderRequest {
  uint16_t fieldCount = 5;
  const uint16_t* frame = nullptr;
  uint16_t bitOffset = 0;
  uint16_t ignored[2] = {0, 0};
  uint32_t byteCount = 0;
};

struct Ac3CrcRequest {
  uint16_t fieldCount = 6;
  const uint16_t* first = nullptr;
  uint16_t bitOffset = 0;
  uint16_t ignored[2] = {0, 0};
  uint16_t wordCount = 0;
  uint32_t byteCount = 0;  // bytes readable from `first`
};

struct Ac3BlockRequest {
  uint16_t fieldCount = 17;
  const uint16_t* frame = nullptr;
  uint16_t bitOffset = 0;
  uint16_t ignored[2] = {0, 0};
  double* const* channels = nullptr;    // six, by canonical channel; null: not stored
  const uint16_t* strides = nullptr;    // six, in doubles
  const uint16_t* ignoredWords = nullptr;
  uint16_t outputWord = 0;  // bits 0-2 configuration, 3 LFE out, 8-9 dual mono, 12-13 compression
  uint16_t block = 0;
  double cut = 1.0;
  double boost = 1.0;
  double scale = 1.0;
  uint16_t concealLimit = 0;
  const double (*matrix)[6] = nullptr;  // caller's 6 x 6 mixing matrix, or null
  const double* karaoke = nullptr;      // six doubles
  uint32_t byteCount = 0;               // bytes readable from `frame`
};

// Result of Ac3Command: low word (status << 16) | 0x0602, and the frame information for the
// header command.
struct Ac3CommandResult {
  uint32_t low = 0;
  const Ac3FrameInfo* info = nullptr;
  unsigned status() const { return low >> 16; }
};

inline constexpr size_t kAc3PcmBufferBytes = 24576;  // what one call may write (6 x 1536 x 2)
inline constexpr size_t kAc3MaxFrameBytes = 3840;

// Where the next syncframe lies in a byte stream (stream byte order): the offset of a sync
// word whose header is valid, and the frame's length in bytes. found is false when no whole
// frame header is in the buffer.
struct Ac3SyncResult {
  bool found = false;
  size_t offset = 0;
  size_t length = 0;
};
Ac3SyncResult Ac3FindSync(const uint8_t* data, size_t size);

// Byte length of a syncframe from its fscod and frmsizecod (0 when invalid).
size_t Ac3FrameBytes(unsigned fscod, unsigned frmsizecod);

// Swaps each byte pair (stream bytes <-> the decoder's 16-bit words), as the filters do.
void Ac3SwapBytes(const uint8_t* in, uint16_t* out, size_t byteCount);

struct Ac3State;

class Ac3Decoder {
 public:
  explicit Ac3Decoder(Ac3Build build = Ac3Build::kViva);
  ~Ac3Decoder();
  Ac3Decoder(const Ac3Decoder&) = delete;
  Ac3Decoder& operator=(const Ac3Decoder&) = delete;

  Ac3CommandResult Command(uint32_t command, void* record);
  int DecodeFrame(const uint16_t* words, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                  size_t* bytesProduced);
  // The same from stream-order bytes (no swapped copy needed by the caller).
  int DecodeFrameBytes(const uint8_t* bytes, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                       size_t* bytesProduced);
  int SetParam(int code, const int32_t* value);
  int GetParam(int code, int32_t* value) const;
  int Reset();
  int Close() { return 0; }

  // Speaker layout of the host filter (2, 6 or 7), used by the audio decoder filter's build.
  void SetSpeakerLayout(int layout);
  int SpeakerLayout() const;
  Ac3Build build() const;

  // Bit positions (from the frame start) of every dithflag field of the last frame decoded;
  // tools use them to make dither-free copies of streams.
  const uint32_t* DitherFlagPositions(size_t* count) const;

 private:
  std::unique_ptr<Ac3State> s_;
};

// The module's one decoder (the filters' view): every call goes to the same state.
Ac3Decoder& Ac3Module();
Ac3CommandResult Ac3Command(uint32_t command, void* record);
int Ac3DecodeFrame(const uint16_t* words, size_t byteCount, int16_t* pcmOut, size_t pcmCapacity,
                   size_t* bytesProduced);
int Ac3SetParam(int code, const int32_t* value);
int Ac3GetParam(int code, int32_t* value);
int Ac3Reset();
int Ac3Close();

// A/52 CRC-16 (x^16 + x^15 + x^2 + 1) in the direct-division form over stream bytes: a span
// that ends with its own CRC word leaves 0.
uint16_t Ac3Crc(uint16_t remainder, const uint8_t* data, size_t size);

}  // namespace vantra::ac3
