// ATSC text: multiple string structures (with the compressed strings of the standard's Huffman
// tables) and the parsing of ATSC descriptor loops into fixed records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantra::psi {

#pragma pack(push, 1)
// Result of decoding one multiple string structure. Text is UTF-16 big-endian: each character
// of a segment whose mode is below 0x34 becomes {mode, character}; other modes are copied.
struct MultipleStringResult {
  uint16_t total_bytes;
  uint8_t text[8192];
  uint16_t num_strings;             // at most 32
  uint16_t num_segments[32];        // at most 16 each
  uint8_t language[32][3];
  uint16_t segment_bytes[512];      // in order over all strings
};
static_assert(sizeof(MultipleStringResult) == 9380);

// Descriptor records of ParseDescriptors: a count, the size of each record, then the records.
struct ParsedDescriptorBlock {
  uint16_t count;
  uint16_t record_size[16];
  uint8_t records[16 * 82];
};
static_assert(sizeof(ParsedDescriptorBlock) == 34 + 16 * 82);
#pragma pack(pop)

// A Huffman decode table in the standard's layout: 128 big-endian tree offsets (one per
// previous character), then the trees of two-byte nodes; a byte with bit 7 set is a leaf.
struct HuffmanTable {
  const uint8_t* data;
  size_t size;
};
// The two tables of the standard: 1 program titles, 2 program descriptions.
HuffmanTable StandardHuffmanTable(int compression_type);

class CMultipleStringDecoder {
 public:
  virtual ~CMultipleStringDecoder() = default;

  // Decodes the structure in data[0..size) into out (zeroed here). Returns 0.
  virtual int Decode(const uint8_t* data, size_t size, MultipleStringResult& out);

  // Parses a descriptor loop into the block (at most 16 descriptors, 8 elements or caption
  // services each; a descriptor running past the loop ends it). Returns 0.
  virtual int ParseDescriptors(const uint8_t* data, size_t size, ParsedDescriptorBlock& out);

  // One descriptor (tag 0xA1, 0x86 or 0x0A) into record (room for 82 bytes); returns the bytes
  // consumed, 0 when the descriptor does not fit in size.
  size_t ParseDescriptor(const uint8_t* data, size_t size, uint8_t* record, uint16_t& record_size);

  // Huffman-decodes compressed bytes with table 1 (titles) or any other (descriptions) into
  // out (capacity out_size); returns the characters written.
  static size_t DecodeHuffman(const uint8_t* data, size_t size, int compression_type, uint8_t* out,
                              size_t out_size);
  static size_t DecodeHuffmanWith(const HuffmanTable& table, const uint8_t* data, size_t size,
                                  uint8_t* out, size_t out_size);

 private:
  uint32_t counter_ = 0;
};

// Decodes a multiple string structure straight to UTF-8 (all strings and segments in order)
// into a field of dst_size bytes; returns the bytes written.
size_t MultipleStringToUtf8(const uint8_t* data, size_t size, char* dst, size_t dst_size,
                            MultipleStringResult& work);

}  // namespace vantra::psi
