/*
 * Checks the byte and bit readers, the bit writer and the MPEG-4 descriptor parsers against small
 * hand-made buffers. Besides the decoded values, the tests pin down what happens at the end of the
 * data: zeros, a position at the end and a failure that stays. BitWriter builds the input for the
 * Exp-Golomb and SLConfigDescriptor tests, so a fault in its bit order would show up there too.
 * Several cases cut valid input at each shorter length to show that every field is bounds-checked.
 */
#include "vantra/bits.h"
#include "vantra/mp4_descriptors.h"

#include <gtest/gtest.h>

#include <vector>

using vantra::BitReader;
using vantra::BitWriter;
using vantra::ByteReader;

TEST(ByteReader, ReadsBigAndLittleEndianAndFailsStickyAtEnd) {
  const uint8_t d[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  ByteReader r(d, sizeof d);
  EXPECT_EQ(r.u16be(), 0x1234);
  EXPECT_EQ(r.u16le(), 0x7856);
  EXPECT_TRUE(r.ok());
  // A two-byte read with one byte left consumes that byte as well, which is why remaining() is 0
  // afterwards.
  EXPECT_EQ(r.u16be(), 0);  // only one byte left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, SubReaderRunningPastItsLoopFailsBoth) {
  const uint8_t d[] = {1, 2, 3, 4};
  ByteReader r(d, sizeof d);
  r.u8();
  // Three bytes remain after the first u8(), so the child is clipped from 10 to 3 and the parent
  // moves to its end.
  ByteReader child = r.sub(10);
  EXPECT_EQ(child.size(), 3u);
  EXPECT_FALSE(child.ok());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.empty());

  // A fresh reader is needed because the failure above never clears.
  ByteReader r2(d, sizeof d);
  ByteReader c2 = r2.sub(2);
  EXPECT_TRUE(c2.ok() && r2.ok());
  EXPECT_EQ(c2.u16be(), 0x0102);
  EXPECT_EQ(r2.u8(), 3);
}

TEST(ByteReader, BytesAndCopyRefuseShortInput) {
  const uint8_t d[] = {9, 8, 7};
  ByteReader r(d, sizeof d);
  EXPECT_EQ(r.bytes(2).size(), 2u);
  uint8_t out[4] = {1, 1, 1, 1};
  // One byte is left and four are asked for: nothing is copied, and the whole target is zeroed, so
  // the ones set above must vanish.
  EXPECT_FALSE(r.copy(out, 4));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 0);
}

TEST(BitReader, ReadsFieldsAcrossBytesAndNearTheEnd) {
  // 1010 1100 0011 1111 0000 0001 — fields of odd widths crossing byte borders.
  const uint8_t d[] = {0xAC, 0x3F, 0x01};
  BitReader b(d, sizeof d);
  EXPECT_EQ(b.bits(3), 0b101u);
  // The seven bits are the last five of 0xAC (01100) and the first two of 0x3F (00).
  EXPECT_EQ(b.bits(7), 0b0110000u);
  EXPECT_EQ(b.bits(6), 0b111111u);
  EXPECT_EQ(b.peek(8), 0x01u);
  // Eight bits are left, so peek shifts them up by the missing four: 0x01 << 4 = 0x010.
  EXPECT_EQ(b.peek(12), 0x010u);  // past the end reads as zero without failing
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(b.bits(8), 0x01u);
  EXPECT_EQ(b.bits(1), 0u);
  EXPECT_FALSE(b.ok());
}

TEST(BitReader, LongBufferUsesWideLoadsConsistently) {
  std::vector<uint8_t> d(64);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  BitReader wide(d.data(), d.size());
  // Reference: one bit at a time.
  BitReader ref(d.data(), d.size());
  // The widths add up to 206 bits, which end in the 26th of 64 bytes, so each read has at least 8
  // bytes in hand and takes the wide load. Mixed widths make the reads start at varying bit
  // offsets.
  for (unsigned n : {1u, 5u, 13u, 32u, 7u, 24u, 3u, 31u, 17u, 32u, 32u, 9u}) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | ref.bits(1);
    EXPECT_EQ(wide.bits(n), v) << n;
  }
}

TEST(BitReader, SignedAndExpGolomb) {
  uint8_t buf[8];
  BitWriter w(buf, sizeof buf);
  // sbits flips the sign bit and subtracts it again: 1110 ^ 1000 = 6, and 6 - 8 = -2.
  w.put(4, 0b1110);                  // -2 as 4-bit signed
  w.put(1, 1);                       // ue 0
  w.put(3, 0b010);                   // ue 1
  // Two leading zeros announce two bits after the 1, here 11, so ue is 4 - 1 + 3 = 6; se maps even
  // codes k to -k/2.
  w.put(5, 0b00111);                 // ue 6 -> se -3
  w.align();
  BitReader b(buf, sizeof buf);
  EXPECT_EQ(b.sbits(4), -2);
  EXPECT_EQ(b.ue(), 0u);
  EXPECT_EQ(b.ue(), 1u);
  EXPECT_EQ(b.se(), -3);
  EXPECT_TRUE(b.ok());

  // Forty zero bits outlast the limit of 31 leading zeros, so ue() fails on the 32nd zero and not
  // at the end of the buffer.
  const uint8_t zeros[5] = {};
  BitReader z(zeros, sizeof zeros);
  z.ue();
  EXPECT_FALSE(z.ok());
}

