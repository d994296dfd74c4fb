// From commit to lock on one DVB-T carrier: the DiB7070P front end (type 32) with known
// transmission parameters and with the automatic search, and the S5H1432, against the
// ZL10353 combination (type 11) on the same carrier. Counters per tune: virtual milliseconds,
// I2C bytes, the library's own processor time and its instruction count (the chip models'
// share taken out of both); each row also gives its ratios to the type-11 reference.
// Instructions are counted by callgrind: the program runs each case again under it, collecting
// only inside the tunes and not inside the models' bus calls.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chiplib/tuner.h"
#include "frontend/combinations.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "hw/dibcom.h"
#include "ks/ks.h"

using namespace frontend;

namespace {

// The value is in hertz, 562 MHz. The carrier, the fixed tuner and the tunes share it, so they
// cannot drift apart.
constexpr uint32_t kHz = 562000000;
// Both the number of tunes in the callgrind run and the divisor of its total, so one constant has
// to serve both.
constexpr int kCountedTunes = 5;

// Set in the run under callgrind: collection is switched on for the tunes and off again for
// every bus call into the chip models.
bool g_counting = false;
// True only between the two toggles of a tune. Bus calls during setup must not toggle, or they
// would switch collection on for the models.
bool g_in_tune = false;

// This flips the state instead of setting it, so calls must come in pairs. The counted run starts
// with collection off, and the first toggle turns it on.
void ToggleCollect() {
  if (g_counting) CALLGRIND_TOGGLE_COLLECT;
}

// The board's master, counting bytes and the time spent in the chip models.
class CountingMaster : public ks::I2cImp {
 public:
  explicit CountingMaster(hw::I2cMaster& m) : m_(m) {}
  // Reference counts are ignored because the object lives on the stack of Measure.
  void AddRef() override {}
  void Release() override {}
  void SetClockRate(uint32_t hz) override { m_.SetClockRate(hz); }
  bool Read(uint8_t a, uint32_t n, uint8_t* b) override {
    // The extra byte is the address: reading 2 bytes counts as 3.
    return timed(n + 1, [&] { return m_.Read(a, n, b); });
  }
  bool Write(uint8_t a, uint32_t n, const uint8_t* b) override {
    return timed(n + 1, [&] { return m_.Write(a, n, b); });
  }
  bool WriteThenRead(uint8_t a, uint32_t wn, const uint8_t* wb, uint32_t rn, uint8_t* rb) override {
    // The address goes out twice, once for the write and once for the read: 2 bytes written and 2
    // read count as 6.
    return timed(wn + rn + 2, [&] { return m_.WriteThenRead(a, wn, wb, rn, rb); });
  }
  uint64_t bytes = 0;
  std::chrono::nanoseconds in_models{0};

