/*
 * Checks CPsipParser against transport streams built byte by byte in memory, files encoded by
 * ffmpeg and a stored capture. The table builders start from Header, whose length field already
 * counts a CRC that is not there yet; Packetize or PackTogether then appends that CRC and cuts the
 * section into 188-byte packets, so a table must be complete before it is packed. WriteTs puts the
 * packets on disk because Parse takes a path. Tests that rely on ffmpeg or ffprobe for input or
 * expected values are skipped when the tool is not installed.
 */
#include "pump/psip_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "registry/reg_key.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"

using pump::CPsipParser;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

// Appends the CRC and cuts the section into packets on `pid` (pointer field 0).
void Packetize(std::vector<uint8_t> section, uint16_t pid, std::vector<uint8_t>& out) {
  uint32_t crc = tsutil::Crc32(section.data(), section.size());
  // The CRC goes in most significant byte first, as section readers expect it.
  for (int s = 24; s >= 0; s -= 8) section.push_back(static_cast<uint8_t>(crc >> s));
  size_t pos = 0;
  bool first = true;
  while (pos < section.size()) {
    uint8_t p[188];
    // Stuffing is laid down first, so whatever the copy below leaves untouched in the last packet
    // already reads as 0xFF.
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    // Payload only, with the continuity counter left at 0 in all packets; PackTogether is the
    // builder that counts.
    p[3] = 0x10;
    size_t at = 4;
    if (first) p[at++] = 0;
    // The first packet loses one byte to the pointer field, so it takes up to 183 section bytes
    // and later ones up to 184.
    size_t n = std::min(section.size() - pos, sizeof p - at);
    std::memcpy(p + at, section.data() + pos, n);
    pos += n;
    first = false;
    out.insert(out.end(), p, p + 188);
  }
}

// Builds the eight bytes before a table's body. The length counts what follows the length field:
// five more header bytes, the body and the four CRC bytes added at packing. A PAT with two
// programmes has an 8-byte body, so its length is 17 and the finished section is 20 bytes.
std::vector<uint8_t> Header(uint8_t table, uint16_t id, size_t bodyLength) {
  size_t sectionLength = bodyLength + 5 + 4;
  return {table, static_cast<uint8_t>(0xB0 | (sectionLength >> 8)), static_cast<uint8_t>(sectionLength),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xC1, 0x00, 0x00};
}

