// OskaConverter2: turns one recorded MPEG-2 transport-stream file into a program stream (and,
// with the outside encoders installed, re-encoded or AVI files). Programs load it by file
// name, bind ITsConverterHandler and drive it with command numbers; every value travels in an
// info record {id, pointer to the value}.
#pragma once

#include <cstddef>
#include <cstdint>

namespace converter {

// Handler commands.
enum Command : uint32_t {
  kCmdCreate = 2024,
  kCmdDestroy = 2025,
  kCmdStart = 2027,
  kCmdStop = 2028,      // parameter: delete flag
  kCmdGetInfo = 2064,   // parameter: InfoRecord*
  kCmdSetInfo = 2065,   // parameter: InfoRecord*
  kCmdGetEvent = 2067,  // parameter: int32_t*, always -1
};

// Pointer-sized parameter record of GetInfo and SetInfo.
struct InfoRecord {
  uintptr_t id;
  void* value;
};
static_assert(sizeof(InfoRecord) == 2 * sizeof(void*));

enum InfoId : uint32_t {
  kInfoStatus = 0x100,
  kInfoStatusHigh = 0x101,
  kInfoSpeed = 0x102,
  kInfoRemaining = 0x103,
  kInfoPercent = 0x105,
  kInfoError = 0x106,
  kInfoEeprom = 0x107,
  kInfoFinishNow = 0x108,
  kInfoBoardModel = 0x109,
  kInfoAccepted = 0x10A,
  kInfoStored = 0x200,
  kInfoInputName = 0x201,
  kInfoOutputName = 0x202,
  kInfoQuality = 0x205,
  kInfoEncodeMode = 0x206,
  kInfoSizeIndex = 0x207,
  kInfoWidth = 0x208,
  kInfoHeight = 0x209,
  kInfoBitRate = 0x20A,
  kInfoAspect = 0x20B,
  kInfoType = 0x20C,
  kInfoAudioFormat = 0x20D,
  kInfoMp2Index = 0x20F,
  kInfoTsToPs = 0x211,
  kInfoResolution = 0x300,
  kInfoProgramList = 0x400,  // get: 260-byte list; set (exactly): programme number
  kInfoChannelBlock = 0x401,
  kInfoAudioOutKind = 0x500,
};

// Status words.
constexpr uint32_t STATUS_IDLE = 0xBAD00000;
constexpr uint32_t STATUS_READY = 0xBAD10000;
constexpr uint32_t STATUS_CONVERTING = 0xFACE0000;
constexpr uint32_t STATUS_MUX_1 = 0xFACE1000;
constexpr uint32_t STATUS_MUX_2 = 0xFACE2000;
constexpr uint32_t STATUS_MUX_3 = 0xFACE3000;
constexpr uint32_t STATUS_ALL_DONE = 0xFACE4000;
constexpr uint32_t STATUS_FAILED = 0xFACEF000;

// Error codes (GetInfo 0x106 and the result of every GetInfo and SetInfo).
enum ErrorCode : int32_t {
  kErrNone = 0,
  ERROR_OUTOF_MEMORY = 2,  // the progress stood still
  kErrInput = 6,           // no tables, no video, or the graph could not be built
  kErrAac = 9,             // the programme's first audio stream is AAC
  kErrBadName = 87,        // a file name that does not fit its 256-byte field
};

// Start results besides the error codes.
enum StartResult : int32_t {
  kStartNoControl = 3,
  kStartWrongState = 7,
  kStartNoOutput = 14,
  kStartSameFile = 15,
  kStartNoSpace = 17,
  kStartNoTempName = 18,
};

enum ConversionType : int32_t { kTypeMpeg2 = 0, kTypeDvd = 1, kTypeDivx = 2, kTypeMp3 = 3, kTypeAvi4 = 4, kTypeAvi5 = 5 };

constexpr size_t kNameField = 256;

// The settings block, copied whole into the conversion job by Start.
#pragma pack(push, 1)
struct ConverterSettings {
  uint32_t stored200;
  char input[kNameField];
  char output[kNameField];
  uint32_t stored203;
  uint32_t stored204;
  int32_t quality;       // 0 Normal, 1 Good, 2 Best
  int32_t encodeMode;    // 0 interlaced, 1 progressive
  int32_t sizeIndex;
  int32_t width;
  int32_t height;
  int32_t bitRate;       // bits per second
  int32_t aspect;        // 1 = 1:1, 2 = 4:3, 3 = 16:9, 4 = 2.21:1
  int32_t type;          // ConversionType
  int32_t audioFormat;   // 0 keep AC-3, 1 MPEG audio
  uint32_t stored20E;
  int32_t mp2Index;      // 128, 160, 192, 224, 256 kbps
};
#pragma pack(pop)
static_assert(sizeof(ConverterSettings) == 568);
static_assert(offsetof(ConverterSettings, output) == 260);
static_assert(offsetof(ConverterSettings, quality) == 524);
static_assert(offsetof(ConverterSettings, mp2Index) == 564);

// The handler and the two lifetime entry points, as the shared library exports them
// (ITsConverterHandler, ITsConverter_Create, ITsConverter_Destroy).
intptr_t Handler(uint32_t command, void* parameter);
int32_t Create(void** object, void* unused);
int32_t Destroy(void* object);

}  // namespace converter
