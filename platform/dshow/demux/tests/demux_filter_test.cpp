// The demultiplexer filter: output pins by name, PID maps and their snapshots, and a running
// graph with packets, PES payload and sections on pins, one PID on several pins, restarts.
#include <gtest/gtest.h>

#include "demux_graph.h"
#include "dshow/filter.h"
#include "dshow/filters.h"
#include "ts_builder.h"
#include "vantra/testing.h"

using namespace demuxtest;
using dshow::test::CaptureSink;

namespace {

// The tests build a demultiplexer, either alone or inside a DemuxGraph, and check what its pins
// report and deliver. Stream generates a transport stream and records the video payloads and
// sections that went into it, so the expected output comes from the input rather than from the
// filter. In the running tests pins are connected and PIDs mapped before the graph starts, and
// samples are compared after it has stopped. Walk reads a pin's PID map back, and
// ExpectSectionsAndPackets holds the comparison that the push-source tests for plain and stride
// input share.
class DemuxFilter : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
};

// Reads through a fresh enumerator one entry at a time until Next stops returning S_OK, so the
// result reflects the map at the time of the call, in the enumerator's order. An empty map gives
// an empty vector.
std::vector<PID_MAP> Walk(IMPEG2PIDMap* map) {
  ComPtr<IEnumPIDMap> e;
  EXPECT_EQ(map->EnumPIDMap(e.put()), S_OK);
  std::vector<PID_MAP> out;
  PID_MAP m;
  ULONG got = 0;
  while (e->Next(1, &m, &got) == S_OK) out.push_back(m);
  return out;
}

TEST_F(DemuxFilter, OutputPinsByNameOfferExactlyTheirType) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  auto dm = f.as<IMpeg2Demultiplexer>();
  CMediaType video = TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  CMediaType audio = TypeOf(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3);
  ComPtr<IPin> v, a, dup;
  ASSERT_EQ(dm->CreateOutputPin(&video, const_cast<LPWSTR>(u"Video Out"), v.put()), S_OK);
  ASSERT_EQ(dm->CreateOutputPin(&audio, const_cast<LPWSTR>(u"Audio Out"), a.put()), S_OK);
  // Names are unique across all output pins: a different media type does not make a taken name
  // acceptable.
  EXPECT_EQ(dm->CreateOutputPin(&audio, const_cast<LPWSTR>(u"Video Out"), dup.put()), E_INVALIDARG);
  EXPECT_EQ(dm->CreateOutputPin(nullptr, const_cast<LPWSTR>(u"x"), dup.put()), E_POINTER);

  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(v->EnumMediaTypes(types.put()), S_OK);
  AM_MEDIA_TYPE* mt[2] = {};
  ULONG n = 0;
  // Two types are requested so that a second one would show up in n; asking for one could not
  // prove that the pin offers exactly one.
  types->Next(2, mt, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(mt[0]->majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt[0]->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
  // The enumerator allocates the media type it hands out, and the caller has to free it.
  DeleteMediaType(mt[0]);
  EXPECT_NE(v->QueryAccept(&audio), S_OK);

  // The type changes for the next connection.
  CMediaType h264 = TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_H264);
  // The change goes through the filter by pin name, yet it must reach the pin object already held
  // in v.
  EXPECT_EQ(dm->SetOutputPinMediaType(const_cast<LPWSTR>(u"Video Out"), &h264), S_OK);
  EXPECT_EQ(v->QueryAccept(&h264), S_OK);
  EXPECT_EQ(dm->SetOutputPinMediaType(const_cast<LPWSTR>(u"none"), &h264), VFW_E_NOT_FOUND);

  ComPtr<IPin> found;
  EXPECT_EQ(f->FindPin(u"Audio Out", found.put()), S_OK);
  EXPECT_EQ(dm->DeleteOutputPin(const_cast<LPWSTR>(u"Audio Out")), S_OK);
  EXPECT_EQ(dm->DeleteOutputPin(const_cast<LPWSTR>(u"Audio Out")), VFW_E_NOT_FOUND);
  ComPtr<IPin> gone;
  EXPECT_NE(f->FindPin(u"Audio Out", gone.put()), S_OK);
  // A caller's reference to a deleted pin stays usable.
  PIN_DIRECTION dir;
  EXPECT_EQ(a->QueryDirection(&dir), S_OK);
  // Deleting frees the name at once, even though a and found still hold references to the old pin.
  EXPECT_EQ(dm->CreateOutputPin(&audio, const_cast<LPWSTR>(u"Audio Out"), dup.put()), S_OK);
}

