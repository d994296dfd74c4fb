// Sections and tables behind the demultiplexer: found by name in its category, section
// streams filled one section per buffer by PID and table id, upstream mapping, cancelling.
#include <gtest/gtest.h>

#include "../../demux/tests/demux_graph.h"
#include "../../demux/tests/ts_builder.h"
#include "dshow/mpeg2data.h"
#include "dshow/setup.h"
#include "vantra/testing.h"

using namespace demuxtest;
using dshow::test::CaptureSink;

namespace {

// Takes the way a program would: device enumerator, category, moniker, property bag, then binding
// to the filter. Returns an empty pointer when nothing has the name.
ComPtr<IBaseFilter> FindByName(REFCLSID category, const std::u16string& name) {
  ComPtr<ICreateDevEnum> devs;
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, devs.put_void()),
            S_OK);
  ComPtr<IEnumMoniker> e;
  // An empty category answers S_FALSE, a success code without an enumerator, hence the comparison
  // with S_OK.
  if (devs->CreateClassEnumerator(category, e.put(), 0) != S_OK) return {};
  IMoniker* m = nullptr;
  ULONG got = 0;
  ComPtr<IBaseFilter> found;
  // Testing found first avoids fetching another moniker after the match, which nobody would
  // release.
  while (!found && e->Next(1, &m, &got) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(bag->Read(u"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR && std::u16string(v.bstrVal) == name) {
        EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, found.put_void()), S_OK);
      }
      // Frees the string that Read allocated, whether or not it matched.
      VariantClear(&v);
    }
    m->Release();
  }
  return found;
}

class SectionsAndTables : public ::testing::Test {
 protected:
  // Registration has to come before the search by name, since it puts the filter into the
  // category.
  void SetUp() override {
    // Sections 0x42 on PIDs 0x20 and 0x21 (same table id), 0x4E on 0x20, and a 5,000-byte
    // PES in between.
    TsWriter w;
    for (int i = 0; i < 4; ++i) {
      Bytes a = MakeSection(0x42, uint16_t(i), size_t(50 + i * 1000), true, uint8_t(i));
      Bytes b = MakeSection(0x42, uint16_t(100 + i), 30, true, 7);
      Bytes c = MakeSection(0x4E, uint16_t(i), 20, true, 9);
      // PID 0x21 carries the same table id just ahead of each section on 0x20, so a stream that
      // ignored the PID would pick up the wrong one.
      w.Sections(0x21, {b});
      w.Sections(0x20, {a, c});
      // Only the 0x42 sections of PID 0x20 are kept, in order, as the expected result.
      sdt.push_back(a);
    }
    ts = w.out;
    dshow::RegisterMpeg2Data();
    filter = FindByName(KSCATEGORY_BDA_TRANSPORT_INFORMATION, kSectionsAndTablesName);
    ASSERT_TRUE(filter);
    g.src->SetData(ts);
    // With 564 bytes per sample, the longer sections are spread over several samples.
    g.src->SetSizes({188 * 3});
    auto dm = g.demux.as<IMpeg2Demultiplexer>();
    CMediaType psi = TypeOf(MEDIATYPE_MPEG2_SECTIONS, MEDIASUBTYPE_MPEG2DATA);
    ASSERT_EQ(dm->CreateOutputPin(&psi, const_cast<LPWSTR>(u"psi"), psiPin.put()), S_OK);
    // 0x20 is left out so that GetStreamOfSections has to map it.
    ULONG both[] = {0x0000, 0x0021};
    psiPin.as<IMPEG2PIDMap>()->MapPID(2, both, MEDIA_MPEG2_PSI);
    g.graph->AddFilter(filter.get(), kSectionsAndTablesName);
    ASSERT_EQ(g.graph->ConnectDirect(psiPin.get(), Pin(filter.get(), u"In").get(), nullptr), S_OK);
    // A sink that sees the end of the stream.
    g.AddOutput(u"end", TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT), &end)->MapPID(1, both, MEDIA_TRANSPORT_PACKET);
  }

  vantra::testing::TempHome home;
  DemuxGraph g;
  Bytes ts;
  std::vector<Bytes> sdt;
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> psiPin;
  CaptureSink* end = nullptr;
};

