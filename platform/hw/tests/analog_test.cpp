#include "hw/analog.h"
#include "hw/broadcast.h"

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using hw::AnalogProgramme;
using hw::AnalogSource;
using hw::SoundMode;
using hw::TvStandard;

// Line counts, active lines and frame rates per ITU-R BT.470 / SMPTE 170M, 720 active
// samples per BT.601.
TEST(AnalogSource, TimingFollowsTheLineStandards) {
  struct Case {
    TvStandard s;
    int total, active;
    double fps;
  } cases[] = {{TvStandard::NtscM, 525, 480, 29.97002997}, {TvStandard::NtscJ, 525, 480, 29.97002997},
               {TvStandard::PalM, 525, 480, 29.97002997},  {TvStandard::PalBG, 625, 576, 25.0},
               {TvStandard::PalI, 625, 576, 25.0},         {TvStandard::PalN, 625, 576, 25.0},
               {TvStandard::SecamL, 625, 576, 25.0}};
  for (auto& c : cases) {
    const auto& t = hw::timing(c.s);
    EXPECT_EQ(t.total_lines, c.total);
    EXPECT_EQ(t.active_lines, c.active);
    EXPECT_NEAR(double(t.frame_rate_num) / t.frame_rate_den, c.fps, 1e-6);
    EXPECT_EQ(t.active_samples, 720);
  }
  EXPECT_EQ(hw::timing(TvStandard::NtscM).frame_100ns(), 333667);
  EXPECT_EQ(hw::timing(TvStandard::PalBG).frame_100ns(), 400000);
}

TEST(AnalogSource, EveryLineCarriesItsLineFieldAndFrame) {
  for (TvStandard s : {TvStandard::NtscM, TvStandard::PalBG}) {
    AnalogProgramme p;
    p.standard = s;
    const auto& t = hw::timing(s);
    for (uint64_t frame : {0ull, 1ull, 8191ull, 8192ull + 77}) {
      auto f = AnalogSource::render_frame(p, frame);
      ASSERT_EQ(f.size(), size_t(t.active_lines) * 1440);
      for (int l = 0; l < t.active_lines; ++l) {
        const uint8_t* line = f.data() + size_t(l) * 1440;
        auto m = AnalogSource::read_marks(line, 720);
        ASSERT_TRUE(m) << l;
        EXPECT_EQ(m->line, l);
        EXPECT_EQ(m->field, l & 1);
        EXPECT_EQ(m->frame, frame % 8192);
        // The colour ramps: U by column, V by line.
        EXPECT_EQ(line[1], 64);
        EXPECT_EQ(line[1437], uint8_t(64 + 128 * 718 / 720));
        EXPECT_EQ(line[3], uint8_t(64 + 128 * l / t.active_lines));
      }
    }
  }
}

// Every byte of a pattern line, sample by sample: Y high where the line's mark word (line,
// field, frame) has the mark's bit, Cb by column at each pair's first sample, Cr by line.
TEST(AnalogSource, EveryByteOfAPatternLineFollowsItsSample) {
  for (TvStandard s : {TvStandard::NtscM, TvStandard::PalBG}) {
    AnalogProgramme p;
    p.standard = s;
    const int lines = hw::timing(s).active_lines;
    std::vector<uint8_t> out(1440);
    for (uint64_t frame : {0ull, 5461ull, 8191ull, 8192ull * 3 + 4660}) {
      for (int l : {0, 1, 170, 341, lines - 1}) {
        AnalogSource::render_line(p, frame, l, out.data());
        const uint32_t bits = uint32_t(l) | uint32_t(l & 1) << 10 | uint32_t(frame % 8192) << 11;
        for (int x = 0; x < 720; ++x) {
          const bool lit = bits >> (x / AnalogSource::kMarkSamples) & 1;
          ASSERT_EQ(out[size_t(x) * 2], lit ? 235 : 16) << "line " << l << " frame " << frame << " sample " << x;
          const int chroma = x % 2 ? 64 + 128 * l / lines : 64 + 128 * x / 720;
          ASSERT_EQ(out[size_t(x) * 2 + 1], chroma) << "line " << l << " frame " << frame << " sample " << x;
        }
      }
    }
  }
}

