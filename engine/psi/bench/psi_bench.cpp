// Sections per second through CPsiProcessor::Process against libdvbpsi decoding the same
// sections, for the mix of the real captures (PAT, CAT, PMT, NIT, SDT, EIT, TDT/TOT as they
// repeat in the streams). libdvbpsi takes transport packets, so its figure includes gathering
// the sections from the packets that carry them (one section per packet run, as here).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/tot.h>
#include <dvbpsi/cat.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_4d.h>
}

#include "psi/processor.h"
#include "psi_test_support.h"

using namespace vantra::psi;
using vantra::psi::testing::CutSection;

namespace {

// Both members hold the same sections in the same order, so sections.size() is the work count for
// either decoder.
struct Mix {
  std::vector<CutSection> sections;
  std::vector<uint8_t> packets;  // the same sections, each from the start of a packet
  // Keyed by PID across all captures: a PID listed with two numbers keeps the last one read.
  std::map<uint16_t, uint16_t> pmt_programs;  // PMT PID -> programme number
};

// The mix is built on the first call and shared afterwards. Each benchmark calls this before its
// timed loop, so reading and cutting the captures is not measured.
const Mix& GetMix() {
  static Mix mix = [] {
    Mix m;
    const std::filesystem::path dir = std::filesystem::path(VANTRA_TESTDATA_DIR) / "broadcast";
    for (const char* name : {"dvb-eit-present-following.ts", "dvb-h264-mp2.ts", "dvb-h264-teletext.ts",
                             "dvb-mpeg2-sd-mp2.ts", "dvb-mpeg2-two-programmes.ts"}) {
      std::ifstream in(dir / name, std::ios::binary);
      std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto& s : vantra::psi::testing::CutSections(ts)) {
        // Twelve bytes are the 8-byte PAT header plus the 4-byte CRC. The check also keeps size()
        // - 4 below from wrapping on a short section.
        if (s.pid == 0 && s.bytes.size() >= 12)
          for (size_t i = 8; i + 4 <= s.bytes.size() - 4; i += 4) {
            // Each PAT entry is four bytes: 00 01 E1 00 gives programme 1 on PID 0x100, the top
            // three bits of the third byte being reserved.
            uint16_t number = static_cast<uint16_t>((s.bytes[i] << 8) | s.bytes[i + 1]);
            uint16_t pid = static_cast<uint16_t>(((s.bytes[i + 2] & 0x1F) << 8) | s.bytes[i + 3]);
            // Programme 0 points to the network PID, not to a PMT.
            if (number) m.pmt_programs[pid] = number;
          }
        // Must come before the move below, which empties s.bytes.
        auto pk = vantra::psi::testing::Packetize(s.pid, {s.bytes});
        m.packets.insert(m.packets.end(), pk.begin(), pk.end());
        m.sections.push_back(std::move(s));
      }
    }
    return m;
  }();
  return mix;
}

// Written by BM_Libdvbpsi and read by BM_Process; 0 means that there is no reference figure yet.
double g_libdvbpsi_rate = 0;

// libdvbpsi as a reader would use it: one decoder per table PID, tables freed on arrival.
struct DvbPsiDecoders {
  dvbpsi_t* pat;
  dvbpsi_t* cat;
  std::map<uint16_t, dvbpsi_t*> demux;
  std::map<uint16_t, dvbpsi_t*> pmt;
  // Indexed by the 13-bit PID. The entries are aliases of the handles above and own nothing; null
  // means that packets of the PID are skipped.
  dvbpsi_t* route[8192] = {};

  // The callback owns the table it is given, so each of these must free it.
  static void OnPat(void*, dvbpsi_pat_t* t) { dvbpsi_pat_delete(t); }
  static void OnCat(void*, dvbpsi_cat_t* t) { dvbpsi_cat_delete(t); }
  static void OnPmt(void*, dvbpsi_pmt_t* t) { dvbpsi_pmt_delete(t); }
  static void OnSdt(void*, dvbpsi_sdt_t* t) {
    // Decode the service descriptors, as the processor does.
    for (auto* s = t->p_first_service; s; s = s->p_next)
      for (auto* d = s->p_first_descriptor; d; d = d->p_next)
        if (d->i_tag == 0x48) benchmark::DoNotOptimize(dvbpsi_DecodeServiceDr(d));
    // The decoded service descriptors belong to the table and are freed with it.
    dvbpsi_sdt_delete(t);
  }
  static void OnEit(void*, dvbpsi_eit_t* t) {
    for (auto* e = t->p_first_event; e; e = e->p_next)
      for (auto* d = e->p_first_descriptor; d; d = d->p_next)
        if (d->i_tag == 0x4D) benchmark::DoNotOptimize(dvbpsi_DecodeShortEventDr(d));
    dvbpsi_eit_delete(t);
  }
  static void OnNit(void*, dvbpsi_nit_t* t) { dvbpsi_nit_delete(t); }
  static void OnTot(void*, dvbpsi_tot_t* t) { dvbpsi_tot_delete(t); }
  // Called by the demux when it meets a table it has no decoder for. Table ids that match no
  // branch, such as 0x46, get none.
  static void OnNew(dvbpsi_t* h, uint8_t id, uint16_t ext, void* data) {
    if (id == 0x42) dvbpsi_sdt_attach(h, id, ext, OnSdt, data);
    else if (id >= 0x4E && id <= 0x6F) dvbpsi_eit_attach(h, id, ext, OnEit, data);
    else if (id == 0x40) dvbpsi_nit_attach(h, id, ext, OnNit, data);
    else if (id == 0x70 || id == 0x73) dvbpsi_tot_attach(h, id, ext, OnTot, data);
  }

