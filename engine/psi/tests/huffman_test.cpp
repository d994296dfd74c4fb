// The standard's Huffman tables compiled into the library: equal to the table files, well
// formed, and decoding the published vectors and our own encoder's output.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "huffman_support.h"

using namespace vantra::psi;
using namespace vantra::psi::testing;

namespace {

std::string Decode(int type, const std::vector<uint8_t>& bytes) {
  uint8_t out[4096];
  size_t n = CMultipleStringDecoder::DecodeHuffman(bytes.data(), bytes.size(), type, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

TEST(HuffmanTables, EqualTheFilesAndAreWellFormed) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    HuffmanTable t = StandardHuffmanTable(type);
    std::vector<uint8_t> file = HuffmanTableFile(type);
    ASSERT_EQ(file.size(), type == 1 ? 1940u : 1782u);
    ASSERT_EQ(std::vector<uint8_t>(t.data, t.data + t.size), file);

    // 128 roots inside the table; every node of every tree inside it; every walk from a root
    // ends at a leaf (no node is met twice on one path).
    for (int k = 0; k < 128; ++k) {
      size_t root = (size_t{t.data[2 * k]} << 8) | t.data[2 * k + 1];
      ASSERT_GE(root, 256u);
      ASSERT_LT(root + 1, t.size);
      struct Step {
        unsigned node;
        std::set<unsigned> path;
      };
      std::vector<Step> todo{{0, {0}}};
      while (!todo.empty()) {
        Step s = todo.back();
        todo.pop_back();
        ASSERT_LT(root + 2 * s.node + 1, t.size) << "tree " << k << " node " << s.node;
        for (int b = 0; b < 2; ++b) {
          uint8_t v = t.data[root + 2 * s.node + b];
          if (v & 0x80) continue;
          ASSERT_FALSE(s.path.count(v)) << "tree " << k << " loops at node " << int{v};
          Step next{v, s.path};
          next.path.insert(v);
          todo.push_back(std::move(next));
        }
      }
    }
  }
  EXPECT_EQ(StandardHuffmanTable(3).data, nullptr);
}

TEST(HuffmanTables, DecodePublishedVectors) {
  struct Vector {
    int type;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  const Vector vectors[] = {
      {1, "The Simpsons", {0x43, 0xb9, 0xd8, 0x85, 0x3b, 0x60}},
      {1, "Late Night with Conan", {0xec, 0xdb, 0x6f, 0x87, 0xd9, 0x47, 0x7c, 0x5f, 0x79, 0xfe, 0x60}},
      {1, "News at 11", {0x35, 0xe5, 0x8e, 0xa1, 0x62}},
      {1, "NOVA", {0x38, 0x4f, 0x4a, 0xc6, 0x82, 0x20, 0x00}},
      {2, "Late Night with Conan", {0x9f, 0xf7, 0x99, 0xb2, 0x76, 0xf8, 0x89, 0x3c, 0xff, 0xea, 0x00, 0x00}},
      {2, "News at 11", {0x22, 0xff, 0x1f, 0xf5, 0x7c, 0xc7, 0x80, 0x00}},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Decode(v.type, v.bytes), v.text);
    // Our encoder gives a code the decoder reads back the same (the bits may differ where
    // the vector took another path to the end).
    EXPECT_EQ(Decode(v.type, HuffmanEncoder(StandardHuffmanTable(v.type)).Encode(v.text)), v.text);
  }
  // Through the multiple string structure, as UTF-8.
  auto work = std::make_unique<MultipleStringResult>();
  auto mss = CompressedMss(1, {0x43, 0xb9, 0xd8, 0x85, 0x3b, 0x60});
  char text[64];
  MultipleStringToUtf8(mss.data(), mss.size(), text, sizeof text, *work);
  EXPECT_STREQ(text, "The Simpsons");
}

TEST(HuffmanTables, RandomTextWithEscapesRoundTrips) {
  std::mt19937 rng(2026);
  for (int type : {1, 2}) {
    HuffmanEncoder enc(StandardHuffmanTable(type));
    for (int round = 0; round < 300; ++round) {
      std::string s;
      size_t len = rng() % 120;
      for (size_t i = 0; i < len; ++i) {
        unsigned pick = rng() % 10;
        if (pick < 7)
          s += static_cast<char>(' ' + rng() % 95);  // printable ASCII
        else if (pick < 9)
          s += static_cast<char>(0xA0 + rng() % 0x60);  // 8-bit: an escaped run
        else
          s += static_cast<char>(1 + rng() % 31);  // control characters, mostly not in the trees
      }
      ASSERT_EQ(Decode(type, enc.Encode(s)), s) << "type " << type << " round " << round;
    }
  }
  // The output room bounds the decode, also inside an escaped run.
  auto bytes = HuffmanEncoder(StandardHuffmanTable(1)).Encode("ab\xE9\xE9\xE9z");
  uint8_t out[3];
  EXPECT_EQ(CMultipleStringDecoder::DecodeHuffman(bytes.data(), bytes.size(), 1, out, sizeof out), 3u);
  EXPECT_EQ(out[2], 0xE9);
}
