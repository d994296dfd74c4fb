// A Bt878 capture card as its drivers see it: two PCI functions of one chip. Function 0 is the
// video side: its I2C controller (the state machine's one-to-three-byte transfers with their
// done and acknowledge bits, or the SCL/SDA lines bit-banged through the wire model) on the
// card's bus, and the 24 GPIO pins (output enable, input control, data; the 64-word data
// window aliases the data register), and the infrared receiver of the card models that carry
// one on that bus; its decoder registers are a plain register file, and its capture path
// puts out the fields of the programme at its input (`set_picture`, the landed analog source's
// pattern) scaled to the width and lines the field's scaler registers ask for and in the
// field's colour format, after the field's VBI lines when its VBI capture is on, into the DMA
// processor of function 0, which runs the video driver's
// RISC program one field at a time (`run_field`, the odd field first). Function 1 is the
// audio/data side, whose DMA processor runs a RISC program from host memory and writes the
// serial data that arrives at the card's digital input (here: the transport stream of the
// card's demodulator, fed through TS port 0) into the driver's pages in lines. Both
// processors are one interpreter.
//
// Facts (register offsets, interrupt and status bits, instruction words) follow the chip's
// public register description. Instructions: WRITE (2 words: count, target), SKIP (1 word),
// JUMP (2 words: target), SYNC (2 words), and on function 0 (whose planar colour formats fill
// three FIFOs) WRITE123 (5 words: count 1, then counts 3 and 2 in the high and low halves,
// then the luma, Cb and Cr targets) and WRITE1S23 (3 words: the luma is written, the chroma
// counts are skipped in their FIFOs); each with SOL/EOL, IRQ (bit 24) and the four RISC
// status bits to reset (bits 23-20) and set (19-16); a bit named in both advances the status
// as a counter by one. An instruction of any other opcode (and a planar one on function 1 or
// in a packed format) stops the processor with the opcode-error interrupt (bit 18); a DMA
// write the bus refuses stops it with the PCI-abort interrupt (bit 17).
//
// Function 0's SYNC instructions carry the FIFO status the program expects: VRE (0x4) is
// passed where an even field ends and VRO (0xC) where an odd field ends, so the processor runs
// from the synchronisation before a field up to the next one, which it waits at; FM1 and FM3
// (data follows) are passed. An IRQ jump of function 0 raises the RISC interrupt once the
// field is written (the RISC status counts every such jump); a program that asks more bytes
// of a field than the field has stops the processor with the sync-error interrupt (bit 19).
//
// The stream is flow-controlled as the driver's ring protocol allows: an IRQ jump waits while
// the previous RISC interrupt is not acknowledged or the driver has it masked, so nothing is
// lost in unpaced runs unless a test asks for it (`inject_overrun`).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "hw/analog.h"

#include "hw/bus.h"
#include "hw/cx2388x.h"
#include "hw/machine.h"
#include "hw/stream_fifo.h"
#include "hw/wire.h"

namespace hw {

namespace bt878reg {
constexpr uint32_t kIntStat = 0x100, kIntMask = 0x104, kDmaCtl = 0x10C, kPacketLen = 0x110, kRiscStart = 0x114,
                   kRiscCount = 0x120;
// Function 0's I2C and GPIO registers.
constexpr uint32_t kI2c = 0x110, kGpioOutEnable = 0x118, kGpioInControl = 0x11C, kGpioData = 0x200,
                   kGpioWindowEnd = 0x300;
constexpr uint32_t kI2cDone = 1u << 8, kI2cAck = 1u << 25;
constexpr uint32_t kI2cHardware = 1u << 7, kI2cFast = 1u << 6, kI2cNoStop = 1u << 5, kI2cNoStart = 1u << 4,
                   kI2cThreeBytes = 1u << 2, kI2cScl = 1u << 1, kI2cSda = 1u << 0;
// Interrupt status bits.
constexpr uint32_t kRiscIrq = 1u << 11, kOverrunBus = 1u << 12, kOverrunTarget = 1u << 13, kResyncFifo = 1u << 14,
                   kParityError = 1u << 15, kInstructionParity = 1u << 16, kPciAbort = 1u << 17,
                   kOpcodeError = 1u << 18, kSyncError = 1u << 19;
constexpr uint32_t kRiscStatusShift = 28;
// DMA control bits.
constexpr uint32_t kFifoEnable = 1u << 0, kRiscEnable = 1u << 1;
}  // namespace bt878reg

namespace bt878risc {
constexpr uint32_t kWrite = 0x1, kSkip = 0x2, kWriteC = 0x5, kJump = 0x7, kSync = 0x8, kWrite123 = 0x9,
                   kSkip123 = 0xA, kWrite1S23 = 0xB;
constexpr uint32_t kSol = 1u << 27, kEol = 1u << 26, kIrq = 1u << 24, kResync = 1u << 15;
}  // namespace bt878risc

class Bt878Card : public BoardModel {
 public:
  static constexpr uint16_t kVendor = 0x109E, kVideoDevice = 0x036E, kAudioDevice = 0x0878;
  static constexpr uint32_t kBarSize = 0x1000;

