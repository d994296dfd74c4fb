// The TS recorder's core: single-programme PAT, PID filtering checked with ffprobe and
// libdvbpsi, samples cut anywhere and broken bytes, programme recordings, PCR, scrambling,
// low space and write failures, and real captures split and joined.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/psi.h>
}

#include "support/tsrec_streams.h"
#include "tsdump/dumpcore.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"
#include "vantra/ts_packets.h"
#include "win/seams.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using tsdump::CDumpCore;

namespace {

using Packet = std::array<uint8_t, 188>;

// A PAT packet (adaptation field of `afLength` bytes when not 0) listing {number, PMT PID}.
Packet MakePat(const std::vector<std::pair<uint16_t, uint16_t>>& programs, int afLength = 0) {
  Packet p;
  // Bytes after the section stay 0xFF, the stuffing value that the tests later look for.
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x00;
  // 0x30 announces an adaptation field followed by payload, 0x10 payload alone.
  p[3] = afLength ? 0x30 : 0x10;
  size_t pos = 4;
  if (afLength) {
    p[4] = static_cast<uint8_t>(afLength);
    p[5] = 0;
    // The length byte at offset 4 does not count itself, so a field of 20 bytes ends at 24 and the
    // payload starts at 25.
    pos = 5 + afLength;
  }
  p[pos++] = 0;  // pointer field
  uint8_t* sec = p.data() + pos;
  // The section length counts what follows its own field: 5 header bytes, 4 per programme and 4 of
  // CRC. Two programmes give 17, a section of 20 bytes in all. Nothing checks the packet's end, so
  // without an adaptation field at most 42 programmes fit.
  size_t len = 9 + 4 * programs.size();
  sec[0] = 0;
  sec[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
  sec[2] = static_cast<uint8_t>(len);
  sec[3] = 0;
  sec[4] = 1;
  sec[5] = 0xC1;
  sec[6] = 0;
  sec[7] = 0;
  size_t e = 8;
  for (auto [num, pid] : programs) {
    sec[e++] = static_cast<uint8_t>(num >> 8);
    sec[e++] = static_cast<uint8_t>(num);
    sec[e++] = static_cast<uint8_t>(0xE0 | (pid >> 8));
    sec[e++] = static_cast<uint8_t>(pid);
  }
  // The CRC covers the section from its table id to the last entry and is stored high byte first.
  uint32_t crc = tsutil::Crc32(sec, e);
  for (int i = 0; i < 4; ++i) sec[e++] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return p;
}

// A packet on `pid` with a PCR of `base` in its adaptation field.
Packet MakePcr(uint16_t pid, uint64_t base, uint8_t scrambling = 0) {
  Packet p;
  vantra::testing::WritePcrPacket(p.data(), pid, base);
  // The scrambling bits are the top two of byte 3, so a value of 2 sets 0x80 and leaves the rest
  // of the byte as written.
  p[3] = static_cast<uint8_t>(p[3] | scrambling << 6);
  return p;
}

// Programmes of every PAT libdvbpsi decodes (it drops sections whose CRC is wrong).
struct DvbpsiPats {
  int tables = 0;
  std::vector<std::pair<uint16_t, uint16_t>> programs;  // of the last one
};
void OnPat(void* data, dvbpsi_pat_t* pat) {
  auto* r = static_cast<DvbpsiPats*>(data);
  ++r->tables;
  r->programs.clear();
  for (auto* p = pat->p_first_program; p; p = p->p_next) r->programs.emplace_back(p->i_number, p->i_pid);
  // libdvbpsi hands the decoded table over to the callback, which has to free it.
  dvbpsi_pat_delete(pat);
}
DvbpsiPats DecodePats(const std::vector<uint8_t>& ts) {
  DvbpsiPats r;
  dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  dvbpsi_pat_attach(h, OnPat, &r);
  // dvbpsi_packet_push takes a pointer to non-const bytes, hence the copy of the const input.
  std::vector<uint8_t> copy(ts);
  for (size_t pos = 0; pos + 188 <= copy.size(); pos += 188)
    if (copy[pos] == 0x47 && tsutil::Pid(&copy[pos]) == 0) dvbpsi_packet_push(h, &copy[pos]);
  // The PAT decoder must be detached before its handle is deleted.
  dvbpsi_pat_detach(h);
  dvbpsi_delete(h);
  return r;
}

IDUMP_PROGRAM_PID PidList(std::initializer_list<uint16_t> pids) {
  IDUMP_PROGRAM_PID rec{};
  // There is no bounds check, so the list passed in has to fit Pids2Save.
  for (uint16_t p : pids) rec.Pids2Save[rec.count++] = p;
  return rec;
}

IDUMP_PROGRAM_RECORD ProgramRecord(uint32_t number, const fs::path& file) {
  IDUMP_PROGRAM_RECORD rec{};
  rec.programNumber = number;
  // The record starts zeroed and the last byte is never written, so a path that is too long is cut
  // but still terminated.
  std::strncpy(rec.fileName, file.c_str(), sizeof rec.fileName - 1);
  rec.firstPcr = rec.lastPcr = rec.pcrSeen = 0xFFFFFFFF;
  return rec;
}

// Records `ts` fed in samples of the given sizes (cycled) and returns the file's bytes.
std::vector<uint8_t> RecordFiltered(const std::vector<uint8_t>& ts, const IDUMP_PROGRAM_PID& pids,
                                    const std::vector<size_t>& sizes, const fs::path& file) {
  // The path, filter and PID list are in place before the file is opened, so the first sample is
  // already filtered.
  CDumpCore core;
  core.FileMgr().SetPath(file.string());
  core.SetPidFilter(true);
  core.SetProgramPids(pids);
  core.SetRecording(true);
  EXPECT_EQ(core.OpenRecording(), S_OK);
  size_t pos = 0, i = 0;
  while (pos < ts.size()) {
    // The sizes repeat in turn and the last sample is shortened to what remains. A size of 0 in
    // every place would never finish.
    size_t n = std::min(sizes[i++ % sizes.size()], ts.size() - pos);
    EXPECT_EQ(core.Receive(ts.data() + pos, n), S_OK);
    pos += n;
  }
  // Closed before the file is read back, so the comparison sees the finished recording.
  core.CloseRecording();
  return vt::read_file(file);
}

}  // namespace

TEST(SinglePat, KeepsOnlyTheChosenProgrammeWithAValidCrc) {
  Packet pat = MakePat({{1, 0x30}, {2, 0x40}});
  ASSERT_EQ(tsdump::SynthesizeSinglePat(pat.data(), 0x40), S_OK);
  // The section follows 4 header bytes and the pointer field, which is 0.
  const uint8_t* sec = pat.data() + 5;
  // One programme leaves a section length of 9 + 4 = 13, so the whole section takes 16 bytes, the
  // size the CRC check below uses.
  EXPECT_EQ(((sec[1] & 0x0F) << 8) | sec[2], 13);
  EXPECT_EQ(sec[1] & 0xF0, 0xB0);
  EXPECT_EQ(sec[8], 0);
  EXPECT_EQ(sec[9], 2);
  EXPECT_EQ(((sec[10] & 0x1F) << 8) | sec[11], 0x40);
  EXPECT_TRUE(tsutil::SectionCrcValid(sec, 16));
  // The two-programme section reached packet byte 24 and the new one ends at byte 20. Bytes 21 to
  // 24 held the old CRC and must have been turned back into stuffing.
  for (size_t i = 5 + 16; i < 188; ++i) ASSERT_EQ(pat[i], 0xFF) << i;
  DvbpsiPats ref = DecodePats(std::vector<uint8_t>(pat.begin(), pat.end()));
  ASSERT_EQ(ref.tables, 1);
  EXPECT_EQ(ref.programs, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 0x40}}));

  // With an adaptation field, and the network entry (programme 0) passed over.
  Packet withAf = MakePat({{0, 0x40}, {5, 0x40}}, 20);
  ASSERT_EQ(tsdump::SynthesizeSinglePat(withAf.data(), 0x40), S_OK);
  // The section starts at 5 + 20 + 1 = 26, after the adaptation field and the pointer field; its
  // byte 9 is the low half of the first programme number. Both entries share PID 0x40, so a match
  // by PID alone would have left 0 here.
  EXPECT_EQ(withAf[5 + 20 + 1 + 9], 5);

  // Refused, packet untouched: wrong CRC, no such programme, no payload, section past the
  // packet, adaptation field leaving no room.
  auto refused = [](Packet p, uint16_t pmt) {
    Packet before = p;
    EXPECT_EQ(tsdump::SynthesizeSinglePat(p.data(), pmt), E_FAIL);
    EXPECT_EQ(p, before);
  };
  Packet badCrc = MakePat({{1, 0x30}});
  // With one programme the entries end at section byte 11, so byte 12 is the first byte of the
  // CRC.
  badCrc[5 + 12] ^= 1;
  refused(badCrc, 0x30);
  refused(MakePat({{1, 0x30}}), 0x41);
  Packet noPayload = MakePat({{1, 0x30}});
  // 0x20 announces an adaptation field and no payload.
  noPayload[3] = 0x20;
  refused(noPayload, 0x30);
  Packet tooLong = MakePat({{1, 0x30}});
  // A length of 185 makes a section of 188 bytes, which from offset 5 would end at 193, beyond the
  // packet.
  tooLong[5 + 1] = 0xB0;
  tooLong[5 + 2] = 185;
  refused(tooLong, 0x30);
  Packet afFull = MakePat({{1, 0x30}});
  afFull[3] = 0x30;
  // The field then fills bytes 5 to 187, leaving no room even for a pointer field.
  afFull[4] = 183;
  refused(afFull, 0x30);
}

