// Test side of the standard's Huffman tables: the table files read in place, and an encoder
// built from the decode trees (the inverse of the library's decoder, written independently).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "psi/multiple_string.h"
#include "vantra/testing.h"

namespace vantra::psi::testing {

// The bytes of one of ../shared/atsc's table files (type 1 titles, 2 descriptions).
inline std::vector<uint8_t> HuffmanTableFile(int type) {
  auto path = vantra::testing::testdata(type == 1 ? "../atsc/title-decode-table.hex"
                                                  : "../atsc/description-decode-table.hex");
  std::ifstream in(path);
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) bytes.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return bytes;
}

// Encodes text with a decode table: for each previous character, the bit string of every
// leaf of its tree. Characters a tree lacks, and every character with the top bit set, go
// after an escape, uncompressed; the end is the tree's 0 leaf, or an escaped 0.
class HuffmanEncoder {
 public:
  explicit HuffmanEncoder(HuffmanTable t) : t_(t) {
    for (int k = 0; k < 128; ++k) {
      size_t root = (size_t{t.data[2 * k]} << 8) | t.data[2 * k + 1];
      Walk(k, root, 0, "");
    }
  }

  std::vector<uint8_t> Encode(const std::string& text) const {
    bits_.clear();
    int prev = 0;
    size_t i = 0;
    while (i < text.size()) {
      auto c = static_cast<uint8_t>(text[i]);
      auto& tree = codes_[prev];
      if (c < 128 && c != 27 && tree.count(c)) {
        bits_ += tree.at(c);
        prev = c;
        ++i;
        continue;
      }
      bits_ += tree.at(27);
      while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0x80)) Raw(static_cast<uint8_t>(text[i++]));
      uint8_t last = i < text.size() ? static_cast<uint8_t>(text[i++]) : 0;
      Raw(last);
      if (last == 0) return Bytes();
      prev = last;
    }
    if (codes_[prev].count(0)) {
      bits_ += codes_[prev].at(0);
    } else {
      bits_ += codes_[prev].at(27);
      Raw(0);
    }
    return Bytes();
  }

 private:
  void Walk(int k, size_t root, unsigned node, const std::string& prefix) {
    if (prefix.size() > 64) return;  // a loop; the table test reports it
    for (int b = 0; b < 2; ++b) {
      uint8_t v = t_.data[root + 2 * node + b];
      std::string code = prefix + static_cast<char>('0' + b);
      if (v & 0x80)
        codes_[k][v & 0x7F] = code;
      else
        Walk(k, root, v, code);
    }
  }
  void Raw(uint8_t c) const {
    for (int b = 7; b >= 0; --b) bits_ += static_cast<char>('0' + ((c >> b) & 1));
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out((bits_.size() + 7) / 8);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }

  HuffmanTable t_;
  std::map<int, std::string> codes_[128];
  mutable std::string bits_;
};

// A multiple string structure of one English string in one compressed segment.
inline std::vector<uint8_t> CompressedMss(int type, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> m{1, 'e', 'n', 'g', 1, static_cast<uint8_t>(type), 0, static_cast<uint8_t>(bytes.size())};
  m.insert(m.end(), bytes.begin(), bytes.end());
  return m;
}

}  // namespace vantra::psi::testing
