// Descriptor loops and ATSC text from the air: the descriptor records, the ATSC descriptor
// block, multiple strings and the Huffman walk over a table taken from the input.
#include <cstdint>
#include <memory>

#include "psi/descriptors.h"
#include "psi/multiple_string.h"
#include "psi/psi_util.h"

using namespace vantra::psi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto parser = std::make_unique<CDescriptorParser>();
  static auto block = std::make_unique<ParsedDescriptorBlock>();
  static auto result = std::make_unique<MultipleStringResult>();
  parser->Parse(data, size);
  for (unsigned i = 0; i < parser->Count(); ++i) parser->Get(parser->Tag(i));
  CMultipleStringDecoder dec;
  dec.ParseDescriptors(data, size, *block);
  dec.Decode(data, size, *result);
  char text[512];
  Utf16BeToUtf8(result->text, result->total_bytes, text, sizeof text);
  DvbTextToUtf8(data, size < 256 ? size : 256, text, 41);
  if (size > 300) {
    uint8_t out[1024];
    HuffmanTable t{data, 300};
    CMultipleStringDecoder::DecodeHuffmanWith(t, data + 300, size - 300, out, sizeof out);
  }
  return 0;
}