 private:
  // Runs one bus call with collection off and its duration added to in_models. Bytes are counted
  // whether or not the transfer succeeds.
  template <class F>
  bool timed(uint64_t n, F f) {
    bytes += n;
    if (g_in_tune) ToggleCollect();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    in_models += std::chrono::steady_clock::now() - t0;
    if (g_in_tune) ToggleCollect();
    return ok;
  }
  hw::I2cMaster& m_;
};

hw::Carrier Carrier() {
  hw::Carrier c{kHz, hw::Standard::Dvbt, 2600};
  // Must agree with the width the setups ask for: setBandwidth(8), and code 0 in TuneKnown.
  c.bandwidth_hz = 8000000;
  return c;
}

// Stands in for a tuner already on the carrier, so the S5H1432 case measures the demodulator
// driver without any tuner programming.
struct FixedTuner : hw::TunedSource {
  std::optional<uint64_t> tuned_hz() const override { return kHz; }
};

// Sums over all tunes, which Report divides by runs. One tune without lock makes locked false for
// good.
struct Figures {
  double ms = 0, bytes = 0, lib_ns = 0;
  int runs = 0;
  bool locked = true;
  void add(double m, double b, double ns, bool l) {
    ms += m, bytes += b, lib_ns += ns, ++runs;
    locked = locked && l;
  }
};

// One board with its clock; `tune` commits and polls to lock (at most a second of polls).
template <class Setup, class Tune>
Figures Measure(benchmark::State* state, Setup setup, Tune tune, int rounds) {
  // Declaration order matters here: destruction runs backwards, so the context goes first, while
  // the master, board and clock it uses still exist.
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  hw::Board board;
  board.rf.add(Carrier());
  CountingMaster master(board.master);
  // Setup happens once and outside the counted part. The tunes then repeat on the same context, so
  // later ones start from chips that are already tuned.
  auto ctx = setup(board, master);
  Figures f;
  auto once = [&] {
    master.bytes = 0;
    master.in_models = {};
    const uint64_t v0 = clock.now_us();
    const auto t0 = std::chrono::steady_clock::now();
    // Bus calls inside the tune toggle twice each, so collection is on again after every call and
    // the closing toggle turns it off.
    g_in_tune = true;
    ToggleCollect();
    const bool locked = tune(*ctx);
    ToggleCollect();
    g_in_tune = false;
    const auto wall = std::chrono::steady_clock::now() - t0;
    // Library time is what remains of the wall time: 900 us in total with 700 us in the models
    // gives 200 us.
    f.add(double(clock.now_us() - v0) / 1000.0, double(master.bytes),
          double(std::chrono::duration_cast<std::chrono::nanoseconds>(wall - master.in_models).count()), locked);
  };
  // With a state the benchmark library picks the number of tunes and rounds is ignored; without
  // one, rounds decides.
  if (state)
    for (auto _ : *state) once();
  else
    for (int i = 0; i < rounds; ++i) once();
  return f;
}

// The test comes before the delay, so an immediate lock costs no wait and a lock on the third poll
// adds 20 ms. After 100 failed polls it gives up.
template <class Tuner>
bool PollLock(Tuner&& is_locked) {
  for (int i = 0; i < 100; ++i) {
    if (is_locked()) return true;
    ks::delay_ms(10);
  }
  return false;
}

// Each setup fills only the chips it needs. The tuner manager is declared last so that it is
// destroyed before the chip models.
struct ManagerCtx {
  hw::Dib7000p* dib = nullptr;
  std::unique_ptr<hw::Dib7000p> demod;
  std::unique_ptr<hw::Dib0070> tuner;
  std::unique_ptr<hw::Zl10353> zl;
  std::unique_ptr<hw::PllTuner> pll;
  std::unique_ptr<chiplib::COskaTuner> t;
};

auto SetupType32(hw::Board& b, CountingMaster& m) {
  auto c = std::make_unique<ManagerCtx>();
  c->demod = std::make_unique<hw::Dib7000p>(b.bus, 0x12);
  c->tuner = std::make_unique<hw::Dib0070>();
  b.bus.attach8(0x12, *c->demod);
  b.bus.attach8(0xC0, *c->tuner, c->demod.get());
  c->demod->wire_tuner(*c->tuner);
  c->demod->link(b.rf, *c->tuner);
  // The profile brings the factory that makes the DiB7070P binding, and 0x12 must match the
  // address the demodulator model is attached at.
  c->t = std::make_unique<chiplib::COskaTuner>(&m, &b.gpio, 256 + 32, 0, 0x12, nullptr, 0, Pcie885Profile());
  c->t->initialize(0);
  c->t->setMode(1);
  c->t->setBandwidth(8);
  return c;
}

auto SetupType11(hw::Board& b, CountingMaster& m) {
  auto c = std::make_unique<ManagerCtx>();
  c->zl = std::make_unique<hw::Zl10353>(b.bus, 0x13);
  c->pll = std::make_unique<hw::PllTuner>(166666, 36166667);
  b.bus.attach8(0x1E, *c->zl);
  b.bus.attach8(0xC0, *c->pll, c->zl.get());
  c->zl->link(b.rf, *c->pll);
  // No profile is passed here, so the type comes from the library itself.
  c->t = std::make_unique<chiplib::COskaTuner>(&m, &b.gpio, 256 + 11, 0, 0, nullptr, 0);
  c->t->initialize(0);
  c->t->setMode(1);
  c->t->setBandwidth(8);
  return c;
}

// Gives only the frequency, leaving the transmission parameters to the front end. A refused tune
// returns at once without polling.
bool TuneByManager(ManagerCtx& c) {
  if (!c.t->setFrequency(kHz, 0, 0)) return false;
  return PollLock([&] {
    uint32_t q = 0;
    return c.t->getSignalStatus(&q) != 0;
  });
}

bool TuneKnown(ManagerCtx& c) {
  // The cast is unchecked: it holds only for a context from SetupType32.
  auto* dib = static_cast<CDib7070DvbtTuner*>(c.t->combination());
  dibcom::Channel ch;
  ch.freq_khz = kHz / 1000;
  ch.bw = 0;
  // Inversion stays at -1 and is still searched; the other transmission fields are fixed.
  ch.mode = 1, ch.guard = 1, ch.inversion = -1, ch.constellation = 2, ch.native = 1, ch.hierarchy = 0;
  ch.priority = 1, ch.alpha = 1, ch.hp_rate = 2, ch.lp_rate = 2;
  if (!dib->TuneChannel(ch)) return false;
  return PollLock([&] { return dib->IsLocked(nullptr) != 0; });
}

// The demodulator driver keeps a pointer to i2c, so the context is made on the heap and stays in
// place, and d, declared last, is destroyed first.
struct S5Ctx {
  std::unique_ptr<hw::S5h1432> chip;
  FixedTuner rf_tuner;
  chiplib::CTunerI2c i2c;
  std::unique_ptr<CS5h1432Demod> d;
};

auto SetupS5(hw::Board& b, CountingMaster& m) {
  auto c = std::make_unique<S5Ctx>();
  c->chip = std::make_unique<hw::S5h1432>();
  b.bus.attach8(0x8C, *c->chip);
  c->chip->link(b.rf, c->rf_tuner);
  c->i2c.Attach(&m, &b.gpio);
  c->d = std::make_unique<CS5h1432Demod>(0xC8);
  c->d->SetI2c(&c->i2c);
  // Must equal the address the chip model is attached at.
  c->d->SetDemodAddress(0x8C);
  c->d->Initialize();
  c->d->SetTvMode(1);
  c->d->SetBandwidth(8);
  return c;
}

// No tuner manager takes part, so both commit steps are called here. The result of CommitTune is
// not looked at; a failed tune shows as a missing lock.
bool TuneS5(S5Ctx& c) {
  c.d->CommitTune(kHz);
  c.d->PostCommitTune();
  return PollLock([&] { return c.d->IsLocked(nullptr) != 0; });
}

// The cases by name, for the run under callgrind.
bool RunCase(const std::string& name) {
  // A missed lock and an unknown name both return false, which main turns into exit status 1, so
  // the parent discards the count.
  if (name == "type11") return Measure(nullptr, SetupType11, TuneByManager, kCountedTunes).locked;
  if (name == "type32_known") return Measure(nullptr, SetupType32, TuneKnown, kCountedTunes).locked;
  if (name == "type32_search") return Measure(nullptr, SetupType32, TuneByManager, kCountedTunes).locked;
  if (name == "s5h1432") return Measure(nullptr, SetupS5, TuneS5, kCountedTunes).locked;
  return false;
}

// Library instructions per tune of a case, from a callgrind run of this program; 0 when
// valgrind is missing or the run failed.
double InstructionsPerTune(const std::string& name) {
  static std::map<std::string, double> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  // The entry is created as 0 before anything can fail, so a failed case is remembered and not run
  // again. Map references stay valid when other cases are added.
  double& per_tune = cache[name];
  static const bool have_valgrind = std::system("valgrind --version >/dev/null 2>&1") == 0;
  if (!have_valgrind) return per_tune;
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer with one byte held back supplies it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  char dir[] = "/tmp/cx885-frontend-bench-XXXXXX";
  // mkdtemp fills in the name in place, hence the writable array.
  if (n <= 0 || !mkdtemp(dir)) return per_tune;
  const std::string out = std::string(dir) + "/callgrind.out";
  const std::string cmd = "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out + " '" +
                          self + "' --count-instructions=" + name + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
        // strtod stops after the first number, so a total of 5000000 over 5 tunes gives 1000000.
        per_tune = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / kCountedTunes;
        break;
      }
  }
  // The file goes first because rmdir removes only an empty directory.
  std::remove(out.c_str());
  rmdir(dir);
  return per_tune;
}

