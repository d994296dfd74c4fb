// The pins the demultiplexer offers by itself in a digital TV graph: made when a network
// provider feeds its input (however many filters lie between), listed after the callers' own
// pins, carrying only the PIDs mapped on them; nothing of the kind in any other graph.
#include <gtest/gtest.h>

#include <string>

#include "bda/bda.h"
#include "demux_graph.h"
#include "ts_builder.h"
#include "vantra/testing.h"

using namespace demuxtest;
using dshow::test::CaptureSink;

namespace {

std::vector<PID_MAP> Walk(IMPEG2PIDMap* map) {
  ComPtr<IEnumPIDMap> e;
  EXPECT_EQ(map->EnumPIDMap(e.put()), S_OK);
  std::vector<PID_MAP> out;
  PID_MAP m;
  while (e->Next(1, &m, nullptr) == S_OK) out.push_back(m);
  return out;
}

std::vector<std::u16string> OutputNames(IBaseFilter* f) {
  std::vector<std::u16string> names;
  ComPtr<IEnumPins> pins;
  EXPECT_EQ(f->EnumPins(pins.put()), S_OK);
  for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
    PIN_INFO info{};
    p->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    if (info.dir == PINDIR_OUTPUT) names.emplace_back(info.achName);
  }
  return names;
}

// push source -> `relays` relays (the first one next to the source marked when `marked`) ->
// demultiplexer.
struct ProviderGraph : DemuxGraph {
  ProviderGraph(int relays, bool marked) {
    graph->Disconnect(Pin(srcFilter.get(), u"Out").get());
    graph->Disconnect(Pin(demux.get(), u"MPEG-2 Stream").get());
    ComPtr<IPin> from = Pin(srcFilter.get(), u"Out");
    for (int i = 0; i < relays; ++i) {
      dshow::test::StreamRelay::Options options;
      // The first one answers as a network provider would.
      if (marked && i == 0) options.answers = kNetworkProviderMarkerIid;
      ComPtr<IBaseFilter> r = dshow::test::StreamRelay::Create(options);
      const std::u16string name = u"relay " + std::u16string(1, char16_t(u'a' + i));
      EXPECT_EQ(graph->AddFilter(r.get(), name.c_str()), S_OK);
      EXPECT_EQ(graph->ConnectDirect(from.get(), Pin(r.get(), u"In").get(), nullptr), S_OK);
      from = Pin(r.get(), u"Out");
      relays_.push_back(r);
    }
    EXPECT_EQ(graph->ConnectDirect(from.get(), Pin(demux.get(), u"MPEG-2 Stream").get(), nullptr), S_OK);
  }
  std::vector<ComPtr<IBaseFilter>> relays_;
};

class DemuxBehindProvider : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
};

TEST_F(DemuxBehindProvider, OffersItsPinsOnlyWhenAProviderFeedsIt) {
  const std::vector<std::u16string> offered = {kOfferedSectionsPin, kOfferedVideoPin, kOfferedAudioPin};
  struct Case {
    int relays;
    bool marked;
    bool offers;
  } cases[] = {
      {0, false, false},  // the source straight into the demultiplexer
      {2, false, false},  // filters upstream, none a provider
      {1, true, true},    // the provider next to it
      {3, true, true},    // the provider three filters up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.relays << " relays, marked " << c.marked);
    ProviderGraph g(c.relays, c.marked);
    EXPECT_EQ(OutputNames(g.demux.get()), c.offers ? offered : std::vector<std::u16string>{});
  }
  // Not before the input is connected.
  ComPtr<IBaseFilter> loose;
  ASSERT_EQ(dshow::CreateMpeg2Demultiplexer(nullptr, IID_IBaseFilter, loose.put_void()), S_OK);
  EXPECT_TRUE(OutputNames(loose.get()).empty());
}