TEST(DumpCore, FilteredRecordingHoldsExactlyTheChosenProgramme) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  // Programme 2: PAT, PMT 0x1001, video 0x102 (its PCR), AC-3 0x103.
  auto pids = PidList({0, 0x1001, 0x102, 0x103});
  // The whole stream in one sample is the reference that the differently cut samples are compared
  // with further down.
  auto rec = RecordFiltered(ts, pids, {ts.size()}, dir / "p2.tp");
  ASSERT_FALSE(rec.empty());
  ASSERT_EQ(rec.size() % 188, 0u);
  for (size_t pos = 0; pos < rec.size(); pos += 188) {
    uint16_t pid = tsutil::Pid(&rec[pos]);
    ASSERT_TRUE(pid == 0 || pid == 0x1001 || pid == 0x102 || pid == 0x103) << pid;
  }
  std::string probe = tsrec_test::ProbePrograms(dir / "p2.tp");
  // ffprobe prints PIDs of programmes in decimal: 4097 is 0x1001 and 258 is 0x102.
  EXPECT_NE(probe.find("program_num=2|pmt_pid=4097|pcr_pid=258"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=mpeg2video|id=0x102"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=ac3|id=0x103"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("program_num=1"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("id=0x100"), std::string::npos) << probe;
  // A second, independent decoder confirms that the recorded PAT was rewritten to list programme 2
  // alone, with a CRC it accepts.
  DvbpsiPats ref = DecodePats(rec);
  EXPECT_GE(ref.tables, 1);
  EXPECT_EQ(ref.programs, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 0x1001}}));

  // Samples cut anywhere (mid-packet, a byte at a time, larger than any carry) give the
  // same recording.
  EXPECT_EQ(RecordFiltered(ts, pids, {1, 187, 189, 1000, 7, 188 * 800 + 3}, dir / "cut.tp"), rec);
}

