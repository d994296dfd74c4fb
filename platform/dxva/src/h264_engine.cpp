#include "h264_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "dxva/idct.h"
#include "vantra/bits.h"
#include "vantra/stream_copy.h"

namespace vantra::dxva {

namespace {

void ue(BitWriter& w, uint32_t v) {
  const uint64_t x = static_cast<uint64_t>(v) + 1;
  unsigned n = 0;
  while ((x >> (n + 1)) != 0) ++n;
  w.put(n, 0);
  w.put(n + 1, x);
}

void se(BitWriter& w, int32_t v) { ue(w, v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v))); }

// Scaling list in scan order, each value as a delta from the one before.
void scaling_list(BitWriter& w, const uint8_t* raster, const uint8_t* scan, int n) {
  w.put(1, 1);
  int last = 8;
  for (int k = 0; k < n; ++k) {
    const int v = raster[scan[k]];
    se(w, ((v - last + 128) & 255) - 128);
    last = v;
  }
}

// Appends the RBSP as a NAL unit: start code, header byte, emulation prevention.
void append_nal(std::vector<uint8_t>& out, uint8_t header, const uint8_t* rbsp, size_t n) {
  const uint8_t start[4] = {0, 0, 0, 1};
  out.insert(out.end(), start, start + 4);
  out.push_back(header);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && rbsp[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(rbsp[i]);
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
}

void trailing(BitWriter& w) {
  w.put(1, 1);
  w.align();
}

// pic_parameter_set_id of a slice NAL unit that starts with 00 00 01.
bool slice_pps_id(std::span<const uint8_t> nal, uint32_t& id) {
  if (nal.size() < 5) return false;
  uint8_t rbsp[48];
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 4; i < nal.size() && n < sizeof rbsp; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp[n++] = nal[i];
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  BitReader r(rbsp, n);
  r.ue();
  r.ue();
  id = r.ue();
  return r.ok() && id < 256;
}

}  // namespace

H264Engine::H264Engine() = default;

H264Engine::~H264Engine() {
  for (auto*& f : frames_) av_frame_free(&f);
  av_frame_free(&alloc_);
  av_frame_free(&scratch_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
  av_buffer_pool_uninit(&luma_pool_);
  av_buffer_pool_uninit(&chroma_pool_);
}

int H264Engine::own_buffer(AVFrame* frame) {
  if (pitch_ <= 0 || (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) ||
      frame->width <= 0 || frame->width > pitch_ || frame->height <= 0 || frame->height > 8192)
    return 1;
  // libavcodec reaches the height aligned to 32 and, predicting chroma, a line past it.
  const size_t rows = (static_cast<size_t>(frame->height) + 31) / 32 * 32 + 2;
  const size_t luma = static_cast<size_t>(pitch_) * rows + 64;
  const size_t chroma_pitch = (static_cast<size_t>(pitch_) / 2 + 63) / 64 * 64, chroma_rows = rows / 2 + 1;
  const size_t chroma = 2 * chroma_pitch * chroma_rows + 64;
  if (luma > luma_bytes_ || chroma > chroma_bytes_ || chroma_pitch != chroma_pitch_) {
    // Buffers still held keep their old pool alive until they come back.
    av_buffer_pool_uninit(&luma_pool_);
    av_buffer_pool_uninit(&chroma_pool_);
    luma_pool_ = av_buffer_pool_init(luma, av_buffer_alloc);
    chroma_pool_ = av_buffer_pool_init(chroma, av_buffer_alloc);
    luma_bytes_ = luma;
    chroma_bytes_ = chroma;
    if (!luma_pool_ || !chroma_pool_) {
      luma_bytes_ = chroma_bytes_ = 0;
      return AVERROR(ENOMEM);
    }
  }
  chroma_pitch_ = chroma_pitch;
  chroma_rows_ = chroma_rows;
  if (direct_ && rows <= static_cast<size_t>(direct_rows_)) {
    // The surface's memory stays the accelerator's: the reference only marks libavcodec's use.
    frame->buf[0] = av_buffer_create(direct_, static_cast<size_t>(pitch_) * rows, [](void*, uint8_t*) {}, nullptr, 0);
    frame->data[0] = direct_;
    direct_ = nullptr;
  } else {
    frame->buf[0] = av_buffer_pool_get(luma_pool_);
    frame->data[0] = frame->buf[0] ? frame->buf[0]->data : nullptr;
  }
  frame->buf[1] = av_buffer_pool_get(chroma_pool_);
  if (!frame->buf[0] || !frame->buf[1]) {
    av_buffer_unref(&frame->buf[0]);
    av_buffer_unref(&frame->buf[1]);
    return AVERROR(ENOMEM);
  }
  frame->data[1] = frame->buf[1]->data;
  frame->data[2] = frame->buf[1]->data + chroma_pitch * chroma_rows;
  frame->linesize[0] = pitch_;
  frame->linesize[1] = frame->linesize[2] = static_cast<int>(chroma_pitch);
  frame->extended_data = frame->data;
  return 0;
}

int H264Engine::get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  auto* self = static_cast<H264Engine*>(ctx->opaque);
  int r = self->own_buffer(frame);
  if (r > 0) r = avcodec_default_get_buffer2(ctx, frame, flags);
  if (r >= 0) {
    av_frame_unref(self->alloc_);
    if (av_frame_ref(self->alloc_, frame) < 0) av_frame_unref(self->alloc_);
  }
  return r;
}