// A line redrawn from another frame's or another line's is the line drawn afresh: frames one
// apart, far apart, across the frame count's wrap and the same frame; pictures in place of the
// pattern too.
TEST(AnalogSource, ARedrawnLineIsTheLineDrawnAfresh) {
  AnalogProgramme pattern;
  pattern.standard = TvStandard::PalBG;
  AnalogProgramme pictures = pattern;
  auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (uint8_t k : {1, 2, 3}) frames->push_back(std::vector<uint8_t>(576 * 1440, k));
  pictures.pictures = frames;
  const struct {
    uint64_t drawn, frame;
  } cases[] = {{0, 1}, {1, 2}, {8191, 8192}, {4095, 4096}, {5, 5}, {123, 7777}, {8192 * 5 + 3, 2}};
  std::vector<uint8_t> redrawn(1440), fresh(1440);
  for (const AnalogProgramme* p : {&pattern, &pictures})
    for (const auto& c : cases)
      for (int l : {0, 1, 300, 575}) {
        AnalogSource::render_line(*p, c.drawn, l, redrawn.data());
        AnalogSource::redraw_line(*p, c.frame, c.drawn, l, redrawn.data());
        AnalogSource::render_line(*p, c.frame, l, fresh.data());
        ASSERT_EQ(redrawn, fresh) << "from " << c.drawn << " to " << c.frame << " line " << l;
      }
  // From another line: the next of its field (the line ramp moved or not), of the other
  // field, far up or down; in the same frame and from other frames; both standards.
  const int froms[][2] = {{0, 2}, {2, 4}, {8, 10}, {1, 3}, {573, 575}, {0, 575}, {575, 0}, {300, 1}, {1023, 2}};
  for (TvStandard standard : {TvStandard::PalBG, TvStandard::NtscM}) {
    AnalogProgramme p = pattern;
    p.standard = standard;
    const int lines = hw::timing(standard).active_lines;
    for (const auto& c : cases)
      for (const auto& f : froms) {
        const int from = f[0] % lines, to = f[1] % lines;
        AnalogSource::render_line(p, c.drawn, from, redrawn.data());
        AnalogSource::redraw_line(p, c.frame, to, c.drawn, from, redrawn.data());
        AnalogSource::render_line(p, c.frame, to, fresh.data());
        ASSERT_EQ(redrawn, fresh) << "from line " << from << " of " << c.drawn << " to line " << to << " of " << c.frame;
      }
  }
}

// A piece of a line is that stretch of the line drawn whole: from and to word boundaries or
// not, of the pattern and of pictures, landing at any word of a cache line or between words.
TEST(AnalogSource, APieceOfALineIsThatStretchOfTheWholeLine) {
  AnalogProgramme pattern;
  pattern.standard = TvStandard::PalBG;
  AnalogProgramme pictures = pattern;
  auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>();
  std::vector<uint8_t> frame(576 * 1440);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13 + i / 1440);
  frames->push_back(frame);
  pictures.pictures = frames;
  const struct {
    size_t from, n;
  } pieces[] = {{0, 1440}, {0, 4}, {4, 100}, {1, 7}, {2, 1438}, {1436, 4}, {1439, 1}, {700, 740}, {64, 1024}};
  // Landing places: every word of a cache line (the buffer starts on 16 bytes at least), and
  // two between words.
  std::vector<size_t> places = {1, 3};
  for (size_t at = 0; at < 64; at += 4) places.push_back(at);
  std::vector<uint8_t> whole(1440), buffer(64 + 1440 + 1);
  for (const AnalogProgramme* p : {&pattern, &pictures})
    for (int line : {0, 301, 575})
      for (const auto& c : pieces)
        for (const size_t at : places) {
          AnalogSource::render_line(*p, 4660, line, whole.data());
          std::fill(buffer.begin(), buffer.end(), 0xEE);
          uint8_t* const piece = buffer.data() + at;
          AnalogSource::render_line_part(*p, 4660, line, c.from, c.n, piece);
          ASSERT_TRUE(std::equal(piece, piece + c.n, whole.begin() + std::ptrdiff_t(c.from)))
              << "line " << line << " from " << c.from << " n " << c.n << " at " << at;
          // Nothing before or past the piece.
          ASSERT_TRUE(std::all_of(buffer.data(), piece, [](uint8_t b) { return b == 0xEE; })) << "at " << at;
          ASSERT_EQ(piece[c.n], 0xEE) << "line " << line << " from " << c.from << " n " << c.n << " at " << at;
        }
}

