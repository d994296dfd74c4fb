// The transport-stream player on tables that a broadcast gets wrong: the capture plays with its
// own tables, then on with its PAT or its PMT replaced by a bad one. The player keeps the last
// good mapping and the picture plays on.
#include <algorithm>
#include <optional>
#include <tuple>


#include "table_builders.h"
#include "ts_player_fixture.h"

namespace tsplayer_test {
namespace {

namespace pt = vantra::psi::testing;

uint16_t PidOf(const uint8_t* packet) { return uint16_t(((packet[1] & 0x1F) << 8) | packet[2]); }

// The continuity counter of `pid` counted on over the whole of `ts`.
void Renumber(std::vector<uint8_t>& ts, uint16_t pid) {
  uint8_t cc = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188)
    if (PidOf(&ts[at]) == pid) ts[at + 3] = uint8_t((ts[at + 3] & 0xF0) | (cc++ & 0x0F));
}

// The capture once as it is and once more with every packet of `pid` replaced by `section`
// (as many packets as it takes).
std::vector<uint8_t> ThenWithTable(const std::vector<uint8_t>& capture, uint16_t pid, const pt::Bytes& section) {
  std::vector<uint8_t> out(capture.begin(), capture.begin() + long(capture.size() / 188 * 188));
  const std::vector<uint8_t> replacement = pt::Packetize(pid, {section});
  for (size_t at = 0; at + 188 <= capture.size(); at += 188) {
    if (PidOf(&capture[at]) == pid) out.insert(out.end(), replacement.begin(), replacement.end());
    else out.insert(out.end(), capture.begin() + long(at), capture.begin() + long(at + 188));
  }
  Renumber(out, pid);
  return out;
}

// The capture once as it is and once more with `section` (a one-packet PMT) after every
// packet, each copy of the next version.
std::vector<uint8_t> ThenWithVersionEveryPacket(const std::vector<uint8_t>& capture, uint16_t pid, pt::Bytes section) {
  std::vector<uint8_t> out(capture.begin(), capture.begin() + long(capture.size() / 188 * 188));
  uint8_t version = uint8_t((section[5] >> 1) & 0x1F);
  for (size_t at = 0; at + 188 <= capture.size(); at += 188) {
    if (PidOf(&capture[at]) != pid) out.insert(out.end(), capture.begin() + long(at), capture.begin() + long(at + 188));
    version = uint8_t((version + 1) & 31);
    section[5] = uint8_t((section[5] & 0xC1) | (version << 1));
    pt::FixCrc(section);
    const std::vector<uint8_t> packet = pt::Packetize(pid, {section});
    out.insert(out.end(), packet.begin(), packet.end());
  }
  Renumber(out, pid);
  return out;
}

// The first section of `pid` in the capture.
std::optional<pt::Bytes> SectionOf(const std::vector<uint8_t>& capture, uint16_t pid) {
  for (const auto& s : pt::CutSections(capture))
    if (s.pid == pid && s.bytes.size() > 5) return s.bytes;
  return std::nullopt;
}

// The PIDs the demultiplexer's pin `name` carries.
std::set<uint32_t> PinPids(IBaseFilter* demux, const std::string& name) {
  std::set<uint32_t> out;
  ForEachPin(demux, [&](const std::string& pin, PIN_DIRECTION, const ComPtr<IPin>& p) {
    if (pin == name) out = MappedPids(p);
  });
  return out;
}

struct Played {
  std::vector<uint32_t> avPids, pcrPids;
  vantra::psi::ProgramList programs{};
  std::set<uint32_t> videoPids, audioPids;
  uint64_t framesAtEnd = 0, framesAtSecondPart = 0;
};

}  // namespace