// Measured once, on first use, and shared by all rows.
const Figures& Reference() {
  static const Figures f = Measure(nullptr, SetupType11, TuneByManager, 50);
  return f;
}

void Report(benchmark::State& state, const Figures& f, const std::string& name) {
  const Figures& r = Reference();
  const double ms = f.ms / f.runs, bytes = f.bytes / f.runs, ns = f.lib_ns / f.runs;
  const double rms = r.ms / r.runs, rbytes = r.bytes / r.runs, rns = r.lib_ns / r.runs;
  state.counters["virtual_ms"] = ms;
  state.counters["i2c_bytes"] = bytes;
  state.counters["library_us"] = ns / 1000.0;
  state.counters["ms_vs_type11"] = ms / rms;
  state.counters["bytes_vs_type11"] = bytes / rbytes;
  state.counters["cpu_vs_type11"] = ns / rns;
  // The type-11 count comes from the cache after the first row. Both counts must be positive,
  // which also keeps the ratio from dividing by zero.
  const double instr = InstructionsPerTune(name), rinstr = InstructionsPerTune("type11");
  if (instr > 0 && rinstr > 0) {
    state.counters["library_instr"] = instr;
    state.counters["instr_vs_type11"] = instr / rinstr;
  } else {
    state.SetLabel("no instruction counts (valgrind missing)");
  }
  if (!f.locked) state.SkipWithError("no lock");
}

