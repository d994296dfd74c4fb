// kx_vcwrap: the codec container of the DTV video decoder and its video buffer. The container
// loads one codec library by codec type and DXVA use (kx_mpeg2dxva, kx_mpeg2vdec,
// kx_h264dxva, kx_h264vdec) from the folder it is given, forwards decoding to it, and writes
// software pictures into the filter's samples (YUY2, YV12, RGB24, RGB32, ARGB32, RGB565,
// RGB555 at full, half or quarter size). The video buffer cuts the elementary stream into
// whole pictures or access units with their times.
//
// Exports (plain names): CreateIVCContainer, CloseIVCContainer, CreateIVideoBuffer,
// CloseIVideoBuffer. The operation order of each interface is a binary contract.
#pragma once

#include <cstdint>

#include "mpeg2dxva/mpeg2dxva.h"

namespace vantra::vcwrap {

using mpeg2dxva::DecodedPicture;
using mpeg2dxva::IDxvaConnector;
using mpeg2dxva::StreamInfo;

// Codec types of Open and of the video buffer.
constexpr int32_t kCodecMpeg2 = 0, kCodecH264 = 2;

// Output format codes of SetOutputFormat (the filter's subtype values).
enum OutputFormat : int32_t {
  kOutYuy2 = 0,
  kOutNone = 1,
  kOutYv12 = 2,
  kOutRgb24 = 3,
  kOutRgb32 = 4,
  kOutArgb32 = 5,
  kOutRgb565 = 6,
  kOutRgb555 = 7,
};
// Display modes: full, half width, half width and height, custom size (the size given to
// SetOutputFormat, scaled to by nearest neighbour).
enum DisplayMode : int32_t { kDisplayFull = 0, kDisplayHalf = 1, kDisplayQuarter = 2, kDisplayCustom = 3 };

// One unit of compressed input: a whole MPEG-2 picture (with an 8-byte user-data terminator)
// or H.264 access unit.
struct AccessUnit {
  static constexpr int32_t kDataSize = 1'048'576;
  uint8_t data[kDataSize];
  int32_t length;
  int32_t time_valid;
  int64_t time;  // 100-ns units
};

class IVCContainer {
 public:
  // 1 done, 0 failed. `folder` ends in a path separator; the codec's file name is appended.
  virtual int32_t Open(const char* folder, int32_t codec_type, int32_t use_dxva, int32_t allow_threads,
                       int32_t mode) = 0;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  // A unit of length 0 is the end of the stream: a software codec makes the next picture it
  // still holds ready for GetPicture (1), or has none left (0).
  virtual int32_t Decode(const AccessUnit* unit, uint32_t flags) = 0;
  virtual const StreamInfo* GetStreamInfo() = 0;
  virtual int32_t GetPicture(DecodedPicture* picture) = 0;
  virtual int32_t DxvaControl(int32_t value) = 0;
  // `height` is the output type's signed height: an RGB output with a positive height is
  // written bottom-up (a DIB's rows), with a negative one top-down.
  virtual void SetOutputFormat(int32_t format, int32_t display_mode, int32_t deinterlace, int32_t width,
                               int32_t height) = 0;
  // Writes the current software picture into `destination` of `size` bytes, `pitch` bytes a
  // line. 1 when written; 0 (nothing written) with a DXVA codec, no picture, an unsupported
  // combination, or a destination too small for the picture.
  virtual int32_t CopyPicture(uint8_t* destination, int32_t pitch, int32_t size) = 0;
  virtual int32_t Init(void* information, IDxvaConnector* connector) = 0;
  virtual void Deinit() = 0;
  virtual int32_t IsDxva() = 0;

 protected:
  ~IVCContainer() = default;
};

class IVideoBuffer {
 public:
  virtual int32_t SetCodecType(int32_t kind) = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
  virtual int32_t PutData(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low,
                          uint32_t time_high) = 0;
  virtual AccessUnit* GetAccessUnit() = 0;
  virtual AccessUnit* GetLastAccessUnit() = 0;
  virtual int32_t GetFill() = 0;
  virtual int32_t GetFreeSpace() = 0;
  virtual int32_t GetCapacity() = 0;
  virtual void Destroy(int32_t flags) = 0;
  virtual void Reserved() = 0;
  // End of stream: the next unit as GetAccessUnit gives it, and when none is complete the
  // buffered rest as the last unit when it holds a picture; null when nothing is left (the
  // buffer is then empty). Added after the original slots, so their order stays.
  virtual AccessUnit* GetFinalAccessUnit() = 0;

