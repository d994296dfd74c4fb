// The recorded-file player on a capture across the PCR wrap: length against ffprobe, a time
// seek that lands where ffprobe puts that time, pictures after the seek, and the play list's
// edge cases.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "players/ts_file_player.h"
#include "ts_player_fixture.h"
#include "tdmb/ensemble_writer.h"
#include "wrap_capture.h"

using namespace tsplayer_test;

namespace {

// The play list record SetPlayList takes.
std::vector<uint8_t> ListRecord(const std::vector<std::string>& names) {
  std::vector<uint8_t> r(4 + names.size() * kPlayListNameBytes, 0);
  const uint32_t n = uint32_t(names.size());
  std::memcpy(r.data(), &n, 4);
  for (size_t i = 0; i < names.size(); ++i)
    std::memcpy(r.data() + 4 + i * kPlayListNameBytes, names[i].data(),
                std::min(names[i].size(), size_t{kPlayListNameBytes}));
  return r;
}

// ffprobe's video packets: byte offset and 33-bit PTS.
std::vector<std::pair<uint64_t, int64_t>> VideoPackets(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -select_streams v:0 -show_entries packet=pos,pts -of csv=p=0 " + vt::shell_quote(file), &out);
  std::vector<std::pair<uint64_t, int64_t>> list;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.substr(0, comma) == "N/A" || line.substr(comma + 1) == "N/A") continue;
    list.push_back({std::stoull(line.substr(comma + 1)), std::stoll(line.substr(0, comma))});
  }
  return list;
}

double ProbeDuration(const std::string& file) {
  std::string out;
  vt::run("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + vt::shell_quote(file), &out);
  return out.empty() ? -1 : std::stod(out);
}

// Gives the player its play list and the test's window, and renders it for preview.
bool RenderFiles(CTsFilePlayer& p, Notify& n, const std::vector<std::string>& names) {
  auto list = ListRecord(names);
  if (p.SetPlayList(0, list.data()) != 0) return false;
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  return p.Render() == 0;
}

// The pictures a player's renderer has shown since it was tapped.
class PictureCount {
 public:
  explicit PictureCount(dshow::SoftwareVideo* video) {
    video->SetPictureTap([this](const dshow::RawPicture&) {
      std::lock_guard g(m_);
      ++count_;
    });
  }
  size_t operator()() {
    std::lock_guard g(m_);
    return count_;
  }

 private:
  std::mutex m_;
  size_t count_ = 0;
};

// The end of the file is told, and told once, however long the player is left after it.
void ExpectOneEnd(Notify& n) {
  EXPECT_TRUE(vt::poll_until([&] {
    n.Pump();
    return n.Count(kEvEndOfStream) > 0;
  }, std::chrono::milliseconds(5), 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  n.Pump();
  EXPECT_EQ(n.Count(kEvEndOfStream), 1u);
}

}  // namespace

// 20 s of stream whose PCR wraps 10 s in: the length is the stream's own, not a wrapped
// difference; a seek to 12 s puts the file where ffprobe's packet times say 12 s are, and
// pictures follow from there.
TEST_F(TsPlayerTest, FilePlayerSeeksAcrossThePcrWrap) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 20);
  ASSERT_FALSE(file.empty());
  Notify n;
  CTsFilePlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  ASSERT_TRUE(RenderFiles(p, n, {file}));
  PictureCount pictures(VideoOf(p));
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().video != 0; }));

  int32_t lengthMs = 0;
  p.GetPositionInfo(kFileLengthMs, &lengthMs);
  EXPECT_NEAR(lengthMs / 1000.0, ProbeDuration(file), 1.0);
  uint64_t lengthBytes = 0;
  p.GetPositionInfo(kFileLengthBytes, &lengthBytes);
  EXPECT_EQ(lengthBytes, std::filesystem::file_size(file));

  int32_t target = 12000;
  ASSERT_EQ(p.SetPositionInfo(kFilePositionMs, &target), 0);
  uint64_t at = 0;
  p.GetPositionInfo(kFilePositionBytes, &at);
  // ffprobe's time of the first picture at or after the byte the pump went to, from the
  // file's first picture, over the wrap.
  const auto packets = VideoPackets(file);
  ASSERT_FALSE(packets.empty());
  auto it = std::find_if(packets.begin(), packets.end(), [&](auto& pk) { return pk.first >= at; });
  ASSERT_NE(it, packets.end());
  const int64_t first = std::min_element(packets.begin(), packets.begin() + std::min<size_t>(packets.size(), 8))->second;
  const double seconds = double((it->second - first) & ((int64_t{1} << 33) - 1)) / 90000.0;
  EXPECT_NEAR(seconds, target / 1000.0, 1.0);
  int32_t posMs = 0;
  p.GetPositionInfo(kFilePositionMs, &posMs);
  EXPECT_NEAR(posMs, target, 1000);

  const size_t before = pictures();
  EXPECT_TRUE(Until(n, [&] { return pictures() > before + 5; }));
  p.Stop();
}