std::vector<uint8_t> Pat(std::vector<std::pair<uint16_t, uint16_t>> programs, uint16_t tsid = 7) {
  std::vector<uint8_t> body;
  for (auto [n, pid] : programs) {
    body.push_back(static_cast<uint8_t>(n >> 8));
    body.push_back(static_cast<uint8_t>(n));
    // The shift binds tighter than the OR, so the three reserved bits are set above a 13-bit PID:
    // 0x100 becomes E1 00.
    body.push_back(static_cast<uint8_t>(0xE0 | pid >> 8));
    body.push_back(static_cast<uint8_t>(pid));
  }
  auto s = Header(0x00, tsid, body.size());
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// One stream entry of a PMT; descriptors are raw bytes, with tag and length included by the
// caller.
struct Es {
  uint8_t type;
  uint16_t pid;
  std::vector<uint8_t> descriptors;
};
std::vector<uint8_t> Pmt(uint16_t program, uint16_t pcr, std::vector<Es> streams, std::vector<uint8_t> info = {}) {
  // Both the PCR PID and the programme info length share their first byte with reserved bits,
  // which are sent as ones.
  std::vector<uint8_t> body = {static_cast<uint8_t>(0xE0 | pcr >> 8), static_cast<uint8_t>(pcr),
                               static_cast<uint8_t>(0xF0 | info.size() >> 8), static_cast<uint8_t>(info.size())};
  body.insert(body.end(), info.begin(), info.end());
  for (const auto& e : streams) {
    body.push_back(e.type);
    body.push_back(static_cast<uint8_t>(0xE0 | e.pid >> 8));
    body.push_back(static_cast<uint8_t>(e.pid));
    body.push_back(static_cast<uint8_t>(0xF0 | e.descriptors.size() >> 8));
    body.push_back(static_cast<uint8_t>(e.descriptors.size()));
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  auto s = Header(0x02, program, body.size());
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// TVCT with one channel "KXYZ-HD" 7-1, 8-VSB (modulation 4), programme 3, service type 2.
std::vector<uint8_t> Tvct() {
  std::vector<uint8_t> body = {0x00, 0x01};
  const char* name = "KXYZ-HD";
  for (int i = 0; i < 7; ++i) {
    // Channel names are 16-bit characters, so a zero high byte precedes each ASCII letter; seven
    // of them fill the field exactly.
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(name[i]));
  }
  // Four reserved bits, then ten bits each for major and minor number: 7-1 gives 0xF01C01, sent as
  // F0 1C 01.
  uint32_t w = (0xFu << 20) | (7u << 10) | 1u;
  // After the modulation byte come a zero carrier frequency, transport stream id 0x1234, programme
  // 3, flags whose low six bits are service type 2, source id 1 and an empty descriptor list.
  body.insert(body.end(), {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 0x04,
                           0, 0, 0, 0, 0x12, 0x34, 0x00, 0x03, 0x0D, 0xC2, 0x00, 0x01, 0xFC, 0x00});
  body.insert(body.end(), {0xFC, 0x00});  // no additional descriptors
  auto vct = Header(0xC8, 0x1234, body.size());
  vct.insert(vct.end(), body.begin(), body.end());
  return vct;
}

// Sections back to back on `pid`, as multiplexers pack them: a packet's pointer field marks
// the first section that starts in it, and the first packet carries only `firstPayload` bytes
// (an adaptation field fills the rest), so a section's header may be cut anywhere.
void PackTogether(std::vector<std::vector<uint8_t>> sections, uint16_t pid, size_t firstPayload,
                  std::vector<uint8_t>& out) {
  std::vector<uint8_t> stream;
  std::vector<size_t> starts;
  for (auto& s : sections) {
    uint32_t crc = tsutil::Crc32(s.data(), s.size());
    for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<uint8_t>(crc >> k));
    // Taken before the append, so it is the section's offset in the joined stream; pointer fields
    // are worked out from it.
    starts.push_back(stream.size());
    stream.insert(stream.end(), s.begin(), s.end());
  }
  size_t pos = 0, next = 0;
  uint8_t cc = 0;
  while (pos < stream.size()) {
    while (next < starts.size() && starts[next] < pos) ++next;
    // firstPayload must be 2 to 184. With 1 there would be no room for a section byte after the
    // pointer field, so pos would never advance and the loop would not end.
    const size_t room = pos == 0 ? firstPayload : 184;
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
    size_t at = 4;
    if (room < 184) {
      p[3] |= 0x20;
      // The length byte does not count itself. For a room of 2 it is 181, the payload starts at
      // byte 186, and the packet holds the pointer and one section byte. A room of 183 gives
      // length 0, which has no flags byte.
      p[4] = static_cast<uint8_t>(183 - room);
      if (room < 183) p[5] = 0;
      at = 188 - room;
    }
    // One byte is held back for the pointer field. The subtraction cannot wrap, because starts
    // already behind pos were skipped above.
    const bool startsHere = next < starts.size() && starts[next] - pos < room - 1;
    p[1] = static_cast<uint8_t>((startsHere ? 0x40 : 0) | (pid >> 8));
    if (startsHere) p[at++] = static_cast<uint8_t>(starts[next] - pos);
    size_t n = std::min(188 - at, stream.size() - pos);
    // A section that cannot start in this packet starts the next one: stuffing fills the rest.
    if (!startsHere && next < starts.size() && starts[next] - pos < n) n = starts[next] - pos;
    std::memcpy(p + at, stream.data() + pos, n);
    pos += n;
    out.insert(out.end(), p, p + 188);
  }
}

std::string WriteTs(const vantra::testing::TempDir& dir, const std::vector<uint8_t>& ts, const char* name = "r.ts") {
  auto p = dir / name;
  vantra::testing::write_file(p, ts);
  return p.string();
}

}  // namespace

