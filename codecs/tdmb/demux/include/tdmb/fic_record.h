// The tuner's FIC record read into the ensemble: what the tuner's custom property 0xFAD6
// answers (a 16-bit length at byte 30 of its buffer, the record from byte 36) comes from the
// driver and so from the air, and is read here bounded by every container it passes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tdmb/tdmb_demux.h"

namespace tdmb::fic {

// The property's buffer: 24 bytes of property header, the 528-byte instance and answer.
constexpr size_t kPropertySize = 552;
constexpr size_t kLengthOffset = 30;
constexpr size_t kDataOffset = 36;
constexpr int kMaxServices = 10;

// Copies the answer in the property buffer to `reply` as a 32-bit length and the data, the
// length cut to what the buffer holds and `reply` takes; returns that length (0 when `reply`
// has no room for the length word, which is then not written).
uint32_t CopyReply(const uint8_t* buffer, size_t bufferSize, uint8_t* reply, size_t replySize);

// Reads a reply (32-bit length, data) into `record`, zero past what it carries and every label
// ended inside its field. True when the ensemble and each of its services carries a label.
bool ReadRecord(const uint8_t* reply, size_t replySize, FicRecord& record);

// Fills `info` from a read record (at most ten services, the first component of each);
// returns the number of services. An empty record leaves `info` as it was.
int FillEnsembleInfo(const FicRecord& record, uint32_t frequency, DmbEnsembleInfo& info);

}  // namespace tdmb::fic
