// Demultiplexer output pins made, mapped, remapped and unmapped through the graph utilities,
// and the packets of a mapped PID from a real capture in a running graph, also as ffmpeg
// copies that PID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "graph/dshow_helper.h"
#include "support/pid_maps.h"
#include "vantra/testing.h"
#include "win/text.h"

namespace vt = vantra::testing;
using graph::CDShowHelper;

namespace {

struct DemuxFixture : ::testing::Test {
  vt::TempHome home;
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> demux;
  void SetUp() override {
    dshow::RegisterMpeg2Demultiplexer();
    ASSERT_EQ(CDShowHelper::CreateFilterGraph(g.put()), 1);
    CDShowHelper h(g.get());
    ASSERT_EQ(h.AddFilter(CLSID_MPEG2Demultiplexer, "MPEG-2 Demultiplexer", demux.put()), 1);
  }
  std::set<ULONG> Mapped(const char* pin) {
    CDShowHelper h(g.get());
    ComPtr<IPin> p;
    h.FindPin(demux.get(), PINDIR_OUTPUT, pin, p.put(), 0);
    return graph_test::MappedPids(p.get());
  }
  // File source -> demultiplexer pin of `type` carrying `pid` as `content` -> file writer
  // on `out`, built with the helper's calls and run to the end of the file.
  void FileToWriter(const std::string& in, AM_MEDIA_TYPE type, WORD pid, int content,
                    const std::filesystem::path& out) {
    CDShowHelper h(g.get());
    ComPtr<IBaseFilter> src, writer;
    ASSERT_EQ(h.AddFilter(CLSID_AsyncReader, "File Source", src.put()), 1);
    std::u16string wide = win::utf8_to_utf16(in);
    ASSERT_EQ(src.as<IFileSourceFilter>()->Load(wide.c_str(), nullptr), S_OK);
    ASSERT_EQ(h.Connect(src.get(), nullptr, demux.get(), nullptr, 0), 1);
    ASSERT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &type, "Out"), 1);
    ASSERT_EQ(h.MapDemuxerOnePid(demux.get(), "Out", pid, content), 1);
    ASSERT_EQ(h.AddFilter(CLSID_FileWriter, "File Writer", writer.put()), 1);
    ASSERT_EQ(CDShowHelper::SetSinkFileName(writer.get(), out.c_str()), 1);
    ASSERT_EQ(h.Connect(demux.get(), "Out", writer.get(), nullptr, 0), 1);
    ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
    LONG code = 0;
    EXPECT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(60000, &code), S_OK);
    g.as<IMediaControl>()->Stop();
  }
};

// The TS payloads of one PID's packets, in order, each with its payload-unit-start flag.
struct Payload {
  bool start;
  std::vector<uint8_t> bytes;
};
std::vector<Payload> PidPayloads(const std::vector<uint8_t>& ts, unsigned pid) {
  std::vector<Payload> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[3] & 0x10)) continue;
    size_t off = (p[3] & 0x20) ? 5u + p[4] : 4u;
    if (off > 188) continue;
    out.push_back({(p[1] & 0x40) != 0, std::vector<uint8_t>(p + off, p + 188)});
  }
  return out;
}

// What the payloads carry past their PES headers, from the first PES that starts in them.
std::vector<uint8_t> PesData(const std::vector<Payload>& payloads) {
  std::vector<uint8_t> out;
  bool started = false;
  for (const auto& pl : payloads) {
    size_t from = 0;
    if (pl.start) {
      started = true;
      from = pl.bytes.size() >= 9 ? 9u + pl.bytes[8] : pl.bytes.size();
      if (from > pl.bytes.size()) from = pl.bytes.size();
    }
    if (started) out.insert(out.end(), pl.bytes.begin() + static_cast<long>(from), pl.bytes.end());
  }
  return out;
}

AM_MEDIA_TYPE TypeOf(const GUID& major) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = major;
  mt.formattype = GUID_NULL;
  return mt;
}

}  // namespace

