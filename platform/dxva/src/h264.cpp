/*
 * Converts picture parameters, scaling lists and short slice records between structs and packed
 * little-endian bytes. Picture parameters go through one shared field walk, run with a writing or
 * a reading cursor, so both directions keep the same layout. Slice records use the same cursors
 * directly, while scaling lists are copied as plain bytes. The cursors do no bounds checks, so the
 * parsing functions test the input size before they touch it.
 */
#include "dxva/h264.h"

#include <algorithm>
#include <cstring>

namespace vantra::dxva {

namespace {

// Little-endian field access at a running offset; the same walk writes and reads a record.
struct Writer {
  uint8_t* w;
  size_t at = 0;
  template <typename T>
  void field(const T& v) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type keeps the bit pattern of negative values: an int32_t of -2
    // is written as FE FF FF FF.
    const U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) w[at + i] = static_cast<uint8_t>(u >> (8 * i));
    at += sizeof(T);
  }
  template <typename T, size_t N>
  void field(const std::array<T, N>& a) {
    for (const auto& v : a) field(v);
  }
};

struct Reader {
  const uint8_t* r;
  size_t at = 0;
  template <typename T>
  void field(T& v) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // The first byte is the lowest: 34 12 read into a 16-bit field gives 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(r[at + i]) << (8 * i));
    v = static_cast<T>(u);
    at += sizeof(T);
  }
  template <typename T, size_t N>
  void field(std::array<T, N>& a) {
    for (auto& v : a) field(v);
  }
};

// Rec is deduced const when serializing and mutable when parsing. The order of the calls is the
// byte layout, so moving, adding or resizing a field shifts everything after it in both
// directions.
template <typename Rec, typename Cursor>
void walk(Rec& p, Cursor& c) {
  c.field(p.width_mbs_minus1);
  c.field(p.height_mbs_minus1);
  c.field(p.curr_pic);
  c.field(p.num_ref_frames);
  c.field(p.bit_fields);
  c.field(p.bit_depth_luma_minus8);
  c.field(p.bit_depth_chroma_minus8);
  c.field(p.reserved16);
  c.field(p.status_feedback);
  c.field(p.ref_frame_list);
  c.field(p.curr_field_order_cnt);
  for (auto& e : p.field_order_cnt_list) c.field(e);
  c.field(p.pic_init_qs_minus26);
  c.field(p.chroma_qp_index_offset);
  c.field(p.second_chroma_qp_index_offset);
  c.field(p.continuation);
  c.field(p.pic_init_qp_minus26);
  c.field(p.num_ref_idx_l0_active_minus1);
  c.field(p.num_ref_idx_l1_active_minus1);
  // Writing leaves this byte at the buffer's initial zero; reading ignores its value.
  c.at += 1;  // Reserved8BitsA
  c.field(p.frame_num_list);
  c.field(p.used_for_reference);
  c.field(p.non_existing);
  c.field(p.frame_num);
  c.field(p.log2_max_frame_num_minus4);
  c.field(p.pic_order_cnt_type);
  c.field(p.log2_max_poc_lsb_minus4);
  c.field(p.delta_pic_order_always_zero);
  c.field(p.direct_8x8_inference);
  c.field(p.entropy_coding_mode);
  c.field(p.pic_order_present);
  c.field(p.num_slice_groups_minus1);
  c.field(p.slice_group_map_type);
  c.field(p.deblocking_filter_control_present);
  c.field(p.redundant_pic_cnt_present);
  // Reserved8BitsB, slice_group_change_rate_minus1 and the slice group map stay zero.
}

}  // namespace

std::array<uint8_t, PicParamsH264::kSize> PicParamsH264::serialize() const {
  // Zero-filled because the walk skips a reserved byte and stops before the record's tail.
  std::array<uint8_t, kSize> b{};
  Writer c{b.data()};
  walk(*this, c);
  return b;
}

bool PicParamsH264::parse(std::span<const uint8_t> data, PicParamsH264& out) {
  // Short input leaves out untouched; bytes beyond kSize are ignored.
  if (data.size() < kSize) return false;
  Reader c{data.data()};
  walk(out, c);
  return true;
}

std::array<uint8_t, QmatrixH264::kSize> QmatrixH264::serialize() const {
  std::array<uint8_t, kSize> b{};
  uint8_t* o = b.data();
  // The output pointer carries on from list to list, so the 8x8 lists follow the 4x4 ones without
  // a gap.
  for (const auto& l : list4x4) o = std::copy(l.begin(), l.end(), o);
  for (const auto& l : list8x8) o = std::copy(l.begin(), l.end(), o);
  return b;
}

bool QmatrixH264::parse(std::span<const uint8_t> data, QmatrixH264& out) {
  if (data.size() < kSize) return false;
  const uint8_t* i = data.data();
  for (auto& l : out.list4x4) {
    std::copy(i, i + l.size(), l.begin());
    i += l.size();
  }
  for (auto& l : out.list8x8) {
    std::copy(i, i + l.size(), l.begin());
    i += l.size();
  }
  return true;
}

// No size is passed, so dst must have room for all three fields.
void SliceShort::write(uint8_t* dst) const {
  Writer c{dst};
  c.field(location);
  c.field(bytes);
  c.field(bad_slice_chopping);
}

bool SliceShort::read(std::span<const uint8_t> src, SliceShort& out) {
  if (src.size() < kSize) return false;
  Reader c{src.data()};
  c.field(out.location);
  c.field(out.bytes);
  c.field(out.bad_slice_chopping);
  return true;
}

}  // namespace vantra::dxva
