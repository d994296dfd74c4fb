// For tests: what a running graph's table reader delivers (programme list, stream tables)
// checked against libdvbpsi's decoding of the same capture. Shared by the section reader's
// and the PSI parser filter's tests, which read the same blocks through the 37-slot interface.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dvbpsi_reference.h"
#include "psi/processor.h"
#include "psi/reader_blocks.h"

namespace reader_test {

namespace psi = vantra::psi;

// The group and codec a stream type of the PMT belongs in; private data (0x06) is told apart
// by its descriptors, which the reference records do not keep, so only its group is checked.
struct Expected {
  uint32_t kind, codec;
  bool anyPrivateKind;
};
inline Expected ExpectedFor(uint8_t streamType) {
  switch (streamType) {
    case 0x01: return {psi::kKindVideo, psi::kVideoMpeg1, false};
    case 0x02: return {psi::kKindVideo, psi::kVideoMpeg2, false};
    case 0x1B: return {psi::kKindVideo, psi::kVideoH264, false};
    case 0x03: return {psi::kKindAudio, psi::kAudioMpeg1, false};
    case 0x04: return {psi::kKindAudio, psi::kAudioMpeg2, false};
    case 0x0F: return {psi::kKindAudio, psi::kAudioAac, false};
    case 0x81: return {psi::kKindAudio, psi::kAudioAc3, false};
    case 0x06: return {0, 0, true};
    default: return {psi::kKindUnknown, 0, false};
  }
}

inline uint32_t Language(const std::string& l) {
  return (uint32_t(uint8_t(l[0])) << 16) | (uint32_t(uint8_t(l[1])) << 8) | uint8_t(l[2]);
}

// Programme number -> PMT PID, as listed and as the PAT has it.
inline std::map<uint32_t, uint32_t> Programmes(const psi::ProgramList& list) {
  std::map<uint32_t, uint32_t> out;
  for (uint32_t i = 0; i < list.count && i < psi::kMaxListedPrograms; ++i)
    if (list.program_number[i]) out[list.program_number[i]] = list.pmt_pid[i];
  return out;
}
inline std::map<uint32_t, uint32_t> Programmes(const psi::testing::Reference& ref) {
  std::map<uint32_t, uint32_t> out;
  for (auto [number, pid] : ref.pat)
    if (number) out[number] = pid;
  return out;
}

// One programme's stream table by PID: group kind and entry.
inline std::map<uint16_t, std::pair<uint32_t, const psi::StreamTableEntry*>> StreamsOf(const psi::StreamTable& t) {
  std::map<uint16_t, std::pair<uint32_t, const psi::StreamTableEntry*>> out;
  for (uint32_t k = 0; k < t.group_count && k < 8; ++k)
    for (uint32_t e = 0; e < t.groups[k].count && e < 16; ++e)
      out[t.groups[k].entries[e].pid] = {t.groups[k].kind, &t.groups[k].entries[e]};
  return out;
}

// Streams of the reference PMT that belong in a group.
inline size_t GroupedStreams(const psi::testing::RefPmt& pmt) {
  size_t n = 0;
  for (const auto& es : pmt.streams) n += ExpectedFor(es.type).kind != psi::kKindUnknown;
  return n;
}

// Whether every programme whose PMT the capture carries has its streams in the tables yet.
inline bool StreamsArrived(const psi::ProgramList& list, const psi::AllStreamTables& all,
                           const psi::testing::Reference& ref) {
  for (const auto& [number, pmt] : ref.pmts) {
    bool seen = false;
    for (uint32_t i = 0; i < list.count && i < psi::kMaxListedPrograms; ++i)
      if (list.program_number[i] == number) seen = StreamsOf(all.tables[i]).size() == GroupedStreams(pmt);
    if (!seen) return false;
  }
  return true;
}

// Each programme's stream table: PCR PID, and every elementary stream in the group and with
// the codec and language its PMT entry gives; no streams for a programme without a PMT.
inline void ExpectStreamsEqual(const psi::ProgramList& list, const psi::AllStreamTables& all,
                               const psi::testing::Reference& ref) {
  for (uint32_t i = 0; i < list.count && i < psi::kMaxListedPrograms; ++i) {
    const uint16_t number = list.program_number[i];
    if (!number) continue;
    const auto found = StreamsOf(all.tables[i]);
    auto pmt = ref.pmts.find(number);
    if (pmt == ref.pmts.end()) {
      EXPECT_TRUE(found.empty()) << "programme " << number << " has no PMT in the capture";
      continue;
    }
    EXPECT_EQ(all.tables[i].pcr_pid, pmt->second.pcr_pid) << number;
    for (const auto& es : pmt->second.streams) {
      const Expected want = ExpectedFor(es.type);
      auto it = found.find(es.pid);
      if (want.kind == psi::kKindUnknown) {
        EXPECT_EQ(it, found.end()) << std::hex << es.pid;
        continue;
      }
      ASSERT_NE(it, found.end()) << "programme " << number << " PID " << std::hex << es.pid;
      const uint32_t kind = it->second.first;
      const psi::StreamTableEntry& entry = *it->second.second;
      if (want.anyPrivateKind) {
        EXPECT_TRUE(kind == psi::kKindAudio || kind == psi::kKindTeletext || kind == psi::kKindSubtitle) << kind;
        continue;
      }
      EXPECT_EQ(kind, want.kind) << std::hex << es.pid;
      EXPECT_EQ(entry.type, want.codec) << std::hex << es.pid;
      if (!es.language.empty()) {
        EXPECT_EQ(entry.language, Language(es.language)) << std::hex << es.pid;
      }
    }
    EXPECT_EQ(found.size(), GroupedStreams(pmt->second)) << "programme " << number;
  }
}

}  // namespace reader_test
