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
  auto list = ListRecord({file});
  ASSERT_EQ(p.SetPlayList(0, list.data()), 0);
  p.SetErrorSink([this](const char* t) { errors_.push_back(t); });
  p.SetNotifyWindow(n.window());
  p.SetPlayMode(kModePreview);
  ASSERT_EQ(p.Render(), 0);
  std::mutex m;
  size_t pictures = 0;
  VideoOf(p)->SetPictureTap([&](const dshow::RawPicture&) {
    std::lock_guard g(m);
    ++pictures;
  });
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

  size_t before = 0;
  {
    std::lock_guard g(m);
    before = pictures;
  }
  EXPECT_TRUE(Until(n, [&] {
    std::lock_guard g(m);
    return pictures > before + 5;
  }));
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
  ASSERT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  n.Pump();
  EXPECT_EQ(n.Count(kEvEndOfStream), 1u);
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
