// The software accelerator's decoding service as a decoder talks to it: configuration probe
// and lock, the compressed buffers (picture parameters, macroblock control, residual), the
// frame bracket and Execute, which runs the executor on the named surface. The pin fronts
// wrap this object.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "dxva/executor.h"
#include "dxva/h264.h"
#include "dxva/surface.h"
#include "win/types.h"

namespace vantra::dxva {

// Compressed buffer types.
constexpr uint32_t kBufferPictureParameters = 1, kBufferMacroblockControl = 2, kBufferResidual = 3;

// Execute functions.
constexpr uint32_t kExecutePictureDecoding = 0x01000000;
constexpr uint32_t kProbeQuery = 0xFFFFF101, kLockQuery = 0xFFFFF501;
constexpr uint32_t kProbeAccepted = 0xFFFFF801;  // reply: the query echoed
constexpr uint32_t kProbeAlternative = 0xFFFFFB01;  // reply: refused, an accepted one offered

// One buffer handed to Execute (16 bytes on the wire).
struct BufferInfo {
  uint32_t type, index, offset, size;
};

// The 40-byte description of a buffer in Execute's private input.
struct BufferDescription {
  static constexpr size_t kSize = 40;
  uint32_t type = 0, index = 0, offset = 0, size = 0, first_mb = 0, mb_count = 0;
  void write(uint8_t* dst) const;
  static bool read(std::span<const uint8_t> src, BufferDescription& out);
};

// The 76-byte picture-decoding configuration: function, reserved words, three encryption
// GUIDs, then twelve flag bytes in this order.
struct DecodeConfig {
  static constexpr size_t kSize = 76;
  enum Flag {
    BitstreamRaw,
    MBcontrolRasterOrder,
    ResidDiffHost,
    SpatialResid8,
    Resid8Subtraction,
    SpatialHost8or9Clipping,
    SpatialResidInterleaved,
    IntraResidUnsigned,
    ResidDiffAccelerator,
    HostInverseScan,
    SpecificIDCT,
    FourGroupedCoefs,
  };
  uint32_t function = kProbeQuery;
  std::array<uint8_t, 12> flags{};

  std::array<uint8_t, kSize> serialize() const;
  static bool parse(std::span<const uint8_t> data, DecodeConfig& out);
};

// The nine MPEG-2 configurations decoders probe, in their order.
std::array<uint8_t, 12> Mpeg2ConfigRow(int row);
// The one H.264 configuration: short slices (bitstream form 2) decoded by the accelerator.
std::array<uint8_t, 12> H264ConfigRow();

// What the accelerator decodes. MPEG-2 takes macroblock control and residual buffers (types
// 2 and 3); H.264 takes picture parameters, scaling lists, short slice control and the
// bitstream (types 1, 5, 6 and 7), the control and bitstream buffers `pairs` of each.
enum class AcceleratorCodec { Mpeg2, H264 };

class H264Engine;

struct AcceleratorSettings {
  AcceleratorCodec codec = AcceleratorCodec::Mpeg2;
  SurfaceFormat format = SurfaceFormat::NV12;
  int width = 720, height = 576;
  int surfaces = 5;
  int pairs = 4;                  // macroblock-control and residual buffers of each
  size_t control_bytes = 64 * 1024;   // macroblock control, or H.264 slice control
  size_t residual_bytes = 1024 * 1024;  // residual, or H.264 bitstream
  // The configuration rows answered as accepted: 0, 1, 3 (host residual) and 6, 7, 8
  // (coefficients). Rows 2, 4 and 5 would cut non-intra residuals to 8 bits.
  std::vector<int> accepted_rows = {0, 1, 3, 6, 7, 8};
  // Decode on a worker thread: Execute returns once the work is queued, the buffers it reads
  // answer E_PENDING until it is done, and EndFrame waits for the frame's work.
  bool worker = false;
};

class Accelerator {
 public:
  explicit Accelerator(AcceleratorSettings settings);
  ~Accelerator();
  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;

  const AcceleratorSettings& settings() const { return settings_; }
  std::span<Surface> surfaces() { return surfaces_; }
  const std::optional<DecodeConfig>& locked() const { return locked_; }

  HRESULT BeginFrame(uint32_t surface);
  HRESULT EndFrame(uint32_t surface);
  // The writable memory of a compressed buffer; E_INVALIDARG for an unknown type or index,
  // E_PENDING while queued work still reads it.
  HRESULT GetBuffer(uint32_t type, uint32_t index, std::span<uint8_t>* out);
  HRESULT ReleaseBuffer(uint32_t type, uint32_t index);
  // E_PENDING while queued work still reads the buffer, else S_OK.
  HRESULT QueryRenderStatus(uint32_t type, uint32_t index);
  // How long EndFrame waits for the frame's queued work.
  static constexpr uint32_t kEndFrameWaitMs = 10000;
  HRESULT Execute(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const BufferInfo> buffers);

 private:
  HRESULT configure(uint32_t function, std::span<const uint8_t> in, std::span<uint8_t> out);
  HRESULT decode(std::span<const uint8_t> in);
  HRESULT decode_h264(std::span<const uint8_t> in);
  // Reads the i-th buffer description of Execute's input and the data it names inside its
  // buffer; false when either does not fit.
  bool described(std::span<const uint8_t> in, size_t i, BufferDescription& d, std::span<const uint8_t>& data);
  std::vector<uint8_t>* buffer(uint32_t type, uint32_t index);
  bool busy(uint32_t type, uint32_t index);
  ExecutorConfig ex_config() const;
  void run_worker();

  // Work for the worker: one control/residual pair of the current picture.
  struct Job {
    PictureParameters pp;
    ExecutorConfig config;
    BufferDescription control, residual;
  };

  AcceleratorSettings settings_;
  std::vector<Surface> surfaces_;
  std::vector<uint8_t> picture_;
  std::vector<std::vector<uint8_t>> control_, residual_;
  std::optional<DecodeConfig> locked_;
  std::optional<uint32_t> frame_;  // surface between BeginFrame and EndFrame
  std::optional<PictureParameters> params_;

  // H.264: the picture's parameters, scaling lists and slices gathered until EndFrame.
  std::unique_ptr<H264Engine> h264_;
  std::vector<uint8_t> qmatrix_;
  std::optional<PicParamsH264> h264_params_;
  std::optional<QmatrixH264> h264_qmatrix_;
  std::vector<SliceShort> pending_slices_;
  std::vector<uint8_t> h264_slices_;
  // Bound on one picture's slice data.
  static constexpr size_t kMaxPictureBytes = 16u << 20;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  HRESULT frame_result_ = S_OK;  // first failure of the frame's queued work
  std::thread worker_;
};

}  // namespace vantra::dxva