// A line picked down to fewer pixels is the line's samples picked one by one (pixel x shows
// sample x * 720 / width: its luma, and its pair's Cb on even pixels, Cr on odd ones), whole
// or in pieces at any byte; a programme of pictures is not drawn so.
TEST(AnalogSource, APickedLineIsTheSamplesPickedFromTheLine) {
  AnalogProgramme p;
  p.standard = TvStandard::NtscM;
  const struct {
    uint32_t width;
    size_t from, n;
  } cases[] = {{720, 0, 1440}, {640, 0, 1280}, {640, 4, 1000}, {640, 1022, 258}, {639, 0, 1278},
               {639, 5, 9},    {320, 0, 640},  {100, 3, 197},  {1, 0, 2}};
  std::vector<uint8_t> whole(1440), picked(1441);
  for (int line : {0, 1, 239, 479})
    for (const auto& c : cases) {
      AnalogSource::render_line(p, 6001, line, whole.data());
      std::vector<uint8_t> want(size_t(c.width) * 2);
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint32_t sx = x * 720 / c.width;
        want[2 * x] = whole[2 * sx];
        want[2 * x + 1] = whole[4 * (sx / 2) + (x % 2 ? 3 : 1)];
      }
      std::fill(picked.begin(), picked.end(), 0xEE);
      ASSERT_TRUE(AnalogSource::render_picked_line_part(p, 6001, line, c.width, c.from, c.n, picked.data()));
      EXPECT_TRUE(std::equal(picked.begin(), picked.begin() + std::ptrdiff_t(c.n), want.begin() + std::ptrdiff_t(c.from)))
          << "line " << line << " width " << c.width << " from " << c.from;
      EXPECT_EQ(picked[c.n], 0xEE) << "nothing past the piece";
    }
  std::vector<uint8_t> out(8);
  EXPECT_FALSE(AnalogSource::render_picked_line_part(p, 1, 0, 640, 1278, 4, out.data())) << "past the line";
  EXPECT_FALSE(AnalogSource::render_picked_line_part(p, 1, 0, 721, 0, 4, out.data())) << "wider than the line";
  auto frames = std::make_shared<std::vector<std::vector<uint8_t>>>(1, std::vector<uint8_t>(480 * 1440, 7));
  p.pictures = frames;
  EXPECT_FALSE(AnalogSource::render_picked_line_part(p, 1, 0, 640, 0, 4, out.data())) << "pictures are not a pattern";
}

// A picture scaled down to the smallest capture width (nearest sample) still names its lines.
TEST(AnalogSource, MarksSurviveScalingDown) {
  AnalogProgramme p;
  p.standard = TvStandard::PalBG;
  std::vector<uint8_t> full(1440), scaled;
  for (int width : {88, 80, 360, 768}) {
    AnalogSource::render_line(p, 5, 301, full.data());
    scaled.assign(size_t(width) * 2, 0);
    for (int x = 0; x < width; ++x) {
      int src = x * 720 / width;
      scaled[size_t(x) * 2] = full[size_t(src) * 2];
    }
    auto m = AnalogSource::read_marks(scaled.data(), width);
    ASSERT_TRUE(m) << width;
    EXPECT_EQ(m->line, 301);
    EXPECT_EQ(m->field, 1);
    EXPECT_EQ(m->frame, 5u);
  }
  // A grey line (no pattern) is not read as marks.
  std::vector<uint8_t> grey(1440, 128);
  EXPECT_FALSE(AnalogSource::read_marks(grey.data(), 720));
  EXPECT_FALSE(AnalogSource::read_marks(grey.data(), 10));
}

// Power of one frequency in one channel of interleaved stereo (a single DFT bin).
double power(const std::vector<int16_t>& pcm, int ch, double hz) {
  double re = 0, im = 0;
  size_t n = pcm.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    double a = 2 * std::numbers::pi * hz * double(i) / 48000;
    re += pcm[2 * i + size_t(ch)] * std::cos(a);
    im += pcm[2 * i + size_t(ch)] * std::sin(a);
  }
  return std::sqrt(re * re + im * im) / double(n);
}

