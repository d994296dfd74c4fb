// Bounds-checked reading of the MPEG-4 systems descriptors a transport stream carries for its
// sync-layer (SL) packetised streams: the expandable size field, runs of object descriptors,
// the ES_Descriptor's own fields and the SLConfigDescriptor. The T-DMB parser and the board's
// loop re-dating both read a stream's description through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantra/bits.h"

namespace vantra::mp4 {

constexpr uint8_t kTagObjectDescriptor = 0x01;
constexpr uint8_t kTagInitialObjectDescriptor = 0x02;
constexpr uint8_t kTagEsDescriptor = 0x03;
constexpr uint8_t kTagDecoderConfig = 0x04;
constexpr uint8_t kTagDecoderSpecificInfo = 0x05;
constexpr uint8_t kTagSlConfig = 0x06;
constexpr uint8_t kTagMp4Iod = 0x10;  // the initial object descriptor as MP4 files write it
constexpr uint8_t kTagOdUpdate = 0x01;

// An SLConfigDescriptor. A non-zero `predefined` names one of the standard forms: the body
// then holds nothing more and every flag and length stays 0; the caller decides which forms
// it takes.
struct SlConfig {
  uint8_t predefined = 0;
  bool useAccessUnitStartFlag = false;
  bool useAccessUnitEndFlag = false;
  bool useRandomAccessPointFlag = false;
  bool hasRandomAccessUnitsOnlyFlag = false;
  bool usePaddingFlag = false;
  bool useTimeStampsFlag = false;
  bool useIdleFlag = false;
  bool durationFlag = false;
  uint32_t timeStampResolution = 0;
  uint32_t OCRResolution = 0;
  uint8_t timeStampLength = 0;
  uint8_t OCRLength = 0;
  uint8_t AU_Length = 0;
  uint8_t instantBitrateLength = 0;
  uint8_t degradationPriorityLength = 0;
  uint8_t AU_seqNumLength = 0;
  uint8_t packetSeqNumLength = 0;
  uint32_t timeScale = 0;
  uint16_t accessUnitDuration = 0;
  uint16_t compositionUnitDuration = 0;
  uint64_t startDecodingTimeStamp = 0;
  uint64_t startCompositionTimeStamp = 0;
};

// The ES_Descriptor's fields ahead of its sub-descriptors.
struct EsHeader {
  uint16_t ES_ID = 0;
  bool streamDependenceFlag = false;
  bool URL_Flag = false;
  bool OCRstreamFlag = false;
  uint8_t streamPriority = 0;
  uint16_t dependsOn_ES_ID = 0;
  uint8_t URLlength = 0;
  uint16_t OCR_ES_Id = 0;
};

// Expandable size: 7 bits a byte while the top bit is set, at most four bytes. False (and `r`
// failed) when a fifth byte would be needed or the field runs past `r`.
bool ReadDescriptorSize(ByteReader& r, uint32_t& size);

// Tag and body of the next descriptor; false when its size field is bad or the body runs past
// `r` (the position is then undefined: callers stop reading the run).
bool ReadDescriptor(ByteReader& r, uint8_t& tag, ByteReader& body);

// True when `r` is wholly a run of ObjectDescriptors each holding at least its 16-bit ID: an
// update command's body rather than one ObjectDescriptor's.
bool OnlyObjectDescriptors(ByteReader r);

// The ES_Descriptor's own fields (ES_ID, flags, dependence, URL, OCR stream); `r` is left at
// its first sub-descriptor. False when the body is shorter than they are.
bool ReadEsHeader(ByteReader& r, EsHeader& es);

// An SLConfigDescriptor's body. False when it is shorter than its fields or a length is beyond
// what an SL header field can hold (time stamps and clock references 64 bits, the unit length
// and instant bit rate 32).
bool ReadSlConfig(ByteReader r, SlConfig& sl);

}  // namespace vantra::mp4