TEST(DumpCore, BrokenBytesAreSkippedWithoutLosingGoodPackets) {
  vt::TempDir dir;
  std::vector<uint8_t> ts;
  auto add = [&](const auto& bytes) { ts.insert(ts.end(), bytes.begin(), bytes.end()); };
  add(std::vector<uint8_t>(500, 0x00));  // no sync byte at all
  add(MakePat({{1, 0x30}}));
  add(MakePcr(0x31, 90000));
  add(MakePcr(0x31, 180000));
  Packet afPastEnd = MakePcr(0x31, 270000);
  // The packet is still recorded, but its 3-second PCR must not count, which is why the last PCR
  // expected below is 2.
  afPastEnd[4] = 250;  // adaptation_field_length past the packet: no PCR read from it
  add(afPastEnd);
  // This 0x47 looks like a packet start, but no sync byte follows 188 bytes later, so the core has
  // to find the next packet again without losing it.
  add(std::vector<uint8_t>{0x47, 1, 2});  // a cut-off packet
  add(MakePcr(0x32, 1));                  // not listed
  Packet last = MakePcr(0x31, 360000);
  // These 100 bytes never become a packet, so neither they nor their 4-second PCR may show up in
  // the results.
  std::vector<uint8_t> tail(last.begin(), last.begin() + 100);
  add(tail);  // truncated at the end
  auto pids = PidList({0, 0x30, 0x31});
  CDumpCore core;
  core.FileMgr().SetPath((dir / "b.tp").string());
  core.SetPidFilter(true);
  core.SetProgramPids(pids);
  core.SetPcrPid(0x31);
  core.SetRecording(true);
  ASSERT_EQ(core.OpenRecording(), S_OK);
  // Samples of 61 bytes spread a packet over four or five calls, so the core must carry partial
  // packets and resynchronise across sample borders.
  for (size_t pos = 0; pos < ts.size(); pos += 61) ASSERT_EQ(core.Receive(ts.data() + pos, std::min<size_t>(61, ts.size() - pos)), S_OK);
  core.CloseRecording();
  auto rec = vt::read_file(dir / "b.tp");
  ASSERT_EQ(rec.size(), 4u * 188);  // PAT, two PCR packets, the one with the bad field
  // PCR values are reported in whole seconds: the base runs at 90 kHz, so 90000 is 1 and 180000 is
  // 2.
  EXPECT_EQ(core.FirstPcr(), 1u);
  EXPECT_EQ(core.LastPcr(), 2u);
}