// The play list: a missing file refuses to render (5), over 256 names keep 256, a name that
// fills its place without a terminator is refused, a ".TPL" list renders through the pump.
TEST_F(TsPlayerTest, FilePlayerPlayListEdges) {
  vt::TempDir dir;
  {
    CTsFilePlayer p;
    auto list = ListRecord({(dir / "missing.tp").string()});
    ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
    EXPECT_EQ(p.Render(), errTargetFileNotFound);
    EXPECT_FALSE(p.IsRendered());
  }
  {
    CTsFilePlayer p;
    std::vector<std::string> names(300, vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
    auto list = ListRecord(names);
    std::memcpy(list.data(), "\x2c\x01\x00\x00", 4);
    ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
    EXPECT_EQ(p.PlayListNames().size(), 256u);
    std::string full(kPlayListNameBytes, 'a');
    auto bad = ListRecord({full});
    EXPECT_EQ(p.SetPlayList(0, bad.data()), errParam);
    EXPECT_EQ(p.PlayListNames().size(), 256u);  // a refused list leaves the last one
  }
  {
    const std::string tpl = (dir / "rec.TPL").string();
    std::ofstream(tpl) << vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string() << "\n";
    CTsFilePlayer p;
    auto list = ListRecord({tpl});
    ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
    Notify n;
    p.SetNotifyWindow(n.window());
    p.SetPlayMode(kModePreview);
    ASSERT_EQ(p.Render(), 0);
    ASSERT_EQ(p.Run(), 0);
    EXPECT_TRUE(Until(n, [&] { return p.CurrentPids().video != 0; }));  // the pump read the list itself
    int32_t block[5] = {};
    p.GetInfo(kPropSaveSupported, block);
    EXPECT_EQ(block[4], 1);
    p.Stop();
  }
}

// Repeat and the rate guard on a capture of a few seconds played at its own pace: with repeat on
// the file starts again instead of ending, and a fast play that wraps back to the start returns
// to normal speed; a slow play asked for within the first second does too; with repeat off the
// end of the file is told once.
TEST_F(TsPlayerTest, FilePlayerRepeatRateGuardAndOneEnd) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  Notify n;
  CTsFilePlayer p;
  auto list = ListRecord({file});
  ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  int32_t repeat = 1;
  p.SetInfo(kPropRepeatFilePlay, &repeat);
  ASSERT_EQ(p.Run(), 0);
  auto position = [&] {
    int32_t ms = 0;
    p.GetPositionInfo(kFilePositionMs, &ms);  // the guard acts on this reading
    return ms;
  };
  auto rate = [&] {
    int32_t r = 0;
    p.GetPlaybackRate(&r);
    return r;
  };
  ASSERT_TRUE(Until(n, [&] { return position() >= 1000; }));
  ASSERT_EQ(p.SetPlaybackRate(2000), 0);
  EXPECT_EQ(rate(), 2000);
  // Polled until the position goes back: the file started again and normal speed came back.
  int32_t highest = 0;
  ASSERT_TRUE(Until(n, [&] {
    const int32_t now = position();
    highest = std::max(highest, now);
    return now + 500 < highest;
  }, 20));
  EXPECT_EQ(rate(), 1000);
  EXPECT_EQ(n.Count(kEvEndOfStream), 0u) << "repeat plays on";

  ASSERT_TRUE(Until(n, [&] { return position() < 900; }, 20));
  ASSERT_EQ(p.SetPlaybackRate(500), 0);
  position();
  EXPECT_EQ(rate(), 1000) << "slow play at the start returns to normal speed";

  repeat = 0;
  p.SetInfo(kPropRepeatFilePlay, &repeat);
  ExpectOneEnd(n);
  p.Stop();
}

