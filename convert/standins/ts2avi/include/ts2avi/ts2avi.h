// The TS-to-AVI library the converter loads for its AVI conversions ("ts2avi"): one
// conversion at a time per process, driven by three plain exports. A stand-in on libavformat
// and libavcodec: the programme's MPEG-2 video becomes MPEG-4 part 2 (tagged XVID, or DX50 in
// mode 2) at the asked size and bit rate; its audio is kept (AC-3) or becomes MP3.
#pragma once

#include <cstdint>

namespace ts2avi {

// Audio kinds of the programme's first audio stream.
enum AudioKind : int32_t { kKindAc3 = 1, kKindMpeg = 2, kKindAac = 3 };
// Audio output modes.
enum AudioMode : int32_t { kKeepAc3 = 0, kMp3 = 4 };

// What GetAvInfo reads from the input (36 bytes). The converter passes the words at offsets
// 24 and 28 (sample rate and channel count) back in `Ts2AviParams`.
struct AvInfo {
  int32_t width, height;
  int32_t frameRateNum, frameRateDen;
  int32_t durationMs;
  int32_t videoBitRate;
  int32_t sampleRate;     // offset 24; 0 without audio
  int32_t channels;       // offset 28
  int32_t audioBitRate;
};
static_assert(sizeof(AvInfo) == 36);

// The conversion's parameters (48 bytes, zero-filled by the caller first).
struct Ts2AviParams {
  int32_t mode;          // 1 XVID, 2 DX50
  int32_t width, height;
  int32_t keyInterval;   // largest distance between key pictures
  float bitRate;         // video, bits per second
  int32_t quality;       // 0 best .. 2 fastest
  int32_t audioMode;     // AudioMode
  int32_t sampleRate;    // from AvInfo; 0 = the input's
  int32_t channels;      // from AvInfo; 0 = the input's
  float mp3Kbps;         // MP3 bit rate
  int32_t reserved[2];
};
static_assert(sizeof(Ts2AviParams) == 48);

// StatusProcess codes and its 16-byte record.
enum StatusCode : int32_t { kStatusQuery = 1, kStatusStop = 16 };
struct StatusInfo {
  int32_t running;       // nonzero while a conversion runs
  float percentage;      // 0..100 of the input read
  float elapsedDone;     // elapsed_time minus the estimated remaining seconds
  float elapsed_time;    // seconds since the conversion began
};
static_assert(sizeof(StatusInfo) == 16);

// Results of Ts2Avi and GetAvInfo.
enum Result : int32_t { kOk = 0, kBadInput = 1, kStopped = 2, kBadOutput = 3, kBusy = 4, kBadParams = 5 };

using GetAvInfoFn = int32_t (*)(const char* input, int32_t videoPid, int32_t audioPid, int32_t kind, AvInfo* info);
using Ts2AviFn = int32_t (*)(const char* input, int32_t, int32_t, int32_t, int32_t, const char* output, int32_t videoPid,
                             int32_t audioPid, int32_t kind, const Ts2AviParams* params);
using StatusProcessFn = int32_t (*)(int32_t code, void* record);

}  // namespace ts2avi

extern "C" {
int32_t GetAvInfo(const char* input, int32_t videoPid, int32_t audioPid, int32_t kind, ts2avi::AvInfo* info);
int32_t Ts2Avi(const char* input, int32_t, int32_t, int32_t, int32_t, const char* output, int32_t videoPid,
               int32_t audioPid, int32_t kind, const ts2avi::Ts2AviParams* params);
int32_t StatusProcess(int32_t code, void* record);
}
