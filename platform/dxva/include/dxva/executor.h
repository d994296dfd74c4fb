// The executor of the software accelerator: rebuilds the surface a picture-parameter record
// names from macroblock-control records and their host residual blocks or off-host
// coefficients (transformed here with the reference inverse DCT), with MPEG-2 motion
// compensation (frame, field and dual-prime prediction in frame pictures; field, 16x8 and
// dual-prime prediction in field pictures) and a clipped residual add.
//
// Everything it is handed is checked before a sample is written: a buffer that is too short,
// a surface index out of range, a reference naming the surface being decoded, a macroblock
// address past the picture or residual data past the buffer refuses the whole call with
// E_INVALIDARG and leaves every surface as it was. Vectors pointing outside the reference
// read its edge samples.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dxva/surface.h"
#include "win/types.h"

namespace vantra::dxva {

constexpr uint16_t kNoPicture = 0xFFFF;

// Picture structures.
constexpr uint8_t kTopField = 1, kBottomField = 2, kFramePicture = 3;

// The 44-byte picture-parameter record (little-endian), with the fields MPEG-2 uses.
struct PictureParameters {
  static constexpr size_t kSize = 44;

  uint16_t decoded = 0;  // surface to rebuild
  uint16_t forward = kNoPicture;
  uint16_t backward = kNoPicture;
  uint16_t width_mb_minus1 = 0;   // picture width in macroblocks - 1
  uint16_t height_mb_minus1 = 0;  // frame height in macroblocks - 1 (also for field pictures)
  uint8_t structure = kFramePicture;
  uint8_t second_field = 0;
  uint8_t intra = 0;              // I picture: intra records are the 16-byte form, blocks 8-bit
  uint8_t backward_prediction = 0;  // B picture
  uint8_t chroma_format = 1;      // 4:2:0
  uint8_t scan_fixed = 1;
  uint8_t scan_method = 3;        // host inverse scan
  uint8_t spatial_resid8 = 0;     // every residual block is 8-bit
  uint16_t bitstream_fcodes = 0xFFFF;

  std::array<uint8_t, kSize> serialize() const;
  // False when the record is short.
  static bool parse(std::span<const uint8_t> data, PictureParameters& out);
};

// Macroblock-control record: 16 bytes for intra macroblocks of I pictures, else 32 (followed by
// four motion vectors {int16 horizontal, int16 vertical} in half-sample units).
constexpr size_t kMbControlIntraSize = 16, kMbControlSize = 32;

// wMBtype bits.
constexpr uint16_t kMbIntra = 0x0001, kMbForward = 0x0002, kMbBackward = 0x0004, kMbFieldResidual = 0x0020,
                   kMbHostResidual = 0x0400;
constexpr int kMbScanShift = 6, kMbMotionShift = 8, kMbFieldSelectShift = 12;
// Motion types: in frame pictures 1 field, 2 frame, 3 dual prime; in field pictures 1 field,
// 2 16x8, 3 dual prime. Vectors 0..3: forward first, backward first, forward second, backward
// second. For dual prime, vectors 0 and 2 are the same-parity vector; 1 and 3 the derived
// opposite-parity vectors (for the top and the bottom field) with their vertical doubled.
constexpr int kMotionField = 1, kMotionFrame = 2, kMotion16x8 = 2, kMotionDualPrime = 3;

// The parts of the locked configuration the executor reads.
struct ExecutorConfig {
  bool intra_unsigned = false;  // intra samples come as 0..255, not relative to 128
  // Off-host coefficients (records without kMbHostResidual, bNumCoef[6] at bytes 10-15) come in
  // four-grouped records (4 run bytes, then 4 int16 values, the coefficients in reverse slot
  // order) or else as single {uint16 index * 2 + end of block, int16 value} entries. Positions
  // follow the macroblock's scan (0 zigzag, 1 alternate, 3 raster): runs accumulate along it;
  // a single entry's index is the raster position with scan 3, else the run.
  bool four_grouped = false;
};

class Executor {
 public:
  Executor(std::span<Surface> surfaces, ExecutorConfig config) : surfaces_(surfaces), config_(config) {}

  // Decodes `mb_count` records of `control` into the picture `pp` names. Residual offsets are
  // counted from the start of `residual`.
  HRESULT execute(const PictureParameters& pp, std::span<const uint8_t> control, std::span<const uint8_t> residual,
                  uint32_t mb_count);

 private:
  std::span<Surface> surfaces_;
  ExecutorConfig config_;
};

}  // namespace vantra::dxva
