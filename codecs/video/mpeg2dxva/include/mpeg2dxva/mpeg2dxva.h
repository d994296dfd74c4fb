// kx_mpeg2dxva: the MPEG-2 codec library of the codec container for decoding through a video
// accelerator. IMpeg2Dxva takes one coded picture per Decode (an empty one at the end of the
// stream gives out the reference picture it still holds) and hands out decoded pictures as
// accelerator surface indices in display order; IDxvaApi is its accelerator layer (surfaces,
// compressed buffers and the frame protocol), also exported on its own.
//
// Exports (plain names): CreateIMpeg2Dxva, CloseIMpeg2Dxva, CreateIDxvaApi, CloseIDxvaApi.
// Operation order in each interface is a binary contract with the callers.
#pragma once

#include <cstdint>

#include "dxvaconn/dxvaconn.h"
#include "win/types.h"

namespace vantra::mpeg2dxva {

using dxvaconn::IDxvaConnector;

// Result of a picture whose references are missing: it is dropped, which is not an error.
constexpr HRESULT S_PICTURE_SKIPPED = 0x1F000;

// The stream description of the codec container.
struct StreamInfo {
  int32_t width;
  int32_t height;
  int32_t progressive;
  float frame_rate;
  int32_t aspect_x;
  int32_t aspect_y;
};
static_assert(sizeof(StreamInfo) == 24);

// One decoded picture as the codec container passes it on.
struct DecodedPicture {
  int32_t type;
  int32_t progressive;
  int32_t field_flag;  // top_field_first
  int32_t repeat_first_field;
  int32_t surface_index;
  int32_t syncpoint;   // timestamp valid
  int64_t timestamp;   // 100-ns units
};
static_assert(sizeof(DecodedPicture) == 32);

// The picture the decoder announces to IDxvaApi::BeginPicture.
struct Mpeg2PictureDesc {
  int32_t picture_coding_type;
  int32_t width_mb;
  int32_t height_mb;
  int32_t picture_structure;
  int32_t second_field;
  int32_t scan;  // alternate_scan
  int32_t repeat_first_field;
  int32_t progressive_frame;
  int32_t top_field_first;
};
static_assert(sizeof(Mpeg2PictureDesc) == 36);

// The macroblock record the decoder fills and passes with every block and macroblock.
struct Mpeg2MbDesc {
  int32_t address;
  int32_t remaining;  // left of the current address increment (the decoder's own)
  int32_t intra;
  int32_t scan;       // 0 zig-zag, 1 alternate
  int32_t type;       // 1 intra, 2 pattern, 4 backward, 8 forward, 16 quantiser
  int32_t motion_type;  // 1 field, 2 frame (16x8 in field pictures), 3 dual prime
  int32_t cbp;        // bit 5 block 0 ... bit 0 block 5
  int32_t dct_type;
  int32_t frame_motion;  // the decoder's own
  int32_t dual_prime;
  int32_t intra_picture;
  int32_t skipped;
  int32_t mv[4][2];   // forward first, backward first, forward second, backward second (half samples)
  int32_t field_select[4];
  int32_t dmv[2][2];  // dual-prime derived vectors (field units)
};
static_assert(sizeof(Mpeg2MbDesc) == 28 * 4);

// One coefficient of a block in scan order.
struct BlockCoef {
  int32_t run;
  int32_t index;  // raster position
  int32_t value;
};
static_assert(sizeof(BlockCoef) == 12);

class IDxvaApi {
 public:
  virtual HRESULT Connect(IDxvaConnector* connector) = 0;
  virtual HRESULT AllocBuffers() = 0;
  virtual HRESULT FreeBuffers() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT BeginPicture(const Mpeg2PictureDesc* pic, int32_t time_valid, uint32_t time_low, uint32_t time_high) = 0;
  virtual HRESULT EndPicture(int32_t keep) = 0;
  virtual HRESULT BeginMacroblock() = 0;
  virtual HRESULT AddIntraBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddInterBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddIntraMacroblock(Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddInterMacroblock(Mpeg2MbDesc* mb) = 0;
  virtual HRESULT EndMacroblock() = 0;
  virtual HRESULT GetOutputPicture(DecodedPicture* out) = 0;
  virtual HRESULT Control(int32_t value) = 0;
  virtual ~IDxvaApi() = default;
};

class IMpeg2Dxva {
 public:
  virtual int32_t Open() = 0;
  virtual void Close() = 0;
  virtual int32_t Init(IDxvaConnector* connector) = 0;
  virtual HRESULT Deinit() = 0;
  virtual HRESULT Flush() = 0;
  virtual int32_t Decode(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low, uint32_t time_high,
                         uint32_t flags) = 0;
  virtual const StreamInfo* GetStreamInfo() = 0;
  virtual int32_t GetPicture(DecodedPicture* out) = 0;
  virtual int32_t Control(int32_t value) = 0;

 protected:
  ~IMpeg2Dxva() = default;
};

// Decode flags: the skip mode in bits 0-3, the skip level in bits 16-23.
constexpr uint32_t kSkipNone = 0, kSkipNonIntra = 1, kSkipB = 2, kSkipHalfB = 3;
constexpr uint32_t SkipLevelFlags(int level) { return static_cast<uint32_t>(level & 0xFF) << 16; }

using CreateIMpeg2DxvaFn = IMpeg2Dxva* (*)();
using CloseIMpeg2DxvaFn = void (*)(IMpeg2Dxva*);
using CreateIDxvaApiFn = IDxvaApi* (*)();
using CloseIDxvaApiFn = void (*)(IDxvaApi*);

}  // namespace vantra::mpeg2dxva

extern "C" {
vantra::mpeg2dxva::IMpeg2Dxva* CreateIMpeg2Dxva();
void CloseIMpeg2Dxva(vantra::mpeg2dxva::IMpeg2Dxva* object);
}
// CreateIDxvaApi and CloseIDxvaApi are bound by name (CreateIDxvaApiFn, CloseIDxvaApiFn): the
// older build kx_dxvaapi exports the same names for its own interface.