TEST(DumpCore, PcrIsTrackedOnlyWithThePidFilterAndForgottenPerRecording) {
  vt::TempDir dir;
  std::vector<uint8_t> ts;
  // 95443 * 90000 is 8,589,870,000, just under 2^33 = 8,589,934,592, so the value needs all 33
  // bits of the base to come back right.
  for (uint64_t s : {10, 11, 95443})  // the last one just before the 33-bit wrap
    for (uint8_t b : MakePcr(0x31, s * 90000)) ts.push_back(b);
  CDumpCore core;
  core.FileMgr().SetPath((dir / "p.tp").string());
  core.SetPcrPid(0x31);
  core.SetProgramPids(PidList({0, 0x30, 0x31}));
  core.SetRecording(true);
  ASSERT_EQ(core.OpenRecording(), S_OK);
  ASSERT_EQ(core.Receive(ts.data(), ts.size()), S_OK);
  // The PCR PID is set and the packets are recorded, yet nothing is tracked while the PID filter
  // is off.
  EXPECT_EQ(core.FirstPcr(), 0u);
  EXPECT_EQ(core.LastPcr(), 0u);
  // The filter is switched on while the recording is open and applies from the next sample.
  core.SetPidFilter(true);
  ASSERT_EQ(core.Receive(ts.data(), ts.size()), S_OK);
  EXPECT_EQ(core.FirstPcr(), 10u);
  EXPECT_EQ(core.LastPcr(), 95443u);
  core.CloseRecording();
  ASSERT_EQ(core.OpenRecording(), S_OK);
  // Sends the second packet alone. A first PCR of 11 shows that the 10 from the previous recording
  // was dropped on reopening.
  ASSERT_EQ(core.Receive(ts.data() + 188, 188), S_OK);
  EXPECT_EQ(core.FirstPcr(), 11u);
  core.CloseRecording();
}