TEST(AnalogSource, ToneOfEachChannelAndLanguage) {
  using L = AnalogSource::Listen;
  struct Case {
    SoundMode sound;
    L listen;
    double left, right;
  } cases[] = {
      {SoundMode::Stereo, L::Stereo, 1000, 1500},  {SoundMode::StereoSap, L::Sap, 700, 700},
      {SoundMode::StereoSap, L::Stereo, 1000, 1500}, {SoundMode::Dual, L::LanguageA, 1000, 1000},
      {SoundMode::Dual, L::LanguageB, 700, 700},   {SoundMode::Dual, L::Stereo, 1000, 700},
      {SoundMode::Mono, L::Stereo, 1000, 1000},    {SoundMode::Mono, L::Sap, 1000, 1000},
  };
  for (auto& c : cases) {
    AnalogProgramme p;
    p.sound = c.sound;
    std::vector<int16_t> pcm(48000 / 10 * 2);  // 100 ms: every tone a whole number of cycles
    AnalogSource::pcm(p, c.listen, 48000ull * 3600 * 30, pcm.data(), pcm.size() / 2);
    for (int ch = 0; ch < 2; ++ch) {
      double want = ch ? c.right : c.left;
      EXPECT_NEAR(power(pcm, ch, want), 8192 / 2.0, 5) << int(c.sound) << " ch " << ch;
      for (double other : {700.0, 1000.0, 1500.0}) {
        if (other != want) {
          EXPECT_LT(power(pcm, ch, other), 5);
        }
      }
    }
  }
  // A mono receiver of a stereo programme hears both sides at half level.
  AnalogProgramme p;
  std::vector<int16_t> pcm(9600);
  AnalogSource::pcm(p, L::Mono, 0, pcm.data(), 4800);
  EXPECT_NEAR(power(pcm, 0, 1000), 8192 / 4.0, 5);
  EXPECT_NEAR(power(pcm, 1, 1500), 8192 / 4.0, 5);
}

// Every sample is the rounded sine of its phase, however it is worked out (a whole number of
// hertz: the phase exact in whole samples, so every period alike; otherwise reduced to 1000
// seconds): tones of whole and fractional hertz, short and long periods, one past the largest
// period looked up, a level whose steps fall on halves (amplitude 1 and 3: 0.5 and 1.5 reached
// exactly), full scale and a negative amplitude; from the start, across the 1000-second phase
// reduction and far along the time line; stereo, a mono sum and the second language; the same
// tables asked for again.
TEST(AnalogSource, ToneSamplesAreTheRoundedSineOfTheirPhase) {
  auto want = [](double hz, int16_t amplitude, uint64_t n) -> int16_t {
    if (hz <= 0) return 0;
    double cycles;
    if (std::floor(hz) == hz) {
      cycles = double(uint64_t(hz) * (n % 48000) % 48000) / 48000;
    } else {
      cycles = hz * double(n % 48000000) / 48000;
      cycles -= std::floor(cycles);
    }
    return int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * cycles)));
  };
  using L = AnalogSource::Listen;
  const struct {
    double left, right, second;
    int16_t amplitude;
  } tones[] = {{1000, 1500, 700, 8192}, {117.5, 274.1, 0, 8192}, {1001, 999, 10, 32767},
               {4000, 8000, 12000, 1},   {1000, 2000, 3000, 3},    {440, 10, 48000, -20000},
               {10, 96000, 96001, 32767}};
  const uint64_t starts[] = {0, 47999, 48000000 - 100, 48000ull * 3600 * 30 + 7, (1ull << 62) + 12345};
  const struct {
    SoundMode sound;
    L listen;
  } modes[] = {{SoundMode::Stereo, L::Stereo}, {SoundMode::Stereo, L::Mono}, {SoundMode::Dual, L::LanguageB}};
  constexpr size_t kFrames = 9700;  // over two periods of the longest table
  std::vector<int16_t> got(kFrames * 2);
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& t : tones)
      for (const auto& m : modes)
        for (uint64_t first : starts) {
          AnalogProgramme p;
          p.sound = m.sound;
          p.left_hz = t.left;
          p.right_hz = t.right;
          p.second_hz = t.second;
          p.amplitude = t.amplitude;
          AnalogSource::pcm(p, m.listen, first, got.data(), kFrames);
          for (size_t i = 0; i < kFrames; ++i) {
            const uint64_t n = first + i;
            int16_t l = want(t.left, t.amplitude, n), r = want(t.right, t.amplitude, n);
            if (m.listen == L::Mono) l = r = int16_t((l + r) / 2);
            if (m.listen == L::LanguageB) l = r = want(t.second, t.amplitude, n);
            ASSERT_EQ(got[2 * i], l) << t.left << " Hz from " << first << " at " << i;
            ASSERT_EQ(got[2 * i + 1], r) << t.right << " Hz from " << first << " at " << i;
          }
        }
}