 protected:
  ~IVideoBuffer() = default;
};

// The software MPEG-2 codec kx_mpeg2vdec. Pictures are NV12-style: luma of stride equal to the
// width, one plane of interleaved Cb,Cr at half height whose stride is the width rounded up to
// even. In mode 1 frame pictures come at half width.
class IMpeg2VDec {
 public:
  virtual int32_t Open(int32_t threads, int32_t mode) = 0;
  // Flags: skip mode in bits 0-3 (1 I pictures only, 2 no B pictures, 3 every second B dropped).
  // Length 0: end of stream, every held picture is queued; 1 while one is queued, else 0.
  virtual int32_t Decode(const uint8_t* data, int32_t length, uint32_t time_low, uint32_t time_high,
                         uint32_t flags) = 0;
  virtual void Flush() = 0;
  virtual void Close() = 0;
  virtual int32_t GetStreamInfo(int32_t* width, int32_t* height, int32_t* progressive, int32_t* aspect_x,
                                int32_t* aspect_y, float* frame_rate) = 0;
  virtual int32_t GetPicture(uint8_t** luma, uint8_t** chroma, uint8_t** third, int32_t* picture_flags,
                             int32_t* dropped, int64_t* timestamp, int32_t* available, int32_t* progressive,
                             int32_t* field_flag, int32_t* repeat_first_field) = 0;

 protected:
  ~IMpeg2VDec() = default;
};

// The software H.264 codec kx_h264vdec.
class IH264VDec {
 public:
  virtual int32_t Open(int32_t reserved, int32_t mode) = 0;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  // Flags: skip level in bits 0-3, deblocking mode in bits 4-7, fast-decoding level in 8-11.
  // Length 0: end of stream, the next held picture is made ready; 1 when there was one, else 0.
  virtual int32_t Decode(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low,
                         uint32_t time_high, uint32_t flags) = 0;
  virtual int32_t GetStreamInfo(int32_t* width, int32_t* height, float* frame_rate, int32_t* progressive,
                                int32_t* aspect_x, int32_t* aspect_y) = 0;
  virtual int32_t GetPicture(uint8_t** luma, uint8_t** cb, uint8_t** cr, int32_t* time_valid, int64_t* time,
                             int32_t* stride) = 0;

 protected:
  ~IH264VDec() = default;
};

// The DXVA H.264 codec kx_h264dxva (not supplied; the container opens it when present).
class IH264Dxva {
 public:
  virtual int32_t Open() = 0;
  virtual void Close() = 0;
  virtual int32_t Init(IDxvaConnector* connector) = 0;
  virtual void Deinit() = 0;
  virtual void Reserved() = 0;
  virtual int32_t Decode(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low,
                         uint32_t time_high, uint32_t flags) = 0;
  virtual const StreamInfo* GetStreamInfo() = 0;
  virtual int32_t GetPicture(DecodedPicture* picture) = 0;
  virtual int32_t Control(int32_t value) = 0;

 protected:
  ~IH264Dxva() = default;
};

using CreateIVCContainerFn = IVCContainer* (*)();
using CloseIVCContainerFn = void (*)(IVCContainer*);
using CreateIVideoBufferFn = IVideoBuffer* (*)();
using CloseIVideoBufferFn = void (*)(IVideoBuffer*);

}  // namespace vantra::vcwrap

extern "C" {
vantra::vcwrap::IVCContainer* CreateIVCContainer();
void CloseIVCContainer(vantra::vcwrap::IVCContainer* container);
vantra::vcwrap::IVideoBuffer* CreateIVideoBuffer();
void CloseIVideoBuffer(vantra::vcwrap::IVideoBuffer* buffer);
}