TEST(DumpCore, ProgrammeRecordingsGetFilesOfTheirOwn) {
  vt::TempDir dir;
  auto src = tsrec_test::TwoProgrammeStream(dir.path());
  if (src.empty()) GTEST_SKIP() << "ffmpeg missing";
  auto ts = vt::read_file(src);
  CDumpCore core;
  // 0x10000 is one more than the 16 bits a PAT has for a programme number can hold.
  EXPECT_EQ(core.AddProgram(ProgramRecord(0x10000, dir / "big.tp")), E_FAIL);
  // A missing folder is reported by AddProgram itself, not by the first write, and the refused
  // entry takes no place in the table.
  EXPECT_TRUE(FAILED(core.AddProgram(ProgramRecord(1, dir / "nofolder" / "x.tp"))));
  EXPECT_EQ(core.ProgramCount(), 0u);
  ASSERT_EQ(core.AddProgram(ProgramRecord(1, dir / "one.tp")), S_OK);
  ASSERT_EQ(core.AddProgram(ProgramRecord(2, dir / "two.tp")), S_OK);
  for (size_t pos = 0; pos < ts.size(); pos += 188 * 50)
    ASSERT_EQ(core.Receive(ts.data() + pos, std::min<size_t>(188 * 50, ts.size() - pos)), S_OK);
  // The table holds 64 programmes: a 65th is refused.
  for (uint32_t n = 100; n < 162; ++n) ASSERT_EQ(core.AddProgram(ProgramRecord(n, "/dev/null")), S_OK) << n;
  // Numbers 100 to 161 are 62 entries, which with programmes 1 and 2 fill the table.
  EXPECT_EQ(core.AddProgram(ProgramRecord(200, "/dev/null")), E_FAIL);
  for (uint32_t n = 100; n < 162; ++n) core.RemoveProgram(n);
  core.RemoveProgram(7);  // not there: nothing changes
  EXPECT_EQ(core.ProgramCount(), 2u);
  // Removing a programme keeps its first and last PCR for the caller to fetch.
  core.RemoveProgram(1);
  // The first value has to be read before the last, since TakeRemovedLastPcr clears both.
  uint32_t first = core.RemovedFirstPcr();
  EXPECT_GE(core.TakeRemovedLastPcr(), first + 3);  // a 4-second stream
  EXPECT_EQ(core.RemovedFirstPcr(), 0u);  // forgotten once read
  // Ends the recording of programme 2 before its file is examined.
  core.RemoveAllPrograms();

  std::string one = tsrec_test::ProbePrograms(dir / "one.tp");
  EXPECT_NE(one.find("program_num=1|pmt_pid=4096|pcr_pid=256"), std::string::npos) << one;
  EXPECT_NE(one.find("codec_name=mp2|id=0x101"), std::string::npos) << one;
  EXPECT_EQ(one.find("program_num=2"), std::string::npos) << one;
  std::string two = tsrec_test::ProbePrograms(dir / "two.tp");
  EXPECT_NE(two.find("program_num=2|pmt_pid=4097|pcr_pid=258"), std::string::npos) << two;
  EXPECT_NE(two.find("codec_name=ac3|id=0x103"), std::string::npos) << two;
  EXPECT_EQ(two.find("program_num=1"), std::string::npos) << two;
  EXPECT_EQ(DecodePats(vt::read_file(dir / "two.tp")).programs,
            (std::vector<std::pair<uint16_t, uint16_t>>{{2, 0x1001}}));
}