  Bt878Card(uint16_t subsystem_vendor, uint16_t subsystem);
  ~Bt878Card() override;

  // The card's I2C bus (the tuner, the demodulator, the EEPROM hang here) and its wire.
  I2cBus& i2c() { return bus_; }
  I2cWire& wire() { return wire_; }
  Trace& trace() { return trace_; }
  // The levels external circuits drive on the GPIO pins that are not outputs.
  void set_gpio_inputs(uint32_t levels);
  // The pins as the board sees them: outputs where enabled, else the external levels.
  uint32_t gpio_pins() const;
  // A bus held low: the state machine never reports done and SCL reads low.
  void hold_i2c_bus(bool held);
  // The infrared receiver on the card's bus (0xD6), or nullptr on a card without one.
  IrReceiver* ir() { return ir_fitted_ ? &ir_ : nullptr; }

  uint32_t read(const RegisterAccess& a) override;
  void write(const RegisterAccess& a, uint32_t value) override;
  // The demodulator's transport stream: port 0 feeds function 1's digital input.
  void ts_data(int port, const uint8_t* data, size_t length) override;
  void attached() override;

  // Register file of a function as the chip holds it (tests).
  uint32_t reg(int function, uint32_t offset) const;
  // The next `bytes` bytes of the input are lost in the FIFO and `status_bits` (an overrun
  // or error interrupt) raised when the loss happens.
  void inject_overrun(size_t bytes, uint32_t status_bits = bt878reg::kOverrunBus);
  // Raises interrupt status bits now (a bus error the test makes up).
  void raise_status(uint32_t bits);
  // Stops the processor and releases a held stream (before the card goes).
  void shut();
  uint64_t bytes_written() const;
  uint64_t bytes_dropped() const;
  bool processor_running() const;

  // Function 0's capture: the programme at the decoder's input (none: no signal, nothing is
  // captured).
  void set_picture(std::optional<AnalogProgramme> p);
  // The bytes the capture path puts out for `field` (0 odd, 1 even) of frame `frame` with the
  // registers as they stand: empty when that field's capture is off or the colour format is one
  // the model does not make (YUY2 and UYVY, RGB 32, 24 and 15 bits, 4:2:2 and 4:1:1 planar are
  // made). A planar field is its three FIFOs' bytes in turn: every line's luma, then every
  // line's Cb, then every line's Cr (half or a quarter of the width a line; the processor's
  // program decides which lines' chroma it keeps).
  std::vector<uint8_t> video_field(uint64_t frame, int field) const;
  // The field's VBI lines as the VBI path samples them, put out ahead of the picture: lines
  // 10..21 (525-line standards, 28.636363 MHz) or 7..24 (35.46895 MHz), the packet size's
  // samples a line; empty when that field's VBI capture is off.
  std::vector<uint8_t> vbi_field(uint64_t frame, int field) const;
  // Plays the next field (odd and even in turn; frame n's fields are fields 2n and 2n + 1)
  // through function 0's processor; true when it raised the RISC interrupt. The driver's
  // interrupt routine runs on this thread before it returns.
  bool run_field();
  uint64_t fields_run() const;

