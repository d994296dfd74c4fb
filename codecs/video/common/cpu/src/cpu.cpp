/*
 * Answers processor questions from CPUID and counts logical processors, cores and packages by
 * visiting the processors one at a time. Queries go through one process-wide Machine, which a
 * mutex guards and ScopedMachine swaps. CountProcessors binds the calling thread to a processor,
 * reads the APIC id there, splits it into package and core bits, and at the end binds the thread
 * back to the process mask. GetProcessorClass turns the resulting status and package count into a
 * class from 0 to 3.
 */
#include "cpu/cpu.h"

#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "win/clock.h"
#include "win/types.h"

namespace vantra::cpu {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
// The caller must hold Lock() while using the reference, as ScopedMachine replaces the object in
// place.
Machine& Current() {
  static Machine m = RealMachine();
  return m;
}
// Returns a copy, so the callbacks run after the mutex is released.
Machine Get() {
  std::lock_guard g(Lock());
  return Current();
}

CpuidResult Cpuid(uint32_t leaf, uint32_t sub = 0) { return Get().cpuid(leaf, sub); }

uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t m = 0;
  // Processors numbered 64 and above have no bit in the mask and are left out.
  for (int i = 0; i < 64; ++i)
    if (CPU_ISSET(i, &set)) m |= uint64_t{1} << i;
  return m;
}

}  // namespace

Machine RealMachine() {
  Machine m;
  m.cpuid = [](uint32_t leaf, uint32_t sub) {
    CpuidResult r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, sub, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)sub;
#endif
    return r;
  };
  m.affinity = [](uint64_t& process, uint64_t& system) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    process = MaskOf(set);
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    // A shift by 64 would be undefined, so 64 or more processors give all ones; 4 give 0xF.
    system = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n > 0 ? n : 1)) - 1;
    return true;
  };
  m.bind = [](uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
      if (mask >> i & 1) CPU_SET(i, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  };
  return m;
}

ScopedMachine::ScopedMachine(Machine m) {
  std::lock_guard g(Lock());
  // Each guard keeps what it replaced, so nested guards must end in reverse order.
  previous_ = Current();
  Current() = std::move(m);
}
ScopedMachine::~ScopedMachine() {
  std::lock_guard g(Lock());
  Current() = std::move(previous_);
}

int HasMmx() { return (Cpuid(1).edx >> 23) & 1; }
int HasSse() { return (Cpuid(1).edx >> 25) & 1; }
int HasSse2() { return (Cpuid(1).edx >> 26) & 1; }
uint32_t GetMaxCpuidLeaf() { return Cpuid(0).eax; }

int IsGenuineIntel() {
  const CpuidResult r = Cpuid(0);
  // "Genu" "ineI" "ntel" in EBX, EDX, ECX.
  return r.ebx == 0x756e6547 && r.edx == 0x49656e69 && r.ecx == 0x6c65746e;
}

int IsAuthenticAmd() {
  const CpuidResult r = Cpuid(0);
  // "Auth" "enti" "cAMD" in EBX, EDX, ECX.
  return r.ebx == 0x68747541 && r.edx == 0x69746e65 && r.ecx == 0x444d4163;
}

uint32_t IsHyperThreadingCapable() {
  if (GetMaxCpuidLeaf() == 0 || !IsGenuineIntel()) return 0;
  // The result is the bit itself, 0x10000000, not 1.
  return Cpuid(1).edx & (1u << 28);
}

uint32_t GetLogicalPerPackage() { return IsHyperThreadingCapable() ? (Cpuid(1).ebx >> 16) & 0xFF : 1; }

uint32_t GetCoresPerPackage() {
  if (IsHyperThreadingCapable() && GetMaxCpuidLeaf() > 3) return 1 + (Cpuid(4, 0).eax >> 26);
  return 1;
}

uint32_t GetInitialApicId() { return Cpuid(1).ebx >> 24; }

// Bits needed to tell n items apart: for n = 5, v is 4 and the loop stops at 3.
uint32_t GetMaskWidth(uint32_t n) {
  if (n <= 1) return 0;
  const uint32_t v = (n - 1) & 0xFFFF;
  uint32_t w = 0;
  while (v >> w) ++w;
  return w;
}

// The field keeps its place in the id, so CountProcessors can join it to the package bits with an
// OR.
uint8_t GetSubId(uint8_t apic_id, uint32_t items, uint32_t shift) {
  const uint32_t width = GetMaskWidth(items);
  const uint32_t mask = ((1u << width) - 1) << shift;
  return static_cast<uint8_t>(apic_id & mask & 0xFF);
}

uint8_t CountProcessors(uint32_t* logical, uint32_t* cores, uint32_t* packages) {
  uint32_t n_logical = 0, n_cores = 1, n_packages = 1;
  auto done = [&](uint8_t status) {
    if (logical) *logical = n_logical;
    if (cores) *cores = n_cores;
    if (packages) *packages = n_packages;
    return status;
  };
  const Machine m = Get();
  uint64_t process = 0, system = 0;
  if (!m.affinity(process, system) || process != system) return done(8);
  const uint32_t per_package = GetLogicalPerPackage();
  const uint32_t per_core = per_package / std::max<uint32_t>(1, GetCoresPerPackage());
  const uint32_t cores_per_package = GetCoresPerPackage();
  std::set<uint32_t> core_ids, package_ids;
  for (uint64_t bit = 1; bit != 0 && bit <= system; bit <<= 1) {
    if (!(system & bit) || !m.bind(bit)) continue;
    Sleep(0);
    const auto apic = static_cast<uint8_t>(GetInitialApicId());
    // With 4 logical processors and 2 cores per package, id 3 gives core 2 and package 0; ids 0 to
    // 3 then leave two core ids and one package id.
    const uint8_t core = GetSubId(apic, cores_per_package, GetMaskWidth(per_core));
    const uint32_t package = apic & ~((1u << GetMaskWidth(per_package)) - 1) & 0xFF;
    core_ids.insert(package | core);
    package_ids.insert(package);
    ++n_logical;
  }
  // The thread runs where the process may run again, whatever happened above.
  m.bind(process);
  Sleep(0);
  n_cores = static_cast<uint32_t>(core_ids.size());
  n_packages = static_cast<uint32_t>(package_ids.size());
  if (n_packages < n_cores) return done(per_core == 1 ? 5 : (n_cores < n_logical ? 6 : 7));
  return done(per_core == 1 ? 4 : (n_cores < n_logical ? 1 : 2));
}

int32_t GetProcessorClass() {
  // Returns before CountProcessors, so the thread's affinity is not touched here.
  if (GetMaxCpuidLeaf() <= 3) return 0;
  uint32_t logical = 0, cores = 0, packages = 0;
  const uint8_t status = CountProcessors(&logical, &cores, &packages);
  int32_t cls;
  switch (status) {
    case 8: return 0;
    case 1: cls = 1; break;
    case 2: case 4: cls = 0; break;
    case 5: case 6: case 7: cls = 2; break;
    default: return status;
  }
  // Two or more packages override the class the status gave.
  return packages >= 2 ? 3 : cls;
}

}  // namespace vantra::cpu
