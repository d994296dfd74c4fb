// The digital scanners on real captures pushed by the pump in place of a board's capture
// filter: the channel table of each capture against ffprobe's programmes, through the PSI
// parser filter and through the section reader, and the scanners' failures and stop.
#include "dshow/mpeg2data.h"
#include "players/devices.h"
#include "players/dtv_scanner.h"
#include "registry/reg_key.h"
#include "ts_player_fixture.h"
#if VANTRA_HAVE_DVBV5
#include "dvbv5_reference.h"
#endif

using namespace tsplayer_test;

namespace {

class DtvScannerTest : public TsPlayerTest {
 protected:
  void TearDown() override { SectionsAndTablesFlag() = 0; }
};

// A new scanner of a DVB-T adapter with the capture, looping, as its capture filter.
struct Scan {
  explicit Scan(const std::string& file) : src(Pump(file, true)) {
    uint32_t dvbT = 1u << 19;
    if (s) s->SetInfo(kPropSystemInfo, &dvbT);
  }
  std::unique_ptr<CPlayer> made{MakePlayer(PlayerClass::DtvScanner, {})};
  CDtvScanner* s = dynamic_cast<CDtvScanner*>(made.get());
  Notify n;
  ComPtr<IBaseFilter> src;
};

void ExpectStopEndsTheWorker(CDtvScanner& s) {
  EXPECT_TRUE(s.EventThreadRunning());
  HANDLE done = s.DoneEvent();
  ASSERT_TRUE(done);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_FALSE(s.EventThreadRunning());
  EXPECT_EQ(s.DoneEvent(), nullptr);
}

// Through the PSI parser filter every service of the capture (ffprobe's programmes with
// streams or a service name) lands in the channel table and the viewer hears of it; the graph
// has the tee and no renderers; clearing the table through its property empties it.
TEST_F(DtvScannerTest, ChannelTableHoldsEveryServiceOfTheCapture) {
  for (const char* capture : {"dvb-mpeg2-sd-mp2.ts", "dvb-h264-mp2.ts", "dvb-mpeg2-two-programmes.ts"}) {
    SCOPED_TRACE(capture);
    const std::string file = vt::testdata(std::string("broadcast/") + capture).string();
    const std::set<uint32_t> want = ProbeServices(file);
    ASSERT_FALSE(want.empty());
    Scan scan(file);
    ASSERT_TRUE(scan.s);
    CDtvScanner& s = *scan.s;
    auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
    ASSERT_TRUE(Play(s, scan.src, scan.n, [&] {
      s.GetInfo(kPropVirtualChannelInfo, block.get());
      return ProgrammeNumbers(*block) == want && scan.n.Count(kEvVirtualChannels) > 0;
    })) << "table has " << block->count << " entries";
#if VANTRA_HAVE_DVBV5
    // Names and service ids as dvbv5-scan would write them (the names may follow the numbers
    // by a table or two). The DVB entries carry no stream PIDs: those reach the viewer with
    // the programmes' stream lists.
    const std::string reference = ChannelFile(Dvbv5Channels(file), false);
    Until(scan.n, [&] {
      s.GetInfo(kPropVirtualChannelInfo, block.get());
      return ChannelFile(LinesOf(*block), false) == reference;
    }, 10);
    EXPECT_EQ(ChannelFile(LinesOf(*block), false), reference);
#endif
    EXPECT_TRUE(s.TeeFilter());
    EXPECT_TRUE(s.PsiParserFilter());
    EXPECT_FALSE(s.SectionsFilter());
    EXPECT_FALSE(s.VideoRendererFilter());
    EXPECT_FALSE(s.AudioRendererFilter());
    uint32_t zero = 0;
    EXPECT_EQ(s.SetInfo(kPropClearVirtualChannels, &zero), 0);
    EXPECT_EQ(s.SetInfo(kPropVirtualChannelInfo + 5, &zero), 0) << "the class's other ids do nothing";
    ExpectStopEndsTheWorker(s);
  }
}

// With the sections-and-tables flag the graph has neither tee nor PSI parser filter: the
// section reader on the sections filter reads the capture's PAT, every programme of it.
TEST_F(DtvScannerTest, SectionReaderReadsTheProgrammesWithSectionsAndTables) {
  SectionsAndTablesFlag() = 1;
  // (Captures whose PAT keeps its programmes: the two-programme capture drops one for a while.)
  for (const char* capture : {"dvb-mpeg2-sd-mp2.ts", "dvb-eit-present-following.ts", "dvb-h264-teletext.ts"}) {
    SCOPED_TRACE(capture);
    const std::string file = vt::testdata(std::string("broadcast/") + capture).string();
    std::set<uint32_t> want;
    for (const Probe& p : ProbePrograms(file)) want.insert(p.program);
    ASSERT_FALSE(want.empty());
    Scan scan(file);
    ASSERT_TRUE(scan.s);
    CDtvScanner& s = *scan.s;
    vantra::psi::ProgramList list{};
    ASSERT_TRUE(Play(s, scan.src, scan.n, [&] {
      s.GetInfo(kPropProgramInfo, &list);
      std::set<uint32_t> got;
      for (uint32_t i = 0; i < std::min<uint32_t>(list.count, 64); ++i)
        if (list.program_number[i]) got.insert(list.program_number[i]);  // 0: the network table's entry
      return got == want;
    })) << "list has " << list.count << " programmes";
    EXPECT_FALSE(s.TeeFilter());
    EXPECT_FALSE(s.PsiParserFilter());
    EXPECT_TRUE(s.SectionsFilter());
    ExpectStopEndsTheWorker(s);
  }
}

// Scrambled packets the tee finds on the channel being scanned are kept for that RF channel in
// the registry (not for 8-VSB): a copy of a capture with its audio packets marked scrambled.
TEST_F(DtvScannerTest, ScrambledPidsOfTheChannelGoToTheRegistry) {
  vt::TempDir dir;
  const std::string file = (dir / "scrambled.ts").string();
  std::vector<uint8_t> ts = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  const uint16_t audio = 4097;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188)
    if (ts[i] == 0x47 && (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) == audio) ts[i + 3] |= 0x80;
  vt::write_file(file, ts);
  Scan scan(file);
  ASSERT_TRUE(scan.s);
  CDtvScanner& s = *scan.s;
  uint32_t qam = 3, rf = 7;
  s.SetInfo(kPropModulation, &qam);
  s.SetInfo(kPropRfChannel, &rf);
  auto stored = [] {
    vantra::registry::RegKey key(HKEY_CURRENT_USER, "Software\\velmo\\OskaHDTV\\data\\EncryptedInfo", false, KEY_QUERY_VALUE);
    return key.IsOpen() ? key.ReadBinary("RF7").value_or(std::vector<uint8_t>{}) : std::vector<uint8_t>{};
  };
  ASSERT_TRUE(Play(s, scan.src, scan.n, [&] { return stored().size() >= 4; }));
  const std::vector<uint8_t> v = stored();
  ASSERT_EQ(v.size(), 130u);
  EXPECT_EQ(v[0] | v[1] << 8, 1);
  EXPECT_EQ(v[2] | v[3] << 8, audio);
  ExpectStopEndsTheWorker(s);
}