TEST(DumpCore, ScramblingCheckNotesTheBitsAndWritesNothing) {
  vt::TempDir dir;
  CDumpCore core;
  core.FileMgr().SetPath((dir / "s.tp").string());
  // Status entries follow the order of this list: index 0 is PID 0x31, 1 is 0x32 and 2 is 0x33.
  // The PID filter itself stays off.
  core.SetProgramPids(PidList({0x31, 0x32, 0x33}));
  core.SetScrambleCheck(true);
  core.SetRecording(true);
  ASSERT_EQ(core.OpenRecording(), S_OK);
  std::vector<uint8_t> ts;
  // PID 0x32 gets no packet, so its status stays 0, and PID 0x34 is not listed, so its bits appear
  // nowhere.
  for (auto p : {MakePcr(0x31, 0, 2), MakePcr(0x33, 0, 3), MakePcr(0x34, 0, 1)}) ts.insert(ts.end(), p.begin(), p.end());
  ASSERT_EQ(core.Receive(ts.data(), ts.size()), S_OK);
  EXPECT_EQ(core.ScrambleStatus()[0], 2);
  EXPECT_EQ(core.ScrambleStatus()[1], 0);
  EXPECT_EQ(core.ScrambleStatus()[2], 3);
  core.CloseRecording();
  // Opening creates the file even though the check writes nothing to it; file_size would throw if
  // it were absent.
  EXPECT_EQ(fs::file_size(dir / "s.tp"), 0u);
  core.SetProgramPids(PidList({0x31}));
  EXPECT_EQ(core.ScrambleStatus()[0], 0);  // a new list clears the status
}

TEST(DumpCore, LowSpaceAndWriteFailuresReachTheGraph) {
  vt::TempDir dir;
  std::vector<std::pair<long, HRESULT>> events;
  // The seam below captures this by reference, so changing it later changes the free space the
  // core sees.
  uint64_t freeBytes = 40ull << 20;
  win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
      win::seams::disk_space(),
      [&](const std::string&) { return std::optional<win::DiskSpace>({freeBytes, 1ull << 40, freeBytes}); });
  CDumpCore core;
  core.SetEventSink([&](long code, HRESULT hr) { events.emplace_back(code, hr); });
  core.FileMgr().SetPath((dir / "l.tp").string());
  core.SetRecording(true);
  ASSERT_EQ(core.OpenRecording(), S_OK);
  // The 11 MiB sample is written whole although it brings the first warning, while the 1000 bytes
  // after it are dropped. The file size checked below therefore equals this one chunk.
  std::vector<uint8_t> chunk(11 << 20, 0x47);
  ASSERT_EQ(core.Receive(chunk.data(), chunk.size()), S_OK);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, EC_RECORD_DISK_LOW);
  ASSERT_EQ(core.Receive(chunk.data(), 1000), S_OK);  // dropped, warned again
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(fs::file_size(dir / "l.tp"), chunk.size());
  core.CloseRecording();

  // A full disk stops the recording with an error event.
  if (!fs::exists("/dev/full")) return;
  events.clear();
  // Plenty of space again, so no low-space warning mixes with the error event. The recording flag
  // is still set from before, so opening is enough.
  freeBytes = 1ull << 40;
  core.FileMgr().SetPath("/dev/full");
  ASSERT_EQ(core.OpenRecording(), S_OK);
  // The caller gets the error from the failing sample itself, and the event sink gets the same
  // code once.
  EXPECT_EQ(core.Receive(chunk.data(), 1000), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, CDumpCore::kErrorEvent);
  EXPECT_EQ(events[0].second, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(core.Receive(chunk.data(), 1000), S_OK);  // stopped: nothing more is tried
  EXPECT_EQ(events.size(), 1u);
  core.CloseRecording();
}

