#include "h264host/host.h"

#include <algorithm>
#include <climits>
#include <utility>


namespace vantra::h264host {

namespace {

// NAL units of a byte stream, each without its start code and trailing zero bytes.
std::vector<std::span<const uint8_t>> SplitNals(std::span<const uint8_t> d) {
  std::vector<std::span<const uint8_t>> out;
  size_t i = 0, start = SIZE_MAX;
  auto close = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && d[end - 1] == 0) --end;
    if (end > start) out.push_back(d.subspan(start, end - start));
  };
  while (i + 2 < d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(d.size());
  return out;
}

}  // namespace

int32_t Host::FrameStore::frame_poc() const {
  if (fields == 3) return std::min(poc[0], poc[1]);
  return fields == 2 ? poc[1] : poc[0];
}

Host::Host(int surfaces, Submit submit, Output output)
    : surfaces_(std::clamp(surfaces, 1, 32)), submit_(std::move(submit)), output_(std::move(output)) {}

HRESULT Host::decode(std::span<const uint8_t> au, bool has_time, int64_t time) {
  au_time_pending_ = has_time;
  au_time_ = time;
  bool dropped = false;
  for (auto nal : SplitNals(au)) {
    if (nal.size() > kMaxNalBytes || (nal[0] & 0x80)) {
      dropped = true;
      continue;
    }
    const int type = nal[0] & 0x1F, ref_idc = (nal[0] >> 5) & 3;
    if (type == 7 || type == 8) {
      // Parameter sets arrive between pictures.
      if (have_slices_ && finish_picture() != S_OK) dropped = true;
      const auto rbsp = Unescape(nal.subspan(1), 4096);
      if (type == 7) {
        Sps s;
        if (ParseSps(rbsp, s)) sets_.sps[static_cast<size_t>(s.id)] = {s};
        else dropped = true;
      } else {
        Pps p;
        if (ParsePps(rbsp, sets_, p)) sets_.pps[static_cast<size_t>(p.id)] = {p};
        else dropped = true;
      }
      continue;
    }
    if (type == 6) {
      // Only the recovery point is read; it belongs to the next picture of the unit.
      if (have_slices_ && finish_picture() != S_OK) dropped = true;
      const int32_t count = ParseRecoveryPoint(Unescape(nal.subspan(1), 4096));
      if (count >= 0) recovery_cnt_ = count;
      continue;
    }
    if (type != 1 && type != 5) continue;
    SliceHeader h;
    if (!ParseSliceHeader(Unescape(nal.subspan(1), 1024), type, ref_idc, sets_, h)) {
      dropped = true;
      continue;
    }
    if (intra_only_ && h.slice_type != 2 && h.slice_type != 4) continue;
    // A new picture starts where the slice differs from the current picture's first slice.
    const bool fresh = !have_slices_ || h.first_mb == 0 || h.frame_num != first_.frame_num ||
                       h.pps_id != first_.pps_id || h.field != first_.field || h.bottom != first_.bottom ||
                       (h.nal_ref_idc == 0) != (first_.nal_ref_idc == 0) || h.idr() != first_.idr() ||
                       h.idr_pic_id != first_.idr_pic_id || h.poc_lsb != first_.poc_lsb ||
                       h.delta_poc_bottom != first_.delta_poc_bottom;
    if (fresh) {
      if (have_slices_ && finish_picture() != S_OK) dropped = true;
      if (start_picture(h) != S_OK) dropped = true;
    }
    if (drop_picture_) continue;
    if (checking_ && trusted_) {
      const Pps& pps = sets_.pps[static_cast<size_t>(h.pps_id)].front();
      if (!refs_known(h, sets_.sps[static_cast<size_t>(pps.sps_id)].front())) trusted_ = false;
    }
    if (coded_.slices.size() >= 1024 || coded_.bitstream.size() + nal.size() + 3 > (16u << 20)) {
      drop_picture_ = true;
      dropped = true;
      continue;
    }
    dxva::SliceShort sc;
    sc.location = static_cast<uint32_t>(coded_.bitstream.size());
    sc.bytes = static_cast<uint32_t>(nal.size() + 3);
    const uint8_t start[3] = {0, 0, 1};
    coded_.bitstream.insert(coded_.bitstream.end(), start, start + 3);
    coded_.bitstream.insert(coded_.bitstream.end(), nal.begin(), nal.end());
    coded_.slices.push_back(sc);
  }
  if (have_slices_ && finish_picture() != S_OK) dropped = true;
  return dropped ? S_FALSE : S_OK;
}

