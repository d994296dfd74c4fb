// Demultiplexer output pins made, mapped, remapped and unmapped through the graph utilities,
// and the packets of a mapped PID from a real capture in a running graph.
#include <gtest/gtest.h>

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
};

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

  CDShowHelper h(g.get());
  ComPtr<IBaseFilter> src, writer;
  ASSERT_EQ(h.AddFilter(CLSID_AsyncReader, "File Source", src.put()), 1);
  std::u16string wide = win::utf8_to_utf16(in);
  ASSERT_EQ(src.as<IFileSourceFilter>()->Load(wide.c_str(), nullptr), S_OK);
  ASSERT_EQ(h.Connect(src.get(), nullptr, demux.get(), nullptr, 0), 1);
  AM_MEDIA_TYPE audio = TypeOf(MEDIATYPE_Audio);
  audio.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
  ASSERT_EQ(CDShowHelper::CreateDemuxOutputPin(demux.get(), &audio, "Audio Out"), 1);
  ASSERT_EQ(h.MapDemuxerOnePid(demux.get(), "Audio Out", 0x1001, 1), 1);
  ASSERT_EQ(h.AddFilter(CLSID_FileWriter, "File Writer", writer.put()), 1);
  ASSERT_EQ(CDShowHelper::SetSinkFileName(writer.get(), ours.c_str()), 1);
  ASSERT_EQ(h.Connect(demux.get(), "Audio Out", writer.get(), nullptr, 0), 1);

  ASSERT_TRUE(SUCCEEDED(g.as<IMediaControl>()->Run()));
  LONG code = 0;
  EXPECT_EQ(g.as<IMediaEventEx>()->WaitForCompletion(60000, &code), S_OK);
  g.as<IMediaControl>()->Stop();
  auto want = vt::read_file(ref);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(vt::read_file(ours), want);
}
