// The analog broadcast source: what an analog carrier of the RF scenario, or a composite or
// S-video jack of a board, carries. Each programme has one line standard and one sound
// system; its picture is a test pattern whose every line names itself, and its sound is one
// test tone per channel (and per language), as 48 kHz PCM.
//
// Pattern (4:2:2, 720 samples of luma per active line, YUY2 byte order Y0 U Y1 V):
//   luma: 24 marks of 30 samples each, high (235) for a one and low (16) for a zero; marks
//         0-9 carry the frame line (0 at the top of the active picture, fields interleaved),
//         mark 10 the field (0 first), marks 11-23 the frame number modulo 8192; the marks
//         stay readable when the picture is scaled down to 80 samples wide.
//   U:    a column ramp, 64 + 128 x column / 720, so a scaled line shows where it came from.
//   V:    a line ramp, 64 + 128 x frame line / active lines.
//   The chroma stays moderate so that the marks survive conversion to RGB (read back as
//   luma: at least 150 for a one, at most 100 for a zero).
//
// Line counts and rates follow the standards: 525 lines at 30000/1001 frames per second with
// 480 active lines (NTSC-M, NTSC-J, PAL-M), 625 lines at 25 frames per second with 576 active
// lines (the other PAL systems and SECAM); 720 samples at 13.5 MHz per active line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hw/memory.h"

namespace hw {

class RfScenario;

enum class TvStandard { NtscM, NtscJ, PalBG, PalDK, PalI, PalM, PalN, SecamL, SecamDK };

// The sound system a standard carries its stereo or second language in.
enum class SoundSystem { Btsc, Eiaj, A2, Nicam, Am };

// What the programme is sending: one language mono, stereo, two languages (dual), or stereo
// with a second audio programme beside it (BTSC's SAP).
enum class SoundMode { Mono, Stereo, Dual, StereoSap };

struct VideoTiming {
  int total_lines;          // per frame
  int active_lines;         // per frame, both fields
  uint32_t frame_rate_num;  // frames per second as num / den
  uint32_t frame_rate_den;
  int active_samples = 720;  // luma samples per active line at 13.5 MHz
  int64_t frame_100ns() const { return (int64_t(10000000) * frame_rate_den + frame_rate_num / 2) / frame_rate_num; }
  bool is525() const { return total_lines == 525; }
};

const VideoTiming& timing(TvStandard s);
SoundSystem sound_system(TvStandard s);
// The name used in scenarios: "ntsc-m", "ntsc-j", "pal-bg", "pal-dk", "pal-i", "pal-m",
// "pal-n", "secam-l", "secam-dk".
std::optional<TvStandard> parse_tv_standard(const std::string& name);

// The identification facts a sound decoder looks for: the A2 pilot's identification tones
// (117.5 Hz stereo, 274.1 Hz dual) and EIAJ's (982.5 Hz stereo, 922.5 Hz dual); 0 where the
// system has no such tone or the mode needs none.
double identification_tone_hz(SoundSystem system, SoundMode mode);

struct AnalogProgramme {
  TvStandard standard = TvStandard::NtscM;
  SoundMode sound = SoundMode::Stereo;
  // Test tones: left and right of the main language (the same for mono), the second
  // language (dual) or SAP.
  double left_hz = 1000, right_hz = 1500, second_hz = 700;
  int16_t amplitude = 8192;
  // Closed captions (CEA-608, field 1 on line 21 of 525-line standards): two bytes a frame,
  // taken in turn from this text (padded with a space to even length).
  std::string captions = "VANTRA TEST";
  // Wide-screen signalling (EN 300 294, line 23 of the first field of 625-line standards):
  // the 14 data bits.
  uint16_t wss = 0x0008;  // 4:3 full format, camera mode
  // Teletext (ETS 300 706 system B, 625-line standards): page 100 of magazine 1, its header
  // row then rows 1, 2..., one packet a line on lines 7 onwards of the first field (at most 15
  // rows, 32 characters of header text and 40 of each row, odd parity); empty: none.
  std::vector<std::string> teletext = {"VANTRA TELETEXT", "ROW ONE OF PAGE 100"};
  // Pictures in place of the pattern (frames ffmpeg makes at test time, say): whole frames of
  // the standard's active lines x 1440 bytes of YUY2, fields interleaved, shown in turn one a
  // frame. Frames of another size are not used (the pattern shows instead).
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> pictures;
  // Sound in place of the tones (PCM ffmpeg makes at test time, say): interleaved 16-bit
  // stereo at 48 kHz, played in a loop. A receiver hears it as it is, in mono (or from a mono
  // programme) the mean of its two sides.
  std::shared_ptr<const std::vector<int16_t>> sound_pcm;
};

// A programme as board descriptions name it: its line standard as in scenarios, then optionally
// its sound ("mono", "stereo", "dual", "stereo-sap"), space-separated: "pal-bg stereo"; last,
// optionally, "pcm=FILE": the sound of a raw file of 16-bit little-endian stereo at 48 kHz
// (at most 64 MiB, whole sample pairs) in place of the tones.
std::optional<AnalogProgramme> parse_programme(const std::string& text);

// The marks a pattern line carries.
struct PatternMark {
  int line = 0;   // frame line, 0 at the top
  int field = 0;  // 0 first field
  uint32_t frame = 0;  // modulo 8192
};

class AnalogSource {
 public:
  static constexpr int kMarks = 24, kMarkSamples = 30;
  static constexpr uint32_t kPcmRate = 48000;