void Host::compute_poc(const SliceHeader& h, const Sps& sps, int32_t poc[2]) {
  const int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
  if (sps.poc_type == 0) {
    if (h.idr()) prev_poc_msb_ = prev_poc_lsb_ = 0;
    const int32_t max_lsb = 1 << sps.log2_max_poc_lsb, lsb = static_cast<int32_t>(h.poc_lsb);
    int32_t msb = prev_poc_msb_;
    if (lsb < prev_poc_lsb_ && prev_poc_lsb_ - lsb >= max_lsb / 2) msb += max_lsb;
    else if (lsb > prev_poc_lsb_ && lsb - prev_poc_lsb_ > max_lsb / 2) msb -= max_lsb;
    poc[0] = msb + lsb;
    poc[1] = h.field ? msb + lsb : poc[0] + h.delta_poc_bottom;
    if (h.nal_ref_idc) {
      prev_poc_msb_ = msb;
      prev_poc_lsb_ = lsb;
    }
    return;
  }
  int64_t offset = 0;
  if (!h.idr()) {
    const int64_t prev = prev_mmco5_ ? 0 : prev_frame_num_offset_;
    offset = prev_frame_num_ > h.frame_num ? prev + max_frame_num : prev;
  }
  prev_frame_num_offset_ = offset;
  if (sps.poc_type == 2) {
    const int64_t t = h.idr() ? 0 : 2 * (offset + h.frame_num) - (h.nal_ref_idc ? 0 : 1);
    poc[0] = poc[1] = static_cast<int32_t>(t);
    return;
  }
  // Type 1: expected order counts from the cycle of reference-frame offsets.
  const int64_t cycle_len = static_cast<int64_t>(sps.offset_for_ref_frame.size());
  int64_t abs_frame = cycle_len ? offset + h.frame_num : 0;
  if (h.nal_ref_idc == 0 && abs_frame > 0) --abs_frame;
  int64_t expected = 0;
  if (abs_frame > 0) {
    int64_t delta_cycle = 0;
    for (auto o : sps.offset_for_ref_frame) delta_cycle += o;
    const int64_t cycles = (abs_frame - 1) / cycle_len, in_cycle = (abs_frame - 1) % cycle_len;
    expected = cycles * delta_cycle;
    for (int64_t i = 0; i <= in_cycle; ++i) expected += sps.offset_for_ref_frame[static_cast<size_t>(i)];
  }
  if (h.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
  const int64_t top = expected + h.delta_poc[0];
  const int64_t bottom = h.field ? expected + sps.offset_for_top_to_bottom_field + h.delta_poc[0]
                                 : top + sps.offset_for_top_to_bottom_field + h.delta_poc[1];
  poc[0] = static_cast<int32_t>(top);
  poc[1] = static_cast<int32_t>(bottom);
}

void Host::sliding_window(const Sps& sps) {
  int count = 0;
  for (const auto& f : dpb_)
    if (f.ref_short || f.ref_long) ++count;
  if (count < std::max(sps.max_num_ref_frames, 1)) return;
  // The short-term frame with the smallest FrameNumWrap goes.
  int best = -1;
  int64_t best_wrap = INT64_MAX;
  for (size_t i = 0; i < dpb_.size(); ++i) {
    const auto& f = dpb_[i];
    if (!f.ref_short || static_cast<int>(i) == current_) continue;
    const int64_t wrap = f.frame_num > prev_ref_frame_num_ ? int64_t{f.frame_num} - (int64_t{1} << sps.log2_max_frame_num)
                                                           : int64_t{f.frame_num};
    if (wrap < best_wrap) {
      best_wrap = wrap;
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) dpb_[static_cast<size_t>(best)].ref_short = 0;
}

void Host::fill_gap(const SliceHeader& h, const Sps& sps) {
  const uint32_t max = 1u << sps.log2_max_frame_num;
  if (h.idr() || h.frame_num == prev_ref_frame_num_ || h.frame_num == (prev_ref_frame_num_ + 1) % max) return;
  // Frames the encoder left out hold reference places with no picture behind them.
  for (uint32_t fn = (prev_ref_frame_num_ + 1) % max, n = 0; fn != h.frame_num && n < max; fn = (fn + 1) % max, ++n) {
    sliding_window(sps);
    prune();
    FrameStore f;
    f.frame_num = fn;
    f.fields = 3;
    f.ref_short = 3;
    dpb_.push_back(f);
    if (current_ >= 0) current_ = -1;
    prev_ref_frame_num_ = fn;
    if (sps.poc_type != 0) {
      prev_frame_num_offset_ = prev_frame_num_ > fn ? prev_frame_num_offset_ + max : prev_frame_num_offset_;
      prev_frame_num_ = fn;
    }
  }
}

HRESULT Host::start_picture(const SliceHeader& h) {
  have_slices_ = true;
  drop_picture_ = true;
  first_ = h;
  trusted_ = true;
  coded_ = CodedPicture{};
  const Pps& pps = sets_.pps[static_cast<size_t>(h.pps_id)].front();
  const Sps& sps = sets_.sps[static_cast<size_t>(pps.sps_id)].front();
  const bool resume = waiting_idr_ && !h.idr();
  const int32_t recovery = std::exchange(recovery_cnt_, -1);
  const uint32_t max_frame_num = 1u << sps.log2_max_frame_num;
  if (h.idr()) {
    // A recovery point not reached before an IDR vouches for nothing held for it.
    recovering_ = false;
    for (auto& f : dpb_) f.held_for_recovery = false;
  }
  if (h.idr() || prev_mmco5_) hide_below_recovery_ = false;  // the order counts start afresh
  // The recovery point is the reference picture of the recovery frame_num.
  bool recovered = false;
  if (recovering_ && h.nal_ref_idc && h.frame_num == recovery_frame_num_) {
    recovering_ = false;
    recovered = true;
  }
  if (resume) {
    // An intra reference picture, or any picture at a recovery point.
    if (recovery < 0 && (!h.nal_ref_idc || (h.slice_type != 2 && h.slice_type != 4))) return S_FALSE;
    recovering_ = recovery > 0;
    recovery_frame_num_ = (h.frame_num + static_cast<uint32_t>(std::max(recovery, 0))) % max_frame_num;
    hide_below_recovery_ = false;
    // Nothing before this picture is held: its frame_num and order count start the count
    // afresh (no frames of a gap, no order count wrap from zero).
    prev_frame_num_ = prev_ref_frame_num_ = h.frame_num;
    prev_poc_lsb_ = static_cast<int32_t>(h.poc_lsb);
    prev_poc_msb_ = 0;
    checking_ = recovery < 0;
  } else if (checking_ && recovery >= 0) {
    // A recovery point: what follows from its recovery frame on stands on nothing before it.
    checking_ = false;
    recovering_ = recovery > 0;
    recovery_frame_num_ = (h.frame_num + static_cast<uint32_t>(recovery)) % max_frame_num;
  }
  if (h.idr()) checking_ = false;
  waiting_idr_ = false;
  if (h.idr() || prev_mmco5_) leading_ = false;

  // The second field of a frame joins the first one's store and surface.
  int pair = -1;
  if (h.field && current_ >= 0) {
    const auto& f = dpb_[static_cast<size_t>(current_)];
    if (f.field_coded && f.fields == (h.bottom ? 1 : 2) && f.frame_num == h.frame_num && !h.idr() &&
        (f.ref_short || f.ref_long) == (h.nal_ref_idc != 0))
      pair = current_;
  }
  current_ = -1;
  const bool added = pair < 0;  // a new frame store, not a frame's second field
  if (pair < 0) {
    if (h.idr()) {
      bump(true);
      for (auto& f : dpb_) f.ref_short = f.ref_long = 0;
      prune();
      max_long_idx_ = -1;
      prev_ref_frame_num_ = 0;
    } else {
      fill_gap(h, sps);
    }
    int surface = free_surface();
    while (surface < 0 && std::any_of(dpb_.begin(), dpb_.end(), [](const FrameStore& f) { return f.output_needed; })) {
      if (!output_one()) break;
      surface = free_surface();
    }
    if (surface < 0) {
      // Pictures held for a recovery point still far off give their surfaces up unshown.
      for (auto& held : dpb_) held.held_for_recovery = false;
      prune();
      surface = free_surface();
    }
    if (surface < 0) return S_FALSE;
    FrameStore f;
    f.surface = surface;
    f.frame_num = h.frame_num;
    f.field_coded = h.field;
    f.has_time = au_time_pending_;
    f.time = au_time_;
    f.width = sps.width_mbs * 16 - sps.crop_left - sps.crop_right;
    f.height = sps.frame_height_mbs() * 16 - sps.crop_top - sps.crop_bottom;
    f.crop_left = sps.crop_left;
    f.crop_top = sps.crop_top;
    dpb_.push_back(f);
    pair = static_cast<int>(dpb_.size()) - 1;
  }
  au_time_pending_ = false;
  current_ = pair;
  int32_t poc[2];
  compute_poc(h, sps, poc);
  const int32_t picture_poc = h.field ? poc[h.bottom ? 1 : 0] : std::min(poc[0], poc[1]);
  if (recovered) {
    // Pictures are correct from the recovery point on in display order: those held since the
    // resume that show after it are shown; those before it, now and later, are not.
    hide_below_recovery_ = true;
    recovery_poc_ = picture_poc;
    for (auto& held : dpb_)
      if (held.held_for_recovery) {
        held.held_for_recovery = false;
        held.output_needed = !held.damaged && held.frame_poc() >= recovery_poc_;
      }
    prune();  // the current store stays the last one
  }
  if (resume) {
    leading_ = true;
    resume_poc_ = picture_poc;
  } else if (leading_ && picture_poc < resume_poc_) {
    // A leading picture of the resumed group: its references were never decoded.
    if (added) dpb_.pop_back();
    current_ = -1;
    return S_FALSE;
  } else if (leading_ && added && h.nal_ref_idc) {
    leading_ = false;
  }
  auto& f = dpb_[static_cast<size_t>(current_)];
  if (!h.field || !h.bottom) f.poc[0] = poc[0];
  if (!h.field || h.bottom) f.poc[1] = poc[1];
  coded_.surface = static_cast<uint32_t>(f.surface);
  coded_.params = picture_params(sps, pps, h);
  for (size_t i = 0; i < 6; ++i) coded_.qmatrix.list4x4[i] = pps.scaling.l4[i];
  for (size_t i = 0; i < 2; ++i) coded_.qmatrix.list8x8[i] = pps.scaling.l8[i];
  drop_picture_ = false;
  return S_OK;
}

dxva::PicParamsH264 Host::picture_params(const Sps& sps, const Pps& pps, const SliceHeader& h) const {
  const auto& cur = dpb_[static_cast<size_t>(current_)];
  dxva::PicParamsH264 pp;
  pp.width_mbs_minus1 = static_cast<uint16_t>(sps.width_mbs - 1);
  pp.height_mbs_minus1 = static_cast<uint16_t>(sps.frame_height_mbs() - 1);
  pp.curr_pic = static_cast<uint8_t>(cur.surface | (h.field && h.bottom ? 0x80 : 0));
  pp.num_ref_frames = static_cast<uint8_t>(sps.max_num_ref_frames);
  uint16_t bits = static_cast<uint16_t>(1 << dxva::kPpChromaShift);
  if (h.field) bits |= dxva::kPpFieldPic;
  if (sps.mb_adaptive && !h.field) bits |= dxva::kPpMbaff;
  if (h.sp_for_switch) bits |= dxva::kPpSpForSwitch;
  if (h.nal_ref_idc) bits |= dxva::kPpRefPic;
  if (pps.constrained_intra_pred) bits |= dxva::kPpConstrainedIntra;
  if (pps.weighted_pred) bits |= dxva::kPpWeightedPred;
  bits = static_cast<uint16_t>(bits | (pps.weighted_bipred_idc << dxva::kPpBipredShift));
  if (sps.frame_mbs_only) bits |= dxva::kPpFrameMbsOnly;
  if (pps.transform_8x8) bits |= dxva::kPpTransform8x8;
  pp.bit_fields = bits;
  pp.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bit_depth_luma - 8);
  pp.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bit_depth_chroma - 8);
  pp.status_feedback = static_cast<uint32_t>(cur.surface);
  pp.ref_frame_list.fill(dxva::kNoReference);
  // The picture's references are every reference frame in the buffer that has a surface; the
  // first field of the frame being completed lists the field already decoded.
  size_t n = 0;
  for (size_t i = 0; i < dpb_.size() && n < 16; ++i) {
    const auto& f = dpb_[i];
    const uint8_t used = static_cast<uint8_t>((f.ref_short | f.ref_long) & f.fields);
    if (!used || f.surface < 0) continue;
    const bool lt = f.ref_long != 0;
    pp.ref_frame_list[n] = static_cast<uint8_t>(f.surface | (lt ? 0x80 : 0));
    pp.frame_num_list[n] = static_cast<uint16_t>(lt ? f.long_idx : static_cast<int>(f.frame_num));
    pp.used_for_reference |= static_cast<uint32_t>(used) << (2 * n);
    for (int k = 0; k < 2; ++k)
      if ((used >> k) & 1) pp.field_order_cnt_list[n][static_cast<size_t>(k)] = f.poc[k];
    ++n;
  }
  if (!h.field || !h.bottom) pp.curr_field_order_cnt[0] = cur.poc[0];
  if (!h.field || h.bottom) pp.curr_field_order_cnt[1] = cur.poc[1];
  pp.pic_init_qs_minus26 = static_cast<int8_t>(pps.pic_init_qs_minus26);
  pp.chroma_qp_index_offset = static_cast<int8_t>(pps.chroma_qp_index_offset);
  pp.second_chroma_qp_index_offset = static_cast<int8_t>(pps.second_chroma_qp_index_offset);
  pp.pic_init_qp_minus26 = static_cast<int8_t>(pps.pic_init_qp_minus26);
  // The picture's default list sizes: each slice that differs says so in its own header.
  pp.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_default[0] - 1);
  pp.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(pps.num_ref_idx_default[1] - 1);
  pp.frame_num = static_cast<uint16_t>(h.frame_num);
  pp.log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2_max_frame_num - 4);
  pp.pic_order_cnt_type = static_cast<uint8_t>(sps.poc_type);
  pp.log2_max_poc_lsb_minus4 = static_cast<uint8_t>(sps.log2_max_poc_lsb - 4);
  pp.delta_pic_order_always_zero = sps.delta_pic_order_always_zero;
  pp.direct_8x8_inference = sps.direct_8x8_inference;
  pp.entropy_coding_mode = pps.cabac;
  pp.pic_order_present = pps.bottom_field_pic_order_present;
  pp.deblocking_filter_control_present = pps.deblocking_filter_control_present;
  pp.redundant_pic_cnt_present = pps.redundant_pic_cnt_present;
  return pp;
}