// A scanner that never ran stops without a worker; one without any capture filter says so.
TEST_F(DtvScannerTest, StopBeforeRunAndRenderWithoutCapture) {
  std::unique_ptr<CPlayer> made(MakePlayer(PlayerClass::DtvScanner, {}));
  auto* s = dynamic_cast<CDtvScanner*>(made.get());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_FALSE(s->EventThreadRunning());
  SetTsSourceMaker(nullptr);
  EXPECT_EQ(s->Render(), int32_t(0xC0000003));
  EXPECT_EQ(s->Run(), errDecoderRenderingFailed) << "nothing to run";
  EXPECT_FALSE(s->EventThreadRunning());
}

// A BDA-only adapter whose tuner filter is not in the graph: the text ends with a line break,
// Render answers 2 and the graph is emptied.
TEST_F(DtvScannerTest, BdaScannerWithoutItsNetworkTuner) {
  std::unique_ptr<CPlayer> made(MakePlayer(PlayerClass::BdaScanner, {}));
  auto* s = dynamic_cast<CBdaScanner*>(made.get());
  ASSERT_TRUE(s);
  s->SetErrorSink([this](const char* t) { errors_.push_back(t); });
  auto src = Pump(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string());
  s->SetSourceFilter(src.get());
  EXPECT_EQ(s->Render(), 2);
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(), "Couldn't get the network tuner\n");
  EXPECT_FALSE(s->DemuxFilter());
  EXPECT_FALSE(s->IsRendered());
}

}  // namespace
