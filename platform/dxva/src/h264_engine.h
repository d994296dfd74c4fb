// The accelerator's H.264 decoding: rebuilds the sequence and picture parameter sets the
// host's picture parameters and scaling lists describe, checks the host's reference entries
// against what each surface holds, and decodes the picture's slices with libavcodec into the
// named surface: the luma straight into the surface where its layout allows, the chroma into a
// buffer of its own, interleaved into the surface afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dxva/h264.h"
#include "dxva/surface.h"
#include "win/types.h"

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vantra::dxva {

class H264Engine {
 public:
  H264Engine();
  ~H264Engine();
  H264Engine(const H264Engine&) = delete;
  H264Engine& operator=(const H264Engine&) = delete;

  // `slices` are the picture's slice NAL units, each with its 00 00 01 start code. E_INVALIDARG
  // for parameters or references that do not fit the surfaces, E_NOTIMPL for what cannot be
  // carried into rebuilt parameter sets (POC type 1, slice groups, other than 8-bit 4:2:0),
  // E_FAIL when libavcodec refuses the picture.
  HRESULT decode(std::span<Surface> surfaces, const PicParamsH264& pp, const QmatrixH264& qm,
                 std::span<const uint8_t> slices);

  // What a surface holds after a decoded picture: which fields, their POCs, its frame_num.
  struct Held {
    uint8_t fields = 0;  // bit 0 top, bit 1 bottom
    std::array<int32_t, 2> poc{};
    uint16_t frame_num = 0;
  };
  const std::vector<Held>& held() const { return held_; }

  // Rebuilds the parameter sets (as NAL units with start codes) for the slices' pps_id; empty
  // when the parameters cannot be carried.
  static std::vector<uint8_t> ParameterSets(const PicParamsH264& pp, const QmatrixH264& qm, uint32_t pps_id,
                                            bool mbaff);

 private:
  HRESULT check_references(std::span<Surface> surfaces, const PicParamsH264& pp) const;
  bool open();
  static int get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  // A picture buffer at the surfaces' luma pitch (0), none when the layout does not allow it
  // (1), or an error.
  int own_buffer(AVFrame* frame);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* alloc_ = nullptr;   // the last picture buffer libavcodec asked for
  AVFrame* scratch_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<AVFrame*> frames_;  // per surface: the buffer its picture was decoded into
  std::vector<Held> held_;
  bool mbaff_ = false;  // mb_adaptive_frame_field_flag as last seen on a frame picture
  // Every picture buffer has the luma pitch of the surfaces (libavcodec predicts from each
  // reference at the current picture's pitch), 0 when it cannot: then libavcodec's own buffers.
  int pitch_ = 0;
  AVBufferPool* luma_pool_ = nullptr;
  AVBufferPool* chroma_pool_ = nullptr;
  size_t luma_bytes_ = 0, chroma_bytes_ = 0, chroma_pitch_ = 0, chroma_rows_ = 0;
  // The surface luma plane the picture being sent is decoded into (taken by the first buffer
  // libavcodec asks for; the rows it may reach fit in the surface's memory), and how many rows
  // that memory holds at the pitch.
  uint8_t* direct_ = nullptr;
  int direct_rows_ = 0;
  // The surfaces' memory as last seen: libavcodec's references in them would dangle if it moved.
  std::vector<const uint8_t*> memory_;
};

}  // namespace vantra::dxva