HRESULT Host::finish_picture() {
  have_slices_ = false;
  if (drop_picture_ || current_ < 0 || coded_.slices.empty()) return drop_picture_ ? S_FALSE : S_OK;
  const SliceHeader& h = first_;
  const Pps& pps = sets_.pps[static_cast<size_t>(h.pps_id)].front();
  const Sps& sps = sets_.sps[static_cast<size_t>(pps.sps_id)].front();
  const HRESULT hr = submit_(coded_);
  ++submitted_;
  auto& f = dpb_[static_cast<size_t>(current_)];
  const uint8_t field_bit = static_cast<uint8_t>(!h.field ? 3 : h.bottom ? 2 : 1);
  if (FAILED(hr)) {
    // Nothing stands on the surface for this picture: it is neither shown nor referenced.
    f.fields = static_cast<uint8_t>(f.fields & ~field_bit);
    if (!f.fields) {
      dpb_.erase(dpb_.begin() + current_);
      current_ = -1;
    }
    return S_FALSE;
  }
  const bool second = f.fields != 0;
  f.fields |= field_bit;
  if (!trusted_) f.damaged = true;
  if (!second) {
    f.held_for_recovery = recovering_ && !f.damaged;
    const int32_t poc = h.field ? f.poc[h.bottom ? 1 : 0] : f.frame_poc();
    f.output_needed = !recovering_ && !f.damaged && !(hide_below_recovery_ && poc < recovery_poc_);
  } else if (f.damaged) {
    f.output_needed = f.held_for_recovery = false;
  }
  // Marking may drop stores before the current one: its index moves, references to it go stale.
  if (h.nal_ref_idc) mark_current(h, sps);
  prev_frame_num_ = h.frame_num;
  if (h.nal_ref_idc) prev_ref_frame_num_ = prev_mmco5_ ? 0 : h.frame_num;
  bump(false);
  return S_OK;
}