 protected:
  // Puts the receiver on the bus: for the card models that carry one (before the card is plugged).
  void fit_ir_receiver();

 private:
  uint32_t get(int function, uint32_t r) const;
  void i2c_hardware(uint32_t control);
  void i2c_lines(uint32_t control);
  void write_locked(int function, uint32_t off, uint32_t v);
  // Applies the interrupt level of `function` (whose registers moved); `here`: the caller
  // takes the interrupt on its own thread next (take_interrupt_here).
  void update_irq(int function, bool here = false);
  // Whether `function`'s pending and enabled sources pull its line (under m_).
  bool irq_level_locked(int function) const;
  // Runs the program over the arriving burst (`data`, `length`: what it leaves).
  void run(std::unique_lock<std::mutex>& l, const uint8_t*& data, size_t& length);
  void fault_locked(int function, uint32_t bit);
  void apply_status_locked(int function, uint32_t word);
  // The DMA processor of `function`, from `pc` while `running`, over the input `feed` hands
  // out (StreamLines for function 1, a field for function 0). Function 1's IRQ jumps wait for
  // the driver and raise the interrupt at once; function 0's only set the status (`raised`).
  template <class Feed>
  void interpret(int function, std::unique_lock<std::mutex>& l, Feed& feed, uint64_t& pc, bool& running, bool* raised);
  // The field the capture path makes of the programme (null: none), kept per field: a field
  // of another frame with the same settings is made from the kept one, its frame-count marks
  // drawn again and only the pixels they reach scaled again.
  // `planar` receives the luma-to-chroma width ratio of a planar colour format (2 or 4; 0
  // for a packed one), whose field is then made as YUY2 and split by split_planes.
  const std::vector<uint8_t>* field_locked(uint64_t frame, int field, uint32_t* planar = nullptr) const;
  void vbi_field_locked(uint64_t frame, int field, std::vector<uint8_t>& out) const;
  struct KeptField {
    struct Key {
      TvStandard standard;
      uint32_t width, lines, code;
      bool swap;
      bool operator==(const Key&) const = default;
    };
    Key key{};
    bool valid = false;
    uint64_t frame = 0;
    std::vector<uint32_t> columns, markFirst;  // source sample of each pixel; first pixel of each mark
    std::vector<int> lineOf;                    // the frame line of each of the field's lines
    std::vector<uint8_t> source, out;           // the source lines, the field made of them
    // YUY2 lines are brought to the frame as they are used (while in the caches): the marks
    // still to draw on lines not yet patched, with their luma levels.
    uint32_t pendingMarks = 0;
    uint8_t levels[AnalogSource::kMarks] = {};
    std::vector<uint8_t> patched;
    size_t outLine = 0;
    int lumaAt = 0;
    void patch_range(size_t pos, size_t n);
    void flush() { patch_range(0, out.size()); }
    // A YUY2 pattern field drawn where its writes land is copied from a line that stays in
    // the caches, each made from the line it held before: pattern_line gives line `y` of
    // frame `frame` with its Cr bytes clear, made in `h`, and that Cr.
    struct HeldLine {
      // The line's bytes begin `at` bytes into `storage`, placed in their cache lines as the
      // lines they are copied to are (see place).
      std::vector<uint8_t> storage;
      size_t at = 0;
      bool held = false;
      uint32_t bits = 0;  // the marks' bits of the line held
      uint8_t* bytes() { return storage.data() + at; }
      // Room for a line of `n` bytes, none held, placed at the start of a cache line.
      void forget(size_t n);
      // The line's bytes moved to begin `phase` bytes (0 to 63) into a cache line.
      void place(unsigned phase);
    };
    HeldLine line;
    // A plan's lines are made a few lines ahead of their copy, each in a line of its own (see
    // play_plan).
    static constexpr size_t kAhead = 8;
    HeldLine ahead[kAhead];
    unsigned aheadPhase = 0;  // where in a cache line the lines ahead begin
    int16_t level[2] = {-1, -1};  // a mark's luma where its bit is clear, set (-1: not seen yet)
    std::vector<int16_t> lineCr;  // each line's Cr (-1: not seen yet)
    const uint8_t* pattern_line(const AnalogProgramme& p, uint64_t frame, size_t y, uint8_t* cr, HeldLine& h);
  };
  // A pattern field's straight run of line writes as it was resolved when last played: the
  // program's words, where in the field it began and at what width, the pages' layout, and
  // each line piece's host bytes. A field whose run is the same (its words read in one burst
  // and compared) into pages of the same layout is drawn from it in one loop, with no
  // instruction decoded or page looked up a write.
  struct DrawPlan {
    uint64_t pc = 0;
    size_t at = 0;  // the picture byte the run begins at
    uint32_t width = 0, requester = 0;
    const PhysicalMemory* memory = nullptr;
    PhysicalMemory::Layout layout;
    std::vector<uint32_t> words;
    unsigned phase = 0;  // where in a cache line the host bytes of the field's lines begin
    struct Piece {
      uint8_t* to;
      uint32_t length, line, from;  // the field's line and the byte of it the piece begins at
    };
    std::vector<Piece> pieces;
    size_t writes = 0, total = 0;
  };
  // Plays the run of writes at `pc` of function `f` from a plan (resolved first when none fits):
  // how many writes it took (0: none, they go through the interpreter).
  template <class Feed>
  size_t play_plan(int f, uint64_t pc, Feed& feed);
  // Draws the pieces of plan `p` of a pattern field from the lines `k` makes of frame `frame`.
  static void draw_plan(KeptField& k, const DrawPlan& p, const AnalogProgramme& pattern, uint64_t frame);
  static constexpr size_t kPlans = 12;
  std::vector<DrawPlan> plans_;
  size_t next_plan_ = 0;
  std::vector<uint32_t> plan_words_;  // the words read to compare with a plan's

