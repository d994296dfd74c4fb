// OskaVcap's video streams and the DMA engine that feeds them. The engine keeps one master
// program in the DMA common buffer: a start block, then six program slots (VBI and video of
// the odd field, the odd field's end, VBI and video of the even field, the even field's end)
// chained by their closing jumps over the slots that run, so the chip runs field after field
// and raises its RISC interrupt after each field's data; the interrupt routine masks the chip
// and the DPC retires the slots that ran (by the RISC status, which every interrupting jump
// counts on) and refills them from the streams' queues. The streams (capture, preview, the
// VBI pin and the analog input) check and intersect formats, choose a channel per format (one
// field, both fields of a frame), build each buffer's programs as it arrives and complete the
// buffers with their frame information.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "drvcommon/frame_info.h"
#include "ks/streamclass.h"
#include "vcapbt/scaler.h"

namespace vcapbt {

struct CaptureAdapter;
struct StreamExt;

constexpr ULONG kStreams = 4;

// Channel modes: field mode on field 1 or 2, both fields of a frame in one buffer, one field
// per buffer.
enum ChannelMode : uint32_t { kModeField1 = 1, kModeField2 = 2, kModeFrame = 3, kModeFieldPerBuffer = 4 };

// What a stream keeps of its accepted format.
struct FormatRecord {
  enum Kind : uint32_t { VideoInfo = 1, VideoInfo2 = 2, Vbi = 3, Analog = 4 };
  Kind kind = VideoInfo;
  int32_t width = 0, height = 0;  // a negative height is a top-down bitmap
  uint32_t bits = 0, compression = 0, image = 0, interlace = 0;
  int64_t interval = 0;
  Rect target;
  // VBI: the format's VBI information (a KS VBI information header, 44 bytes) and what the
  // channel captures of it.
  uint8_t vbiInfo[44] = {};
  uint32_t vbiStandard = 0, vbiSamples = 0, vbiLines = 0;
};

// The per-field registers a stream's channel programs, and its state (0 created, 1 opened,
// 2 prepared, 3 running).
struct StreamChannel {
  StreamChannel(cx88::RegisterSpace* r, uint32_t m, ULONG s, const FormatRecord& f, uint32_t formatCode);
  // Programs the scalers and colours for the decoder's format code (an even-field channel also
  // the odd field's when `oddFree`: no channel has the odd field); false when a field refuses
  // its target.
  bool Prepare(uint32_t formatCode, bool oddFree = false);
  void Start();
  void Stop();
  uint32_t mode;
  ULONG stream;
  uint32_t state = 1;
  FormatRecord format;
  int32_t lines;        // the stored height with its sign
  uint32_t pixels;      // per line
  uint32_t stride;      // bytes per bitmap line, whole 32-bit words
  FieldOutput odd, even;
  VbiWindow vbiOdd, vbiEven;  // the VBI channel's
  bool vbi;
  bool vbiChanged = true;  // the next VBI buffer carries the VBI information and tuner record
};

// What a buffer's programs are built from besides its pages: the channel's picture layout.
struct ProgramLayout {
  uint32_t lines = 0, pixels = 0, compression = 0, bits = 0, stride = 0;
  bool topDown = false, frame = false;
  bool operator==(const ProgramLayout&) const = default;
};

// A buffer's programs (program 2 only in frame mode), kept in the request's extension, with
// the pages and layout they were built for.
struct BufferPrograms {
  std::vector<uint32_t> program[2];
  std::vector<KSSCATTER_GATHER> pages;
  ProgramLayout layout;
};
struct RequestExt {
  BufferPrograms* programs;
  ULONG index;
};

// The six program slots of the master program.
struct ProgramSlot {
  bool running = false, irq = false;
  LONG key = -1;  // the stream index owning the slot
  StreamExt* stream = nullptr;
  PHW_STREAM_REQUEST_BLOCK buffer = nullptr;
  uint8_t* virt = nullptr;
  uint32_t phys = 0, capacity = 0;
  uint32_t jumpTarget = 0;
  uint32_t end = 0;  // bytes from the slot's start to its closing jump
};

// The Bt878's DMA processor as the streams use it; called under the adapter's DMA lock.
class DmaEngine {
 public:
  static constexpr int kSlots = 6;
  DmaEngine(cx88::RegisterSpace* regs, uint8_t* virt, uint32_t phys);
  // Claims the slots stream `index` needs in `mode` (VBI on stream 2); false when one is
  // another stream's. A null stream gives the stream's slots up.
  bool Register(ULONG index, uint32_t mode, StreamExt* s);
  void Enable(ULONG key, bool on);
  // Links the master program for the running slots and starts the processor; false (and
  // stopped) when no slot runs.
  bool Start();
  // Stops the processor, gives the stream's slot buffers back to its queue and restarts for
  // the others.
  void StopStream(ULONG index);
  // The interrupt: true when it is the chip's; `dpc` when the DPC is to be queued.
  bool Interrupt(bool dpcPending, bool* dpc);
  // The DPC's work: retires the slots that ran and refills them; the buffers to complete
  // (with their field bits) are handed back in `done`.
  struct Done {
    StreamExt* stream;
    PHW_STREAM_REQUEST_BLOCK srb;
    ULONG field;
  };
  void Service(std::vector<Done>& done);
  void RestoreMask();
  // The capture stream's frame-rate decimation: 525-line standards (`thirty`) at up to 30
  // frames a second, the others at up to 25; frame mode counts fields.
  void SetFrameRate(bool thirty, bool frameMode, int64_t interval);
  const ProgramSlot& slot(int i) const { return slots_[i]; }