void Host::mark_current(const SliceHeader& h, const Sps& sps) {
  auto& cur = dpb_[static_cast<size_t>(current_)];
  const uint8_t bit = static_cast<uint8_t>(!h.field ? 3 : h.bottom ? 2 : 1);
  prev_mmco5_ = false;
  if (h.idr()) {
    if (h.long_term_reference) {
      cur.ref_long |= bit;
      cur.long_idx = 0;
      max_long_idx_ = 0;
    } else {
      cur.ref_short |= bit;
      max_long_idx_ = -1;
    }
    return;
  }
  const int64_t curr_pic_num = h.field ? 2 * int64_t{h.frame_num} + 1 : h.frame_num;
  auto drop_long_idx = [&](int idx, const FrameStore* keep) {
    for (auto& f : dpb_)
      if (f.ref_long && f.long_idx == idx && &f != keep) f.ref_long = 0;
  };
  bool current_long = false;
  if (h.adaptive_marking) {
    for (const auto& m : h.mmcos) {
      uint8_t field = 0;
      switch (m.op) {
        case 1:
          if (auto* f = find_ref(h, sps, curr_pic_num - (int64_t{m.diff_pic_nums_minus1} + 1), false, field)) f->ref_short &= static_cast<uint8_t>(~field);
          break;
        case 2:
          if (auto* f = find_ref(h, sps, m.long_term_pic_num, true, field)) f->ref_long &= static_cast<uint8_t>(~field);
          break;
        case 3:
          if (auto* f = find_ref(h, sps, curr_pic_num - (int64_t{m.diff_pic_nums_minus1} + 1), false, field)) {
            drop_long_idx(static_cast<int>(m.long_term_frame_idx), f);
            f->ref_short &= static_cast<uint8_t>(~field);
            f->ref_long |= field;
            f->long_idx = static_cast<int>(m.long_term_frame_idx);
          }
          break;
        case 4:
          max_long_idx_ = static_cast<int>(m.max_long_plus1) - 1;
          for (auto& f : dpb_)
            if (f.ref_long && f.long_idx > max_long_idx_) f.ref_long = 0;
          break;
        case 5:
          for (auto& f : dpb_)
            if (&f != &cur) f.ref_short = f.ref_long = 0;
          max_long_idx_ = -1;
          prev_mmco5_ = true;
          checking_ = false;
          break;
        case 6:
          drop_long_idx(static_cast<int>(m.long_term_frame_idx), &cur);
          cur.ref_long |= bit;
          cur.long_idx = static_cast<int>(m.long_term_frame_idx);
          current_long = true;
          break;
        default:
          break;
      }
    }
  } else if (!(h.field && (cur.ref_short || cur.ref_long))) {
    sliding_window(sps);
  }
  if (!current_long) cur.ref_short |= bit;
  if (prev_mmco5_) {
    // The picture restarts the order counts: it shows after everything before it. Output
    // prunes the buffer, so the current store is found again by its index.
    const int32_t temp = h.field ? cur.poc[h.bottom ? 1 : 0] : std::min(cur.poc[0], cur.poc[1]);
    const bool was_waiting = cur.output_needed;
    cur.output_needed = false;
    bump(true);
    auto& c = dpb_[static_cast<size_t>(current_)];
    c.output_needed = was_waiting;
    c.poc[0] -= temp;
    c.poc[1] -= temp;
    c.frame_num = 0;
    prev_poc_msb_ = 0;
    prev_poc_lsb_ = h.field && h.bottom ? 0 : c.poc[0];
    prev_frame_num_offset_ = 0;
  }
  prune();
}