// A save request copies one time segment of the play list into a file, here 8 s to 12 s of a
// capture whose PCR wraps at 10 s; a null block only stops, and a paused player is resumed.
TEST_F(TsPlayerTest, SaveRequestWritesTheSegmentAcrossTheWrap) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 20);
  ASSERT_FALSE(file.empty());
  Notify n;
  CTsFilePlayer p;
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetNotifyWindow(n.window());
  EXPECT_EQ(p.SetInfo(kPropSaveRequest, nullptr), 0);

  auto block = std::make_unique<SaveRequestBlock>();
  std::memset(block.get(), 0, sizeof *block);
  block->count = 1;
  std::memcpy(block->names[0], file.data(), file.size());
  const uint32_t count = 1;
  const uint64_t from = 8000, to = 12000;
  std::memcpy(block->segments, &count, 4);
  std::memcpy(block->segments + 8, &from, 8);
  std::memcpy(block->segments + 16, &to, 8);
  const std::string out = (dir / "saved.ts").string();
  std::memcpy(block->output, out.data(), out.size());
  ASSERT_EQ(p.SetInfo(kPropSaveRequest, block.get()), 0) << (errors_.empty() ? "" : errors_.back());
  EXPECT_EQ(VideoOf(p), nullptr);  // no picture while saving

  // The file grows while the segment plays and then stands still.
  uintmax_t last = 0;
  int still = 0;
  for (int i = 0; i < 300 && still < 20; ++i) {
    n.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(out, ec);
    still = (!ec && size > 0 && size == last) ? still + 1 : 0;
    if (!ec) last = size;
  }
  p.Stop();
  ASSERT_GT(last, 0u);
  EXPECT_NEAR(ProbeDuration(out), 4.0, 1.0);
  // The saved segment is the source's own bytes: one run of whole packets cut out of it.
  const auto source = vt::read_file(file), saved = vt::read_file(out);
  ASSERT_GE(saved.size(), 188u * 8);
  EXPECT_EQ(saved.size() % 188, 0u);
  const auto at = std::search(source.begin(), source.end(), saved.begin(), saved.begin() + 188 * 8);
  ASSERT_NE(at, source.end()) << "the saved file begins with bytes the source does not hold";
  ASSERT_LE(saved.size(), size_t(source.end() - at));
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), at)) << "the saved bytes are not one range of the source";
}

// Save requests that cannot be carried out are refused before anything is opened: too many
// inputs, names cut by their field or not UTF-8, no output, an output that is one of the
// inputs (under another spelling too), an output in a folder that does not exist or that the
// user cannot write to. The input is left as it was.
TEST(SaveRequest, RefusedRequestsLeaveTheFilesAlone) {
  vt::TempDir dir;
  const std::string input = (dir / "in.ts").string();
  vt::write_file(input, std::vector<uint8_t>(188 * 10, 0x47));
  const std::filesystem::path locked = dir / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes anywhere: that case is not checked then
  struct Case {
    const char* what;
    std::function<void(SaveRequestBlock&)> change;
    int32_t result;
  } const cases[] = {
      {"good", [](SaveRequestBlock&) {}, 0},
      {"257 inputs", [](SaveRequestBlock& b) { b.count = 257; }, errParam},
      {"input without terminator", [](SaveRequestBlock& b) { std::memset(b.names[0], 'a', 256); }, errParam},
      {"input not UTF-8", [](SaveRequestBlock& b) { std::strcpy(b.names[0], "caf\xe9.ts"); }, errParam},
      {"no output", [](SaveRequestBlock& b) { std::memset(b.output, 0, 256); }, errParam},
      {"output without terminator", [](SaveRequestBlock& b) { std::memset(b.output, 'a', 256); }, errParam},
      {"output is the input", [&](SaveRequestBlock& b) { std::strcpy(b.output, input.c_str()); }, errParam},
      {"output is the input spelt otherwise",
       [&](SaveRequestBlock& b) { std::strcpy(b.output, (dir / "." / "in.ts").string().c_str()); }, errParam},
      {"output folder missing", [&](SaveRequestBlock& b) { std::strcpy(b.output, (dir / "no" / "x.ts").string().c_str()); },
       errParam},
      {"output folder not writable",
       [&](SaveRequestBlock& b) { std::strcpy(b.output, (locked / "x.ts").string().c_str()); }, root ? 0 : errParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto block = std::make_unique<SaveRequestBlock>();
    std::memset(block.get(), 0, sizeof *block);
    block->count = 1;
    std::strcpy(block->names[0], input.c_str());
    std::strcpy(block->output, (dir / "out.ts").string().c_str());
    c.change(*block);
    EXPECT_EQ(CheckSaveRequest(*block), c.result);
    if (c.result) {
      CTsFilePlayer p;
      EXPECT_EQ(p.SetInfo(kPropSaveRequest, block.get()), c.result);
      EXPECT_FALSE(p.IsRendered());
    }
  }
  EXPECT_EQ(std::filesystem::file_size(input), 188u * 10);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// The engine tells the file player a recording's kind from the file: a T-DMB service's
// programme map carries its streams as sync-layer packets; an MPEG-2 capture, a file cut
// before its first map, one that is not a transport stream, or none at all are kind 0.
TEST(TsFileStreamKind, FromTheFirstProgrammeMap) {
  vt::TempDir dir;
  const std::string dmb = tdmb::testing::WriteServiceFile(dir.path(), 1.0, "dmb.ts");
  ASSERT_FALSE(dmb.empty());
  const auto bytes = vt::read_file(dmb);
  const auto cut = dir.path() / "cut.ts", noise = dir.path() / "noise.ts";
  vt::write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 188));
  std::vector<uint8_t> junk(188 * 40);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
  vt::write_file(noise, junk);
  const std::pair<std::string, int32_t> cases[] = {
      {dmb, 3},
      {vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string(), 0},
      {cut.string(), 0},
      {noise.string(), 0},
      {(dir.path() / "missing.ts").string(), 0},
  };
  for (const auto& [file, kind] : cases) EXPECT_EQ(players::ProbeStreamKind(file), kind) << file;
}

