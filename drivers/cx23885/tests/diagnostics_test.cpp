// The diagnostic set's record decoding against a device stand-in that records what reached
// it: bounds on lengths, counts, buses and offsets (nothing touched when refused), the
// direction of each item, and allocations that belong to their handle and go with it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "osk885avs/diagnostics.h"

namespace {

using osk885avs::DiagnosticSizes;
using osk885avs::Diagnostics;

struct Bus final : ks::I2cImp {
  int refs = 0;
  std::vector<std::vector<uint8_t>> writes;
  bool answer = true;
  void AddRef() override { ++refs; }
  void Release() override { --refs; }
  void SetClockRate(uint32_t) override {}
  bool Read(uint8_t, uint32_t n, uint8_t* b) override {
    for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(0xA0 + i);
    return answer;
  }
  bool Write(uint8_t, uint32_t n, const uint8_t* b) override {
    writes.emplace_back(b, b + n);
    return answer;
  }
  bool WriteThenRead(uint8_t a, uint32_t wn, const uint8_t* w, uint32_t rn, uint8_t* r) override {
    return Write(a, wn, w) && Read(a, rn, r);
  }
};

struct Target final : osk885avs::DiagnosticTarget {
  Bus buses[3];
  std::map<uint32_t, uint32_t> regs;
  std::vector<uint32_t> reads;
  std::set<void*> live;
  int saves = 0, restores = 0;
  ks::I2cImp* bus(int n) override { return &buses[n - 1]; }
  uint32_t windowLength() override { return 0x200000; }
  uint32_t read32(uint32_t off) override {
    reads.push_back(off);
    return regs[off];
  }
  void write32(uint32_t off, uint32_t v) override { regs[off] = v; }
  void* allocate(uint32_t size, uint64_t* bus) override {
    void* p = ::operator new(size);
    live.insert(p);
    *bus = 0x1000;
    return p;
  }
  void free(void* va, uint32_t, uint64_t) override {
    live.erase(va);
    ::operator delete(va);
  }
  void saveState() override { ++saves; }
  void restoreState() override { ++restores; }
};

void put(std::vector<uint8_t>& r, size_t at, uint32_t v) { std::memcpy(r.data() + at, &v, 4); }
uint32_t get(const std::vector<uint8_t>& r, size_t at) {
  uint32_t v;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}

struct Fixture : ::testing::Test {
  Target t;
  Diagnostics diag{t};
  NTSTATUS call(uint32_t id, bool set, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr,
                const void* owner = nullptr) {
    std::vector<uint8_t> sink(std::max<size_t>(DiagnosticSizes::of(id), 1));
    return diag.serve(id, set, in.data(), out ? out->data() : sink.data(), owner);
  }
};

// I2C items: bus 1-3 only, at most 16 bytes (8 written before a combined read); a refused
// request reaches no bus, and a bus reference is held only for the transfer.
TEST_F(Fixture, I2cRecordsAreBoundedAndReachOnlyTheirBus) {
  struct Case {
    uint32_t id;
    uint8_t bus, length, readLength;
    NTSTATUS want;
  } cases[] = {
      {0, 2, 16, 0, STATUS_SUCCESS},           {0, 2, 17, 0, STATUS_INVALID_PARAMETER},
      {0, 0, 1, 0, STATUS_UNSUCCESSFUL},       {0, 4, 1, 0, STATUS_UNSUCCESSFUL},
      {1, 3, 16, 0, STATUS_SUCCESS},           {1, 1, 255, 0, STATUS_INVALID_PARAMETER},
      {2, 1, 8, 16, STATUS_SUCCESS},           {2, 1, 9, 1, STATUS_INVALID_PARAMETER},
      {2, 1, 1, 17, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " bus " << int(c.bus) << " length " << int(c.length));
    std::vector<uint8_t> in(DiagnosticSizes::of(c.id), 0x11), out(in.size(), 0);
    in[0] = c.bus;
    in[1] = 0xA0;
    in[2] = c.length;
    if (c.id == 2) in[11] = c.readLength;
    size_t before = 0;
    for (auto& b : t.buses) before += b.writes.size();
    EXPECT_EQ(call(c.id, c.id == 0, in, &out), c.want);
    size_t after = 0;
    for (auto& b : t.buses) {
      after += b.writes.size();
      EXPECT_EQ(b.refs, 0);
    }
    if (c.want != STATUS_SUCCESS) {
      EXPECT_EQ(after, before);
      continue;
    }
    if (c.id != 1) {
      EXPECT_EQ(t.buses[c.bus - 1].writes.back(), std::vector<uint8_t>(c.length, 0x11));
    }
    if (c.id == 1) {
      EXPECT_EQ(out[3], 0xA0);
    }
    if (c.id == 2) {
      EXPECT_EQ(out[12 + c.readLength - 1], uint8_t(0xA0 + c.readLength - 1));
    }
  }
  t.buses[0].answer = false;  // a device that does not answer
  std::vector<uint8_t> in(DiagnosticSizes::kI2c, 0);
  in[0] = 1;
  in[2] = 1;
  EXPECT_EQ(call(0, true, in), STATUS_UNSUCCESSFUL);
}

// Register items: multiples of 4 inside the window, blocks of at most 64; a block write reads
// every register back; nothing is touched when refused.
TEST_F(Fixture, RegisterRecordsStayInsideTheWindow) {
  std::vector<uint8_t> block(DiagnosticSizes::kBlock, 0);
  put(block, 0, 0x130080);
  put(block, 4, 64);
  for (uint32_t i = 0; i < 64; ++i) put(block, 8 + 4 * i, 0x1000 + i);
  ASSERT_EQ(call(4, true, block), STATUS_SUCCESS);
  EXPECT_EQ(t.reads.size(), 64u);
  std::vector<uint8_t> out(block.size(), 0);
  put(block, 8, 0);
  ASSERT_EQ(call(3, false, block, &out), STATUS_SUCCESS);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(get(out, 8 + 4 * i), 0x1000 + i);
  struct Case {
    uint32_t id, offset, count;
  } refused[] = {{3, 0x130080, 65}, {4, 0x130082, 1}, {3, 0x200000 - 8, 3}, {5, 0x200000, 0}, {6, 2, 0},
                 {5, 0xFFFFFFFC, 0}, {4, 0xFFFFFFF0, 64}};
  const auto regs = t.regs;
  for (const Case& c : refused) {
    std::vector<uint8_t> in(DiagnosticSizes::of(c.id), 0);
    put(in, 0, c.offset);
    put(in, 4, c.count);
    EXPECT_EQ(call(c.id, c.id == 4 || c.id == 6, in), STATUS_INVALID_PARAMETER) << c.id << " " << std::hex << c.offset;
  }
  EXPECT_EQ(t.regs, regs);
  std::vector<uint8_t> one(DiagnosticSizes::kRegister, 0);
  put(one, 0, 0x1FFFFC);
  put(one, 4, 7);
  ASSERT_EQ(call(6, true, one), STATUS_SUCCESS);
  std::vector<uint8_t> reply(one.size(), 0);
  ASSERT_EQ(call(5, false, one, &reply), STATUS_SUCCESS);
  EXPECT_EQ(get(reply, 4), 7u);
}

// A get of a set-only item (and the reverse) and unknown ids are refused; id 9 saves on 1,
// restores on 0 and does nothing otherwise.
TEST_F(Fixture, DirectionsAndTheStateControl) {
  std::vector<uint8_t> in(DiagnosticSizes::kBlock, 0);
  EXPECT_EQ(call(0, false, in), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(call(3, true, in), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(call(10, false, in), STATUS_NOT_FOUND);
  for (uint32_t v : {1u, 0u, 2u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> c(4, 0);
    put(c, 0, v);
    EXPECT_EQ(call(9, true, c), STATUS_SUCCESS);
  }
  EXPECT_EQ(t.saves, 1);
  EXPECT_EQ(t.restores, 1);
}

// Allocations: a size within bounds, an id that is never 0, freed only by their own handle's
// id, every one of a handle freed when it goes, and a bounded number.
TEST_F(Fixture, AllocationsBelongToTheirHandle) {
  int a = 0, b = 0;
  std::vector<uint8_t> in(DiagnosticSizes::kMemory, 0), out(in.size(), 0);
  put(in, 0, 0);
  EXPECT_EQ(call(7, false, in, &out, &a), STATUS_INVALID_PARAMETER);
  put(in, 0, Diagnostics::kMaxAllocationBytes + 1);
  EXPECT_EQ(call(7, false, in, &out, &a), STATUS_INVALID_PARAMETER);
  put(in, 0, 4096);
  ASSERT_EQ(call(7, false, in, &out, &a), STATUS_SUCCESS);
  const uint32_t first = get(out, 24);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(get(out, 16), 0x1000u);
  ASSERT_EQ(call(7, false, in, &out, &a), STATUS_SUCCESS);
  ASSERT_EQ(call(7, false, in, &out, &b), STATUS_SUCCESS);
  EXPECT_EQ(t.live.size(), 3u);
  std::vector<uint8_t> rel(DiagnosticSizes::kMemory, 0);
  put(rel, 24, first);
  EXPECT_EQ(call(8, true, rel, nullptr, &b), STATUS_INVALID_PARAMETER);  // not b's
  EXPECT_EQ(call(8, true, rel, nullptr, &a), STATUS_SUCCESS);
  EXPECT_EQ(call(8, true, rel, nullptr, &a), STATUS_INVALID_PARAMETER);  // gone
  diag.release(&a);
  EXPECT_EQ(t.live.size(), 1u);
  EXPECT_EQ(diag.allocations(), 1u);
  for (uint32_t i = 1; i < Diagnostics::kMaxAllocations; ++i) ASSERT_EQ(call(7, false, in, &out, &b), STATUS_SUCCESS);
  EXPECT_EQ(call(7, false, in, &out, &b), STATUS_INSUFFICIENT_RESOURCES);
  diag.releaseAll();
  EXPECT_TRUE(t.live.empty());
}

}  // namespace
