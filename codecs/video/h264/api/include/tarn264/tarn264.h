// Tarn264: the H.264 software decoder's plain-function interface. It cuts an Annex B byte
// stream arriving in arbitrary chunks into access units, carries upstream time stamps to the
// pictures in display order, decodes through libavcodec with per-call deblocking and drop
// modes, and hands out the finished planar 4:2:0 picture in place.
//
// Each handle has state of its own, so several decoders may be open in one process.
#pragma once

#include <cstdint>

extern "C" {

// Decoding modes of TARN264_Open.
constexpr int32_t TARN264_MODE_SLICE_THREADS = 0x1000000;
constexpr int32_t TARN264_MODE_MULTICORE = 0x2000000;
constexpr int32_t TARN264_MODE_SINGLECORE = 0x4000000;

// Flags of TARN264_Decode: drop mode in bits 4-7, deblocking mode in bits 0-3.
constexpr uint32_t TARN264_DROP_NON_I = 0x80;         // only I pictures are decoded
constexpr uint32_t TARN264_DROP_NONREF_B = 0x40;      // non-reference B pictures dropped
constexpr uint32_t TARN264_DROP_HALF_NONREF_B = 0x20; // every second non-reference B picture
constexpr uint32_t TARN264_DEBLOCK_NONE = 1;          // "Speed Mode (None)"
constexpr uint32_t TARN264_DEBLOCK_SLIGHT = 2;        // "Normal Quality (Slight)"
constexpr uint32_t TARN264_DEBLOCK_FULL = 3;          // "Good Quality (Full)"

// Query codes of TARN264_QueryInfo.
enum Tarn264Query : int32_t {
  TARN264_Q_WIDTH = 1,
  TARN264_Q_HEIGHT = 2,
  TARN264_Q_Y = 3,
  TARN264_Q_CB = 4,
  TARN264_Q_CR = 5,
  TARN264_Q_STRIDE = 6,
  TARN264_Q_ASPECT_X = 7,
  TARN264_Q_ASPECT_Y = 8,
  TARN264_Q_FRAME_RATE = 9,
  TARN264_Q_FRAME_CODED = 10,
  TARN264_Q_HAS_PICTURE = 11,
  TARN264_Q_HAS_TIME = 12,
  TARN264_Q_TIME = 13,
  TARN264_Q_CODING_TYPE = 14,
  TARN264_Q_DROPPED_UNITS = 32,  // access units dropped for being larger than the splitter holds
};

void* TARN264_Open(int32_t mode, const char* dumpPath, int32_t dumpLevel, int32_t dumpPictures);
// Takes `data` into the splitter; 1 when an access unit is complete: `au` then points at its
// `auLength` bytes, which stay valid until the next call on the handle.
int32_t TARN264_CheckFrame(void* handle, const uint8_t* data, int32_t length, int32_t hasTime, uint32_t timeLow,
                           uint32_t timeHigh, const uint8_t** au, int32_t* auLength, int32_t* auHasTime,
                           uint32_t* auTime);
int32_t TARN264_Decode(void* handle, const uint8_t* au, int32_t length, int32_t hasTime, uint32_t timeLow,
                       uint32_t timeHigh, uint32_t flags);
void* TARN264_QueryInfo(void* handle, int32_t code);
int32_t TARN264_Reset(void* handle);
void TARN264_Close(void* handle);
// End of stream: delivers the next picture still held for reordering or by decoder threads.
// 1 when a picture was delivered (read it with the query codes), 0 when none is left.
int32_t TARN264_Drain(void* handle);
}