 private:
  bool link();
  // Starts the processor on the linked program with the interrupts it serves.
  void run();
  void write_jump(int i);
  void load(int i, PHW_STREAM_REQUEST_BLOCK srb, int program);
  void empty(int i);
  void release(int i);
  bool keep_frame();
  cx88::RegisterSpace* r_;
  uint8_t* virt_;
  uint32_t phys_;
  ProgramSlot slots_[kSlots];
  int order_[kSlots] = {};
  int orderCount_ = 0, orderPos_ = 0;
  int32_t lastStatus_ = -1;
  bool thirty_ = true, frameMode_ = false;
  uint32_t mask_ = 0xFFFFFFFC;
  int32_t counter_ = -1;
};

// The frames-per-second mask of the capture stream.
uint32_t decimation_mask(bool thirty, int64_t interval);

// Per open stream.
struct StreamExt {
  CaptureAdapter* adapter = nullptr;
  PHW_STREAM_OBJECT stream = nullptr;
  ULONG index = 0;
  KSSTATE state = KSSTATE_STOP;
  bool discontinuity = false;
  LONG lastCompleted = -1;
  ULONG requests = 0;
  HANDLE masterClock = nullptr;
  LONGLONG systemTime = 0, streamTime = 0;
  StreamChannel* channel = nullptr;
  LONGLONG pictureNumber = 0, dropCount = 0;
  std::vector<uint32_t> skip;  // the VBI stream's program of a field without a buffer
  KSPIN_LOCK dataLock;
  std::deque<PHW_STREAM_REQUEST_BLOCK> queue;
  // The programs of buffers completed, newest last (under the data lock): a client hands the
  // same buffers round again, and a buffer whose pages and layout are those of kept programs
  // takes them back instead of having its programs built anew.
  static constexpr size_t kKeptPrograms = 8;
  std::vector<BufferPrograms*> kept;
};

// Queue operations the engine uses (under the stream's data lock).
PHW_STREAM_REQUEST_BLOCK TakeQueued(StreamExt* s);
void PutBack(StreamExt* s, PHW_STREAM_REQUEST_BLOCK srb);
// A dropped frame: picture number and drop count advance.
void CountDrop(StreamExt* s);
const BufferPrograms* ProgramsOf(PHW_STREAM_REQUEST_BLOCK srb);

// The stream table and the device requests of the streams.
ULONG StreamInfoSize();
void GetStreamInfo(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb);
void OpenStream(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb);
void CloseStream(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb);
void IntersectFormats(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb);
// The adapter's DPC.
void StreamsDpc(CaptureAdapter* d);
bool CancelRequest(CaptureAdapter* d, PHW_STREAM_REQUEST_BLOCK srb);

}  // namespace vcapbt