bool H264Engine::open() {
  if (ctx_) return true;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  alloc_ = av_frame_alloc();
  scratch_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!ctx_ || !alloc_ || !scratch_ || !packet_) return false;
  // One thread: each picture is finished when its packet has been sent, in the buffer that
  // get_buffer saw last.
  ctx_->thread_count = 1;
  ctx_->thread_type = FF_THREAD_SLICE;
  ctx_->opaque = this;
  ctx_->get_buffer2 = &H264Engine::get_buffer;
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    avcodec_free_context(&ctx_);
    return false;
  }
  return true;
}

std::vector<uint8_t> H264Engine::ParameterSets(const PicParamsH264& pp, const QmatrixH264& qm, uint32_t pps_id,
                                               bool mbaff) {
  std::vector<uint8_t> out;
  const bool frame_mbs_only = (pp.bit_fields & kPpFrameMbsOnly) != 0;
  const uint32_t height_mbs = pp.height_mbs_minus1 + 1u;
  if (pp.pic_order_cnt_type == 1 || pp.pic_order_cnt_type > 2 || pp.num_slice_groups_minus1 != 0 ||
      ((pp.bit_fields >> kPpChromaShift) & 3) != 1 || pp.bit_depth_luma_minus8 != 0 ||
      pp.bit_depth_chroma_minus8 != 0 || pp.log2_max_frame_num_minus4 > 12 || pp.log2_max_poc_lsb_minus4 > 12 ||
      pp.num_ref_frames > 16 || (!frame_mbs_only && height_mbs % 2 != 0) || pps_id > 255)
    return out;
  for (const auto& l : qm.list4x4)
    if (std::find(l.begin(), l.end(), 0) != l.end()) return out;
  for (const auto& l : qm.list8x8)
    if (std::find(l.begin(), l.end(), 0) != l.end()) return out;

  uint8_t buf[1024];
  {
    BitWriter w(buf, sizeof buf);
    w.put(8, 100);  // High profile: carries 8x8 transforms and scaling lists
    w.put(8, 0);
    w.put(8, 51);
    ue(w, 0);  // seq_parameter_set_id
    ue(w, 1);  // chroma_format_idc
    ue(w, 0);
    ue(w, 0);
    w.put(1, 0);  // qpprime_y_zero_transform_bypass_flag
    w.put(1, 0);  // seq_scaling_matrix_present_flag: the picture's lists travel in the PPS
    ue(w, pp.log2_max_frame_num_minus4);
    ue(w, pp.pic_order_cnt_type);
    if (pp.pic_order_cnt_type == 0) ue(w, pp.log2_max_poc_lsb_minus4);
    ue(w, pp.num_ref_frames);
    w.put(1, 1);  // gaps_in_frame_num_value_allowed_flag
    ue(w, pp.width_mbs_minus1);
    ue(w, frame_mbs_only ? height_mbs - 1 : height_mbs / 2 - 1);
    w.put(1, frame_mbs_only);
    if (!frame_mbs_only) w.put(1, mbaff);
    w.put(1, pp.direct_8x8_inference);
    w.put(1, 0);  // frame_cropping_flag
    w.put(1, 0);  // vui_parameters_present_flag
    trailing(w);
    if (!w.ok()) return {};
    append_nal(out, 0x67, buf, w.bytes_used());
  }
  {
    BitWriter w(buf, sizeof buf);
    const bool t8 = (pp.bit_fields & kPpTransform8x8) != 0;
    ue(w, pps_id);
    ue(w, 0);
    w.put(1, pp.entropy_coding_mode);
    w.put(1, pp.pic_order_present);
    ue(w, 0);  // num_slice_groups_minus1
    ue(w, pp.num_ref_idx_l0_active_minus1);
    ue(w, pp.num_ref_idx_l1_active_minus1);
    w.put(1, (pp.bit_fields & kPpWeightedPred) != 0);
    w.put(2, (pp.bit_fields >> kPpBipredShift) & 3);
    se(w, pp.pic_init_qp_minus26);
    se(w, pp.pic_init_qs_minus26);
    se(w, pp.chroma_qp_index_offset);
    w.put(1, pp.deblocking_filter_control_present);
    w.put(1, (pp.bit_fields & kPpConstrainedIntra) != 0);
    w.put(1, pp.redundant_pic_cnt_present);
    w.put(1, t8);
    w.put(1, 1);  // pic_scaling_matrix_present_flag
    for (const auto& l : qm.list4x4) scaling_list(w, l.data(), kZigzag4x4, 16);
    if (t8)
      for (const auto& l : qm.list8x8) scaling_list(w, l.data(), kZigzagScan, 64);
    se(w, pp.second_chroma_qp_index_offset);
    trailing(w);
    if (!w.ok()) return {};
    append_nal(out, 0x68, buf, w.bytes_used());
  }
  return out;
}

