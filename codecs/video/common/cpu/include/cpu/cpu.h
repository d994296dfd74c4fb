// Processor queries of the codec libraries: instruction-set tests that pick SIMD code paths and
// a count of logical processors, cores and packages that gives the processor class (whether a
// codec may use threads). CPUID and the affinity calls go through one seam, set in tests.
#pragma once

#include <cstdint>
#include <functional>

namespace vantra::cpu {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The machine as these queries see it.
struct Machine {
  // CPUID of (leaf, sub-leaf) on the processor the calling thread runs on.
  std::function<CpuidResult(uint32_t leaf, uint32_t subleaf)> cpuid;
  // Process and system affinity masks; false when unknown.
  std::function<bool(uint64_t& process, uint64_t& system)> affinity;
  // Binds the calling thread to the processors of `mask`; false when refused.
  std::function<bool(uint64_t mask)> bind;
};

// The real machine (CPUID instruction, sched_getaffinity / sched_setaffinity).
Machine RealMachine();
// Replaces the machine for the calling process until the guard ends (tests).
class ScopedMachine {
 public:
  explicit ScopedMachine(Machine m);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  Machine previous_;
};

int HasMmx();
int HasSse();
int HasSse2();
uint32_t GetMaxCpuidLeaf();
int IsGenuineIntel();
int IsAuthenticAmd();
uint32_t IsHyperThreadingCapable();
uint32_t GetLogicalPerPackage();
uint32_t GetCoresPerPackage();
uint32_t GetInitialApicId();
uint32_t GetMaskWidth(uint32_t n);
uint8_t GetSubId(uint8_t apic_id, uint32_t items, uint32_t shift);
// Returns the topology status (1, 2, 4, 5, 6, 7; 8 for a restricted process).
uint8_t CountProcessors(uint32_t* logical, uint32_t* cores, uint32_t* packages);
int32_t GetProcessorClass();

}  // namespace vantra::cpu