  // The programme on the analog carrier at `freq_hz` (within `tolerance_hz`), or on jack `jack`
  // (0 composite, 1 S-video, ...).
  void set_carrier(uint64_t freq_hz, const AnalogProgramme& p);
  void set_jack(int jack, const AnalogProgramme& p);
  std::optional<AnalogProgramme> at_frequency(uint64_t freq_hz, uint64_t tolerance_hz = 1000000) const;
  // The RF scenario whose analog carriers are heard where no carrier of this source's own is.
  void set_scenario(const RfScenario* rf);
  std::optional<AnalogProgramme> at_jack(int jack) const;

  // One active line of frame `frame` (frame line `line`, 0..active lines - 1), 2 x 720
  // bytes of YUY2 into `out`.
  static void render_line(const AnalogProgramme& p, uint64_t frame, int line, uint8_t* out);
  // Bytes [from, from + n) of that line (from + n <= 2 x 720) into `out`: a piece of a line
  // drawn where a write puts it.
  static void render_line_part(const AnalogProgramme& p, uint64_t frame, int line, size_t from, size_t n,
                               uint8_t* out);
  // A pattern line made ready to be drawn piece by piece: what render_line_part works out for
  // a line (its marks, Cr and the ramp's words) done once for all its pieces. The words it
  // points to are the drawing thread's, kept while that thread draws lines of the same width.
  struct PatternLine {
    const uint32_t* cb = nullptr;
    const uint32_t* mark = nullptr;
    uint32_t bits = 0, low = 0, flip = 0;
    // The words' maker for this processor (`pairs` words from cb and mark into `out`).
    void (*words)(uint8_t* out, const uint32_t* cb, const uint32_t* mark, size_t pairs, uint32_t bits, uint32_t low,
                  uint32_t flip) = nullptr;
    int lines = 0;  // the standard's active lines (the Cr ramp's steps)
    // Each line's low word (its Cr and low Y) for the standard's lines, worked out once.
    const uint32_t* lows = nullptr;
    // Where the maker reads whole cache lines: cb and mark again at each word offset into a
    // cache line, copy s (s x `shift` words on) starting s words into one, so that a piece's
    // words are read and stored a cache line at a time alike wherever it lands (0: one copy).
    size_t shift = 0;
  };
  // False where the programme's pictures show on that line (render_line_part copies them).
  static bool pattern_line(const AnalogProgramme& p, uint64_t frame, int line, PatternLine* out);
  // `l`, made by pattern_line for a line of frame `frame`, made that frame's line `line`: only
  // the line's Cr and marks differ (a field's lines are drawn one after another).
  // Inline: a field's every line takes it.
  static void move_pattern_line(PatternLine* l, uint64_t frame, int line) {
    // As pattern_line works them out; the flip (low ^ high) holds no Cr and stays.
    if (uint32_t(line) >= uint32_t(l->lines)) return move_pattern_line_apart(l, frame, line);
    l->low = l->lows[line];
    l->bits = uint32_t(line & 0x3FF) | uint32_t(line & 1) << 10 | uint32_t(frame & 0x1FFF) << 11;
  }
  // The same for a line outside the standard's active lines.
  static void move_pattern_line_apart(PatternLine* l, uint64_t frame, int line);
  // Bytes [from, from + n) of the line (from + n <= 2 x 720) into `out`. Inline: a field's
  // lines are drawn a piece at a time, most pieces whole words.
  static void draw_pattern_part(const PatternLine& l, size_t from, size_t n, uint8_t* out) {
    if (from % 4 == 0 && n % 4 == 0) {
      const size_t at = from / 4 + (reinterpret_cast<uintptr_t>(out) / 4 - from / 4) % 16 * l.shift;
      l.words(out, l.cb + at, l.mark + at, n / 4, l.bits, l.low, l.flip);
    } else
      draw_pattern_bytes(l, from, n, out);
  }
  // The same for a piece that starts or ends inside a word.
  static void draw_pattern_bytes(const PatternLine& l, size_t from, size_t n, uint8_t* out);
  // Pieces of a field's lines (lines of `stride` bytes, each two frame lines on from the one
  // before) drawn in turn, piece i the field's bytes from pos + pieces[i].offset on: while
  // each lies wholly in the line in hand (its first byte `*lineStart`, frame line `*line`, `l`
  // made for it) or in the next, in whole words of the standard's lines, `l` and the line in
  // hand moved on with them. Returns how many it drew (it stops before one it cannot). One
  // call for a field's dozens of lines: the maker's constants and the line's words stay in
  // registers instead of a call through `l.words` a piece. With `streamed` (writes past the
  // caches), the long pieces' whole cache lines are stored past the caches where the maker
  // can, and `*streamed` set when any were (a fence is then owed before the writes are told).
  static size_t draw_field_pieces(PatternLine* l, uint64_t frame, size_t stride, size_t pos,
                                  const PhysicalMemory::Piece* pieces, size_t count, size_t* lineStart, int* line,
                                  bool* streamed = nullptr);
  // Bytes [from, from + n) of that line of the pattern picked down to `width` pixels (2 x
  // `width` bytes, YUY2): pixel x shows sample x * 720 / width, its luma and the Cb (even x) or
  // Cr (odd x) of its sample pair, as a capture path that drops samples makes it. False (and
  // nothing drawn) where the programme's pictures show or the piece lies outside the line.
  static bool render_picked_line_part(const AnalogProgramme& p, uint64_t frame, int line, uint32_t width, size_t from,
                                      size_t n, uint8_t* out);
  // Makes `out`, the line as render_line drew it for frame `drawn` of the same programme, the
  // line of frame `frame`: of a pattern only the marks whose bits differ are drawn again (the
  // lines of one frame and the next differ but for a few marks of the frame count).
  static void redraw_line(const AnalogProgramme& p, uint64_t frame, uint64_t drawn, int line, uint8_t* out);
  // The same from the line `drawnLine` of frame `drawnFrame`: the marks whose bits differ and,
  // where the line ramp differs, the line's Cr (lines two apart differ but for a few marks and
  // now and then their Cr).
  static void redraw_line(const AnalogProgramme& p, uint64_t frame, int line, uint64_t drawnFrame, int drawnLine,
                          uint8_t* out);
  // The line of frame `frame` inside the programme's pictures; nullptr where the pattern shows.
  static const uint8_t* picture_line(const AnalogProgramme& p, uint64_t frame, int line);
  // A whole frame, fields interleaved, top line first: active lines x 1440 bytes.
  static std::vector<uint8_t> render_frame(const AnalogProgramme& p, uint64_t frame);
  // Reads the marks back from `width` samples of a YUY2 line that shows the whole picture
  // width (scaled or not); nullopt when a mark is neither high nor low.
  static std::optional<PatternMark> read_marks(const uint8_t* yuy2, int width);