Host::FrameStore* Host::find_ref(const SliceHeader& h, const Sps& sps, int64_t num, bool long_term, uint8_t& field) {
  const int64_t max_fn = int64_t{1} << sps.log2_max_frame_num;
  for (auto& f : dpb_) {
    const uint8_t refs = long_term ? f.ref_long : f.ref_short;
    if (!refs) continue;
    const int64_t base = long_term ? f.long_idx : f.frame_num > h.frame_num ? int64_t{f.frame_num} - max_fn : int64_t{f.frame_num};
    if (!h.field) {
      if (refs == 3 && base == num) {
        field = 3;
        return &f;
      }
      continue;
    }
    const uint8_t same = h.bottom ? 2 : 1, other = h.bottom ? 1 : 2;
    if ((refs & same) && 2 * base + 1 == num) {
      field = same;
      return &f;
    }
    if ((refs & other) && 2 * base == num) {
      field = other;
      return &f;
    }
  }
  return nullptr;
}

// The encoder held every reference this side holds, and possibly older ones this side never
// decoded: short-term pictures before the resumed one in decoding order, and long-term ones.
// Those sort after the known short-term pictures in the initial lists (by picture number for
// P, for B after the known ones on the same side of the current order count, which is above
// theirs), so only the known head of each list can be trusted, and only when every picture in
// the active part of it was decoded here undamaged. Pictures a modification names must be known
// and undamaged too. Field lists take the fields of the frame lists by alternating parity; the
// unknown pictures stand in them as one entry with both fields where they would sort.
bool Host::refs_known(const SliceHeader& h, const Sps& sps) {
  if (h.slice_type == 2 || h.slice_type == 4) return true;
  const bool b = h.slice_type == 1;
  auto sound = [](const FrameStore* f) { return f && f->surface >= 0 && !f->damaged; };
  const int64_t max_fn = int64_t{1} << sps.log2_max_frame_num;
  const int64_t max_pic = h.field ? 2 * max_fn : max_fn;
  const int64_t curr_pic_num = h.field ? 2 * int64_t{h.frame_num} + 1 : h.frame_num;
  for (int l = 0; l < (b ? 2 : 1); ++l) {
    int64_t pred = curr_pic_num;
    for (const auto& c : h.list_changes[l]) {
      uint8_t field = 0;
      const FrameStore* f = nullptr;
      if (c.idc == 0 || c.idc == 1) {
        const int64_t step = int64_t{c.value} + 1;
        pred = c.idc == 0 ? (pred - step < 0 ? pred - step + max_pic : pred - step)
                          : (pred + step >= max_pic ? pred + step - max_pic : pred + step);
        f = find_ref(h, sps, pred > curr_pic_num ? pred - max_pic : pred, false, field);
      } else if (c.idc == 2) {
        f = find_ref(h, sps, c.value, true, field);
      }
      if (!sound(f)) return false;
    }
  }
  auto wrap = [&](const FrameStore& f) { return f.frame_num > h.frame_num ? int64_t{f.frame_num} - max_fn : int64_t{f.frame_num}; };
  // The short-term reference entries this side holds: frames with both fields references for a
  // frame, for a field every frame with a field that is one (the current frame's first field
  // among them), each with the fields that are.
  struct Entry {
    const FrameStore* f;  // null: the pictures never decoded here
    uint8_t fields;
    int32_t poc;
  };
  std::vector<Entry> refs;
  for (size_t i = 0; i < dpb_.size(); ++i) {
    const auto& f = dpb_[i];
    if (!h.field && (static_cast<int>(i) == current_ || f.ref_short != 3)) continue;
    const uint8_t fields = h.field ? f.ref_short : uint8_t{3};
    if (!fields) continue;
    const int32_t poc = fields == 3 ? std::min(f.poc[0], f.poc[1]) : f.poc[fields == 2 ? 1 : 0];
    refs.push_back({&f, fields, poc});
  }
  const Entry unknown{nullptr, 3, 0};
  auto head_sound = [&](const std::vector<const FrameStore*>& list, int active) {
    if (active > static_cast<int>(list.size())) return false;
    for (int i = 0; i < active; ++i)
      if (!sound(list[static_cast<size_t>(i)])) return false;
    return true;
  };
  // A frame list as it stands for a frame, or its fields for a field: same parity first, then
  // alternating while both parities have fields left, then the rest of the one that has.
  auto pictures = [&](const std::vector<Entry>& frames) {
    std::vector<const FrameStore*> out;
    if (!h.field) {
      for (const auto& e : frames) out.push_back(e.f);
      return out;
    }
    const uint8_t parity[2] = {static_cast<uint8_t>(h.bottom ? 2 : 1), static_cast<uint8_t>(h.bottom ? 1 : 2)};
    size_t next[2] = {0, 0};
    auto left = [&](int k) {
      while (next[k] < frames.size() && !(frames[next[k]].fields & parity[k])) ++next[k];
      return next[k] < frames.size();
    };
    for (int want = 0;;) {
      const bool here = left(want);
      if (!here && !left(want ^ 1)) break;
      const int k = here ? want : want ^ 1;
      out.push_back(frames[next[k]++].f);
      if (here) want ^= 1;
    }
    return out;
  };
  if (!b) {
    std::sort(refs.begin(), refs.end(), [&](const Entry& x, const Entry& y) { return wrap(*x.f) > wrap(*y.f); });
    refs.push_back(unknown);
    return head_sound(pictures(refs), h.num_ref_idx[0]);
  }
  const auto& cur = dpb_[static_cast<size_t>(current_)];
  const int32_t poc = h.field ? cur.poc[h.bottom ? 1 : 0] : cur.frame_poc();
  std::vector<Entry> before, after;
  for (const auto& e : refs) ((h.field ? e.poc <= poc : e.poc < poc) ? before : after).push_back(e);
  std::sort(before.begin(), before.end(), [](const Entry& x, const Entry& y) { return x.poc > y.poc; });
  std::sort(after.begin(), after.end(), [](const Entry& x, const Entry& y) { return x.poc < y.poc; });
  if (!h.field) {
    std::vector<const FrameStore*> list0 = pictures(before), list1 = pictures(after);
    list1.insert(list1.end(), list0.begin(), list0.end());
    // With nothing after the current picture the encoder's list 1 may equal its list 0 and have
    // its first two entries swapped: then only a head of two or more known ones stays known.
    if (after.empty() && list1.size() < 2) list1.clear();
    return head_sound(list0, h.num_ref_idx[0]) && head_sound(list1, h.num_ref_idx[1]);
  }
  // The unknown pictures sort below every known one: last among those before the current field.
  std::vector<Entry> frames0 = before, frames1 = after;
  frames0.push_back(unknown);
  frames0.insert(frames0.end(), after.begin(), after.end());
  frames1.insert(frames1.end(), before.begin(), before.end());
  frames1.push_back(unknown);
  const auto list0 = pictures(frames0);
  auto list1 = pictures(frames1);
  // Nothing after the current field: list 1 is list 0 with its first two entries swapped (the
  // unknown entry keeps the swap on the safe side where the encoder's list may be shorter).
  if (after.empty() && list1.size() >= 2) std::swap(list1[0], list1[1]);
  return head_sound(list0, h.num_ref_idx[0]) && head_sound(list1, h.num_ref_idx[1]);
}