TEST_F(DemuxFilter, PidMapSnapshotsAndArguments) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  auto dm = f.as<IMpeg2Demultiplexer>();
  CMediaType psi = TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA);
  ComPtr<IPin> pin;
  ASSERT_EQ(dm->CreateOutputPin(&psi, const_cast<LPWSTR>(u"psi"), pin.put()), S_OK);
  auto map = pin.as<IMPEG2PIDMap>();
  ASSERT_TRUE(map);
  // Deliberately out of order: the walk below expects 0x0000, 0x0010, 0x1FFB, so entries are
  // listed by PID and not in the order they were mapped.
  ULONG pids[] = {0x0000, 0x1FFB, 0x0010};
  EXPECT_EQ(map->MapPID(3, pids, MEDIA_MPEG2_PSI), S_OK);
  // A PID has 13 bits, so 0x1FFF is the highest and 0x2000 the first out of range. One bad entry
  // refuses the whole call: 0x0011 is valid but must not turn up in the walk below.
  ULONG bad[] = {0x0011, 0x2000};
  EXPECT_EQ(map->MapPID(2, bad, MEDIA_MPEG2_PSI), E_INVALIDARG);
  // The refusal must also leave the existing entry alone, since 0x0000 is still expected as
  // MEDIA_MPEG2_PSI below.
  EXPECT_EQ(map->MapPID(1, pids, MEDIA_TRANSPORT_PAYLOAD), E_INVALIDARG);
  EXPECT_EQ(map->MapPID(0, pids, MEDIA_MPEG2_PSI), E_INVALIDARG);
  EXPECT_EQ(map->MapPID(1, nullptr, MEDIA_MPEG2_PSI), E_POINTER);

  // Unmapping while walking: the walk sees the map as it was.
  ComPtr<IEnumPIDMap> e;
  ASSERT_EQ(map->EnumPIDMap(e.put()), S_OK);
  std::vector<ULONG> seen;
  PID_MAP m;
  ULONG got = 0;
  while (e->Next(1, &m, &got) == S_OK) {
    seen.push_back(m.ulPID);
    EXPECT_EQ(m.MediaSampleContent, MEDIA_MPEG2_PSI);
    ULONG one = m.ulPID;
    EXPECT_EQ(map->UnmapPID(1, &one), S_OK);
  }
  EXPECT_EQ(seen, (std::vector<ULONG>{0x0000, 0x0010, 0x1FFB}));
  // A new enumerator sees the emptied map, which shows that the unmapping took effect at once
  // while the older walk kept its snapshot.
  EXPECT_TRUE(Walk(map.get()).empty());
  // Mapping again with another content replaces it.
  ULONG v = 0x100;
  map->MapPID(1, &v, MEDIA_ELEMENTARY_STREAM);
  map->MapPID(1, &v, MEDIA_TRANSPORT_PACKET);
  auto now = Walk(map.get());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].MediaSampleContent, MEDIA_TRANSPORT_PACKET);
  // Skip, Reset and Clone.
  ULONG more[] = {0x101, 0x102};
  // The map now holds 0x100, 0x101 and 0x102, which the enumerator calls below count through.
  map->MapPID(2, more, MEDIA_ELEMENTARY_STREAM);
  ComPtr<IEnumPIDMap> e2, c;
  map->EnumPIDMap(e2.put());
  EXPECT_EQ(e2->Skip(2), S_OK);
  // The clone starts at the position of its original, not at the beginning. After skipping 0x100
  // and 0x101 only 0x102 is left, so a request for three returns S_FALSE with one entry.
  ASSERT_EQ(e2->Clone(c.put()), S_OK);
  PID_MAP last[3];
  EXPECT_EQ(c->Next(3, last, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(last[0].ulPID, 0x102u);
  // One entry remains, so a skip of five falls short and reports S_FALSE.
  EXPECT_EQ(e2->Skip(5), S_FALSE);
  e2->Reset();
  EXPECT_EQ(e2->Next(3, last, &got), S_OK);
}

// Video PES on 0x100 (PCR there too), sections on 0x20, and a stray PID 0x30.
Bytes Stream(std::vector<Bytes>* video, std::vector<Bytes>* sections) {
  TsWriter w;
  // Each round uses another length and fill, so a lost, merged or swapped unit shows up in the
  // comparison. Results are appended to the vectors, which callers pass in empty.
  for (int i = 0; i < 20; ++i) {
    Bytes v = Pattern(size_t(3000 + 97 * i), uint8_t(i));
    video->push_back(v);
    // PTS and PCR both advance 3600 ticks of 90 kHz a round, which is 40 ms, and the PTS stays
    // 10,000 ticks ahead of the PCR. The expected sample times rest on these numbers.
    w.Write(0x100, MakePes(0xE0, v, uint64_t(1'000'000 + 3600 * i), false), true, uint64_t(990'000 + 3600 * i));
    Bytes s = MakeSection(0x42, uint16_t(i), size_t(100 + 20 * i));
    sections->push_back(s);
    w.Sections(0x20, {s});
    // 184 bytes fill a packet's payload after its 4-byte header. No test maps this PID, so none of
    // it may reach a sink.
    w.Write(0x30, Pattern(184, 3), false);
  }
  return w.out;
}

// The sections pin got `sections`; the transport-packet pin the packets of 0x100 in `ts`.
void ExpectSectionsAndPackets(CaptureSink* psi, const std::vector<Bytes>& sections, CaptureSink* tp, const Bytes& ts) {
  // Compared as a list, not as joined bytes: each section has to arrive as a sample of its own.
  std::vector<Bytes> secs;
  for (auto& x : psi->Samples()) secs.push_back(x.bytes);
  EXPECT_TRUE(secs == sections);
  // Only the concatenation is compared here, because one sample may carry several packets.
  Bytes packets;
  for (auto& p : PacketsOf(ts, 0x100)) packets.insert(packets.end(), p.begin(), p.end());
  EXPECT_TRUE(Joined(tp->Samples()) == packets);
}

TEST_F(DemuxFilter, RunningGraphDeliversEachContentAndOnePidOnSeveralPins) {
  DemuxGraph g;
  std::vector<Bytes> video, sections;
  Bytes ts = Stream(&video, &sections);
  g.src->SetData(ts);
  // Buffers of 1 to 5000 bytes ignore the 188-byte packet size, so packets get split across
  // buffers and must be reassembled.
  g.src->SetRandomSizes(1, 5000, 3);
  CaptureSink *es = nullptr, *psi = nullptr, *tp = nullptr;
  auto esMap = g.AddOutput(u"Video Out", TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO), &es);
  auto psiMap = g.AddOutput(u"psi", TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA), &psi);
  auto tpMap = g.AddOutput(u"Sub Out", TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT), &tp);
  ULONG v = 0x100, s = 0x20;
  esMap->MapPID(1, &v, MEDIA_ELEMENTARY_STREAM);
  psiMap->MapPID(1, &s, MEDIA_MPEG2_PSI);
  tpMap->MapPID(1, &v, MEDIA_TRANSPORT_PACKET);  // the PCR PID, as whole packets
  g.RunToEnd({es, psi, tp});

  auto esSamples = es->Samples();
  // One sample per PES packet, holding the payload alone without the PES header.
  ASSERT_EQ(esSamples.size(), video.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(esSamples[i].bytes, video[i]) << i;
    EXPECT_TRUE(esSamples[i].sync);
    // Start times are in 100 ns units, so 90 kHz ticks are multiplied by 1000/9. Sample 0 gives
    // 10,000 * 1000 / 9 = 1,111,111 and sample 1 gives 13,600 * 1000 / 9 = 1,511,111, which is 40
    // ms later.
    ASSERT_TRUE(esSamples[i].hasTime);
    // PTS 10,000 ticks after the first PCR, then 40 ms apart.
    EXPECT_EQ(esSamples[i].start, (10'000 + 3600 * REFERENCE_TIME(i)) * 1000 / 9) << i;
    EXPECT_EQ(esSamples[i].discontinuity, i == 0);
  }
  ExpectSectionsAndPackets(psi, sections, tp, ts);
  for (auto& x : tp->Samples()) {
    // Samples must hold whole packets; this also keeps the loop below on packet headers and within
    // the buffer.
    ASSERT_EQ(x.bytes.size() % 188, 0u);
    for (size_t i = 0; i < x.bytes.size(); i += 188) EXPECT_EQ(tsutil::Pid(&x.bytes[i]), 0x100);
  }

  // A second run starts over: discontinuity on the first sample again.
  es->Clear();
  g.src->Rewind();
  g.RunToEnd({es});
  auto again = es->Samples();
  ASSERT_EQ(again.size(), video.size());
  EXPECT_TRUE(again[0].discontinuity);
  EXPECT_FALSE(again[1].discontinuity);
  // Time starts over as well: it is measured from the first PCR of this run and does not continue
  // from the previous one.
  EXPECT_EQ(again[0].start, 10'000 * 1000 / 9);
}

// A tape deck's source packets (a 4-byte stamp before each transport packet, the stride
// type) cut anywhere give what the plain packets give; a layout other than 188 bytes inside
// the stride is refused.
TEST_F(DemuxFilter, SourcePacketsOfTheStrideTypeAreDemultiplexed) {
  std::vector<Bytes> video, sections;
  const Bytes ts = Stream(&video, &sections);
  Bytes tape;
  for (size_t i = 0; i < ts.size(); i += 188) {
    // The stamp's value does not matter to any check; it only has to be four bytes that the filter
    // skips.
    const uint32_t stamp = uint32_t(i * 1700);
    tape.insert(tape.end(), reinterpret_cast<const uint8_t*>(&stamp), reinterpret_cast<const uint8_t*>(&stamp) + 4);
    tape.insert(tape.end(), ts.begin() + long(i), ts.begin() + long(i) + 188);
  }
  auto strideType = [](DWORD offset, DWORD length, DWORD stride) {
    CMediaType mt = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    const DWORD layout[3] = {offset, length, stride};
    mt.SetFormat(reinterpret_cast<const BYTE*>(layout), sizeof layout);
    return mt;
  };
  // In the first layout 4 + 188 = 192 runs past the stride of 190. In the second the packet length
  // is 204, not 188, although it fits. In the third the packet fits, but a stride of 2000 is
  // refused too.
  for (const CMediaType& bad : {strideType(4, 188, 190), strideType(4, 204, 208), strideType(0, 188, 2000)}) {
    ComPtr<IBaseFilter> demux;
    ASSERT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, demux.put_void()),
              S_OK);
    ComPtr<IPin> in;
    demux->FindPin(u"MPEG-2 Stream", in.put());
    EXPECT_NE(in->QueryAccept(&bad), S_OK);
  }
  DemuxGraph g(strideType(4, 188, 192));
  g.src->SetData(tape);
  g.src->SetRandomSizes(1, 5000, 5);
  CaptureSink *psi = nullptr, *tp = nullptr;
  auto psiMap = g.AddOutput(u"psi", TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA), &psi);
  auto tpMap = g.AddOutput(u"Sub Out", TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT), &tp);
  ULONG v = 0x100, s = 0x20;
  psiMap->MapPID(1, &s, MEDIA_MPEG2_PSI);
  tpMap->MapPID(1, &v, MEDIA_TRANSPORT_PACKET);
  g.RunToEnd({psi, tp});
  // The expectation is built from the plain packets, so a stamp left in the output would fail the
  // comparison.
  ExpectSectionsAndPackets(psi, sections, tp, ts);
}

