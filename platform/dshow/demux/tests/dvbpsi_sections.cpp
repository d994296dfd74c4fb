/*
 * Feeds the packets of one PID through a libdvbpsi decoder and copies each section that passes the
 * library's validity check into a byte vector. The decoder carries a pointer to the result, so
 * sections are appended from the callback while packets are being pushed.
 */
#include "dvbpsi_sections.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
}

namespace demuxtest {
namespace {

struct Gathered {
  // Must stay first, because the library handles this object as a dvbpsi_decoder_t.
  DVBPSI_DECODER_COMMON
  std::vector<std::vector<uint8_t>>* out;
};

void Gather(dvbpsi_t* h, dvbpsi_psi_section_t* s) {
  auto* g = reinterpret_cast<Gathered*>(h->p_decoder);
  for (dvbpsi_psi_section_t* p = s; p; p = p->p_next) {
    if (!dvbpsi_ValidPSISection(p)) continue;
    // i_length leaves out the 3 bytes up to and including itself: 13 gives 16.
    size_t len = size_t(p->i_length) + 3;
    g->out->emplace_back(p->p_data, p->p_data + len);
  }
  // Frees the whole chain, so the copies above come first.
  dvbpsi_DeletePSISections(s);
}

}  // namespace

std::vector<std::vector<uint8_t>> DvbpsiSections(const std::vector<uint8_t>& ts, uint16_t pid) {
  std::vector<std::vector<uint8_t>> out;
  dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  auto* g = static_cast<Gathered*>(dvbpsi_decoder_new(Gather, 4096, true, sizeof(Gathered)));
  g->out = &out;
  h->p_decoder = reinterpret_cast<dvbpsi_decoder_t*>(g);
  std::vector<uint8_t> pkt(188);
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    if (ts[i] != 0x47 || (((ts[i + 1] & 0x1F) << 8) | ts[i + 2]) != pid) continue;
    std::memcpy(pkt.data(), &ts[i], 188);
    dvbpsi_packet_push(h, pkt.data());
  }
  dvbpsi_decoder_delete(h->p_decoder);
  h->p_decoder = nullptr;
  dvbpsi_delete(h);
  return out;
}

}  // namespace demuxtest