TEST_F(DemuxFixture, PinsMadeMappedRemappedAndUnmapped) {
  CDShowHelper h(g.get());
  AM_MEDIA_TYPE video = TypeOf(MEDIATYPE_Video);
  ASSERT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &video, "Video Out"), 1);
  EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &video, "Video Out"), 0);  // names are unique
  EXPECT_EQ(CDShowHelper::CreateDemuxOutputPin(nullptr, &video, "X"), 0);

  const WORD two[] = {0x31, 0x34};
  ASSERT_EQ(h.MapDemuxerPid(demux.get(), "Video Out", 2, two, 1), 1);
  EXPECT_EQ(h.MapDemuxerPid(demux.get(), "Video Out", 0, nullptr, 1), 1);
  const WORD keep[] = {0x34};
  ASSERT_EQ(h.ChangeDemuxerPid(demux.get(), "Video Out", 0x44, 1, 1, keep), 1);
  EXPECT_EQ(Mapped("Video Out"), (std::set<ULONG>{0x34, 0x44}));
  EXPECT_EQ(h.ChangeDemuxerPid(demux.get(), "Audio Out", 0x45, 1, 0, nullptr), 0);
  EXPECT_EQ(h.ErrorCode(), 10);

  const WORD notMapped[] = {0x99};
  EXPECT_EQ(h.DeleteDemuxerPid(demux.get(), "Video Out", 1, notMapped), 1);
  EXPECT_EQ(Mapped("Video Out"), (std::set<ULONG>{0x34, 0x44}));
  EXPECT_EQ(h.DeleteDemuxerPid(demux.get(), "Video Out", 1, keep), 1);
  EXPECT_EQ(Mapped("Video Out"), (std::set<ULONG>{0x44}));
  ASSERT_EQ(h.MapDemuxerOnePid(demux.get(), "Video Out", 0x50, 1), 1);
  EXPECT_EQ(h.UnmapDemuxerPid(demux.get(), "Video Out"), 1);
  EXPECT_TRUE(Mapped("Video Out").empty());
  EXPECT_EQ(h.MapDemuxerOnePid(demux.get(), "Video Out", 0x50, 1), 1);
  EXPECT_EQ(h.DeleteDemuxerPid2(demux.get(), "Video Out"), 1);
  EXPECT_TRUE(Mapped("Video Out").empty());

  EXPECT_EQ(CDShowHelper::DeleteDemuxOutputPin(demux.get(), "Video Out"), 1);
  EXPECT_EQ(CDShowHelper::DeleteDemuxOutputPin(demux.get(), "Video Out"), 0);
}

// Source -> demultiplexer pin with one PID as whole packets -> sink: exactly the packets of
// that PID, in order.
TEST_F(DemuxFixture, AMappedPidCarriesExactlyItsPackets) {
  auto ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  ASSERT_FALSE(ts.empty());
  CDShowHelper h(g.get());
  dshow::test::PushSource* push = nullptr;
  ComPtr<IBaseFilter> src = dshow::test::PushSource::Create(&push);
  CMediaType st(&MEDIATYPE_Stream);
  st.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  push->SetMediaType(st);
  push->SetData(ts);
  push->SetRandomSizes(188, 40000, 3);
  g->AddFilter(src.get(), u"Source");
  ASSERT_EQ(h.Connect(src.get(), nullptr, demux.get(), nullptr, 0), 1);

  AM_MEDIA_TYPE packets = TypeOf(MEDIATYPE_Stream);
  packets.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
  ASSERT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &packets, "Audio Out"), 1);
  dshow::test::CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> sinkFilter = dshow::test::CaptureSink::Create(&sink);
  g->AddFilter(sinkFilter.get(), u"Sink");
  ComPtr<IPin> out;
  ASSERT_EQ(h.FindPin(demux.get(), PINDIR_OUTPUT, "Audio Out", out.put(), 0), 1);
  ASSERT_EQ(h.ConnectDirect(out.get(), sinkFilter.get(), "In", 1), 1);
  // First the video PID, then changed to the audio PID before the graph runs.
  ASSERT_EQ(h.MapDemuxerOnePid(demux.get(), "Audio Out", 0x1000, 0), 1);
  ASSERT_EQ(h.ChangeDemuxerPid(demux.get(), "Audio Out", 0x1001, 0, 0, nullptr), 1);

  ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
  EXPECT_TRUE(sink->WaitForEndOfStream(60000));
  g.as<IMediaControl>()->Stop();

  std::vector<uint8_t> want;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (ts[i] == 0x47 && (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) == 0x1001) want.insert(want.end(), &ts[i], &ts[i] + 188);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(sink->Bytes(), want);
}

