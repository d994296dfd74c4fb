// The standard's two Huffman decode tables (program titles, program descriptions) for
// compressed ATSC strings. They are not bundled yet: until they are, a compressed string
// decodes to no text (its segment count is 0) instead of to wrong text.
#include "psi/multiple_string.h"

namespace vantra::psi {

HuffmanTable StandardHuffmanTable(int /*compression_type*/) { return {nullptr, 0}; }

}  // namespace vantra::psi
