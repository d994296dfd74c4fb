// The frame decoder: frames split anywhere, payload bounds, streams that cannot be trusted.
#include <gtest/gtest.h>

#include <vector>

#include "ipc/frame.h"

namespace {

// Lays a frame out as it travels: the header, then the payload right behind it. encode_header
// takes the length as its own argument, which lets a later test announce a payload that is not
// there.
std::vector<uint8_t> encode(const ipc::Frame& f) {
  std::vector<uint8_t> out(ipc::kFrameHeaderSize);
  ipc::encode_header(f, static_cast<uint32_t>(f.payload.size()), out.data());
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

TEST(FrameDecoder, ReadsFramesSplitAtEveryPlace) {
  ipc::Frame a;
  a.kind = ipc::FrameKind::kSend;
  a.id = 0x1122334455667788ull;
  a.msg = 6045;
  a.wparam = ~0ull;
  a.lparam = static_cast<uint64_t>(-5);
  ipc::Frame b;
  b.kind = ipc::FrameKind::kSend;
  b.flags = ipc::kFlagCopyData;
  b.extra = 9;
  // The only payload sits between two bare headers, so cuts also fall inside a payload and at both
  // of its ends.
  b.payload = {1, 2, 3, 4, 5};
  ipc::Frame c = a;
  c.kind = ipc::FrameKind::kReply;
  std::vector<uint8_t> stream;
  for (auto* f : {&a, &b, &c}) {
    auto e = encode(*f);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  // Both ends are included: cut 0 and cut == stream.size() each make one of the two feeds empty,
  // which must succeed and lose nothing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ipc::FrameDecoder d;
    std::vector<ipc::Frame> got;
    auto keep = [&](ipc::Frame&& f) { got.push_back(std::move(f)); };
    ASSERT_TRUE(d.feed(stream.data(), cut, keep));
    ASSERT_TRUE(d.feed(stream.data() + cut, stream.size() - cut, keep));
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[0].id, a.id);
    EXPECT_EQ(got[0].msg, 6045u);
    EXPECT_EQ(got[0].wparam, ~0ull);
    EXPECT_EQ(static_cast<int64_t>(got[0].lparam), -5);
    EXPECT_EQ(got[1].payload, b.payload);
    EXPECT_EQ(got[1].extra, 9u);
    EXPECT_EQ(got[1].flags, ipc::kFlagCopyData);
    EXPECT_EQ(got[2].kind, ipc::FrameKind::kReply);
  }
}

TEST(FrameDecoder, RefusesBadMagicAndOversizedPayloads) {
  ipc::Frame f;
  auto bytes = encode(f);
  bytes[0] ^= 1;
  ipc::FrameDecoder d;
  EXPECT_FALSE(d.feed(bytes.data(), bytes.size(), [](ipc::Frame&&) { FAIL(); }));
  EXPECT_FALSE(d.error().empty());
  // After a refusal the decoder offers no room for further bytes.
  EXPECT_TRUE(d.want().empty());

  std::vector<uint8_t> big(ipc::kFrameHeaderSize);
  // Only the header is fed, so the refusal has to come from the announced length, before any
  // payload arrives.
  ipc::encode_header(f, ipc::kMaxPayload + 1, big.data());
  ipc::FrameDecoder d2;
  EXPECT_FALSE(d2.feed(big.data(), big.size(), [](ipc::Frame&&) { FAIL(); }));
}

}  // namespace
