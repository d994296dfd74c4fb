// Packs the decoded macroblocks of an MPEG-2 picture into an accelerator's compressed buffers:
// one macroblock-control record per macroblock (skipped ones included) and the residual data,
// as inverse-quantised coefficients (off-host inverse transform) or as spatial samples the host
// transformed (host residual). Buffers are used in pairs (control, residual) of one index; a
// pair is executed when the room for the next macroblock runs out, and every pair holding data
// at the end of the picture.
//
// One packer belongs to one decoder instance; nothing here is shared between instances.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dxva/accelerator.h"
#include "dxvakit/blocks.h"
#include "win/types.h"

namespace vantra::dxvakit {

using dxva::BufferDescription;
using dxva::BufferInfo;
using dxva::kBufferMacroblockControl;
using dxva::kBufferPictureParameters;
using dxva::kBufferResidual;
using dxva::kExecutePictureDecoding;

// What the packer needs of the accelerator connection; the picture cycle adapts its DXVA front.
class BufferSink {
 public:
  virtual ~BufferSink() = default;
  // Number of buffer indices (pairs).
  virtual int pairs() const = 0;
  // The locked memory of buffer `type` (2 or 3) at `index`; its size is the capacity.
  virtual std::span<uint8_t> buffer(uint32_t type, int index) = 0;
  // Releases and locks again both buffers of `index` (a single pair is reused this way).
  virtual HRESULT relock(int index) = 0;
  // E_PENDING while the accelerator still reads the buffer.
  virtual HRESULT query_render_status(uint32_t type, int index) = 0;
  virtual HRESULT execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                          std::span<const BufferInfo> buffers) = 0;
};

// The flags of the locked configuration that change the packing.
struct PackConfig {
  bool resid_diff_accelerator = false;  // off-host inverse transform: send coefficients
  bool host_inverse_scan = true;
  bool four_grouped = false;
  bool spatial_resid8 = false;
  bool intra_resid_unsigned = false;
};

// Macroblock-type bits of the parser (ISO/IEC 13818-2 macroblock_type).
constexpr int kTypeIntra = 0x01, kTypePattern = 0x02, kTypeBackward = 0x04, kTypeForward = 0x08, kTypeQuant = 0x10;

// The macroblock being packed, filled by the parser.
struct MbState {
  int address = 0;   // within the picture (field pictures: the field)
  int type = 0;      // kType* bits
  int motion_type = 0;  // 1, 2 or 3
  int dct_type = 0;
  int field_select[4] = {};  // forward first, backward first, forward second, backward second
  int vectors[4][2] = {};    // the same order; half-sample units
  int dual_prime[2][2] = {};  // derived vectors of dual prime (one in field pictures)
  int cbp = 0;               // bit 5 = block 0 ... bit 0 = block 5; 63 for intra
  int coef_count[6] = {};
  int scan_method = 0;       // alternate_scan, or 3 with host inverse scan
  bool intra_picture = false;  // intra macroblock of an I picture
};

class Packer {
 public:
  // Room kept for one macroblock.
  static constexpr size_t kControlReserve = 64;
  size_t residual_reserve() const;

  Packer(BufferSink& sink, PackConfig config);

  // At picture start: every record empty, the current index kept.
  void ResetBufferRecords();
  // Before every macroblock address, skipped ones included: makes room for the macroblock
  // (executing the current pair when it is short of room and moving to the next, whose earlier
  // Execute is awaited for a bounded time) and marks the residual offset of the macroblock.
  // 0, or a failure (the slice decoder then drops the rest of the slice).
  HRESULT ReserveMbSpace(size_t control_bytes, size_t residual_bytes);

  // Of the state, these read only `intra_picture`.
  void PackIntraBlock(const BlockCoef* list, int n, const MbState& s);
  void PackInterBlock(const BlockCoef* list, int n, const MbState& s);
  void WriteIntraMbControl(const MbState& s);
  void WriteInterMbControl(MbState& s);
  void WriteSkippedMbControl(MbState& s);

  // At picture end: executes every pair holding data; 0 or E_FAIL.
  HRESULT FlushBufferPairs();
  HRESULT ExecuteBufferPair(int index);

  int current() const { return current_; }

 private:
  struct Record {
    size_t used = 0;
    bool full = false;
    uint32_t first_mb = 0, mb_count = 0;
  };
  Record& ctl(int i) { return records_[static_cast<size_t>(2 * i)]; }
  Record& res(int i) { return records_[static_cast<size_t>(2 * i + 1)]; }
  void reset(int index);
  bool wait_idle(int index);
  // The next `bytes` of the current pair's buffer of `type`; null (and the picture marked as
  // overflowed) when they do not fit. Inline: it runs for every block and record.
  uint8_t* append(uint32_t type, size_t bytes) {
    Record& rec = type == kBufferMacroblockControl ? ctl(current_) : res(current_);
    std::span<uint8_t> buf = room(type);
    if (bytes > buf.size() || rec.used > buf.size() - bytes) {
      overflow_ = true;
      return nullptr;
    }
    uint8_t* p = buf.data() + rec.used;
    rec.used += bytes;
    return p;
  }
  // The current pair's buffer of `type`, asked of the sink once while the pair stays locked
  // (the sink is asked again after an execute, a relock or a reset, and while it has none).
  std::span<uint8_t> room(uint32_t type) {
    if (!room_known_) ask_room();
    return room_[type == kBufferMacroblockControl ? 0 : 1];
  }
  void ask_room();
  void forget_room() { room_known_ = false; }
  void pack_block(const BlockCoef* list, int n, const MbState& s, bool intra);
  void write_control(const MbState& s, bool short_form, uint16_t type, int pattern, const int* counts);

  BufferSink& sink_;
  PackConfig config_;
  std::vector<Record> records_;
  int current_ = 0;
  size_t residual_offset_ = 0;
  bool overflow_ = false;  // a write found no room: the picture fails at the flush
  std::span<uint8_t> room_[2];  // control, residual of the current pair
  bool room_known_ = false;
};

}  // namespace vantra::dxvakit