TEST(PsipParser, ProgrammesAndStreamsAgreeWithFfprobe) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  vantra::testing::TempDir dir;
  std::string ts = (dir / "two.ts").string();
  // The same picture is mapped twice so that the programmes share no stream: One gets video and
  // MP2, Two gets video and AC-3.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440 "
                "-f lavfi -i sine=f=880 -t 1 -map 0:v -map 1:a -map 0:v -map 2:a -c:v mpeg2video -c:a:0 mp2 "
                "-c:a:1 ac3 -program title=One:st=0:st=1 -program title=Two:st=2:st=3 -f mpegts " +
                shell_quote(ts)),
            0);
  // ffprobe's programme list, reduced to lines "P num pcr" and "S num pid codec".
  std::string out;
  ASSERT_EQ(run("ffprobe -v error -show_programs -of json " + shell_quote(ts) +
                " | python3 -c \"import json,sys\n"
                "for p in json.load(sys.stdin)['programs']:\n"
                "  print('P', p['program_num'], p['pcr_pid'])\n"
                "  for s in p['streams']: print('S', p['program_num'], int(s['id'],16), s['codec_name'])\"",
                &out),
            0);
  CPsipParser p;
  ASSERT_EQ(p.Parse(ts), S_OK);
  ASSERT_EQ(p.Pat().count, 2u);
  std::istringstream in(out);
  int programs = 0, streams = 0;
  for (std::string kind; in >> kind;) {
    uint32_t num, pid;
    if (kind == "P") {
      in >> num >> pid;
      const auto* pmt = p.Pmt(num);
      ASSERT_NE(pmt, nullptr);
      EXPECT_EQ(pmt->program_number, num);
      EXPECT_EQ(pmt->pcr_pid, pid);
      ++programs;
    } else {
      std::string codec;
      in >> num >> pid >> codec;
      const auto* pmt = p.Pmt(num);
      ASSERT_NE(pmt, nullptr);
      // Each programme was made with one video and one audio stream, so slot 0 is the one to
      // compare.
      if (codec == "mpeg2video") {
        EXPECT_EQ(pmt->video.pid[0], pid);
        EXPECT_EQ(pmt->video.kind[0], pump::kVideoMpeg2);
      } else {
        EXPECT_EQ(pmt->audio.pid[0], pid);
        EXPECT_EQ(pmt->audio.kind[0], codec == "ac3" ? pump::kAudioAc3 : pump::kAudioMpeg1);
      }
      ++streams;
    }
  }
  // Without these counts, empty ffprobe output would skip the loop and the comparison would pass
  // unnoticed.
  EXPECT_EQ(programs, 2);
  EXPECT_EQ(streams, 4);

  uint32_t rate = 0, duration = 0;
  EXPECT_TRUE(p.GetByteRateValue(p.Pmt(0)->pcr_pid, &rate, &duration));
  EXPECT_GT(rate, 0u);
}

// Needs no external tool, so these fixed values are checked even where the ffprobe comparisons are
// skipped.
TEST(PsipParser, RealCaptureNamesItsService) {
  CPsipParser p;
  auto file = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string();
  ASSERT_EQ(p.Parse(file), S_OK);
  ASSERT_EQ(p.Pat().count, 1u);
  const auto* pmt = p.Pmt(0);
  ASSERT_NE(pmt, nullptr);
  EXPECT_EQ(pmt->pcr_pid, 256);
  EXPECT_EQ(pmt->audio.count, 1);  // H.264 video is not a kind this parser keeps
}

TEST(PsipParser, NetworkEntryIsSkippedAndRepeatedPmtDoesNotCountTwice) {
  vantra::testing::TempDir dir;
  std::vector<uint8_t> ts;
  Packetize(Pat({{0, 0x10}, {1, 0x100}, {2, 0x200}}), 0, ts);
  Packetize(Pmt(1, 0x101, {{0x02, 0x101, {}}, {0x81, 0x102, {}}}), 0x100, ts);
  // An exact repeat: if it counted as a second PMT, two would seem to have arrived for two
  // programmes and the parse below would succeed.
  Packetize(Pmt(1, 0x101, {{0x02, 0x101, {}}, {0x81, 0x102, {}}}), 0x100, ts);
  std::string path = WriteTs(dir, ts);
  CPsipParser p;
  EXPECT_EQ(p.Parse(path), E_FAIL);  // the second programme's PMT never came
  EXPECT_EQ(p.Pat().count, 2u);
  EXPECT_EQ(p.Pat().program_number[0], 1);
  // The last slot of the PID array carries the transport stream id, here the default 7 from Pat.
  EXPECT_EQ(p.Pat().pmt_pid[63], 7);  // transport_stream_id

  // Added to the same packets, so the rewritten file holds all that was there before plus the
  // missing PMT. PCR PID 0x1FFF means the programme has no PCR, and both streams have the private
  // type 0x06, so only descriptors 0x6A and 0x56 tell them apart.
  Packetize(Pmt(2, 0x1FFF, {{0x06, 0x201, {0x6A, 0x01, 0x00}}, {0x06, 0x202, {0x56, 0x05, 0, 0, 0, 0, 0}}}), 0x200, ts);
  path = WriteTs(dir, ts);
  ASSERT_EQ(p.Parse(path), S_OK);
  const auto* two = p.Pmt(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->audio.count, 1);  // AC-3 by descriptor; teletext not kept
  EXPECT_EQ(two->audio.kind[0], pump::kAudioAc3);
  // No programme has number 0xFFFF, so this asks for the fallback, which must pass over programme
  // 2.
  EXPECT_EQ(p.Pmt(0xFFFF)->program_number, 1);  // first with a real PCR PID
}

