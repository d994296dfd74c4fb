/*
 * Turns descriptor bytes into plain structs on top of the sticky-failing readers of bits.h.
 * ReadDescriptor takes a tag, lets ReadDescriptorSize decode the length and hands back a
 * sub-reader confined to the body; OnlyObjectDescriptors repeats that over a whole run.
 * ReadEsHeader and ReadSlConfig decode the fields inside such bodies, reading straight through and
 * leaving the check for short input to ok() at the end.
 */
#include "vantra/mp4_descriptors.h"

namespace vantra::mp4 {

bool ReadDescriptorSize(ByteReader& r, uint32_t& size) {
  size = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = r.u8();
    size = size << 7 | (b & 0x7F);
    // A read past the end yields 0, whose clear top bit also ends the loop here, so ok() tells a
    // real last byte from a field cut short. 0x81 0x02 gives 1 << 7 | 2 = 130.
    if (!(b & 0x80)) return r.ok();
  }
  r.fail();
  return false;
}

bool ReadDescriptor(ByteReader& r, uint8_t& tag, ByteReader& body) {
  tag = r.u8();
  uint32_t size = 0;
  // The size is checked before sub(), which would otherwise return a clipped body and mark both
  // readers failed.
  if (!ReadDescriptorSize(r, size) || !r.has(size)) return false;
  body = r.sub(size);
  return true;
}

bool OnlyObjectDescriptors(ByteReader r) {
  if (r.remaining() == 0) return false;
  while (r.remaining() > 0) {
    uint8_t tag = 0;
    ByteReader body;
    if (!ReadDescriptor(r, tag, body) || tag != kTagObjectDescriptor || body.remaining() < 2) return false;
  }
  return true;
}

bool ReadEsHeader(ByteReader& r, EsHeader& es) {
  es = EsHeader{};
  es.ES_ID = r.u16be();
  uint8_t f = r.u8();
  es.streamDependenceFlag = f & 0x80;
  es.URL_Flag = f & 0x40;
  es.OCRstreamFlag = f & 0x20;
  es.streamPriority = f & 0x1F;
  if (es.streamDependenceFlag) es.dependsOn_ES_ID = r.u16be();
  if (es.URL_Flag) {
    es.URLlength = r.u8();
    r.skip(es.URLlength);
  }
  if (es.OCRstreamFlag) es.OCR_ES_Id = r.u16be();
  return r.ok();
}

bool ReadSlConfig(ByteReader r, SlConfig& sl) {
  sl = SlConfig{};
  sl.predefined = r.u8();
  if (!r.ok()) return false;
  if (sl.predefined != 0) return true;
  BitReader b(r.cur(), r.remaining());
  sl.useAccessUnitStartFlag = b.bit();
  sl.useAccessUnitEndFlag = b.bit();
  sl.useRandomAccessPointFlag = b.bit();
  sl.hasRandomAccessUnitsOnlyFlag = b.bit();
  sl.usePaddingFlag = b.bit();
  sl.useTimeStampsFlag = b.bit();
  sl.useIdleFlag = b.bit();
  sl.durationFlag = b.bit();
  sl.timeStampResolution = b.bits(32);
  sl.OCRResolution = b.bits(32);
  sl.timeStampLength = static_cast<uint8_t>(b.bits(8));
  sl.OCRLength = static_cast<uint8_t>(b.bits(8));
  sl.AU_Length = static_cast<uint8_t>(b.bits(8));
  sl.instantBitrateLength = static_cast<uint8_t>(b.bits(8));
  sl.degradationPriorityLength = static_cast<uint8_t>(b.bits(4));
  sl.AU_seqNumLength = static_cast<uint8_t>(b.bits(5));
  sl.packetSeqNumLength = static_cast<uint8_t>(b.bits(5));
  b.skip(2);
  // Must come before the start stamps: timeStampLength is the width handed to bits64, which takes
  // at most 64.
  if (sl.timeStampLength > 64 || sl.OCRLength > 64 || sl.AU_Length > 32 || sl.instantBitrateLength > 32) return false;
  if (sl.durationFlag) {
    sl.timeScale = b.bits(32);
    sl.accessUnitDuration = static_cast<uint16_t>(b.bits(16));
    sl.compositionUnitDuration = static_cast<uint16_t>(b.bits(16));
  }
  if (!sl.useTimeStampsFlag) {
    sl.startDecodingTimeStamp = b.bits64(sl.timeStampLength);
    sl.startCompositionTimeStamp = b.bits64(sl.timeStampLength);
  }
  return b.ok();
}

}  // namespace vantra::mp4