// A T-DMB recording (stream kind 3) plays through the system parser in file mode, the DMB video
// decoder and the DMB audio filter: pictures of the service's size reach the renderer.
TEST_F(TsPlayerTest, FilePlayerPlaysATdmbRecording) {
  vt::TempDir dir;
  const std::string file = tdmb::testing::WriteServiceFile(dir.path(), 2.0, "dmb.ts");
  ASSERT_FALSE(file.empty());
  Notify n;
  CTsFilePlayer p;
  auto list = ListRecord({file});
  ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
  int32_t kind = 3;
  ASSERT_EQ(p.SetInfo(kPropStreamKind, &kind), 0);
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0) << (errors_.empty() ? "" : errors_.back());
  ASSERT_NE(VideoOf(p), nullptr);
  std::mutex mu;
  size_t pictures = 0;
  int width = 0, height = 0;
  VideoOf(p)->SetPictureTap([&](const dshow::RawPicture& pic) {
    std::lock_guard g(mu);
    ++pictures;
    width = pic.width;
    height = pic.height;
  });
  ComPtr<IGraphBuilder> g;
  p.GetGraph(g.put());
  if (auto mf = g.as<IMediaFilter>()) mf->SetSyncSource(nullptr);
  ASSERT_EQ(p.Run(), 0);
  EXPECT_TRUE(Until(n, [&] {
    std::lock_guard l(mu);
    return pictures >= 10;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(std::abs(height), 240);
  }
  p.Stop();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

namespace {

// The parts of a recording split at whole packets, named as the recorder names them, with
// the ".tpl" list that names them (CR LF, no folder: beside the list).
std::vector<std::string> SplitRecording(const vt::TempDir& dir, const std::string& file, int parts, std::string* tpl) {
  const auto bytes = vt::read_file(file);
  const size_t packets = bytes.size() / 188;
  std::vector<std::string> names;
  std::ofstream list(dir / "rec.tpl", std::ios::binary);
  for (int i = 0; i < parts; ++i) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, i ? "rec%03d.tp" : "rec.tp", i - 1);
    const size_t from = packets * size_t(i) / size_t(parts) * 188, to = packets * size_t(i + 1) / size_t(parts) * 188;
    names.push_back((dir / leaf).string());
    vt::write_file(names.back(), std::vector<uint8_t>(bytes.begin() + long(from), bytes.begin() + long(to)));
    list << leaf << "\r\n";
  }
  *tpl = (dir / "rec.tpl").string();
  return names;
}

}  // namespace