int Host::free_surface() {
  uint32_t used = 0;
  for (const auto& f : dpb_)
    if (f.surface >= 0) used |= 1u << f.surface;
  for (int s = 0; s < surfaces_; ++s)
    if (!((used >> s) & 1)) return s;
  return -1;
}

bool Host::output_one() {
  // A first field waiting for its second one does not leave yet.
  const int half = current_ >= 0 && dpb_[static_cast<size_t>(current_)].field_coded &&
                           dpb_[static_cast<size_t>(current_)].fields != 3
                       ? current_
                       : -1;
  int best = -1;
  for (size_t i = 0; i < dpb_.size(); ++i)
    if (dpb_[i].output_needed && static_cast<int>(i) != half &&
        (best < 0 || dpb_[i].frame_poc() < dpb_[static_cast<size_t>(best)].frame_poc()))
      best = static_cast<int>(i);
  if (best < 0) return false;
  auto& f = dpb_[static_cast<size_t>(best)];
  f.output_needed = false;
  OutputPicture o;
  o.surface = static_cast<uint32_t>(f.surface);
  o.has_time = f.has_time;
  o.time = f.time;
  o.poc = f.frame_poc();
  o.top_field_first = f.fields != 3 || f.poc[0] <= f.poc[1];
  o.progressive = !f.field_coded;
  o.width = f.width;
  o.height = f.height;
  o.crop_left = f.crop_left;
  o.crop_top = f.crop_top;
  output_(o);
  prune();
  return true;
}

