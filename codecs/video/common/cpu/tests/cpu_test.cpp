// Processor queries through the machine seam (vendor, leaves, affinity, APIC ids) and on the
// real machine against lscpu.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cpu/cpu.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace vantra::cpu;

namespace {

// A fake machine: `n` processors with the given APIC ids; Intel or another vendor.
struct Fake {
  bool intel = true;
  uint32_t max_leaf = 11;
  uint32_t logical_per_package = 1, cores_per_package = 1;
  bool ht = false;
  std::vector<uint8_t> apic;
  uint64_t process = 0;  // 0: every processor
  // Index of the processor last bound alone, whose APIC id leaf 1 reports; -1 before the first
  // such bind.
  int bound = -1;
  int binds = 0;
  uint64_t last_bind = 0;

  // The callbacks capture `this`, so the Fake must outlive the ScopedMachine that holds them.
  Machine machine() {
    Machine m;
    m.cpuid = [this](uint32_t leaf, uint32_t) {
      CpuidResult r;
      if (leaf == 0) {
        r.eax = max_leaf;
        if (intel) {
          r.ebx = 0x756e6547, r.edx = 0x49656e69, r.ecx = 0x6c65746e;
        } else {
          r.ebx = 0x68747541, r.edx = 0x69746e65, r.ecx = 0x444d4163;
        }
      } else if (leaf == 1) {
        r.edx = (1u << 23) | (1u << 25) | (1u << 26) | (ht ? 1u << 28 : 0);
        const uint8_t id = bound >= 0 ? apic[static_cast<size_t>(bound)] : 0;
        // Leaf 1 layout that the queries read back: APIC id in the top byte, logical processors
        // per package in bits 16 to 23.
        r.ebx = (uint32_t{id} << 24) | (logical_per_package << 16);
      } else if (leaf == 4) {
        // Stored less one, as GetCoresPerPackage adds the one back.
        r.eax = (cores_per_package - 1) << 26;
      }
      return r;
    };
    m.affinity = [this](uint64_t& p, uint64_t& s) {
      s = (uint64_t{1} << apic.size()) - 1;
      p = process ? process : s;
      return true;
    };
    m.bind = [this](uint64_t mask) {
      ++binds;
      last_bind = mask;
      // A mask of several processors, such as the final restore, matches no index and leaves
      // `bound` as it was.
      for (size_t i = 0; i < apic.size(); ++i)
        if (mask == uint64_t{1} << i) bound = static_cast<int>(i);
      return true;
    };
    return m;
  }
};

TEST(CodecCpu, MaskWidth) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}};
  for (auto [n, w] : cases) EXPECT_EQ(GetMaskWidth(n), w) << n;
  // Four items need 2 bits, so the mask is 3 << 2 = 0x0C, and 0x1B & 0x0C is 0x08: the field is
  // not shifted down.
  EXPECT_EQ(GetSubId(0x1B, 4, 2), 0x08);
}

// Each row runs twice, through GetProcessorClass and then CountProcessors. In the two-package row,
// ids 0 to 3 with two cores per package give packages 0 and 2 and four distinct core ids, hence
// class 3.
TEST(CodecCpu, TopologyThroughTheSeam) {
  struct Case {
    const char* name;
    bool intel, ht;
    uint32_t max_leaf, logical, cores;
    std::vector<uint8_t> apic;
    uint64_t process;
    uint32_t want_logical, want_cores, want_packages;
    int want_class;
  };
  const Case cases[] = {
      {"one core", true, false, 11, 1, 1, {0}, 0, 1, 1, 1, 0},
      {"hyper-threaded core", true, true, 11, 2, 1, {0, 1}, 0, 2, 1, 1, 1},
      {"four cores", true, true, 11, 4, 4, {0, 1, 2, 3}, 0, 4, 4, 1, 2},
      {"two cores, two threads each", true, true, 11, 4, 2, {0, 1, 2, 3}, 0, 4, 2, 1, 2},
      {"two packages", true, true, 11, 2, 2, {0, 1, 2, 3}, 0, 4, 4, 2, 3},
      {"other vendor, two processors", false, false, 11, 1, 1, {0, 1}, 0, 2, 2, 2, 3},
      {"restricted process", true, true, 11, 4, 4, {0, 1, 2, 3}, 0x3, 0, 1, 1, 0},
      {"old processor", true, true, 3, 2, 1, {0, 1}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.intel = c.intel;
    f.ht = c.ht;
    f.max_leaf = c.max_leaf;
    f.logical_per_package = c.logical;
    f.cores_per_package = c.cores;
    f.apic = c.apic;
    f.process = c.process;
    // Declared after `f`, so the previous machine is back before the Fake is destroyed.
    ScopedMachine guard(f.machine());
    EXPECT_EQ(GetProcessorClass(), c.want_class);
    if (c.max_leaf <= 3) {
      EXPECT_EQ(f.binds, 0) << "no affinity change on an old processor";
      continue;
    }
    // GetProcessorClass has already counted once, so its binds are cleared before the second
    // count.
    f.binds = 0;
    // The value 99 matches no expected count, so an output left unwritten fails the checks.
    uint32_t l = 99, co = 99, p = 99;
    const uint8_t status = CountProcessors(&l, &co, &p);
    // Process mask 0x3 differs from system mask 0xF, so the count ends with status 8 before its
    // first bind.
    if (c.process) {
      EXPECT_EQ(status, 8);
      EXPECT_EQ(f.binds, 0);
      continue;
    }
    EXPECT_EQ(l, c.want_logical);
    EXPECT_EQ(co, c.want_cores);
    EXPECT_EQ(p, c.want_packages);
    EXPECT_EQ(f.last_bind, (uint64_t{1} << c.apic.size()) - 1) << "affinity restored to the process mask";
  }
}

TEST(CodecCpu, RealMachineAgainstLscpu) {
  if (!vt::have_program("lscpu")) GTEST_SKIP() << "lscpu is not installed";
  std::string out;
  ASSERT_EQ(vt::run("lscpu -p=CPU,CORE,SOCKET", &out), 0);
  std::set<int> cpus, cores, sockets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    int a, b, c;
    // Core numbers are keyed with their socket, so core 3 of socket 1 becomes 10003 and stays
    // apart from core 3 of socket 0.
    if (std::sscanf(line.c_str(), "%d,%d,%d", &a, &b, &c) == 3) cpus.insert(a), cores.insert(c * 10000 + b), sockets.insert(c);
  }
  uint64_t process = 0, system = 0;
  RealMachine().affinity(process, system);
  uint32_t l = 0, co = 0, p = 0;
  const uint8_t status = CountProcessors(&l, &co, &p);
  if (process != system || !IsGenuineIntel()) {
    // A restricted process or another vendor: the counts follow the rules, not lscpu.
    EXPECT_TRUE(status == 8 || l >= 1);
    return;
  }
  EXPECT_EQ(l, cpus.size());
  EXPECT_EQ(co, cores.size());
  EXPECT_EQ(p, sockets.size());
}

}  // namespace
