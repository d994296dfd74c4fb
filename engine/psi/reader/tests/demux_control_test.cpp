// The demultiplexer PID control on a graph's demultiplexer: the three pins found by name and
// major type, a new video PID replacing the old, unknown kinds refused, and a graph whose
// demultiplexer has no "psi" pin giving an object that maps nothing.
#include <gtest/gtest.h>

#include <set>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/mpeg2demux.h"
#include "psi/demux_control.h"
#include "support/pid_maps.h"
#include "vantra/testing.h"
#include "win/text.h"

namespace vt = vantra::testing;
using vantra::psi::CDemuxControl;

namespace {

// Builds a filter graph holding one demultiplexer with named output pins, "psi" being optional.
// The tests give the graph to a CDemuxControl, change PIDs through that, and read the outcome back
// from the pins with Mapped rather than trusting return values alone.
struct Demux {
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> demux;
  Demux(bool withPsi) {
    dshow::RegisterMpeg2Demultiplexer();
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, iid_of<IGraphBuilder>, g.put_void()), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>,
                               demux.put_void()),
              S_OK);
    g->AddFilter(demux.get(), u"MPEG-2 Demultiplexer");
    Pin(u"Video Out", MEDIATYPE_Video);
    Pin(u"Audio Out", MEDIATYPE_Audio);
    if (withPsi) Pin(u"psi", MEDIATYPE_MPEG2_SECTIONS);
  }
  // CreateOutputPin takes a non-const string, so the name is held by value to give it a writable
  // buffer.
  void Pin(std::u16string name, const GUID& major) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = major;
    ComPtr<IPin> p;
    EXPECT_EQ(demux.as<IMpeg2Demultiplexer>()->CreateOutputPin(&mt, name.data(), p.put()), S_OK);
  }
  // Being a set, the result hides mapping order and repeats.
  std::set<ULONG> Mapped(const char16_t* name) {
    ComPtr<IPin> p;
    demux->FindPin(name, p.put());
    return graph_test::MappedPids(p.get());
  }
};

}  // namespace

TEST(DemuxControl, ANewVideoPidReplacesTheOld) {
  vt::TempHome home;
  Demux d(true);
  CDemuxControl c(d.g.get());
  ASSERT_TRUE(c.HasDemux());
  // The first argument picks the pin: 2 is video, 3 audio and 0 "psi".
  EXPECT_EQ(c.MapPid(2, 0x31), 1);
  EXPECT_EQ(c.MapPid(2, 0x41), 1);
  EXPECT_EQ(d.Mapped(u"Video Out"), std::set<ULONG>{0x41});
  // Mapping the PID already in place must still return 1 and must not drop it as the "old" one.
  EXPECT_EQ(c.MapPid(2, 0x41), 1);
  EXPECT_EQ(d.Mapped(u"Video Out"), std::set<ULONG>{0x41});
  EXPECT_EQ(c.MapPid(3, 0x44), 1);
  EXPECT_EQ(c.MapPid(0, 0x1FFB), 1);
  EXPECT_EQ(d.Mapped(u"Audio Out"), std::set<ULONG>{0x44});
  EXPECT_EQ(d.Mapped(u"psi"), std::set<ULONG>{0x1FFB});
  EXPECT_EQ(c.UnmapPid(0, 0x1FFB), 1);
  EXPECT_TRUE(d.Mapped(u"psi").empty());
  // Kind 1 has no pin here, so both calls return 0.
  EXPECT_EQ(c.MapPid(1, 0x50), 0);
  EXPECT_EQ(c.UnmapPid(1, 0x50), 0);

  ComPtr<IPin> pin;
  // With true, "Out" matches as part of "Video Out"; with false the whole name must match, so the
  // same search fails.
  EXPECT_EQ(CDemuxControl::FindPinByName(d.demux.get(), PINDIR_OUTPUT, "Out", pin.put(), true), S_OK);
  EXPECT_EQ(CDemuxControl::FindPinByName(d.demux.get(), PINDIR_OUTPUT, "Out", pin.put(), false), E_FAIL);
  EXPECT_EQ(CDemuxControl::FindPinByMajorType(nullptr, MEDIATYPE_Video, pin.put()), E_POINTER);
  EXPECT_EQ(CDemuxControl::FindPinByMajorType(d.demux.get(), MEDIATYPE_Text, pin.put()), E_FAIL);
}

TEST(DemuxControl, WithoutAPsiPinNothingIsMapped) {
  vt::TempHome home;
  Demux d(false);
  CDemuxControl c(d.g.get());
  EXPECT_FALSE(c.HasDemux());
  // The video pin exists, yet kind 2 is refused too: a missing "psi" pin disables the whole
  // control.
  EXPECT_EQ(c.MapPid(2, 0x31), 0);
  EXPECT_EQ(c.UnmapPid(0, 0), 0);
  EXPECT_TRUE(d.Mapped(u"Video Out").empty());
  // A null graph is accepted at construction, and mapping then returns 0.
  CDemuxControl none(nullptr);
  EXPECT_EQ(none.MapPid(0, 0), 0);
}
