// CDxvaApi: the accelerator layer of the MPEG-2 decoder. It owns the accelerator's surfaces
// (which one a picture is decoded into, which serve as references, in which order decoded
// pictures go out) and the compressed buffers, and runs the frame protocol; the packing of
// macroblocks into the buffers is the DXVA kit's packer, chosen by the locked configuration.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "dxva/accelerator.h"
#include "dxva_list.h"
#include "dxvakit/packer.h"
#include "mpeg2dxva/mpeg2dxva.h"

namespace vantra::mpeg2dxva {

struct DxvaSurface {
  int32_t index = 0;
  int32_t type = 0;
  int32_t time_valid = 0;
  int32_t queued = 0;  // already put on the output list
  uint32_t time_low = 0, time_high = 0;
  int32_t progressive_frame = 0, top_field_first = 0, repeat_first_field = 0;
  int32_t spare = 0;
};

// The motion fields (field selects, vectors, dual-prime vectors) between the decoder's
// macroblock record and the packer's, which hold them in the same order under other names.
inline void CopyMotion(const int32_t (&select)[4], const int32_t (&vectors)[4][2], const int32_t (&dual)[2][2],
                       int32_t (&to_select)[4], int32_t (&to_vectors)[4][2], int32_t (&to_dual)[2][2]) {
  for (int k = 0; k < 4; ++k) {
    to_select[k] = select[k];
    to_vectors[k][0] = vectors[k][0];
    to_vectors[k][1] = vectors[k][1];
  }
  for (int k = 0; k < 2; ++k) {
    to_dual[k][0] = dual[k][0];
    to_dual[k][1] = dual[k][1];
  }
}

// 1 for the MPEG-2 modes A and C, 2 for the H.264 modes A to F, else 0.
int ModeClass(const GUID& mode);

class CDxvaApi final : public IDxvaApi, private dxvakit::BufferSink {
 public:
  CDxvaApi();
  ~CDxvaApi() override;

  HRESULT Connect(IDxvaConnector* connector) override;
  HRESULT AllocBuffers() override;
  HRESULT FreeBuffers() override;
  HRESULT Reset() override;
  HRESULT BeginPicture(const Mpeg2PictureDesc* pic, int32_t time_valid, uint32_t time_low, uint32_t time_high) override;
  HRESULT EndPicture(int32_t keep) override;
  HRESULT BeginMacroblock() override;
  HRESULT AddIntraBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override;
  HRESULT AddInterBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) override;
  HRESULT AddIntraMacroblock(Mpeg2MbDesc* mb) override;
  HRESULT AddInterMacroblock(Mpeg2MbDesc* mb) override;
  HRESULT EndMacroblock() override;
  HRESULT GetOutputPicture(DecodedPicture* out) override;
  HRESULT Control(int32_t value) override;

  // For tests: counts of the pool's lists.
  // The newest reference picture, held until the next one is decoded, joins the output (end of
  // stream). False when there is none or it is already out.
  bool QueueLastReference();
  int free_count() const { return free_.count(); }
  int in_use_count() const { return in_use_.count(); }
  int output_count() const { return output_.count(); }
  int mode_class() const { return mode_class_; }
  // A byte of the locked configuration's flags.
  int32_t config_flag(int flag) const { return connected_ ? config_.flags[static_cast<size_t>(flag)] : 0; }

  // How long BeginFrame, EndFrame and a busy buffer are retried, in milliseconds.
  static constexpr int kBeginFrameMs = 200, kEndFrameMs = 100, kBusyBufferMs = 500;

 private:
  // BufferSink: the packer's view of the buffer pairs.
  int pairs() const override { return pair_count_; }
  std::span<uint8_t> buffer(uint32_t type, int index) override;
  HRESULT relock(int index) override;
  HRESULT query_render_status(uint32_t type, int index) override;
  HRESULT execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const dxva::BufferInfo> buffers) override;

  HRESULT lock_pair(int index);
  void release_pair(int index);
  bool wait_idle(uint32_t type, uint32_t index);
  void give_back(DxvaSurface* s);  // leaves the in-use list for the free list
  bool invariant() const { return free_.count() + in_use_.count() == static_cast<int>(surfaces_.size()); }
  dxvakit::MbState state(const Mpeg2MbDesc& mb) const;
  // The state a block is packed with: block packing reads only the intra-picture flag, so the
  // macroblock's vectors and counts are not copied for every block (one state kept for it).
  const dxvakit::MbState& block_state(const Mpeg2MbDesc& mb);

  dxvakit::MbState block_state_;
  dxva::Accelerator* accel_ = nullptr;
  dxva::DecodeConfig config_{};
  std::array<dxvaconn::CompBufferInfo, 4> buffer_info_{};
  int surface_count_ = 0, width_ = 0, height_ = 0;
  int mode_class_ = 0;
  bool connected_ = false;
  dxvakit::PackConfig pack_config_{};

  std::vector<DxvaSurface> surfaces_;
  DxvaList<DxvaSurface> free_, in_use_, reference_, unused_, release_, output_;
  DxvaSurface* current_ = nullptr;
  // Field pictures: the surface whose first field is decoded and whose second is awaited, and
  // the structure of the picture being decoded.
  DxvaSurface* first_field_ = nullptr;
  bool current_first_field_ = false, current_second_field_ = false;
  HRESULT begin_frame(DxvaSurface* s);
  HRESULT begin_second_field(const Mpeg2PictureDesc* pic);
  HRESULT picture_parameters(DxvaSurface* s, const Mpeg2PictureDesc* pic);
  static constexpr int kMaxReferences = 2;

  int pp_count_ = 0, pp_pos_ = 0;
  int pair_count_ = 0;
  struct Pair {
    bool locked = false;
    std::span<uint8_t> control, residual;
  };
  std::vector<Pair> pairs_;
  std::unique_ptr<dxvakit::Packer> packer_;
  int counts_[6] = {};
};

}  // namespace vantra::mpeg2dxva