TEST(DumpCore, RealCapturesSplitIntoPartsThatJoinToTheUnsplitRecording) {
  vt::TempDir dir;
  for (const char* name : {"broadcast/dvb-mpeg2-two-programmes.ts", "broadcast/dvb-h264-mp2.ts"}) {
    auto ts = vt::read_file(vt::testdata(name));
    ASSERT_FALSE(ts.empty()) << name;
    for (bool filter : {false, true}) {
      auto record = [&](const fs::path& file, uint64_t maxSize) {
        CDumpCore core;
        core.FileMgr().SetPath(file.string());
        // A maxSize of 0 keeps the default limit, which these captures are expected not to reach.
        if (maxSize) core.FileMgr().Files().OverrideMaxFileSize(maxSize);
        core.FileMgr().SetSyncAlignment(true);
        core.SetPidFilter(filter);
        // Every PID but the null packets' when filtering.
        IDUMP_PROGRAM_PID all{};
        core.SetRecording(true);
        EXPECT_EQ(core.OpenRecording(), S_OK);
        // Seeded anew on each call, so the whole and the split recording receive identical samples
        // and can differ only through splitting.
        std::mt19937 rng(7);
        if (filter) {
          std::set<uint16_t> seen;
          // Collects distinct PIDs and stops at 64, so the list stays bounded however many the
          // capture holds. PID 0x1FFF carries null packets.
          for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188)
            if (seen.size() < 64 && tsutil::Pid(&ts[pos]) != 0x1FFF) seen.insert(tsutil::Pid(&ts[pos]));
          for (uint16_t p : seen) all.Pids2Save[all.count++] = p;
          // The list is set after opening but before the first sample, so no packet is judged
          // without it.
          core.SetProgramPids(all);
        }
        size_t pos = 0;
        while (pos < ts.size()) {
          size_t n = std::min<size_t>(1 + rng() % 70000, ts.size() - pos);
          EXPECT_EQ(core.Receive(ts.data() + pos, n), S_OK);
          pos += n;
        }
        // The names are fetched while the recording is still open; the filter's tests show that
        // the list is empty once recording stops.
        auto names = core.FileMgr().Files().FileNames();
        core.CloseRecording();
        return std::vector<fs::path>(names.begin(), names.end());
      };
      auto whole = record(dir / "whole.tp", 0);
      ASSERT_EQ(whole.size(), 1u);
      // The limit grows with the capture: a recording of 50 MiB would get 10 + 10 = 20 MiB per
      // file.
      auto parts = record(dir / "part.tp", 10'485'760 + fs::file_size(whole[0]) / 5);
      EXPECT_GE(parts.size(), 4u) << name;
      // Joined in order, the parts must match byte for byte, so nothing may be lost or repeated
      // where one file gives way to the next.
      EXPECT_EQ(tsrec_test::Concat(parts), vt::read_file(whole[0])) << name;
      // Without the filter the recording is a plain copy of the input. With it, null packets at
      // least are left out, so this comparison would not hold.
      if (!filter) {
        EXPECT_EQ(vt::read_file(whole[0]), ts) << name;
      }
    }
  }
}

namespace {

// Records programme `number` of `ts` fed in samples of the sizes `next()` gives; the file's bytes.
template <class NextSize>
std::vector<uint8_t> RecordProgramme(const std::vector<uint8_t>& ts, uint16_t number, const fs::path& file,
                                     NextSize next) {
  {
    // The block ends the core's life, and with it the programme recording, before the file is
    // read. AddProgram alone starts the recording: neither SetRecording nor OpenRecording is
    // called.
    CDumpCore core;
    EXPECT_EQ(core.AddProgram(ProgramRecord(number, file)), S_OK);
    for (size_t pos = 0; pos < ts.size();) {
      // A size of 0 from next() would keep the loop from ever ending.
      size_t n = std::min(next(), ts.size() - pos);
      EXPECT_EQ(core.Receive(ts.data() + pos, n), S_OK);
      pos += n;
    }
  }
  return vt::read_file(file);
}

}  // namespace

