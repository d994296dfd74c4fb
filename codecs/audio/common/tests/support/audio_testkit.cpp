/*
 * Makes encoded test streams, cuts them into frames and input pieces, and decodes them to
 * reference PCM. The stream makers compose arguments for Ffmpeg, which caches its results in a
 * directory shared by the process. CutFrames finds the frames that RandomCuts stamps with times
 * and the reference functions decode one by one. A failed command shows up as an empty vector, so
 * callers need to check for it.
 */
#include "audio_testkit.h"

#include <cstring>

#include "vantra/ac3/ac3.h"
#include "vantra/audiofilt/assembly_buffer.h"
#include "vantra/audiofilt/pcm_layout.h"
#include "vantra/bits.h"
#include "vantra/mpa/mpeg_audio_decoder.h"
#include "vantra/testing.h"

namespace audiotest {

namespace vt = vantra::testing;

// The static directory is created on first use and kept for the whole process, which lets Ffmpeg
// reuse files between tests.
std::filesystem::path WorkDir() {
  static vt::TempDir dir;
  return dir.path();
}

std::vector<uint8_t> Ffmpeg(const std::string& name, const std::string& args) {
  auto path = WorkDir() / name;
  // The name alone is the cache key. The same name with other arguments returns the old file, so a
  // name must carry whatever changes the output.
  if (!std::filesystem::exists(path)) {
    std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + vt::shell_quote(path.string());
    if (vt::run(cmd) != 0) return {};
  }
  return vt::read_file(path);
}

std::string Tones(int channels, int rate, double seconds) {
  // Each channel has its own pitch, so a swapped or lost channel changes the samples. channels
  // should be 1, 2 or 6: other counts are labelled 5.1 below, and freqs ends at six.
  static const char* freqs[6] = {"440", "554", "659", "110", "784", "880"};
  std::string expr;
  for (int c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += std::string("0.25*sin(") + freqs[c] + "*2*PI*t)";
  }
  const char* layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
  return "-f lavfi -i \"aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
         ":c=" + layout + "\"";
}

std::vector<uint8_t> Ac3Stream(int channels, int rate, int kbps, double seconds) {
  // The name holds all parameters, with the duration in milliseconds: six channels at 48000 Hz,
  // 384 kbit/s and 0.5 s give t6_48000_384_500.ac3.
  std::string name = "t" + std::to_string(channels) + "_" + std::to_string(rate) + "_" + std::to_string(kbps) + "_" +
                     std::to_string(static_cast<int>(seconds * 1000)) + ".ac3";
  return Ffmpeg(name, Tones(channels, rate, seconds) + " -c:a ac3 -b:a " + std::to_string(kbps) + "k -f ac3");
}

std::vector<uint8_t> Mp2Stream(int channels, int rate, int kbps, double seconds) {
  std::string name = "t" + std::to_string(channels) + "_" + std::to_string(rate) + "_" + std::to_string(kbps) + "_" +
                     std::to_string(static_cast<int>(seconds * 1000)) + ".mp2";
  return Ffmpeg(name, Tones(channels, rate, seconds) + " -c:a mp2 -b:a " + std::to_string(kbps) + "k -f mp2");
}

std::vector<uint8_t> AacStream(int channels, int rate, double seconds) {
  // The bitrate is left out of the name because it follows from the channel count: 128k for two,
  // 384k for six.
  std::string name = "t" + std::to_string(channels) + "_" + std::to_string(rate) + "_" +
                     std::to_string(static_cast<int>(seconds * 1000)) + ".aac";
  return Ffmpeg(name, Tones(channels, rate, seconds) + " -c:a aac -b:a " + std::to_string(channels * 64) +
                          "k -f adts");
}

std::vector<uint8_t> CaptureAudio(const std::string& capture, const std::string& format) {
  auto in = vt::testdata("broadcast/" + capture);
  if (!std::filesystem::exists(in)) return {};
  return Ffmpeg(capture + "." + format, "-i " + vt::shell_quote(in.string()) + " -map 0:a:0 -c copy -f " + format);
}

std::vector<uint8_t> SaveTemp(const std::string& name, const std::vector<uint8_t>& data) {
  vt::write_file(WorkDir() / name, data);
  return data;
}

std::vector<Frame> CutFrames(FrameKind kind, const std::vector<uint8_t>& data) {
  std::vector<Frame> out;
  size_t i = 0;
  while (i + 4 <= data.size()) {
    FrameHeader h;
    // Payload bytes can imitate a sync word, so a candidate must also parse and fit in the data;
    // otherwise the scan moves on one byte. A frame cut off at the end is not returned.
    if (IsSync(kind, data.data() + i) && ParseHeader(kind, data.data() + i, data.size() - i, &h) &&
        i + h.length <= data.size()) {
      out.push_back({i, h});
      i += h.length;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<Cut> RandomCuts(const std::vector<uint8_t>& data, const std::vector<Frame>& frames, std::mt19937& rng,
                            size_t max_size, int64_t base) {
  std::vector<Cut> cuts;
  // The minimum of 1 makes pos advance on each pass, so the loop ends.
  std::uniform_int_distribution<size_t> len(1, max_size);
  size_t f = 0;
  uint64_t samples_before = 0;
  for (size_t pos = 0; pos < data.size();) {
    Cut c;
    c.offset = pos;
    c.size = std::min(len(rng), data.size() - pos);
    // Frames that start inside this cut: the first one's time goes on the cut.
    while (f < frames.size() && frames[f].offset < pos) samples_before += frames[f++].h.samples;
    // f is not advanced here; the frame's samples are added once a later cut begins past it. With
    // 1152-sample frames at 0, 768 and 1536 and cuts of 1000 bytes, the first cut gets the time of
    // sample 0 and the second, having passed two frames, that of sample 2304.
    if (f < frames.size() && frames[f].offset < pos + c.size) {
      c.has_time = true;
      c.start = base + TimeAt(samples_before, frames[f].h.rate);
    }
    cuts.push_back(c);
    pos += c.size;
  }
  return cuts;
}

std::vector<uint8_t> VivaAc3Reference(const std::vector<uint8_t>& s, int mode) {
  vantra::ac3::Ac3Decoder dec(vantra::ac3::Ac3Build::kViva);
  int32_t config = 7, lfe = 1, routing[6] = {0, 2, 1, 5, 3, 4};
  dec.SetParam(vantra::ac3::kAc3ParamOutputConfig, &config);
  dec.SetParam(vantra::ac3::kAc3ParamLfeOutput, &lfe);
  dec.SetParam(vantra::ac3::kAc3ParamRouting, routing);
  dec.SetSpeakerLayout(mode);
  std::vector<uint8_t> out, pcm(vantra::ac3::kAc3PcmBufferBytes);
  for (const auto& f : CutFrames(FrameKind::kAc3, s)) {
    // A frame that does not decode with result 0 adds nothing, not even silence, so the reference
    // becomes shorter.
    size_t produced = 0;
    if (dec.DecodeFrameBytes(s.data() + f.offset, f.h.length, reinterpret_cast<int16_t*>(pcm.data()), pcm.size(),
                             &produced) == 0)
      out.insert(out.end(), pcm.begin(), pcm.begin() + produced);
  }
  return out;
}

std::vector<uint8_t> NewerAc3Reference(const std::vector<uint8_t>& s, int mode, size_t frames_wanted) {
  vantra::ac3::Ac3Decoder dec(vantra::ac3::Ac3Build::kNewer);
  // Stereo takes output configuration 2 without LFE, other modes 7 with it. VivaAc3Reference keeps
  // 7 throughout and passes the mode to SetSpeakerLayout instead.
  int32_t lfe = mode != kModeStereo, config = mode == kModeStereo ? 2 : 7, comp = 3;
  int32_t routing[6] = {0, 2, 1, 5, 3, 4};
  dec.SetParam(vantra::ac3::kAc3ParamLfeOutput, &lfe);
  dec.SetParam(vantra::ac3::kAc3ParamOutputConfig, &config);
  dec.SetParam(vantra::ac3::kAc3ParamRouting, routing);
  dec.SetParam(vantra::ac3::kAc3ParamCompression, &comp);
  std::vector<uint8_t> out, pcm(vantra::ac3::kAc3PcmBufferBytes);
  auto frames = CutFrames(FrameKind::kAc3, s);
  // frames_wanted limits the frames tried, so one that fails to decode still uses up a place.
  for (size_t i = 0; i < frames_wanted && i < frames.size(); ++i) {
    size_t produced = 0;
    if (dec.DecodeFrameBytes(s.data() + frames[i].offset, frames[i].h.length, reinterpret_cast<int16_t*>(pcm.data()),
                             pcm.size(), &produced) == 0)
      out.insert(out.end(), pcm.begin(), pcm.begin() + produced);
  }
  return out;
}

std::vector<uint8_t> MpegReference(const std::vector<uint8_t>& s, int mode) {
  // Declared before dec, so the lock is released only after the decoder has been destroyed.
  std::lock_guard lock(MpegDecoderLock());
  vantra::mpa::CMpegAudioDecoder dec;
  dec.SetParam(vantra::mpa::kParamSynthReset, nullptr);
  std::vector<uint8_t> out;
  std::vector<int16_t> pcm(vantra::mpa::kPcmBufferBytes);
  std::vector<int16_t> spread(6 * 1152);
  for (const auto& f : CutFrames(FrameKind::kMpeg, s)) {
    // Decode is given all the data from the frame onwards, not just the frame's own length.
    if (dec.Decode(s.data() + f.offset, s.size() - f.offset, pcm.data()) != 0) continue;
    size_t bytes = SpreadToMode(pcm.data(), dec.GetLastSampleFrames(), dec.GetLastChannels(), mode, spread.data(),
                                spread.size() * 2);
    auto* b = reinterpret_cast<const uint8_t*>(spread.data());
    out.insert(out.end(), b, b + bytes);
  }
  return out;
}

std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes) {
  // The halving drops an odd last byte.
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::vector<int16_t> WavSamples(const std::vector<uint8_t>& wav, int* channels) {
  vantra::ByteReader r(wav.data(), wav.size());
  if (!r.skip(12)) return {};
  while (r.has(8)) {
    uint32_t id = r.u32be(), size = r.u32le();
    // With a null channels this chunk is skipped like an unknown one. Otherwise the continue
    // relies on r.sub having moved r past the chunk.
    if (id == 0x666D7420 && channels) {  // "fmt "
      auto sub = r.sub(size);
      sub.skip(2);
      *channels = sub.u16le();
      continue;
    }
    if (id == 0x64617461) {  // "data"
      // A declared size that runs past the end of the data is cut to the bytes present.
      size_t n = std::min<size_t>(size, r.remaining());
      std::vector<uint8_t> b(r.cur(), r.cur() + n);
      return AsSamples(b);
    }
    // RIFF chunks are padded to even length and size leaves the pad out, so a chunk of 5 bytes
    // takes up 6.
    if (!r.skip(size + (size & 1))) break;
  }
  return {};
}

}  // namespace audiotest