TEST_F(DemuxBehindProvider, CallersPinsComeFirstAndOfferedPinsCarryWhatIsMapped) {
  ProviderGraph g(1, true);
  std::vector<Bytes> video, sections;
  TsWriter w;
  for (int i = 0; i < 12; ++i) {
    Bytes v = Pattern(size_t(2000 + 61 * i), uint8_t(i));
    video.push_back(v);
    w.Write(0x100, MakePes(0xE0, v, uint64_t(1'000'000 + 3600 * i), false), true, uint64_t(990'000 + 3600 * i));
    Bytes s = MakeSection(0x42, uint16_t(i), size_t(80 + 10 * i));
    sections.push_back(s);
    w.Sections(0x20, {s});
    w.Write(0x44, Pattern(184, 5), false);  // audio PID nobody maps
  }
  g.src->SetData(w.out);

  // A caller's pin of a type made first stays the first of that type; the offered pins keep
  // their own names and come after it.
  auto dm = g.demux.as<IMpeg2Demultiplexer>();
  CMediaType mine = TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO);
  ComPtr<IPin> own;
  ASSERT_EQ(dm->CreateOutputPin(&mine, const_cast<LPWSTR>(u"Video Out"), own.put()), S_OK);
  EXPECT_EQ(OutputNames(g.demux.get()),
            (std::vector<std::u16string>{u"Video Out", kOfferedSectionsPin, kOfferedVideoPin, kOfferedAudioPin}));

  // Types as a digital TV graph expects them.
  const std::pair<const char16_t*, GUID> majors[] = {{kOfferedSectionsPin, MEDIATYPE_MPEG2_SECTIONS},
                                                      {kOfferedVideoPin, MEDIATYPE_Video},
                                                      {kOfferedAudioPin, MEDIATYPE_Audio}};
  for (auto [name, major] : majors) {
    ComPtr<IPin> p;
    ASSERT_EQ(g.demux->FindPin(name, p.put()), S_OK);
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(p->EnumMediaTypes(types.put()), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
    EXPECT_EQ(mt->majortype, major);
    if (major == MEDIATYPE_Video) {
      EXPECT_EQ(mt->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    } else if (major == MEDIATYPE_Audio) {
      EXPECT_EQ(mt->subtype, MEDIASUBTYPE_DOLBY_AC3);
    }
    DeleteMediaType(mt);
  }

  // Nothing is mapped on them until a caller maps it.
  auto connect = [&](const char16_t* name, CaptureSink** sink) {
    ComPtr<IPin> p;
    EXPECT_EQ(g.demux->FindPin(name, p.put()), S_OK);
    EXPECT_TRUE(Walk(p.as<IMPEG2PIDMap>().get()).empty());
    auto f = CaptureSink::Create(sink);
    g.sinks.push_back(f);
    g.graph->AddFilter(f.get(), name);
    EXPECT_EQ(g.graph->ConnectDirect(p.get(), Pin(f.get(), u"In").get(), nullptr), S_OK);
    return p.as<IMPEG2PIDMap>();
  };
  CaptureSink *v = nullptr, *s = nullptr, *a = nullptr;
  auto vMap = connect(kOfferedVideoPin, &v);
  auto sMap = connect(kOfferedSectionsPin, &s);
  connect(kOfferedAudioPin, &a);
  ULONG vp = 0x100, sp = 0x20;
  ASSERT_EQ(vMap->MapPID(1, &vp, MEDIA_ELEMENTARY_STREAM), S_OK);
  ASSERT_EQ(sMap->MapPID(1, &sp, MEDIA_MPEG2_PSI), S_OK);
  g.RunToEnd({v, s, a});

  std::vector<Bytes> gotVideo, gotSections;
  for (auto& x : v->Samples()) gotVideo.push_back(x.bytes);
  for (auto& x : s->Samples()) gotSections.push_back(x.bytes);
  EXPECT_TRUE(gotVideo == video) << gotVideo.size() << " video samples";
  EXPECT_TRUE(gotSections == sections) << gotSections.size() << " sections";
  EXPECT_EQ(a->SampleCount(), 0u);
}

// The platform's network providers are what the demultiplexer recognises.
static_assert(IID_ITuner == kNetworkProviderMarkerIid);

TEST_F(DemuxBehindProvider, TheNetworkProvidersAnswerTheMarker) {
  for (const GUID& clsid : {bda::CLSID_ATSCNetworkProvider, bda::CLSID_DVBTNetworkProvider}) {
    ComPtr<IBaseFilter> provider;
    ASSERT_EQ(bda::CreateNetworkProvider(clsid, provider.put()), S_OK);
    ComPtr<IUnknown> marker;
    EXPECT_EQ(provider->QueryInterface(kNetworkProviderMarkerIid, marker.put_void()), S_OK);
  }
}

}  // namespace
