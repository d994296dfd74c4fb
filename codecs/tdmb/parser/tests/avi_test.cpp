// Chunked memory files and the AVI writer: the layout byte by byte where it is fixed, and the
// files read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tdmb/avi_writer.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/memfile.h"
#include "vantra/testing.h"

namespace {

using tdmb::CAviWriter;
namespace vt = vantra::testing;
using Bytes = std::vector<uint8_t>;

uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
std::string Fcc(const Bytes& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

TEST(TdmbMemFile, ChunksPositionsAndSlots) {
  tdmb::MemFileInit();
  int slot = tdmb::MemFileAlloc();
  ASSERT_GT(slot, 0);
  std::vector<uint8_t> data(tdmb::kMemFileChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Exactly one chunk's worth: the next chunk is added at once.
  ASSERT_EQ(tdmb::MemFileWrite(data.data(), tdmb::kMemFileChunk, slot), tdmb::kMemFileChunk);
  EXPECT_EQ(tdmb::MemFileChunks(slot), 2u);
  EXPECT_EQ(tdmb::MemFileSize(slot), tdmb::kMemFileChunk);
  // A write across the boundary, read back across it.
  ASSERT_EQ(tdmb::MemFileWrite(data.data(), 1000, slot), 1000u);
  EXPECT_EQ(tdmb::MemFileSeek(slot, tdmb::kMemFileChunk - 10, 0), 0);
  uint8_t back[20];
  ASSERT_EQ(tdmb::MemFileRead(back, 20, slot), 20u);
  EXPECT_EQ(0, std::memcmp(back, data.data() + tdmb::kMemFileChunk - 10, 10));
  EXPECT_EQ(0, std::memcmp(back + 10, data.data(), 10));
  // Seeks: to the end reads nothing; outside 0..size is refused.
  struct Case {
    int64_t offset;
    int origin;
    int result;
  } seeks[] = {{0, 2, 0}, {1, 2, -1}, {-1, 0, -1}, {1 << 30, 0, -1}, {5, 1, -1}, {-5, 1, 0}, {0, 3, -1}};
  for (const auto& c : seeks) {
    tdmb::MemFileSeek(slot, 0, 2);
    EXPECT_EQ(tdmb::MemFileSeek(slot, c.offset, c.origin), c.result) << c.offset << " " << c.origin;
  }
  tdmb::MemFileSeek(slot, 0, 2);
  EXPECT_EQ(tdmb::MemFileRead(back, 20, slot), 0u);
  ASSERT_EQ(tdmb::MemFileWrite(data.data(), tdmb::kMemFileChunk, slot), tdmb::kMemFileChunk);
  EXPECT_EQ(tdmb::MemFileChunks(slot), 3u);
  EXPECT_EQ(tdmb::MemFileFree(slot), 0);
  EXPECT_EQ(tdmb::MemFileChunks(slot), 0u);
  EXPECT_EQ(tdmb::MemFileFree(slot), -1);
  EXPECT_EQ(tdmb::MemFileWrite(data.data(), 1, slot), 0u);
  for (int bad : {0, -1, 256}) EXPECT_EQ(tdmb::MemFileSeek(bad, 0, 0), -1);
}

TEST(TdmbMemFile, AllSlotsTakenFailsTheWritersOpen) {
  tdmb::MemFileInit();
  std::vector<int> slots;
  for (int s; (s = tdmb::MemFileAlloc()) != 0;) slots.push_back(s);
  EXPECT_EQ(slots.size(), static_cast<size_t>(tdmb::kMemFileSlots));
  vt::TempDir dir;
  CAviWriter w;
  EXPECT_EQ(w.Open((dir / "a.avi").string()), E_FAIL);
  EXPECT_FALSE(w.IsOpen());
  for (int s : slots) tdmb::MemFileFree(s);
  EXPECT_EQ(w.Open((dir / "a.avi").string()), S_OK);
  EXPECT_EQ(w.Close(), S_OK);
}

TEST(TdmbAvi, OpenFailsWhereNoFileCanBeMade) {
  CAviWriter w;
  EXPECT_EQ(w.Open("/nonexistent-folder/x.avi"), E_FAIL);
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(w.WriteChunk("x", 1, true, tdmb::kAviChunkVideo), E_FAIL);
}

// A disk that fills up under a chunk (here a file-size limit: the chunk's write stops short,
// the next one is refused): the chunk fails, so does every later one, and the file is closed
// with what it held before, the close reporting the failure.
TEST(TdmbAvi, AWriteCutShortFailsTheChunkAndTheClose) {
  vt::TempDir dir;
  const auto path = dir / "full.avi";
  CAviWriter w;
  ASSERT_EQ(w.Open(path.string()), S_OK);
  w.SetVideoFormat(30.0, 320, 240);
  const Bytes chunk(200, 0x5A);
  ASSERT_EQ(w.WriteChunk(chunk.data(), 100, true, tdmb::kAviChunkVideo), S_OK);
  const uint64_t full = uint64_t(w.GetSize()) - 16 + 60;  // 60 bytes into the next chunk
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit limit = was;
  limit.rlim_cur = full;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const HRESULT cut = w.WriteChunk(chunk.data(), 200, true, tdmb::kAviChunkVideo);
  const HRESULT later = w.WriteChunk(chunk.data(), 10, false, tdmb::kAviChunkVideo);
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(cut, E_FAIL);
  EXPECT_EQ(later, E_FAIL);
  EXPECT_EQ(w.Close(), E_FAIL);
  EXPECT_FALSE(w.IsOpen());
  // What it holds is the file of the first chunk alone.
  CAviWriter one;
  ASSERT_EQ(one.Open((dir / "one.avi").string()), S_OK);
  one.SetVideoFormat(30.0, 320, 240);
  ASSERT_EQ(one.WriteChunk(chunk.data(), 100, true, tdmb::kAviChunkVideo), S_OK);
  ASSERT_EQ(one.Close(), S_OK);
  EXPECT_EQ(vt::read_file(path), vt::read_file(dir / "one.avi"));
}

TEST(TdmbAvi, LayoutOfSmallFiles) {
  vt::TempDir dir;
  struct Case {
    const char* name;
    bool video, audio;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // type, length
  } cases[] = {
      {"no chunks", true, true, {}},
      {"video only", true, false, {{2, 100}, {2, 0}, {2, 51}}},
      {"odd audio chunk", true, true, {{1, 417}, {2, 1000}, {1, 418}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "f.avi";
    CAviWriter w;
    ASSERT_EQ(w.Open(path.string()), S_OK);
    if (c.video) {
      EXPECT_TRUE(w.SetVideoFormat(30.0, 320, 240));
    }
    if (c.audio) {
      EXPECT_TRUE(w.SetAudioFormat(48000, 2, 128000));
    }
    EXPECT_FALSE(w.SetVideoFormat(30.0, 320, 240) && c.video);
    for (auto [type, len] : c.chunks) ASSERT_EQ(w.WriteChunk(Bytes(len, 0x11).data(), len, true, type), S_OK);
    ASSERT_EQ(w.Close(), S_OK);
    Bytes f = vt::read_file(path);
    ASSERT_GE(f.size(), 10252u);
    EXPECT_EQ(f.size() % 16, 0u);
    EXPECT_EQ(Fcc(f, 0), "RIFF");
    EXPECT_EQ(Fcc(f, 8), "AVI ");
    EXPECT_EQ(Fcc(f, 12), "LIST");
    EXPECT_EQ(Le32(f, 16), 8172u);
    EXPECT_EQ(Fcc(f, 24), "avih");
    EXPECT_EQ(Le32(f, 24 + 8 + 24), (c.video ? 1u : 0u) + (c.audio ? 1u : 0u));  // dwStreams
    bool both = c.video && c.audio;
    EXPECT_EQ(Le32(f, 32), both ? 33333u : 0u);  // dwMicroSecPerFrame
    EXPECT_EQ(Le32(f, 32 + 12), both ? 0x110u : 0u);
    EXPECT_EQ(Fcc(f, 88), "LIST");
    EXPECT_EQ(Fcc(f, 8192), "LIST");
    EXPECT_EQ(Fcc(f, 8200), "INFO");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[8212])), "Quillondrave's AVI Writer (ver0.1) ");
    EXPECT_EQ(Fcc(f, 8320), "JUNK");
    EXPECT_EQ(Le32(f, 8324), 1912u);
    EXPECT_EQ(Fcc(f, 10240), "LIST");
    EXPECT_EQ(Fcc(f, 10248), "movi");
    uint32_t riffEnd = Le32(f, 4) + 8;
    uint32_t moviEnd = Le32(f, 10244) + 10248;
    if (c.chunks.empty()) {
      EXPECT_EQ(riffEnd, 10252u);
      EXPECT_EQ(Fcc(f, 10252), "JUNK");
      continue;
    }
    // Chunks on even offsets, then idx1 with offsets from the movi FOURCC.
    size_t pos = 10252;
    for (auto [type, len] : c.chunks) {
      EXPECT_EQ(pos % 2, 0u);
      EXPECT_EQ(Fcc(f, pos), type == 2 ? "00dc" : "01wb");
      EXPECT_EQ(Le32(f, pos + 4), len);
      pos += 8 + len + (len & 1);
    }
    EXPECT_EQ(pos, moviEnd);
    EXPECT_EQ(Fcc(f, pos), "idx1");
    EXPECT_EQ(Le32(f, pos + 4), 16 * c.chunks.size());
    EXPECT_EQ(Le32(f, pos + 8 + 8), 4u);  // the first chunk's offset
    EXPECT_EQ(riffEnd, pos + 8 + 16 * c.chunks.size());
    EXPECT_EQ(Fcc(f, riffEnd), "JUNK");
  }
}

// Splits an MPEG-1 layer III stream into frames by their headers.
std::vector<Bytes> Mp3Frames(const Bytes& s) {
  static const int kRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kFreq[] = {44100, 48000, 32000, 0};
  std::vector<Bytes> out;
  for (size_t pos = 0; pos + 4 <= s.size();) {
    if (s[pos] != 0xFF || (s[pos + 1] & 0xFE) != 0xFA) {
      ++pos;
      continue;
    }
    int rate = kRates[s[pos + 2] >> 4], freq = kFreq[(s[pos + 2] >> 2) & 3], pad = (s[pos + 2] >> 1) & 1;
    if (!rate || !freq) {
      ++pos;
      continue;
    }
    size_t len = 144000 * rate / freq + pad;
    if (pos + len > s.size()) break;
    out.emplace_back(s.begin() + pos, s.begin() + pos + len);
    pos += len;
  }
  return out;
}

TEST(TdmbAviReference, FfprobeReadsIndexAndFfmpegDecodes) {
  if (!vt::have_program("ffmpeg") || !vt::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  tdmb::testing::EncodedMedia m;
  ASSERT_TRUE(tdmb::testing::EncodeMedia(dir.path(), 2, m, 48000, 30));
  auto mp3 = dir / "a.mp3";
  ASSERT_EQ(vt::run("ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=48000 -t 2 -ac 2 -c:a libmp3lame "
                    "-b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " +
                    vt::shell_quote(mp3.string())),
            0);
  auto frames = Mp3Frames(vt::read_file(mp3));
  ASSERT_GT(frames.size(), 50u);

  auto path = dir / "out.avi";
  CAviWriter w;
  ASSERT_EQ(w.Open(path.string()), S_OK);
  ASSERT_TRUE(w.SetVideoFormat(30.0, 320, 240));
  ASSERT_TRUE(w.SetAudioFormat(48000, 2, 128000));
  // Video in byte-stream form, parameter sets before each IDR picture; audio interleaved by time.
  size_t a = 0;
  std::vector<uint32_t> videoSizes;
  for (size_t v = 0; v < m.videoUnits.size(); ++v) {
    Bytes unit;
    auto put = [&](const Bytes& nal) {
      unit.insert(unit.end(), {0, 0, 0, 1});
      unit.insert(unit.end(), nal.begin(), nal.end());
    };
    if (m.videoKey[v]) {
      put(m.sps);
      put(m.pps);
    }
    for (const Bytes& n : m.videoUnits[v]) put(n);
    ASSERT_EQ(w.WriteChunk(unit.data(), static_cast<uint32_t>(unit.size()), m.videoKey[v], tdmb::kAviChunkVideo), S_OK);
    videoSizes.push_back(static_cast<uint32_t>(unit.size()));
    for (; a < frames.size() && a * 1152.0 / 48000 <= (v + 1) / 30.0; ++a)
      ASSERT_EQ(w.WriteChunk(frames[a].data(), static_cast<uint32_t>(frames[a].size()), true, tdmb::kAviChunkAudio),
                S_OK);
  }
  EXPECT_GT(w.GetSize(), 10240);
  ASSERT_EQ(w.Close(), S_OK);

  std::string out;
  ASSERT_EQ(vt::run("ffprobe -v error -show_entries packet=stream_index,size,flags -of csv=p=0 " +
                        vt::shell_quote(path.string()),
                    &out),
            0);
  std::istringstream lines(out);
  std::vector<uint32_t> seenVideo;
  size_t keys = 0, audio = 0;
  for (std::string line; std::getline(lines, line);) {
    int stream = 0, size = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%d,%d,%7s", &stream, &size, flags) < 2) continue;
    if (stream == 0) {
      seenVideo.push_back(static_cast<uint32_t>(size));
      keys += flags[0] == 'K';
    } else {
      ++audio;
    }
  }
  EXPECT_EQ(seenVideo, videoSizes);
  size_t expectKeys = 0;
  for (bool k : m.videoKey) expectKeys += k;
  EXPECT_EQ(keys, expectKeys);
  EXPECT_EQ(audio, a);
  std::string errors;
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(path.string()) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
  // The main and stream headers as exiftool's RIFF reader takes them: picture size, frame rate
  // and count, two streams, MP3 sound of 2 channels at 48 kHz, Encoding as its format tag says.
  if (!vt::have_program("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  std::string tags;
  ASSERT_EQ(vt::run("exiftool -n -T -File:ImageWidth -File:ImageHeight -RIFF:FrameRate -RIFF:FrameCount -RIFF:StreamCount "
                    "-RIFF:VideoFrameCount -RIFF:Encoding -RIFF:NumChannels -RIFF:SampleRate " +
                        vt::shell_quote(path.string()),
                    &tags),
            0);
  std::vector<std::string> field;
  std::istringstream row(tags);
  for (std::string f; std::getline(row, f, '\t');) field.push_back(f);
  ASSERT_EQ(field.size(), 9u) << tags;
  if (!field[8].empty() && field[8].back() == '\n') field[8].pop_back();
  const std::string units = std::to_string(m.videoUnits.size());
  EXPECT_EQ(field[0], "320");
  EXPECT_EQ(field[1], "240");
  EXPECT_NEAR(std::stod(field[2]), 30.0, 0.01);  // from the main header's microseconds a frame
  EXPECT_EQ(field[3], units);
  EXPECT_EQ(field[4], "2");
  EXPECT_EQ(field[5], units);
  EXPECT_EQ(field[6], "85");  // WAVE_FORMAT_MPEGLAYER3
  EXPECT_EQ(field[7], "2");
  EXPECT_EQ(field[8], "48000");
}

}  // namespace
