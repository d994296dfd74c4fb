/*
 * Sets volume and mute on sound card lines through a replaceable set of backend functions, in two
 * mixers that differ in how they scale volume. AudioMixer spreads 0..255 evenly over a line's raw
 * range, while CCoreAudio goes through decibels, using a step table or a logarithmic curve. Both
 * read the card's lines once, in their constructors, and later calls work on that snapshot and the
 * selected index. The backend and the session volume are process-wide and share one mutex; the
 * session volume replaces the card's wave line in CCoreAudio.
 */
#include "players/audio_mixers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#if VANTRA_HAVE_ALSA_MIXER
#include "audio/alsa.h"
#endif

namespace players {
namespace {

std::mutex g_mutex;
MixerBackend g_backend;
SessionVolume g_session;

// Returns a copy with every empty function filled in, so callers can invoke any member without
// testing it. The mutex is held only while copying, and the card calls run after it is released.
MixerBackend Backend() {
  std::lock_guard g(g_mutex);
  MixerBackend b = g_backend;
#if VANTRA_HAVE_ALSA_MIXER
  if (!b.lines)
    b.lines = [] {
      std::vector<CardLine> out;
      for (const auto& l : audio::MixerLines("default"))
        out.push_back({l.name, l.has_volume, l.has_switch, l.min, l.max, l.min_db, l.max_db});
      return out;
    };
  if (!b.setVolume) b.setVolume = [](const std::string& n, long v) { return audio::SetMixerVolume("default", n, v); };
  if (!b.getVolume) b.getVolume = [](const std::string& n) { return audio::GetMixerVolume("default", n); };
  if (!b.setMute) b.setMute = [](const std::string& n, bool m) { return audio::SetMixerMute("default", n, m); };
  if (!b.getMute) b.getMute = [](const std::string& n) { return audio::GetMixerMute("default", n); };
#endif
  // Without a mixer library the card looks empty: no lines, writes report false and reads give no
  // value.
  if (!b.lines) b.lines = [] { return std::vector<CardLine>{}; };
  if (!b.setVolume) b.setVolume = [](const std::string&, long) { return false; };
  if (!b.getVolume) b.getVolume = [](const std::string&) { return std::optional<long>(); };
  if (!b.setMute) b.setMute = [](const std::string&, bool) { return false; };
  if (!b.getMute) b.getMute = [](const std::string&) { return std::optional<bool>(); };
  return b;
}

// Both sides are lowered, so the match ignores case and finds the word anywhere in the name.
bool Contains(const std::string& name, const char* word) {
  std::string a = name, w = word;
  for (auto& c : a) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
  return a.find(w) != std::string::npos;
}

// The kind of a card line in the listing order: compact disc, line, analog, auxiliary, wave
// output; -1 for lines that are none of them.
int KindOf(const std::string& name) {
  // The first match wins, so the order of the tests matters: "Analog Line" is 1, not 2, because
  // "line" is tried before "analog".
  if (Contains(name, "cd")) return 0;
  if (Contains(name, "line")) return 1;
  if (Contains(name, "analog")) return 2;
  if (Contains(name, "aux")) return 3;
  if (Contains(name, "pcm") || Contains(name, "wave")) return 4;
  return -1;
}

// Expects volume in 0..255, which Write ensures. The division truncates: on a 0..87 line, volume
// 128 gives 11136 / 255 = 43.
long RawOf(const CardLine& l, uint32_t volume) {
  return l.min + long((int64_t(l.max - l.min) * volume) / 255);
}

uint32_t VolumeOf(const CardLine& l, long raw) {
  if (l.max <= l.min) return 0;
  // Adding half the range rounds to the nearest step. Raw 43 on a 0..87 line gives 11008 / 87 =
  // 126, so a volume of 128 does not survive the round trip exactly.
  return uint32_t(std::clamp<int64_t>((int64_t(raw - l.min) * 255 + (l.max - l.min) / 2) / (l.max - l.min), 0, 255));
}

void WriteNames(const std::vector<std::string>& names, MixerInfo* block) {
  if (!block) return;
  *block = MixerInfo{};
  block->count = int32_t(std::min<size_t>(names.size(), 16));
  for (int i = 0; i < block->count; ++i) {
    std::strncpy(block->names[i], names[size_t(i)].c_str(), 63);
    // strncpy leaves no terminator when a name fills all 63 characters.
    block->names[i][63] = 0;
  }
}

double LogBase(double x, double b) {
  // These inputs would give an infinite logarithm or a division by zero; callers get 0 instead.
  if (x == 0 || b == 0 || b == 1) return 0;
  return std::log(x) / std::log(b);
}

// Known levels of the step table's rows; the steps between them are interpolated.
struct StepRow {
  double min, max;
  std::array<std::pair<int, double>, 8> points;
};
// StepLevel relies on the points rising by step from 0 to 99 in each row.
const StepRow kRows[] = {
    {-192.0, 0.0, {{{0, -192.0}, {1, -40.0}, {10, -20.0}, {25, -12.041199}, {50, -6.020599}, {75, -2.498764}, {98, -0.087296}, {99, 0.0}}}},
    {-34.5, 12.0, {{{0, -34.5}, {1, -24.0}, {10, -7.5}, {25, 0.0}, {50, 6.0}, {75, 9.0}, {98, 12.0}, {99, 12.0}}}},
    {-45.0, 0.0, {{{0, -45.0}, {1, -36.155792}, {10, -19.571152}, {25, -11.895889}, {50, -5.971878}, {75, -2.482498}, {98, -0.174469}, {99, 0.0}}}},
    {0.0, 16.0, {{{0, 0.0}, {1, 0.449356}, {10, 3.699249}, {25, 7.337387}, {50, 11.257233}, {75, 13.94838}, {98, 15.85257}, {99, 16.0}}}},
    {-30.0, 0.0, {{{0, -30.0}, {1, -27.679611}, {10, -17.8246}, {25, -10.951965}, {50, -5.588623}, {75, -2.297409}, {98, 0.0}, {99, 0.0}}}},
    {0.0, 22.5, {{{0, 0.0}, {1, 1.010315}, {10, 6.979797}, {25, 12.221283}, {50, 17.107483}, {75, 20.215668}, {98, 22.337799}, {99, 22.5}}}},
};

}  // namespace

// Hands back the former backend so that the caller can reinstate it. Existing mixers use the new
// functions from their next call but keep the lines they have already read.
MixerBackend SetMixerBackend(MixerBackend backend) {
  std::lock_guard g(g_mutex);
  return std::exchange(g_backend, std::move(backend));
}

SessionVolume GetSessionVolume() {
  std::lock_guard g(g_mutex);
  return g_session;
}

int32_t CMixerSlots::SelectLine(int32_t index) {
  if (index >= 0) SetIndex(uint32_t(index));
  return 0;
}
int32_t CMixerSlots::Mute(int32_t on) {
  // One flag serves whichever line is selected; GetMute reports it without asking the card.
  muted_ = on ? 1 : 0;
  SetMute(muted_);
  return 0;
}
int32_t CMixerSlots::GetMute(int32_t* on) {
  if (on) *on = muted_;
  return 0;
}
int32_t CMixerSlots::GetMixerInfo(MixerInfo* info) {
  GetMixerList(info);
  return 1;
}

// The louder channel sets the volume and the quieter one the balance. Left 51200 and right 25600
// give volume 200 and balance 25600 / 400 = 64, which VolumeToLevels turns back into the same
// pair.
void LevelsToVolume(uint32_t left, uint32_t right, uint32_t* volume, uint32_t* balance) {
  if (left == right) {
    *volume = left >> 8;
    *balance = 127;
  } else if (left > right) {
    *volume = left >> 8;
    // A louder level below 256 makes the volume 0; the balance is then left as the caller had it,
    // since it would be a division by zero.
    if (*volume) *balance = right / (2 * *volume);
  } else {
    *volume = right >> 8;
    if (*volume) *balance = 255 - left / (2 * *volume);
  }
}

void VolumeToLevels(uint32_t volume, uint32_t balance, uint32_t* left, uint32_t* right) {
  if (balance < 128) {
    *left = volume * 256;
    *right = balance * volume * 2;
  } else {
    *left = (255 - balance) * volume * 2;
    *right = volume * 256;
  }
}

// ---- AudioMixer ----

AudioMixer::AudioMixer() {
  const MixerBackend b = Backend();
  const auto card = b.lines();
  // One pass per kind puts the lines in listing order whatever order the card reports. Lines of
  // kind -1 or without a switch match no pass.
  for (int pass = 0; pass <= 4; ++pass)
    for (const CardLine& l : card) {
      if (!l.hasSwitch || KindOf(l.name) != pass) continue;
      Record r{l, pass, 0, 127, 0};
      if (auto v = b.getVolume(l.name)) r.volume = VolumeOf(l, *v);
      if (auto m = b.getMute(l.name)) r.mute = *m ? 1 : 0;
      // Taken before the 16-line limit is checked, so the first wave line is known even when the
      // list is full.
      if (pass == 4 && !wave_) wave_ = r;
      if (lines_.size() < 16) lines_.push_back(r);
    }
}

void AudioMixer::Write(const Record& r, uint32_t volume) {
  if (r.line.hasVolume) Backend().setVolume(r.line.name, RawOf(r.line, std::min<uint32_t>(volume, 255)));
}

uint32_t AudioMixer::SetIndex(uint32_t index) {
  if (index < lines_.size()) selected_ = index;
  // Returns the requested index even when it was out of range and the selection stayed put;
  // CCoreAudio returns the actual selection.
  return index;
}
void AudioMixer::SetVolume(uint32_t volume) {
  // The record keeps the volume read at construction, which is what ApplyVolumes writes back.
  if (selected_ < lines_.size()) Write(lines_[selected_], volume);
}
void AudioMixer::SetMute(int32_t on) {
  if (selected_ < lines_.size()) Backend().setMute(lines_[selected_].line.name, on != 0);
}
void AudioMixer::SetMuteAll(int32_t on) {
  const MixerBackend b = Backend();
  for (const Record& r : lines_) b.setMute(r.line.name, on != 0);
}
void AudioMixer::SetWaveMute(int32_t on) {
  if (wave_) Backend().setMute(wave_->line.name, on != 0);
}
void AudioMixer::SetWaveVolume(uint32_t volume) {
  if (wave_) Write(*wave_, volume);
}
void AudioMixer::GetMixerList(MixerInfo* block) {
  std::vector<std::string> names;
  for (const Record& r : lines_) names.push_back(r.line.name);
  WriteNames(names, block);
}
uint32_t AudioMixer::GetWaveVolume() { return wave_ ? wave_->volume : 0; }
void AudioMixer::ApplyVolumes() {
  for (const Record& r : lines_)
    if (r.kind <= 3) Write(r, r.volume);
}
void AudioMixer::RestoreWaveVolume() {
  if (!wave_) return;
  Write(*wave_, wave_->volume);
  Backend().setMute(wave_->line.name, wave_->mute != 0);
}

// ---- CCoreAudio ----

std::optional<int> FindStepRow(double minDb, double maxDb) {
  for (int i = 0; i < int(std::size(kRows)); ++i)
    if (kRows[i].min == minDb && kRows[i].max == maxDb) return i;
  return std::nullopt;
}

// Interpolates linearly between known points: step 37 in the -34.5..12 row lies between 25 (0 dB)
// and 50 (6 dB), giving 6 * 12 / 25 = 2.88 dB.
double StepLevel(int row, int step) {
  const auto& pts = kRows[row].points;
  step = std::clamp(step, 0, 99);
  for (size_t i = 1; i < pts.size(); ++i)
    if (step <= pts[i].first) {
      const auto [s0, l0] = pts[i - 1];
      const auto [s1, l1] = pts[i];
      return s1 == s0 ? l1 : l0 + (l1 - l0) * (step - s0) / (s1 - s0);
    }
  return pts.back().second;
}

// Lowers the base by 0.001 at a time until full scale reaches past maxDb, giving up after 1000
// tries. For -50..0 and scale 255, 1.085 reaches only about -0.2 dB, so 1.084 is returned.
float CurveBase(double minDb, double maxDb, double scale) {
  float i = 1;
  double b = 1.15;
  while (true) {
    const double t = scale == 0 ? 0 : LogBase(scale, 1.1);
    if (minDb > 0) minDb = -minDb;
    b = 1.15 - 0.001 * i;
    const double r = LogBase(t, b);
    if (minDb + r > maxDb) break;
    i = i + 1;
    if (!(i < 1001)) break;
  }
  return float(b);
}

double CurveLevel(uint32_t volume, double minDb, double base) {
  const double v = std::max<uint32_t>(volume, 1);
  // The floor of 1 makes the second logarithm 0, so volumes 0 and 1 both give the minimum level.
  const double r = std::max(LogBase(v, 1.1), 1.0);
  const double m = minDb > 0 ? -minDb : minDb;
  return m + LogBase(r, base);
}

double CCoreAudio::LevelFor(uint32_t volume, double minDb, double maxDb) {
  volume = std::min<uint32_t>(volume, 255);
  double level = 0;
  double floor = minDb;
  if (auto row = FindStepRow(minDb, maxDb)) {
    // Volume 255 would be step 100, hence the cap at 99.
    level = StepLevel(*row, int(std::min<uint32_t>(volume * 100 / 255, 99)));
  } else {
    level = CurveLevel(volume, minDb, CurveBase(minDb, maxDb, 255));
    floor = minDb > 0 ? -minDb : minDb;
  }
  // The curve overshoots slightly at full volume, so the result is cut to the line's range.
  return std::clamp(level, floor, maxDb);
}

CCoreAudio::CCoreAudio(int32_t) {
  const MixerBackend b = Backend();
  for (const CardLine& l : b.lines()) {
    if (!l.hasVolume || lines_.size() >= 16) continue;
    Line line{l, 0, 0, false};
    // Card levels are in hundredths of a decibel: raw 50 of 0..100 on a -6000..0 line is kept as
    // -30 dB. Without a reading the level stays 0 dB.
    if (auto v = b.getVolume(l.name); v && l.max > l.min)
      line.keptDb = (l.minDb + double(*v - l.min) * double(l.maxDb - l.minDb) / double(l.max - l.min)) / 100.0;
    line.previousDb = line.keptDb;
    if (auto m = b.getMute(l.name)) line.mute = *m;
    lines_.push_back(line);
  }
}

void CCoreAudio::SetLevel(Line& l, double db) {
  const double minDb = l.line.minDb / 100.0, maxDb = l.line.maxDb / 100.0;
  // An empty range would divide by zero below, so such a line is never written.
  if (maxDb <= minDb || l.line.max <= l.line.min) return;
  const long raw = l.line.min + std::lround((db - minDb) * double(l.line.max - l.line.min) / (maxDb - minDb));
  Backend().setVolume(l.line.name, std::clamp(raw, l.line.min, l.line.max));
}

uint32_t CCoreAudio::SetIndex(uint32_t index) {
  if (index < lines_.size()) selected_ = index;
  return selected_;
}

void CCoreAudio::SetVolume(uint32_t volume) {
  if (selected_ >= lines_.size()) return;
  Line& l = lines_[selected_];
  const double db = LevelFor(volume, l.line.minDb / 100.0, l.line.maxDb / 100.0);
  // Only one step back is kept: starting at -20 dB, setting -10 and then -5 makes ApplyVolumes
  // write -10.
  l.previousDb = l.keptDb;  // what ApplyVolumes brings back
  l.keptDb = db;
  SetLevel(l, db);
}

void CCoreAudio::SetMute(int32_t on) {
  if (selected_ < lines_.size() && lines_[selected_].line.hasSwitch)
    Backend().setMute(lines_[selected_].line.name, on != 0);
}

void CCoreAudio::SetMuteAll(int32_t on) {
  const MixerBackend b = Backend();
  for (const Line& l : lines_)
    if (l.line.hasSwitch) b.setMute(l.line.name, on != 0);
}

// Changes only the shared session state, not a card line; GetSessionVolume is how others read it.
void CCoreAudio::SetWaveMute(int32_t on) {
  std::lock_guard g(g_mutex);
  g_session.muted = on != 0;
}

void CCoreAudio::SetWaveVolume(uint32_t volume) {
  std::lock_guard g(g_mutex);
  g_session.level = float(std::min<uint32_t>(volume, 255)) / 255.0f;
}

void CCoreAudio::GetMixerList(MixerInfo* block) {
  std::vector<std::string> names;
  for (const Line& l : lines_) names.push_back(l.line.name);
  WriteNames(names, block);
}

void CCoreAudio::ApplyVolumes() {
  const MixerBackend b = Backend();
  for (Line& l : lines_) {
    SetLevel(l, l.previousDb);
    // The mute state is the one read at construction, since SetMute does not update it.
    if (l.line.hasSwitch) b.setMute(l.line.name, l.mute);
  }
}

}  // namespace players