HRESULT H264Engine::check_references(std::span<Surface> surfaces, const PicParamsH264& pp) const {
  uint32_t seen = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t e = pp.ref_frame_list[static_cast<size_t>(i)];
    const uint32_t used = (pp.used_for_reference >> (2 * i)) & 3;
    if (e == kNoReference) {
      if (used) return E_INVALIDARG;
      continue;
    }
    const uint32_t s = e & 0x7F;
    if (s >= surfaces.size() || (seen >> s) & 1) return E_INVALIDARG;  // unknown or named twice
    seen |= 1u << s;
    const Held& h = held_[s];
    for (int f = 0; f < 2; ++f) {
      if (!((used >> f) & 1)) continue;
      if (!((h.fields >> f) & 1) || h.poc[static_cast<size_t>(f)] != pp.field_order_cnt_list[static_cast<size_t>(i)][static_cast<size_t>(f)])
        return E_INVALIDARG;
    }
    // Long-term entries carry LongTermFrameIdx in place of frame_num.
    if (!(e & 0x80) && used && h.frame_num != pp.frame_num_list[static_cast<size_t>(i)]) return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT H264Engine::decode(std::span<Surface> surfaces, const PicParamsH264& pp, const QmatrixH264& qm,
                           std::span<const uint8_t> slices) {
  if (held_.size() != surfaces.size()) {
    held_.assign(surfaces.size(), Held{});
    for (auto*& f : frames_) av_frame_free(&f);
    frames_.assign(surfaces.size(), nullptr);
  }
  const uint32_t cur = pp.curr_pic & 0x7F;
  if (cur >= surfaces.size() || slices.size() < 5) return E_INVALIDARG;
  Surface& surface = surfaces[cur];
  const int width = (pp.width_mbs_minus1 + 1) * 16, height = (pp.height_mbs_minus1 + 1) * 16;
  if (width > surface.width() || height > surface.height()) return E_INVALIDARG;
  HRESULT hr = check_references(surfaces, pp);
  if (FAILED(hr)) return hr;
  const bool field = (pp.bit_fields & kPpFieldPic) != 0;
  if (!field && !(pp.bit_fields & kPpFrameMbsOnly)) mbaff_ = (pp.bit_fields & kPpMbaff) != 0;
  uint32_t pps_id = 0;
  if (!slice_pps_id(slices, pps_id)) return E_INVALIDARG;
  std::vector<uint8_t> data = ParameterSets(pp, qm, pps_id, mbaff_);
  if (data.empty()) return E_NOTIMPL;
  if (!open()) return E_FAIL;
  data.insert(data.end(), slices.begin(), slices.end());

  // Picture buffers at the surfaces' pitch when it suits libavcodec's vector code (the default
  // buffers' line alignment); the luma straight into the surface when each of its macroblock
  // rows starts aligned as in those buffers (libavcodec's vector code steps a macroblock, 16
  // bytes, at a time).
  const int pitch = surface.format() == SurfaceFormat::NV12 && surface.pitch() % 64 == 0 ? surface.pitch() : 0;
  bool moved = memory_.size() != surfaces.size();
  memory_.resize(surfaces.size());
  for (size_t i = 0; i < surfaces.size(); ++i) {
    moved = moved || memory_[i] != surfaces[i].bytes().data();
    memory_[i] = surfaces[i].bytes().data();
  }
  if (moved || pitch != pitch_) {
    // Buffers of another layout, or in memory that is gone: libavcodec starts afresh.
    avcodec_flush_buffers(ctx_);
    for (auto*& held : frames_) av_frame_free(&held);
    frames_.assign(surfaces.size(), nullptr);
    pitch_ = pitch;
  }
  uint8_t* luma_plane = surface.data() + surface.offset(0, 0, 0);
  direct_ = pitch_ && reinterpret_cast<uintptr_t>(luma_plane) % 16 == 0 ? luma_plane : nullptr;
  direct_rows_ = surface.height() * 3 / 2;

  av_frame_unref(alloc_);
  packet_->data = data.data();
  packet_->size = static_cast<int>(data.size());
  const int sent = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  direct_ = nullptr;
  // Pictures leave libavcodec in its display order; the surfaces are filled from the buffers
  // directly, so what it outputs is let go.
  while (avcodec_receive_frame(ctx_, scratch_) >= 0) av_frame_unref(scratch_);
  if (sent < 0) return E_FAIL;

  AVFrame*& held_frame = frames_[cur];
  if (alloc_->buf[0]) {
    if (!held_frame) held_frame = av_frame_alloc();
    if (!held_frame) return E_OUTOFMEMORY;
    av_frame_unref(held_frame);
    av_frame_move_ref(held_frame, alloc_);
  } else if (!field || !held_frame || !held_frame->buf[0]) {
    return E_FAIL;  // libavcodec decoded nothing for this picture
  }
  const AVFrame* f = held_frame;
  if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width < width || f->height < height)
    return E_FAIL;
  if (surface.format() == SurfaceFormat::NV12) {
    // Rows straight into the luma plane and the interleaved chroma plane.
    uint8_t* base = surface.data();
    const auto pitch = static_cast<ptrdiff_t>(surface.pitch());
    // A picture decoded into the surface itself needs no copy of its luma.
    if (f->data[0] != luma_plane)
      StreamCopyPlane(luma_plane, pitch, f->data[0], f->linesize[0], static_cast<size_t>(width), height);
    StreamInterleavePlanes(base + surface.offset(1, 0, 0), pitch, f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                           static_cast<size_t>(width / 2), height / 2);
  } else {
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? width / 2 : width, ph = p ? height / 2 : height;
      for (int y = 0; y < ph; ++y) {
        const uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
        for (int x = 0; x < pw; ++x) surface.set(p, x, y, row[x]);
      }
    }
  }

  Held& h = held_[cur];
  const bool bottom = (pp.curr_pic & 0x80) != 0;
  if (!field) {
    h.fields = 3;
    h.poc = pp.curr_field_order_cnt;
  } else {
    const int fi = bottom ? 1 : 0;
    // A field joins the opposite one held with the same frame_num, else starts the frame anew.
    if (!(h.fields == (bottom ? 1 : 2) && h.frame_num == pp.frame_num)) h.fields = 0;
    h.fields = static_cast<uint8_t>(h.fields | (1 << fi));
    h.poc[static_cast<size_t>(fi)] = pp.curr_field_order_cnt[static_cast<size_t>(fi)];
  }
  h.frame_num = pp.frame_num;
  return S_OK;
}

}  // namespace vantra::dxva