TEST_F(SectionsAndTables, BuffersTakeTheNextMatchingSectionsOneEach) {
  auto data = filter.as<IMpeg2Data>();
  CAMEvent ready;
  ComPtr<IMpeg2Stream> stream;
  ASSERT_EQ(data->GetStreamOfSections(0x20, 0x42, nullptr, HANDLE(ready.Handle()), stream.put()), S_OK);
  // 0x20 was not mapped upstream: now it is, the other PIDs untouched.
  ComPtr<IEnumPIDMap> e;
  psiPin.as<IMPEG2PIDMap>()->EnumPIDMap(e.put());
  std::vector<ULONG> mapped;
  PID_MAP m;
  ULONG got;
  while (e->Next(1, &m, &got) == S_OK) mapped.push_back(m.ulPID);
  // The list comes back in PID order, although 0x20 was mapped last.
  EXPECT_EQ(mapped, (std::vector<ULONG>{0x00, 0x20, 0x21}));

  std::vector<std::vector<BYTE>> mem(3, std::vector<BYTE>(4096));
  MPEG_STREAM_BUFFER bufs[3];
  for (int i = 0; i < 3; ++i) {
    bufs[i] = {E_FAIL, 4096, 0, mem[size_t(i)].data()};
    if (i == 1) bufs[i].dwDataBufferSize = 500;  // too small for the second section
    ASSERT_EQ(stream->SupplyDataBuffer(&bufs[i]), S_OK);
  }
  // Four matching sections arrive for three buffers; the last finds none waiting and is skipped.
  g.RunToEnd({end});
  // A zero timeout only polls: the run is over, so the event must be set already.
  EXPECT_TRUE(ready.Wait(0));
  ASSERT_EQ(bufs[0].hr, S_OK);
  ASSERT_EQ(bufs[0].dwSizeOfDataRead, sdt[0].size());
  EXPECT_TRUE(std::equal(sdt[0].begin(), sdt[0].end(), mem[0].begin()));
  EXPECT_TRUE(FAILED(bufs[1].hr));
  EXPECT_EQ(bufs[1].dwSizeOfDataRead, 0u);
  // The third buffer holds the third section: the second one was spent on the small buffer and not
  // carried over.
  ASSERT_EQ(bufs[2].hr, S_OK);
  EXPECT_TRUE(std::equal(sdt[2].begin(), sdt[2].end(), mem[2].begin()));

  FILTER_STATE st;
  EXPECT_EQ(filter->GetState(0, &st), S_OK);
  EXPECT_EQ(st, State_Stopped);
}

TEST_F(SectionsAndTables, ReleasingTheStreamCancelsItsBuffers) {
  auto data = filter.as<IMpeg2Data>();
  CAMEvent ready;
  ComPtr<IMpeg2Stream> stream;
  // PID 0x21 is already mapped and carries table 0x42, so without the release below the buffer
  // would be filled.
  ASSERT_EQ(data->GetStreamOfSections(0x21, 0x42, nullptr, HANDLE(ready.Handle()), stream.put()), S_OK);
  // A section would put 0x42 into the first byte, so an intact 0xAA shows that nothing was copied.
  std::vector<BYTE> mem(4096, 0xAA);
  MPEG_STREAM_BUFFER b{E_FAIL, 4096, 0, mem.data()};
  ASSERT_EQ(stream->SupplyDataBuffer(&b), S_OK);
  // Drops the last reference; the destructor takes the stream out of the filter's list, and its
  // queue goes with it.
  stream = nullptr;
  g.RunToEnd({end});
  EXPECT_FALSE(ready.Wait(0));
  EXPECT_EQ(b.dwSizeOfDataRead, 0u);
  EXPECT_EQ(mem[0], 0xAA);

  ComPtr<IMpeg2Stream> bad;
  // 0x2000 is the first value beyond the 13-bit PID range.
  EXPECT_EQ(data->GetStreamOfSections(0x2000, 0x42, nullptr, HANDLE(ready.Handle()), bad.put()), E_INVALIDARG);
}

}  // namespace
