// For tests: a live-like graph for the section reader: the capture, looped, handed out at a
// few megabytes a second -> demultiplexer "psi" pin -> "MPEG-2 Sections and Tables".
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/mpeg2data.h"
#include "dshow/mpeg2demux.h"
#include "dshow/testfilters.h"
#include "vantra/testing.h"

namespace reader_test {

inline ComPtr<IPin> PinOf(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// A capture as the live tests play it. For a stretch in the middle of
// dvb-mpeg2-two-programmes.ts (packets 6098 to 14311) its PAT lists only the first programme;
// a slow run could meet only that stretch and never see the second, so it is cut out and every
// PAT the reader can meet lists both programmes.
inline std::vector<uint8_t> SteadyCapture(const std::string& name) {
  auto ts = vantra::testing::read_file(vantra::testing::testdata("broadcast/" + name));
  if (name == "dvb-mpeg2-two-programmes.ts") {
    EXPECT_GT(ts.size(), 14312u * 188);
    if (ts.size() > 14312u * 188) ts.erase(ts.begin() + 6098 * 188, ts.begin() + 14312 * 188);
  }
  return ts;
}

struct LiveGraph {
  vantra::testing::TempHome home;
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> src, demux, sections;
  dshow::test::PushSource* push = nullptr;

  explicit LiveGraph(const std::vector<uint8_t>& ts, int loops) {
    dshow::RegisterMpeg2Demultiplexer();
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, iid_of<IGraphBuilder>, g.put_void()), S_OK);
    src = dshow::test::PushSource::Create(&push);
    CMediaType st(&MEDIATYPE_Stream);
    st.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    push->SetMediaType(st);
    std::vector<uint8_t> data;
    for (int i = 0; i < loops; ++i) data.insert(data.end(), ts.begin(), ts.end());
    push->SetData(std::move(data));
    push->SetSizes({188 * 32});
    push->SetTimeFunction([](size_t, uint64_t, size_t, REFERENCE_TIME*, REFERENCE_TIME*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    });
    EXPECT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>,
                               demux.put_void()),
              S_OK);
    EXPECT_EQ(dshow::CreateMpeg2Data(nullptr, iid_of<IBaseFilter>, sections.put_void()), S_OK);
    g->AddFilter(src.get(), u"Source");
    g->AddFilter(demux.get(), u"MPEG-2 Demultiplexer");
    g->AddFilter(sections.get(), kSectionsAndTablesName);
    EXPECT_EQ(g->ConnectDirect(PinOf(src.get(), u"Out").get(), PinOf(demux.get(), u"MPEG-2 Stream").get(), nullptr),
              S_OK);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_MPEG2_SECTIONS;
    mt.subtype = MEDIASUBTYPE_MPEG2DATA;
    ComPtr<IPin> psiPin;
    EXPECT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, const_cast<LPWSTR>(u"psi"), psiPin.put()), S_OK);
    ComPtr<IPin> in;
    ComPtr<IEnumPins> pins;
    sections->EnumPins(pins.put());
    ULONG got;
    pins->Next(1, in.put(), &got);
    EXPECT_EQ(g->ConnectDirect(psiPin.get(), in.get(), nullptr), S_OK);
  }
  ~LiveGraph() { g.as<IMediaControl>()->Stop(); }
};

}  // namespace reader_test