void Host::prune() {
  for (size_t i = dpb_.size(); i-- > 0;) {
    const auto& f = dpb_[i];
    if (f.ref_short || f.ref_long || f.output_needed || f.held_for_recovery || static_cast<int>(i) == current_) continue;
    dpb_.erase(dpb_.begin() + static_cast<ptrdiff_t>(i));
    if (current_ > static_cast<int>(i)) --current_;
  }
}

void Host::bump(bool all) {
  int reorder = 16;
  for (const auto& v : sets_.sps)
    if (!v.empty() && v.front().max_num_reorder_frames >= 0) reorder = v.front().max_num_reorder_frames;
  reorder = std::min(reorder, surfaces_ - 1);
  for (;;) {
    int waiting = 0;
    for (const auto& f : dpb_)
      if (f.output_needed) ++waiting;
    if (waiting == 0 || (!all && waiting <= reorder)) break;
    if (!output_one()) break;
  }
}

void Host::drain() {
  if (have_slices_) finish_picture();
  current_ = -1;
  bump(true);
}

void Host::flush() {
  dpb_.clear();
  current_ = -1;
  have_slices_ = false;
  drop_picture_ = false;
  waiting_idr_ = true;
  leading_ = false;
  recovery_cnt_ = -1;
  recovering_ = false;
  hide_below_recovery_ = false;
  checking_ = false;
  trusted_ = true;
  max_long_idx_ = -1;
  prev_poc_msb_ = prev_poc_lsb_ = 0;
  prev_frame_num_ = prev_ref_frame_num_ = 0;
  prev_frame_num_offset_ = 0;
  prev_mmco5_ = false;
}

}  // namespace vantra::h264host

