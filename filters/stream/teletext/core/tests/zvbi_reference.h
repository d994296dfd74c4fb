// libzvbi's teletext decoder fed with PES packets of a capture's teletext PID (through its DVB
// demultiplexer): the reference the page store and the pages shown are checked against.
#pragma once

#include <libzvbi.h>

#include <set>
#include <utility>

namespace vantra::teletext::testing {

struct ZvbiReference {
  vbi_decoder* vbi = vbi_decoder_new();
  vbi_dvb_demux* demux = nullptr;
  std::set<std::pair<int, int>> pages;  // (pgno, subno) of every page received whole

  ZvbiReference() {
    vbi_teletext_set_default_region(vbi, 0);  // national options without a region of their own
    vbi_event_handler_register(vbi, VBI_EVENT_TTX_PAGE, &ZvbiReference::on_page, this);
    demux = vbi_dvb_pes_demux_new(&ZvbiReference::on_sliced, this);
  }
  ~ZvbiReference() {
    vbi_dvb_demux_delete(demux);
    vbi_decoder_delete(vbi);
  }
  ZvbiReference(const ZvbiReference&) = delete;
  ZvbiReference& operator=(const ZvbiReference&) = delete;
  void feed(const std::vector<uint8_t>& pes) { vbi_dvb_demux_feed(demux, pes.data(), static_cast<unsigned>(pes.size())); }

 private:
  static void on_page(vbi_event* ev, void* self) {
    static_cast<ZvbiReference*>(self)->pages.insert({ev->ev.ttx_page.pgno, ev->ev.ttx_page.subno});
  }
  static vbi_bool on_sliced(vbi_dvb_demux*, void* self, const vbi_sliced* sliced, unsigned int lines, int64_t pts) {
    vbi_decode(static_cast<ZvbiReference*>(self)->vbi, const_cast<vbi_sliced*>(sliced), static_cast<int>(lines),
               static_cast<double>(pts) / 90000.0);
    return TRUE;
  }
};

}  // namespace vantra::teletext::testing