TEST(AnalogSource, CarriersJacksAndSoundFacts) {
  AnalogSource src;
  AnalogProgramme ntsc, pal;
  pal.standard = TvStandard::PalBG;
  src.set_carrier(55250000, ntsc);
  src.set_carrier(62250000, pal);
  src.set_jack(1, pal);
  EXPECT_EQ(src.at_frequency(55250000)->standard, TvStandard::NtscM);
  EXPECT_EQ(src.at_frequency(61500000)->standard, TvStandard::PalBG);
  EXPECT_FALSE(src.at_frequency(100000000));
  EXPECT_FALSE(src.at_jack(0));
  EXPECT_EQ(src.at_jack(1)->standard, TvStandard::PalBG);

  EXPECT_EQ(hw::sound_system(TvStandard::NtscM), hw::SoundSystem::Btsc);
  EXPECT_EQ(hw::sound_system(TvStandard::PalI), hw::SoundSystem::Nicam);
  EXPECT_EQ(hw::sound_system(TvStandard::NtscJ), hw::SoundSystem::Eiaj);
  EXPECT_EQ(hw::identification_tone_hz(hw::SoundSystem::A2, SoundMode::Stereo), 117.5);
  EXPECT_EQ(hw::identification_tone_hz(hw::SoundSystem::A2, SoundMode::Dual), 274.1);
  EXPECT_EQ(hw::identification_tone_hz(hw::SoundSystem::Eiaj, SoundMode::Dual), 922.5);
  EXPECT_EQ(hw::identification_tone_hz(hw::SoundSystem::A2, SoundMode::Mono), 0);
  EXPECT_EQ(hw::parse_tv_standard("pal-bg"), TvStandard::PalBG);
  EXPECT_FALSE(hw::parse_tv_standard("pal-x"));
}

// A programme whose sound is a raw file: its samples in a loop (the mean of both sides in
// mono), found again on their own time line; a file that is missing, empty or of no whole
// sample pairs is refused.
TEST(AnalogSource, SoundFromAFileInPlaceOfTheTones) {
  const std::string folder = ::testing::TempDir();
  auto write = [&](const char* name, const std::vector<int16_t>& samples, size_t extraBytes = 0) {
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    out << std::string(extraBytes, '\0');
    return path;
  };
  const std::vector<int16_t> sound = {100, -100, 2000, 1000, -30000, 30000, 7, 9, 11, 13};
  const std::string good = write("sound.raw", sound);
  const auto p = hw::parse_programme("pal-bg stereo pcm=" + good);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->standard, TvStandard::PalBG);
  int16_t out[14];
  AnalogSource::pcm(*p, AnalogSource::Listen::Stereo, 3, out, 7);
  EXPECT_EQ(std::vector<int16_t>(out, out + 14),
            (std::vector<int16_t>{7, 9, 11, 13, 100, -100, 2000, 1000, -30000, 30000, 7, 9, 11, 13}));
  AnalogSource::pcm(*p, AnalogSource::Listen::Mono, 1, out, 2);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{1500, 1500, 0, 0}));
  AnalogSource::pcm(*p, AnalogSource::Listen::Stereo, 2, out, 4);
  EXPECT_EQ(AnalogSource::find_pcm(*p, AnalogSource::Listen::Stereo, out, 4), 2u);
  for (const std::string& bad : {folder + "/none.raw", write("empty.raw", {}), write("odd.raw", sound, 1),
                                 write("half.raw", {1, 2, 3})})
    EXPECT_FALSE(hw::parse_programme("ntsc-m pcm=" + bad)) << bad;
}