TEST(BitWriter, DropsBitsPastTheEnd) {
  uint8_t buf[1];
  BitWriter w(buf, 1);
  w.put(6, 0x3F);
  EXPECT_TRUE(w.ok());
  // Two of the four bits still fit and are kept; the third finds no room and clears ok().
  w.put(4, 0xF);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[0], 0xFF);
}

TEST(Mp4Descriptors, SizeFieldOfOneToFourBytesAndSizesPastTheEnd) {
  struct Case {
    std::vector<uint8_t> bytes;  // tag, size field, body
    bool ok;
    uint32_t size;
  };
  const std::vector<uint8_t> body(130, 0xAB);
  // Builds a descriptor from its tag and size bytes plus n body bytes; n must not exceed the 130
  // bytes of body.
  auto with = [&](std::vector<uint8_t> head, size_t n) {
    head.insert(head.end(), body.begin(), body.begin() + static_cast<long>(n));
    return head;
  };
  const Case cases[] = {
      {with({3, 0x05}, 5), true, 5},
      {with({3, 0x81, 0x02}, 130), true, 130},
      {with({3, 0x80, 0x80, 0x05}, 5), true, 5},
      {with({3, 0x80, 0x80, 0x80, 0x05}, 5), true, 5},
      {with({3, 0x80, 0x80, 0x80, 0x80, 0x05}, 5), false, 0},  // a fifth size byte
      {with({3, 0x06}, 5), false, 0},                          // one byte past the end
      {with({3, 0x81, 0x03}, 130), false, 0},
      {{3, 0x80}, false, 0},  // size field cut short
      {{3}, false, 0},
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.size()) + " bytes, size byte 1 = " +
                 ::testing::PrintToString(c.bytes.size() > 1 ? c.bytes[1] : 0));
    ByteReader r(c.bytes.data(), c.bytes.size());
    uint8_t tag = 0;
    ByteReader b;
    ASSERT_EQ(vantra::mp4::ReadDescriptor(r, tag, b), c.ok);
    // After a failure the position and the outputs are not specified, so nothing more is checked.
    if (!c.ok) continue;
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(b.u8(), 0xAB);
    // The body must have been taken exactly, leaving the parent at its end without a failure.
    EXPECT_TRUE(r.empty() && r.ok());
  }
}

TEST(Mp4Descriptors, ObjectDescriptorRunsAndEsHeaders) {
  struct Run {
    std::vector<uint8_t> bytes;
    bool only;
  };
  const Run runs[] = {
      {{1, 2, 0x00, 0x1F}, true},
      {{1, 2, 0x00, 0x1F, 1, 3, 0x00, 0x5F, 0x00}, true},
      {{1, 1, 0x00}, false},             // shorter than its ID
      {{1, 2, 0x00, 0x1F, 3, 2, 0, 1}, false},  // an ES_Descriptor in the run
      {{1, 3, 0x00, 0x1F}, false},       // the last one runs past the end
      {{}, false},
  };
  for (const Run& c : runs) EXPECT_EQ(vantra::mp4::OnlyObjectDescriptors(ByteReader(c.bytes.data(), c.bytes.size())), c.only);

  // ES_ID 0x0102, every optional field present: dependence, a 2-byte URL, OCR stream.
  const uint8_t es[] = {0x01, 0x02, 0xE5, 0x00, 0x07, 0x02, 'a', 'b', 0x00, 0x09, 0x06};
  ByteReader r(es, sizeof es);
  vantra::mp4::EsHeader h;
  ASSERT_TRUE(vantra::mp4::ReadEsHeader(r, h));
  EXPECT_EQ(h.ES_ID, 0x0102);
  EXPECT_TRUE(h.streamDependenceFlag && h.URL_Flag && h.OCRstreamFlag);
  EXPECT_EQ(h.streamPriority, 5);
  EXPECT_EQ(h.dependsOn_ES_ID, 7);
  EXPECT_EQ(h.URLlength, 2);
  EXPECT_EQ(h.OCR_ES_Id, 9);
  EXPECT_EQ(r.u8(), 0x06);  // left at the first sub-descriptor
  // The fields fill the first ten bytes, so each prefix of 0 to 9 bytes cuts one of them short and
  // must be refused.
  for (size_t n = 0; n < sizeof es - 1; ++n) {
    ByteReader s(es, n);
    EXPECT_FALSE(vantra::mp4::ReadEsHeader(s, h)) << n << " bytes";
  }
}

