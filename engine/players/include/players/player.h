// The player interface: every way the engine shows or records a picture is a player that
// owns one filter graph and answers these 32 operations in this slot order. The engine object
// holds one player at a time and reaches back only through IPlayerCallback.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"
#include "win/types.h"

namespace players {

// Player types: which player class plays the current source.
enum PlayerType : int32_t {
  ANALOG_CAPTURE = 0,
  MPG_CAPTURE = 1,
  MPG_FILE = 2,
  TP_CAPTURE = 3,
  TP_FILE = 4,
  TP_DVHS = 5,
  ANALOG_SCAN = 6,
  DTV_SCAN = 7,
  DIVX_FILE = 8,
  DMB_CAPTURE = 9,
  KEEP_PLAYER = 10,
  DMB_SCANNER = 11,
  DVRMS_FILE = 12,
  WMV_FILE = 13,
};

// Mode word (SetPlayMode): bit 0 preview, bit 2 record to a file, bit 3 record to D-VHS.
constexpr int32_t kModePreview = 1;
constexpr int32_t kModeRecordFile = 4;
constexpr int32_t kModeRecordDvhs = 8;

// Graph states as the players report them.
constexpr int32_t kGraphStopped = 0;
constexpr int32_t kGraphRunning = 1;
constexpr int32_t kGraphPaused = 2;
constexpr int32_t kGraphUnknown = 4;

// Callback commands and the items of CB_CMD_GET.
constexpr int32_t CB_CMD_GET = 0;
constexpr int32_t CB_CMD_SET = 1;
constexpr int32_t kCallbackDecoderList = 0;      // first player data block (MPEG-2 decoder list)
constexpr int32_t kCallbackH264DecoderList = 1;  // second player data block (H.264 decoder list)
constexpr int32_t kCallbackAudioMixer = 3;       // the engine's IAudioMixer (null when none)

// The engine's side, handed to a player in slot 0.
class IPlayerCallback {
 public:
  virtual ~IPlayerCallback() = default;
  // Always 0. CB_CMD_GET writes the item's address through `out`; other items leave it.
  virtual int32_t Callback(int32_t command, int32_t item, void* out) = 0;
};

// Event record of GetEvent: code -1 when no event was waiting.
struct PlayerEvent {
  int32_t code;
  int32_t param1;
  int32_t param2;
};
static_assert(sizeof(PlayerEvent) == 12);

// Play list of SetPlayList: a count, then `count` names of 256 bytes.
constexpr int kPlayListNameBytes = 256;
constexpr int kPlayListMaxNames = 256;

class CPlayer {
 public:
  // Slot 0: keeps the pointer; the base keeps nothing and answers 0.
  virtual int32_t SetCallbackInterface(IPlayerCallback* callback) {
    (void)callback;
    return 0;
  }
  virtual int32_t GetLastResult() = 0;                                   // 1
  virtual int32_t GetPlayerName(char* text) = 0;                         // 2
  virtual int32_t GetGraph(IGraphBuilder** graph) = 0;                   // 3
  virtual int32_t GetEvent(PlayerEvent* event) = 0;                      // 4
  virtual int32_t GetState(int32_t* state) = 0;                          // 5
  virtual int32_t GetVideoRenderer(IBaseFilter** renderer) = 0;          // 6
  virtual int32_t IsRendered() = 0;                                      // 7
  virtual int32_t GetSourceType(int32_t* source) = 0;                    // 8
  virtual int32_t SetPlayList(int32_t kind, const void* list) = 0;       // 9
  virtual int32_t SetPlayMode(int32_t mode) = 0;                         // 10
  virtual int32_t SetRecordFile(int32_t mode, const char* name) = 0;     // 11
  virtual int32_t SetNotifyWindow(HWND window) = 0;                      // 12
  virtual int32_t Render() = 0;                                          // 13
  virtual int32_t Run() = 0;                                             // 14
  virtual int32_t Stop() = 0;                                            // 15
  virtual int32_t Pause() = 0;                                           // 16
  virtual int32_t GetPlaybackRate(int32_t* rate) = 0;                    // 17
  virtual int32_t SetPlaybackRate(int32_t rate) = 0;                     // 18
  virtual int32_t ChangeDecoder(int32_t audio, int32_t index) = 0;       // 19
  virtual int32_t SetPreviewWindow(HWND window) = 0;                     // 20
  virtual int32_t SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;  // 21
  virtual int32_t StillCapture(int32_t format, const char* fileName) = 0;  // 22
  virtual int32_t GetInfo(uint32_t id, void* value) = 0;                 // 23
  virtual int32_t SetInfo(uint32_t id, void* value) = 0;                 // 24
  virtual int32_t GetVideoInfo(uint32_t id, void* value) = 0;            // 25
  virtual int32_t SetVideoInfo(uint32_t id, void* value) = 0;            // 26
  virtual int32_t GetAudioInfo(uint32_t id, void* value) = 0;            // 27
  virtual int32_t SetAudioInfo(uint32_t id, void* value) = 0;            // 28
  virtual int32_t GetPositionInfo(uint32_t id, void* value) = 0;         // 29
  virtual int32_t SetPositionInfo(uint32_t id, void* value) = 0;         // 30
  virtual ~CPlayer() = default;                                          // 31
};

// The state of a graph through IMediaControl::GetState with a 1000 ms time-out: 0 stopped,
// 1 running, 2 paused, 4 when there is no graph or no answer.
int32_t QueryGraphState(IGraphBuilder* graph);

// The next graph event into `event` (code -1 when none was waiting), its parameters freed.
void TakeGraphEvent(IMediaEventEx* events, PlayerEvent* event);

}  // namespace players