TEST_F(DemuxFilter, PullsFromTheFileSource) {
  std::vector<Bytes> video, sections;
  vantra::testing::TempDir dir;
  auto file = dir / "in.ts";
  vantra::testing::write_file(file, Stream(&video, &sections));
  // Built by hand because DemuxGraph always puts a push source in front of the demultiplexer.
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()), S_OK);
  ComPtr<IBaseFilter> src, demux;
  ASSERT_EQ(dshow::CreateAsyncFileSource(nullptr, IID_IBaseFilter, src.put_void()), S_OK);
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, demux.put_void()), S_OK);
  std::u16string name = dshow::ToUtf16(file.string());
  ASSERT_EQ(src.as<IFileSourceFilter>()->Load(name.c_str(), nullptr), S_OK);
  graph->AddFilter(src.get(), u"src");
  graph->AddFilter(demux.get(), u"demux");
  ASSERT_EQ(graph->ConnectDirect(Pin(src.get(), u"Output").get(), Pin(demux.get(), u"MPEG-2 Stream").get(), nullptr),
            S_OK);
  CMediaType mt = TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  ComPtr<IPin> pin;
  ASSERT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(u"Video Out"), pin.put()), S_OK);
  ULONG v = 0x100;
  pin.as<IMPEG2PIDMap>()->MapPID(1, &v, MEDIA_ELEMENTARY_STREAM);
  CaptureSink* es = nullptr;
  auto sink = CaptureSink::Create(&es);
  graph->AddFilter(sink.get(), u"sink");
  ASSERT_EQ(graph->ConnectDirect(pin.get(), Pin(sink.get(), u"In").get(), nullptr), S_OK);
  ASSERT_TRUE(SUCCEEDED(graph.as<IMediaControl>()->Run()));
  // A timeout is recorded without leaving the test, so the graph is still stopped below.
  EXPECT_TRUE(es->WaitForEndOfStream(60000));
  graph.as<IMediaControl>()->Stop();
  std::vector<Bytes> got;
  for (auto& x : es->Samples()) got.push_back(x.bytes);
  EXPECT_TRUE(got == video) << got.size() << " samples";
}

