// The engine library OskaHdtv2 as its callers see it: the handler export and its command
// numbers, result codes and records, the engine object interface IPvr, and the property id
// classes. Callers load the library by file name and bind `IPvrHandler2`; nothing is linked.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace pvr {

// Commands of IPvrHandler2.
enum PvrCommand : int32_t {
  PVR_CREATE = 2024,
  PVR_DESTROY = 2025,
  PVR_SET_WINDOW = 2026,
  PVR_PLAY = 2027,
  PVR_STOP = 2028,
  PVR_PAUSE = 2029,
  PVR_RECORD = 2030,
  PVR_PLAY_AND_RECORD = 2031,
  PVR_PLAY_FILE = 2032,
  PVR_GET_RATE = 2033,
  PVR_SET_RATE = 2034,
  PVR_GET_MOTION = 2035,
  PVR_SET_SOURCE = 2036,
  PVR_GET_INSTANCE = 2037,
  PVR_BEGIN_SCAN = 2044,
  PVR_END_SCAN = 2046,
  PVR_IS_CHANNEL_LOCKED = 2049,
  PVR_GET_CHANNEL = 2054,
  PVR_SET_CHANNEL = 2055,
  PVR_GET_INFO = 2064,
  PVR_SET_INFO = 2065,
  PVR_SET_NOTIFY_WINDOW = 2066,
  PVR_GET_EVENT = 2067,
  PVR_SET_WINDOW_RECT = 2068,
};

// Result codes.
enum PvrError : int32_t {
  errNone = 0,
  errObjectAlreadyCreate = 1,
  errDirectShow = 2,
  errDevice = 3,
  errOutOfMemory = 4,
  errParam = 6,
  errHardwareNotFound = 7,
};

// Engine sources.
enum PvrSource : int32_t { SOURCE_TUNER = 0, SOURCE_SVHS = 1, SOURCE_VIDEO = 2, SOURCE_FILE = 3, SOURCE_DVHS = 4 };

constexpr int kMaxInstances = 16;

// PVR_CREATE: bits 0-15 source, 16-27 OEM code, 28-31 dependent flag; then the channel.
struct PvrCreateRecord {
  uint32_t createWord;
  int32_t channel;
};
static_assert(sizeof(PvrCreateRecord) == 8);

// PVR_RECORD and PVR_PLAY_AND_RECORD.
struct PvrRecordArgs {
  const char* fileName;  // up to 256 bytes
  intptr_t megabytesPerFile;
};
static_assert(sizeof(PvrRecordArgs) == 2 * sizeof(void*));

// PVR_GET_INFO and PVR_SET_INFO: the value always travels by pointer.
struct PvrInfoArgs {
  uintptr_t id;
  void* value;
};
static_assert(sizeof(PvrInfoArgs) == 2 * sizeof(void*));

// PVR_IS_CHANNEL_LOCKED: {ignored, RF channel, lock result}.
struct PvrLockArgs {
  int32_t reserved;
  int32_t channel;
  int32_t result;
};
static_assert(sizeof(PvrLockArgs) == 12);

// PVR_GET_EVENT: {code, parameter 1, parameter 2}; code -1 when none.
struct PvrEventArgs {
  int32_t code;
  int32_t param1;
  int32_t param2;
};
static_assert(sizeof(PvrEventArgs) == 12);

// PVR_SET_WINDOW_RECT.
struct PvrRectArgs {
  int32_t left, top, right, bottom;
};
static_assert(sizeof(PvrRectArgs) == 16);

// The decoder-name query (property 0xA0000207): the kind asked, the answer, a reserved word and
// eight names of 128 bytes. Kinds 0..3 answer in `answer` only; kind 4 names the video filters
// in use, the decoder in names[0] and the renderer in names[1] (UTF-8, terminated; empty
// without one), and answers 2.
struct PvrDecoderNames {
  int32_t kind, answer, reserved;
  char names[8][128];
};
static_assert(sizeof(PvrDecoderNames) == 1036);
constexpr int32_t kDecoderNamesInUse = 4;

// The engine object as the create exports hand it out; slot order is declaration order.
class IPvr {
 public:
  virtual int32_t GetLastResult() = 0;
  virtual int32_t SetWindow(HWND window) = 0;
  virtual int32_t Play() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Record(const char* fileName, int32_t megabytes) = 0;
  virtual int32_t PlayAndRecord(const char* fileName, int32_t megabytes) = 0;
  virtual int32_t PlayFile(const char* fileName) = 0;
  virtual int32_t GetRate(int32_t* rate) = 0;
  virtual int32_t SetRate(int32_t rate) = 0;
  virtual int32_t GetMotion(int32_t* motion) = 0;
  virtual int32_t SetSource(int32_t source) = 0;
  virtual int32_t GetChannel(int32_t* channel) = 0;
  virtual int32_t SetChannel(int32_t channel) = 0;
  virtual int32_t IsChannelLocked(int32_t channel, int32_t* result) = 0;
  virtual int32_t BeginScan() = 0;
  virtual int32_t EndScan() = 0;
  virtual int32_t GetInfo(uint32_t id, void* value) = 0;
  virtual int32_t SetInfo(uint32_t id, void* value) = 0;
  virtual int32_t SetNotifyWindow(HWND window) = 0;
  virtual int32_t GetEvent(int32_t* record) = 0;
  virtual int32_t SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
  virtual ~IPvr() = default;
};

// Exported entry points (plain names).
using IPvrHandler2Fn = int32_t (*)(int32_t index, int32_t command, intptr_t param);
using IPvrHandlerFn = int32_t (*)(int32_t command, intptr_t param);
using IPvrCreate2Fn = int32_t (*)(IPvr** object, const PvrCreateRecord* record, int32_t* index);
using IPvrCreateFn = int32_t (*)(IPvr** object, const PvrCreateRecord* record);
using IPvrDestroyFn = int32_t (*)(IPvr* object);

// Property id classes (the id with its low 8 bits cleared).
constexpr bool IsNewFormId(uint32_t id) {
  const uint32_t c = id & 0xFFFFFF00u;
  return c >= 0xA0000100u && c < 0xA8000000u;
}

}  // namespace pvr