// Measure is evaluated before Report starts, so the reference tunes and callgrind runs stay
// outside the timed loop.
void BM_Type11Reference(benchmark::State& state) {
  Report(state, Measure(&state, SetupType11, TuneByManager, 0), "type11");
}
BENCHMARK(BM_Type11Reference)->Unit(benchmark::kMicrosecond);

void BM_Type32KnownParameters(benchmark::State& state) {
  Report(state, Measure(&state, SetupType32, TuneKnown, 0), "type32_known");
}
BENCHMARK(BM_Type32KnownParameters)->Unit(benchmark::kMicrosecond);

// Same setup as the known-parameter case, so the difference between the two rows is the cost of
// the search.
void BM_Type32AutomaticSearch(benchmark::State& state) {
  Report(state, Measure(&state, SetupType32, TuneByManager, 0), "type32_search");
}
BENCHMARK(BM_Type32AutomaticSearch)->Unit(benchmark::kMicrosecond);

void BM_S5h1432(benchmark::State& state) { Report(state, Measure(&state, SetupS5, TuneS5, 0), "s5h1432"); }
BENCHMARK(BM_S5h1432)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The run under callgrind: one case, a few tunes, nothing printed.
  const std::string count = "--count-instructions=";
  // Handled before benchmark::Initialize, since the benchmark library does not know this option
  // and it would be reported as unrecognized.
  if (argc == 2 && std::string(argv[1]).rfind(count, 0) == 0) {
    g_counting = true;
    return RunCase(argv[1] + count.size()) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