  explicit DvbPsiDecoders(const Mix& m) {
    pat = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_attach(pat, OnPat, nullptr);
    route[0] = pat;
    cat = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_cat_attach(cat, OnCat, nullptr);
    route[1] = cat;
    // Several table ids can share one of these PIDs, so each gets a demux that attaches its
    // decoders through OnNew.
    for (uint16_t pid : {0x10, 0x11, 0x12, 0x14}) {
      dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
      dvbpsi_AttachDemux(h, OnNew, nullptr);
      demux[pid] = route[pid] = h;
    }
    for (auto [pid, number] : m.pmt_programs) {
      // A PID already routed to the PAT, CAT or a demux keeps that decoder.
      if (route[pid]) continue;
      dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
      dvbpsi_pmt_attach(h, number, OnPmt, nullptr);
      pmt[pid] = route[pid] = h;
    }
  }
  // Each decoder is detached before its handle is deleted. Handles are released through their
  // owning members, not through route, so none is freed twice.
  ~DvbPsiDecoders() {
    dvbpsi_pat_detach(pat);
    dvbpsi_delete(pat);
    dvbpsi_cat_detach(cat);
    dvbpsi_delete(cat);
    for (auto& [pid, h] : pmt) {
      dvbpsi_pmt_detach(h);
      dvbpsi_delete(h);
    }
    for (auto& [pid, h] : demux) {
      dvbpsi_DetachDemux(h);
      dvbpsi_delete(h);
    }
  }
  void Push(std::vector<uint8_t>& packets) {
    for (size_t at = 0; at + 188 <= packets.size(); at += 188) {
      uint8_t* p = &packets[at];
      // Header bytes 0x41 0x00 give PID 0x100: the mask drops the three flag bits above the PID.
      dvbpsi_t* h = route[((p[1] & 0x1F) << 8) | p[2]];
      if (h) dvbpsi_packet_push(h, p);
    }
  }
};

void BM_Libdvbpsi(benchmark::State& state) {
  const Mix& m = GetMix();
  // A private copy, because dvbpsi_packet_push takes a non-const pointer and the mix is shared.
  std::vector<uint8_t> packets = m.packets;
  DvbPsiDecoders dec(m);
  // The clock starts after the decoders are attached, so their setup stays out of the rate.
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) dec.Push(packets);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = static_cast<double>(m.sections.size()) * static_cast<double>(state.iterations());
  // For example, 500 sections over 2000 iterations in 0.5 s give 2,000,000 per second. A later run
  // of this benchmark overwrites the figure.
  g_libdvbpsi_rate = n / secs;
  state.counters["sections_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["sections"] = static_cast<double>(m.sections.size());
}

void BM_Process(benchmark::State& state) {
  const Mix& m = GetMix();
  // One processor serves all iterations, so from the second pass on it sees sections it has
  // already been given; BM_ProcessFresh measures the other case.
  auto p = std::make_unique<CPsiProcessor>();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (const auto& s : m.sections) benchmark::DoNotOptimize(p->Process(s.bytes.data(), s.bytes.size()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double n = static_cast<double>(m.sections.size()) * static_cast<double>(state.iterations());
  state.counters["sections_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["sections"] = static_cast<double>(m.sections.size());
  // Left out when BM_Libdvbpsi has not run before, for instance when a filter excludes it. Both
  // rates come from the steady clock.
  if (g_libdvbpsi_rate > 0) state.counters["ratio_vs_libdvbpsi"] = (n / secs) / g_libdvbpsi_rate;
}

// Every section new to the processor: a fresh processor each pass, so every table is parsed.
void BM_ProcessFresh(benchmark::State& state) {
  const Mix& m = GetMix();
  auto p = std::make_unique<CPsiProcessor>();
  for (auto _ : state) {
    // The reset runs inside the timed loop, so its cost is part of the figure.
    p->ResetAll();
    for (const auto& s : m.sections) benchmark::DoNotOptimize(p->Process(s.bytes.data(), s.bytes.size()));
  }
  state.counters["sections_per_s"] =
      benchmark::Counter(static_cast<double>(m.sections.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

// Registered first so that its rate is ready when BM_Process computes the ratio.
BENCHMARK(BM_Libdvbpsi)->MinTime(1.0);
BENCHMARK(BM_Process)->MinTime(1.0);
BENCHMARK(BM_ProcessFresh)->MinTime(1.0);
BENCHMARK_MAIN();
