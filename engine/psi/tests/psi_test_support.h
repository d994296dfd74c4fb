// Test helpers: sections cut out of transport-stream files, sections built by the tests,
// packets for feeding the reference decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantra::psi::testing {

struct CutSection {
  uint16_t pid;
  std::vector<uint8_t> bytes;
};

// Complete sections of the PSI/SI PIDs (0x00, 0x01, 0x10..0x14, 0x1FFB) and of the PMT PIDs the
// stream's PAT names, in stream order; sections split across packets are joined.
std::vector<CutSection> CutSections(const std::vector<uint8_t>& ts);
// The same, keeping each distinct section once.
std::vector<CutSection> UniqueSections(const std::vector<uint8_t>& ts);

// A long-form section (syntax indicator 1) around body, with a correct CRC-32.
std::vector<uint8_t> BuildSection(uint8_t table_id, uint16_t extension, uint8_t version, uint8_t section_number,
                                  uint8_t last_section_number, const std::vector<uint8_t>& body,
                                  bool current_next = true);
// Recomputes the CRC of a section after a test changed it.
void FixCrc(std::vector<uint8_t>& section);

// Transport packets carrying each section from the start of a packet.
std::vector<uint8_t> Packetize(uint16_t pid, const std::vector<std::vector<uint8_t>>& sections);

// Appends a big-endian value of n bytes.
void Put(std::vector<uint8_t>& v, uint64_t value, int bytes);
void PutText(std::vector<uint8_t>& v, const std::string& s);

}  // namespace vantra::psi::testing