TEST(PsipParser, TdmbRecordingFailsAndIsFlagged) {
  vantra::testing::TempDir dir;
  std::vector<uint8_t> ts;
  Packetize(Pat({{1, 0x100}}), 0, ts);
  // The PAT and PMT are both complete here, so the failure comes from what the PMT describes, not
  // from a missing table.
  Packetize(Pmt(1, 0x101, {{0x1B, 0x101, {0x1E, 0x02, 0x00, 0x01}}}, {0x1D, 0x02, 0x00, 0x00}), 0x100, ts);
  CPsipParser p;
  EXPECT_EQ(p.Parse(WriteTs(dir, ts)), E_FAIL);
  EXPECT_TRUE(p.IsTdmb());
}

TEST(PsipParser, VirtualChannelTableFillsTheBlock) {
  vantra::testing::TempDir dir;
  std::vector<uint8_t> ts;
  Packetize(Pat({{3, 0x30}}), 0, ts);
  Packetize(Pmt(3, 0x31, {{0x02, 0x31, {}}}), 0x30, ts);
  Packetize(Tvct(), 0x1FFB, ts);
  CPsipParser p;
  // By default parsing ends with the PMTs.
  ASSERT_EQ(p.Parse(WriteTs(dir, ts)), S_OK);
  EXPECT_EQ(p.ChannelBlock().count, 0u);
  p.SetContinueUntilChannelTable(true);
  ASSERT_EQ(p.Parse(WriteTs(dir, ts)), S_OK);
  const auto& vcb = p.ChannelBlock();
  ASSERT_EQ(vcb.count, 1u);
  EXPECT_STREQ(vcb.entries[0].name, "KXYZ-HD");
  EXPECT_EQ(vcb.entries[0].major, 7);
  EXPECT_EQ(vcb.entries[0].minor, 1);
  EXPECT_EQ(vcb.entries[0].modulation, 4);
  EXPECT_EQ(vcb.entries[0].program_number, 3);
  EXPECT_EQ(vcb.entries[0].service_type, 2);
  // The PAT was sent with id 7, so 0x1234 can only have come from the channel table.
  EXPECT_EQ(vcb.transport_stream_id, 0x1234);
  EXPECT_STREQ(vcb.network_name, "KXYZ-HD");
}