// Lengths and positions in milliseconds, seconds and bytes agree with one another at the
// stream's byte rate, counted in whole kilobytes; seeks in each unit go to a kilobyte and land
// at the time asked; seconds convert to bytes at that rate, and at the rate the engine gives.
TEST_F(TsPlayerTest, FilePlayerPositionsInEveryUnit) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 20);
  ASSERT_FALSE(file.empty());
  Notify n;
  CTsFilePlayer p;
  ASSERT_TRUE(RenderFiles(p, n, {file}));
  ASSERT_EQ(p.Run(), 0);
  ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().video != 0; }));
  ASSERT_EQ(p.Pause(), 0);  // the position stands while the units are compared

  int32_t rate = 0;
  p.GetPositionInfo(kPosBytesPerSecond, &rate);
  ASSERT_GT(rate, 100000);
  const uint64_t size = std::filesystem::file_size(file);
  auto get32 = [&](uint32_t id) {
    int32_t v = -1;
    EXPECT_EQ(p.GetPositionInfo(id, &v), 0);
    return int64_t(v);
  };
  auto get64 = [&](uint32_t id) {
    uint64_t v = 0;
    EXPECT_EQ(p.GetPositionInfo(id, &v), 0);
    return v;
  };
  const uint64_t kb = (size >> 10) << 10;
  EXPECT_EQ(get64(kFileLengthBytes), size);
  EXPECT_EQ(get32(kFileLengthMs), int64_t(kb * 1000 / uint64_t(rate)));
  EXPECT_EQ(get32(kFileLengthSeconds), int64_t(kb / uint64_t(rate)));
  EXPECT_NEAR(get32(kFileLengthMs) / 1000.0, ProbeDuration(file), 1.0);
  uint64_t tenSeconds = 10;
  p.GetPositionInfo(kFileSecondsToBytes, &tenSeconds);
  EXPECT_EQ(tenSeconds, 10u * uint64_t(rate));

  // A seek in each unit; the byte seek asks for an odd byte, which goes to its kilobyte.
  struct Seek {
    const char* what;
    uint32_t id;
    uint64_t value;
    double seconds;
  } const seeks[] = {
      {"milliseconds", kFilePositionMs, 12500, 12.5},
      {"seconds", kFilePositionSeconds, 6, 6.0},
      {"bytes", kFilePositionBytes, 15 * uint64_t(rate) + 777, 15.0},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.what);
    uint64_t v = s.value;
    ASSERT_EQ(p.SetPositionInfo(s.id, &v), 0);
    const uint64_t bytes = get64(kFilePositionBytes);
    EXPECT_EQ(get64(kFilePumpPosition), bytes);
    EXPECT_NEAR(double(bytes) / rate, s.seconds, 1.0);
    const uint64_t whole = (bytes >> 10) << 10;
    EXPECT_EQ(get32(kFilePositionMs), int64_t(whole * 1000 / uint64_t(rate)));
    EXPECT_EQ(get32(kFilePositionSeconds), int64_t(whole / uint64_t(rate)));
    EXPECT_EQ(get32(kFilePositionSeconds2), int64_t(whole / uint64_t(rate)));
  }
  // The byte rate the engine gives: 0, which it sends at every file start, keeps the file's;
  // a negative one is refused; a positive one is the rate every unit converts at.
  struct Rate {
    const char* what;
    int32_t given, rc;
    int64_t expected;
  } const rates[] = {
      {"0 keeps the file's", 0, 0, rate},
      {"negative refused", -2400000, errParam, rate},
      {"set", rate / 2, 0, rate / 2},
  };
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.what);
    int32_t v = r.given;
    EXPECT_EQ(p.SetPositionInfo(kPosBytesPerSecond, &v), r.rc);
    const uint64_t bps = uint64_t(r.expected);
    EXPECT_EQ(get32(kPosBytesPerSecond), r.expected);
    EXPECT_EQ(get32(kFileLengthMs), int64_t(kb * 1000 / bps));
    EXPECT_EQ(get32(kFileLengthSeconds), int64_t(kb / bps));
    const uint64_t whole = (get64(kFilePositionBytes) >> 10) << 10;
    EXPECT_EQ(get32(kFilePositionSeconds), int64_t(whole / bps));
    uint64_t seconds = 10;
    p.GetPositionInfo(kFileSecondsToBytes, &seconds);
    EXPECT_EQ(seconds, 10 * bps);
  }

  // The absolute start goes to the pump in PCR seconds; a value no 33-bit clock reaches is
  // refused and leaves the one set.
  ComPtr<IGraphBuilder> graph;
  p.GetGraph(graph.put());
  ASSERT_TRUE(graph);
  IBaseFilter* raw = nullptr;
  ASSERT_EQ(graph->FindFilterByName(u"Velmo OskaPump", &raw), S_OK);
  const auto pump = ComPtr<IBaseFilter>::attach(raw).as<IPump>();
  ASSERT_TRUE(pump);
  for (const auto& [given, rc] : {std::pair{1234, 0}, {-1, int32_t(errParam)}, {95444, int32_t(errParam)}}) {
    SCOPED_TRACE(given);
    int32_t v = given;
    EXPECT_EQ(p.SetPositionInfo(kPosAbsStartPosition, &v), rc);
    uint32_t start = 0;
    pump->GetInfo(pump::kGetAbsoluteStart, &start);
    EXPECT_EQ(start, 1234u);
  }

  // Ids the file player does not answer leave the value alone.
  EXPECT_EQ(get32(kPosStreamLengthKbytes), -1);
  p.Stop();
}

