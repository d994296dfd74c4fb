/*
 * Turns a sound file into samples and feeds them to ALSA on a background thread. Play reads and
 * checks the file before it stops the current sound, so a bad file leaves that one playing. The
 * thread and its callers share stop_, which the writing loop looks at between blocks; Stop sets it
 * and joins.
 */
#include "install/wave.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "win/debug.h"
#include "win/seams.h"

namespace install {

namespace {
// The top byte is widened before its shift, since 0x80 or more would not fit a signed int there.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr size_t kMaxFile = 16u << 20;
}  // namespace

std::optional<Wave> ReadWave(const std::vector<uint8_t>& b) {
  if (b.size() < 12 || b.size() > kMaxFile || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return std::nullopt;
  Wave w;
  bool format = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = Le32(b.data() + at + 4);
    const uint8_t* body = b.data() + at + 8;
    // Compared by subtraction, which cannot wrap because the loop condition ensures at + 8 fits. A
    // size of 0xFFFFFFF0 is refused here.
    if (size > b.size() - at - 8) return std::nullopt;
    if (!std::memcmp(b.data() + at, "fmt ", 4)) {
      if (size < 16 || Le16(body) != 1 || Le16(body + 14) != 16) return std::nullopt;
      w.channels = Le16(body + 2);
      w.rate = Le32(body + 4);
      if (w.channels < 1 || w.channels > 2 || w.rate < 8000 || w.rate > 192000) return std::nullopt;
      format = true;
    } else if (!std::memcmp(b.data() + at, "data", 4)) {
      if (!format) return std::nullopt;
      // An odd last byte is dropped.
      w.samples.resize(size / 2);
      for (size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = int16_t(Le16(body + 2 * i));
      return w;
    }
    // Chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

bool SoundPlayer::Play(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes;
  if (in) {
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size > 0 && size_t(size) <= kMaxFile) {
      bytes.resize(size_t(size));
      in.seekg(0);
      in.read(reinterpret_cast<char*>(bytes.data()), size);
    }
  }
  auto wave = ReadWave(bytes);
  if (!wave) {
    OutputDebugStringA(("Install: not a sound: " + file.string() + "\n").c_str());
    return false;
  }
  // The old thread must be joined before thread_ is assigned again, as assigning over a joinable
  // thread ends the program. Stop also leaves stop_ true, hence the reset below.
  Stop();
  if (!win::seams::sound_device()()) return true;  // no card: the click is silent
  stop_ = false;
  thread_ = std::thread([this, w = std::move(*wave)] {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, w.channels, w.rate, 1,
                           200'000) == 0) {
      const size_t frames = w.samples.size() / w.channels;
      // At most 1024 frames go out per write, so a stop is noticed soon. After a recovered error
      // `done` is unchanged and the same frames are tried again.
      for (size_t done = 0; done < frames && !stop_;) {
        const auto n = snd_pcm_writei(pcm, w.samples.data() + done * w.channels, std::min<size_t>(frames - done, 1024));
        if (n < 0) {
          if (snd_pcm_recover(pcm, int(n), 1) < 0) break;
          continue;
        }
        done += size_t(n);
      }
      // Draining waits for the buffered rest to be heard; a stopped sound skips it.
      if (!stop_) snd_pcm_drain(pcm);
    }
    snd_pcm_close(pcm);
  });
  return true;
}

void SoundPlayer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace install