namespace vantra::h264host {

void AccessUnitSplitter::write(std::span<const uint8_t> data, bool has_time, int64_t time) {
  if (has_time) {
    times_.push_back({base_ + buf_.size(), time});
    if (times_.size() > 256) times_.erase(times_.begin());
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  if (buf_.size() > kMaxUnitBytes + 4) {
    // No unit boundary within the bound: the bytes are dropped with their times and the
    // splitter waits for the next unit.
    ++dropped_;
    base_ += buf_.size();
    buf_.clear();
    scan_ = 0;
    had_slice_ = false;
    skipping_ = true;
    times_.clear();
  }
}

bool AccessUnitSplitter::take(size_t end, Unit& out) {
  out.data.assign(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(end));
  out.has_time = false;
  const uint64_t first = base_;
  // The time of the piece that brought the unit's first byte.
  for (size_t i = 0; i < times_.size(); ++i)
    if (times_[i].at >= first && times_[i].at < first + end) {
      out.has_time = true;
      out.time = times_[i].time;
      break;
    }
  std::erase_if(times_, [&](const Time& t) { return t.at < first + end; });
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(end));
  base_ += end;
  scan_ = 0;
  had_slice_ = false;
  const bool skipped = skipping_;
  skipping_ = false;
  return !skipped && !out.data.empty();
}

bool AccessUnitSplitter::next(Unit& out) {
  for (;;) {
    bool cut = false;
    size_t at = scan_;
    for (; at + 4 < buf_.size(); ++at) {
      if (buf_[at] != 0 || buf_[at + 1] != 0 || buf_[at + 2] != 1) continue;
      const uint8_t type = buf_[at + 3] & 0x1F;
      const bool slice = type == 1 || type == 5;
      const bool first_mb0 = slice && (buf_[at + 4] & 0x80);
      // After a dropped unit, the first unit start ends the dropped unit's tail.
      if ((had_slice_ || skipping_) && (type == 9 || type == 7 || type == 8 || type == 6 || first_mb0)) {
        cut = true;
        break;
      }
      had_slice_ = had_slice_ || slice;
    }
    if (!cut) {
      scan_ = at;
      return false;
    }
    // A zero byte before the start code belongs to the next unit's four-byte start code.
    const size_t end = at > 0 && buf_[at - 1] == 0 ? at - 1 : at;
    if (take(end, out)) return true;
  }
}

bool AccessUnitSplitter::finish(Unit& out) {
  if (buf_.empty()) return false;
  return take(buf_.size(), out);
}

void AccessUnitSplitter::reset() {
  buf_.clear();
  times_.clear();
  scan_ = 0;
  had_slice_ = false;
  skipping_ = false;
}

}  // namespace vantra::h264host