// Analog carriers of a scenario: the programme the text describes is heard at its vision
// carrier (after the source's own carriers); bad analog keys are refused with their line.
TEST(AnalogSource, ScenarioCarriers) {
  const std::string text =
      "[carrier]\nfrequency = 61.25 MHz\nkind = analog\ntv-standard = ntsc-m\nsound = stereo-sap\n"
      "captions = CHANNEL THREE\n\n[carrier]\nfrequency = 175.25 MHz\nkind = analog\ntv-standard = pal-bg\n";
  const auto entries = hw::parse_scenario(text, "t");
  ASSERT_EQ(entries.size(), 2u);
  hw::RfScenario rf;
  for (const auto& e : entries) rf.add(e.carrier);
  AnalogSource src;
  src.set_scenario(&rf);
  const auto three = src.at_frequency(61300000);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->standard, TvStandard::NtscM);
  EXPECT_EQ(three->sound, SoundMode::StereoSap);
  EXPECT_EQ(three->captions, "CHANNEL THREE");
  EXPECT_EQ(src.at_frequency(175250000)->standard, TvStandard::PalBG);
  EXPECT_EQ(src.at_frequency(175250000)->sound, SoundMode::Stereo);
  EXPECT_FALSE(src.at_frequency(120000000));
  AnalogProgramme own;
  own.standard = TvStandard::SecamL;
  src.set_carrier(61250000, own);
  EXPECT_EQ(src.at_frequency(61250000)->standard, TvStandard::SecamL);

  const std::string head = "[carrier]\nfrequency = 61.25 MHz\n";
  for (const char* bad : {"kind = analog\n", "kind = analog\ntv-standard = pal-x\n",
                          "kind = analog\ntv-standard = ntsc-m\nsound = quad\n",
                          "kind = analog\ntv-standard = ntsc-m\ncapture = dvb-h264-mp2.ts\n",
                          "kind = analog\ntv-standard = ntsc-m\ncaptions = \x01\n",
                          "kind = dvb-t\nbandwidth = 7 MHz\ntv-standard = ntsc-m\n"}) {
    EXPECT_THROW(hw::parse_scenario(head + bad, "t"), hw::ScenarioError) << bad;
  }
}

}  // namespace

// The caption waveform sliced by libzvbi's raw decoder set to the VBI pin's sampling: the
// bytes the programme put on air come back, on line 21 of the first field only.