TEST(Mp4Descriptors, SlConfigPredefinedFormsAndTheFullBody) {
  // Predefined forms: the one byte, every flag and length 0.
  for (uint8_t form : {uint8_t{1}, uint8_t{2}}) {
    const uint8_t d[] = {form};
    vantra::mp4::SlConfig sl;
    ASSERT_TRUE(vantra::mp4::ReadSlConfig(ByteReader(d, 1), sl));
    EXPECT_EQ(sl.predefined, form);
    EXPECT_FALSE(sl.useAccessUnitStartFlag || sl.useTimeStampsFlag);
    EXPECT_EQ(sl.timeStampLength + sl.OCRLength + sl.AU_Length + sl.timeStampResolution, 0u);
  }
  vantra::mp4::SlConfig sl;
  // With no bytes at all even the predefined byte is missing; a zero read past the end must not
  // pass for form 0.
  EXPECT_FALSE(vantra::mp4::ReadSlConfig(ByteReader(), sl));

  // Form 0: start/end/RAP flags and time stamps, 90 kHz, 33-bit stamps, 4-bit AU sequence
  // numbers, 3-bit packet sequence numbers, with durations.
  std::vector<uint8_t> b(32);
  BitWriter bw(b.data(), b.size());
  bw.put(8, 0);
  bw.put(8, 0b11100101);  // start, end, RAP, -, -, time stamps, -, duration
  bw.put(32, 90000);
  bw.put(32, 27000000);
  bw.put(8, 33);  // timeStampLength
  bw.put(8, 0);   // OCRLength
  bw.put(8, 16);  // AU_Length
  bw.put(8, 0);   // instantBitrateLength
  bw.put(4, 0);
  bw.put(5, 4);
  bw.put(5, 3);
  // The two bits that ReadSlConfig skips are set to ones, so reading them into a neighbouring
  // field would show.
  bw.put(2, 3);
  bw.put(32, 1000);
  bw.put(16, 24);
  bw.put(16, 40);
  const size_t full = bw.bytes_used();
  ASSERT_TRUE(vantra::mp4::ReadSlConfig(ByteReader(b.data(), full), sl));
  EXPECT_TRUE(sl.useAccessUnitStartFlag && sl.useAccessUnitEndFlag && sl.useRandomAccessPointFlag);
  EXPECT_TRUE(sl.useTimeStampsFlag && sl.durationFlag);
  EXPECT_FALSE(sl.usePaddingFlag || sl.useIdleFlag || sl.hasRandomAccessUnitsOnlyFlag);
  EXPECT_EQ(sl.timeStampResolution, 90000u);
  EXPECT_EQ(sl.OCRResolution, 27000000u);
  EXPECT_EQ(sl.timeStampLength, 33);
  EXPECT_EQ(sl.AU_Length, 16);
  EXPECT_EQ(sl.AU_seqNumLength, 4);
  EXPECT_EQ(sl.packetSeqNumLength, 3);
  EXPECT_EQ(sl.timeScale, 1000u);
  EXPECT_EQ(sl.accessUnitDuration, 24);
  EXPECT_EQ(sl.compositionUnitDuration, 40);
  // The full body is 24 bytes. Cuts below 16 lose part of the fixed fields, later ones part of the
  // durations; the loop starts at 1 because the empty reader was tested above.
  for (size_t n = 1; n < full; ++n) EXPECT_FALSE(vantra::mp4::ReadSlConfig(ByteReader(b.data(), n), sl)) << n;

  // Lengths no header field can hold.
  struct Bad {
    size_t byte;  // offset of the length in the body
    uint8_t value;
  };
  // Offsets 10 to 13 follow the form byte, the flag byte and two 32-bit resolutions: time stamp,
  // OCR, AU and bit rate lengths, each set one above its limit of 64 or 32.
  for (Bad bad : {Bad{10, 65}, Bad{11, 65}, Bad{12, 33}, Bad{13, 33}}) {
    std::vector<uint8_t> c(b.begin(), b.begin() + static_cast<long>(full));
    c[bad.byte] = bad.value;
    EXPECT_FALSE(vantra::mp4::ReadSlConfig(ByteReader(c.data(), c.size()), sl)) << bad.byte;
  }

  // Without time stamps in the headers: the start stamps follow, 64 bits wide here.
  std::vector<uint8_t> s(40);
  BitWriter sw(s.data(), s.size());
  sw.put(8, 0);
  // Only the start flag is set: with the time stamp flag clear the start stamps are read, and with
  // the duration flag clear they follow the fixed fields directly.
  sw.put(8, 0b10000000);
  // Covers both 32-bit resolutions in one call.
  sw.put(64, 0);
  sw.put(8, 64);
  sw.put(24, 0);
  // The 4-, 5- and 5-bit lengths and the two skipped bits, 16 bits together.
  sw.put(16, 0);
  // bits64 reads this as two 32-bit halves; distinct digits in both stamps expose swapped halves
  // or swapped stamps.
  sw.put(64, 0x123456789ABCDEF0ull);
  sw.put(64, 0xFEDCBA9876543210ull);
  ASSERT_TRUE(vantra::mp4::ReadSlConfig(ByteReader(s.data(), sw.bytes_used()), sl));
  EXPECT_EQ(sl.startDecodingTimeStamp, 0x123456789ABCDEF0ull);
  EXPECT_EQ(sl.startCompositionTimeStamp, 0xFEDCBA9876543210ull);
}