// File source -> demultiplexer pin with the audio PID -> file writer, built with the helper's
// calls: the file holds exactly the elementary stream ffmpeg copies out of that PID.
TEST_F(DemuxFixture, FileSourceToFileWriterMatchesFfmpegsCopy) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  const std::string in = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto ours = dir.path() / "audio.es";
  const auto ref = dir.path() / "ffmpeg.es";
  ASSERT_EQ(vt::run("ffmpeg -v quiet -y -i " + vt::shell_quote(in) + " -map 0:i:0x1001 -c copy -f data " +
                    vt::shell_quote(ref.string())),
            0);

  AM_MEDIA_TYPE audio = TypeOf(MEDIATYPE_Audio);
  audio.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
  ASSERT_NO_FATAL_FAILURE(FileToWriter(in, audio, 0x1001, 1, ours));
  auto want = vt::read_file(ref);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(vt::read_file(ours), want);
}

// File source -> demultiplexer pin with one PID as transport packets -> file writer, on the
// real captures, against `ffmpeg -map 0:#0xPID -c copy -f mpegts`. ffmpeg moves the stream to
// a PID of its own and cuts it into PES packets and TS packets afresh, so the comparison is
// the data the TS payloads carry past their PES headers, in order. ffmpeg's MPEG-2 video copy
// begins at the first sequence header; ours from there on must equal it.
struct PidCopy {
  const char* file;
  WORD pid;
  bool fromSequenceHeader;
};
class FileWriterPackets : public DemuxFixture, public ::testing::WithParamInterface<PidCopy> {};

TEST_P(FileWriterPackets, WritesThePacketsFfmpegKeepsForThePid) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const PidCopy c = GetParam();
  vt::TempDir dir;
  const std::string in = vt::testdata(std::string("broadcast/") + c.file).string();
  const auto ours = dir.path() / "pid.ts";
  const auto ref = dir.path() / "ffmpeg.ts";
  char map[32];
  snprintf(map, sizeof map, "0:#0x%X", c.pid);
  ASSERT_EQ(vt::run("ffmpeg -v quiet -y -i " + vt::shell_quote(in) + " -map " + map + " -c copy -f mpegts " +
                    vt::shell_quote(ref.string())),
            0);

  AM_MEDIA_TYPE packets = TypeOf(MEDIATYPE_Stream);
  packets.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
  ASSERT_NO_FATAL_FAILURE(FileToWriter(in, packets, c.pid, 0, ours));  // 0: transport packets

  // Whole packets of that PID only.
  const auto written = vt::read_file(ours);
  ASSERT_FALSE(written.empty());
  ASSERT_EQ(written.size() % 188, 0u);
  for (size_t i = 0; i < written.size(); i += 188) {
    ASSERT_EQ(written[i], 0x47) << i;
    ASSERT_EQ(((written[i + 1] & 0x1F) << 8) | written[i + 2], c.pid) << i;
  }

  // ffmpeg's one stream: the PID that is neither PAT, SDT nor its PMT.
  const auto theirs = vt::read_file(ref);
  std::map<unsigned, size_t> pids;
  for (size_t i = 0; i + 188 <= theirs.size(); i += 188)
    if (theirs[i] == 0x47) ++pids[((theirs[i + 1] & 0x1F) << 8) | theirs[i + 2]];
  pids.erase(0x0000);
  pids.erase(0x0011);
  pids.erase(0x1000);
  ASSERT_EQ(pids.size(), 1u);
  const auto want = PesData(PidPayloads(theirs, pids.begin()->first));
  ASSERT_FALSE(want.empty());

  auto got = PesData(PidPayloads(written, c.pid));
  if (c.fromSequenceHeader) {
    static const uint8_t seq[] = {0x00, 0x00, 0x01, 0xB3};
    auto at = std::search(got.begin(), got.end(), std::begin(seq), std::end(seq));
    got.erase(got.begin(), at);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The video and audio PIDs of the captures that carry them; the teletext capture carries only
// its teletext PID.
INSTANTIATE_TEST_SUITE_P(Broadcast, FileWriterPackets,
                         ::testing::Values(PidCopy{"dvb-h264-mp2.ts", 0x100, false},
                                           PidCopy{"dvb-h264-mp2.ts", 0x101, false},
                                           PidCopy{"dvb-mpeg2-sd-mp2.ts", 0x1000, true},
                                           PidCopy{"dvb-mpeg2-sd-mp2.ts", 0x1001, false},
                                           PidCopy{"dvb-h264-teletext.ts", 0x42C, false}));