  // The luma, Cb and Cr planes of a planar field made as YUY2, in turn.
  static void split_planes(const KeptField& k, uint32_t ratio, std::vector<uint8_t>& out);
  mutable KeptField kept_[2];
  std::vector<uint8_t> planes_;  // the planes of the planar field being played
  std::vector<uint8_t> vbi_;  // the VBI lines of the field being played

  Trace trace_;
  I2cBus bus_{trace_};
  I2cWire wire_{bus_};
  I2cBus::Session session_{bus_};  // the state machine's transfer in progress
  std::mutex i2c_m_;  // one transfer at a time
  uint32_t gpio_inputs_ = 0;
  bool i2c_held_ = false;
  IrReceiver ir_;
  bool ir_fitted_ = false;
  bool i2c_status_moved_ = false;  // the controller moved function 0's status (under m_)
  mutable std::mutex m_;
  std::condition_variable cv_;
  // A function's registers, a word each at its offset in the BAR (one never written reads 0).
  // Read on every access and every look at the interrupt level: a plain table, not a map.
  struct RegisterFile {
    uint32_t words[kBarSize / 4] = {};
    uint32_t& operator[](uint32_t off) { return words[(off % kBarSize) / 4]; }
    uint32_t operator[](uint32_t off) const { return words[(off % kBarSize) / 4]; }
  };
  RegisterFile regs_[2];
  StreamFifo fifo_;
  uint64_t pc_ = 0;
  uint32_t line_done_ = 0;  // bytes of the WRITE at pc_ already in memory (a line still arriving)
  bool running_ = false;
  bool shut_ = false;
  size_t overrun_left_ = 0;
  uint32_t overrun_bits_ = 0;
  uint64_t written_ = 0, dropped_ = 0;
  uint64_t irq_gen_ = 0;
  SettledIrqLevel ts_irq_settled_;  // function 1's line level as last applied (under m_)
  SettledIrqLevel video_irq_settled_;  // function 0's, likewise
  // Function 0's processor and capture path.
  uint64_t pc0_ = 0;
  bool running0_ = false;
  std::optional<AnalogProgramme> picture_;
  uint64_t fields_ = 0;
};

}  // namespace hw