namespace {

// libzvbi's raw decoder set to the VBI pin's format: the first sample 8.2 us after the sync
// edge, lines 10..21 and 273..284 (525) or 6..24 and 319..337 (625), fields one after the other.
bool reference_decoder(vbi_raw_decoder* rd, int scanning, uint32_t rate, int samples, unsigned service) {
  vbi_raw_decoder_init(rd);
  rd->scanning = scanning;
  rd->sampling_format = VBI_PIXFMT_YUV420;
  rd->sampling_rate = int(rate);
  rd->bytes_per_line = samples;
  rd->offset = int(std::lround(8.2e-6 * rate));
  rd->start[0] = scanning == 525 ? 10 : 6;
  rd->start[1] = scanning == 525 ? 273 : 319;
  rd->count[0] = rd->count[1] = scanning == 525 ? 12 : 19;
  rd->interlaced = FALSE;
  rd->synchronous = TRUE;
  return (vbi_raw_decoder_add_services(rd, service, 0) & service) != 0;
}

TEST(AnalogSourceVbi, CaptionsSliceBackWithTheReferenceDecoder) {
  struct Case {
    uint32_t rate;
    int samples;
  } cases[] = {{28636300, 1700}, {27000000, 1440}};
  for (auto& c : cases) {
    AnalogProgramme p;
    p.captions = "Hello, world";
    vbi_raw_decoder rd;
    ASSERT_TRUE(reference_decoder(&rd, 525, c.rate, c.samples, VBI_SLICED_CAPTION_525));
    for (uint64_t frame : {0ull, 1ull, 5ull, 100ull}) {
      auto f1 = AnalogSource::render_vbi(p, frame, 0, c.rate, c.samples);
      auto f2 = AnalogSource::render_vbi(p, frame, 1, c.rate, c.samples);
      ASSERT_EQ(f1.size(), size_t(12 * c.samples));
      std::vector<uint8_t> raw(f1);
      raw.insert(raw.end(), f2.begin(), f2.end());
      vbi_sliced sliced[24];
      const int n = vbi_raw_decode(&rd, raw.data(), sliced);
      ASSERT_EQ(n, 1) << c.rate << " frame " << frame;
      EXPECT_EQ(sliced[0].line, 21u);
      auto [b1, b2] = AnalogSource::caption_bytes(p, frame);
      EXPECT_EQ(sliced[0].data[0], b1);
      EXPECT_EQ(sliced[0].data[1], b2);
      const size_t k = size_t(frame % 6) * 2;
      EXPECT_EQ(b1 & 0x7F, p.captions[k]);
      EXPECT_EQ(b2 & 0x7F, p.captions[k + 1]);
      EXPECT_EQ(__builtin_popcount(b1) % 2, 1);
    }
    vbi_raw_decoder_destroy(&rd);
  }
}

// WSS on line 23 of 625-line programmes, sliced by libzvbi at the VBI pin's two samplings.
TEST(AnalogSourceVbi, WideScreenSignallingSlicesBack) {
  struct Case {
    uint32_t rate;
    int samples;
  } cases[] = {{35468950, 2000}, {27000000, 1440}};
  for (auto& c : cases) {
    for (uint16_t wss : {uint16_t(0x0008), uint16_t(0x0007), uint16_t(0x2A5B)}) {
      AnalogProgramme p;
      p.standard = TvStandard::PalBG;
      p.wss = wss & 0x3FFF;
      vbi_raw_decoder rd;
      ASSERT_TRUE(reference_decoder(&rd, 625, c.rate, c.samples, VBI_SLICED_WSS_625));
      auto raw = AnalogSource::render_vbi(p, 3, 0, c.rate, c.samples);
      ASSERT_EQ(raw.size(), size_t(19 * c.samples));
      auto f2 = AnalogSource::render_vbi(p, 3, 1, c.rate, c.samples);
      EXPECT_TRUE(std::all_of(f2.begin(), f2.end(), [](uint8_t x) { return x == AnalogSource::kVbiBlank; }));
      raw.insert(raw.end(), f2.begin(), f2.end());
      vbi_sliced sliced[38];
      ASSERT_EQ(vbi_raw_decode(&rd, raw.data(), sliced), 1) << c.rate << " " << wss;
      EXPECT_EQ(sliced[0].line, 23u);
      EXPECT_EQ(uint32_t(sliced[0].data[0] | sliced[0].data[1] << 8), uint32_t(p.wss)) << c.rate;
      vbi_raw_decoder_destroy(&rd);
    }
  }
}


// Our line synthesiser against libzvbi's raw VBI encoder for the same data and sampling: each
// line cut at its own mid level, the two agree sample for sample (away from the edges) once
// moved by at most the standards' timing tolerance. So bit rate, bit order, run-in, framing
// and start time follow the standards beside the reference decoder's reading.
TEST(AnalogSourceVbi, LinesAgreeWithTheReferenceEncoder) {
  enum class Kind { Caption, Wss, Teletext };
  struct Case {
    Kind kind;
    uint32_t rate;
    int samples;
    int line;            // the line the reference encoder writes
    int runInEdges;      // edges of the run-in left out of the comparison
    // How much later ours starts: teletext at EN 300 706's nominal 12.0 us, the reference
    // encoder's at 10.3 us; the rest at the same start.
    double laterUs;
  } cases[] = {{Kind::Caption, 28636300, 1700, 21, 14, 0},   {Kind::Caption, 27000000, 1440, 21, 14, 0},
               {Kind::Wss, 35468950, 2000, 23, 0, 0},        {Kind::Wss, 27000000, 1440, 23, 0, 0},
               {Kind::Teletext, 35468950, 2000, 7, 0, 1.7},  {Kind::Teletext, 27000000, 1440, 7, 0, 1.7}};
  AnalogProgramme p;
  p.standard = TvStandard::PalBG;
  p.wss = 0x2A5B & 0x3FFF;
  const auto packet = AnalogSource::teletext_packet(p, 1);
  const std::pair<uint8_t, uint8_t> caption{0xC8, 0x45};  // "He" with odd parity
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " at " << c.rate);
    const bool is525 = c.kind == Kind::Caption;
    std::vector<uint8_t> ours(size_t(c.samples), AnalogSource::kVbiBlank);
    vbi_sliced sliced{};
    sliced.line = unsigned(c.line);
    switch (c.kind) {
      case Kind::Caption:
        AnalogSource::caption_line(caption.first, caption.second, c.rate, 820, ours.data(), c.samples);
        sliced.id = VBI_SLICED_CAPTION_525;
        sliced.data[0] = caption.first;
        sliced.data[1] = caption.second;
        break;
      case Kind::Wss:
        AnalogSource::wss_line(p.wss, c.rate, 820, ours.data(), c.samples);
        sliced.id = VBI_SLICED_WSS_625;
        sliced.data[0] = uint8_t(p.wss);
        sliced.data[1] = uint8_t(p.wss >> 8);
        break;
      case Kind::Teletext:
        AnalogSource::teletext_line(packet.data(), c.rate, 820, ours.data(), c.samples);
        sliced.id = VBI_SLICED_TELETEXT_B;
        std::copy(packet.begin(), packet.end(), sliced.data);
        break;
    }
    vbi_sampling_par sp;
    vbi_raw_decoder_init(&sp);
    sp.scanning = is525 ? 525 : 625;
    sp.sampling_format = VBI_PIXFMT_YUV420;
    sp.sampling_rate = int(c.rate);
    sp.bytes_per_line = c.samples;
    sp.offset = int(std::lround(8.2e-6 * c.rate));
    sp.start[0] = c.line;
    sp.start[1] = c.line + (is525 ? 263 : 313);
    sp.count[0] = sp.count[1] = 1;
    sp.interlaced = FALSE;
    sp.synchronous = TRUE;
    std::vector<uint8_t> ref(size_t(c.samples) * 2, 0);
    ASSERT_TRUE(vbi_raw_vbi_image(ref.data(), ref.size(), &sp, AnalogSource::kVbiBlank, 200, FALSE, &sliced, 1));
    vbi_raw_decoder_destroy(&sp);
    ref.resize(size_t(c.samples));
    // Each line cut at the middle between its own lowest and highest sample.
    auto cut = [](const std::vector<uint8_t>& v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      const int mid = (*lo + *hi) / 2;
      std::vector<uint8_t> b(v.size());
      for (size_t i = 0; i < v.size(); ++i) b[i] = v[i] > mid;
      return b;
    };
    const auto a = cut(ours), b = cut(ref);
    // The reference's data span; samples next to an edge of either line are not compared
    // (the two shape and place their transitions to within a sample differently).
    auto edges_of = [](const std::vector<uint8_t>& v) {
      std::vector<bool> near(v.size(), false);
      for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != v[i - 1])
          for (size_t k = i > 2 ? i - 2 : 0; k < std::min(v.size(), i + 2); ++k) near[k] = true;
      return near;
    };
    const auto nearA = edges_of(a), nearB = edges_of(b);
    size_t from = b.size(), to = 0;
    int edges = 0;
    for (size_t i = 1; i < b.size(); ++i) {
      if (b[i] == b[i - 1]) continue;
      // The caption run-in's shape is the encoder's own (its phase differs): from its last edge on.
      if (++edges >= c.runInEdges) from = std::min(from, i);
      to = i;
    }
    ASSERT_LT(from, to);
    // Within a quarter microsecond of the expected start.
    const int centre = int(std::lround(c.laterUs * 1e-6 * c.rate)), reach = int(std::lround(0.25e-6 * c.rate));
    int best = 0;
    size_t bestMismatch = SIZE_MAX;
    for (int s = centre - reach; s <= centre + reach; ++s) {
      size_t mismatch = 0;
      for (size_t i = from; i <= to; ++i) {
        const long j = long(i) + s;
        // Only where both lines were sampled (at 27 MHz a teletext line runs past the window).
        if (j < 0 || j >= long(a.size()) || nearB[i] || nearA[size_t(j)]) continue;
        if (a[size_t(j)] != b[i]) ++mismatch;
      }
      if (mismatch < bestMismatch) bestMismatch = mismatch, best = s;
    }
    EXPECT_EQ(bestMismatch, 0u) << "best shift " << best << " samples (" << best * 1e9 / c.rate << " ns)";
  }
}

}  // namespace