// A PMT naming an invalid stream (video or audio on 0x1FFF, no stream at all, PCR on PID 0) is
// not taken: the AV PIDs are not told again, the demultiplexer keeps the capture's video PID
// and the picture plays on. A PMT whose PCR PID is 0x1FFF (no PCR) is taken, and so is one of
// 20 streams, more than a channel entry holds, its video and audio first. A PMT of a new
// version after every packet, its streams the same, is followed without losing the picture.
TEST_F(TsPlayerTest, BadTablesKeepTheLastGoodMapping) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto probe = ProbePrograms(file);
  ASSERT_EQ(probe.size(), 1u);
  const Probe& pr = probe[0];
  const std::vector<uint8_t> capture = vt::read_file(file);
  const auto pmt = SectionOf(capture, uint16_t(pr.pmt)), pat = SectionOf(capture, 0);
  ASSERT_TRUE(pmt && pat);
  ASSERT_LE(pmt->size(), 183u) << "one packet";
  auto next = [](const pt::Bytes& section) { return uint8_t((((section[5] >> 1) & 0x1F) + 1) & 31); };
  const uint8_t nextPmt = next(*pmt), nextPat = next(*pat);
  const auto program = uint16_t(pr.program);
  const auto video = uint16_t(pr.video), audio = uint16_t(pr.audio), pcr = uint16_t(pr.pcr);
  const uint32_t good = (uint32_t(video) << 16) | audio;

  // A PAT of 72 programmes more (numbered above the capture's, so that it stays the one
  // played), two of them with PMT PID 0 and 0x1FFF, with or without the network PID.
  auto crowdedPat = [&](bool nit) {
    std::vector<std::pair<uint16_t, uint16_t>> list;
    if (nit) list.push_back({0, 16});
    list.push_back({program, uint16_t(pr.pmt)});
    list.push_back({uint16_t(program + 71), 0});
    list.push_back({uint16_t(program + 72), 0x1FFF});
    for (uint16_t i = 0; i < 70; ++i) list.push_back({uint16_t(program + 1 + i), uint16_t(0x1000 + i)});
    return pt::Pat(0x77, nextPat, list);
  };
  // Past the 16 streams a programme's entry holds: its video and audio, then 18 more.
  std::vector<pt::Es> manyStreams = {{0x02, video}, {0x03, audio}};
  for (uint16_t i = 0; i < 18; ++i) manyStreams.push_back({0x06, uint16_t(0x200 + i)});
  struct Case {
    const char* name;
    uint16_t pid;
    pt::Bytes section;
    bool taken;  // the new PMT's PIDs are told
    bool announced = true;  // the parser tells a new stream map
    bool everyPacket = false;  // `section` in a new version after every packet
  };
  const Case cases[] = {
      {"video on 0x1FFF", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, pcr, {{0x02, 0x1FFF}, {0x03, audio}}), false},
      {"audio on 0x1FFF", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, pcr, {{0x02, video}, {0x03, 0x1FFF}}), false},
      {"no streams", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, pcr, {}), false, false},
      {"PCR on PID 0", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, 0, {{0x02, video}, {0x03, audio}}), false},
      {"no PCR", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, 0x1FFF, {{0x02, video}, {0x03, audio}}), true},
      {"the same PMT in a new version every packet", uint16_t(pr.pmt), *pmt, false, false, true},
      {"20 streams, the programme's first", uint16_t(pr.pmt), pt::Pmt(program, nextPmt, pcr, manyStreams), true},
      {"crowded PAT with NIT", 0, crowdedPat(true), true},
      {"crowded PAT without NIT", 0, crowdedPat(false), true},
  };
  vt::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mux = (dir / "bad.ts").string();
    vt::write_file(mux, c.everyPacket ? ThenWithVersionEveryPacket(capture, c.pid, c.section)
                                      : ThenWithTable(capture, c.pid, c.section));
    Notify n;
    Played got;
    {
      CTsStreamPlayer p(0);
      auto src = Pump(mux);
      ASSERT_TRUE(Play(p, src, n, [&] { return n.Count(kEvAvPids) > 0 && VideoOf(p) && VideoOf(p)->FramesRendered() > 2; }));
      // A new PAT is told as new programme information, a new PMT as the programme's PMT PID.
      const uint32_t told = c.pid == 0 ? kEvProgramInfo : kEvPmtPid;
      const size_t handled = n.Count(told);
      if (c.announced) {
        ASSERT_TRUE(Until(n, [&] { return n.Count(told) > handled; })) << "the second table is read";
      }
      got.framesAtSecondPart = VideoOf(p)->FramesRendered();
      ASSERT_TRUE(Until(n, [&] { return n.Count(kEvEndOfStream) > 0; }));
      got.framesAtEnd = VideoOf(p)->FramesRendered();
      got.videoPids = PinPids(p.DemuxFilter(), "Video Out");
      got.audioPids = PinPids(p.DemuxFilter(), "Audio Out");
      p.GetInfo(kPropProgramInfo, &got.programs);
      p.Stop();
    }
    EXPECT_EQ(n.Last(kEvAvPids), int64_t(good));
    const int64_t newPcr = ((c.section[8] & 0x1F) << 8) | c.section[9];
    EXPECT_EQ(n.Last(kEvPcrPid), c.pid == pr.pmt && c.taken ? newPcr : int64_t(pcr));
    EXPECT_EQ(n.Count(kEvAvPids), c.taken ? 2u : 1u) << "the PIDs are told again only for a good table";
    EXPECT_EQ(got.videoPids, std::set<uint32_t>{video});
    EXPECT_EQ(got.audioPids, std::set<uint32_t>{audio});
    EXPECT_GT(got.framesAtEnd, got.framesAtSecondPart + 10) << "the picture plays on";
    if (c.pid == 0) {
      // 63 entries at most: the programmes with PMT PID 0 or 0x1FFF are left out, and the
      // network PID, when the PAT names it, comes last as programme 0.
      ASSERT_EQ(got.programs.count, 63u);
      EXPECT_EQ(got.programs.transport_stream_id, 0x77);
      EXPECT_EQ(got.programs.program_number[0], program);
      for (uint32_t i = 0; i < 63; ++i) {
        EXPECT_NE(got.programs.pmt_pid[i], 0);
        EXPECT_LT(got.programs.pmt_pid[i], 0x1FFF);
      }
      const bool nit = c.section == crowdedPat(true);
      EXPECT_EQ(got.programs.program_number[62], nit ? 0 : program + 62);
      EXPECT_EQ(got.programs.pmt_pid[62], nit ? 16 : 0x1000 + 61);
    }
  }
}