TEST(PsipParser, ServiceTableOfARealCaptureMatchesFfprobe) {
  if (!vantra::testing::have_program("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  auto file = vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string();
  std::string name, provider;
  run("ffprobe -v error -show_entries program_tags=service_name -of default=nw=1:nk=1 " + shell_quote(file), &name);
  run("ffprobe -v error -show_entries program_tags=service_provider -of default=nw=1:nk=1 " + shell_quote(file), &provider);
  while (!name.empty() && (name.back() == '\n' || name.back() == ',')) name.pop_back();
  while (!provider.empty() && (provider.back() == '\n' || provider.back() == ',')) provider.pop_back();
  CPsipParser p;
  p.SetContinueUntilChannelTable(true);
  ASSERT_EQ(p.Parse(file), S_OK);
  const auto& vcb = p.ChannelBlock();
  ASSERT_EQ(vcb.count, 1u);
  EXPECT_EQ(std::string(vcb.entries[0].name), name);
  // Here the network name is the service provider, whereas the virtual channel table test expects
  // the channel's own name in that field.
  EXPECT_EQ(std::string(vcb.network_name), provider);
  EXPECT_EQ(vcb.entries[0].program_number, p.Pat().program_number[0]);
  EXPECT_EQ(vcb.entries[0].minor, 1);
}

TEST(PsipParser, VideoResolutionOfAn1080iRecording) {
  if (!vantra::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  vantra::testing::TempDir dir;
  std::string ts = (dir / "hd.ts").string();
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=30000/1001 -t 0.2 -c:v mpeg2video "
                "-flags +ilme+ildct -f mpegts " + shell_quote(ts)),
            0);
  CPsipParser p;
  ASSERT_EQ(p.Parse(ts), S_OK);
  pump::VideoResolution seen;
  // Replaces the default sink, so the result lands in seen for the checks below.
  p.SetResolutionSink([&](const pump::VideoResolution& v) { seen = v; });
  int code = 0;
  ASSERT_EQ(p.GetVideoResolution(p.Pmt(0)->video.pid[0], &code), 1);
  EXPECT_EQ(code, pump::kRes1080i);
  EXPECT_EQ(seen.info, "1080i");
  EXPECT_EQ(seen.width, 1920u);
  // Coded height is in whole macroblocks: 1080 is not a multiple of 16, and 68 rows of 16 make
  // 1088.
  EXPECT_EQ(seen.height, 1088u);
  EXPECT_EQ(seen.frame_rate_code, 4u);
  // One frame in 100 ns units: 10,000,000 x 1001 / 30000 = 333,666.7, rounded up.
  EXPECT_EQ(seen.display_time, 333'667u);
  // The default sink publishes it in the user's settings.
  vantra::testing::TempHome home;
  // A fresh parser is needed because p no longer has the default sink.
  CPsipParser q;
  ASSERT_EQ(q.Parse(ts), S_OK);
  ASSERT_EQ(q.GetVideoResolution(q.Pmt(0)->video.pid[0], &code), 1);
  vantra::registry::RegKey data(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", false);
  EXPECT_EQ(data.ReadDword("MpegDisplayTime"), 333'667u);
  EXPECT_EQ(data.ReadDword("MpegVideoHeight"), 1088u);
  EXPECT_EQ(data.ReadString("MpegVideoInfo"), "1080i");
  vantra::registry::RegKey enc(HKEY_CURRENT_USER, "Software\\velmo\\MPEG Encoder", false);
  EXPECT_EQ(enc.ReadDword("frame_rate"), 4u);
  // A PID with no video returns 0, and code must still hold the 1080i left by the earlier call.
  EXPECT_EQ(p.GetVideoResolution(0x1234, &code), 0);
  EXPECT_EQ(code, pump::kRes1080i);
}

TEST(PsipParser, SectionsPackedTogetherOrCutAnywhereReadAsWhenAlone) {
  // The PAT and PMT with their first packet holding 2 to 184 of their bytes, and on the PSIP
  // PID a table before the channel table in the same packets, ending where the channel
  // table's header is whole in the packet, cut after 2 or 1 bytes, or starts the next packet.
  struct Case {
    // before is the whole size of the leading table, CRC included, and must be at least 12. The
    // first PSIP packet has 183 bytes after its pointer, so 181 leaves two bytes of the channel
    // table's header there, 182 leaves one and 183 none; 400 puts its start in the third packet.
    size_t firstPayload, before;
  };
  for (const Case c : {Case{2, 100}, Case{3, 181}, Case{5, 182}, Case{8, 183}, Case{184, 12}, Case{9, 400}}) {
    SCOPED_TRACE(::testing::Message() << "first payload " << c.firstPayload << ", table before " << c.before);
    vantra::testing::TempDir dir;
    std::vector<uint8_t> ts;
    PackTogether({Pat({{3, 0x30}})}, 0, c.firstPayload, ts);
    PackTogether({Pmt(3, 0x31, {{0x02, 0x31, {}}})}, 0x30, c.firstPayload, ts);
    // Eight header bytes and four CRC bytes surround the body, hence 12 here and 4 in the resize,
    // which fills the body and leaves the CRC to PackTogether.
    auto other = Header(0xC7, 0, c.before - 12);
    other.resize(c.before - 4, 0x5A);
    // The first payload stays at 184 so that the table before it alone decides where the channel
    // table is cut.
    PackTogether({other, Tvct()}, 0x1FFB, 184, ts);
    CPsipParser p;
    p.SetContinueUntilChannelTable(true);
    ASSERT_EQ(p.Parse(WriteTs(dir, ts)), S_OK);
    EXPECT_EQ(p.Pat().count, 1u);
    ASSERT_NE(p.Pmt(3), nullptr);
    EXPECT_EQ(p.Pmt(3)->pcr_pid, 0x31);
    ASSERT_EQ(p.ChannelBlock().count, 1u);
    EXPECT_STREQ(p.ChannelBlock().entries[0].name, "KXYZ-HD");
  }
}