  // Raw VBI of one field as a capture's VBI path samples it: 8-bit samples at `sampling_hz`,
  // `samples` a line, the first sample `start_10ns` after the line's sync edge, lines 10..21
  // (525-line standards; captions on line 21 of the first field) or 6..24 (625-line; WSS on
  // line 23 of the first field; teletext from line 7 of the first field). Lines
  // without data stay at blanking level.
  static std::vector<uint8_t> render_vbi(const AnalogProgramme& p, uint64_t frame, int field, uint32_t sampling_hz,
                                         int samples, uint32_t start_10ns = 820);
  // One CEA-608 line: clock run-in at 32 x the line rate from 10.5 us (seven peaks in 12.91
  // us), the start bits 0, 0, 1 and two bytes with odd parity, least significant bit first.
  static void caption_line(uint8_t b1, uint8_t b2, uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out,
                           int samples);
  // One WSS line: run-in, start code and 14 bi-phase bits at 5 MHz elements from 11.0 us.
  static void wss_line(uint16_t bits, uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out, int samples);
  // One teletext line: clock run-in and framing code, then the 42 bytes of the packet, NRZ at
  // 6.9375 Mbit/s, least significant bit first, from 12.0 us.
  static void teletext_line(const uint8_t packet[42], uint32_t sampling_hz, uint32_t start_10ns, uint8_t* out,
                            int samples);
  // Packet `row` of the programme's teletext page: the magazine and row address (Hamming 8/4),
  // then for the header the page number and control bytes (Hamming 8/4) and 32 characters, for
  // other rows 40 characters (odd parity, padded with spaces).
  static std::array<uint8_t, 42> teletext_packet(const AnalogProgramme& p, int row);
  // Hamming 8/4 of a nibble as teletext sends it (bits P1 D1 P2 D2 P3 D3 P4 D4, first bit least
  // significant).
  static uint8_t hamming84(uint8_t nibble);
  // The two caption bytes of a frame, parity added.
  static std::pair<uint8_t, uint8_t> caption_bytes(const AnalogProgramme& p, uint64_t frame);
  static constexpr uint8_t kVbiBlank = 40, kVbiHigh = 160;

  // The decoded sound the programme gives in `mode` (the receiver's choice: mono, stereo,
  // language A, language B, SAP...), as interleaved 16-bit stereo PCM at 48 kHz starting at
  // sample `first` of the programme's own time line.
  enum class Listen { Mono, Stereo, LanguageA, LanguageB, Sap };
  static void pcm(const AnalogProgramme& p, Listen mode, uint64_t first, int16_t* out, size_t frames);
  // Where `frames` of interleaved 16-bit stereo `got` start on the programme's time line in
  // `mode`: the first sample, within one period of its tones, from which pcm gives exactly
  // them; nullopt when they are no stretch of that sound.
  static std::optional<uint64_t> find_pcm(const AnalogProgramme& p, Listen mode, const int16_t* got, size_t frames);

 private:
  mutable std::mutex m_;
  std::map<uint64_t, AnalogProgramme> carriers_;
  std::map<int, AnalogProgramme> jacks_;
  const RfScenario* rf_ = nullptr;
};

}  // namespace hw