// Names a broadcast gets wrong reach the viewer cut inside their fields: a service name and an
// event name longer than the fields they go to, and names whose length runs past the end of
// their descriptor, the last bytes of the section (such a descriptor is not taken: the service
// has no type then, and leaves the table of television and radio services). The capture plays
// once as it is, then with its service table replaced and a present/following table of the
// programme's events added.
TEST_F(TsPlayerTest, OverlongAndCutNamesStayInsideTheirFields) {
  const std::string file = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string();
  const auto probe = ProbePrograms(file);
  ASSERT_EQ(probe.size(), 1u);
  const auto program = uint16_t(probe[0].program);
  const std::vector<uint8_t> capture = vt::read_file(file);
  const auto sdt = SectionOf(capture, 0x11);
  ASSERT_TRUE(sdt && sdt->size() > 12);
  const uint16_t tsid = uint16_t(((*sdt)[3] << 8) | (*sdt)[4]), onid = uint16_t(((*sdt)[8] << 8) | (*sdt)[9]);
  const uint8_t version = uint8_t((((*sdt)[5] >> 1) + 1) & 31);
  const std::string longName(60, 'L'), longTitle(200, 'E');
  // Descriptors whose name claims 200 bytes where only "CUT" follows.
  const pt::Bytes cutService = pt::Desc(0x48, pt::Cat({{0x01, 3}, pt::Str("DVB"), {200}, pt::Str("CUT")}));
  const pt::Bytes cutEvent = pt::Desc(0x4D, pt::Cat({pt::Str("eng"), {200}, pt::Str("CUT")}));
  auto eit = [&](const pt::Bytes& descriptor) {
    return pt::DvbEit(0x4E, program, tsid, onid, 0, 0, {{1, 0xE4A5, 0x200000, 0x013000, descriptor}});
  };
  struct Case {
    const char* name;
    pt::Bytes sdt, eit;
    std::string serviceName, title;  // what the viewer gets, cut to its field
    bool listed;                     // the service and its event reach the viewer
  };
  const Case cases[] = {
      {"longer than the fields",
       pt::Sdt(tsid, onid, version, {{program, pt::ServiceDesc(0x01, pt::Str("DVB"), pt::Str(longName))}}),
       eit(pt::ShortEvent(longTitle, "")), longName.substr(0, 39), longTitle, true},
      {"running past the section end", pt::Sdt(tsid, onid, version, {{program, cutService}}), eit(cutEvent), "CUT",
       "CUT", false},
  };
  // `got` is `want` cut to what its field holds: empty only when `want` may be dropped.
  auto isCut = [](const std::string& got, const std::string& want) { return want.compare(0, got.size(), got) == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second pass: the service table replaced, the event table after each of its packets.
    std::vector<uint8_t> mux(capture.begin(), capture.begin() + long(capture.size() / 188 * 188));
    const std::vector<uint8_t> sdtPackets = pt::Packetize(0x11, {c.sdt}), eitPackets = pt::Packetize(0x12, {c.eit});
    for (size_t at = 0; at + 188 <= capture.size(); at += 188) {
      if (PidOf(&capture[at]) != 0x11) {
        mux.insert(mux.end(), capture.begin() + long(at), capture.begin() + long(at + 188));
        continue;
      }
      mux.insert(mux.end(), sdtPackets.begin(), sdtPackets.end());
      mux.insert(mux.end(), eitPackets.begin(), eitPackets.end());
    }
    Renumber(mux, 0x11);
    Renumber(mux, 0x12);
    vt::TempDir dir;
    const std::string path = (dir / "names.ts").string();
    vt::write_file(path, mux);
    Notify n;
    CTsStreamPlayer p(0);
    uint32_t caps = 1u << 19;  // a DVB-T adapter: the DVB tables are read
    p.SetInfo(kPropSystemInfo, &caps);
    auto src = Pump(path);
    std::vector<std::string> titles;
    auto events = std::make_unique<vantra::psi::EventBlock>();
    auto dvbEvents = std::make_unique<vantra::psi::DvbEventBlock>();
    auto drain = [&] {
      for (int i = 0; i < 64; ++i) {
        std::memset(events.get(), 0, sizeof *events);
        p.GetInfo(kPropAtscEventBlock, events.get());
        if (!events->num_events) break;
        for (uint32_t k = 0; k < std::min<uint32_t>(events->num_events, 32); ++k) {
          const auto& e = events->events[k];
          ASSERT_EQ(e.title[sizeof e.title - 1], '\0');
          titles.emplace_back(e.title);
        }
      }
      for (int i = 0; i < 64; ++i) {
        std::memset(dvbEvents.get(), 0, sizeof *dvbEvents);
        p.GetInfo(kPropDvbEventBlock, dvbEvents.get());
        if (!dvbEvents->num_events) break;
        for (uint32_t k = 0; k < std::min<uint32_t>(dvbEvents->num_events, 32); ++k) {
          const auto& e = dvbEvents->events[k];
          ASSERT_EQ(e.name[sizeof e.name - 1], '\0');
          ASSERT_EQ(e.text[sizeof e.text - 1], '\0');
          titles.emplace_back(e.name);
        }
      }
    };
    ASSERT_TRUE(Play(p, src, n, [&] {
      drain();
      return n.Count(kEvEndOfStream) > 0;
    }));
    drain();
    auto table = std::make_unique<vantra::psi::VirtualChannelBlock>();
    p.GetInfo(kPropVirtualChannelInfo, table.get());
    p.Stop();
    size_t listed = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(table->count, 100); ++i) {
      const auto& e = table->entries[i];
      ASSERT_EQ(e.name[sizeof e.name - 1], '\0');
      if (e.program_number != program) continue;
      ++listed;
      EXPECT_EQ(std::string(e.name), c.serviceName);
    }
    EXPECT_EQ(listed, c.listed ? 1u : 0u);
    for (const auto& t : titles) EXPECT_TRUE(isCut(t, c.title)) << "[" << t << "]";
    if (c.listed) {
      ASSERT_FALSE(titles.empty()) << "the event is told";
      for (const auto& t : titles) EXPECT_FALSE(t.empty());
    }
  }
}

}  // namespace tsplayer_test
