// Picture decoding of kx_mpeg2dxva: the shared MPEG-2 macroblock layer reads the slices, and
// each picture, macroblock and block goes to IDxvaApi, which packs them for the accelerator.
// Frame and field pictures of 4:2:0 video. A picture fails on any error in its slices (it is
// not shown); slices past the picture's last row or macroblock end it as its last row would.
// Vectors whose prediction would start outside the picture are set to 0.
#pragma once

#include <cstdint>
#include <span>

#include "headers.h"
#include "mpeg2/parser.h"
#include "mpeg2dxva/mpeg2dxva.h"

namespace vantra::mpeg2dxva {

class SliceDecoder final : private mpeg2::MacroblockSink {
 public:
  SliceDecoder(const Mpeg2Headers& headers, IDxvaApi& api);

  // Decodes the picture whose slices `slices` holds (from the start code after its headers to
  // the end of the data): 1 kept, 0 failed, S_PICTURE_SKIPPED.
  int DecodePicture(std::span<const uint8_t> slices, int32_t time_valid, uint32_t time_low, uint32_t time_high);

  int second_field = 0;

 private:
  HRESULT BeginMacroblock() override;
  void IntraBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) override;
  void InterBlock(const dxvakit::BlockCoef* list, int n, int block, const dxvakit::MbState& s) override;
  HRESULT IntraMacroblock(const dxvakit::MbState& s) override;
  HRESULT InterMacroblock(dxvakit::MbState& s) override;
  HRESULT SkippedMacroblock(dxvakit::MbState& s) override;
  const Mpeg2MbDesc& record(const dxvakit::MbState& s, bool skipped);
  const Mpeg2MbDesc& block_record(const dxvakit::MbState& s);

  const Mpeg2Headers& h_;
  IDxvaApi& api_;
  mpeg2::Parser parser_;
  mpeg2::Sequence seq_;
  mpeg2::Picture pic_;
  Mpeg2MbDesc mb_{};
  bool block_recorded_ = false;  // mb_ describes the current macroblock's blocks
};

}  // namespace vantra::mpeg2dxva