TEST_F(DemuxFilter, UnmappedPidsAndUnconnectedPinsGetNothing) {
  DemuxGraph g;
  std::vector<Bytes> video, sections;
  g.src->SetData(Stream(&video, &sections));
  CaptureSink* es = nullptr;
  auto esMap = g.AddOutput(u"Video Out", TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO), &es);
  ULONG v = 0x100;
  esMap->MapPID(1, &v, MEDIA_ELEMENTARY_STREAM);
  // Leaves a connected pin whose map is empty again, although the stream carries the PID.
  esMap->UnmapPID(1, &v);
  // An unconnected pin with a map.
  auto dm = g.demux.as<IMpeg2Demultiplexer>();
  CMediaType psi = TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA);
  ComPtr<IPin> loose;
  ASSERT_EQ(dm->CreateOutputPin(&psi, const_cast<LPWSTR>(u"psi"), loose.put()), S_OK);
  ULONG s = 0x20;
  loose.as<IMPEG2PIDMap>()->MapPID(1, &s, MEDIA_MPEG2_PSI);
  // The sink must still see the end of the stream even though no sample ever reaches it.
  g.RunToEnd({es});
  EXPECT_EQ(es->SampleCount(), 0u);
}

TEST_F(DemuxFilter, DeletingAConnectedPinNeedsAStoppedFilter) {
  DemuxGraph g;
  std::vector<Bytes> video, sections;
  g.src->SetData(Stream(&video, &sections));
  g.src->Gate(true);
  CaptureSink* es = nullptr;
  g.AddOutput(u"Video Out", TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO), &es);
  auto dm = g.demux.as<IMpeg2Demultiplexer>();
  g.Run();
  // The refused call must leave the pin in place, since the same deletion succeeds once the filter
  // has stopped.
  EXPECT_EQ(dm->DeleteOutputPin(const_cast<LPWSTR>(u"Video Out")), VFW_E_NOT_STOPPED);
  g.src->Gate(false);
  g.Stop();
  EXPECT_EQ(dm->DeleteOutputPin(const_cast<LPWSTR>(u"Video Out")), S_OK);
  ComPtr<IPin> in;
  g.sinks[0]->FindPin(u"In", in.put());
  ComPtr<IPin> peer;
  // Deleting the pin has to break the connection on both sides, so the sink's input no longer
  // reports a peer.
  EXPECT_EQ(in->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
}

}  // namespace