// Programme recordings take whole packets whatever the sample size: 64 KiB, single bytes and
// random sizes give the recording of whole-packet samples, and ffprobe finds exactly the
// programme in it.
TEST(DumpCore, ProgrammeRecordingsAreTheSameInSamplesOfAnySize) {
  vt::TempDir dir;
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  // Programme 1: H.264 + MP2 on 0x100/0x101 (PMT 0x1000); 2: MPEG-2 + MP2 on 0x102/0x103 (0x1001).
  auto two = dir / "two-real.ts";
  // The maps number the output streams 0 to 3, and the st= values refer to those numbers: 0 and 1
  // form the first programme, 2 and 3 the second.
  ASSERT_EQ(vt::run("ffmpeg -v error -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                    " -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
                    " -map 0:v -map 0:a -map 1:v -map 1:a -c copy -program title=A:st=0:st=1"
                    " -program title=B:st=2:st=3 -f mpegts " + vt::shell_quote(two.string())),
            0);
  struct Case {
    fs::path source;
    uint16_t number;
    std::vector<std::string> expect;  // ffprobe's programme line and streams with packets
  };
  auto tables = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  std::vector<Case> cases = {
      {two, 1, {"program|program_num=1|pmt_pid=4096", "codec_name=h264|id=0x100", "codec_name=mp2|id=0x101"}},
      {two, 2, {"program|program_num=2|pmt_pid=4097", "codec_name=mpeg2video|id=0x102", "codec_name=mp2|id=0x103"}},
      {tables, 1, {"program|program_num=1|pmt_pid=32", "id=0x21"}},
      {tables, 2, {"program|program_num=2|pmt_pid=64", "id=0x22"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string() + " programme " + std::to_string(c.number));
    auto ts = vt::read_file(c.source);
    ASSERT_FALSE(ts.empty());
    // Samples of exactly 100 packets never cut one, which makes this the reference for the other
    // sizes.
    auto whole = RecordProgramme(ts, c.number, dir / "whole.tp", [] { return size_t{188 * 100}; });
    // More than two packets means that the file holds more than one PAT and one PMT.
    ASSERT_GT(whole.size(), 188u * 2);
    // 65536 is 348 packets and 112 bytes, so these samples end in the middle of a packet.
    EXPECT_EQ(RecordProgramme(ts, c.number, dir / "64k.tp", [] { return size_t{65536}; }), whole);
    EXPECT_EQ(RecordProgramme(ts, c.number, dir / "1.tp", [] { return size_t{1}; }), whole);
    std::mt19937 rng(c.number);
    EXPECT_EQ(RecordProgramme(ts, c.number, dir / "random.tp", [&] { return size_t{1 + rng() % 70000}; }), whole);

    std::string probe;
    vt::run("ffprobe -v error -count_packets -show_entries program=program_num,pmt_pid:"
            "program_stream=id,codec_name,nb_read_packets -of compact=nk=0 " +
                vt::shell_quote((dir / "64k.tp").string()),
            &probe);
    // The first and last match are the same when there is one programme line. They would also
    // agree if there were none, but the expectations below require one.
    EXPECT_EQ(probe.find("program|"), probe.rfind("program|")) << probe;  // one programme only
    for (const auto& e : c.expect) {
      auto at = probe.find(e);
      ASSERT_NE(at, std::string::npos) << e << "\n" << probe;
      // Packet counts are checked for the remuxed file's stream entries alone; rfind at position 0
      // tests whether the entry begins with codec_name.
      if (c.source == two && e.rfind("codec_name", 0) == 0) {
        auto n = probe.find("nb_read_packets=", at);
        ASSERT_NE(n, std::string::npos) << probe;
        // 16 is the length of "nb_read_packets=", so atoi starts at the number.
        EXPECT_GT(std::atoi(probe.c_str() + n + 16), 10) << e << "\n" << probe;
      }
    }
  }
}