// A recording in parts plays across them, given as its ".tpl" list or as the parts' names:
// the length is the parts' sum, playing goes on past each part's end, a seek into the last
// part shows pictures from there, and the end of the last part is told once.
TEST_F(TsPlayerTest, FilePlayerPlaysARecordingAcrossItsParts) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 12);
  ASSERT_FALSE(file.empty());
  std::string tpl;
  const auto parts = SplitRecording(dir, file, 3, &tpl);
  const uint64_t total = std::filesystem::file_size(file);
  const uint64_t firstPart = std::filesystem::file_size(parts[0]);
  for (const auto& names : {std::vector<std::string>{tpl}, parts}) {
    SCOPED_TRACE(names.size() == 1 ? "tpl list" : "part names");
    Notify n;
    CTsFilePlayer p;
    p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
    ASSERT_TRUE(RenderFiles(p, n, names));
    PictureCount shown(VideoOf(p));
    auto position = [&] {
      uint64_t v = 0;
      p.GetPositionInfo(kFilePositionBytes, &v);
      return v;
    };
    ASSERT_EQ(p.Run(), 0);
    ASSERT_TRUE(Until(n, [&] { return p.CurrentPids().video != 0; }));
    uint64_t length = 0;
    p.GetPositionInfo(kFileLengthBytes, &length);
    EXPECT_EQ(length, total);
    int32_t lengthMs = 0;
    p.GetPositionInfo(kFileLengthMs, &lengthMs);
    EXPECT_NEAR(lengthMs / 1000.0, ProbeDuration(file), 1.0);

    // From a second before the first part's end on into the second part.
    int32_t rate = 0;
    p.GetPositionInfo(kPosBytesPerSecond, &rate);
    uint64_t at = firstPart - uint64_t(rate);
    ASSERT_EQ(p.SetPositionInfo(kFilePositionBytes, &at), 0);
    size_t before = shown();
    EXPECT_TRUE(Until(n, [&] { return position() > firstPart + uint64_t(rate); }));
    EXPECT_GT(shown(), before + 5) << "pictures across the parts' seam";

    int32_t target = 10000;
    ASSERT_EQ(p.SetPositionInfo(kFilePositionMs, &target), 0);
    EXPECT_GE(position(), total - std::filesystem::file_size(parts[2]));
    before = shown();
    EXPECT_TRUE(Until(n, [&] { return shown() > before + 5; }));
    ExpectOneEnd(n);
    p.Stop();
  }
}

// A ".tpl" list that names a part which is not there plays nothing: the list is refused as a
// missing file is, and the parts that are there are left as they were.
TEST_F(TsPlayerTest, FilePlayerRefusesAListWithAMissingPart) {
  vt::TempDir dir;
  const std::string file = WrapCapture(dir, 6);
  ASSERT_FALSE(file.empty());
  std::string tpl;
  const auto parts = SplitRecording(dir, file, 3, &tpl);
  const auto middle = vt::read_file(parts[1]);
  std::filesystem::remove(parts[1]);
  for (const auto& names : {std::vector<std::string>{tpl}, parts}) {
    SCOPED_TRACE(names.size() == 1 ? "tpl list" : "part names");
    Notify n;
    CTsFilePlayer p;
    EXPECT_FALSE(RenderFiles(p, n, names));
    EXPECT_EQ(p.GetLastResult(), errTargetFileNotFound);
    EXPECT_FALSE(p.IsRendered());
    EXPECT_NE(p.Run(), 0);
    p.Stop();
  }
  EXPECT_EQ(std::filesystem::file_size(parts[0]) + std::filesystem::file_size(parts[2]) + middle.size(),
            std::filesystem::file_size(file));
}
