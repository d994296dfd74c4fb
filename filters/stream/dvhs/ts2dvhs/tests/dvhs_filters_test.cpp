// Both D-VHS converters in graphs: ffmpeg's 192-byte packets unwrapped to what ffprobe reads
// from them, our 192-byte output read by ffprobe as the stream it came from, samples cut
// anywhere, the output type and buffers, and the plug-ins created by class identifier.
#include <gtest/gtest.h>

#include <filesystem>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "dvhs/dvhs.h"
#include "dvhs/dvhsunwrap.h"
#include "dvhs/ts2dvhs.h"
#include "vantra/testing.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;

using dshow::test::Pin;
// The filter is made without an outer object, so the interface is asked from the object itself;
// the returned pointer keeps it alive.
ComPtr<IBaseFilter> Make(CUnknown* (*create)(IUnknown*, HRESULT*)) {
  HRESULT hr = S_OK;
  CUnknown* obj = create(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  ComPtr<IBaseFilter> f;
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

// Pushes `data` in samples of random sizes through `filter` into a capture sink.
std::vector<uint8_t> RunThrough(IBaseFilter* filter, const std::vector<uint8_t>& data, LONG minSize, LONG maxSize,
                                CaptureSink** sinkOut = nullptr, std::vector<LONG> sizes = {}) {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* push = nullptr;
  auto src = PushSource::Create(&push);
  push->SetData(data);
  // A list of sizes takes the place of the random ones; minSize is then unused.
  if (sizes.empty())
    push->SetRandomSizes(minSize, maxSize, 7);
  else
    push->SetSizes(sizes);
  // maxSize also goes to the source's allocator, so it must cover the largest entry of an explicit
  // list.
  push->SetAllocator(4, maxSize);
  CaptureSink* sink = nullptr;
  auto cap = CaptureSink::Create(&sink);
  g->AddFilter(src.get(), u"src");
  g->AddFilter(filter, u"conv");
  g->AddFilter(cap.get(), u"sink");
  EXPECT_EQ(g->Connect(Pin(src.get(), u"Out").get(), Pin(filter, u"In").get()), S_OK);
  EXPECT_EQ(g->Connect(Pin(filter, u"Out").get(), Pin(cap.get(), u"In").get()), S_OK);
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  EXPECT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  // Streaming goes on after Run returns, so the sink's bytes are read after this wait, which gives
  // up after 60 seconds.
  EXPECT_EQ(ev->WaitForCompletion(60'000, &code), S_OK);
  auto bytes = sink->Bytes();
  if (sinkOut) *sinkOut = sink;
  EXPECT_EQ(mc->Stop(), S_OK);
  return bytes;
}

// One line of text per packet with times, size and flags; the 4-byte stamps are not part of it, so
// stamped and plain files can be compared.
std::string ProbePackets(const fs::path& f) {
  std::string out;
  vt::run("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags -of csv=p=0 " +
              vt::shell_quote(f.string()),
          &out);
  return out;
}

TEST(DvhsUnwrap, FfmpegTapePacketsBecomeTheStreamFfprobeReadsFromThem) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP();
  vt::TempDir dir;
  const auto m2ts = dir / "tape.m2ts";
  ASSERT_EQ(vt::run("ffmpeg -v error -i " + vt::shell_quote(vt::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                    " -map 0 -c copy -f mpegts -mpegts_m2ts_mode 1 " + vt::shell_quote(m2ts.string())),
            0);
  const auto tape = vt::read_file(m2ts);
  // Unwrap keeps nothing between samples and leaves out a tail under 192 bytes, so the sizes used
  // here are multiples of 192.
  auto f = Make(CreateDvhsUnwrap);
  // Samples of whole source packets, as a tape source delivers them.
  const auto ts = RunThrough(f.get(), tape, 192, 192 * 64, nullptr, {192 * 64, 192, 192 * 17});
  // Equal counts show that no packet was dropped for a missing sync byte.
  EXPECT_EQ(ts.size(), tape.size() / 192 * 188);
  for (size_t i = 0; i < ts.size(); i += 188) ASSERT_EQ(ts[i], 0x47) << i;
  vt::write_file(dir / "unwrapped.ts", ts);
  const std::string want = ProbePackets(m2ts);
  EXPECT_GT(want.size(), 1000u);
  EXPECT_TRUE(ProbePackets(dir / "unwrapped.ts") == want);
}

TEST(DvhsUnwrap, PacketsWithoutSyncAreDropped) {
  std::vector<uint8_t> tape(1920);
  for (size_t p = 0; p < 10; ++p) {
    tape[p * 192 + 4] = 0x47;
    // The byte after the sync byte numbers the packet, so the output shows which ones were kept.
    tape[p * 192 + 5] = static_cast<uint8_t>(p);
  }
  tape[3 * 192 + 4] = 0x00;  // one bad packet
  auto f = Make(CreateDvhsUnwrap);
  const auto ts = RunThrough(f.get(), tape, 1920, 1920);
  ASSERT_EQ(ts.size(), 1692u);
  EXPECT_EQ(ts[3 * 188 + 1], 4);  // the fourth packet kept is the fifth sent
}

TEST(Ts2Dvhs, OutputTypeAndBuffers) {
  auto f = Make(CreateTs2Dvhs);
  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  auto src = PushSource::Create();
  CaptureSink* sink = nullptr;
  auto cap = CaptureSink::Create(&sink);
  g->AddFilter(src.get(), u"src");
  g->AddFilter(f.get(), u"conv");
  g->AddFilter(cap.get(), u"sink");
  ASSERT_EQ(g->Connect(Pin(src.get(), u"Out").get(), Pin(f.get(), u"In").get()), S_OK);
  auto out = Pin(f.get(), u"Out");
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  AM_MEDIA_TYPE* mt[2] = {};
  ULONG n = 0;
  // Two types are asked for and one comes back with S_FALSE, since GetMediaType refuses positions
  // above 0.
  EXPECT_EQ(e->Next(2, mt, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(mt[0]->majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt[0]->subtype, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
  EXPECT_EQ(mt[0]->formattype, FORMAT_None);
  // The type's sample size is 256 source packets, while the buffers checked below hold 320; the
  // two are set separately.
  EXPECT_EQ(mt[0]->lSampleSize, 49'152u);
  EXPECT_FALSE(mt[0]->bFixedSizeSamples);
  ASSERT_EQ(mt[0]->cbFormat, 12u);
  MPEG2_TRANSPORT_STRIDE stride{};
  std::memcpy(&stride, mt[0]->pbFormat, 12);
  EXPECT_EQ(stride.dwOffset, 4u);
  EXPECT_EQ(stride.dwPacketLength, 188u);
  EXPECT_EQ(stride.dwStride, 192u);
  // Frees the type and its format block, which belong to the caller after Next.
  DeleteMediaType(mt[0]);
  ASSERT_EQ(g->Connect(out.get(), Pin(cap.get(), u"In").get()), S_OK);
  ComPtr<IMemAllocator> alloc;
  // The buffers are agreed while the output connects, so the allocator is read from the sink's pin
  // after that.
  ASSERT_EQ(Pin(cap.get(), u"In").as<IMemInputPin>()->GetAllocator(alloc.put()), S_OK);
  ALLOCATOR_PROPERTIES props{};
  alloc->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, kTs2DvhsBuffers);
  EXPECT_EQ(props.cbBuffer, kTs2DvhsBufferBytes);
}

// A buffer of 61,440 bytes takes 320 packets, or 60,160 input bytes, so a 100,000-byte sample that
// starts on a packet goes out in two: 320 packets, then 211.
TEST(Ts2Dvhs, AnyCutOfTheStreamComesOutAsStampedPacketsFfprobeReads) {
  vt::TempDir dir;
  const auto input = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  const auto ts = vt::read_file(input);
  auto f = Make(CreateTs2Dvhs);
  CaptureSink* sink = nullptr;
  // Samples cut anywhere, some larger than an output buffer.
  const auto tape = RunThrough(f.get(), ts, 1, 100'000, &sink);
  ASSERT_EQ(tape.size() % 192, 0u);
  // The file must be a whole number of packets: a partial one at the end would stay in the
  // wrapper's carry, and the compare of the stripped bytes would fail.
  ASSERT_EQ(tape.size() / 192, ts.size() / 188);
  std::vector<uint8_t> stripped;
  uint32_t last = 0;
  for (size_t i = 0; i < tape.size(); i += 192) {
    const uint32_t stamp = uint32_t{tape[i]} << 24 | tape[i + 1] << 16 | tape[i + 2] << 8 | tape[i + 3];
    // The stamp as a plain tick count: 128 seconds of 24,576,000 ticks are 3,145,728,000, which
    // fits in 32 bits.
    const uint32_t ticks = (stamp >> 25) * 8000 * 3072 + ((stamp >> 12) & 0x1FFF) * 3072 + (stamp & 0xFFF);
    if (i) {
      // The estimator replaces steps outside 100 to 3000 by 1700, so two stamps in a row must
      // differ by an amount in that range, across buffer borders too.
      ASSERT_GE(ticks - last, 100u) << i;
      ASSERT_LE(ticks - last, 3000u) << i;
    }
    last = ticks;
    stripped.insert(stripped.end(), tape.begin() + static_cast<long>(i) + 4, tape.begin() + static_cast<long>(i) + 192);
  }
  EXPECT_EQ(stripped, ts);
  // The byte checks above need no tools; without ffprobe the test ends here and is not marked as
  // skipped.
  if (!vt::have_program("ffprobe")) return;
  vt::write_file(dir / "ours.m2ts", tape);
  const std::string want = ProbePackets(input);
  EXPECT_GT(want.size(), 1000u);
  EXPECT_TRUE(ProbePackets(dir / "ours.m2ts") == want);
}

// Registered by its own entry point, created by class identifier.
TEST(DvhsPlugins, RegisteredAndCreatedByClassIdentifier) {
  vt::TempHome home;
  struct Case {
    const char* path;
    CLSID clsid;
    const char* name;
  };
  const Case cases[] = {{VANTRA_PLUGIN_UNWRAP, CLSID_DvhsUnwrap, kDvhsUnwrapFactoryName},
                        {VANTRA_PLUGIN_TS2DVHS, CLSID_Ts2Dvhs, kTs2DvhsFactoryName}};
  for (const auto& c : cases) {
    const com::ServerModule* module = com::LoadServerModule(c.path);
    ASSERT_NE(module, nullptr) << c.path;
    // Registration comes first, because CoCreateInstance finds the class through it.
    ASSERT_EQ(module->DllRegisterServer(), S_OK);
    bool listed = false;
    // The flag turns true when the class identifier is found under its expected name; a class
    // found under another name leaves it false.
    for (const auto& r : com::RegisteredClasses())
      if (r.clsid == c.clsid) listed = r.name == c.name;
    EXPECT_TRUE(listed) << c.name;
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
    CLSID got{};
    f->GetClassID(&got);
    EXPECT_EQ(got, c.clsid);
  }
}

}  // namespace
